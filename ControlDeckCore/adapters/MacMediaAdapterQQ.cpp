// QQ Music in the media adapter: its poll's reports, the re-reads of a new
// track's position, and the covers of tracks that come without one (QQ's
// image server, then the catalog).
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "ControlDeckCore/adapters/MacMediaAdapter.h"
#include "ControlDeckCore/adapters/MediaArtwork.h"
#include "ControlDeckCore/adapters/MediaPlayerIds.h"
#include "ControlDeckCore/adapters/MediaQQPoll.h"
#include "ControlDeckCore/adapters/MediaTime.h"
#include "ControlDeckCore/lyrics/LyricsLookup.h"
#include "ControlDeckCore/lyrics/LyricsWeb.h"
#include "ControlDeckCore/media/MediaRemoteClient.h"
#include "ControlDeckCore/media/Playhead.h"
#include "ControlDeckCore/media/QQCover.h"
#include "ControlDeckCore/media/QQPlayerReading.h"
#include "ControlDeckCore/media/UpcomingTrack.h"
#include "ControlDeckCore/shared/DeckLogger.h"
#include "platform/dispatch/ConcurrentQueue.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/process/Shell.h"
#include "platform/system/ProgramFolder.h"
#include "platform/text/Whitespace.h"

namespace veltrane::deck {
namespace {

using players::is;
using players::kMusic;
using players::kQQMusic;
using players::trimmed;

using media::Playhead;
using Snapshot = MacMediaAdapter::Snapshot;
using lyrics::OptionalText;

constexpr double kQQLogInterval = 5.0;

// Three re-reads per new track, at 0.15, 0.65 and 1.5 s after the trigger; each one still checks
// the track generation before it runs and again before it applies.
constexpr double kResyncDelays[] = {0.15, 0.65, 1.5};
// Each resync script run may take up to 2 s before the shell gives up on it.
constexpr double kResyncTimeout = 2.0;

constexpr double kCoverRetry = 2.0;         // per album id, while no cover came
constexpr double kAlbumLookupRetry = 15.0;  // per track key
constexpr double kStoreCoverRetry = 8.0;    // per track key
// Only a known length of 30 s or less blocks a catalog cover; for example 25 s is skipped, while 0
// or a negative length counts as unknown and still searches.
constexpr double kStoreCoverMinLength = 30.0;
constexpr double kArtworkTimeout = 0.9;
constexpr double kLargerArtworkTimeout = 1.4;
constexpr auto kUpcomingTimeout = std::chrono::milliseconds(2000);

// The music app's next track in its current playlist, as
// "title<TAB>artist<TAB>album<TAB>duration"; empty at the end or when stopped.
constexpr std::string_view kUpcomingTrackScript =
    "tell application \"Music\"\n"
    "  if player state is stopped then return \"\"\n"
    "  try\n"
    "    set t to current track\n"
    "    set i to index of t\n"
    "    tell current playlist\n"
    "      if (count of tracks) < i + 1 then return \"\"\n"
    "      set n to track (i + 1)\n"
    "      return (name of n) & tab & (artist of n) & tab & (album of n) & tab & ((duration of n) as string)\n"
    "    end tell\n"
    "  on error\n"
    "    return \"\"\n"
    "  end try\n"
    "end tell";

// Where slow outside work runs (scripts, downloads, searches): grows a thread
// per blocked task, and is left alive at exit, when such work may still hang.
dispatch::ConcurrentQueue& backgroundQueue() {
    // The function-local static is created once, safely across threads, on the first call; the
    // heap pointer is never deleted, so no destructor runs for it when statics are torn down.
    static auto* queue = new std::shared_ptr<dispatch::ConcurrentQueue>(
        dispatch::ConcurrentQueue::create("deck.media.background", 64, std::chrono::seconds(10)));
    return **queue;
}

// A track's identity for the cover throttles: title, artist key, album,
// length in 5 s steps, player.
std::string recordingKey(const Snapshot& s) {
    // Stays empty when the length is unknown or out of range, so such tracks share a key by title,
    // artist, album and player alone.
    std::string length;
    // Lengths past any real track have no bucket (and would not fit one).
    if (std::isfinite(s.duration) && s.duration > 1.0 && s.duration < 1e15)
        length = std::to_string(static_cast<long long>(std::round(s.duration / 5.0)) * 5);
    // A missing title becomes an empty field, and the bundle id is preferred over the source name
    // as the player part.
    return s.title.value_or("") + "|" + Playhead::artistKey(s.artist) + "|" + trimmed(s.album) + "|" + length + "|" +
           trimmed(s.bundleId ? s.bundleId : s.source);
}

// A new track's re-read, completed from the play queue; none when it does not
// read the trigger's player with a position.
std::optional<Snapshot> resyncReading(const nlohmann::json& answer, const Snapshot& trigger,
                                      const MediaPlayerReads& reads, double now) {
    // A reading counts only when its elapsed time is known and its bundle id equals the trigger's;
    // reads.enrichQQ then fills it in from the play queue.
    auto reading = media::snapshotFromHelperJSON(answer, now);
    if (!reading || !reading->elapsedKnown || reading->bundleId != trigger.bundleId) return std::nullopt;
    return reads.enrichQQ(*reading);
}

// The script's unparsed elapsed value is passed to apply beside the reading; a missing,
// non-numeric or non-finite field gives none.
std::optional<double> rawElapsedOf(const nlohmann::json& answer) {
    const auto raw = answer.find("rawElapsed");
    if (raw == answer.end() || !raw->is_number() || !std::isfinite(raw->get<double>())) return std::nullopt;
    return raw->get<double>();
}

bool sameRecording(const Snapshot& a, const Snapshot& b) {
    return Playhead::sameRecording(a.title, b.title, a.artist, b.artist, a.album, b.album, a.source, b.source,
                                   a.bundleId, b.bundleId);
}

// Path of a regular file with this name in the program's folder; none when the folder is unknown,
// the file is missing or not a regular file, or the check fails (the error_code overload reports
// rather than throws).
std::optional<std::string> besideProgram(const char* name) {
    const auto folder = sys::programFolder();
    if (!folder) return std::nullopt;
    const auto path = *folder / name;
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    return path.string();
}

std::string replacingAll(std::string text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // scanned again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

void MacMediaAdapter::startQQPoll() {
    MediaQQPoll::Sources sources;
    // Uses the injected apps when given; otherwise it borrows the running-apps object of the media
    // backend, or falls back to a fake. It gives nullptr once the adapter is gone.
    sources.apps = [weak = weak_from_this(), apps = environment_.qq.apps]() -> std::shared_ptr<apps::RunningApps> {
        if (apps) return apps;
        const auto self = weak.lock();
        if (!self) return nullptr;
        // The backend is opened on the adapter queue, which never waits for
        // the poll's.
        std::shared_ptr<media::MediaRemoteLibrary> library;
        // reads_ is touched only on queue_, so the poll's thread blocks here until queue_ hands
        // the backend over.
        self->queue_->sync([&] { library = self->reads_.backend(); });
        // Aliasing constructor: the pointer targets library->apps but shares ownership of library,
        // so the member lives as long as any copy of the result.
        if (library) return std::shared_ptr<apps::RunningApps>(library, &library->apps);
        return std::make_shared<apps::FakeRunningApps>();
    };
    sources.windows = environment_.qq.windows;
    sources.scripts = environment_.qq.scripts;
    sources.clock = environment_.clock;
    sources.steadyClock = environment_.steadyClock;
    // Each report hops onto queue_, where applyQQPoll touches the adapter's state; the captures
    // are weak, so neither the poll nor a pending task keeps the adapter alive.
    sources.report = [weak = weak_from_this()](bool running, std::optional<Snapshot> snapshot, bool trusted) {
        if (const auto self = weak.lock()) {
            self->queue_->async([weak, running, snapshot = std::move(snapshot), trusted]() mutable {
                if (auto adapter = weak.lock()) adapter->applyQQPoll(running, std::move(snapshot), trusted);
            });
        }
    };
    // The first argument is true only when players announce their own changes and no running-apps
    // object was injected.
    qqPoll_ = std::make_shared<MediaQQPoll>(playersAnnounced_ && !environment_.qq.apps, std::move(sources));
    qqPoll_->start();
}

void MacMediaAdapter::applyQQPoll(bool running, std::optional<Snapshot> snapshot, bool trusted) {
    const SteadyTime now = environment_.steadyClock();
    // Any report with running set clears the absence timer at once.
    if (running) {
        qqIsRunning_ = true;
        qqGoneAt_.reset();
    } else {
        // The timer starts at the first report without the player and keeps that time through
        // later ones, so only an unbroken absence longer than MediaQQPoll::kGoneAfter marks the
        // player gone.
        if (!qqGoneAt_) qqGoneAt_ = now;
        if (secondsBetween(*qqGoneAt_, now) > MediaQQPoll::kGoneAfter) {
            qqIsRunning_ = false;
            // Clears the shown reading, but only while kQQMusic is the shown player; another
            // player's display is left alone.
            if (is(bundleId_.wrappedValue(), kQQMusic)) apply(std::nullopt, std::nullopt, false, true);
        }
    }
    // Records the latest snapshot, even an empty one; applyPassiveQQSnapshot then stores the same
    // value again when it applies.
    qqPlaybackStatus_ = snapshot;
    if (snapshot) applyPassiveQQSnapshot(*snapshot);

    if (secondsBetween(lastQQLog_, now) > kQQLogInterval) {
        lastQQLog_ = now;
        // Titles and lines come from the player's window: shown, never obeyed.
        const auto text = [](const std::optional<std::string>& value) {
            return value ? DeckLogger::printable(*value) : std::string("nil");
        };
        const auto published = lyrics_.wrappedValue();
        // -1 marks "no lyrics published", which the log keeps apart from a published set with zero
        // lines.
        const long lines = published ? static_cast<long>(published->lines.size()) : -1;
        std::fprintf(stderr, "[deck] QQ ax trusted=%s title=%s snap=%s playing=%s lyrics=%ld kar=%s src=%s\n",
                     trusted ? "true" : "false", text(title_.wrappedValue()).c_str(),
                     text(snapshot ? snapshot->title : std::nullopt).c_str(),
                     snapshot && snapshot->isPlaying ? "true" : "false", lines,
                     text(karaokeLine_.wrappedValue()).c_str(), text(source_.wrappedValue()).c_str());
        std::fflush(stderr);
    }
}

// A playing snapshot always applies; a paused one applies only when no player is shown or kQQMusic
// already is, so a paused player never takes the display from another.
bool MacMediaAdapter::shouldApplyPassiveQQ(const Snapshot& snapshot) const {
    if (snapshot.isPlaying) return true;
    const auto shownBundle = bundleId_.wrappedValue();
    return !shownBundle || *shownBundle == kQQMusic;
}

void MacMediaAdapter::applyPassiveQQSnapshot(const Snapshot& snapshot) {
    if (!shouldApplyPassiveQQ(snapshot)) return;
    qqIsRunning_ = true;
    qqGoneAt_.reset();
    qqPlaybackStatus_ = snapshot;
    apply(snapshot, std::nullopt, false, true);
}

// The new track's position, read again shortly after it started.
void MacMediaAdapter::resyncNewTrack(const Snapshot& trigger) {
    if (!is(trigger.bundleId, kQQMusic)) return;
    // Uses the injected script when there is one, else nowplaying.js beside the program; with
    // neither, no re-read is scheduled.
    const auto script = environment_.qq.resyncScript ? environment_.qq.resyncScript() : besideProgram("nowplaying.js");
    if (!script) return;
    auto run = environment_.qq.runResyncScript;
    if (!run)
        run = [](const std::string& path) -> std::optional<std::string> {
            // A non-zero exit status, including a run cut off after kResyncTimeout, gives no
            // output.
            auto result = process::Shell::run("/usr/bin/osascript", {"-l", "JavaScript", path}, kResyncTimeout);
            if (result.status != 0) return std::nullopt;
            return std::move(result.stdout);
        };
    // Captured once for all three delays; a change of trackResyncGeneration_ before a delay fires,
    // or before its answer comes back, drops that re-read.
    const std::int64_t generation = trackResyncGeneration_;
    for (const double delay : kResyncDelays) {
        queue_->asyncAfter(dispatch::seconds(delay),
                           [weak = weak_from_this(), generation, path = *script, run, trigger] {
                               auto self = weak.lock();
                               if (!self || self->trackResyncGeneration_ != generation) return;
                               // The script can block for seconds, so it runs on the background
                               // queue and queue_ stays free.
                               backgroundQueue().async([weak, generation, path, run, trigger] {
                                   const auto output = run(path);
                                   if (!output) return;
                                   // Parsing runs with exceptions off: bad output yields a
                                   // discarded value instead of throwing.
                                   nlohmann::json answer = nlohmann::json::parse(*output, nullptr, false);
                                   if (answer.is_discarded() || !answer.is_object()) return;
                                   auto self = weak.lock();
                                   if (!self) return;
                                   self->queue_->async([weak, generation, answer = std::move(answer), trigger] {
                                       auto adapter = weak.lock();
                                       if (!adapter || adapter->trackResyncGeneration_ != generation) return;
                                       auto reading =
                                           resyncReading(answer, trigger, adapter->reads_,
                                                         referenceSeconds(adapter->environment_.clock()));
                                       // The answer is applied only if it is still the recording
                                       // on display; it forces an anchor and carries the raw
                                       // elapsed value.
                                       if (!reading || !sameRecording(*reading, adapter->shown())) return;
                                       adapter->apply(std::move(reading), rawElapsedOf(answer), true, true);
                                   });
                               });
                           });
    }
}

void MacMediaAdapter::considerQQCover(const Snapshot& s) {
    const SteadyTime now = environment_.steadyClock();
    // The snapshot's album id wins over the remembered albumMid_, even when it is an empty string.
    const auto albumMid = s.albumMid ? s.albumMid : albumMid_;
    if (albumMid && !albumMid->empty()) {
        const auto artwork = artworkPNG_.wrappedValue();
        // Nothing to do when this album's cover is already shown.
        if (artworkKey_ == albumMid && artwork) return;
        const std::string key(text::trimmingWhitespaceAndNewlines(*albumMid));
        // The cache is keyed by the trimmed id; a hit fills the artwork only if none is shown and
        // never starts a download.
        if (auto cached = media::QQNowPlaying::coverCache().get(key)) {
            artworkKey_ = albumMid;
            if (!artwork) publishArtwork(artworkPNG_, std::move(*cached));
            return;
        }
        // While no cover has come, the same album is asked for again at most once every 2 s.
        if (artworkKey_ == albumMid && secondsBetween(artworkRequestedAt_, now) < kCoverRetry) return;
        artworkKey_ = albumMid;
        artworkRequestedAt_ = now;
        auto cover = environment_.covers.qqCover;
        if (!cover) cover = [](const std::string& id) { return media::QQNowPlaying::coverJPEG(id); };
        backgroundQueue().async([weak = weak_from_this(), cover, id = *albumMid] {
            auto data = cover(id);
            if (!data) return;
            auto self = weak.lock();
            if (!self) return;
            self->queue_->async([weak, id, data = std::move(*data)]() mutable {
                auto adapter = weak.lock();
                // A download is dropped if the shown album changed meanwhile or a non-empty cover
                // arrived first.
                if (!adapter || adapter->artworkKey_ != id) return;
                const auto artwork = adapter->artworkPNG_.wrappedValue();
                if (artwork && !artwork->empty()) return;
                publishArtwork(adapter->artworkPNG_, std::move(data));
                adapter->changed();
            });
        });
        return;
    }

    if (!s.title || s.title->empty()) return;
    const auto songMid = s.songMid ? s.songMid : songMid_;
    // Song-id lookups are keyed "qq:<songMid>"; without a song id the recordingKey is used. The
    // same key is retried only after more than 15 s.
    const std::string key = songMid && !songMid->empty() ? "qq:" + *songMid : recordingKey(s);
    if (coverLookupKey_ == key && secondsBetween(coverLookupAt_, now) <= kAlbumLookupRetry) return;
    coverLookupKey_ = key;
    coverLookupAt_ = now;
    auto byMid = environment_.covers.qqAlbumMid;
    if (!byMid) byMid = [](const std::string& mid) { return lyrics::LyricsLookup::qqAlbumMid(mid); };
    auto search = environment_.covers.findQQTrack;
    if (!search)
        search = [](const std::string& title, const OptionalText& artist, double duration) {
            return lyrics::LyricsLookup::findQQTrack(title, artist, duration);
        };
    backgroundQueue().async([weak = weak_from_this(), byMid, search, songMid, key, reading = s] {
        OptionalText found;
        // The song id's album lookup comes first; the search by title, artist and length runs only
        // when that finds nothing.
        if (songMid && !songMid->empty()) found = byMid(*songMid);
        if (!found) {
            if (const auto track = search(*reading.title, reading.artist, reading.duration)) found = track->albumMid;
        }
        // An empty album id counts as nothing found.
        if (!found || found->empty()) return;
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak, key, reading, albumMid = *found] {
            auto adapter = weak.lock();
            // Dropped when a newer lookup replaced the key, or the shown title or artist no longer
            // match the reading.
            if (!adapter || adapter->coverLookupKey_ != key) return;
            const std::string title = trimmed(reading.title);
            if (title.empty() || title != adapter->title_.wrappedValue().value_or("")) return;
            if (Playhead::artistKey(reading.artist) != Playhead::artistKey(adapter->artist_.wrappedValue())) return;
            // With albumMid_ set, the second considerQQCover call takes the album-id branch,
            // unless the reading carries its own album id.
            adapter->albumMid_ = albumMid;
            // Outside a merge nothing else tells tablets of a cover this
            // stores, from the cache or (later) from the download.
            const auto before = adapter->artworkPNG_.wrappedValue();
            adapter->considerQQCover(reading);
            if (adapter->artworkPNG_.wrappedValue() != before) adapter->changed();
        });
    });
}

void MacMediaAdapter::considerStoreCover(const Snapshot& s) {
    if (artworkPNG_.wrappedValue()) return;
    if (!s.title || s.title->empty() || !s.artist || s.artist->empty()) return;
    // Here 0 means an unknown length and goes ahead, while a known 25 s length stops.
    if (s.duration > 0 && s.duration <= kStoreCoverMinLength) return;
    const CoverSources& sources = environment_.covers;
    auto cached = sources.cachedCover;
    if (!cached)
        cached = [](const std::string& title, const OptionalText& artist) {
            return lyrics::LyricsLookup::cachedCover(title, artist);
        };
    // A cache hit is published at once and skips the throttle below.
    if (auto cover = cached(*s.title, s.artist)) {
        publishArtwork(artworkPNG_, std::move(*cover));
        return;
    }
    const SteadyTime now = environment_.steadyClock();
    const std::string key = recordingKey(s);
    // The same track key is not searched again for 8 s (8 s exactly still counts as too soon).
    if (storeCoverKey_ == key && secondsBetween(storeCoverAt_, now) <= kStoreCoverRetry) return;
    storeCoverKey_ = key;
    storeCoverAt_ = now;

    auto hitsOf = sources.catalogHits;
    if (!hitsOf)
        hitsOf = [](const std::string& title, const OptionalText& artist, double duration, const OptionalText& album,
                    const std::vector<OptionalText>& countries) {
            return lyrics::LyricsLookup::catalogHits(title, artist, duration, album, countries);
        };
    auto alias = sources.artistAlias;
    if (!alias) alias = [](const OptionalText& artist) { return lyrics::LyricsLookup::artistAlias(artist); };
    auto download = sources.downloadData;
    if (!download)
        download = [](const std::string& url, double timeout) {
            return lyrics::LyricsLookup::downloadData(url, timeout);
        };

    // The cache is checked again in the background, since it may have filled meanwhile. The
    // catalog is searched with the "tw" country, then with the artist alias, then with no country.
    backgroundQueue().async([weak = weak_from_this(), cached, hitsOf, alias, download, key, reading = s] {
        const std::string& title = *reading.title;
        auto cover = cached(title, reading.artist);
        if (!cover) {
            auto hits = hitsOf(title, reading.artist, reading.duration, reading.album, {std::string("tw")});
            if (hits.empty()) {
                if (const auto aliased = alias(reading.artist))
                    hits = hitsOf(title, aliased, reading.duration, reading.album, {std::string("tw")});
            }
            if (hits.empty()) hits = hitsOf(title, reading.artist, reading.duration, reading.album, {std::nullopt});
            if (hits.empty()) return;
            // Only the first hit's artwork URL is tried.
            const std::string& url = hits.front().artworkURL;
            auto data = download(url, kArtworkTimeout);
            // If that fails, the URL is retried with its size token swapped and given the longer
            // timeout.
            if (!data) data = download(replacingAll(url, "100x100bb", "300x300bb"), kLargerArtworkTimeout);
            if (!data) return;
            // Downloaded data that displayArtwork cannot turn into a cover ends the attempt.
            cover = media::QQNowPlaying::displayArtwork(*data);
            if (!cover) return;
        }
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak, key, reading, cover = std::move(*cover)]() mutable {
            auto adapter = weak.lock();
            // Besides the key, title and artist checks, any artwork that appeared meanwhile wins
            // over this one.
            if (!adapter || adapter->storeCoverKey_ != key) return;
            const std::string title = trimmed(reading.title);
            if (title.empty() || title != adapter->title_.wrappedValue().value_or("")) return;
            if (Playhead::artistKey(reading.artist) != Playhead::artistKey(adapter->artist_.wrappedValue())) return;
            if (adapter->artworkPNG_.wrappedValue()) return;
            publishArtwork(adapter->artworkPNG_, std::move(cover));
            adapter->changed();
        });
    });
}

// Warms the lyrics of the music app's next track. Its cover is not fetched:
// nothing would keep it.
void MacMediaAdapter::prefetchMusicUpcoming() {
    std::shared_ptr<script::ScriptHost> scripts = environment_.qq.scripts;
    if (!scripts) return;  // no automation host, no upcoming track
    auto fetch = environment_.lyricsFetch;
    backgroundQueue().async([scripts, fetch] {
        // No output, whether from an error or the timeout, means no prefetch.
        const auto reply = scripts->run(kUpcomingTrackScript, kUpcomingTimeout).output;
        if (!reply) return;
        const auto track = media::parseUpcomingTrack(*reply);
        if (!track) return;
        // The lookup is run as if kMusic were playing the track.
        const OptionalText bundleId = std::string(kMusic);
        // The result is discarded, so the only lasting effect is whatever the lookup itself keeps.
        auto ignore = [](const lyrics::OptionalSnapshot&) {};
        // An injected lyrics fetch takes precedence over LyricsLookup::fetch.
        if (fetch)
            fetch(track->title, track->artist, track->album, track->duration, bundleId, std::nullopt, ignore);
        else
            lyrics::LyricsLookup::fetch(track->title, track->artist, track->album, track->duration, bundleId,
                                        std::nullopt, nullptr, ignore);
    });
}

}  // namespace veltrane::deck
