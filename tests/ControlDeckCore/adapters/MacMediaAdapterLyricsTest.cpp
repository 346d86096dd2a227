// The media adapter's lyrics lookup and lyric clock on fakes: an injected
// clock, a lookup that keeps its completions for the test to answer.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "ControlDeckCore/adapters/MacMediaAdapter.h"
#include "ControlDeckCore/adapters/MediaLyricsKey.h"
#include "ControlDeckCore/media/Playhead.h"
#include "tests/ControlDeckCore/adapters/MediaAdapterRig.h"
#include "tests/support/Eventually.h"
#include "tests/support/LastCopy.h"

namespace veltrane::deck {
namespace {

using namespace std::chrono_literals;
using Snapshot = MacMediaAdapter::Snapshot;
using lyrics::LyricsSnapshot;

// Three timed lines at 2, 6 and 10 seconds, so a playhead at 1 s or 1.5 s is before every line
// (index -1), at 7 s on the second (index 1) and at 11 s on the third (index 2), as the clock
// tests expect.
LyricsSnapshot synced() { return {"lrclib", true, {{2, "first"}, {6, "second"}, {10, "third"}}, std::nullopt}; }
// Unsynced, with no timed lines but plain text: usableLyrics accepts it, and in the Answers test
// it is the early result that a later synced one replaces.
LyricsSnapshot plainOnly() { return {"lrclib", false, {}, std::string("words")}; }

// Stands in for the lyrics fetch by recording each request with its completion, so a test decides
// when, and with what, each lookup is answered; it also records every tick of the lyric clock.
class LyricsRig : public testing::MediaAdapterRig {
public:
    // Passed through to start; only the clock tests turn it on, and only they expect ticks.
    explicit LyricsRig(bool startObservers = false) {
        start(
            [this](Environment& environment) {
                // Only the title, bundle id, song id and completion are kept; artist, album and
                // duration are dropped. The fetch is called from the adapter's side, so the list
                // is touched under the mutex.
                environment.lyricsFetch = [this](std::string_view title, const lyrics::OptionalText&,
                                                 const lyrics::OptionalText&, double,
                                                 const lyrics::OptionalText& bundleId,
                                                 const lyrics::OptionalText& songMid, lyrics::LyricsCompletion done) {
                    std::lock_guard lock(mutex_);
                    // A lookup's index is its place in this list, which is the index answer()
                    // takes.
                    lookups_.push_back({std::string(title), bundleId, songMid, std::move(done)});
                };
            },
            startObservers);
        // Ticks may arrive from the adapter's timer while the test thread reads them, hence the
        // lock.
        adapter->setOnLyricClock([this](const lyrics::LyricClockTick& tick) {
            std::lock_guard lock(mutex_);
            ticks_.push_back(tick);
        });
    }
    ~LyricsRig() {
        // The tick callback captures this rig, so it is dropped before stop, and no later firing
        // reaches members that are being destroyed.
        adapter->setOnLyricClock({});
        stop([this] {
            std::lock_guard lock(mutex_);
            lookups_.clear();  // their completions hold the adapter weakly
        });
    }

    // One recorded request; done is the completion the adapter handed over, called only through
    // answer().
    struct Lookup {
        std::string title;
        lyrics::OptionalText bundleId, songMid;
        lyrics::LyricsCompletion done;
    };

    std::size_t lookups() const {
        std::lock_guard lock(mutex_);
        return lookups_.size();
    }
    // Answers lookup `n` as the lookup's background queue would, then waits
    // for the adapter queue to take the answer.
    void answer(std::size_t n, const lyrics::OptionalSnapshot& result) {
        // The completion is copied out under the lock, so a lookup pushed meanwhile cannot move
        // the vector under the call, and the lock is not held while it runs.
        lyrics::LyricsCompletion done;
        {
            std::lock_guard lock(mutex_);
            done = lookups_.at(n).done;
        }
        // Joined before the sync, so whatever the completion posts to the adapter queue is ahead
        // of the empty task that the sync waits for.
        std::thread([&] { done(result); }).join();
        adapter->sync([] {});
    }
    // Returns a copy, so callers can inspect ticks while the timer keeps appending.
    std::vector<lyrics::LyricClockTick> ticks() const {
        std::lock_guard lock(mutex_);
        return ticks_;
    }
    // A Spotify reading with a 200 s length and a known position, so the clock tests can place the
    // playhead at elapsed.
    Snapshot reading(const char* title, bool playing = true, double elapsed = 0) const {
        Snapshot s = MediaAdapterRig::reading(title, "com.spotify.client", playing);
        s.source = "Spotify";
        s.duration = 200;
        s.elapsed = elapsed;
        s.elapsedKnown = true;
        return s;
    }

private:
    std::vector<Lookup> lookups_;
    std::vector<lyrics::LyricClockTick> ticks_;
};

// Worked keys: a QQ-like bundle gives "qq:" plus the song id, its own winning over the remembered
// one. Otherwise the key is title|artist key|trimmed album|duration|player. The reading's duration
// is used when above one second, else the published one, rounded to a multiple of 5: 212.5/5 =
// 42.5 rounds to 43, giving 215, and 212.4/5 = 42.48 rounds to 42, giving 210. With no bundle, the
// source names the player.
TEST(MacMediaAdapterLyrics, TrackKeys) {
    struct Case {
        const char* name;
        Snapshot reading;
        std::optional<std::string> remembered;
        double published;
        std::string key;
    };
    // The artist is always "A"; the expected keys go through Playhead::artistKey, so the cases do
    // not depend on how it normalizes.
    auto make = [](std::optional<std::string> title, std::optional<std::string> album, double duration,
                   std::optional<std::string> bundleId, std::optional<std::string> source = std::nullopt,
                   std::optional<std::string> songMid = std::nullopt) {
        Snapshot s;
        s.title = std::move(title);
        s.artist = "A";
        s.album = std::move(album);
        s.duration = duration;
        s.bundleId = std::move(bundleId);
        s.source = std::move(source);
        s.songMid = std::move(songMid);
        return s;
    };
    const std::string a = media::Playhead::artistKey(std::string("A"));
    const Case cases[] = {
        {"QQ reading takes the remembered song", make("T", {}, 0, "com.tencent.QQMusicMac"), "004Z", 0, "qq:004Z"},
        {"QQ-like bundle takes it too", make("T", {}, 0, "com.example.QQMusicLite"), "004Z", 0, "qq:004Z"},
        {"its own song wins", make("T", {}, 0, "com.tencent.QQMusicMac", {}, "001A"), "004Z", 0, "qq:001A"},
        {"other players ignore the remembered song", make("T", {}, 0, "com.spotify.client"), "004Z", 210,
         "T|" + a + "||210|com.spotify.client"},
        {"published duration, half rounds up",
         make("T", {}, 0, "com.spotify.client"),
         {},
         212.5,
         "T|" + a + "||215|com.spotify.client"},
        {"reading's duration rounds down",
         make("T", {}, 212.4, "com.spotify.client"),
         {},
         300,
         "T|" + a + "||210|com.spotify.client"},
        {"a second or less: no duration",
         make("T", {}, 1.0, "com.spotify.client"),
         {},
         0,
         "T|" + a + "|||com.spotify.client"},
        {"album trimmed, title kept as is",
         make(" T ", "  Album\n", 0, " org.mpris.mpv "),
         {},
         0,
         " T |" + a + "|Album||org.mpris.mpv"},
        {"no bundle: the scriptable player", make("T", {}, 0, {}, "Music"), {}, 0, "T|" + a + "|||com.apple.Music"},
        {"no bundle: the source name", make("T", {}, 0, {}, "mpv"), {}, 0, "T|" + a + "|||mpv"},
        {"no title", make({}, {}, 0, "x"), {}, 0, "|" + a + "|||x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SCOPED_TRACE labels a failure with the case's name.
        EXPECT_EQ(lyricsTrackKey(c.reading, c.remembered, c.published), c.key);
    }
}

// Plain text counts even when the synced flag is set with no lines. Whitespace-only text, timed
// lines that are not marked synced, and the lookup's empty result do not count.
TEST(MacMediaAdapterLyrics, UsableLyrics) {
    EXPECT_FALSE(MacMediaAdapter::usableLyrics(std::nullopt));
    EXPECT_TRUE(MacMediaAdapter::usableLyrics(synced()));
    EXPECT_TRUE(MacMediaAdapter::usableLyrics(plainOnly()));
    EXPECT_TRUE(MacMediaAdapter::usableLyrics(LyricsSnapshot{"x", true, {}, std::string("words")}));
    EXPECT_FALSE(MacMediaAdapter::usableLyrics(LyricsSnapshot{"x", true, {}, std::string(" \n\t")}));
    EXPECT_FALSE(MacMediaAdapter::usableLyrics(LyricsSnapshot{"x", false, {{1, "a"}}, std::nullopt}));
    EXPECT_FALSE(MacMediaAdapter::usableLyrics(lyrics::LyricsLookup::emptyResult()));
}

// A second reading of the same track starts a new lookup only when it comes at least 5 s after the
// first on the injected clock (3 s is too soon) and the first found no lyrics. An unanswered first
// lookup does not hold back the second. An hour's wall-clock step either way changes neither
// count.
TEST(MacMediaAdapterLyrics, LookupsOfOneTrackAreThrottled) {
    struct Case {
        const char* name;
        double gap;
        bool answered;
        lyrics::OptionalSnapshot firstAnswer;
        std::size_t lookups;
        std::chrono::seconds wallStep{0};  // the wall clock alone, between the readings
    };
    for (const Case& c : {Case{"3 s apart, nothing found", 3, true, std::nullopt, 1},
                          Case{"5 s apart, nothing found", 5, true, std::nullopt, 2},
                          Case{"5 s apart, not answered yet", 5, false, std::nullopt, 2},
                          Case{"5 s apart, lyrics found", 5, true, synced(), 1},
                          Case{"3 s apart, the wall clock an hour ahead", 3, true, std::nullopt, 1, 1h},
                          Case{"5 s apart, the wall clock an hour back", 5, true, std::nullopt, 2, -1h}}) {
        SCOPED_TRACE(c.name);
        LyricsRig rig;
        rig.apply(rig.reading("Song"));
        ASSERT_EQ(rig.lookups(), 1u);
        // When unanswered, the first lookup stays pending through the second reading.
        if (c.answered) rig.answer(0, c.firstAnswer);
        // The wall clock is stepped apart from the injected clock, so only advance() moves the gap
        // that the throttle measures.
        rig.stepWallClock(c.wallStep);
        rig.advance(c.gap);
        rig.apply(rig.reading("Song", true, c.gap));
        EXPECT_EQ(rig.lookups(), c.lookups);
    }
}

TEST(MacMediaAdapterLyrics, UntitledReadingClearsTheLyricsWithoutALookup) {
    LyricsRig rig;
    Snapshot s = rig.reading("Song");
    s.songMid = "001A";
    rig.apply(s);
    ASSERT_EQ(rig.lookups(), 1u);
    rig.answer(0, synced());
    ASSERT_EQ(rig.adapter->lyrics(), synced());
    // An empty title: the test expects no new lookup and the published lyrics cleared.
    rig.apply(rig.reading(""));
    EXPECT_EQ(rig.lookups(), 1u);
    EXPECT_FALSE(rig.adapter->lyrics());
}

// Each case answers lookup 0 one or more times, then checks what is published and how many changes
// the answers alone caused. A null answer publishes the lookup's empty result as a negative
// result, unless lyrics are already published, in which case they are kept.
TEST(MacMediaAdapterLyrics, Answers) {
    struct Case {
        const char* name;
        std::vector<lyrics::OptionalSnapshot> answers;  // in turn, to the one lookup
        bool trackChanged;
        lyrics::OptionalSnapshot published;
        int changes;
    };
    const Case cases[] = {
        {"found", {synced()}, false, synced(), 1},
        {"nothing found: the negative result", {std::nullopt}, false, lyrics::LyricsLookup::emptyResult(), 1},
        {"provider none counts as nothing",
         {lyrics::LyricsLookup::emptyResult()},
         false,
         lyrics::LyricsLookup::emptyResult(),
         1},
        {"early then final result", {plainOnly(), synced()}, false, synced(), 2},
        {"nothing after lyrics keeps them", {synced(), std::nullopt}, false, synced(), 1},
        {"late answer for a former track", {synced()}, true, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LyricsRig rig;
        rig.apply(rig.reading("Song"));
        rig.apply(rig.reading("Song"));  // settles the reading's own change
        // An untitled reading moves off the track before any answer, so the answer arrives for a
        // former track and must publish nothing.
        if (c.trackChanged) rig.apply(rig.reading(""));
        // Taken after the readings, so the count covers only the changes caused by the answers.
        const int before = rig.changes();
        for (const auto& answer : c.answers) rig.answer(0, answer);
        EXPECT_EQ(rig.adapter->lyrics(), c.published);
        EXPECT_EQ(rig.changes() - before, c.changes);
    }
}

// Lyrics already stored in the installed service for this reading's cache keys appear at the first
// apply, before any answer. A later reading 10 s on, which the throttle test would let through,
// starts no lookup because the lyrics are usable.
TEST(MacMediaAdapterLyrics, CachedLyricsArePublishedAtOnce) {
    auto service =
        lyrics::LyricsService::create({[] { return false; }, [] { return lyrics::LyricsEndpoints{}; },
                                       [](std::string_view, const lyrics::OptionalText&, const lyrics::OptionalText&) {
                                           return lyrics::OptionalSnapshot();
                                       }});
    // The service in place before is kept and reinstalled after the block, once the rig inside it
    // has been destroyed.
    auto former = lyrics::LyricsService::install(service);
    {
        LyricsRig rig;
        const Snapshot s = rig.reading("Song");
        // The keys are built from the same fields the reading carries, so the adapter's lookup
        // finds this entry.
        service->finish(synced(),
                        lyrics::LyricsLookup::cacheKeys("Song", s.artist, s.album, s.duration, s.bundleId, s.songMid));
        rig.apply(s);
        EXPECT_EQ(rig.adapter->lyrics(), synced());
        EXPECT_EQ(rig.lookups(), 1u) << "the lookup still runs";
        rig.advance(10);
        rig.apply(rig.reading("Song", true, 10));
        EXPECT_EQ(rig.lookups(), 1u) << "usable lyrics end the lookups of a track";
    }
    lyrics::LyricsService::install(former);
}

TEST(MacMediaAdapterLyrics, ClockPushesEveryFiringWhilePlayingAndLineChangesWhilePaused) {
    // Observers on, so the lyric clock runs and produces ticks.
    LyricsRig rig(true);
    rig.apply(rig.reading("Song", false, 1));
    rig.answer(0, synced());
    // Paused before the first line: one tick, no line.
    ASSERT_TRUE(testing::eventually([&] { return rig.ticks().size() == 1; }));
    // The wait lets any further firing show up; while paused with no line change there must be
    // none.
    std::this_thread::sleep_for(150ms);
    auto ticks = rig.ticks();
    ASSERT_EQ(ticks.size(), 1u);
    // Index -1 and an empty line: 1 s is before the first line at 2 s, and karaokeLine() is empty
    // too.
    EXPECT_EQ(ticks[0].index, -1);
    EXPECT_EQ(ticks[0].current, "");
    EXPECT_FALSE(ticks[0].playing);
    EXPECT_FALSE(rig.adapter->karaokeLine());

    // A seek within no line's change pushes nothing; into another line, one.
    rig.adapter->optimisticSeek(1.5);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(rig.ticks().size(), 1u);
    // 7 s falls between the lines at 6 s and 10 s, so the index moves to 1 and exactly one tick is
    // pushed, carrying the seek position as elapsed.
    rig.adapter->optimisticSeek(7);
    ASSERT_TRUE(testing::eventually([&] { return rig.ticks().size() == 2; }));
    std::this_thread::sleep_for(150ms);
    ticks = rig.ticks();
    ASSERT_EQ(ticks.size(), 2u);
    EXPECT_EQ(ticks[1].index, 1);
    EXPECT_EQ(ticks[1].current, "second");
    EXPECT_DOUBLE_EQ(ticks[1].elapsed, 7);
    EXPECT_EQ(rig.adapter->karaokeLine(), std::optional<std::string>("second"));

    // Playing: every firing pushes, the line following the playhead.
    rig.apply(rig.reading("Song", true, 7));
    ASSERT_TRUE(testing::eventually([&] { return rig.ticks().size() >= 6; }));
    // On the injected clock 7 + 4 = 11 s, past the third line at 10 s; elapsed stays near 11
    // because real time between firings does not move the playhead.
    rig.advance(4);
    ASSERT_TRUE(testing::eventually([&] { return rig.ticks().back().index == 2; }));
    ticks = rig.ticks();
    EXPECT_TRUE(ticks.back().playing);
    EXPECT_EQ(ticks.back().current, "third");
    EXPECT_NEAR(ticks.back().elapsed, 11, 1e-6);
    EXPECT_EQ(rig.adapter->karaokeLine(), std::optional<std::string>("third"));
}

// The line follows the playhead, which runs on the monotonic clock: a wall
// clock stepped an hour either way leaves it where the song is, and only the
// tick's date moves with the wall clock.
TEST(MacMediaAdapterLyrics, ClockKeepsTheLineThroughWallClockSteps) {
    for (const auto step : {1h, -1h}) {
        SCOPED_TRACE(step.count() > 0 ? "an hour ahead" : "an hour back");
        LyricsRig rig(true);
        // Playing at 7 s: the second line, which must still hold after the step since the injected
        // clock never advances.
        rig.apply(rig.reading("Song", true, 7));
        rig.answer(0, synced());
        ASSERT_TRUE(testing::eventually([&] { return !rig.ticks().empty(); }));
        rig.stepWallClock(step);
        // A firing under way at the step may still report: two more follow it.
        const auto seen = rig.ticks().size();
        ASSERT_TRUE(testing::eventually([&] { return rig.ticks().size() >= seen + 2; }));
        const auto tick = rig.ticks().back();
        EXPECT_EQ(tick.index, 1);
        EXPECT_EQ(tick.current, "second");
        EXPECT_NEAR(tick.elapsed, 7, 1e-6);
        EXPECT_EQ(rig.adapter->karaokeLine(), std::optional<std::string>("second"));
        // The capture date, in milliseconds, converted to seconds and offset by kReference, must
        // equal the rig's now() within 2 ms.
        EXPECT_NEAR(static_cast<double>(tick.capturedAtMs) / 1000 - LyricsRig::kReference, rig.now(), 0.002);
    }
}

// The clock sleeps while there is nothing to follow; lines arriving later,
// and again for the next track, wake it.
TEST(MacMediaAdapterLyrics, ClockFollowsEachTracksLinesAsTheyArrive) {
    LyricsRig rig(true);
    // No lyrics yet, so the clock has nothing to follow and pushes no ticks.
    rig.apply(rig.reading("Song", true, 1));
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(rig.ticks().empty());
    rig.answer(0, synced());
    ASSERT_TRUE(testing::eventually([&] { return rig.ticks().size() >= 3; }));

    // A new title starts a second lookup and leaves no synced lyrics published.
    rig.apply(rig.reading("Other", true, 1));
    ASSERT_EQ(rig.lookups(), 2u);
    ASSERT_FALSE(rig.adapter->lyrics() && rig.adapter->lyrics()->synced);
    // The first wait lets a firing already under way report before the quiet count is taken.
    std::this_thread::sleep_for(100ms);
    const auto quiet = rig.ticks().size();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(rig.ticks().size(), quiet) << "no lines, no ticks";
    // Answering the second track's lookup wakes the clock again.
    rig.answer(1, synced());
    ASSERT_TRUE(testing::eventually([&] { return rig.ticks().size() >= quiet + 3; }));
    EXPECT_TRUE(rig.ticks().back().playing);
}

}  // namespace
}  // namespace veltrane::deck
