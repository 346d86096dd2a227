#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ControlDeckCore/adapters/VolumeControlling.h"
#include "ControlDeckCore/runtime/DeckCommand.h"
#include "ControlDeckCore/server/http/HTTPRequest.h"
#include "ControlDeckCore/server/http/HTTPResponse.h"
#include "ControlDeckCore/shared/DeckError.h"
#include "ControlDeckCore/shared/JSON.h"
#include "platform/dispatch/SerialQueue.h"

namespace veltrane::deck {

class DeckRuntime;

// The commands that wait for the sound server (volume, mute, the output):
// carried out on "deck.volume", so that a server that is slow to answer, or
// does not answer at all, holds up neither the runtime queue nor any other
// tablet; checked before and answered after on the runtime queue. Commands
// run one after the other, in the order they came. While any is under way
// the volume adapter's own reports are held back, and the push that ends
// the command carries what they said: one push per command, however the
// adapter's reports and the command's end interleave. Part of the runtime.
class VolumeCommands {
public:
    static constexpr const char* kQueueLabel = "deck.volume";

    // How a command carried out on "deck.volume" ended; the failure is kept
    // as a value, to be thrown again on the runtime queue.
    struct Outcome {
        std::optional<DeckError> refused;
        std::optional<std::string> failure;
        void rethrow() const;
    };

    explicit VolumeCommands(DeckRuntime& runtime);

    // Whether `command` is one of this part's.
    static bool handles(const DeckCommand& command);
    // Whether `request` asks for one (the command route with such a body).
    static bool handles(const HTTPRequest& request);

    // Carries `command` out on `volume`, on the caller's thread; throws what
    // the adapter throws.
    static void perform(const DeckCommand& command, VolumeControlling& volume);
    // The answer to `command` once performed, read on the runtime queue.
    Json result(const DeckCommand& command);

    // The command route for such a request, from a thread of the server's
    // own: only the checks and the answer take the runtime queue.
    HTTPResponse answer(const HTTPRequest& request);
    // From the runtime queue: queues `command` and returns; `done` runs on
    // the runtime queue with its outcome.
    void run(const DeckCommand& command, std::function<void(const Outcome&)> done);

    // The volume adapter's report of a change, from any thread: false when
    // it is held back for the push of a command under way.
    bool takesReport();

private:
    void begin();
    // On the runtime queue, as a command ends: asks for the push of the
    // reports held back once no command is left under way.
    void end();
    static Outcome attempt(const DeckCommand& command, VolumeControlling& volume);

    DeckRuntime& runtime_;
    const std::shared_ptr<dispatch::SerialQueue> queue_;

    std::mutex mutex_;
    int underWay_ = 0;   // under mutex_
    bool held_ = false;  // under mutex_: a report was held back
};

}  // namespace veltrane::deck
