#pragma once
// What the computer is playing, shaped as the now-playing readers ask for it:
// the information dictionary with the is-playing state, the now-playing
// application's process id, the application behind a process id, and change
// notifications. MprisNowPlaying answers from the session bus; FakeNowPlaying
// from canned values.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/apps/RunningApps.h"
#include "platform/mpris/NowPlayingInfo.h"

namespace veltrane::mpris {

struct NowPlayingReading {
    NowPlayingReading() = default;
    NowPlayingReading(std::optional<InfoDictionary> dictionary, bool isPlaying)
        : info(std::move(dictionary)), playing(isPlaying) {}

    std::optional<InfoDictionary> info;  // none: nothing playing, or no answer in time
    bool playing = false;
    // Why there is no dictionary, in a few words for a diagnostic line;
    // empty when there is one (and from services that do not say).
    std::string absence;
    // No dictionary only because an answer is on its way: the players have
    // not yet said whether one plays or pauses, or the one that does has not
    // sent its first dictionary. Not a word that nothing plays.
    bool awaitingAnswer = false;
};

using apps::RunningApplication;
using apps::RunningApps;

// The transport methods a player takes.
enum class PlayerCommand { play, pause, playPause, stop, next, previous };

class NowPlayingService {
public:
    using Timeout = std::chrono::milliseconds;
    virtual ~NowPlayingService() = default;

    // The now-playing player's dictionary and whether it plays, waiting at
    // most `timeout` for them.
    virtual NowPlayingReading read(Timeout timeout) = 0;
    // The now-playing player's process id; 0 only when it is known that no
    // player plays or pauses; none when that is not known within `timeout`
    // (a player has not said yet whether it plays).
    virtual std::optional<std::int32_t> nowPlayingPID(Timeout timeout) = 0;
    // The player application running with that process id, if one is known.
    virtual std::optional<RunningApplication> runningApplication(std::int32_t pid) = 0;
    // `changed` runs on the service's own thread after each change a player
    // announces (its properties, a seek, a player coming or going); it
    // should only hand the work elsewhere. Called once.
    virtual void registerForNotifications(std::function<void()> changed) = 0;

    // Commands to the now-playing player: true when it answered without an
    // error within `timeout`; false with no player.
    virtual bool send(PlayerCommand command, Timeout timeout) = 0;
    // Moves the now-playing player's playhead to `seconds`.
    virtual bool setPosition(double seconds, Timeout timeout) = 0;
};

}  // namespace veltrane::mpris
