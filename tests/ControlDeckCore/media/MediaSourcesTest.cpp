// The readings of the media adapter's sources: watcher output cut into lines,
// a line's object, and the player backend's dictionary and fetch.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <random>
#include <thread>

#include "ControlDeckCore/media/HelperLine.h"
#include "ControlDeckCore/media/MediaRemoteClient.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/mpris/FakeNowPlaying.h"

namespace veltrane::media {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace info = mpris::info;

constexpr double kSourcesNow = 700'000'000;  // seconds since the reference date

// A fresh buffer and a seeded generator give fifty different but repeatable splittings of the same
// stream, so a line that crosses any chunk boundary must still come out whole and in order.
TEST(WatchBuffer, LinesComeWholeHoweverTheBytesAreSplit) {
    const std::string stream = "{\"a\":1}\n{\"b\":2}\n{\"c\":\"\xC3\xA9\"}\npartial";
    std::mt19937 random(7);
    for (int round = 0; round < 50; ++round) {
        WatchBuffer buffer;
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < stream.size();) {
            // Each chunk is 1 to 9 bytes, clamped to what is left, so the last chunk may be
            // shorter and no chunk reads past the end.
            const std::size_t n = std::min<std::size_t>(1 + random() % 9, stream.size() - at);
            for (auto& line : buffer.append(std::string_view(stream).substr(at, n))) lines.push_back(line);
            at += n;
        }
        // The unterminated "partial" never comes out as a line, even though it is the end of the
        // stream.
        EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "{\"c\":\"\xC3\xA9\"}"}));
        // The 7 pending bytes are exactly "partial": an unfinished tail is held for the next
        // append rather than dropped.
        EXPECT_EQ(buffer.pendingBytes(), 7u);
    }
}

TEST(WatchBuffer, DropsBadUTF8LinesAndUnfinishedLinesPastTheBound) {
    WatchBuffer buffer;
    // A line whose bytes are not valid UTF-8 is dropped, and the line after it still comes through
    // in the same append.
    EXPECT_EQ(buffer.append("\xFF\xFE\n{}\n"), std::vector<std::string>{"{}"});

    // Exactly the bound is kept; one byte more drops the unfinished line, and
    // its rest then arrives as a line of its own.
    buffer.append(std::string(WatchBuffer::kMaxPendingBytes, 'x'));
    EXPECT_EQ(buffer.pendingBytes(), WatchBuffer::kMaxPendingBytes);
    buffer.append("y");
    EXPECT_EQ(buffer.pendingBytes(), 0u);
    // After the drop the buffer keeps no partial state, so "tail" is cut at its own newline and
    // the next line follows normally.
    EXPECT_EQ(buffer.append("tail\n{\"t\":1}\n"), (std::vector<std::string>{"tail", "{\"t\":1}"}));
}

// Each case names the kind a single line parses to: empty means no player, reading means a usable
// snapshot, and ignored means the line is skipped.
TEST(HelperLine, Kinds) {
    struct Case {
        const char* name;
        std::string line;
        HelperLine::Kind kind;
    };
    using K = HelperLine::Kind;
    for (const Case& c : {
             // Leading spaces and a trailing carriage return are tolerated. "empty" only counts
             // together with "ok" true, while "ok" false with "playing" false and pid 0 also reads
             // as empty.
             Case{"empty with padding", "  {\"ok\":true,\"empty\":true}\r", K::empty},
             Case{"empty needs ok", "{\"ok\":false,\"empty\":true}", K::ignored},
             Case{"no player plays", "{\"ok\":false,\"playing\":false,\"pid\":0}", K::empty},
             Case{"no bus", "{\"ok\":false}", K::ignored},
             Case{"diagnostic text", "mirabeck: starting", K::ignored},
             Case{"array", "[1,2]", K::ignored},
             Case{"not JSON", "{\"title\":", K::ignored},
             Case{"title only", "{\"title\":\"T\"}", K::reading},
             Case{"artist only", "{\"artist\":\"A\"}", K::reading},
             Case{"neither", "{\"ok\":true,\"playing\":true}", K::ignored},
         }) {
        SCOPED_TRACE(c.name);
        // A line becomes a reading only when it has a title or an artist. Arrays, text that is not
        // JSON and objects with neither field are all ignored.
        EXPECT_EQ(HelperLine::parse(c.line, kSourcesNow).kind, c.kind);
    }
    // Optional extras such as rawElapsed and scriptable are carried on the parsed line next to its
    // kind.
    const auto line = HelperLine::parse(R"({"title":"T","rawElapsed":3.5,"scriptable":true})", kSourcesNow);
    EXPECT_EQ(line.rawElapsed, 3.5);
    EXPECT_TRUE(line.scriptable);
}

TEST(HelperLine, SnapshotFields) {
    // The unknown key "title2" and the keys that are only checked elsewhere ride along without
    // stopping the snapshot from being built.
    const auto s = snapshotFromHelperJSON(Json::parse(R"({"title":"","album":"Al","source":"mpv","bundleId":"mpv",
        "playing":true,"duration":200,"elapsed":12.5,"elapsedAt":1700000000250,"artwork":"/9j/AA==",
        "liked":false,"songMid":"s1","albumMid":"a1","pid":7,"title2":3})"),
                                          kSourcesNow);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->title, "");  // an empty text counts as present
    EXPECT_FALSE(s->artist);
    EXPECT_EQ(s->album, "Al");
    EXPECT_EQ(s->bundleId, "mpv");
    EXPECT_TRUE(s->isPlaying);
    EXPECT_EQ(s->duration, 200);
    EXPECT_EQ(s->elapsed, 12.5);
    EXPECT_TRUE(s->elapsedKnown);  // absent: known
    EXPECT_EQ(s->playbackRate, 1.0);
    // elapsedAt is in milliseconds since 1970. For example, 1700000000250 becomes 1'700'000'000.25
    // s, then is shifted onto the reference date.
    EXPECT_NEAR(s->capturedAt, 1'700'000'000.25 - MediaRemoteNowPlaying::kReferenceDateSince1970, 1e-6);
    // The artwork text is Base64-decoded to raw bytes, and a NUL byte inside is kept, which is why
    // the expected string is built with an explicit length of 4.
    EXPECT_EQ(s->artwork, std::string("\xFF\xD8\xFF\x00", 4));
    EXPECT_EQ(s->liked, false);
    EXPECT_EQ(s->songMid, "s1");
    EXPECT_EQ(s->albumMid, "a1");
}

// Each case has a title so a snapshot is always built; only the rate, the capture time and the
// artwork presence vary.
TEST(HelperLine, RatesTimesAndBadValues) {
    struct Case {
        const char* name;
        Json line;
        double rate;
        double capturedAt;
        bool artwork;
    };
    for (const Case& c : {
             // While playing, a missing rate or a rate of 0 reads as 1.0. While paused, or with a
             // rate that is not a number, it reads as 0.
             Case{"playing without a rate", {{"title", "T"}, {"playing", true}}, 1.0, kSourcesNow, false},
             Case{"playing at rate 0",
                  {{"title", "T"}, {"playing", true}, {"playbackRate", 0}},
                  1.0,
                  kSourcesNow,
                  false},
             Case{"paused without a rate", {{"title", "T"}, {"playing", false}}, 0, kSourcesNow, false},
             Case{"rate of another type", {{"title", "T"}, {"playbackRate", "2"}}, 0, kSourcesNow, false},
             Case{"elapsedAt beyond the clock", {{"title", "T"}, {"elapsedAt", 1e20}}, 0, kSourcesNow, false},
             Case{"elapsedAt in milliseconds",
                  {{"title", "T"}, {"elapsedAt", 1000}},
                  0,
                  1 - MediaRemoteNowPlaying::kReferenceDateSince1970,
                  false},
             Case{"artwork that is not Base64", {{"title", "T"}, {"artwork", "not base64!"}}, 0, kSourcesNow, false},
             Case{"artwork without padding", {{"title", "T"}, {"artwork", "/9j"}}, 0, kSourcesNow, false},
         }) {
        SCOPED_TRACE(c.name);
        const auto s = snapshotFromHelperJSON(c.line, kSourcesNow);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->playbackRate, c.rate);
        EXPECT_EQ(s->capturedAt, c.capturedAt);
        EXPECT_EQ(s->artwork.has_value(), c.artwork);
    }
    // Values no JSON text should hold but a parser may still produce.
    Json huge = {{"title", "T"}, {"duration", INFINITY}, {"playbackRate", NAN}, {"elapsed", -INFINITY}};
    const auto s = snapshotFromHelperJSON(huge, kSourcesNow);
    ASSERT_TRUE(s);
    // Non-finite numbers become 0, whichever field they are in and whatever their sign.
    EXPECT_EQ(s->duration, 0);
    EXPECT_EQ(s->playbackRate, 0);
    EXPECT_EQ(s->elapsed, 0);
}

// Builds an InfoDictionary from a braced list, so that each test can write its keys and typed
// values inline.
mpris::InfoDictionary dictionary(std::initializer_list<std::pair<const std::string, mpris::InfoValue>> values) {
    mpris::InfoDictionary dict;
    for (const auto& [key, value] : values) dict.emplace(key, value);
    return dict;
}

TEST(NowPlayingInfo, DictionaryReaders) {
    // The running application is passed in beside the dictionary. Bundle id and source come from
    // it, not from the dictionary.
    const auto app = std::optional<mpris::RunningApplication>({"mpv", "mpv", 42});
    // The framework key of only spaces gives way to the plain key.
    auto s = snapshotFromNowPlayingInfo(
        dictionary({{std::string(info::kTitle), std::string("   ")}, {"title", std::string("Song")}}), true, app,
        kSourcesNow);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->title, "Song");
    EXPECT_EQ(s->bundleId, "mpv");
    EXPECT_EQ(s->source, "mpv");
    EXPECT_EQ(s->playbackRate, 1.0);  // no rate while playing
    EXPECT_FALSE(s->elapsedKnown);
    EXPECT_EQ(s->capturedAt, kSourcesNow);

    // A dictionary with only an album has neither title nor artist, so no snapshot is made even
    // though a player is playing.
    EXPECT_FALSE(snapshotFromNowPlayingInfo(dictionary({{std::string(info::kAlbum), std::string("Al")}}), true,
                                            std::nullopt, kSourcesNow));

    // The plain key "elapsedTime" also counts as elapsed. An integer duration and an integer
    // favourite are read as numbers and as true.
    s = snapshotFromNowPlayingInfo(dictionary({{std::string(info::kArtist), std::string("A")},
                                               {"elapsedTime", 12.0},
                                               {std::string(info::kPlaybackRate), std::nan("")},
                                               {std::string(info::kDuration), std::int64_t{200}},
                                               {std::string(info::kIsLiked), std::int64_t{1}},
                                               {std::string(info::kTimestamp), mpris::InfoDate{1e300}}}),
                                   false, std::nullopt, kSourcesNow);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->elapsedKnown);
    EXPECT_EQ(s->elapsed, 12.0);
    EXPECT_EQ(s->playbackRate, 0);  // a NaN rate is no rate
    EXPECT_EQ(s->duration, 200);
    EXPECT_EQ(s->liked, true);
    EXPECT_EQ(s->capturedAt, kSourcesNow);  // a date the clock cannot hold
    EXPECT_FALSE(s->bundleId);
    EXPECT_FALSE(s->source);
}

TEST(NowPlayingInfo, DisplayNames) {
    // A known bundle id overrides whatever name is given. An empty or absent name falls back to
    // "Now Playing".
    EXPECT_EQ(MediaRemoteNowPlaying::displayName("com.spotify.client", "Other"), "Spotify");
    EXPECT_EQ(MediaRemoteNowPlaying::displayName("org.example", ""), "Now Playing");
    EXPECT_EQ(MediaRemoteNowPlaying::displayName("org.example", "Podcasts"), "Podcasts");
    EXPECT_EQ(MediaRemoteNowPlaying::displayName(std::nullopt, std::nullopt), "Now Playing");
}

// Records what the completion saw: how often it ran, its reading, its nothing-plays flag and
// whether it ran on the main queue.
struct FetchResult {
    int calls = 0;
    std::optional<MediaRemoteNowPlaying::Snapshot> reading;
    bool nothingPlays = false;
    bool onMain = false;
};

// Built field by field: GCC 12 misreads a braced State temporary as
// uninitialised.
mpris::FakeNowPlaying::State state(std::optional<mpris::InfoDictionary> info, bool playing,
                                   std::optional<std::int32_t> pid) {
    mpris::FakeNowPlaying::State s;
    s.reading.info = std::move(info);
    s.reading.playing = playing;
    s.pid = pid;
    // A running application is attached only for a pid of 1 or more, so pid 0 and an absent pid
    // both leave it out.
    if (pid && *pid >= 1) s.application = mpris::RunningApplication{"mpv", "mpv", *pid};
    return s;
}

FetchResult fetchFrom(const std::shared_ptr<MediaRemoteLibrary>& library) {
    // The result is shared with the completion, so it stays valid wherever and whenever the
    // completion runs.
    auto result = std::make_shared<FetchResult>();
    auto& main = dispatch::MainQueue::shared();
    fetchNowPlaying(library, [result, &main](auto reading, bool nothingPlays) {
        ++result->calls;
        result->reading = std::move(reading);
        result->nothingPlays = nothingPlays;
        // Compares queue labels to prove that the completion was delivered on the main queue, not
        // on the thread that asked the player.
        result->onMain = dispatch::DispatchQueue::currentLabel() == main.label();
    });
    // Pumps the main queue until the completion has run, with 30 s as an upper bound against a
    // hang.
    main.runUntil([&] { return result->calls > 0; }, std::chrono::seconds(30));
    // The deadline's completion also passes; it must not call again.
    main.runUntil([] { return false; }, std::chrono::milliseconds(600));
    return *result;
}

TEST(NowPlayingFetch, ReadsThePlayerOnceOnTheMainQueue) {
    mpris::FakeNowPlaying players;
    mpris::FakeRunningApps apps;
    auto library = std::make_shared<MediaRemoteLibrary>(MediaRemoteLibrary{players, apps, nullptr});
    mpris::InfoDictionary dict =
        dictionary({{std::string(info::kTitle), std::string("Song")}, {std::string(info::kElapsedTime), 3.0}});
    // The state holds a title and an elapsed time, is playing, and has pid 42, so it maps to the
    // "mpv" application.
    players.set(state(dict, true, 42));
    auto result = fetchFrom(library);
    EXPECT_EQ(result.calls, 1);
    EXPECT_TRUE(result.onMain);
    ASSERT_TRUE(result.reading);
    EXPECT_EQ(result.reading->title, "Song");
    EXPECT_EQ(result.reading->source, "mpv");
    EXPECT_TRUE(result.reading->isPlaying);

    // No player plays or pauses: no reading, and the backend says so.
    players.set(state(std::nullopt, false, 0));
    result = fetchFrom(library);
    EXPECT_EQ(result.calls, 1);
    EXPECT_FALSE(result.reading);
    EXPECT_TRUE(result.nothingPlays);

    // No answer about the player: nothing is claimed.
    players.set(state(std::nullopt, false, std::nullopt));
    result = fetchFrom(library);
    EXPECT_FALSE(result.nothingPlays);

    // Without a backend (no session bus) the answer is at once.
    result = fetchFrom(nullptr);
    EXPECT_EQ(result.calls, 1);
    EXPECT_FALSE(result.reading);
    EXPECT_FALSE(result.nothingPlays);
}

// A player that never answers: each call waits out the time it is given.
class SilentPlayer final : public mpris::NowPlayingService {
public:
    // Returns a copy under the lock, because the fetch asks its questions off the test's thread.
    std::vector<Timeout> given() const {
        std::lock_guard lock(mutex_);
        return given_;
    }
    mpris::NowPlayingReading read(Timeout timeout) override {
        waitOut(timeout);
        return {};
    }
    std::optional<std::int32_t> nowPlayingPID(Timeout timeout) override {
        waitOut(timeout);
        return std::nullopt;
    }
    std::optional<mpris::RunningApplication> runningApplication(std::int32_t) override { return std::nullopt; }
    void registerForNotifications(std::function<void()>) override {}
    bool send(mpris::PlayerCommand, Timeout) override { return false; }
    bool setPosition(double, Timeout) override { return false; }

private:
    // Records each timeout before sleeping for all of it, so the test can add up what the fetch
    // handed out.
    void waitOut(Timeout timeout) {
        {
            std::lock_guard lock(mutex_);
            given_.push_back(timeout);
        }
        std::this_thread::sleep_for(timeout);
    }
    mutable std::mutex mutex_;
    std::vector<Timeout> given_;
};

TEST(NowPlayingFetch, AllQuestionsShareTheFetchsDeadline) {
    SilentPlayer player;
    mpris::FakeRunningApps apps;
    auto library = std::make_shared<MediaRemoteLibrary>(MediaRemoteLibrary{player, apps, nullptr});
    const auto result = fetchFrom(library);
    EXPECT_EQ(result.calls, 1);
    EXPECT_TRUE(result.onMain);
    EXPECT_FALSE(result.reading);
    EXPECT_FALSE(result.nothingPlays);  // no answer is no claim
    // Both questions were asked, and together they were given no more than
    // the fetch's 0.45 s: a player that answers nothing cannot hold the
    // answer past it.
    const auto given = player.given();
    ASSERT_EQ(given.size(), 2u);
    // The fetch splits one deadline between its questions instead of giving each its own full
    // timeout.
    EXPECT_LE(given[0] + given[1], 450ms);
}

}  // namespace
}  // namespace veltrane::media
