/*
 * Tests for Mirabeck, which turns a reading from a fake now-playing service, plus an optional
 * QQReading, into one JSON line per emit call. A Rig owns the fake service, a wall clock and a
 * monotonic clock, and the writer, which reads all of them through lambdas capturing the Rig.
 * Tests change what plays or advance the clocks, then call emit (through line) or elapsedAtEmit
 * directly. The cases cover when no line is given, how dictionary values map to keys, how the
 * playhead is carried across calls and wall-clock steps, when artwork and the pid are fetched
 * again, when the window reading overrides the service, and how oversized values are bounded.
 */
#include "helpers/mirabeck/Mirabeck.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <nlohmann/json.hpp>

#include "helpers/mirabeck/InfoValues.h"
#include "platform/image/JPEGImage.h"
#include "platform/mpris/FakeNowPlaying.h"
#include "platform/text/UTF8.h"
#include "tests/helpers/mirabeck/LineChecks.h"

using namespace veltrane;
using namespace veltrane::mirabeck;
using mpris::FakeNowPlaying;
using mpris::InfoDictionary;
using Json = nlohmann::json;
namespace info = mpris::info;

namespace {

// The expected "elapsedAt" is this clock in milliseconds: 1.8e9 s gives 1.8e12.
constexpr double kStart = 1.8e9;  // seconds since 1970
// Far from kStart, so a value taken from the wrong clock shows up as a large error.
constexpr double kTicksStart = 5000;  // the monotonic clock at the start: seconds since boot

// `now` is the wall clock, which may step on its own; `ticks` the monotonic
// one.
struct Rig {
    // set() replaces the reading the writer gets next, and pidAsks() counts how often the writer
    // asked for the process id.
    FakeNowPlaying service;
    double now = kStart;
    double ticks = kTicksStart;
    // Handed to the writer on each emit; std::nullopt means no window reading.
    std::optional<QQReading> qq;
    // Declared after the fields it reads, so they are initialized first. The lambdas capture this,
    // so the writer sees whatever a test last stored in now, ticks and qq.
    Mirabeck writer{service, [this] { return qq; }, {[this] { return now; }, [this] { return ticks; }}};

    // Time passing: both clocks move.
    void pass(double seconds) {
        // Both clocks move together; a step of the wall clock alone is made by changing now
        // directly.
        now += seconds;
        ticks += seconds;
    }
    // The pair of clocks that elapsedAtEmit takes when a test calls it directly.
    Mirabeck::Instant instant() const { return {now, ticks}; }

    // When emit gives nothing, the failed expectation is recorded and "null" is parsed, so the
    // test still reaches its own checks.
    Json line() {
        auto text = writer.emit();
        EXPECT_TRUE(text && text->back() == '\n');
        return Json::parse(text.value_or("null"));
    }
    // The defaults give pid 4242, with "mpv" as both bundle id and name; the name is what a line
    // shows as "source" when the bundle id is not a known one.
    void playing(InfoDictionary dict, bool isPlaying = true, std::int32_t pid = 4242,
                 std::optional<std::string> bundleId = "mpv", std::optional<std::string> name = "mpv") {
        service.set({{std::move(dict), isPlaying}, pid, mpris::RunningApplication{bundleId, name}});
    }
};

// The "Album" and the 300 s duration here are what the cases expect as "album" and "duration".
InfoDictionary track(std::string title, std::string artist, double elapsed, double duration = 300) {
    return {{std::string(info::kTitle), title},
            {std::string(info::kArtist), artist},
            {std::string(info::kAlbum), std::string("Album")},
            {std::string(info::kElapsedTime), elapsed},
            {std::string(info::kDuration), duration},
            {std::string(info::kPlaybackRate), 1.0}};
}

// An 8×8 image of one shade at quality 80: equal shades encode to equal bytes, different shades to
// different ones.
std::shared_ptr<const std::string> smallJPEG(std::uint8_t shade) {
    image::RGBAImage picture{8, 8, std::vector<std::uint8_t>(8 * 8 * 4, shade)};
    return std::make_shared<const std::string>(*image::JPEGImage::encode(picture, 80));
}

}  // namespace

// With no reading set, the fake service reports that nothing plays, which gives the empty line at
// once.
TEST(Mirabeck, NothingPlayingGivesTheEmptyLine) {
    Rig rig;
    const Json line = rig.line();
    veltrane::testing::expectNothingPlaying(line);
    EXPECT_EQ(line["elapsedAt"].get<std::int64_t>(), static_cast<std::int64_t>(kStart * 1000));
}

// Until the service can say whether anything plays (a player slow to answer
// a new reader), there is no line: the empty one would tell the host that
// nothing plays. Nor while the player that plays has not yet said what it
// plays, though its pid is known: that line would call it not playing.
TEST(Mirabeck, NoLineUntilTheServiceCanSay) {
    Rig rig;
    // No reading, no pid, no application: the service cannot say yet.
    rig.service.set({{}, std::nullopt, std::nullopt});
    EXPECT_FALSE(rig.writer.emit());
    EXPECT_FALSE(rig.writer.emit());
    // The pid is known but the player has not answered; still no line.
    mpris::NowPlayingReading onItsWay;
    onItsWay.awaitingAnswer = true;
    rig.service.set({onItsWay, 4242, mpris::RunningApplication{"mpv", "mpv"}});
    EXPECT_FALSE(rig.writer.emit());
    // Two seconds on, the pid is fetched again, and the line is still held back.
    rig.pass(2);
    EXPECT_FALSE(rig.writer.emit()) << "nor with the pid asked for again";
    // An empty reading is an answer: nothing plays, so the empty line comes.
    rig.service.set({});  // it says: nothing plays
    rig.pass(2);
    veltrane::testing::expectNothingPlaying(rig.line());
    rig.playing(track("One", "A", 1));
    EXPECT_EQ(rig.line()["title"], "One");
    rig.service.set({onItsWay, 4242, mpris::RunningApplication{"mpv", "mpv"}});
    EXPECT_FALSE(rig.writer.emit()) << "another player's first answer on its way";
    // A player known, then a reading not answered in time: the line keeps
    // the player's pid, so it reads as no reading, not as nothing playing.
    rig.service.set({{}, std::nullopt, std::nullopt});
    // The pid 4242 remembered from the track keeps the line from reading as nothing playing.
    rig.pass(2);
    const Json late = rig.line();
    EXPECT_EQ(late["ok"], false);
    EXPECT_EQ(late["pid"], 4242);
}

TEST(Mirabeck, ReadsTheDictionaryIntoTheLine) {
    struct Case {
        const char* name;
        InfoDictionary dict;
        bool playing;
        std::string bundleId;
        Json expected;  // keys that must hold these values
        std::vector<const char*> absent;
    };
    // A title of " Song\n" is trimmed to "Song"; with no liked value in the dictionary, the key is
    // left out.
    const Case cases[] = {
        {"a playing track",
         track(" Song\n", "Artist", 12.5),
         true,
         "mpv",
         {{"ok", true},
          {"title", "Song"},
          {"artist", "Artist"},
          {"album", "Album"},
          {"duration", 300},
          {"rawElapsed", 12.5},
          {"elapsedKnown", true},
          {"playbackRate", 1},
          {"source", "mpv"},
          {"bundleId", "mpv"},
          {"pid", 4242}},
         {"liked"}},
        {"a blank title is none",
         {{std::string(info::kTitle), std::string(" \t\n ")}, {std::string(info::kArtist), std::string("A")}},
         true,
         "mpv",
         {{"artist", "A"}},
         {"title"}},
        {"rate missing while playing",
         {{std::string(info::kTitle), std::string("T")}},
         true,
         "mpv",
         {{"playbackRate", 1}, {"elapsedKnown", false}},
         {}},
        {"rate 0 while paused",
         {{std::string(info::kTitle), std::string("T")}},
         false,
         "mpv",
         {{"playbackRate", 0}, {"playing", false}},
         {}},
        {"wrong types count as absent",
         {{std::string(info::kTitle), std::int64_t{5}},
          {std::string(info::kDuration), std::string("300")},
          {std::string(info::kIsLiked), std::int64_t{2}}},
         true,
         "mpv",
         {{"duration", 0}, {"liked", true}},
         {"title"}},
        {"QQ Music with a placeholder position",
         {{std::string(info::kElapsedTime), 0.03}},
         false,
         "com.tencent.QQMusicMac",
         {{"elapsedKnown", false}, {"source", "QQ音乐"}},
         {}},
        {"another player with the same position",
         {{std::string(info::kElapsedTime), 0.03}},
         false,
         "mpv",
         {{"elapsedKnown", true}},
         {}},
        {"paused past the end",
         {{std::string(info::kElapsedTime), 500.0}, {std::string(info::kDuration), 300.0}},
         false,
         "mpv",
         {{"elapsed", 300}, {"rawElapsed", 500}},
         {}},
        {"paused before the start", {{std::string(info::kElapsedTime), -2.0}}, false, "mpv", {{"elapsed", 0}}, {}},
    };
    // Each case uses a fresh Rig, so no playhead or artwork memory carries over from the case
    // before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.playing(c.dict, c.playing, 4242, c.bundleId, "mpv");
        const Json line = rig.line();
        // Only the listed keys are compared; other keys in the line are not checked.
        for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(line[key], value) << key;
        for (const char* key : c.absent) EXPECT_FALSE(line.contains(key)) << key;
    }
}

// Calls elapsedAtEmit with rate 1.0 and duration 300. For example, a first reading of 30 stamped 2
// s ago gives 32, while a stamp 8 s old is ignored and 30 stays.
TEST(Mirabeck, ElapsedAtEmitFollowsTheReportedPlayhead) {
    struct Step {
        double at;  // seconds after the start
        double raw;
        bool playing;
        double expected;
    };
    struct Case {
        const char* name;
        std::optional<double> timestampAge;  // of every reading
        std::vector<Step> steps;
    };
    // Standing still at 10 gives 10.5 after 0.5 s and 11.0 after 1 s. After a 3 s gap the raw 10
    // counts again. 299.9 plus 0.5 is capped at 300.
    const Case cases[] = {
        {"advancing with the clock", std::nullopt, {{0, 10, true, 10}, {0.5, 10.5, true, 10.5}}},
        {"standing still is extrapolated, memory kept",
         std::nullopt,
         {{0, 10, true, 10}, {0.5, 10, true, 10.5}, {1.0, 10, true, 11.0}}},
        {"first reading with a two-second-old timestamp", 2.0, {{0, 30, true, 32}}},
        {"timestamps eight seconds old are not used", 8.0, {{0, 30, true, 30}}},
        // A slow player's position is its own at the moment it was asked.
        {"advancing with the clock from readings 0.3 s old",
         0.3,
         {{0, 10, true, 10.3}, {0.5, 10.5, true, 10.8}, {1.0, 11, true, 11.3}}},
        {"a jump is taken as it is", std::nullopt, {{0, 10, true, 10}, {0.5, 60, true, 60}}},
        {"after a long gap the raw value counts", std::nullopt, {{0, 10, true, 10}, {3, 10, true, 10}}},
        {"extrapolation stops at the end", std::nullopt, {{0, 299.9, true, 299.9}, {0.5, 299.9, true, 300}}},
        {"paused is the raw value", std::nullopt, {{0, 10, true, 10}, {0.5, 10, false, 10}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            // Moves both clocks by the difference, so that now lands exactly on kStart plus the
            // step's offset.
            rig.pass(kStart + step.at - rig.now);
            InfoDictionary dict{{std::string(info::kElapsedTime), step.raw}};
            // The timestamp is a wall-clock date, placed timestampAge seconds before the current
            // now.
            if (c.timestampAge) dict.emplace(info::kTimestamp, mpris::InfoDate{rig.now - *c.timestampAge});
            EXPECT_NEAR(rig.writer.elapsedAtEmit(step.raw, &dict, step.playing, 1.0, 300, rig.instant()), step.expected,
                        1e-6)
                << "step " << i;
        }
    }
}

// NTP, a resume or a board without a battery-backed clock step the wall
// clock alone: the playhead and the process id's age follow the time that
// passed, while "elapsedAt" and a reported timestamp stay dates.
TEST(Mirabeck, AWallClockStepBetweenReadingsLeavesElapsedRight) {
    struct Case {
        const char* what;
        double step;  // seconds, the wall clock alone, between the first two readings
    } cases[] = {
        {"an hour ahead", 3600},
        {"an hour back", -3600},
        {"forty days ahead", 40 * 86400},
    };
    struct Reading {
        double after;  // seconds since the previous reading, on both clocks
        double raw;
        double elapsed;
        int pidAsks;
    };
    // Each reading's position is 0.3 s old, as the service stamps it.
    const Reading readings[] = {
        {0, 10, 10.3, 1},
        {0.5, 10, 10.8, 1},    // the position stands still: carried on from the last line
        {0.5, 11, 11.3, 1},    // it moves with the clock again
        {0.6, 11.6, 11.9, 2},  // the process id is 1.6 s old
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        for (std::size_t i = 0; i < std::size(readings); ++i) {
            SCOPED_TRACE("reading " + std::to_string(i));
            const Reading& r = readings[i];
            rig.pass(r.after);
            // The step comes after pass, so only the wall clock jumps, and only once.
            if (i == 1) rig.now += c.step;
            auto dict = track("One", "A", r.raw);
            // The stamp is dated from the stepped wall clock, so its age is still 0.3 s.
            dict.emplace(info::kTimestamp, mpris::InfoDate{rig.now - 0.3});
            rig.playing(dict);
            const Json line = rig.line();
            EXPECT_NEAR(line["elapsed"].get<double>(), r.elapsed, 1e-6);
            // "elapsedAt" follows the stepped wall clock, floored to whole milliseconds.
            EXPECT_EQ(line["elapsedAt"].get<std::int64_t>(), static_cast<std::int64_t>(std::floor(rig.now * 1000)));
            EXPECT_EQ(rig.service.pidAsks(), r.pidAsks);
        }
    }
}

TEST(Mirabeck, ANewTitleForgetsThePlayheadAndSendsTheArtworkAgain) {
    Rig rig;
    auto dict = track("One", "Artist", 10);
    dict.emplace(info::kArtworkData, mpris::InfoData{smallJPEG(100)});
    rig.playing(dict);
    EXPECT_TRUE(rig.line().contains("artwork"));
    rig.pass(0.5);
    // Same track, same picture, 0.5 s later: the artwork is not sent again.
    EXPECT_FALSE(rig.line().contains("artwork")) << "the same picture of the same track is sent once";

    // Same artist, new title, the same picture: a new track.
    auto next = track("Two", "Artist", 10);  // the position stands still across the change
    // A separate copy of the same bytes; the new title alone makes the artwork go out again.
    next.emplace(info::kArtworkData, mpris::InfoData{std::make_shared<const std::string>(*smallJPEG(100))});
    rig.playing(next);
    rig.pass(0.5);
    const Json line = rig.line();
    EXPECT_TRUE(line.contains("artwork"));
    // Without forgetting the old track, 0.5 s of extrapolation would give 10.5.
    EXPECT_DOUBLE_EQ(line["elapsed"].get<double>(), 10.0) << "no extrapolation from the previous track";

    // Another picture for the same track is sent.
    next[std::string(info::kArtworkData)] = mpris::InfoData{smallJPEG(200)};
    rig.playing(next);
    EXPECT_TRUE(rig.line().contains("artwork"));
}

TEST(Mirabeck, ArtworkThatCannotBePreparedIsTriedAgain) {
    Rig rig;
    auto dict = track("One", "Artist", 10);
    // 300,000 bytes of 'x' are not an image the writer can prepare, so the line carries no
    // artwork.
    dict.emplace(info::kArtworkData, mpris::InfoData{std::make_shared<const std::string>(300'000, 'x')});
    rig.playing(dict);
    EXPECT_FALSE(rig.line().contains("artwork"));
    // The failed attempt is not remembered as sent, so valid artwork for the same track goes out.
    dict[std::string(info::kArtworkData)] = mpris::InfoData{smallJPEG(50)};
    rig.playing(dict);
    EXPECT_TRUE(rig.line().contains("artwork"));
}

TEST(Mirabeck, AsksForTheProcessIdOncePerInterval) {
    Rig rig;
    rig.playing(track("One", "A", 1));
    rig.line();
    EXPECT_EQ(rig.service.pidAsks(), 1);
    // One second later the pid from the first ask is reused; 1.6 s after it, the writer asks
    // again.
    rig.pass(1.0);
    EXPECT_EQ(rig.line()["pid"], 4242);
    EXPECT_EQ(rig.service.pidAsks(), 1);
    rig.pass(0.6);
    rig.line();
    EXPECT_EQ(rig.service.pidAsks(), 2);

    // Unknown (0) is asked again at once.
    Rig none;
    none.line();
    none.line();
    EXPECT_EQ(none.service.pidAsks(), 2);
}

TEST(Mirabeck, QQWindowOverridesAsItShould) {
    struct Case {
        const char* name;
        InfoDictionary dict;
        bool playing;
        std::string bundleId;
        std::optional<QQReading> qq;
        Json expected;
        std::vector<const char*> absent;
    };
    // The case named "QQ paused" uses false as its third field, so the third field here marks the
    // window as playing.
    const QQReading qqPlaying{"窗口歌", "歌手", true, true};
    const Case cases[] = {
        {"another player's title, QQ plays another song",
         track("Other", "X", 42),
         true,
         "mpv",
         qqPlaying,
         {{"title", "窗口歌"},
          {"artist", "歌手"},
          {"source", "QQ音乐"},
          {"bundleId", "com.tencent.QQMusicMac"},
          {"playing", true},
          {"playbackRate", 1},
          {"elapsed", 0},
          {"duration", 0},
          {"elapsedKnown", false}},
         {"album", "artwork"}},
        {"QQ paused while another player with a title owns the state",
         track("Other", "X", 42),
         true,
         "mpv",
         QQReading{"窗口歌", "歌手", false, true},
         {{"title", "Other"}, {"playing", true}},
         {}},
        {"no reading", track("Other", "X", 42), true, "mpv", std::nullopt, {{"title", "Other"}}, {}},
        {"the same track from QQ Music keeps its playhead",
         track("窗口歌", "歌手", 42),
         false,
         "com.tencent.QQMusicMac",
         qqPlaying,
         {{"title", "窗口歌"}, {"playing", true}, {"duration", 300}, {"elapsedKnown", true}, {"album", "Album"}},
         {}},
        {"no service answer: the window alone",
         {},
         false,
         "",
         QQReading{std::nullopt, std::nullopt, true, true},
         {{"ok", true}, {"playing", true}, {"playbackRate", 1}},
         {"title"}},
        {"a window title with no artist",
         {},
         false,
         "",
         QQReading{"歌", std::nullopt, false, true},
         {{"ok", true}, {"title", "歌"}, {"artist", ""}, {"playing", false}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        auto dict = c.dict;
        // Artwork is added to each non-empty dictionary, so its absence in the first case shows
        // that the override drops it.
        if (!dict.empty()) dict.emplace(info::kArtworkData, mpris::InfoData{smallJPEG(10)});
        // An empty dictionary stands for no answer from the service.
        if (dict.empty())
            rig.service.set({{}, std::nullopt, std::nullopt});
        else
            rig.playing(dict, c.playing, 77, c.bundleId, c.bundleId);
        rig.qq = c.qq;
        const Json line = rig.line();
        for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(line[key], value) << key;
        for (const char* key : c.absent) EXPECT_FALSE(line.contains(key)) << key;
    }
}

TEST(Mirabeck, KnownSourcesByBundleId) {
    // Unknown ids give std::nullopt, and the line then falls back to the player's name as its
    // source.
    EXPECT_EQ(Mirabeck::knownSource("com.spotify.client"), "Spotify");
    EXPECT_EQ(Mirabeck::knownSource("com.netease.163music"), "网易云音乐");
    EXPECT_EQ(Mirabeck::knownSource("mpv"), std::nullopt);
}

// A hostile player's texts and numbers: texts cut at a character boundary to
// kMaxTextBytes, times a line cannot carry (or negative) absent, and the
// whole line far within the host's 1,000,000-byte line bound.
TEST(Mirabeck, BoundsWhatAPlayerSays) {
    const std::string megabyte(1'000'000, 't');
    std::string euros;
    // 2,000 euro signs make 6,000 bytes, so a cut at kMaxTextBytes / 3 * 3 keeps only whole
    // characters.
    for (int i = 0; i < 2'000; ++i) euros += "\u20ac";  // 3 bytes each
    struct Case {
        const char* name;
        InfoDictionary dict;
        std::optional<std::string> identity, desktopEntry;
        Json expected;  // keys that must hold these values
        std::vector<const char*> absentTexts;
    };
    const auto with = [](InfoDictionary dict, std::string key, mpris::InfoValue value) {
        dict[key] = std::move(value);
        return dict;
    };
    // The 5,000-byte bundle id is expected cut to kMaxTextBytes, so the bound is below 5,000. Both
    // INT64_MIN microseconds (about -9.2e12 s) and 1e300 give a rawElapsed of 0 and an unknown
    // position, while an in-range integer 42 is kept.
    const Case cases[] = {
        {"a 1 MB title and an 800 KB Identity",
         with(track("T", "A", 10), std::string(info::kTitle), megabyte),
         std::string(800'000, 'i'),
         "mpv",
         {{"title", std::string(kMaxTextBytes, 't')}, {"source", std::string(kMaxTextBytes, 'i')}},
         {}},
        {"a cut inside a three-byte character",
         with(track("T", "A", 10), std::string(info::kAlbum), euros),
         "mpv",
         "mpv",
         {{"album", euros.substr(0, kMaxTextBytes / 3 * 3)}},
         {}},
        {"a cut that ends on a space is trimmed",
         with(track("T", "A", 10), std::string(info::kArtist), std::string(kMaxTextBytes - 1, 'a') + "  b"),
         "mpv",
         std::string(5'000, 'd'),
         {{"artist", std::string(kMaxTextBytes - 1, 'a')}, {"bundleId", std::string(kMaxTextBytes, 'd')}},
         {}},
        {"a position of INT64_MIN microseconds",
         with(track("T", "A", 0), std::string(info::kElapsedTime), -9223372036854.775808),
         "mpv",
         "mpv",
         {{"rawElapsed", 0}, {"elapsed", 0}, {"elapsedKnown", false}, {"duration", 300}},
         {}},
        {"a negative length and a position past what a double holds exactly",
         with(with(track("T", "A", 0), std::string(info::kDuration), -5.0), std::string(info::kElapsedTime), 1e300),
         "mpv",
         "mpv",
         {{"rawElapsed", 0}, {"elapsedKnown", false}, {"duration", 0}},
         {}},
        {"an integer position in range is kept",
         with(track("T", "A", 0), std::string(info::kElapsedTime), std::int64_t{42}),
         "mpv",
         "mpv",
         {{"rawElapsed", 42}, {"elapsedKnown", true}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // Paused, so no extrapolation is involved. desktopEntry goes in as the bundle id and
        // identity as the name, which are the expected "bundleId" and "source".
        rig.playing(c.dict, false, 4242, c.desktopEntry, c.identity);
        const auto text = rig.writer.emit();
        ASSERT_TRUE(text);
        // Even with a 1 MB title and an 800 KB name, the whole line stays under 100,000 bytes.
        EXPECT_LT(text->size(), 100'000u);
        const Json line = Json::parse(*text);
        for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(line[key], value) << key;
        // Each text field that is present must be within kMaxTextBytes and valid UTF-8 after the
        // cut.
        for (const char* key : {"title", "artist", "album", "source", "bundleId"})
            if (line.contains(key)) {
                const std::string field = line[key];
                EXPECT_LE(field.size(), kMaxTextBytes) << key;
                EXPECT_TRUE(text::utf8::isValid(field)) << key;
            }
    }
}
