#include "platform/dbus/BusConnection.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace veltrane::dbus {

// sd-bus gives a handshake 90 s and has no setting for it, and sdbus-c++
// (1.2) opens and hands over its connections itself, so a bus of our own
// cannot be driven to a deadline and then given to it. Three things bound
// the wait, and what is left waiting, instead:
//  - our own handshake first, on a plain socket under the deadline: AUTH
//    EXTERNAL, then Hello, whose answer shows that the bus serves messages.
//    A silent bus fails it at once, and no thread is left waiting on it;
//  - the real open, on a thread of its own that the caller waits for until
//    the deadline. A bus that fell silent in between, or a transport the
//    first step does not speak, costs the caller no more than the deadline;
//    the thread finishes alone when sd-bus gives up and closes what it opened;
//  - one open at a time per bus address. A bus that answers some connections
//    and leaves others silent would otherwise keep a thread and a socket for
//    each caller, for sd-bus's 90 s. A caller waits its turn until its
//    deadline; while an open whose caller gave up on it still runs, the bus
//    is no bus, said at once.

namespace {

using Clock = BusConnection::Clock;

constexpr const char* kNoServer = "org.freedesktop.DBus.Error.NoServer";
constexpr const char* kTimedOut = "org.freedesktop.DBus.Error.Timeout";

int millisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const int timeout = millisecondsLeft(deadline);
        if (timeout <= 0) return false;
        pollfd descriptor{fd, events, 0};
        const int ready = ::poll(&descriptor, 1, timeout);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

bool sendAll(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLOUT, deadline)) continue;
        return false;
    }
    return true;
}

// Reads into `into` until `enough` says so; false at the end of the stream,
// on an error or at the deadline.
bool receive(int fd, std::string& into, const std::function<bool(const std::string&)>& enough,
             Clock::time_point deadline) {
    char chunk[512];
    while (!enough(into)) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got > 0) {
            into.append(chunk, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) return false;
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLIN, deadline)) continue;
        return false;
    }
    return true;
}

void align(std::string& message, std::size_t to) {
    while (message.size() % to) message.push_back('\0');
}

void putUint32(std::string& message, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) message.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// org.freedesktop.DBus.Hello as the bus expects it first: little-endian,
// serial 1, no body.
std::string helloMessage() {
    std::string fields;
    auto field = [&fields](char code, char type, std::string_view value) {
        align(fields, 8);
        fields += code;
        fields += '\1';
        fields += type;
        fields += '\0';
        putUint32(fields, static_cast<std::uint32_t>(value.size()));
        fields += value;
        fields += '\0';
    };
    field(1, 'o', "/org/freedesktop/DBus");
    field(6, 's', "org.freedesktop.DBus");
    field(2, 's', "org.freedesktop.DBus");
    field(3, 's', "Hello");
    std::string message = {'l', '\1', '\0', '\1'};
    putUint32(message, 0);  // body length
    putUint32(message, 1);  // serial
    putUint32(message, static_cast<std::uint32_t>(fields.size()));
    message += fields;
    align(message, 8);
    return message;
}

bool handshake(const sockaddr_un& where, socklen_t length, Clock::time_point deadline) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const auto answered = [&] {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&where), length) != 0) {
            if (errno != EINPROGRESS || !waitFor(fd, POLLOUT, deadline)) return false;
            int error = 0;
            socklen_t size = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return false;
        }
        std::string hexUid;
        for (const char digit : std::to_string(::geteuid())) {
            static constexpr char kHex[] = "0123456789abcdef";
            hexUid += kHex[(digit >> 4) & 0xf];
            hexUid += kHex[digit & 0xf];
        }
        if (!sendAll(fd, std::string(1, '\0') + "AUTH EXTERNAL " + hexUid + "\r\n", deadline)) return false;
        std::string line;
        if (!receive(
                fd, line, [](const std::string& got) { return got.find("\r\n") != std::string::npos; }, deadline) ||
            line.rfind("OK ", 0) != 0)
            return false;
        if (!sendAll(fd, "BEGIN\r\n" + helloMessage(), deadline)) return false;
        // The bus answers nothing before the reply to Hello; its fixed header
        // says whether it is one (2, a method return) or an error.
        std::string reply;
        if (!receive(
                fd, reply, [](const std::string& got) { return got.size() >= 16; }, deadline))
            return false;
        return reply[1] == '\2';
    }();
    ::close(fd);
    return answered;
}

std::string percentDecoded(std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size()) {
            const std::string hex(raw.substr(i + 1, 2));
            char* end = nullptr;
            const long value = std::strtol(hex.c_str(), &end, 16);
            if (end == hex.c_str() + 2) {
                out += static_cast<char>(value);
                i += 2;
                continue;
            }
        }
        out += raw[i];
    }
    return out;
}

// An open of a bus address, from its caller's turn to its thread's end.
// Guarded by Openings::mutex.
struct Opening {
    bool finished = false;
    // Its caller's deadline passed first: the bus left sd-bus's connection
    // unanswered, and the thread waits for sd-bus to give up on it.
    bool abandoned = false;
    std::unique_ptr<sdbus::IConnection> connection;
    std::optional<sdbus::Error> error;
};

// The opens under way, by bus address. Never destroyed: an abandoned open's
// thread may end after the program's statics.
struct Openings {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::shared_ptr<Opening>> byAddress;

    static Openings& all() {
        static auto* openings = new Openings;
        return *openings;
    }
    // Under `mutex`.
    void finish(const std::string& address, const std::shared_ptr<Opening>& opening) {
        const auto it = byAddress.find(address);
        if (it != byAddress.end() && it->second == opening) byAddress.erase(it);
        opening->finished = true;
        changed.notify_all();
    }
};

std::unique_ptr<sdbus::IConnection> openBounded(const std::string& address,
                                                std::function<std::unique_ptr<sdbus::IConnection>()> open,
                                                Clock::time_point deadline) {
    auto& openings = Openings::all();
    auto opening = std::make_shared<Opening>();
    {
        std::unique_lock lock(openings.mutex);
        const auto turn = [&] {
            const auto earlier = openings.byAddress.find(address);
            return earlier == openings.byAddress.end() || earlier->second->abandoned;
        };
        if (!openings.changed.wait_until(lock, deadline, turn))
            throw sdbus::Error(kTimedOut, "an earlier connection to " + address + " did not finish in time");
        if (openings.byAddress.count(address))
            throw sdbus::Error(kNoServer, "an earlier connection to " + address + " is still unanswered");
        openings.byAddress.emplace(address, opening);
    }
    // Our own handshake first: a bus that does not answer it leaves nothing behind.
    if (!BusConnection::answers(address, deadline)) {
        std::lock_guard lock(openings.mutex);
        openings.finish(address, opening);
        throw sdbus::Error(kNoServer, "no bus answered at " + address);
    }
    try {
        std::thread([&openings, address, opening, open = std::move(open)] {
            pthread_setname_np(pthread_self(), "dbus.open");
            std::unique_ptr<sdbus::IConnection> connection;
            std::optional<sdbus::Error> error;
            try {
                connection = open();
            } catch (const sdbus::Error& failed) {
                error = failed;
            }
            std::lock_guard lock(openings.mutex);
            // A connection nobody waits for any more closes outside the lock.
            if (!opening->abandoned) {
                opening->connection = std::move(connection);
                opening->error = std::move(error);
            }
            openings.finish(address, opening);
        }).detach();
    } catch (const std::system_error&) {
        std::lock_guard lock(openings.mutex);
        openings.finish(address, opening);
        throw sdbus::Error(kNoServer, "no thread to open the bus on");
    }
    std::unique_lock lock(openings.mutex);
    if (!openings.changed.wait_until(lock, deadline, [&] { return opening->finished; })) {
        opening->abandoned = true;
        openings.changed.notify_all();
        throw sdbus::Error(kTimedOut, "the bus did not finish its handshake in time");
    }
    if (opening->error) throw *opening->error;
    auto connection = std::move(opening->connection);
    lock.unlock();
    connection->setMethodCallTimeout(BusConnection::kCallTimeout);
    return connection;
}

}  // namespace

bool ranOutOfTime(const sdbus::Error& error) {
    static constexpr std::string_view kNames[] = {
        kTimedOut,
        "org.freedesktop.DBus.Error.NoReply",
        "org.freedesktop.DBus.Error.TimedOut",
        "System.Error.ETIMEDOUT",
    };
    return std::find(std::begin(kNames), std::end(kNames), error.getName()) != std::end(kNames);
}

std::optional<std::string> BusConnection::address(Bus bus) {
    const char* variable = std::getenv(bus == Bus::system ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS");
    if (variable && *variable) return variable;
    if (bus == Bus::system) return "unix:path=/run/dbus/system_bus_socket";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return std::nullopt;
    return std::string("unix:path=") + runtime + "/bus";
}

bool BusConnection::answers(std::string_view address, Clock::time_point deadline) {
    bool otherTransport = false;
    for (std::size_t start = 0; start <= address.size();) {
        const auto end = std::min(address.find(';', start), address.size());
        const std::string_view entry = address.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) continue;
        if (entry.substr(0, 5) != "unix:") {
            otherTransport = true;
            continue;
        }
        for (const std::string_view key : {"path=", "abstract="}) {
            const auto at = entry.find(key);
            if (at == std::string_view::npos || (at != 5 && entry[at - 1] != ',')) continue;
            std::string_view raw = entry.substr(at + key.size());
            const std::string name = percentDecoded(raw.substr(0, raw.find(',')));
            const bool abstract = key == "abstract=";
            sockaddr_un where{};
            where.sun_family = AF_UNIX;
            if (name.size() + (abstract ? 1 : 0) >= sizeof where.sun_path) continue;
            std::copy(name.begin(), name.end(), where.sun_path + (abstract ? 1 : 0));
            const auto length =
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 1 : 0));
            if (handshake(where, length, deadline)) return true;
        }
    }
    return otherTransport;
}

std::unique_ptr<sdbus::IConnection> BusConnection::open(Bus bus, Clock::time_point deadline) {
    const auto where = address(bus);
    if (!where) throw sdbus::Error(kNoServer, "no session bus address");
    if (bus == Bus::system) return openBounded(*where, [] { return sdbus::createSystemBusConnection(); }, deadline);
    return openBounded(*where, [] { return sdbus::createSessionBusConnection(); }, deadline);
}

std::unique_ptr<sdbus::IConnection> BusConnection::openSession(const std::string& address, Clock::time_point deadline) {
    return openBounded(
        address, [address] { return sdbus::createSessionBusConnectionWithAddress(address); }, deadline);
}

}  // namespace veltrane::dbus
