// The session's screen saver held off while a stream runs: through the
// session bus's ScreenSaver service (a python-dbusmock one on a private bus)
// when it answers, else through the X server's own saver (Xvfb).
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/scrnsaver.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/desktop/ScreenSaverInhibitor.h"
#include "platform/system/TemporaryFolder.h"
#include "tests/support/Eventually.h"
#include "tests/support/Files.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/XvfbServer.h"

using namespace veltrane;
using Through = desktop::ScreenSaverInhibitor::Through;

namespace {

constexpr const char* kReason = "Streaming a display to an Android tablet";

class ScreenSaverInhibitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = sys::TemporaryFolder::create("saver-test-");
        ASSERT_TRUE(folder_);
        std::string error;
        bus_ = veltrane::testing::PrivateBus::start(error);
        ASSERT_TRUE(bus_) << error;
        session_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str());
        display_ = veltrane::testing::XvfbDisplay::start(320, 240, error);
        ASSERT_TRUE(display_) << error;
    }

    // A ScreenSaver service that answers Inhibit with cookie 42.
    bool startService() {
        if (!bus_->startMock({"--session", "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                              "org.freedesktop.ScreenSaver"},
                             "org.freedesktop.ScreenSaver", log()))
            return false;
        auto method = [&](const char* name, const char* in, const char* out, const char* code) {
            return bus_
                ->send({"--dest=org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                        "org.freedesktop.DBus.Mock.AddMethod", "string:org.freedesktop.ScreenSaver",
                        std::string("string:") + name, std::string("string:") + in, std::string("string:") + out,
                        std::string("string:") + code})
                .has_value();
        };
        return method("Inhibit", "ss", "u", "ret = dbus.UInt32(42)") && method("UnInhibit", "u", "", "");
    }
    std::filesystem::path log() const { return folder_->path() / "saver.log"; }
    std::string logText() const { return veltrane::testing::readFile(log()); }

    // Connections on the private bus (unique names).
    int busConnections() const {
        const auto reply =
            bus_->send({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"});
        int count = 0;
        for (std::size_t at = reply ? reply->find("\":") : std::string::npos; at != std::string::npos;
             at = reply->find("\":", at + 1))
            ++count;
        return count;
    }
    // Clients connected to the X server.
    static int xClients() {
        Display* display = XOpenDisplay(nullptr);
        if (!display) return -1;
        int count = 0;
        XResClient* clients = nullptr;
        if (!XResQueryClients(display, &count, &clients)) count = -1;
        if (clients) XFree(clients);
        XCloseDisplay(display);
        return count - 1;  // less this one
    }

    std::optional<sys::TemporaryFolder> folder_;
    std::unique_ptr<veltrane::testing::PrivateBus> bus_;
    std::optional<veltrane::testing::ScopedVariable> session_;
    std::unique_ptr<veltrane::testing::XvfbDisplay> display_;
};

TEST_F(ScreenSaverInhibitorTest, TheSessionServiceIsInhibitedOnAConnectionHeldUntilRelease) {
    ASSERT_TRUE(startService());
    const int connections = busConnections();
    const int clients = xClients();
    auto inhibitor = desktop::ScreenSaverInhibitor::take("Veltrane", kReason);
    ASSERT_TRUE(inhibitor);
    EXPECT_EQ(inhibitor->through(), Through::sessionService);
    EXPECT_NE(logText().find(std::string("Inhibit \"Veltrane\" \"") + kReason + "\""), std::string::npos) << logText();
    // Services drop a cookie whose connection closes: it stays open.
    EXPECT_EQ(busConnections(), connections + 1);
    EXPECT_EQ(xClients(), clients) << "the X server's saver is left alone";
    EXPECT_EQ(logText().find("UnInhibit"), std::string::npos);

    inhibitor.reset();
    EXPECT_NE(logText().find("UnInhibit 42"), std::string::npos) << logText();
    EXPECT_TRUE(veltrane::testing::eventually([&] { return busConnections() == connections; }));
}

TEST_F(ScreenSaverInhibitorTest, WithoutAServiceTheXServersSaverIsSuspendedWhileHeld) {
    using Clock = std::chrono::steady_clock;
    const std::unique_ptr<Display, int (*)(Display*)> connection(XOpenDisplay(nullptr), XCloseDisplay);
    ASSERT_TRUE(connection);
    Display* display = connection.get();
    // Xvfb has no input to reset the idle time: a one-second saver comes on by itself.
    XSetScreenSaver(display, 1, 0, DontPreferBlanking, AllowExposures);
    auto idleFromNow = [&] {
        XForceScreenSaver(display, ScreenSaverReset);
        XSync(display, False);
        return Clock::now();
    };
    auto saverState = [&] {
        XScreenSaverInfo info{};
        return XScreenSaverQueryInfo(display, DefaultRootWindow(display), &info) ? info.state : -1;
    };

    // Unheld, the saver comes on; how long that took here and now bounds the held run below.
    const auto unheldFrom = idleFromNow();
    ASSERT_TRUE(veltrane::testing::eventually([&] { return saverState() == ScreenSaverOn; }));
    const auto unheldToOn = Clock::now() - unheldFrom;

    const int clients = xClients();
    ASSERT_GE(clients, 0);
    auto inhibitor = desktop::ScreenSaverInhibitor::take("Veltrane", kReason);
    ASSERT_TRUE(inhibitor);
    EXPECT_EQ(inhibitor->through(), Through::xServer);
    // The server ends a suspension with its client's connection: it stays open.
    EXPECT_EQ(xClients(), clients + 1);
    // Held, it stays off for three times as long as it took to come on unheld (and 3 s at least).
    const auto heldFrom = idleFromNow();
    const auto heldFor = std::max<Clock::duration>(3 * unheldToOn, std::chrono::seconds(3));
    int state = saverState();
    while (state == ScreenSaverOff && Clock::now() - heldFrom < heldFor) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state = saverState();
    }
    EXPECT_EQ(state, ScreenSaverOff)
        << "after " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - heldFrom).count()
        << " ms held; unheld it came on after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(unheldToOn).count() << " ms";

    // Released, it comes on again and the connection is gone.
    inhibitor.reset();
    EXPECT_TRUE(veltrane::testing::eventually([&] { return saverState() == ScreenSaverOn; }));
    EXPECT_TRUE(veltrane::testing::eventually([&] { return xClients() == clients; }));
}

TEST_F(ScreenSaverInhibitorTest, NothingToHoldWithoutServiceOrDisplay) {
    display_.reset();
    veltrane::testing::ScopedVariable noDisplay("DISPLAY", ":9999");
    EXPECT_FALSE(desktop::ScreenSaverInhibitor::take("Veltrane", kReason));
}

}  // namespace
