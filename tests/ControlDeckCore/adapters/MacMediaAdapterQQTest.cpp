// QQ Music in the host media adapter: the poll and its gates, the end-of-track
// hop, the new-track re-reads, and the covers (QQ's image server, the
// catalog), on fakes with an injected clock; QQ's covers also against the
// services' stand-in.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "ControlDeckCore/adapters/MacMediaAdapter.h"
#include "ControlDeckCore/media/QQCover.h"
#include "platform/apps/RunningApps.h"
#include "platform/script/ScriptHost.h"
#include "tests/ControlDeckCore/adapters/MediaAdapterRig.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeAccessibilityTree.h"
#include "tests/support/LastCopy.h"
#include "tests/support/LyricsStub.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDirectory.h"

namespace veltrane::deck {
namespace {

using namespace std::chrono_literals;
using Snapshot = MacMediaAdapter::Snapshot;
using lyrics::OptionalText;
using media::QQNowPlaying::LibraryTrack;

// The bundle ids the tests use for QQ Music and the Music app.
constexpr const char* kQQ = "com.tencent.QQMusicMac";
constexpr const char* kMusic = "com.apple.Music";

// Reads a fixture from the lyrics stub's fixture folder as raw bytes.
std::string fixture(const char* name) {
    std::ifstream file(std::string(VELTRANE_SOURCE_DIR) + "/tools/lyrics-stub/fixtures/" + name, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// What the outside sources were asked, from any thread.
class Calls {
public:
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Copies the whole list under the lock just to count it.
    std::size_t size() const { return all().size(); }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Every outside source answers nothing unless a test says otherwise.
class Rig : public testing::MediaAdapterRig {
public:
    // adjust runs after the recording lyricsFetch is set, so a test can replace any environment
    // field, that one included.
    explicit Rig(const std::function<void(MacMediaAdapter::Environment&)>& adjust = {}, bool startObservers = false) {
        start(
            [&](Environment& environment) {
                // Each lookup is recorded as title|artist|album|duration|bundle, with "-" for an
                // absent field; the completion is never called, so these lookups never finish.
                environment.lyricsFetch = [this](std::string_view title, const OptionalText& artist,
                                                 const OptionalText& album, double duration,
                                                 const OptionalText& bundleId, const OptionalText&,
                                                 const lyrics::LyricsCompletion&) {
                    std::ostringstream call;
                    call << title << "|" << artist.value_or("-") << "|" << album.value_or("-") << "|" << duration
                         << "|" << bundleId.value_or("-");
                    lyricsCalls.add(call.str());
                };
                if (adjust) adjust(environment);
            },
            startObservers);
    }
    ~Rig() { stop(); }

    // Runs applyQQPoll on the adapter's queue through sync, so its effect is visible when this
    // returns.
    void poll(bool running, const std::optional<Snapshot>& s) {
        adapter->sync([&] { adapter->applyQQPoll(running, s, true); });
    }
    // Marks QQ Music as running with no reading, before the tests that apply QQ readings.
    void qqRuns() {
        adapter->sync([&] { adapter->setQQState(true, std::nullopt); });
    }
    // A QQ Music window reading: no length, no position.
    Snapshot qq(const char* title, bool playing = true) const { return reading(title, kQQ, playing); }
    // Gives a reading a known position and a length.
    Snapshot positioned(Snapshot s, double elapsed, double duration) const {
        s.elapsed = elapsed;
        s.elapsedKnown = true;
        s.duration = duration;
        return s;
    }
    std::optional<std::string> title() const { return adapter->title(); }

    Calls lyricsCalls;
};

// The cases show the window counting from the first poll in a row that misses QQ Music. In "back
// within 2.5 s" the misses start at 3.0 s; the track still shows at 5.5 s and goes at 5.6 s, more
// than 2.5 s later. Wall-clock steps of an hour move neither the window nor its end.
TEST(MacMediaAdapterQQ, QQMusicIsGoneOnlyTwoAndAHalfSecondsAfterTheLastTickSawIt) {
    struct Step {
        double advance;
        bool running;
        bool shown;  // the QQ Music track still published afterwards
        std::chrono::seconds wallStep{0};  // the wall clock alone, stepped before the tick
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"quits", {{0, false, true}, {2.4, false, true}, {0.2, false, false}}},
        {"back within 2.5 s",
         {{0, false, true}, {2.0, true, true}, {1.0, false, true}, {2.5, false, true}, {0.1, false, false}}},
        {"quits as the wall clock steps an hour back",
         {{0, false, true}, {2.4, false, true, -1h}, {0.2, false, false}}},
        {"a wall clock stepped an hour ahead lets no early miss through",
         {{0, false, true}, {0.3, false, true, 1h}, {2.3, false, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // The first poll sees QQ Music running with a track, which publishes it.
        rig.poll(true, rig.qq("Song"));
        ASSERT_EQ(rig.title(), "Song");
        int step = 0;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(step++);
            rig.stepWallClock(s.wallStep);
            rig.advance(s.advance);
            // Each step polls with no reading, so only the running flag and the elapsed time
            // decide.
            rig.poll(s.running, std::nullopt);
            EXPECT_EQ(rig.title().has_value(), s.shown);
        }
        // Once gone, nothing is playing.
        EXPECT_FALSE(rig.adapter->isPlaying());
        // Gone: its readings are dropped, and the empty merge is not repeated
        // over another player.
        rig.apply(rig.qq("Song"));
        EXPECT_FALSE(rig.title());
        // After a Music reading is shown, one more missed poll 1 s later must leave it in place
        // and count no change.
        rig.apply(rig.reading("Other", kMusic));
        const int changes = rig.changes();
        rig.advance(1);
        rig.poll(false, std::nullopt);
        EXPECT_EQ(rig.title(), "Other");
        EXPECT_EQ(rig.changes(), changes);
    }
}

// A QQ poll's reading replaces nothing while another player is playing and the reading is paused,
// or while another player is paused and the reading is paused too. With nothing shown, with QQ
// shown, or with a playing reading, it is applied.
TEST(MacMediaAdapterQQ, PassiveReadingsDoNotReplaceAnotherPlayingPlayer) {
    struct Case {
        const char* name;
        std::optional<Snapshot> shown;
        bool playing;
        bool applied;
    };
    // Only builds the readings for the table; each case gets its own rig.
    Rig base;
    const Case cases[] = {
        {"nothing shown, paused", std::nullopt, false, true},
        {"nothing shown, playing", std::nullopt, true, true},
        {"music plays, paused", base.reading("Other", kMusic), false, false},
        {"music plays, playing", base.reading("Other", kMusic), true, true},
        {"music paused, paused", base.reading("Other", kMusic, false), false, false},
        {"QQ shown, paused", base.qq("Other", true), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // Marked running first, as the polls expect.
        rig.qqRuns();
        if (c.shown) rig.apply(c.shown);
        rig.poll(true, rig.qq("Song", c.playing));
        EXPECT_EQ(rig.title() == std::optional<std::string>("Song"), c.applied);
        if (c.applied) {
            EXPECT_EQ(rig.adapter->isPlaying(), c.playing);
        }
    }
}

// The adapter's timer finds QQ Music among the running apps, reads title, artist and playing state
// from the fake window's control bar under pid 42, and, after the app leaves the list, clears them
// once the injected clock passes 2.5 s.
TEST(MacMediaAdapterQQ, TheTimerPollsTheWindowWhileTheApplicationRuns) {
    testing::TempDirectory home;  // no play-queue file
    testing::ScopedEnvironment environment;
    // HOME points at an empty folder, so no play-queue file is found.
    environment.set("HOME", home.path().string());
    auto apps = std::make_shared<apps::FakeRunningApps>(
        std::vector<apps::RunningApplication>{{.bundleId = std::string(kQQ), .localizedName = {}, .pid = 42}});
    auto tree = std::make_shared<testing::FakeAccessibilityTree>();
    tree->windows[42] = {testing::fakeElement(
        "window", {testing::fakeElement("播放控制栏", {testing::fakeElement("歌曲名：晴天 - 歌手名：周杰伦"),
                                                       testing::fakeElement("暂停")})})};
    {
        Rig rig(
            [&](MacMediaAdapter::Environment& e) {
                e.qq.apps = apps;
                e.qq.windows = tree;
            },
            true);
        // The cells are set one after another, the playing flag after the title and artist.
        EXPECT_TRUE(testing::eventually(
            [&] { return rig.title() == std::optional<std::string>("晴天") && rig.adapter->isPlaying(); }));
        EXPECT_EQ(rig.adapter->artist(), "周杰伦");

        // The app disappears from the running list; from here the injected clock decides when the
        // track goes.
        apps->set({});
        rig.advance(1);
        // Still shown until 2.5 s of the injected clock have passed.
        std::this_thread::sleep_for(700ms);
        EXPECT_EQ(rig.title(), "晴天");
        // 1 + 3 = 4 s past the miss, beyond 2.5 s, so the next timer poll clears the title.
        rig.advance(3);
        EXPECT_TRUE(testing::eventually([&] { return !rig.title(); }));
    }
}

// After a reading near the end, the next positionless reading of the same title jumps to the queue
// entry after it, or to the one before when it is last, with that entry's length and position 0.
// With no other entry, the title not queued, or the song at 5 s, it stays on A.
TEST(MacMediaAdapterQQ, AReadingAtTheEndOfTheTrackHopsToTheNextQueueEntry) {
    const LibraryTrack a{"A", "Artist", "Album", 10, "mid-a", "alb-a"};
    const LibraryTrack b{"B", "Artist", "Album", 200, "mid-b", "alb-b"};
    struct Case {
        const char* name;
        std::vector<LibraryTrack> queue;
        double elapsed;     // where the shown track stands
        const char* title;  // what is shown after the next reading
        bool known;         // whether its position is known
    };
    const Case cases[] = {
        {"next entry", {a, b}, 9.7, "B", true},     {"the last entry takes the previous one", {b, a}, 9.7, "B", true},
        {"no other entry", {a}, 9.7, "A", false},   {"the song is not in the queue", {b}, 9.7, "A", false},
        {"not at the end", {a, b}, 5.0, "A", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The queue lambda owns a copy of the case's entries.
        Rig rig([&](MacMediaAdapter::Environment& e) { e.qq.library = [queue = c.queue] { return queue; }; });
        rig.qqRuns();
        rig.apply(rig.positioned(rig.qq("A"), c.elapsed, 10));
        ASSERT_EQ(rig.title(), "A");
        // 9.7 + 0.1 = 9.8 s of a 10 s track when the positionless reading arrives.
        rig.advance(0.1);
        rig.apply(rig.qq("A"));
        EXPECT_EQ(rig.title(), c.title);
        EXPECT_EQ(rig.adapter->elapsedKnown(), c.known);
        if (std::string(c.title) == "B") {
            EXPECT_EQ(rig.adapter->duration(), 200);
            EXPECT_EQ(rig.adapter->elapsed(), 0);
        } else if (!c.known) {
            EXPECT_EQ(rig.adapter->elapsed(), 10) << "held at the end until the next track is known";
        }
    }
}

// The one-shot reader's answers: what it was asked, and what it says.
class ResyncReader {
public:
    explicit ResyncReader(std::function<std::optional<std::string>(int)> answer) : answer_(std::move(answer)) {}
    std::optional<std::string> operator()(const std::string&) {
        int index;
        {
            std::lock_guard lock(mutex_);
            index = runs_++;
            changed_.notify_all();
        }
        // Called outside the lock, so an answer that blocks does not stall runs() on the test
        // thread.
        return answer_(index);
    }
    int runs() const {
        std::lock_guard lock(mutex_);
        return runs_;
    }

private:
    std::function<std::optional<std::string>(int)> answer_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int runs_ = 0;
};

// One newline-terminated JSON line: title, artist "Artist", optional bundle id, elapsed 42,
// rawElapsed 41, duration 200, then extra, which defaults to elapsedKnown true; an empty extra
// adds nothing.
std::string answer(const char* title, const char* bundleId, const char* extra = R"("elapsedKnown": true)") {
    return std::string(R"({"ok": true, "playing": true, "title": ")") + title + R"(", "artist": "Artist", )" +
           (bundleId ? std::string(R"("bundleId": ")") + bundleId + "\", " : std::string()) +
           R"("elapsed": 42, "rawElapsed": 41, "duration": 200)" + (*extra ? std::string(", ") + extra : "") + "}\n";
}

// A new QQ track with a reader script gets three reads. Elapsed becomes 42 only for a single line
// about QQ Music, the same title and a position known or unstated; otherwise it stays at the
// applied 3. Other players and a missing script get no reads.
TEST(MacMediaAdapterQQ, ResyncMergesOnlyAnswersAboutTheShownQQTrack) {
    struct Case {
        const char* name;
        const char* player;  // of the new track
        bool script = true;  // the program ships the reader
        std::string output;
        int runs;     // reads started
        bool merged;  // the answer's position published
    };
    const Case cases[] = {
        {"merged", kQQ, true, answer("Song", kQQ), 3, true},
        {"no elapsedKnown counts as known", kQQ, true, answer("Song", kQQ, ""), 3, true},
        {"unknown position", kQQ, true, answer("Song", kQQ, R"("elapsedKnown": false)"), 3, false},
        {"another player", kQQ, true, answer("Song", kMusic), 3, false},
        {"no player named", kQQ, true, answer("Song", nullptr), 3, false},
        {"another track", kQQ, true, answer("Other", kQQ), 3, false},
        {"two lines", kQQ, true, answer("Song", kQQ) + answer("Song", kQQ), 3, false},
        {"not QQ Music", kMusic, true, answer("Song", kMusic), 0, false},
        {"no reader shipped", kQQ, false, answer("Song", kQQ), 0, false},
    };
    // All at once: each waits for three reads over 1.5 s.
    std::vector<std::unique_ptr<Rig>> rigs;
    std::vector<std::shared_ptr<ResyncReader>> readers;
    for (const Case& c : cases) {
        // Every run answers the same output.
        auto reader = std::make_shared<ResyncReader>([output = c.output](int) { return output; });
        readers.push_back(reader);
        rigs.push_back(std::make_unique<Rig>([&](MacMediaAdapter::Environment& e) {
            // A missing path stands for the program not shipping the reader.
            e.qq.resyncScript = [script = c.script]() -> std::optional<std::string> {
                if (!script) return std::nullopt;
                return "/opt/deck/nowplaying.js";
            };
            e.qq.runResyncScript = [reader](const std::string& path) { return (*reader)(path); };
        }));
        Rig& rig = *rigs.back();
        rig.qqRuns();
        // Each rig shows Song at 3 s of 200, the position a merge would replace with 42.
        rig.apply(rig.positioned(rig.reading("Song", c.player), 3, 200));
    }
    std::this_thread::sleep_for(1700ms);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        Rig& rig = *rigs[i];
        // Up to 5 s for the reads to start, then a sync drains the queue so any merge is already
        // published.
        EXPECT_TRUE(testing::eventually([&] { return readers[i]->runs() >= c.runs; }, 5s));
        rig.adapter->sync([] {});
        // Exactly three: no reads past the three the test expects.
        EXPECT_EQ(readers[i]->runs(), c.runs);
        EXPECT_EQ(rig.adapter->elapsed(), c.merged ? 42 : 3);
        EXPECT_EQ(rig.title(), "Song");
    }
}

// A read that finishes after the track is cleared and shown again belongs to the earlier showing;
// its answer, elapsed 42, must not be merged.
TEST(MacMediaAdapterQQ, ResyncReadsOfAnEarlierTrackDrop) {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    auto reader = std::make_shared<ResyncReader>([&](int index) -> std::optional<std::string> {
        // Only the first read blocks and answers; later reads return nothing.
        if (index > 0) return std::nullopt;
        // The first read is still running when the track changes.
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; });
        return answer("Song", kQQ);
    });
    Rig rig([&](MacMediaAdapter::Environment& e) {
        e.qq.resyncScript = [] { return std::string("/opt/deck/nowplaying.js"); };
        e.qq.runResyncScript = [reader](const std::string& path) { return (*reader)(path); };
    });
    rig.qqRuns();
    const Snapshot song = rig.positioned(rig.qq("Song"), 3, 200);
    rig.apply(song);
    ASSERT_TRUE(testing::eventually([&] { return reader->runs() == 1; }));
    // Cleared and shown again: the same track, a later generation.
    rig.apply(std::nullopt);
    rig.apply(song);
    {
        // Released only after the second showing, so the first answer comes back late.
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    std::this_thread::sleep_for(1700ms);
    // One read from the first showing plus three from the second makes four.
    EXPECT_TRUE(testing::eventually([&] { return reader->runs() >= 4; }, 5s));
    rig.adapter->sync([] {});
    EXPECT_EQ(reader->runs(), 4) << "the first call's later reads never ran";
    EXPECT_EQ(rig.adapter->elapsed(), 3) << "the earlier generation's answer is dropped";
}

// A catalog hit for Song by Artist with a 200 s length and the given artwork URL.
lyrics::CatalogHit hit(const char* url) { return lyrics::CatalogHit{"Song", "Artist", std::nullopt, 200, url}; }

// Searches run in the Taiwan catalog for the artist, then for the alias when one exists, then in
// the default catalog for the artist, stopping at the first that finds hits. Only the first hit's
// URL is fetched: at 100×100 with a 0.9 s timeout, then at 300×300 with 1.4 s.
TEST(MacMediaAdapterQQ, StoreCoverSearchesTaiwanThenTheAliasThenTheDefaultCatalog) {
    struct Case {
        const char* name;
        std::vector<std::string> hitsFor;  // searches that find something: "artist@country"
        bool alias;
        std::vector<std::string> searched;
        bool published;
    };
    const Case cases[] = {
        {"artist in tw", {"Artist@tw"}, true, {"Artist@tw"}, true},
        {"alias in tw", {"Alias@tw", "Artist@"}, true, {"Artist@tw", "Alias@tw"}, true},
        {"no alias", {"Artist@"}, false, {"Artist@tw", "Artist@"}, true},
        {"alias without hit", {"Artist@"}, true, {"Artist@tw", "Alias@tw", "Artist@"}, true},
        {"nothing anywhere", {}, true, {"Artist@tw", "Alias@tw", "Artist@"}, false},
    };
    const std::string jpeg = fixture("cover.jpg");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Calls searches, downloads;
        Rig rig([&](MacMediaAdapter::Environment& e) {
            e.covers.catalogHits = [&, hitsFor = c.hitsFor](const std::string&, const OptionalText& artist, double,
                                                            const OptionalText&,
                                                            const std::vector<OptionalText>& countries) {
                // Recorded as artist@country from the first country asked; an absent country
                // leaves the part after @ empty.
                const std::string search = artist.value_or("") + "@" + countries.at(0).value_or("");
                searches.add(search);
                std::vector<lyrics::CatalogHit> hits;
                if (std::find(hitsFor.begin(), hitsFor.end(), search) != hitsFor.end())
                    hits = {hit("https://art.example/a/100x100bb.jpg"), hit("https://art.example/b.jpg")};
                return hits;
            };
            if (c.alias) e.covers.artistAlias = [](const OptionalText&) { return std::string("Alias"); };
            // The 100 × 100 rendition fails; the 300 × 300 one answers.
            e.covers.downloadData = [&](const std::string& url, double timeout) -> std::optional<std::string> {
                // The timeout is cut to three characters, so 0.9 and 1.4 appear as written in the
                // expected list.
                downloads.add(url + " " + std::to_string(timeout).substr(0, 3));
                if (url.find("300x300bb") == std::string::npos) return std::nullopt;
                return jpeg;
            };
        });
        rig.apply(rig.reading("Song", kMusic));
        if (c.published) {
            EXPECT_TRUE(testing::eventually([&] { return rig.adapter->artworkPNG().has_value(); }));
            EXPECT_EQ(downloads.all(), (std::vector<std::string>{"https://art.example/a/100x100bb.jpg 0.9",
                                                                 "https://art.example/a/300x300bb.jpg 1.4"}));
        } else {
            // With no hits, the test waits for every search and a sync before checking that no
            // artwork was published.
            EXPECT_TRUE(testing::eventually([&] { return searches.size() == c.searched.size(); }));
            rig.adapter->sync([] {});
            EXPECT_FALSE(rig.adapter->artworkPNG());
        }
        EXPECT_EQ(searches.all(), c.searched);
    }
}

// With no alias and no hits, each attempt is two searches, Taiwan then default. A second reading
// starts another attempt only when it comes more than 8 s after the first: 5 s and exactly 8 s do
// not, 9 s does. A 25 s track is never searched; 31 s and an unknown length are.
TEST(MacMediaAdapterQQ, StoreCoverThrottlesAndGates) {
    struct Case {
        const char* name;
        double duration;       // of the track
        double apart;          // seconds between two readings of it
        std::size_t searches;  // catalog searches started
    };
    const Case cases[] = {
        {"5 s apart: one search", 200, 5, 1}, {"9 s apart: two", 200, 9, 2}, {"exactly 8 s: one", 200, 8, 1},
        {"25 s track: none", 25, 9, 0},       {"unknown length", 0, 9, 2},   {"31 s track", 31, 9, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Calls searches;
        // No alias and no hit: one search is one call to the catalog per step.
        Rig rig([&](MacMediaAdapter::Environment& e) {
            e.covers.catalogHits = [&](const std::string& title, auto&&...) {
                searches.add(title);
                return std::vector<lyrics::CatalogHit>();
            };
        });
        Snapshot s = rig.reading("Song", kMusic);
        s.duration = c.duration;
        rig.apply(s);
        // Waits for the first attempt's two searches, or none when the case expects none.
        EXPECT_TRUE(testing::eventually([&] { return searches.size() >= 2 * std::min<std::size_t>(c.searches, 1); }));
        rig.advance(c.apart);
        // The capture time moves with the clock, so the second reading is current.
        s.capturedAt = rig.now();
        rig.apply(s);
        EXPECT_TRUE(testing::eventually([&] { return searches.size() >= 2 * c.searches; }));
        // The pause lets any extra search show before the exact count.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(searches.size(), 2 * c.searches);
    }
}

// A store cover whose download finishes after another track is shown, or after the reading brings
// its own artwork, must not replace what is shown.
TEST(MacMediaAdapterQQ, ALateStoreCoverIsNotPublished) {
    const std::string jpeg = fixture("cover.jpg");
    struct Case {
        const char* name;
        std::function<void(Rig&)> meanwhile;
    };
    const Case cases[] = {
        {"another track", [](Rig& rig) { rig.apply(rig.reading("Next", kMusic)); }},
        {"artwork arrived",
         [&](Rig& rig) {
             Snapshot s = rig.reading("Song", kMusic);
             s.artwork = fixture("cover.png");
             rig.apply(s);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Held by the download too: it may still be leaving its wait when
        // this case ends and the next one begins.
        struct Gate {
            std::mutex mutex;
            std::condition_variable released;
            bool release = false;
        };
        // Shared, so the download keeps the gate alive after this case's rig is gone.
        const auto gate = std::make_shared<Gate>();
        Calls downloads;
        {
            Rig rig([&](MacMediaAdapter::Environment& e) {
                e.covers.catalogHits = [](const std::string& title, auto&&...) {
                    std::vector<lyrics::CatalogHit> hits;
                    if (title == "Song") hits.push_back(hit("https://art.example/song.jpg"));
                    return hits;
                };
                e.covers.downloadData = [&downloads, gate, jpeg](const std::string& url,
                                                                 double) -> std::optional<std::string> {
                    downloads.add(url);
                    std::unique_lock lock(gate->mutex);
                    gate->released.wait(lock, [&] { return gate->release; });
                    return jpeg;
                };
            });
            rig.apply(rig.reading("Song", kMusic));
            ASSERT_TRUE(testing::eventually([&] { return downloads.size() == 1; }));
            c.meanwhile(rig);
            // Taken while the download is held, so the check compares against what was shown
            // before it finished.
            const auto shown = rig.adapter->artworkPNG();
            {
                std::lock_guard lock(gate->mutex);
                gate->release = true;
            }
            gate->released.notify_all();
            // The pause and sync give the released download time to reach the adapter queue.
            std::this_thread::sleep_for(100ms);
            rig.adapter->sync([] {});
            EXPECT_EQ(rig.adapter->artworkPNG(), shown);
        }
    }
}

TEST(MacMediaAdapterQQ, QQCoverThrottlesPerAlbumAndPerTrack) {
    struct Case {
        const char* name;
        bool albumKnown;  // album route (2 s per album id) or title route (15 s per track)
        double apart;
        std::size_t requests;
    };
    const Case cases[] = {
        {"album 1.5 s apart", true, 1.5, 1},
        {"album 2.0 s apart", true, 2.0, 2},
        {"track 15.0 s apart", false, 15.0, 1},
        {"track 15.1 s apart", false, 15.1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Calls requests;
        Rig rig([&](MacMediaAdapter::Environment& e) {
            e.covers.qqCover = [&](const std::string& id) {
                requests.add(id);
                return std::nullopt;
            };
            e.covers.findQQTrack = [&](const std::string& title, const OptionalText&, double) {
                requests.add(title);
                return std::nullopt;
            };
        });
        rig.qqRuns();
        Snapshot s = rig.qq("Song");
        if (c.albumKnown) s.albumMid = "alb1";
        rig.apply(s);
        EXPECT_TRUE(testing::eventually([&] { return requests.size() == 1; }));
        rig.advance(c.apart);
        s.capturedAt = rig.now();
        rig.apply(s);
        EXPECT_TRUE(testing::eventually([&] { return requests.size() >= c.requests; }));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(requests.size(), c.requests);
    }
}

// QQ Music's cover, taken through the song details and the image server on the LyricsStub, is
// published and counts as a change; the second run may not ask the server again.
TEST(MacMediaAdapterQQ, QQCoverComesFromTheImageServerAndTellsTablets) {
    std::string error;
    auto stub = testing::LyricsStub::start(error);
    ASSERT_TRUE(stub) << error;
    // The song's album id comes from the song details; the cover of its
    // first piece from the image server.
    ASSERT_TRUE(
        stub->setRoutes(nlohmann::json::array({{{"path", "/cgi-bin/musicu.fcg"}, {"file", "qq_song_detail.json"}},
                                               {{"path", "/music/photo_new/T002R300x300M000003RMaRI1iFoYd.jpg"},
                                                {"file", "cover.png"},
                                                {"contentType", "image/png"}}})));
    testing::TempDirectory folder;
    testing::ScopedEnvironment environment;
    // Points the lyrics endpoints at the stub, and the info file at a file holding an empty
    // object.
    environment.set(lyrics::LyricsEndpoints::kVariable, stub->endpointsJSON());
    environment.set("VELTRANE_INFO_FILE", (folder.path() / "Info.json").string());
    std::ofstream(folder.path() / "Info.json") << "{}";

    // The rig's environment gives no qqCover or qqAlbumMid of its own, so the lookups go through
    // the endpoints set above.
    const auto real = [](MacMediaAdapter::Environment& e) {
        e.covers.qqCover = nullptr;
        e.covers.qqAlbumMid = nullptr;
    };
    const std::string coverPath = "/music/photo_new/T002R300x300M000003RMaRI1iFoYd.jpg";
    // Counts stub requests that begin with the cover path; rfind at position 0 is a prefix test.
    const auto coverRequests = [&] {
        const auto all = stub->requests();
        return std::count_if(all.begin(), all.end(), [&](const std::string& r) { return r.rfind(coverPath, 0) == 0; });
    };
    // First from the server (unless an earlier run in this process cached
    // it), then from the cache: a cover stored from the album lookup's answer
    // reaches tablets either way.
    for (const int run : {1, 2}) {
        SCOPED_TRACE(run);
        Rig rig(real);
        rig.qqRuns();
        Snapshot s = rig.qq("Qing Tian");
        // Only a song id, so the album id must come from the song details.
        s.songMid = "005ddd";
        rig.apply(s);
        const int changes = rig.changes();
        ASSERT_TRUE(testing::eventually([&] { return rig.adapter->artworkPNG().has_value(); }, 10s));
        EXPECT_EQ(rig.adapter->artworkPNG()->substr(0, 2), "\xFF\xD8");
        EXPECT_TRUE(testing::eventually([&] { return rig.changes() > changes; }));
        // At most one image request across both runs.
        EXPECT_LE(coverRequests(), 1);
    }

    Rig rig(real);
    rig.qqRuns();
    Snapshot s = rig.qq("Null Album");
    // An album id the test expects to start no request and publish no artwork.
    s.albumMid = "$null";
    const auto before = stub->requests().size();
    rig.apply(s);
    std::this_thread::sleep_for(200ms);
    rig.adapter->sync([] {});
    EXPECT_FALSE(rig.adapter->artworkPNG());
    EXPECT_EQ(stub->requests().size(), before) << "no id, no request";
}

// Answers every script with what the test set, and keeps what ran.
class UpcomingScripts final : public script::ScriptHost {
public:
    explicit UpcomingScripts(std::optional<std::string> reply) : reply_(std::move(reply)) {}
    script::ScriptOutcome run(std::string_view script, std::chrono::milliseconds) override {
        ran.add(std::string(script));
        // With no reply the outcome carries "failed" in its second field.
        return {reply_, reply_ ? "" : "failed"};
    }
    Calls ran;

private:
    std::optional<std::string> reply_;
};

// A Music reading runs one script that reads the current playlist. Its tab-separated reply of
// title, artist, album and length starts a lyrics lookup for the next track. Fields are trimmed,
// blank ones become absent ("-"), and a length that does not parse becomes 0. An empty reply,
// fewer than four fields, a blank title or a failed script start none.
TEST(MacMediaAdapterQQ, TheMusicAppsNextTrackIsLookedUpAhead) {
    struct Case {
        const char* name;
        std::optional<std::string> reply;
        std::optional<std::string> lookup;  // title|artist|album|duration|player
    };
    const Case cases[] = {
        {"next track", "Next\tBand\tRecord\t245.5", "Next|Band|Record|245.5|com.apple.Music"},
        {"blanks and a bad length", " Next \t \t\t4:05", "Next|-|-|0|com.apple.Music"},
        {"last track", "", std::nullopt},
        {"three fields", "Next\tBand\tRecord", std::nullopt},
        {"no title", " \tBand\tRecord\t200", std::nullopt},
        {"script failed", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto scripts = std::make_shared<UpcomingScripts>(c.reply);
        Rig rig([&](MacMediaAdapter::Environment& e) { e.qq.scripts = scripts; });
        rig.apply(rig.reading("Song", kMusic));
        ASSERT_TRUE(testing::eventually([&] { return scripts->ran.size() == 1; }));
        const std::string script = scripts->ran.all().front();
        EXPECT_NE(script.find("tell current playlist"), std::string::npos);
        if (c.lookup) {
            // Two lookups: the current track's and the next one.
            EXPECT_TRUE(testing::eventually([&] { return rig.lyricsCalls.size() == 2; }));
        }
        // The pause lets a stray lookup show before the list is compared.
        std::this_thread::sleep_for(50ms);
        // Beside the current track's own lookup.
        auto calls = rig.lyricsCalls.all();
        std::erase(calls, "Song|Artist|-|0|com.apple.Music");
        EXPECT_EQ(calls, c.lookup ? std::vector<std::string>{*c.lookup} : std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace veltrane::deck
