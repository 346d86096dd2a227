// The lyric clock end to end: mpv on a private session bus plays a track
// whose synchronised lyrics come from the lyric services' stand-in; a paired
// tablet's WebSocket receives "lyrics.clock" events, which must name the line
// an independent reading of the LRC gives at each event's playhead. Waits are
// for conditions with generous bounds; rates are the bench's business.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "ControlDeckCore/shared/JSON.h"
#include "platform/process/ChildProcess.h"
#include "platform/process/Shell.h"
#include "tests/support/Eventually.h"
#include "tests/support/HostProcess.h"
#include "tests/support/LoopbackHTTP.h"
#include "tests/support/PairedTablet.h"
#include "tests/support/LyricsStub.h"
#include "tests/support/MpvPlayer.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDirectory.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using deck::Json;
using deck::JSON;
using testing::eventually;
using testing::playerctl;

constexpr auto kPatience = 30s;

process::ShellResult sh(const std::string& command, double timeout = 30) {
    return process::Shell::run("/bin/sh", {"-c", command}, timeout);
}

// A line every 3 s from 1 s on.
constexpr int kLines = 19;
double lineTime(int i) { return 1.0 + 3.0 * i; }
std::string lineText(int i) { return "Line " + std::to_string(i + 1); }

std::string lrc() {
    std::string text = "[ar:Alpha]\n[ti:Clock Song]\n";
    for (int i = 0; i < kLines; ++i) {
        const int centis = static_cast<int>(lineTime(i) * 100);
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "[%02d:%02d.%02d]", centis / 6000, centis / 100 % 60, centis % 100);
        text += stamp + lineText(i) + "\n";
    }
    return text;
}

// The line showing at `elapsed`, read from the times above: -1 before the
// first.
int expectedIndex(double elapsed) {
    int index = -1;
    for (int i = 0; i < kLines; ++i)
        if (lineTime(i) <= elapsed) index = i;
    return index;
}

// A paired tablet whose WebSocket reader keeps the "lyrics.clock" events.
class Tablet {
public:
    Tablet(std::uint16_t port, const std::string& code)
        : socket_(port, code, "Lyric Tab", [this](const std::string& text) { receive(text); }) {}

    std::vector<Json> ticks() {
        std::lock_guard lock(mutex_);
        return ticks_;
    }
    // Events whose text was not the compact, key-sorted form.
    std::vector<std::string> unsorted() {
        std::lock_guard lock(mutex_);
        return unsorted_;
    }

private:
    void receive(const std::string& text) {
        Json message = JSON::parse(text).value_or(Json());
        if (message.value("type", "") == "event" && message.value("name", "") == "lyrics.clock") {
            std::lock_guard lock(mutex_);
            ticks_.push_back(message["payload"]);
            // Every outgoing object is compact with its keys sorted.
            if (JSON::text(message) != text) unsorted_.push_back(text);
        }
    }

    std::mutex mutex_;
    std::vector<Json> ticks_;
    std::vector<std::string> unsorted_;
    testing::PairedTablet socket_;  // last: its reader hands messages to the fields above
};

void expectLineAtItsPlayhead(const Json& tick) {
    const double elapsed = tick["elapsed"];
    const int index = expectedIndex(elapsed);
    EXPECT_EQ(tick["index"], index) << tick;
    EXPECT_EQ(tick["current"], index < 0 ? std::string() : lineText(index)) << tick;
}

TEST(ControlDeckLyricClock, FollowsTheSynchronisedLinesOfTheTrackMpvPlays) {
    testing::TempDirectory folder;
    const std::string dir = folder.path().string();
    ASSERT_EQ(sh("ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:duration=60 -metadata title='Clock Song' "
                 "-metadata artist='Alpha' -metadata album='Demo' '" +
                     dir + "/song.mp3'",
                 60)
                  .status,
              0);

    std::string error;
    auto stub = testing::LyricsStub::start(error);
    ASSERT_TRUE(stub) << error;
    const Json record = {
        {"id", 1},          {"trackName", "Clock Song"}, {"artistName", "Alpha"},   {"albumName", "Demo"},
        {"duration", 60.0}, {"instrumental", false},     {"plainLyrics", "Line 1"}, {"syncedLyrics", lrc()}};
    ASSERT_TRUE(stub->setRoutes(Json::array({Json{{"path", "/api/get"}, {"json", record}},
                                             Json{{"path", "/api/search"}, {"json", Json::array({record})}}})));

    auto bus = testing::PrivateBus::start(error);
    ASSERT_TRUE(bus) << error;
    testing::ScopedEnvironment environment;
    environment.set("DBUS_SESSION_BUS_ADDRESS", bus->address());
    environment.set("VELTRANE_LYRICS_ENDPOINTS", stub->endpointsJSON());
    auto mpv = testing::startMpv("'" + dir + "/song.mp3'", "--loop-file=inf", error);
    ASSERT_TRUE(mpv) << error;
    ASSERT_TRUE(eventually([] { return playerctl("status") == "Playing"; }));

    const std::string data = (folder.path() / "data").string();
    const std::uint16_t port = testing::freeLoopbackPort();
    testing::HostProcess host(CONTROL_DECK_BINARY,
                              {"--loopback", "--auto-approve", "--port", std::to_string(port), "--data-dir", data});
    const std::optional<std::string> code = host.pairingCode();
    ASSERT_TRUE(code) << host.out() << host.err();
    Tablet tablet(port, *code);

    // Playing: events keep coming, each naming the line at its playhead.
    ASSERT_TRUE(eventually([&] { return tablet.ticks().size() >= 30; }, kPatience)) << host.err();
    for (const Json& tick : tablet.ticks()) {
        SCOPED_TRACE(tick.dump());
        EXPECT_TRUE(tick["playing"].get<bool>());
        expectLineAtItsPlayhead(tick);
    }
    EXPECT_EQ(tablet.unsorted(), std::vector<std::string>());

    // Paused: the events stop (the pause itself brings one only when it
    // lands on another line), and none comes while nothing moves.
    playerctl("pause");
    ASSERT_TRUE(eventually(
        [&] {
            const std::size_t count = tablet.ticks().size();
            std::this_thread::sleep_for(300ms);
            return tablet.ticks().size() == count;
        },
        kPatience));
    const std::size_t settled = tablet.ticks().size();
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(tablet.ticks().size(), settled);

    // A seek into another line brings an event for that line, paused. On a
    // busy machine the host may read mpv's position once mid-seek, so a line
    // on the way may come first; each names the line at its own playhead.
    const int before = tablet.ticks().back()["index"];
    const double target = lineTime((before + 5) % kLines) + 1.5;
    playerctl("position " + std::to_string(static_cast<int>(target * 10) / 10.0));
    const auto atTarget = [&] {
        const auto ticks = tablet.ticks();
        return ticks.size() > settled && ticks.back()["index"] == expectedIndex(target);
    };
    ASSERT_TRUE(eventually(atTarget, kPatience));
    std::this_thread::sleep_for(1s);
    const auto ticks = tablet.ticks();
    std::string after;
    for (std::size_t i = settled; i < ticks.size(); ++i) after += ticks[i].dump() + "\n";
    EXPECT_LE(ticks.size(), settled + 3) << after;
    EXPECT_TRUE(atTarget()) << after;
    for (std::size_t i = settled; i < ticks.size(); ++i) {
        SCOPED_TRACE(ticks[i].dump());
        EXPECT_FALSE(ticks[i]["playing"].get<bool>());
        expectLineAtItsPlayhead(ticks[i]);
    }

    EXPECT_TRUE(host.exitsOn(SIGTERM));
    EXPECT_TRUE(testing::endsOn(*mpv, SIGTERM));
}

}  // namespace
}  // namespace veltrane
