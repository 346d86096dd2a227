// Remote commands: carrying out a DeckCommand against the adapters, the
// timer engine, the screenshots folder and the clipboard history, and the
// REST command route.

#include <algorithm>
#include <exception>

#include "ControlDeckCore/runtime/DeckCommand.h"
#include "ControlDeckCore/runtime/DeckRuntime.h"
#include "ControlDeckCore/runtime/RouteTable.h"
#include "ControlDeckCore/runtime/RuntimeFiles.h"
#include "ControlDeckCore/shared/DeckError.h"
#include "platform/system/UUID.h"

namespace veltrane::deck {

namespace {

// Lets std::visit below take one lambda per command type; each alternative of the command must
// have a matching arm or the visit does not compile.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Checked before any adapter is touched, so a disabled feature never reaches the system and the
// client gets the featureDisabled error instead.
void requireFeature(bool enabled, const char* feature) {
    if (!enabled) throw DeckError::featureDisabled(feature);
}

constexpr const char* kClipboardWriteFailed = "The clipboard could not be written.";

}  // namespace

// Carries out one command on the runtime queue and returns the data part of the reply; failures
// propagate as exceptions to the route or socket that asked.
Json DeckRuntime::execute(const DeckCommand& command) {
    using C = DeckCommand;
    // Volume commands are performed and answered here before the visit, so the visit's volume arms
    // are never the ones that answer.
    if (VolumeCommands::handles(command)) {
        VolumeCommands::perform(command, *adapters_.volume);
        return volumeCommands_.result(command);
    }
    MediaControlling& media = *adapters_.media;
    // Shared by CopyText and SetClipboard so both check the same setting, map errors the same way
    // and feed the history alike.
    auto writeClipboard = [&](const std::string& text) {
        requireFeature(settings_.clipboardEnabled, "Clipboard");
        try {
            adapters_.clipboard->writeString(text);
        } catch (const DeckError&) {
            throw;
        } catch (const std::exception&) {
            throw DeckError::invalidState(kClipboardWriteFailed);
        }
        // Only a write that happened is remembered.
        recordClipboard(text);
        return Json{{"copied", true}};
    };

    // Every arm returns Json, so the visit yields one reply type whatever the command was.
    return std::visit(
        Overloaded{
            // Carried out above.
            [](const C::SetVolume&) { return Json(); }, [](const C::VolumeUp&) { return Json(); },
            [](const C::VolumeDown&) { return Json(); }, [](const C::SetMute&) { return Json(); },
            [](const C::ToggleMute&) { return Json(); }, [](const C::SetOutputDevice&) { return Json(); },
            [&](const C::SetBrightness& c) {
                adapters_.brightness->setBrightness(c.level, c.displayId);
                // The displays are read again after the change, so the client sees the level the
                // system actually took.
                return Json{{"displayId", c.displayId}, {"brightness", c.level}, {"displays", displayOutputs()}};
            },
            [&](const C::MediaPlayPause&) {
                requireFeature(settings_.mediaEnabled, "Media");
                media.playPause();
                return Json{{"playing", media.isPlaying()}};
            },
            [&](const C::MediaNext&) {
                requireFeature(settings_.mediaEnabled, "Media");
                media.nextTrack();
                return Json{{"ok", true}};
            },
            [&](const C::MediaPrevious&) {
                requireFeature(settings_.mediaEnabled, "Media");
                media.previousTrack();
                return Json{{"ok", true}};
            },
            [&](const C::MediaSeek& c) {
                requireFeature(settings_.mediaEnabled, "Media");
                media.seek(c.position);
                // elapsedKnown lets the client tell a real zero position from a player that cannot
                // report one.
                return Json{{"elapsed", media.elapsed()}, {"elapsedKnown", media.elapsedKnown()}};
            },
            [&](const C::MediaLike& c) {
                requireFeature(settings_.mediaEnabled, "Media");
                media.setLiked(c.liked);
                // A player that cannot report the liked state gives null rather than false.
                std::optional<bool> liked = media.liked();
                return Json{{"liked", liked ? Json(*liked) : Json(nullptr)}};
            },
            [&](const C::OpenApplication& c) {
                // The launcher is reached through the icons' lock because icon drawing uses it off
                // the runtime queue.
                icons_.withApps([&](AppLaunching& apps) { apps.open(c.application); });
                return Json{{"application", c.application}};
            },
            [&](const C::OpenURL& c) {
                adapters_.links->openURL(c.url);
                return Json{{"url", c.url}};
            },
            [&](const C::OpenFolder& c) {
                adapters_.links->openPath(c.path);
                return Json{{"path", c.path}};
            },
            [&](const C::OpenFile& c) {
                adapters_.links->openPath(c.path);
                return Json{{"path", c.path}};
            },
            [&](const C::RunShortcut& c) {
                adapters_.shortcuts->run(c.name);
                return Json{{"name", c.name}};
            },
            [&](const C::LockMac&) {
                adapters_.lock->lock();
                return Json{{"locked", true}};
            },
            [&](const C::CopyText& c) { return writeClipboard(c.text); },
            [&](const C::SetClipboard& c) { return writeClipboard(c.text); },
            [&](const C::StartTimer& c) {
                DeckTimer timer = timers_.start(c.seconds, c.label);
                return Json{{"id", timer.id}, {"remaining", timer.remaining}};
            },
            [&](const C::PauseTimer& c) {
                timers_.pause(c.id);
                return Json{{"id", c.id}};
            },
            [&](const C::ResumeTimer& c) {
                timers_.resume(c.id);
                return Json{{"id", c.id}};
            },
            [&](const C::CancelTimer& c) {
                // The collection is edited directly instead of through an engine method, so the
                // change hook is called here when one is set.
                timers_.timers.erase(c.id);
                if (timers_.onChange) timers_.onChange();
                return Json{{"id", c.id}};
            },
            [&](const C::TakeScreenshot& c) { return takeScreenshot(c.mode); },
            [&](const C::RefreshApps&) {
                icons_.withApps([](AppLaunching& apps) { apps.refresh(); });
                return Json{{"apps", appsPayload()}};
            },
            [&](const C::ClearClipboardHistory&) {
                clipboardHistory_.clear();
                // Written at once so the stored file never holds entries the client was told were
                // cleared.
                saveClipboardHistory(store_, clipboardHistory_);
                return Json{{"cleared", true}};
            },
        },
        command.value());
}

// The feature check comes first, so a disabled setting takes no picture; the last id and time
// change only after the save succeeded.
Json DeckRuntime::takeScreenshot(const std::string& mode) {
    requireFeature(settings_.screenshotsEnabled, "Screenshots");
    PNGData png = adapters_.screenshot->capture(mode);
    const std::string id = sys::uuidString();
    // Throws when the file cannot be written whole, leaving no part of it.
    store_.saveScreenshot(id, png);
    lastScreenshotId_ = id;
    lastScreenshotAt_ = std::chrono::system_clock::now();
    // Pruning runs after the new file exists, so the newest of the kept three is always this one.
    store_.pruneScreenshots(kScreenshotsKept);
    // The URL uses the same prefix the screenshot route strips, so the id round-trips.
    return Json{{"id", id}, {"url", "/api/screenshots/" + id}};
}

// Newest entries go to the front, so trimming from the back drops the oldest.
void DeckRuntime::recordClipboard(const std::string& text) {
    if (!settings_.clipboardHistoryEnabled) return;
    clipboardHistory_.insert(clipboardHistory_.begin(),
                             ClipboardHistoryItem{sys::uuidString(), text, std::chrono::system_clock::now()});
    // A setting of 0 or below still keeps one entry; for example, with the maximum at 5 a sixth
    // insert trims the list back to 5.
    const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(settings_.clipboardHistoryMax, 1));
    if (clipboardHistory_.size() > limit) clipboardHistory_.resize(limit);
    saveClipboardHistory(store_, clipboardHistory_);
}

// Parsing throws on a bad body before anything runs; the broadcast follows only a successful
// execute, which never broadcasts on its own.
HTTPResponse DeckRuntime::dispatchCommand(const std::string& body, const AuthContext&) {
    Json result = execute(DeckCommand::parseData(body));
    broadcastState();
    return okWithoutCacheHeader(result);
}

}  // namespace veltrane::deck
