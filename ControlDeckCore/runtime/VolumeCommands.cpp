/*
 * Carries out volume, mute and output commands on a serial queue of their own, while the checks
 * and the answer happen on the runtime queue. answer() serves an HTTP request from a server thread
 * and waits synchronously on the volume queue. run() queues a command from the runtime queue and
 * hands its Outcome back there. begin() and end() count the commands under way under mutex_,
 * takesReport() holds the adapter's reports back meanwhile, and the last end() asks statePushes_
 * for one refresh. Failures cross queues as an Outcome value and are rethrown where the response
 * is built.
 */
#include "ControlDeckCore/runtime/VolumeCommands.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "ControlDeckCore/runtime/DeckRuntime.h"
#include "ControlDeckCore/runtime/RouteTable.h"

namespace veltrane::deck {

namespace {

constexpr double kVolumeStep = 0.05;

// A step from the current output's level, else from the overall volume.
void bumpVolume(VolumeControlling& volume, double step) {
    std::vector<AudioOutput> outputs = volume.outputs();
    auto current = std::find_if(outputs.begin(), outputs.end(), [](const AudioOutput& o) { return o.current; });
    // Example: the current output at 0.98 stepped up gives 1.03, which is clamped to 1.0 and set
    // on that output's id. With no output marked current, the overall volume is stepped and no
    // device id is passed.
    double level = (current != outputs.end() ? current->volume : volume.volume()) + step;
    level = std::clamp(level, 0.0, 1.0);
    volume.setVolume(level, current != outputs.end() ? std::optional<std::string>(current->id) : std::nullopt);
}

}  // namespace

void VolumeCommands::Outcome::rethrow() const {
    // A refusal is rethrown as the stored DeckError and any other failure as a runtime_error
    // carrying its text, for the surrounding respondTo to answer.
    if (refused) throw *refused;
    if (failure) throw std::runtime_error(*failure);
}

VolumeCommands::VolumeCommands(DeckRuntime& runtime)
    : runtime_(runtime), queue_(dispatch::SerialQueue::create(kQueueLabel)) {}

bool VolumeCommands::handles(const DeckCommand& command) {
    using C = DeckCommand;
    return command.get<C::SetVolume>() || command.get<C::VolumeUp>() || command.get<C::VolumeDown>() ||
           command.get<C::SetMute>() || command.get<C::ToggleMute>() || command.get<C::SetOutputDevice>();
}

bool VolumeCommands::handles(const HTTPRequest& request) {
    if (request.method != "POST" || request.path != "/api/command") return false;
    try {
        // A body that parses into a command of another kind also answers false.
        return handles(DeckCommand::parseData(request.body));
    } catch (const DeckError&) {
        return false;  // the route answers why
    }
}

void VolumeCommands::perform(const DeckCommand& command, VolumeControlling& volume) {
    using C = DeckCommand;
    // The first kind present wins; a command of none of these kinds does nothing.
    if (auto c = command.get<C::SetVolume>()) return volume.setVolume(c->level, c->deviceId);
    if (command.get<C::VolumeUp>()) return bumpVolume(volume, kVolumeStep);
    if (command.get<C::VolumeDown>()) return bumpVolume(volume, -kVolumeStep);
    if (auto c = command.get<C::SetMute>()) return volume.setMuted(c->muted);
    if (command.get<C::ToggleMute>()) return volume.setMuted(!volume.isMuted());
    if (auto c = command.get<C::SetOutputDevice>()) return volume.selectOutput(c->deviceId);
}

Json VolumeCommands::result(const DeckCommand& command) {
    using C = DeckCommand;
    if (auto c = command.get<C::SetOutputDevice>()) return Json{{"deviceId", c->deviceId}, {"outputs", runtime_.audioOutputs()}};
    VolumeControlling& volume = *runtime_.adapters_.volume;
    Json result{{"volume", volume.volume()}, {"muted", volume.isMuted()}};
    // Mute answers carry only volume and muted; the step and set commands also list the outputs.
    if (!command.get<C::SetMute>() && !command.get<C::ToggleMute>()) result["outputs"] = runtime_.audioOutputs();
    return result;
}

VolumeCommands::Outcome VolumeCommands::attempt(const DeckCommand& command, VolumeControlling& volume) {
    Outcome outcome;
    try {
        // Only DeckError and std::exception are caught; any other exception leaves attempt()
        // uncaught.
        perform(command, volume);
    } catch (const DeckError& error) {
        outcome.refused = error;
    } catch (const std::exception& error) {
        outcome.failure = error.what();
    }
    return outcome;
}

void VolumeCommands::begin() {
    std::lock_guard lock(mutex_);
    ++underWay_;
}

void VolumeCommands::end() {
    bool push = false;
    {
        std::lock_guard lock(mutex_);
        // Only the end that brings the count to zero can push, and only if a report was held;
        // held_ is cleared so that push happens once. Example: two commands overlap and the
        // adapter reports twice; the first end pushes nothing and the second pushes once, outside
        // the lock.
        if (--underWay_ == 0) push = std::exchange(held_, false);
    }
    if (push) runtime_.statePushes_.refresh();
}

bool VolumeCommands::takesReport() {
    std::lock_guard lock(mutex_);
    // With no command under way, the report goes out by itself.
    if (underWay_ == 0) return true;
    held_ = true;
    return false;
}

HTTPResponse VolumeCommands::answer(const HTTPRequest& request) {
    std::optional<DeckCommand> command;
    // Authentication and parsing run inside respondTo on the runtime queue, so either failure
    // becomes the response returned below with command left empty. begin() runs only once both
    // have succeeded.
    HTTPResponse refused = runtime_.onQueue([&] {
        return runtime_.respondTo(request, [&] {
            runtime_.pairing_.authenticate(request.bearer());
            command = DeckCommand::parseData(request.body);
            begin();
            return HTTPResponse{};
        });
    });
    if (!command) return refused;
    const std::shared_ptr<VolumeControlling> volume = runtime_.adapters_.volume;
    // sync blocks this server thread, not the runtime queue, until the volume queue has run the
    // command. The adapter is held by shared_ptr across the wait.
    const Outcome outcome = queue_->sync([&] { return attempt(*command, *volume); });
    return runtime_.onQueue([&] {
        // end() runs before the answer is built, so held reports are pushed as the command
        // finishes even when rethrow() turns the outcome into an error response.
        end();
        return runtime_.respondTo(request, [&] {
            outcome.rethrow();
            Json result = this->result(*command);
            runtime_.broadcastState();
            return okWithoutCacheHeader(result);
        });
    });
}

void VolumeCommands::run(const DeckCommand& command, std::function<void(const Outcome&)> done) {
    begin();
    std::weak_ptr<DeckRuntime> weak = runtime_.weak_from_this();
    // The adapter is held, not the runtime: the runtime may end while the
    // server keeps the command waiting.
    queue_->async([weak, volume = runtime_.adapters_.volume, command, done = std::move(done)] {
        // Runs on the volume queue. If the runtime is gone by then, neither end() nor done runs.
        Outcome outcome = attempt(command, *volume);
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak, outcome = std::move(outcome), done] {
            if (auto runtime = weak.lock())
                runtime->onQueue([&] {
                    // Back on the runtime queue, this end() pairs with the begin() above before
                    // done sees the outcome.
                    runtime->volumeCommands_.end();
                    done(outcome);
                });
        });
    });
}

}  // namespace veltrane::deck
