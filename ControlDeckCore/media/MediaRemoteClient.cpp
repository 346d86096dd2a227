#include "ControlDeckCore/media/MediaRemoteClient.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string_view>

#include "ControlDeckCore/media/QQNowPlaying.h"
#include "ControlDeckCore/shared/DeckLogger.h"
#include "platform/dispatch/ConcurrentQueue.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/mpris/MprisNowPlaying.h"
#include "platform/text/Whitespace.h"

namespace veltrane::media {
namespace {

using Snapshot = MediaRemoteNowPlaying::Snapshot;
using Keys = std::initializer_list<std::string_view>;
namespace info = mpris::info;

// Every answer that has not come by then is taken as missing.
constexpr auto kCallTimeout = std::chrono::milliseconds(450);
// Seconds since 1970 the system clock can hold (about 1678 to 2262).
constexpr double kMaxClockSeconds = 9.2e9;

const mpris::InfoValue* find(const mpris::InfoDictionary& dict, std::string_view key) {
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : &it->second;
}

std::optional<std::string> string(const mpris::InfoDictionary& dict, Keys keys) {
    for (auto key : keys) {
        const auto* value = find(dict, key);
        const auto* text = value ? std::get_if<std::string>(value) : nullptr;
        if (!text) continue;
        std::string trimmed(text::trimmingWhitespaceAndNewlines(*text));
        if (!trimmed.empty()) return trimmed;
    }
    return std::nullopt;
}

double number(const mpris::InfoDictionary& dict, Keys keys) {
    for (auto key : keys) {
        const auto* value = find(dict, key);
        if (!value) continue;
        std::optional<double> n;
        if (const auto* d = std::get_if<double>(value)) n = *d;
        if (const auto* i = std::get_if<std::int64_t>(value)) n = static_cast<double>(*i);
        // A player's NaN or infinity is no number at all.
        if (n && std::isfinite(*n)) return *n;
    }
    return 0;
}

std::optional<bool> boolean(const mpris::InfoDictionary& dict, Keys keys) {
    for (auto key : keys) {
        const auto* value = find(dict, key);
        if (!value) continue;
        if (const auto* b = std::get_if<bool>(value)) return *b;
        if (const auto* i = std::get_if<std::int64_t>(value)) return *i != 0;
        if (const auto* d = std::get_if<double>(value)) return *d != 0;
    }
    return std::nullopt;
}

double timestamp(const mpris::InfoDictionary& dict, double now) {
    const auto* value = find(dict, info::kTimestamp);
    const auto* date = value ? std::get_if<mpris::InfoDate>(value) : nullptr;
    if (!date || !std::isfinite(date->secondsSince1970) || std::fabs(date->secondsSince1970) > kMaxClockSeconds)
        return now;
    return date->secondsSince1970 - MediaRemoteNowPlaying::kReferenceDateSince1970;
}

double nowSinceReferenceDate() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
           MediaRemoteNowPlaying::kReferenceDateSince1970;
}

// The cover for tablets, remade only when the player's picture changed: the
// backend hands out the same bytes on every read of a track, and fitting a
// large picture costs far more than the read itself.
std::optional<std::string> displayArtwork(const std::shared_ptr<const std::string>& bytes) {
    static std::mutex mutex;
    static std::shared_ptr<const std::string> madeFrom;
    static std::optional<std::string> made;
    std::lock_guard lock(mutex);
    if (!madeFrom || (madeFrom != bytes && *madeFrom != *bytes)) {
        made = QQNowPlaying::displayArtwork(*bytes);
        madeFrom = bytes;
    }
    return made;
}

void logLine(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

// The answers of one fetch, handed to the main queue once all are in.
struct Answers {
    std::optional<mpris::InfoDictionary> info;
    bool playing = false;
    std::string absence;  // why there is no info, as the backend says
    std::int32_t pid = 0;
    bool pidAnswered = false;
    std::optional<mpris::RunningApplication> app;
};

// On the main queue.
void complete(Answers answers, const MediaRemoteNowPlaying::FetchDone& done) {
    const bool nothingPlays = answers.pidAnswered && answers.pid == 0;
    // Why a reading is empty, once each time the reason changes: an empty
    // reading that clears the shown track must say what emptied it, also
    // for the same reason as the empty readings before that track.
    static std::string lastAbsence;  // the main queue's
    if (!answers.info) {
        logLine("[deck] MediaRemote empty playing=" + std::string(answers.playing ? "true" : "false") +
                " pid=" + std::to_string(answers.pid) + "\n");
        if (!answers.absence.empty() && answers.absence != lastAbsence)
            logLine("[deck] MediaRemote empty because " + deck::DeckLogger::printable(answers.absence) + "\n");
        lastAbsence = answers.absence;
        done(std::nullopt, nothingPlays);
        return;
    }
    lastAbsence.clear();
    const auto title = find(*answers.info, info::kTitle);
    const auto* titleText = title ? std::get_if<std::string>(title) : nullptr;
    logLine("[deck] MediaRemote title=" + (titleText ? deck::DeckLogger::printable(*titleText) : std::string("nil")) +
            " pid=" + std::to_string(answers.pid) + "\n");
    done(snapshotFromNowPlayingInfo(*answers.info, answers.playing, answers.pid >= 1 ? answers.app : std::nullopt,
                                    nowSinceReferenceDate()),
         false);
}

dispatch::ConcurrentQueue& backendQueue() {
    static const auto queue = dispatch::ConcurrentQueue::create("deck.media.remote");
    return *queue;
}

}  // namespace

std::shared_ptr<MediaRemoteLibrary> openMediaRemoteLibrary(std::function<void()> changed) {
    std::shared_ptr<mpris::MprisNowPlaying> players = mpris::MprisNowPlaying::connect();
    if (!players) return nullptr;
    // Signals keep the player list current; without them a player that
    // starts later is never seen.
    players->registerForNotifications(changed ? std::move(changed) : [] {});
    auto& service = *players;
    return std::make_shared<MediaRemoteLibrary>(MediaRemoteLibrary{service, service, std::move(players)});
}

void fetchNowPlaying(const std::shared_ptr<MediaRemoteLibrary>& library, MediaRemoteNowPlaying::FetchDone done) {
    if (!library) {
        logLine("[deck] MediaRemote symbols missing\n");
        done(std::nullopt, false);
        return;
    }
    // One task asks one question after the other, each within what is left
    // of the fetch's deadline, so the answer still comes within it: one
    // thread woken per fetch, and no timer beside it to wake two more.
    backendQueue().async([library, done = std::move(done)]() mutable {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + kCallTimeout;
        const auto left = [&] {
            return std::max(std::chrono::milliseconds(0),
                            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        };
        Answers answers;
        auto reading = library->service.read(left());
        answers.info = std::move(reading.info);
        answers.playing = reading.playing;
        answers.absence = std::move(reading.absence);
        const auto pid = library->service.nowPlayingPID(left());
        answers.pidAnswered = pid.has_value();
        answers.pid = pid.value_or(0);
        // The application behind the pid is known after its first look-up;
        // that look-up waits on the player only while time is left.
        if (answers.pid >= 1 && left().count() > 0) answers.app = library->service.runningApplication(answers.pid);
        dispatch::MainQueue::shared().async(
            [answers = std::move(answers), done = std::move(done)] { complete(answers, done); });
    });
}

std::optional<Snapshot> snapshotFromNowPlayingInfo(const mpris::InfoDictionary& dict, bool playing,
                                                   const std::optional<mpris::RunningApplication>& app, double now) {
    Snapshot s;
    s.title = string(dict, {info::kTitle, "title"});
    s.artist = string(dict, {info::kArtist, "artist"});
    s.album = string(dict, {info::kAlbum, "album"});
    if (!s.title && !s.artist) return std::nullopt;
    if (app) {
        s.bundleId = app->bundleId;
        s.source = MediaRemoteNowPlaying::displayName(app->bundleId, app->localizedName);
    }
    if (const auto* value = find(dict, info::kArtworkData))
        if (const auto* data = std::get_if<mpris::InfoData>(value); data && data->bytes)
            s.artwork = displayArtwork(data->bytes);
    s.elapsedKnown = find(dict, info::kElapsedTime) || find(dict, "elapsedTime");
    s.playbackRate = number(dict, {info::kPlaybackRate, "playbackRate"});
    if (s.playbackRate == 0 && playing) s.playbackRate = 1.0;
    s.duration = number(dict, {info::kDuration, "duration"});
    s.elapsed = number(dict, {info::kElapsedTime, "elapsedTime"});
    s.capturedAt = timestamp(dict, now);
    s.liked = boolean(dict, {info::kIsLiked, "isLiked"});
    s.isPlaying = playing;
    return s;
}

}  // namespace veltrane::media
