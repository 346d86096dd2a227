/*
 * Drives the logind, screen saver and notification wrappers against a private bus daemon whose
 * address the fixture puts in both the system and session variables, so every wrapper reaches that
 * one daemon. Mock services started on it record each call they receive in a log file in a
 * per-test temporary folder, and tests poll that log for the expected line. Cases cover an empty
 * bus, a mock before and after a method or session is added, an address with no bus behind it, and
 * a daemon paused mid-test, where each call must fail within a bound.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <utility>

#include "platform/dbus/Logind.h"
#include "platform/dbus/Notifications.h"
#include "platform/dbus/ScreenSaver.h"
#include "platform/system/TemporaryFolder.h"
#include "tests/support/Eventually.h"
#include "tests/support/Files.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/XvfbServer.h"

using namespace veltrane;
namespace fs = std::filesystem;

class DesktopBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = sys::TemporaryFolder::create("bus-test-");
        ASSERT_TRUE(folder_);
        std::string error;
        bus_ = veltrane::testing::PrivateBus::start(error);
        ASSERT_TRUE(bus_) << error;
        // Both variables name the same daemon, so system-bus wrappers (logind) and session-bus
        // ones (screen saver, notifications) all meet the mocks started on it.
        system_.emplace("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str());
        session_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str());
    }

    fs::path log(const std::string& name) const { return folder_->path() / name; }

    // Polled with eventually rather than read once, since the log is written by the mock's own
    // process and may lag the call's return.
    bool logged(const std::string& name, const std::string& text) const {
        return veltrane::testing::eventually([&] { return veltrane::testing::readFile(log(name)).find(text) != std::string::npos; });
    }

    // Members are destroyed in reverse order: the variables first, then the bus, then the folder
    // holding the logs.
    std::optional<sys::TemporaryFolder> folder_;
    std::unique_ptr<veltrane::testing::PrivateBus> bus_;
    std::optional<veltrane::testing::ScopedVariable> system_, session_;
};

TEST_F(DesktopBusTest, NothingAnswersOnAnEmptyBus) {
    EXPECT_FALSE(dbus::Logind::lockSession());
    // Each wrapper reports a missing service as false; a throw would fail the expectation too.
    EXPECT_FALSE(dbus::Logind::setBrightness("backlight", "panel", 5));
    EXPECT_FALSE(dbus::ScreenSaver::lock());
}

TEST_F(DesktopBusTest, LogindLocksAndSetsBrightnessOnTheAutoSession) {
    ASSERT_TRUE(bus_->startMock({"--template", "logind"}, "org.freedesktop.login1", log("logind.log")));
    EXPECT_TRUE(dbus::Logind::lockSession());
    EXPECT_TRUE(logged("logind.log", "LockSession \"auto\""));

    // setBrightness acts on the session object, which exists only after addLogindSession creates
    // "auto", so the first call fails and the second succeeds.
    EXPECT_FALSE(dbus::Logind::setBrightness("backlight", "panel", 5)) << "no such session yet";
    ASSERT_TRUE(bus_->addLogindSession("auto"));
    EXPECT_TRUE(dbus::Logind::setBrightness("backlight", "panel", 1234));
    EXPECT_TRUE(logged("logind.log", "SetBrightness \"backlight\" \"panel\" 1234"));
}

TEST_F(DesktopBusTest, ScreenSaverLock) {
    ASSERT_TRUE(bus_->startMock({"--session", "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                 "org.freedesktop.ScreenSaver"},
                                "org.freedesktop.ScreenSaver", log("saver.log")));
    EXPECT_FALSE(dbus::ScreenSaver::lock()) << "the mock has no Lock method yet";
    // AddMethod takes interface, name, in- and out-signature and code; the empty last three make
    // Lock take and return nothing.
    ASSERT_TRUE(bus_->send({"--dest=org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                            "org.freedesktop.DBus.Mock.AddMethod", "string:org.freedesktop.ScreenSaver", "string:Lock",
                            "string:", "string:", "string:"}));
    EXPECT_TRUE(dbus::ScreenSaver::lock());
    EXPECT_TRUE(logged("saver.log", "Lock"));
}

TEST_F(DesktopBusTest, NotifySendsSummaryAndBody) {
    ASSERT_TRUE(bus_->startMock({"--template", "notification_daemon"}, "org.freedesktop.Notifications",
                                log("notify.log")));
    EXPECT_TRUE(dbus::Notifications::notify("Veltrane", "Timer finished", "Tea “green”"));
    // The logged Notify carries the app name, a replaces id of 0 and an empty icon before summary
    // and body; the non-ASCII quotes show the body passes through unchanged.
    EXPECT_TRUE(logged("notify.log", "Notify \"Veltrane\" 0 \"\" \"Timer finished\" \"Tea “green”\""));
}

TEST(DesktopBusWithoutBus, EverythingFails) {
    // A socket path under a folder that does not exist fails to connect at once, with no daemon
    // needed.
    veltrane::testing::ScopedVariable system("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    veltrane::testing::ScopedVariable session("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    EXPECT_FALSE(dbus::Logind::lockSession());
    EXPECT_FALSE(dbus::ScreenSaver::lock());
    EXPECT_FALSE(dbus::Notifications::notify("Veltrane", "Timer finished", "x"));
}

// A bus daemon that is stopped accepts connections and answers nothing: every
// call gives up as without a bus, each well inside a command's time (sd-bus
// alone waited 90 s for the handshake).
TEST_F(DesktopBusTest, AStoppedBusIsNoBus) {
    ASSERT_TRUE(bus_->startMock({"--template", "logind"}, "org.freedesktop.login1", log("logind.log")));
    ASSERT_TRUE(dbus::Logind::lockSession()) << "the bus answers before it is stopped";
    // The inhibit call counts as success on a non-negative result and take on a non-null handle,
    // so each lambda reduces its wrapper to one boolean.
    const std::pair<const char*, std::function<bool()>> calls[] = {
        {"Logind::lockSession", [] { return dbus::Logind::lockSession(); }},
        {"Logind::inhibit", [] { return dbus::Logind::inhibit("idle", "test", "test", "block") >= 0; }},
        {"ScreenSaver::lock", [] { return dbus::ScreenSaver::lock(); }},
        {"ScreenSaverInhibition::take", [] { return dbus::ScreenSaverInhibition::take("test", "test") != nullptr; }},
        {"Notifications::notify", [] { return dbus::Notifications::notify("Veltrane", "Timer finished", "x"); }},
    };
    // Paused only after the warm-up call, so the calls below meet a daemon that accepts
    // connections and stays silent rather than one that is absent.
    bus_->pauseDaemon(true);
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(call());
        // The 20 s bound sits well under sd-bus's own waits, so passing means each wrapper bounds
        // the wait itself.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "a hang, not a bound";
    }
    // Resuming and calling again shows the pause alone caused the failures, leaving the wrappers
    // able to connect anew.
    bus_->pauseDaemon(false);
    EXPECT_TRUE(dbus::Logind::lockSession()) << "the bus is back";
}
