// Bus connections with a deadline, against a private dbus-daemon: running,
// stopped (it accepts and says nothing), and gone.
#include "platform/dbus/BusConnection.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Eventually.h"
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

// A bus socket that answers every other connection's handshake (AUTH, then
// a method return for Hello, all our own handshake reads) and leaves the
// others silent, held open until dropped: a bus that serves some
// connections only.
class HalfSilentBus {
public:
    explicit HalfSilentBus(const std::filesystem::path& path) : path_(path) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        std::strncpy(where.sun_path, path.c_str(), sizeof where.sun_path - 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&where), sizeof where), 0);
        EXPECT_EQ(::listen(listener_, 64), 0);
        EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~HalfSilentBus() {
        EXPECT_EQ(::write(stop_[1], "x", 1), 1);
        thread_.join();
        dropSilent();
        for (const int fd : {listener_, stop_[0], stop_[1]}) ::close(fd);
    }

    std::string address() const { return "unix:path=" + path_.string(); }
    int accepted() const { return accepted_; }
    // Ends the silent connections: whoever waits on them hears the end.
    void dropSilent() {
        std::lock_guard lock(mutex_);
        for (const int fd : silent_) ::close(fd);
        silent_.clear();
    }

private:
    // Whether `fd` has something to read before the bus is stopped.
    bool readable(int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0) {
            if (errno != EINTR) return false;
        }
        return fds[1].revents == 0;
    }
    bool readUntil(int fd, std::string_view marker) {
        std::string got;
        char chunk[256];
        while (got.find(marker) == std::string::npos) {
            if (!readable(fd)) return false;
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            got.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }
    void answer(int fd) {
        static constexpr std::string_view kOk = "OK 0123456789abcdef0123456789abcdef\r\n";
        if (!readUntil(fd, "\r\n") || ::send(fd, kOk.data(), kOk.size(), MSG_NOSIGNAL) < 0) return;
        if (!readUntil(fd, "BEGIN\r\n")) return;
        const char methodReturn[16] = {'l', 2, 0, 1};
        ::send(fd, methodReturn, sizeof methodReturn, MSG_NOSIGNAL);
    }
    void serve() {
        while (readable(listener_)) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (accepted_++ % 2) {
                std::lock_guard lock(mutex_);
                silent_.push_back(fd);
                continue;
            }
            answer(fd);
            ::close(fd);
        }
    }

    std::filesystem::path path_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::vector<int> silent_;
    std::thread thread_;
};

// This process's threads and open descriptors.
struct Footprint {
    long threads = 0;
    long descriptors = 0;
};

Footprint footprint() {
    Footprint now;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++now.threads;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++now.descriptors;
    return now;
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

    // Opens of one address at once take turns, and each opens.
    std::mutex mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
            try {
                BusConnection::openSession(bus_->address());
            } catch (const sdbus::Error& error) {
                std::lock_guard lock(mutex);
                failures.push_back(error.getMessage());
            }
        });
    for (auto& caller : callers) caller.join();
    EXPECT_TRUE(failures.empty()) << failures.front();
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

// A call the bus never answered is told from one answered with an error,
// whichever way it went: waited for, or not waited for (sd-bus names these
// time-outs differently).
TEST_F(BusConnectionTest, ACallThatRanOutOfTimeIsToldFromAnAnsweredError) {
    auto connection = BusConnection::openSession(bus_->address());
    ASSERT_TRUE(connection);
    auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    const auto ownerOfNobody = [&] {
        auto call = bus->createMethodCall("org.freedesktop.DBus", "GetNameOwner");
        call << std::string("org.example.Nobody");
        return call;
    };
    constexpr std::uint64_t kShortWait = 200'000;  // µs
    try {
        bus->callMethod(ownerOfNobody(), kShortWait);
        ADD_FAILURE() << "a name nobody owns has an owner";
    } catch (const sdbus::Error& error) {
        EXPECT_FALSE(dbus::ranOutOfTime(error)) << error.getName();
    }

    bus_->pauseDaemon(true);
    try {
        bus->callMethod(ownerOfNobody(), kShortWait);
        ADD_FAILURE() << "a stopped bus answered";
    } catch (const sdbus::Error& error) {
        SCOPED_TRACE("waited for");
        EXPECT_TRUE(dbus::ranOutOfTime(error)) << error.getName();
    }

    std::mutex mutex;
    std::optional<std::string> failure;
    bool ranOut = false;
    auto pending = bus->callMethod(
        ownerOfNobody(),
        [&](sdbus::MethodReply&, const sdbus::Error* error) {
            std::lock_guard lock(mutex);
            failure = error ? error->getName() : "answered";
            ranOut = error && dbus::ranOutOfTime(*error);
        },
        kShortWait);
    const bool called = veltrane::testing::eventually([&] {
        connection->processPendingRequest();
        std::lock_guard lock(mutex);
        return failure.has_value();
    });
    ASSERT_TRUE(called) << "the call's callback never ran";
    SCOPED_TRACE("not waited for");
    EXPECT_TRUE(ranOut) << *failure;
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

// A bus that answers our own handshake and then leaves sd-bus's connection
// silent keeps one open waiting on it, not one per caller: the callers after
// it are told at once that there is no bus, without a connection of their
// own, and the process keeps its threads and descriptors. Once the bus ends
// the silent connection, the next open asks the bus again.
TEST(BusConnectionBound, ABusThatAnswersOnlySomeConnectionsHoldsOneOpen) {
    veltrane::testing::TempDirectory folder;
    HalfSilentBus bus(folder.path() / "bus");
    const auto idle = footprint();
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        EXPECT_THROW(BusConnection::openSession(bus.address(), Clock::now() + std::chrono::milliseconds(200)),
                     sdbus::Error);
    }
    // The first open's handshake and sd-bus's connection, which its thread
    // may make late on a busy machine.
    ASSERT_TRUE(veltrane::testing::eventually([&] { return bus.accepted() >= 2; }));
    EXPECT_EQ(bus.accepted(), 2) << "a caller after the first connected to the bus";
    const auto busy = footprint();
    EXPECT_LE(busy.threads, idle.threads + 1);
    EXPECT_LE(busy.descriptors, idle.descriptors + 2) << "ours, and the bus's end of it";

    bus.dropSilent();
    ASSERT_TRUE(veltrane::testing::eventually([&] { return footprint().threads <= idle.threads; }));
    EXPECT_THROW(BusConnection::openSession(bus.address(), Clock::now() + std::chrono::milliseconds(200)),
                 sdbus::Error);
    EXPECT_TRUE(veltrane::testing::eventually([&] { return bus.accepted() == 4; })) << bus.accepted();
}
