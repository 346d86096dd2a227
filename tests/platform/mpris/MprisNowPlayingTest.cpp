// The MPRIS binding against python-dbusmock players on a private bus.
#include "platform/mpris/MprisNowPlaying.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <sstream>

#include "platform/process/Shell.h"
#include "tests/support/Eventually.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDirectory.h"

using namespace veltrane;
using namespace std::chrono_literals;
using mpris::MprisNowPlaying;
namespace info = mpris::info;

namespace {

class MprisBus : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        bus_ = veltrane::testing::PrivateBus::start(error);
        ASSERT_TRUE(bus_) << error;
        environment_.set("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    }

    // A player named org.mpris.MediaPlayer2.<name> with that status and title.
    void addPlayer(const std::string& name, const std::string& status, const std::string& title) {
        const std::string bus = "org.mpris.MediaPlayer2." + name;
        ASSERT_TRUE(bus_->startMock({"--session", bus, "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player"}, bus,
                                    logs_.path() / (name + ".log")));
        ASSERT_EQ(busctl(bus, "AddProperties 'sa{sv}' org.mpris.MediaPlayer2.Player 3 PlaybackStatus s " + status +
                                  " Position x 2000000 Metadata 'a{sv}' 1 xesam:title s '" + title + "'"),
                  0);
    }
    void setStatus(const std::string& name, const std::string& status) {
        ASSERT_EQ(busctl("org.mpris.MediaPlayer2." + name,
                         "UpdateProperties 'sa{sv}' org.mpris.MediaPlayer2.Player 1 PlaybackStatus s " + status),
                  0);
    }
    int busctl(const std::string& destination, const std::string& call) {
        return process::Shell::run("/bin/sh",
                                   {"-c", "busctl --address='" + bus_->address() + "' call " + destination +
                                              " /org/mpris/MediaPlayer2 org.freedesktop.DBus.Mock " + call},
                                   30)
            .status;
    }
    // The unique names on the bus of this process's connections, asked of the
    // bus itself (busctl's listing has named none on a fresh system).
    std::set<std::string> ourConnections() {
        std::set<std::string> names;
        const auto listed = bus_->send({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus.ListNames"});
        if (!listed) return names;
        std::istringstream lines(*listed);
        for (std::string line; std::getline(lines, line);) {
            const auto at = line.find("string \":");
            if (at == std::string::npos) continue;
            const std::string name = line.substr(at + 8, line.rfind('"') - at - 8);
            const auto owner = bus_->send({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:" + name});
            const auto value = owner ? owner->find("uint32 ") : std::string::npos;
            if (value != std::string::npos && std::atol(owner->c_str() + value + 7) == ::getpid()) names.insert(name);
        }
        return names;
    }
    static std::string title(const mpris::NowPlayingReading& reading) {
        if (!reading.info) return "";
        auto it = reading.info->find(info::kTitle);
        return it == reading.info->end() ? "" : std::get<std::string>(it->second);
    }

    std::unique_ptr<veltrane::testing::PrivateBus> bus_;
    veltrane::testing::ScopedEnvironment environment_;
    veltrane::testing::TempDirectory logs_;
};

}  // namespace

TEST_F(MprisBus, NothingWithoutPlayers) {
    auto service = MprisNowPlaying::connect();
    ASSERT_TRUE(service);
    const auto reading = service->read(350ms);
    EXPECT_FALSE(reading.info);
    EXPECT_FALSE(reading.playing);
    EXPECT_EQ(service->nowPlayingPID(350ms), 0);
}

TEST_F(MprisBus, ThePlayerThatLastStartedPlayingIsNowPlaying) {
    addPlayer("first", "Playing", "One");
    addPlayer("second", "Paused", "Two");
    addPlayer("playerctld", "Playing", "Mirror");  // the proxy never counts
    auto service = MprisNowPlaying::connect();
    ASSERT_TRUE(service);
    std::atomic<int> changes{0};
    service->registerForNotifications([&] { ++changes; });

    auto reading = service->read(350ms);
    EXPECT_EQ(title(reading), "One");
    EXPECT_TRUE(reading.playing);
    EXPECT_EQ(reading.info->count(info::kElapsedTime), 1u);

    setStatus("second", "Playing");
    ASSERT_TRUE(veltrane::testing::eventually([&] { return changes > 0; }));
    // The notice may be an earlier signal's: the choice follows once the
    // change itself has come in.
    EXPECT_TRUE(veltrane::testing::eventually([&] { return title(service->read(350ms)) == "Two"; }))
        << "the one that most recently became Playing";

    setStatus("second", "Paused");
    EXPECT_TRUE(veltrane::testing::eventually([&] { return title(service->read(350ms)) == "One"; }));

    setStatus("first", "Stopped");
    EXPECT_TRUE(veltrane::testing::eventually([&] {
        auto now = service->read(350ms);
        return title(now) == "Two" && !now.playing;
    })) << "then the paused one";

    // The pid of the now-playing player, and the application behind it.
    const auto pid = service->nowPlayingPID(350ms);
    ASSERT_TRUE(pid && *pid > 0);
    const auto application = service->runningApplication(*pid);
    ASSERT_TRUE(application);
    EXPECT_EQ(application->bundleId, "second");
    EXPECT_FALSE(service->runningApplication(*pid + 100000));
}

// The pid is asked for once per player; a player that ends and comes back
// under the same name is a new process, asked for again.
TEST_F(MprisBus, APlayerBackUnderItsNameIsAskedForItsNewPid) {
    addPlayer("again", "Playing", "One");
    auto service = MprisNowPlaying::connect();
    ASSERT_TRUE(service);
    service->registerForNotifications([] {});
    const auto first = service->nowPlayingPID(350ms);
    ASSERT_TRUE(first && *first > 0);
    EXPECT_EQ(service->nowPlayingPID(350ms), first);

    ASSERT_EQ(::kill(*first, SIGTERM), 0);  // the mock this test started
    ASSERT_TRUE(veltrane::testing::eventually([&] { return service->nowPlayingPID(350ms) == 0; }));
    addPlayer("again", "Playing", "Two");
    std::optional<std::int32_t> second;
    ASSERT_TRUE(veltrane::testing::eventually([&] {
        second = service->nowPlayingPID(350ms);
        return second && *second > 0;
    }));
    EXPECT_NE(second, first);
    EXPECT_EQ(title(service->read(350ms)), "Two");
}

// A bus that answers later than a reading's deadline (a busy machine) is slow,
// not gone: that reading finds nothing, and the next ones go on over the same
// connections instead of opening new ones under the same deadline.
TEST_F(MprisBus, ABusSlowerThanTheDeadlineKeepsItsConnections) {
    addPlayer("first", "Playing", "One");
    auto service = MprisNowPlaying::connect();
    ASSERT_TRUE(service);
    std::atomic<int> changes{0};
    service->registerForNotifications([&] { ++changes; });
    ASSERT_EQ(title(service->read(350ms)), "One");
    const auto before = ourConnections();
    ASSERT_FALSE(before.empty());

    addPlayer("second", "Paused", "Two");  // the next reading asks the bus for its names again
    ASSERT_TRUE(veltrane::testing::eventually([&] { return changes > 0; }));
    bus_->pauseDaemon(true);
    EXPECT_FALSE(service->read(100ms).info);
    bus_->pauseDaemon(false);

    ASSERT_TRUE(veltrane::testing::eventually([&] { return title(service->read(350ms)) == "One"; }));
    const auto after = ourConnections();
    for (const auto& name : before) EXPECT_EQ(after.count(name), 1u) << name << " was closed";
}

// A player listed while it cannot answer (busy, or still starting) is asked
// again later, although no signal comes to say so.
TEST_F(MprisBus, APlayerThatDidNotAnswerWhenListedIsAskedAgain) {
    auto service = MprisNowPlaying::connect();
    ASSERT_TRUE(service);
    std::atomic<int> changes{0};
    service->registerForNotifications([&] { ++changes; });
    EXPECT_FALSE(service->read(350ms).info);

    addPlayer("late", "Playing", "Late");
    ASSERT_TRUE(veltrane::testing::eventually([&] { return changes > 0; }));
    const auto owner =
        bus_->send({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.mpris.MediaPlayer2.late"});
    ASSERT_TRUE(owner);
    const auto at = owner->find("uint32 ");  // the reply's one value
    ASSERT_NE(at, std::string::npos) << *owner;
    const pid_t pid = static_cast<pid_t>(std::atoi(owner->c_str() + at + 7));
    ASSERT_GT(pid, 0) << *owner;
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    EXPECT_FALSE(service->read(100ms).info);
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    EXPECT_TRUE(veltrane::testing::eventually([&] { return title(service->read(350ms)) == "Late"; }));
}

TEST(MprisNowPlaying, NoSessionBus) {
    veltrane::testing::TempDirectory runtime;
    veltrane::testing::ScopedEnvironment environment;
    environment.unset("DBUS_SESSION_BUS_ADDRESS");
    environment.set("XDG_RUNTIME_DIR", runtime.path().string());
    EXPECT_EQ(MprisNowPlaying::sessionBusAddress(), std::nullopt);
    EXPECT_FALSE(MprisNowPlaying::connect());
    environment.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime.path() / "none").string());
    EXPECT_FALSE(MprisNowPlaying::connect());
}
