// Bus connections with a deadline, against a private dbus-daemon: running,
// stopped (it accepts and says nothing), and gone.
#include "platform/dbus/BusConnection.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <optional>
#include <string>

#include "tests/support/PrivateBus.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDirectory.h"

using namespace veltrane;
using dbus::BusConnection;
using Clock = std::chrono::steady_clock;

namespace {

// Far above the handshake's time, far below sd-bus's own 90 s.
constexpr auto kPatience = std::chrono::seconds(20);

std::string busId(sdbus::IConnection& connection) {
    auto bus = sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    std::string id;
    bus->callMethod("GetId").onInterface("org.freedesktop.DBus").storeResultsTo(id);
    return id;
}

}  // namespace

class BusConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        bus_ = veltrane::testing::PrivateBus::start(error);
        ASSERT_TRUE(bus_) << error;
    }
    void TearDown() override {
        if (bus_) bus_->pauseDaemon(false);
    }

    std::unique_ptr<veltrane::testing::PrivateBus> bus_;
    veltrane::testing::TempDirectory folder_;
};

TEST_F(BusConnectionTest, OpensARunningBusWhoseCallsAnswer) {
    EXPECT_TRUE(BusConnection::answers(bus_->address(), BusConnection::handshakeDeadline()));
    auto connection = BusConnection::openSession(bus_->address());
    ASSERT_TRUE(connection);
    EXPECT_FALSE(busId(*connection).empty());

    veltrane::testing::ScopedEnvironment environment;
    environment.set("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    environment.set("DBUS_SYSTEM_BUS_ADDRESS", bus_->address());
    for (const auto bus : {dbus::Bus::session, dbus::Bus::system}) {
        auto opened = BusConnection::open(bus);
        ASSERT_TRUE(opened);
        EXPECT_FALSE(busId(*opened).empty());
    }
}

// Each of these is no bus, said within the deadline.
TEST_F(BusConnectionTest, ABusThatDoesNotAnswerIsNoBus) {
    const std::string nobody = "unix:path=" + (folder_.path() / "nobody").string();
    bus_->pauseDaemon(true);
    struct Case {
        const char* name;
        std::string address;
    };
    const Case cases[] = {
        {"a stopped daemon", bus_->address()},
        {"a stopped daemon by its listening path", bus_->listenAddress()},
        {"a socket nobody listens at", nobody},
        {"nobody first, then the stopped daemon", nobody + ";" + bus_->listenAddress()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto start = Clock::now();
        EXPECT_FALSE(BusConnection::answers(c.address, BusConnection::handshakeDeadline()));
        EXPECT_THROW(BusConnection::openSession(c.address), sdbus::Error);
        EXPECT_LT(Clock::now() - start, kPatience) << "a hang, not a bound";

        veltrane::testing::ScopedEnvironment environment;
        environment.set("DBUS_SESSION_BUS_ADDRESS", c.address);
        environment.set("DBUS_SYSTEM_BUS_ADDRESS", c.address);
        for (const auto bus : {dbus::Bus::session, dbus::Bus::system}) {
            start = Clock::now();
            EXPECT_THROW(BusConnection::open(bus), sdbus::Error);
            EXPECT_LT(Clock::now() - start, kPatience) << "a hang, not a bound";
        }
    }
    // Continued, the same daemon is a bus again.
    bus_->pauseDaemon(false);
    auto connection = BusConnection::openSession(bus_->address());
    ASSERT_TRUE(connection);
    EXPECT_FALSE(busId(*connection).empty());
}

// Opened before the daemon stopped, a call with no time of its own still
// gives up: not after sd-bus's 25 s, after the connection's call timeout.
TEST_F(BusConnectionTest, ACallOnABusThatStoppedGivesUp) {
    auto connection = BusConnection::openSession(bus_->address());
    ASSERT_TRUE(connection);
    bus_->pauseDaemon(true);
    const auto start = Clock::now();
    EXPECT_THROW(busId(*connection), sdbus::Error);
    EXPECT_LT(Clock::now() - start, kPatience) << "a hang, not a bound";
}

TEST(BusConnectionAddress, FollowsTheVariablesAsSdBusDoes) {
    veltrane::testing::ScopedEnvironment environment;
    environment.unset("DBUS_SYSTEM_BUS_ADDRESS");
    environment.unset("DBUS_SESSION_BUS_ADDRESS");
    environment.unset("XDG_RUNTIME_DIR");
    EXPECT_EQ(BusConnection::address(dbus::Bus::system), "unix:path=/run/dbus/system_bus_socket");
    EXPECT_EQ(BusConnection::address(dbus::Bus::session), std::nullopt);
    environment.set("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(BusConnection::address(dbus::Bus::session), "unix:path=/run/user/1000/bus");
    environment.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/session");
    environment.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/tmp/system");
    EXPECT_EQ(BusConnection::address(dbus::Bus::session), "unix:path=/tmp/session");
    EXPECT_EQ(BusConnection::address(dbus::Bus::system), "unix:path=/tmp/system");
}
