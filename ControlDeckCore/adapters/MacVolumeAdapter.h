#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ControlDeckCore/adapters/VolumeControlling.h"
#include "ControlDeckCore/shared/DeckLogger.h"
#include "ControlDeckCore/shared/LockedValue.h"
#include "platform/audio/AudioSystem.h"
#include "platform/dispatch/DispatchTimer.h"
#include "platform/dispatch/SerialQueue.h"

namespace veltrane::deck {

// The host's output volume, mute and default output. A cached picture of all
// outputs is refreshed on "deck.audio" from the audio system's change
// listeners (on every output, so another output's level is followed as the
// default's is) and from a 0.12 s poll; onChange fires only when that
// picture really changed. Where the audio system refuses a write on the
// default output, pactl is asked to do it instead and the level is read back
// with pactl; a change counts only once the server confirmed it, within
// kWriteDeadline, else the setter throws and the last levels the server
// reported stand. The server's going and its return are each said once on a
// "[deck] " line.
//
// The default output, the last known volume and mute and the callback are
// shared between the caller's queue (the setters) and "deck.audio" (the
// refreshes), so they sit under one lock; the cache and what was last
// announced live on "deck.audio" alone.
class MacVolumeAdapter : public VolumeControlling, public std::enable_shared_from_this<MacVolumeAdapter> {
public:
    static constexpr double kPollInterval = 0.12;
    static constexpr double kPollLeeway = 0.03;
    // The main volume stands unless the channels' mean is further from it.
    static constexpr double kChannelTolerance = 0.02;
    static constexpr double kScriptTimeout = 2.0;
    // How long one change may wait for the server, fallback and read-back
    // included: the caller hears within it whether the change was made.
    static constexpr double kWriteDeadline = 2.0;
    // pactl is not started with less time than this left.
    static constexpr double kShortestScript = 0.1;
    static constexpr const char* kQueueLabel = "deck.audio";
    static constexpr const char* kPactl = "/usr/bin/pactl";

    // What a command-line fallback did.
    struct CommandResult {
        std::optional<std::string> failure;  // why it failed; empty when it did its work
        bool timedOut = false;               // ended by its deadline: no answer, whatever it said
        std::string output;                  // what it printed when it did its work
    };
    // Runs a command-line fallback: program, arguments, time-out.
    using CommandRunner =
        std::function<CommandResult(const std::string&, const std::vector<std::string>&, double)>;
    // Runs the program for real: it fails unless it exits with status 0 by
    // itself (pactl ended by a signal may still exit 0).
    static CommandRunner shellRunner();

    // Against the audio server the environment names.
    static std::shared_ptr<MacVolumeAdapter> create(DeckLogger logger = DeckLogger());
    // Reads the default output, fills the cache without announcing, installs
    // the listeners and starts the poll (tests may slow it down to show what
    // the listeners alone do); over a system whose listeners hear every
    // change there is no poll, only one announcing refresh at the start.
    static std::shared_ptr<MacVolumeAdapter> create(std::shared_ptr<audio::AudioSystem> audio, CommandRunner runCommand,
                                                    double pollInterval = kPollInterval,
                                                    DeckLogger logger = DeckLogger());

    // The last levels the server reported, or applied at our asking.
    double volume() const override;
    bool isMuted() const override;
    std::function<void()> onChange() const override { return onChange_.wrappedValue(); }
    void setOnChange(std::function<void()> callback) override { onChange_.setWrappedValue(std::move(callback)); }
    // Throw std::runtime_error when no server confirmed the change within
    // kWriteDeadline, saying why (no server answers, and its reason). They
    // wait for the server, so callers keep them off queues others wait for.
    void setVolume(double level) override;
    void setMuted(bool muted) override;
    // Waits for "deck.audio"; not to be called from work running there.
    std::vector<AudioOutput> outputs() override;
    // An id unknown while no server answers is the same failure as the
    // setters', not notFound: the outputs are unknown then.
    void selectOutput(const std::string& id) override;
    void setVolume(double level, const std::optional<std::string>& deviceId) override;

    // Re-reads every output and, when `emit`, announces a real change. Runs
    // on "deck.audio" (synchronously from elsewhere).
    void refreshCache(bool emit);

    // Built through create() only, which finishes the construction.
    class Passkey {
        friend class MacVolumeAdapter;
        Passkey() = default;
    };
    MacVolumeAdapter(Passkey, std::shared_ptr<audio::AudioSystem> audio, CommandRunner runCommand, DeckLogger logger);

private:
    struct Known {
        audio::DeviceID device = audio::kNoDevice;
        double lastVolume = 0.5;
        bool lastMuted = false;
        // Counts level and mute writes, so a refresh that read the device
        // before a write cannot put the old value back after it.
        std::uint64_t writes = 0;
    };

    Known known() const;
    audio::DeviceID device() const { return known().device; }

    class Deadline;

    std::optional<double> readVolume(audio::DeviceID device, const Known& known);
    std::optional<double> channelVolume(audio::DeviceID device);
    bool setAudioVolume(float level, audio::DeviceID device, const Deadline& deadline);
    void setVolumeOn(audio::DeviceID device, double level);
    std::vector<audio::DeviceID> outputDeviceIDs();
    std::string uid(audio::DeviceID device);
    std::string name(audio::DeviceID device);
    audio::DeviceID deviceWithID(const std::string& id, const char* what);
    // The fallback change on the default output: pactl with `change`, then
    // `readBack`, whose output `confirms` must accept, against our server
    // and within `deadline`. Throws unless confirmed; `what` names the
    // change for the message.
    void changeWithPactl(std::vector<std::string> change, std::vector<std::string> readBack,
                         const std::function<bool(const std::string&)>& confirms, const char* what,
                         const Deadline& deadline);
    void pactlVolume(float level, const Deadline& deadline);
    // Throws the failure of a change of `what` that did not land: no server
    // answers (its reason, or a time-out), else what `failure` says.
    [[noreturn]] void failChange(const char* what, const CommandResult& failure) const;
    void storeWrite(std::optional<double> volume, std::optional<bool> muted);
    // Says once when the server stops answering and once when it is back.
    void noteServer();
    // Puts the volume and mute listeners on exactly `devices`.
    void bindDeviceListeners(std::vector<audio::DeviceID> devices);
    void installListeners();
    void startPoll(double interval);
    void emitIfChanged();
    void scheduleRefresh();
    void changed() const;

    const std::shared_ptr<audio::AudioSystem> audio_;
    const CommandRunner runCommand_;
    const DeckLogger logger_;
    const std::shared_ptr<dispatch::SerialQueue> audioQ_;
    LockedValue<std::function<void()>> onChange_;

    mutable std::mutex mutex_;
    Known known_;  // under mutex_

    // On audioQ_ only.
    std::vector<AudioOutput> cachedOutputs_;
    std::vector<AudioOutput> publishedOutputs_;
    double publishedVolume_ = -1.0;
    std::optional<bool> publishedMuted_;
    std::vector<audio::DeviceID> listeningDevices_;  // sorted
    std::shared_ptr<const audio::Listener> propertyListener_;
    std::optional<bool> serverAnswers_;  // as last said; empty before the first reading

    std::unique_ptr<dispatch::DispatchTimer> poll_;
};

}  // namespace veltrane::deck
