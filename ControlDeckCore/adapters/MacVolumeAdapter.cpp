/*
 * Controls the output volume and mute through an AudioSystem, and falls back to pactl for writes
 * to the default sink. create builds the adapter, fills the cache silently, and installs listeners
 * on audioQ_. It then either queues one refresh or starts the poll. Listener callbacks and poll
 * ticks both end in refreshCache(true): it rebuilds cachedOutputs_, copies the default output's
 * levels into known_ unless a write came between, notes whether the server answers, and calls
 * onChange only when emitIfChanged sees a difference. The setters run on the caller's thread,
 * share one Deadline between the direct write and any pactl fallback, and then record the write
 * and queue a refresh.
 */
#include "ControlDeckCore/adapters/MacVolumeAdapter.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <stdexcept>

#include "ControlDeckCore/shared/DeckError.h"
#include "platform/process/Shell.h"
#include "platform/audio/PulseAudioSystem.h"

namespace veltrane::deck {

using audio::DeviceID;
using audio::kNoDevice;
using audio::Property;

namespace {
// With no newline, find returns npos and the whole text is returned.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }
}  // namespace

// The time one change has left.
class MacVolumeAdapter::Deadline {
public:
    // The end is fixed at construction, so every step of one change draws on the same budget.
    // left() goes negative once the end has passed.
    explicit Deadline(double seconds)
        : end_(std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds))) {}
    double left() const { return std::chrono::duration<double>(end_ - std::chrono::steady_clock::now()).count(); }
    bool passed() const { return left() <= 0; }

private:
    std::chrono::steady_clock::time_point end_;
};

MacVolumeAdapter::CommandRunner MacVolumeAdapter::shellRunner() {
    // The time-out becomes whole milliseconds, with at least 1: 2.0 s gives 2000 ms and 0.0004 s
    // gives 1 ms.
    return [](const std::string& path, const std::vector<std::string>& arguments, double timeout) -> CommandResult {
        process::ExecutableResult result = process::runExecutable(
            path, arguments, std::chrono::milliseconds(std::max<long long>(1, std::llround(timeout * 1000))));
        // pactl ended by its deadline says "Got SIGINT, exiting." and exits 0:
        // it did nothing, so the deadline decides, not the status.
        if (result.timedOut) return {path + ": no answer within its time", true, {}};
        if (result.status == 0) return {std::nullopt, false, result.output};
        // The failure text is the first line of output, or the exit status when that line is
        // empty. Example: status 1 with no output gives "/usr/bin/pactl: exit status 1".
        std::string said = firstLine(result.output);
        if (said.empty()) said = "exit status " + std::to_string(result.status);
        return {path + ": " + said, false, {}};
    };
}

std::shared_ptr<MacVolumeAdapter> MacVolumeAdapter::create(DeckLogger logger) {
    return create(std::make_shared<audio::PulseAudioSystem>(), shellRunner(), kPollInterval, std::move(logger));
}

std::shared_ptr<MacVolumeAdapter> MacVolumeAdapter::create(std::shared_ptr<audio::AudioSystem> audio,
                                                           CommandRunner runCommand, double pollInterval,
                                                           DeckLogger logger) {
    auto adapter =
        std::make_shared<MacVolumeAdapter>(Passkey{}, std::move(audio), std::move(runCommand), std::move(logger));
    {
        std::lock_guard lock(adapter->mutex_);
        adapter->known_.device = adapter->audio_->defaultOutput().value_or(kNoDevice);
    }
    // The first fill does not announce. publishedMuted_ is still empty, so the first emitting
    // refresh after it always calls onChange.
    adapter->refreshCache(false);
    // The listener fields belong to audioQ_, so they are installed there. Capturing by reference
    // works because sync waits for the work to finish. The bind inside refreshCache above did
    // nothing, because propertyListener_ did not exist yet.
    adapter->audioQ_->sync([&] { adapter->installListeners(); });
    // The poll catches what listeners miss; a system whose listeners miss
    // nothing would only wake this queue eight times a second for it.
    // One announcing refresh stands for its first firing.
    if (adapter->audio_->announcesEveryChange())
        adapter->scheduleRefresh();
    else
        adapter->startPoll(pollInterval);
    return adapter;
}

MacVolumeAdapter::MacVolumeAdapter(Passkey, std::shared_ptr<audio::AudioSystem> audio, CommandRunner runCommand,
                                   DeckLogger logger)
    : audio_(std::move(audio)),
      runCommand_(std::move(runCommand)),
      logger_(std::move(logger)),
      audioQ_(dispatch::SerialQueue::create(kQueueLabel)) {}

// The copy is taken under the lock, so device, levels and write count come from one consistent
// moment.
MacVolumeAdapter::Known MacVolumeAdapter::known() const {
    std::lock_guard lock(mutex_);
    return known_;
}

double MacVolumeAdapter::volume() const { return known().lastVolume; }

bool MacVolumeAdapter::isMuted() const { return known().lastMuted; }

void MacVolumeAdapter::changed() const {
    if (auto callback = onChange_.wrappedValue()) callback();
}

// ---- identity and reading ----

std::vector<DeviceID> MacVolumeAdapter::outputDeviceIDs() {
    // Devices that report no output channels, or whose count cannot be read, are left out. A
    // failed device query gives an empty list.
    std::vector<DeviceID> outputs;
    for (DeviceID device : audio_->devices().value_or(std::vector<DeviceID>{}))
        if (audio_->outputChannelCount(device).value_or(0) != 0) outputs.push_back(device);
    return outputs;
}

// When the system gives no id, the device number in decimal stands in (device 42 gives "42"), and
// deviceWithID can match it the same way.
std::string MacVolumeAdapter::uid(DeviceID device) {
    auto uid = audio_->uid(device);
    if (!uid || uid->empty()) return std::to_string(device);
    return *uid;
}

std::string MacVolumeAdapter::name(DeviceID device) {
    auto name = audio_->name(device);
    if (!name || name->empty()) return "Output";
    return *name;
}

// Linear search through the current outputs. failChange never returns, so notFound is thrown only
// while the server answers.
DeviceID MacVolumeAdapter::deviceWithID(const std::string& id, const char* what) {
    for (DeviceID device : outputDeviceIDs())
        if (uid(device) == id) return device;
    // While no server answers no output is known, this one included.
    if (audio_->unreachableReason()) failChange(what, {});
    throw DeckError::notFound();
}

// Channels 1 and 2 are averaged when both read: 0.4 and 0.6 give 0.5. When only one reads, that
// one is used.
std::optional<double> MacVolumeAdapter::channelVolume(DeviceID device) {
    auto first = audio_->channelVolume(device, 1);
    auto second = audio_->channelVolume(device, 2);
    if (first && second) return (static_cast<double>(*first) + *second) / 2;
    if (first) return *first;
    if (second) return *second;
    return std::nullopt;
}

// Empty where the device's volume cannot be read at all (the caller decides
// what stands in for it).
std::optional<double> MacVolumeAdapter::readVolume(DeviceID device, const Known& known) {
    // A nonnegative main volume stands unless the channels' mean differs from it by more than
    // 0.02. Example: main 0.50 with channels 0.53 gives 0.53, and with channels 0.51 gives 0.50.
    // Without either, only the default output falls back to its last known level.
    auto main = audio_->mainVolume(device);
    auto channels = channelVolume(device);
    if (main && *main >= 0) {
        if (channels && std::abs(*channels - *main) > kChannelTolerance) return channels;
        return *main;
    }
    if (channels) return channels;
    if (device == known.device) return known.lastVolume;
    return std::nullopt;
}

// ---- the cache ----

void MacVolumeAdapter::refreshCache(bool emit) {
    // Called from elsewhere, this re-enters through sync, so the cache fields are only ever
    // touched on audioQ_.
    if (!audioQ_->isCurrent()) return audioQ_->sync([&] { refreshCache(emit); });

    Known now;
    {
        std::lock_guard lock(mutex_);
        // The default output is read again on every refresh, under the lock, because the setters
        // read it from their own thread.
        known_.device = audio_->defaultOutput().value_or(kNoDevice);
        now = known_;
    }
    const std::vector<DeviceID> devices = outputDeviceIDs();
    std::vector<DeviceID> watched = devices;
    // The default is watched even when it is missing from the outputs list, for example while it
    // reports no output channels.
    if (now.device != kNoDevice) watched.push_back(now.device);
    bindDeviceListeners(std::move(watched));

    auto describe = [&](DeviceID device, const std::string& id) {
        bool isDefault = device == now.device;
        AudioOutput output;
        output.id = id;
        output.name = name(device);
        // When a read fails, the default output shows its last known levels, and any other output
        // shows volume 0 and not muted.
        output.volume = readVolume(device, now).value_or(isDefault ? now.lastVolume : 0.0);
        output.muted = audio_->mute(device).value_or(isDefault && now.lastMuted);
        output.current = isDefault;
        return output;
    };
    std::vector<AudioOutput> outputs;
    for (DeviceID device : devices) {
        std::string id = uid(device);
        if (id.empty()) continue;
        outputs.push_back(describe(device, id));
    }
    // The default output is listed even when it cannot play.
    bool anyCurrent = std::any_of(outputs.begin(), outputs.end(), [](const AudioOutput& o) { return o.current; });
    // The default is appended at the end only when no listed output is marked current.
    if (now.device != kNoDevice && !anyCurrent) {
        std::string id = uid(now.device);
        if (!id.empty()) outputs.push_back(describe(now.device, id));
    }

    cachedOutputs_ = std::move(outputs);
    auto current = std::find_if(cachedOutputs_.begin(), cachedOutputs_.end(), [](const AudioOutput& o) {
        return o.current;
    });
    if (current != cachedOutputs_.end()) {
        std::lock_guard lock(mutex_);
        // A write since `now` was taken schedules its own refresh.
        if (known_.writes == now.writes) {
            known_.lastVolume = current->volume;
            known_.lastMuted = current->muted;
        }
    }
    noteServer();
    if (emit) emitIfChanged();
}

// serverAnswers_ starts empty. The first reading logs only when the server does not answer, and
// every later change of state logs once.
void MacVolumeAdapter::noteServer() {
    std::optional<std::string> reason = audio_->unreachableReason();
    const bool answers = !reason;
    if (serverAnswers_ == answers) return;
    // For an optional, ! is true only when it is empty, so `first` marks the very first reading,
    // not a previous "no".
    const bool first = !serverAnswers_;
    serverAnswers_ = answers;
    if (!answers)
        logger_.info("no sound server answers (" + *reason + "); volume and mute commands fail until one does");
    else if (!first)
        logger_.info("the sound server answers again");
}

void MacVolumeAdapter::emitIfChanged() {
    Known now = known();
    // An empty publishedMuted_ never equals a bool, so the first call always announces.
    if (cachedOutputs_ == publishedOutputs_ && now.lastVolume == publishedVolume_ && publishedMuted_ == now.lastMuted)
        return;
    publishedOutputs_ = cachedOutputs_;
    publishedVolume_ = now.lastVolume;
    publishedMuted_ = now.lastMuted;
    changed();
}

std::vector<AudioOutput> MacVolumeAdapter::outputs() {
    // The copy is made on audioQ_, so it never overlaps a refresh that is rewriting the cache.
    return audioQ_->sync([this] { return cachedOutputs_; });
}

void MacVolumeAdapter::scheduleRefresh() {
    std::weak_ptr<MacVolumeAdapter> weak = weak_from_this();
    // Only a weak reference is queued, so pending refreshes do not keep the adapter alive.
    audioQ_->async([weak] {
        if (auto self = weak.lock()) self->refreshCache(true);
    });
}

// ---- listeners and poll ----

void MacVolumeAdapter::installListeners() {
    std::weak_ptr<MacVolumeAdapter> weak = weak_from_this();
    // One listener serves every property and device. It only queues a refresh, so a burst of
    // changes becomes queued refreshes rather than reads inside the callback.
    propertyListener_ = std::make_shared<const audio::Listener>([weak] {
        if (auto self = weak.lock()) self->scheduleRefresh();
    });
    std::vector<DeviceID> watched = outputDeviceIDs();
    if (DeviceID current = device(); current != kNoDevice) watched.push_back(current);
    bindDeviceListeners(std::move(watched));
    // kNoDevice registers the two system-wide properties, so a new default or a new device list
    // also triggers a refresh.
    audio_->addListener(Property::defaultOutput, kNoDevice, audioQ_, propertyListener_);
    audio_->addListener(Property::devices, kNoDevice, audioQ_, propertyListener_);
}

// Every output is listened to, not only the default: a level changed
// elsewhere on another output belongs in the picture as much.
void MacVolumeAdapter::bindDeviceListeners(std::vector<DeviceID> devices) {
    // Before installListeners there is no listener to bind, so the call does nothing.
    if (!propertyListener_) return;
    // Sorting and removing duplicates lets binary_search work, and a default that is also in the
    // list is bound only once.
    std::sort(devices.begin(), devices.end());
    devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
    // Listeners come off devices no longer wanted before new ones are added. listeningDevices_
    // then holds exactly this sorted set.
    for (DeviceID device : listeningDevices_) {
        if (std::binary_search(devices.begin(), devices.end(), device)) continue;
        audio_->removeListener(Property::mainVolume, device, propertyListener_);
        audio_->removeListener(Property::mute, device, propertyListener_);
    }
    for (DeviceID device : devices) {
        if (std::binary_search(listeningDevices_.begin(), listeningDevices_.end(), device)) continue;
        audio_->addListener(Property::mainVolume, device, audioQ_, propertyListener_);
        audio_->addListener(Property::mute, device, audioQ_, propertyListener_);
    }
    listeningDevices_ = std::move(devices);
}

void MacVolumeAdapter::startPoll(double interval) {
    std::weak_ptr<MacVolumeAdapter> weak = weak_from_this();
    // The timer fires on audioQ_ with 0.03 s leeway and holds the adapter only weakly.
    poll_ = dispatch::DispatchTimer::create(*audioQ_, dispatch::seconds(interval), dispatch::seconds(kPollLeeway),
                                            [weak] {
                                                if (auto self = weak.lock()) self->refreshCache(true);
                                            });
    poll_->start();
}

// ---- writes ----

void MacVolumeAdapter::failChange(const char* what, const CommandResult& failure) const {
    // Not a DeckError: nothing the tablet asked was wrong, so it is answered
    // as an unexpected failure with this text.
    std::optional<std::string> reason = audio_->unreachableReason();
    if (!reason && (failure.timedOut || !failure.failure)) reason = "Timeout";
    if (reason)
        throw std::runtime_error("No sound server answers (" + *reason + "), so the " + what + " was not changed.");
    throw std::runtime_error(std::string("The sound server did not change the ") + what + " (" + *failure.failure +
                             ").");
}

void MacVolumeAdapter::changeWithPactl(std::vector<std::string> change, std::vector<std::string> readBack,
                                       const std::function<bool(const std::string&)>& confirms, const char* what,
                                       const Deadline& deadline) {
    // Each pactl call gets whatever is left, at most 2 s, and is not started with under 0.1 s
    // left. The server address, when known, is prepended as --server=.
    auto run = [&](std::vector<std::string> arguments) -> CommandResult {
        const double left = deadline.left();
        if (left < kShortestScript) return {"no time left", true, {}};
        if (auto server = audio_->serverAddress()) arguments.insert(arguments.begin(), "--server=" + *server);
        return runCommand_(kPactl, arguments, std::min(kScriptTimeout, left));
    };
    CommandResult outcome = run(std::move(change));
    if (!outcome.failure) {
        // A status of 0 alone proves little; the level the server now
        // reports does.
        outcome = run(std::move(readBack));
        // A read-back that ran but did not confirm becomes the failure text, quoting its first
        // line, e.g. it reads back "Mute: no".
        if (!outcome.failure && confirms(outcome.output)) return;
        if (!outcome.failure) outcome.failure = "it reads back \"" + firstLine(outcome.output) + "\"";
    }
    failChange(what, outcome);
}

namespace {

// Example: 0.5 gives 50, and set-sink-volume receives "50%".
long percentOf(float level) { return std::lround(static_cast<double>(level) * 100); }
std::string percent(float level) { return std::to_string(percentOf(level)) + "%"; }

// pactl get-sink-volume: "Volume: front-left: 26214 /  40% / -23.88 dB, ...";
// the loudest channel is the level, as the audio system reads it.
bool readsPercent(const std::string& output, long expected) {
    const std::string line = firstLine(output);
    std::optional<long> loudest;
    for (std::size_t at = line.find('%'); at != std::string::npos; at = line.find('%', at + 1)) {
        std::size_t start = at;
        while (start > 0 && std::isdigit(static_cast<unsigned char>(line[start - 1]))) --start;
        if (start == at) continue;
        const long value = std::stol(line.substr(start, at - start));
        loudest = std::max(loudest.value_or(value), value);
    }
    return loudest == expected;
}

// pactl get-sink-mute: "Mute: yes".
bool readsMute(const std::string& output, bool muted) {
    std::string line = firstLine(output);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    return line == (muted ? "Mute: yes" : "Mute: no");
}

}  // namespace

// Every write is tried while there is time; any one that lands counts.
bool MacVolumeAdapter::setAudioVolume(float level, DeviceID device, const Deadline& deadline) {
    // The main volume is always tried, even after the deadline; the deadline only stops further
    // channel writes. Elements 0, 1 and 2 are each tried, and success on any one of them counts.
    bool landed = audio_->setMainVolume(device, level);
    for (unsigned element : {0u, 1u, 2u}) {
        if (deadline.passed()) break;
        landed = audio_->setChannelVolume(device, element, level) || landed;
    }
    return landed;
}

void MacVolumeAdapter::pactlVolume(float level, const Deadline& deadline) {
    changeWithPactl({"set-sink-volume", "@DEFAULT_SINK@", percent(level)}, {"get-sink-volume", "@DEFAULT_SINK@"},
                    [expected = percentOf(level)](const std::string& out) { return readsPercent(out, expected); },
                    "volume", deadline);
}

void MacVolumeAdapter::storeWrite(std::optional<double> volume, std::optional<bool> muted) {
    {
        std::lock_guard lock(mutex_);
        if (volume) known_.lastVolume = *volume;
        if (muted) known_.lastMuted = *muted;
        ++known_.writes;
    }
    // The refresh and the callback run outside the lock, so a callback that reads volume() does
    // not wait on the lock held here.
    scheduleRefresh();
    changed();
}

void MacVolumeAdapter::setVolume(double level) {
    const Deadline deadline(kWriteDeadline);
    auto clamped = static_cast<float>(clampedLevel(level));
    // pactl is tried only when no direct write landed. It throws unless confirmed, so storeWrite
    // is reached only after a successful change.
    if (!setAudioVolume(clamped, device(), deadline))
        pactlVolume(clamped, deadline);
    storeWrite(clamped, std::nullopt);
}

void MacVolumeAdapter::setMuted(bool muted) {
    const Deadline deadline(kWriteDeadline);
    // As with the volume, a refused direct write falls back to pactl and reads the state back.
    // storeWrite runs only after the change landed.
    if (!audio_->setMute(device(), muted))
        changeWithPactl({"set-sink-mute", "@DEFAULT_SINK@", muted ? "1" : "0"}, {"get-sink-mute", "@DEFAULT_SINK@"},
                        [muted](const std::string& out) { return readsMute(out, muted); }, "mute state", deadline);
    storeWrite(std::nullopt, muted);
}

void MacVolumeAdapter::selectOutput(const std::string& id) {
    DeviceID target = deviceWithID(id, "audio output");
    if (!audio_->setDefaultOutput(target)) {
        // With the server unreachable this is the setters' runtime_error; otherwise the refusal is
        // permissionDenied.
        if (audio_->unreachableReason()) failChange("audio output", {});
        throw DeckError::permissionDenied("Audio output");
    }
    {
        std::lock_guard lock(mutex_);
        known_.device = target;
    }
    // refreshCache reads the default output again itself, so the cache shows whatever the system
    // now reports.
    refreshCache(true);
    changed();
}

void MacVolumeAdapter::setVolumeOn(DeviceID device, double level) {
    const Deadline deadline(kWriteDeadline);
    auto clamped = static_cast<float>(clampedLevel(level));
    // The live default is compared, not known_.device, because pactl can only reach the sink the
    // server calls default.
    bool isDefault = audio_->defaultOutput() == device;
    if (!setAudioVolume(clamped, device, deadline)) {
        // Outputs other than the default have no pactl fallback, because the pactl commands name
        // @DEFAULT_SINK@.
        if (!isDefault) {
            // A server that went quiet under the write refused nothing.
            if (audio_->unreachableReason()) failChange("volume", {});
            throw DeckError::permissionDenied("Volume");
        }
        pactlVolume(clamped, deadline);
    }
    // Only a write to the default output moves known_ and the write count; other outputs are
    // picked up by the refresh that follows.
    if (isDefault) {
        std::lock_guard lock(mutex_);
        known_.lastVolume = clamped;
        ++known_.writes;
    }
}

void MacVolumeAdapter::setVolume(double level, const std::optional<std::string>& deviceId) {
    // A missing or empty id means the default output, whose path already refreshes and notifies
    // through storeWrite.
    if (!deviceId || deviceId->empty()) return setVolume(level);
    setVolumeOn(deviceWithID(*deviceId, "volume"), level);
    scheduleRefresh();
    changed();
}

}  // namespace veltrane::deck
