// The control-deck program with the host adapters following a real player:
// mpv with its MPRIS plugin on a private session bus, playerctl as the
// reader we compare with, a paired tablet with an open WebSocket (refreshes
// run only while one is connected). Every wait is for a condition with a
// generous bound; nothing here measures speed.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include "ControlDeckCore/shared/JSON.h"
#include "platform/crypto/Crypto.h"
#include "platform/image/JPEGImage.h"
#include "platform/process/ChildProcess.h"
#include "platform/process/Shell.h"
#include "tests/support/Eventually.h"
#include "tests/support/HostProcess.h"
#include "tests/support/LoopbackHTTP.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/MpvPlayer.h"
#include "tests/support/PairedTablet.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestPlayer.h"
#include "tests/support/XvfbServer.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using deck::Json;
using deck::JSON;
using testing::eventually;
using testing::HostProcess;
using testing::playerctl;

constexpr auto kPatience = 30s;

process::ShellResult sh(const std::string& command, double timeout = 30) {
    return process::Shell::run("/bin/sh", {"-c", command}, timeout);
}

// A 90 s tone at `frequency` Hz tagged with `title` by "Tone Maker", as
// DIR/NAME.mp3; ffmpeg's exit status.
int makeTone(const std::string& dir, const char* name, const char* title, const char* frequency) {
    return sh(std::string("ffmpeg -loglevel error -y -f lavfi -i sine=frequency=") + frequency +
                  ":duration=90 -metadata title='" + title + "' -metadata artist='Tone Maker' '" + dir + "/" + name +
                  ".mp3'",
              60)
        .status;
}

// The children of `parent` whose command name is `name`.
std::vector<pid_t> childrenNamed(pid_t parent, const std::string& name) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state != 'Z' && line.substr(open + 1, close - open - 1) == name)
            found.push_back(std::stoi(pid));
    }
    return found;
}

bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// A paired tablet: a session token and an authenticated WebSocket whose
// text messages a reader thread collects.
class Tablet {
public:
    Tablet(std::uint16_t port, const std::string& code)
        : port_(port), socket_(port, code, "Media Tab", [this](const std::string& text) { receive(text); }) {}

    // A command as the tablet sends it; the reply's HTTP status.
    int command(const Json& object) const {
        return testing::httpRequest(port_, "POST", "/api/command", JSON::text(object), testing::bearer(token()))
            .status;
    }
    Json media() const {
        return data(testing::httpRequest(port_, "GET", "/api/state", {}, testing::bearer(token())))["media"];
    }
    // The media objects of every state push so far.
    std::vector<Json> pushedMedia() {
        std::lock_guard lock(mutex_);
        return pushed_;
    }
    // When each of those pushes arrived.
    std::vector<std::chrono::steady_clock::time_point> arrivals() {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }
    // When the first push from the `from`-th on that satisfies `wanted`
    // arrived; none while no such push has.
    template <class Predicate>
    std::optional<std::chrono::steady_clock::time_point> arrivalOf(std::size_t from, Predicate wanted) {
        std::lock_guard lock(mutex_);
        for (auto i = from; i < pushed_.size(); ++i)
            if (wanted(pushed_[i])) return arrivals_[i];
        return std::nullopt;
    }

private:
    static Json data(const testing::HTTPReply& reply) { return JSON::parse(reply.body).value_or(Json())["data"]; }
    const std::string& token() const { return socket_.session(); }

    void receive(const std::string& text) {
        Json message = JSON::parse(text).value_or(Json());
        if (message.value("type", "") == "state" && message["payload"].contains("media")) {
            std::lock_guard lock(mutex_);
            pushed_.push_back(message["payload"]["media"]);
            arrivals_.push_back(std::chrono::steady_clock::now());
        }
    }

    std::uint16_t port_;
    std::mutex mutex_;
    std::vector<Json> pushed_;
    std::vector<std::chrono::steady_clock::time_point> arrivals_;
    testing::PairedTablet socket_;  // last: its reader hands messages to the fields above
};

class ControlDeckMedia : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = folder_.path() / "data";
        port_ = testing::freeLoopbackPort();
    }

    std::vector<std::string> hostArguments() const {
        return {"--loopback", "--auto-approve", "--port", std::to_string(port_), "--data-dir", data_.string()};
    }
    std::string pairingCode(HostProcess& host) {
        const std::optional<std::string> code = host.pairingCode();
        EXPECT_TRUE(code) << host.out() << host.err();
        return code.value_or("");
    }

    // This test's own session bus, named in the environment (by the address
    // it listens at with `listenAddress`), with no X display.
    ::testing::AssertionResult useOwnBus(bool listenAddress = false) {
        std::string error;
        bus_ = testing::PrivateBus::start(error);
        if (!bus_) return ::testing::AssertionFailure() << error;
        environment_.set("DBUS_SESSION_BUS_ADDRESS", listenAddress ? bus_->listenAddress() : bus_->address());
        environment_.unset("DISPLAY");
        return ::testing::AssertionSuccess();
    }

    testing::TempDirectory folder_;
    std::filesystem::path data_;
    std::uint16_t port_ = 0;
    testing::ScopedEnvironment environment_;
    std::unique_ptr<testing::PrivateBus> bus_;
};

TEST_F(ControlDeckMedia, FollowsMpvOnThePrivateBus) {
    const std::string dir = folder_.path().string();
    for (const auto& [frequency, title, name] :
         {std::tuple{"440", "First Tone", "1"}, std::tuple{"660", "Second Tone", "2"}}) {
        ASSERT_EQ(sh(std::string("ffmpeg -loglevel error -y -f lavfi -i sine=frequency=") + frequency +
                         ":duration=90 -metadata title='" + title +
                         "' -metadata artist='Tone Maker' "
                         "-metadata album='Generated Album' '" +
                         dir + "/" + name + ".mp3'",
                     60)
                      .status,
                  0);
    }
    ASSERT_EQ(sh("ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=2400x1600,noise=alls=60:allf=t -frames:v 1 "
                 "-q:v 2 '" +
                     dir + "/cover.jpg'",
                 60)
                  .status,
              0);

    std::string error;
    auto bus = testing::PrivateBus::start(error);
    ASSERT_TRUE(bus) << error;
    testing::ScopedEnvironment environment;
    environment.set("DBUS_SESSION_BUS_ADDRESS", bus->address());
    // The tracks' lyrics are not looked up on the web: licensed content.
    std::ofstream(dir + "/Info.json") << R"({"VeltraneLicensedMusicContent": true})";
    environment.set("VELTRANE_INFO_FILE", dir + "/Info.json");
    auto mpv = testing::startMpv("'" + dir + "/1.mp3' '" + dir + "/2.mp3'", "--loop-playlist=inf", error);
    ASSERT_TRUE(mpv) << error;
    ASSERT_TRUE(
        eventually([] { return playerctl("status") == "Playing" && !playerctl("metadata xesam:album").empty(); }));

    HostProcess host(CONTROL_DECK_BINARY, hostArguments());
    Tablet tablet(port_, pairingCode(host));

    // What plays, as playerctl reads it.
    const double length = std::stod(playerctl("metadata mpris:length")) / 1e6;
    ASSERT_TRUE(eventually(
        [&] {
            const Json media = tablet.media();
            // A reading can come before the player's application is known, without its source.
            return media["title"] == playerctl("metadata xesam:title") && media.contains("artwork") &&
                   media["playing"] == true && media["source"] == "mpv";
        },
        kPatience))
        << tablet.media() << host.err();
    Json media = tablet.media();
    EXPECT_EQ(media["artist"], playerctl("metadata xesam:artist"));
    EXPECT_EQ(media["album"], playerctl("metadata xesam:album"));
    EXPECT_EQ(media["source"], "mpv");
    EXPECT_NEAR(media["duration"].get<double>(), length, 0.01);
    EXPECT_TRUE(media["elapsedKnown"].get<bool>());
    EXPECT_TRUE(eventually(
        [&] { return std::fabs(tablet.media()["elapsed"].get<double>() - std::stod(playerctl("position"))) < 0.5; },
        kPatience));
    const std::string artwork = media["artwork"];
    const std::string prefix = "data:image/jpeg;base64,";
    ASSERT_EQ(artwork.rfind(prefix, 0), 0u);
    const auto jpeg = crypto::base64Decoded(artwork.substr(prefix.size()));
    ASSERT_TRUE(jpeg);
    EXPECT_LE(jpeg->size(), 220'000u);
    const auto size = image::JPEGImage::size(*jpeg);
    ASSERT_TRUE(size);
    EXPECT_LE(size->width, 600);
    EXPECT_LE(size->height, 600);

    // Paused: the playhead stands still.
    playerctl("pause");
    ASSERT_TRUE(eventually([&] { return tablet.media()["playing"] == false; }, kPatience));
    // The pause may show before the player's position of it, which then
    // corrects the playhead once (by tens of milliseconds on a slow machine);
    // a playhead still moving fails here.
    double frozen = 0;
    ASSERT_TRUE(eventually(
        [&] {
            frozen = tablet.media()["elapsed"];
            std::this_thread::sleep_for(300ms);
            return std::fabs(tablet.media()["elapsed"].get<double>() - frozen) < 0.01;
        },
        kPatience));
    std::this_thread::sleep_for(1s);
    EXPECT_NEAR(tablet.media()["elapsed"].get<double>(), frozen, 0.05);

    // A seek while paused.
    playerctl("position 20");
    EXPECT_TRUE(eventually([&] { return std::fabs(tablet.media()["elapsed"].get<double>() - 20) < 0.5; }, kPatience))
        << tablet.media();

    // The next track shows, and is pushed to the tablet.
    playerctl("play");
    playerctl("next");
    // Between tracks the player may briefly name none, or the file: wait
    // for the next track's own title.
    const std::string second = "Second Tone";
    ASSERT_TRUE(eventually([&] { return playerctl("metadata xesam:title") == second; }, kPatience))
        << playerctl("metadata xesam:title");
    EXPECT_TRUE(eventually([&] { return tablet.media()["title"] == second; }, kPatience)) << tablet.media();
    EXPECT_TRUE(eventually(
        [&] {
            for (const Json& pushed : tablet.pushedMedia())
                if (pushed["title"] == second) return true;
            return false;
        },
        kPatience));

    // The watcher is the host's child; killed, it comes back.
    std::vector<pid_t> watchers;
    ASSERT_TRUE(eventually([&] { return (watchers = childrenNamed(host.pid(), "mirabeck")).size() == 1; }));
    ::kill(watchers[0], SIGKILL);
    EXPECT_TRUE(eventually(
        [&] {
            auto now = childrenNamed(host.pid(), "mirabeck");
            return now.size() == 1 && now[0] != watchers[0];
        },
        kPatience));

    // The player quits: nothing plays.
    ASSERT_TRUE(testing::endsOn(*mpv, SIGTERM));
    EXPECT_TRUE(eventually([&] { return tablet.media()["title"].is_null(); }, kPatience)) << tablet.media();

    // The host stops, and no watcher of it is left.
    const auto last = childrenNamed(host.pid(), "mirabeck");
    EXPECT_TRUE(host.exitsOn(SIGTERM));
    for (pid_t pid : last) EXPECT_TRUE(eventually([&] { return !alive(pid); }, kPatience)) << pid;
}

// A session bus that goes away is a source that says nothing: the host keeps
// serving, and follows the player again once a bus is back at the address.
TEST_F(ControlDeckMedia, LostSessionBusIsALostSource) {
    const std::string dir = folder_.path().string();
    ASSERT_EQ(makeTone(dir, "1", "First Tone", "440"), 0);
    ASSERT_EQ(makeTone(dir, "2", "Second Tone", "660"), 0);
    ASSERT_TRUE(useOwnBus(/*listenAddress=*/true));
    std::string error;
    auto mpv = testing::startMpv("'" + dir + "/1.mp3'", "--loop-file=inf", error);
    ASSERT_TRUE(mpv) << error;
    ASSERT_TRUE(eventually([] { return playerctl("metadata xesam:title") == "First Tone"; }));

    HostProcess host(CONTROL_DECK_BINARY, hostArguments());
    Tablet tablet(port_, pairingCode(host));
    ASSERT_TRUE(eventually([&] { return tablet.media()["title"] == "First Tone"; }, kPatience))
        << tablet.media() << host.err();

    bus_->killDaemon();
    EXPECT_TRUE(eventually([&] { return tablet.media()["title"].is_null(); }, kPatience)) << tablet.media();
    EXPECT_EQ(testing::httpRequest(port_, "GET", "/api/health").status, 200);
    ASSERT_TRUE(testing::endsOn(*mpv, SIGTERM));

    ASSERT_TRUE(bus_->restartDaemon(error)) << error;
    auto again = testing::startMpv("'" + dir + "/2.mp3'", "--loop-file=inf", error);
    ASSERT_TRUE(again) << error;
    ASSERT_TRUE(eventually([] { return playerctl("metadata xesam:title") == "Second Tone"; }));
    EXPECT_TRUE(eventually([&] { return tablet.media()["title"] == "Second Tone"; }, kPatience))
        << tablet.media() << host.err();
    EXPECT_EQ(testing::httpRequest(port_, "GET", "/api/health").status, 200);

    EXPECT_TRUE(host.exitsOn(SIGTERM));
    EXPECT_TRUE(testing::endsOn(*again, SIGTERM));
}

// A session bus daemon that is stopped accepts connections and answers
// nothing. The host takes it for no bus: it serves, SIGTERM ends it with 0
// within the patience below, and a command that asks the bus answers with its
// error (sd-bus alone held the main thread 90 s in its handshake, and every
// command waited behind it).
TEST_F(ControlDeckMedia, AStoppedSessionBusIsNoBus) {
    ASSERT_TRUE(useOwnBus());
    // The lock asks logind first: on the same stopped daemon, never the machine's.
    environment_.set("DBUS_SYSTEM_BUS_ADDRESS", bus_->address());
    bus_->pauseDaemon(true);
    {
        // The media reads open the bus as the host starts.
        HostProcess host(CONTROL_DECK_BINARY, hostArguments());
        ASSERT_FALSE(pairingCode(host).empty());
        EXPECT_EQ(testing::httpRequest(port_, "GET", "/api/health").status, 200);
        host.signal(SIGTERM);
        EXPECT_TRUE(eventually([&] { return !alive(host.pid()); }, 20s)) << "still running 20 s after SIGTERM";
        EXPECT_EQ(host.waitForExit(), 0) << host.err();
    }
    {
        HostProcess host(CONTROL_DECK_BINARY, hostArguments());
        Tablet tablet(port_, pairingCode(host));
        EXPECT_TRUE(eventually([&] { return tablet.media()["title"].is_null(); }, kPatience)) << tablet.media();
        // Each answers (the client gives up after 30 s), and none locks anything.
        for (int i = 0; i < 2; ++i) {
            const int status = tablet.command({{"type", "lock_mac"}});
            EXPECT_NE(status, 0) << "no answer";
            EXPECT_NE(status, 200);
        }
        EXPECT_NE(tablet.command({{"type", "media_play_pause"}}), 0) << "no answer";
        EXPECT_TRUE(host.exitsOn(SIGTERM));
    }
    bus_->pauseDaemon(false);
}

TEST_F(ControlDeckMedia, CommandsReachMpv) {
    const std::string dir = folder_.path().string();
    ASSERT_EQ(makeTone(dir, "1", "First Tone", "440"), 0);
    ASSERT_EQ(makeTone(dir, "2", "Second Tone", "660"), 0);
    ASSERT_TRUE(useOwnBus());
    std::string error;
    auto mpv = testing::startMpv("'" + dir + "/1.mp3' '" + dir + "/2.mp3'", "--loop-playlist=inf", error);
    ASSERT_TRUE(mpv) << error;
    ASSERT_TRUE(eventually([] { return playerctl("status") == "Playing"; }));

    HostProcess host(CONTROL_DECK_BINARY, hostArguments());
    Tablet tablet(port_, pairingCode(host));
    ASSERT_TRUE(eventually([&] { return tablet.media()["title"] == playerctl("metadata xesam:title"); }, kPatience))
        << tablet.media() << host.err();

    EXPECT_EQ(tablet.command({{"type", "media_play_pause"}}), 200);
    EXPECT_TRUE(eventually([] { return playerctl("status") == "Paused"; }, kPatience));
    EXPECT_EQ(tablet.command({{"type", "media_play_pause"}}), 200);
    EXPECT_TRUE(eventually([] { return playerctl("status") == "Playing"; }, kPatience));

    for (const char* type : {"media_next", "media_previous"}) {
        const std::string before = playerctl("metadata xesam:title");
        ASSERT_FALSE(before.empty());
        EXPECT_EQ(tablet.command({{"type", type}}), 200);
        EXPECT_TRUE(eventually(
            [&] {
                const std::string now = playerctl("metadata xesam:title");
                return !now.empty() && now != before;
            },
            kPatience))
            << type;
    }

    // A seek shows at once and the playhead never runs back afterwards;
    // the track change's own pushes are over first.
    ASSERT_TRUE(eventually([&] { return tablet.media()["title"] == playerctl("metadata xesam:title"); }, kPatience));
    std::this_thread::sleep_for(1s);
    const auto pushedBefore = tablet.pushedMedia().size();
    const auto seekSent = std::chrono::steady_clock::now();
    EXPECT_EQ(tablet.command({{"type", "media_seek"}, {"position", 20}}), 200);
    // A push already on its way may come first; the seek's own follows, at
    // 20 or, read a moment later on a busy machine, no further on than mpv
    // can have played since the seek was sent.
    EXPECT_TRUE(eventually(
        [&] {
            const std::chrono::duration<double> since = std::chrono::steady_clock::now() - seekSent;
            const auto pushed = tablet.pushedMedia();
            for (auto i = pushedBefore; i < pushed.size(); ++i) {
                const double elapsed = pushed[i]["elapsed"].get<double>();
                if (elapsed > 19.9 && elapsed < 20.1 + since.count() && pushed[i]["elapsedKnown"] == true)
                    return true;
            }
            return false;
        },
        kPatience))
        << [&] {
               std::string seen;
               const auto pushed = tablet.pushedMedia();
               for (auto i = pushedBefore; i < pushed.size(); ++i)
                   seen += pushed[i].dump().substr(0, 200) + "\n";
               return seen;
           }();
    // mpv plays on from 20: on a loaded machine the reading comes seconds later.
    EXPECT_TRUE(eventually(
        [&] {
            const double position = std::stod(playerctl("position"));
            const std::chrono::duration<double> since = std::chrono::steady_clock::now() - seekSent;
            return position > 19.5 && position < 20.5 + since.count();
        },
        kPatience))
        << playerctl("position");
    double previous = tablet.media()["elapsed"];
    for (int sample = 0; sample < 20; ++sample) {
        std::this_thread::sleep_for(100ms);
        const double elapsed = tablet.media()["elapsed"];
        EXPECT_GE(elapsed, previous - 0.05) << sample;
        previous = elapsed;
    }

    // mpv keeps no like state: none is shown and the button stays off.
    EXPECT_EQ(tablet.command({{"type", "media_like"}, {"liked", true}}), 200);
    std::this_thread::sleep_for(1s);
    const Json media = tablet.media();
    EXPECT_FALSE(media.contains("liked")) << media;
    EXPECT_FALSE(media["likeSupported"].get<bool>()) << media;

    EXPECT_TRUE(host.exitsOn(SIGTERM));
    EXPECT_TRUE(testing::endsOn(*mpv, SIGTERM));
}

// A mock player records what it was asked: the transport methods by name,
// the seek by its track id and microseconds.
TEST_F(ControlDeckMedia, CommandsReachAMockPlayer) {
    ASSERT_TRUE(useOwnBus());
    std::string error;
    const auto templatePath = folder_.path() / "mock_player.py";
    std::ofstream(templatePath) << R"(import dbus
BUS_NAME = 'org.mpris.MediaPlayer2.Mock'
MAIN_OBJ = '/org/mpris/MediaPlayer2'
MAIN_IFACE = 'org.mpris.MediaPlayer2.Player'
SYSTEM_BUS = False
def load(mock, parameters):
    mock.AddProperties('org.mpris.MediaPlayer2', {'Identity': 'Mock', 'DesktopEntry': 'mock'})
    mock.AddProperties(MAIN_IFACE, {
        'PlaybackStatus': 'Playing', 'Rate': 1.0, 'Position': dbus.Int64(5000000),
        'Metadata': dbus.Dictionary({'mpris:trackid': dbus.ObjectPath('/t/1'), 'xesam:title': 'Mock',
                                     'xesam:artist': dbus.Array(['Maker'], signature='s'),
                                     'mpris:length': dbus.Int64(90000000)}, signature='sv')})
    mock.AddMethods(MAIN_IFACE, [(name, '', '', '') for name in
                                 ('Play', 'Pause', 'PlayPause', 'Stop', 'Next', 'Previous')] +
                                [('SetPosition', 'ox', '', ''), ('Seek', 'x', '', '')])
)";
    auto mock = process::ChildProcess::spawn("/usr/bin/python3",
                                             {"-m", "dbusmock", "--template", templatePath.string()}, error);
    ASSERT_TRUE(mock) << error;
    const std::string dbus =
        "dbus-send --session --print-reply --dest=org.mpris.MediaPlayer2.Mock "
        "/org/mpris/MediaPlayer2 ";
    ASSERT_TRUE(eventually([&] { return sh(dbus + "org.freedesktop.DBus.Mock.GetCalls").status == 0; }));

    HostProcess host(CONTROL_DECK_BINARY, hostArguments());
    Tablet tablet(port_, pairingCode(host));
    ASSERT_TRUE(eventually([&] { return tablet.media()["title"] == "Mock"; }, kPatience))
        << tablet.media() << host.err();
    for (const char* type : {"media_play_pause", "media_next", "media_previous"})
        EXPECT_EQ(tablet.command({{"type", type}}), 200);
    EXPECT_EQ(tablet.command({{"type", "media_seek"}, {"position", 20}}), 200);

    std::string calls;
    EXPECT_TRUE(eventually(
        [&] {
            calls = sh(dbus + "org.freedesktop.DBus.Mock.GetCalls").stdout;
            return calls.find("SetPosition") != std::string::npos;
        },
        kPatience))
        << calls;
    std::vector<std::string> methods;
    for (const char* method : {"\"PlayPause\"", "\"Next\"", "\"Previous\"", "\"SetPosition\""})
        if (calls.find(method) != std::string::npos) methods.push_back(method);
    EXPECT_EQ(methods.size(), 4u) << calls;
    EXPECT_LT(calls.find("\"PlayPause\""), calls.find("\"Next\"")) << calls;
    EXPECT_LT(calls.find("\"Next\""), calls.find("\"Previous\"")) << calls;
    const auto seek = calls.substr(calls.find("\"SetPosition\""));
    EXPECT_NE(seek.find("object path \"/t/1\""), std::string::npos) << seek;
    EXPECT_NE(seek.find("int64 20000000"), std::string::npos) << seek;

    EXPECT_TRUE(host.exitsOn(SIGTERM));
    EXPECT_TRUE(testing::endsOn(*mock, SIGTERM));
}

// A pause or play made outside the deck reaches the tablet as a state push
// as soon as the player announces it. The measured delays are printed; the
// bound asserted is only the test's patience (the watcher's own ticks would
// deliver within a tenth of a second too, so no timing tells the paths apart).
TEST_F(ControlDeckMedia, APlayerChangeIsPushedAtOnce) {
    const std::string dir = folder_.path().string();
    ASSERT_EQ(makeTone(dir, "1", "Tone", "440"), 0);
    ASSERT_TRUE(useOwnBus());
    std::string error;
    auto mpv = testing::startMpv("'" + dir + "/1.mp3'", "--loop-file=inf", error);
    ASSERT_TRUE(mpv) << error;
    ASSERT_TRUE(eventually([] { return playerctl("status") == "Playing"; }));

    HostProcess host(CONTROL_DECK_BINARY, hostArguments());
    Tablet tablet(port_, pairingCode(host));
    ASSERT_TRUE(
        eventually([&] { return tablet.media()["title"] == "Tone" && tablet.media()["playing"] == true; }, kPatience))
        << tablet.media() << host.err();

    // From playerctl's start (its own start-up included) and from its end
    // (the player has changed by then; a push may even come first).
    std::vector<double> delays, afterReturn;
    for (int round = 0; round < 10; ++round) {
        const bool pause = round % 2 == 0;
        // Whatever the last change pushed is over before the next one.
        std::this_thread::sleep_for(300ms);
        const auto from = tablet.pushedMedia().size();
        const auto sent = std::chrono::steady_clock::now();
        playerctl(pause ? "pause" : "play");
        const auto returned = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::time_point> arrived;
        EXPECT_TRUE(eventually(
            [&] {
                arrived = tablet.arrivalOf(from, [&](const Json& media) { return media["playing"] == !pause; });
                return arrived.has_value();
            },
            kPatience))
            << (pause ? "pause" : "play") << " " << round;
        if (!arrived) continue;
        delays.push_back(std::chrono::duration<double, std::milli>(*arrived - sent).count());
        afterReturn.push_back(std::chrono::duration<double, std::milli>(*arrived - returned).count());
    }
    ASSERT_FALSE(delays.empty());
    std::sort(delays.begin(), delays.end());
    std::sort(afterReturn.begin(), afterReturn.end());
    std::printf(
        "playerctl pause/play to state push, ms: from its start median %.1f max %.1f; "
        "from its return median %.1f max %.1f\n",
        delays[delays.size() / 2], delays.back(), afterReturn[afterReturn.size() / 2], afterReturn.back());

    EXPECT_TRUE(host.exitsOn(SIGTERM));
    EXPECT_TRUE(testing::endsOn(*mpv, SIGTERM));
}

// A player that answers late: each pushed playhead, brought forward from the
// moment it names to the moment the tablet reads it, is the player's own
// position within the player's answer time. Meanwhile the watcher starts
// again (as after its end, or when it started late on a busy machine): a
// new reader, which the player answers late too, never pushes that nothing
// plays.
TEST_F(ControlDeckMedia, ASlowPlayersPlayheadIsPushedWhereItIs) {
    ASSERT_TRUE(useOwnBus());
    for (const double answerDelay : {0.05, 0.3}) {
        SCOPED_TRACE(answerDelay);
        const double started = testing::TestPlayer::monotonicSeconds();
        std::string error;
        auto player = testing::TestPlayer::start(
            "slow", {"--delay", std::to_string(answerDelay), "--started", std::to_string(started)}, error);
        ASSERT_TRUE(player) << error;
        HostProcess host(CONTROL_DECK_BINARY, hostArguments());
        Tablet tablet(port_, pairingCode(host));
        ASSERT_TRUE(eventually(
            [&] {
                const auto pushed = tablet.pushedMedia();
                return !pushed.empty() && pushed.back()["title"] == "Test Song" && pushed.back()["playing"] == true;
            },
            kPatience))
            << tablet.media() << host.err();

        const auto from = tablet.pushedMedia().size();
        const auto watcher = [&] {
            return sh("pgrep -P " + std::to_string(host.pid()) + " -f 'mirabeck --watch'").stdout;
        };
        std::string first, second;
        ASSERT_TRUE(eventually([&] { return !(first = watcher()).empty(); }, kPatience)) << host.err();
        ASSERT_EQ(::kill(std::stoi(first), SIGKILL), 0);
        ASSERT_TRUE(eventually([&] { return !(second = watcher()).empty() && second != first; }, kPatience))
            << host.err();

        // Ten seconds of playing from the new watcher's start, pushed as the
        // host pushes (at least on its 2.5 s poll).
        const auto until = std::chrono::steady_clock::now() + 10s;
        ASSERT_TRUE(eventually(
            [&] {
                const auto arrivals = tablet.arrivals();
                return arrivals.size() > from + 2 && arrivals.back() >= until;
            },
            kPatience));
        // Wall time less monotonic time, for the pushes' "elapsedAt".
        const double wallLead =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
            testing::TestPlayer::monotonicSeconds();
        const auto pushed = tablet.pushedMedia();
        const auto arrivals = tablet.arrivals();
        for (auto i = from; i < pushed.size(); ++i) {
            const Json& media = pushed[i];
            ASSERT_EQ(media["playing"], true) << "push " << i - from << ": " << media << "\nthe host's standard error:\n"
                                              << host.err();
            const double read = std::chrono::duration<double>(arrivals[i].time_since_epoch()).count();
            const double implied =
                media["elapsed"].get<double>() + (read + wallLead - media["elapsedAt"].get<double>() / 1000);
            EXPECT_NEAR(implied, read - started, answerDelay + 0.04)
                << "push " << i - from << ": " << media << "\nthe host's standard error:\n" << host.err();
        }
        EXPECT_TRUE(host.exitsOn(SIGTERM));
    }
}

// A player that never answers stays on the bus beside the user's. When the
// user's player stops, and when it quits, tablets are told that nothing
// plays: also after the bus refused the scans that went out while both
// readers (the host's own and its watcher) still waited for the silent
// player's first answer, which they then ask for again over their new
// connections. The times to the push are printed; the bound asserted is
// only the test's patience.
TEST_F(ControlDeckMedia, AStoppedOrQuitPlayerIsGoneBesideASilentOne) {
    ASSERT_TRUE(useOwnBus());
    const auto asked = folder_.path() / "silent.log";
    std::string error;
    auto silent = testing::TestPlayer::start("silent", {"--silent", "--log", asked.string()}, error);
    ASSERT_TRUE(silent) << error;
    HostProcess host(CONTROL_DECK_BINARY, hostArguments());
    Tablet tablet(port_, pairingCode(host));
    const auto askedBy = [&](pid_t pid) {
        std::ifstream in(asked);
        const std::string line = "unanswered Get PlaybackStatus from " + std::to_string(pid);
        for (std::string each; std::getline(in, each);)
            if (each == line) return true;
        return false;
    };
    std::vector<pid_t> watchers;
    ASSERT_TRUE(eventually(
        [&] {
            watchers = childrenNamed(host.pid(), "mirabeck");
            return askedBy(host.pid()) && watchers.size() == 1 && askedBy(watchers[0]);
        },
        kPatience))
        << testing::readFile(asked) << host.err();

    ASSERT_TRUE(bus_->refuseBusMethod("ListNames"));
    const std::string user = "org.mpris.MediaPlayer2.user";
    ASSERT_TRUE(bus_->startMock({"--session", user, "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player"}, user,
                                folder_.path() / "user.log"));
    const auto setProperties = [&](const std::string& call) {
        return sh("busctl --address='" + bus_->address() + "' call " + user +
                  " /org/mpris/MediaPlayer2 org.freedesktop.DBus.Mock " + call)
            .status;
    };
    ASSERT_EQ(setProperties("AddProperties 'sa{sv}' org.mpris.MediaPlayer2.Player 3 PlaybackStatus s Playing "
                            "Position x 2000000 Metadata 'a{sv}' 1 xesam:title s 'User Song'"),
              0);
    ASSERT_TRUE(eventually([&] { return host.err().find("the bus failed") != std::string::npos; }, kPatience))
        << host.err();
    ASSERT_TRUE(bus_->allowBusMethods());

    const auto showsTheUsersTrack = [&] {
        const auto pushed = tablet.pushedMedia();
        return !pushed.empty() && pushed.back()["title"] == "User Song" && pushed.back()["playing"] == true;
    };
    const auto goneAfter = [&](const char* what, const std::function<void()>& act) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(eventually(showsTheUsersTrack, kPatience)) << tablet.media() << host.err();
        const auto from = tablet.pushedMedia().size();
        const auto acted = std::chrono::steady_clock::now();
        act();
        std::optional<std::chrono::steady_clock::time_point> gone;
        EXPECT_TRUE(eventually(
            [&] {
                gone = tablet.arrivalOf(from, [](const Json& media) { return media["title"].is_null(); });
                return gone.has_value();
            },
            kPatience))
            << tablet.media() << "\nthe host's standard error:\n"
            << host.err();
        if (gone)
            std::printf("the user's player %s: gone from the tablet after %.0f ms\n", what,
                        std::chrono::duration<double, std::milli>(*gone - acted).count());
    };
    goneAfter("stops", [&] {
        EXPECT_EQ(setProperties("UpdateProperties 'sa{sv}' org.mpris.MediaPlayer2.Player 1 PlaybackStatus s Stopped"),
                  0);
    });
    EXPECT_EQ(setProperties("UpdateProperties 'sa{sv}' org.mpris.MediaPlayer2.Player 1 PlaybackStatus s Playing"), 0);
    goneAfter("quits", [&] {
        const auto owner = bus_->send({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:" + user});
        const auto at = owner ? owner->find("uint32 ") : std::string::npos;
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(::kill(static_cast<pid_t>(std::atoi(owner->c_str() + at + 7)), SIGTERM), 0);
    });
    EXPECT_TRUE(host.exitsOn(SIGTERM));
}

// With no player to take them, the transport commands become media keys
// pressed and released on the display, as a program watching the root
// window sees them.
TEST_F(ControlDeckMedia, WithoutAPlayerCommandsPressMediaKeys) {
    std::string error;
    auto bus = testing::PrivateBus::start(error);
    ASSERT_TRUE(bus) << error;
    auto xvfb = testing::XvfbServer::start(320, 240, error);
    ASSERT_TRUE(xvfb) << error;
    testing::ScopedEnvironment environment;
    environment.set("DBUS_SESSION_BUS_ADDRESS", bus->address());
    environment.set("DISPLAY", xvfb->display());
    auto xev = process::ChildProcess::spawn("/usr/bin/stdbuf", {"-oL", "xev", "-root", "-event", "keyboard"}, error);
    ASSERT_TRUE(xev) << error;
    std::string seen;
    auto read = [&] {
        xev->pump(50ms, [&](process::ChildProcess::Stream stream, const char* data, std::size_t size) {
            if (stream == process::ChildProcess::Stream::out) seen.append(data, size);
        });
    };
    // xev listens once a key of our own shows.
    ASSERT_TRUE(eventually([&] {
        sh("xdotool key F1");
        read();
        return seen.find("F1)") != std::string::npos;
    })) << seen;

    HostProcess host(CONTROL_DECK_BINARY, hostArguments());
    Tablet tablet(port_, pairingCode(host));
    for (const char* type : {"media_play_pause", "media_next", "media_previous"})
        EXPECT_EQ(tablet.command({{"type", type}}), 200) << type;

    // The events of xev's report, as "KeyPress XF86AudioPlay" and so on.
    auto events = [&] {
        std::vector<std::string> found;
        std::istringstream lines(seen);
        std::string line, kind;
        while (std::getline(lines, line)) {
            if (line.rfind("KeyPress event", 0) == 0 || line.rfind("KeyRelease event", 0) == 0)
                kind = line.substr(0, line.find(' '));
            const auto keysym = line.find("(keysym ");
            if (keysym == std::string::npos || kind.empty()) continue;
            const auto name = line.find(", ", keysym) + 2;
            const std::string key = line.substr(name, line.find(')', name) - name);
            if (key.rfind("XF86Audio", 0) == 0) found.push_back(kind + " " + key);
            kind.clear();
        }
        return found;
    };
    const std::vector<std::string> expected = {"KeyPress XF86AudioPlay", "KeyRelease XF86AudioPlay",
                                               "KeyPress XF86AudioNext", "KeyRelease XF86AudioNext",
                                               "KeyPress XF86AudioPrev", "KeyRelease XF86AudioPrev"};
    EXPECT_TRUE(eventually(
        [&] {
            read();
            return events().size() >= expected.size();
        },
        kPatience))
        << seen;
    EXPECT_EQ(events(), expected) << seen;

    EXPECT_TRUE(host.exitsOn(SIGTERM));
    EXPECT_TRUE(testing::endsOn(*xev, SIGTERM));
}

TEST_F(ControlDeckMedia, RunsWithoutASessionBus) {
    testing::ScopedEnvironment environment;
    environment.unset("DBUS_SESSION_BUS_ADDRESS");
    environment.set("XDG_RUNTIME_DIR", folder_.path().string());
    HostProcess host(CONTROL_DECK_BINARY, hostArguments());
    Tablet tablet(port_, pairingCode(host));
    // Refreshes run and find nothing to read.
    ASSERT_TRUE(eventually([&] { return host.err().find("[deck] MediaRemote symbols missing") != std::string::npos; },
                           kPatience));
    const Json media = tablet.media();
    EXPECT_TRUE(media["title"].is_null()) << media;
    EXPECT_FALSE(media["playing"].get<bool>());
    EXPECT_TRUE(host.exitsOn(SIGTERM));
}

}  // namespace
}  // namespace veltrane
