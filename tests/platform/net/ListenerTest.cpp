/*
 * Exercises net::Listener and net::Connection over loopback TCP. It covers descriptor flags and
 * keep-alive settings, bind errors, refusal of a foreign port, the spread of accepts over network
 * loops and the printed remote host. It also covers ordered sending and receiving, cancellation,
 * moving a connection off its accepting loop, and turning peers away when descriptors run short.
 * Accepted collects the connections the listener hands over from its threads so a test can take
 * them in order. socketsOnPort and the rlimit helpers inspect the process's own descriptors. Every
 * wait is bounded at 20 seconds so that a fault shows up as a failed expectation, not a hang.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/Listener.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackSocket.h"

using namespace veltrane;
using namespace std::chrono_literals;
using veltrane::testing::LoopbackSocket;

namespace {
// Accepts connections and hands them to the test one by one.
struct Accepted {
    // Called on listener threads; it appends under the mutex and wakes any next() that is waiting.
    void operator()(std::shared_ptr<net::Connection> connection) {
        std::lock_guard lock(mutex);
        connections.push_back(std::move(connection));
        changed.notify_all();
    }
    // Hands out connections in arrival order and keeps them in the vector, so each stays alive for
    // the rest of the test. It returns nullptr if none arrives within 20 seconds.
    std::shared_ptr<net::Connection> next() {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, 20s, [&] { return taken < connections.size(); })) return nullptr;
        return connections[taken++];
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<net::Connection>> connections;
    // Index of the next connection next() will return.
    std::size_t taken = 0;
};

// bind(0) lets the kernel choose a free port, and a false error code means success. The callback
// holds its own shared_ptr to the Accepted, so the collector outlives the listener's threads. The
// label is the one a connection's queue reports later.
std::shared_ptr<net::Listener> listening(const std::string& address, const std::shared_ptr<Accepted>& accepted) {
    auto listener = net::Listener::create(address, "deck.http.conn");
    EXPECT_FALSE(listener->bind(0));
    listener->start([accepted](std::shared_ptr<net::Connection> c) { (*accepted)(std::move(c)); });
    return listener;
}

// A listener, a client connected to it, and the server's side of that connection.
struct Pair {
    std::shared_ptr<Accepted> accepted = std::make_shared<Accepted>();
    std::shared_ptr<net::Listener> listener;
    LoopbackSocket client;
    std::shared_ptr<net::Connection> connection;
};
// The connection is null if no accept arrives in time, so callers must check it.
Pair connectedPair(const std::string& listenAddress = "127.0.0.1", const std::string& clientAddress = "127.0.0.1") {
    Pair pair;
    pair.listener = listening(listenAddress, pair.accepted);
    pair.client = LoopbackSocket::connect(pair.listener->port(), clientAddress);
    pair.connection = pair.accepted->next();
    return pair;
}

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Returns -1 if getsockopt fails, since value is left untouched.
int optionValue(int fd, int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    ::getsockopt(fd, level, name, &value, &size);
    return value;
}

// This process's sockets whose local port is `port`.
std::vector<int> socketsOnPort(std::uint16_t port) {
    // Only descriptors below 4096 are scanned. getsockname fails on anything that is not a socket,
    // so those are skipped.
    std::vector<int> fds;
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) continue;
        std::uint16_t local = 0;
        if (address.ss_family == AF_INET) local = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        if (address.ss_family == AF_INET6) local = ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
        if (local == port) fds.push_back(fd);
    }
    return fds;
}

struct Received {
    std::string data;
    bool complete = false;
    std::error_code error;
    std::string queueLabel;
};

Received receiveOnce(const std::shared_ptr<net::Connection>& connection) {
    auto promise = std::make_shared<std::promise<Received>>();
    // Records the label of the queue the callback ran on, so a test can check which queue delivers
    // receive results.
    connection->receive(65536, [promise](std::string data, bool complete, std::error_code error) {
        promise->set_value({std::move(data), complete, error, dispatch::DispatchQueue::currentLabel()});
    });
    auto future = promise->get_future();
    if (future.wait_for(20s) != std::future_status::ready)
        return {"", false, std::make_error_code(std::errc::timed_out), ""};
    return future.get();
}

// The descriptor numbers this process has open.
std::set<int> openDescriptors() {
    std::set<int> open;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return open;
    // The directory's own descriptor is left out because closedir releases it.
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own) open.insert(fd);
    }
    ::closedir(dir);
    return open;
}

// A soft descriptor limit that leaves exactly `free` descriptors to open.
rlim_t limitLeaving(int free) {
    // Walks descriptor numbers from 0 and counts the unused ones. The soft limit is set just past
    // the free-th gap. With {0,1,2,5} open and free = 3, the gaps 3, 4 and 6 are counted and 7 is
    // returned.
    const std::set<int> open = openDescriptors();
    int fd = 0;
    for (int left = free; left > 0; ++fd)
        if (!open.count(fd)) --left;
    return static_cast<rlim_t>(fd);
}

// How many more descriptors the process can open now (counted up to `most`).
int freeDescriptors(int most) {
    // Actually opens and closes descriptors, so it measures what the current limit allows, not
    // what the limit says.
    std::vector<int> opened;
    for (int i = 0; i < most; ++i) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        opened.push_back(fd);
    }
    for (int fd : opened) ::close(fd);
    return static_cast<int>(opened.size());
}

bool haveIPv6Loopback() {
    int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    sockaddr_in6 loop6{};
    loop6.sin6_family = AF_INET6;
    loop6.sin6_addr = in6addr_loopback;
    // Binding to ::1 on port 0 shows whether IPv6 loopback is usable.
    bool ok = ::bind(probe, reinterpret_cast<sockaddr*>(&loop6), sizeof loop6) == 0;
    ::close(probe);
    return ok;
}
}  // namespace

TEST(Listener, EveryDescriptorIsCloseOnExecAndOnlyListeningSocketsSharePorts) {
    auto accepted = std::make_shared<Accepted>();
    auto listener = listening("127.0.0.1", accepted);
    ASSERT_NE(listener->port(), 0);
    auto client = LoopbackSocket::connect(listener->port());
    ASSERT_NE(accepted->next(), nullptr);

    // The client's own socket is dropped from the list. What remains is the listener's sockets and
    // the accepted one.
    auto fds = socketsOnPort(listener->port());
    std::erase(fds, client.fd());
    const auto listening =
        std::count_if(fds.begin(), fds.end(), [](int fd) { return optionValue(fd, SOL_SOCKET, SO_ACCEPTCONN) == 1; });
    // More than one socket listens on the same port.
    EXPECT_GE(listening, 2) << "several loops accept";
    EXPECT_EQ(fds.size() - listening, 1u) << "the accepted one";
    for (int fd : fds) {
        EXPECT_TRUE(closeOnExec(fd)) << "descriptor " << fd << " would leak into child processes";
        // TCP_NODELAY is expected on the listening sockets too, not only on the accepted one.
        EXPECT_EQ(optionValue(fd, IPPROTO_TCP, TCP_NODELAY), 1) << "small WebSocket frames would wait";
        if (optionValue(fd, SOL_SOCKET, SO_ACCEPTCONN) != 1) continue;
        EXPECT_EQ(optionValue(fd, SOL_SOCKET, SO_REUSEADDR), 1);
        EXPECT_EQ(optionValue(fd, SOL_SOCKET, SO_REUSEPORT), 1);
    }
}

// A tablet that sleeps or loses its network says nothing: the accepted
// socket has to ask, on its own, within about a minute.
TEST(Listener, AcceptedConnectionsProbeASilentPeer) {
    struct Case {
        const char* name;
        net::KeepAlive keepAlive;
    };
    // Expected values come straight from the KeepAlive given, so the defaults case checks the
    // struct's own defaults.
    for (const Case& c : {Case{"defaults", {}}, Case{"given", {std::chrono::seconds(7), std::chrono::seconds(2), 5}}}) {
        SCOPED_TRACE(c.name);
        auto accepted = std::make_shared<Accepted>();
        auto listener = net::Listener::create("127.0.0.1", "deck.http.conn", c.keepAlive);
        ASSERT_FALSE(listener->bind(0));
        listener->start([accepted](std::shared_ptr<net::Connection> connection) { (*accepted)(std::move(connection)); });
        auto client = LoopbackSocket::connect(listener->port());
        ASSERT_NE(accepted->next(), nullptr);

        auto fds = socketsOnPort(listener->port());
        std::erase(fds, client.fd());
        std::erase_if(fds, [](int fd) { return optionValue(fd, SOL_SOCKET, SO_ACCEPTCONN) == 1; });
        ASSERT_EQ(fds.size(), 1u) << "the accepted one";
        const int fd = fds.front();
        EXPECT_EQ(optionValue(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(optionValue(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.keepAlive.idle.count());
        EXPECT_EQ(optionValue(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.keepAlive.interval.count());
        EXPECT_EQ(optionValue(fd, IPPROTO_TCP, TCP_KEEPCNT), c.keepAlive.count);
        // A dead peer is noticed after the idle time plus one interval per probe: for the given
        // case, 7 + 2·5 = 17 s.
        const auto foundAfter = c.keepAlive.idle + c.keepAlive.interval * c.keepAlive.count;
        EXPECT_LE(foundAfter, std::chrono::seconds(60));
    }
}

TEST(Listener, BindErrorsComeBackAsStandardCodes) {
    auto first = net::Listener::create("127.0.0.1", "deck.http.conn");
    ASSERT_FALSE(first->bind(0));
    auto second = net::Listener::create("127.0.0.1", "deck.http.conn");
    // bind returns a std::error_code that compares equal to the portable errc value.
    EXPECT_EQ(second->bind(first->port()), std::errc::address_in_use);
    // An address that cannot be parsed makes create throw instead of returning a listener.
    EXPECT_THROW(net::Listener::create("not an address", "deck.http.conn"), std::system_error);
}

// Sharing the port spreads one server's connections; it must not let the
// server join a port another program already listens on.
TEST(Listener, APortAnotherSocketHoldsIsRefusedEvenWhenItSharesPorts) {
    for (const bool foreignShares : {false, true}) {
        SCOPED_TRACE(foreignShares ? "foreign socket with SO_REUSEPORT" : "plain foreign socket");
        // A socket outside the listener takes a kernel-chosen loopback port, and getsockname then
        // reads back that port.
        const int foreign = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(foreign, 0);
        int on = 1;
        if (foreignShares) ::setsockopt(foreign, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(foreign, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(foreign, 8), 0);
        socklen_t size = sizeof address;
        ASSERT_EQ(::getsockname(foreign, reinterpret_cast<sockaddr*>(&address), &size), 0);

        auto listener = net::Listener::create("127.0.0.1", "deck.http.conn");
        // The bind is refused even when the foreign socket itself set SO_REUSEPORT.
        EXPECT_EQ(listener->bind(ntohs(address.sin_port)), std::errc::address_in_use);
        ::close(foreign);
    }
}

// Connections are accepted on every network loop, each on the loop's own
// thread, so one busy loop does not hold up the others' peers.
TEST(Listener, ConnectionsSpreadOverTheNetworkLoops) {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::vector<std::shared_ptr<net::Connection>> held;
    auto listener = net::Listener::create("127.0.0.1", "deck.http.conn");
    ASSERT_FALSE(listener->bind(0));
    listener->start([&](std::shared_ptr<net::Connection> c) {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
        held.push_back(std::move(c));
    });
    constexpr std::size_t kPeers = 64;
    std::vector<LoopbackSocket> peers;
    // All 64 peers connect first. The loop then polls every 10 ms until each peer is held or 20
    // seconds pass.
    for (std::size_t i = 0; i < kPeers; ++i) peers.push_back(LoopbackSocket::connect(listener->port()));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (held.size() == kPeers || std::chrono::steady_clock::now() > deadline) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    // The listener stops before the checks, so no accept races the locked reads below.
    listener->cancel();
    std::lock_guard lock(mutex);
    EXPECT_EQ(held.size(), kPeers);
    // The kernel picks a socket by each peer's address and port: 64 peers
    // all on one of them would be a chance of one in 2^63 or less.
    EXPECT_GT(threads.size(), 1u);
    for (auto& connection : held) connection->cancel();
}

TEST(Listener, RemoteHostPrintsMappedIPv4AsDottedIPv4) {
    if (!haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 on this machine";
    // An IPv6 socket that takes IPv4 peers sees them as ::ffff:127.0.0.1.
    auto pair = connectedPair("::ffff:127.0.0.1", "127.0.0.1");
    // An IPv4 client connects to a listener bound to a mapped IPv6 address.
    ASSERT_NE(pair.connection, nullptr);
    EXPECT_EQ(pair.connection->remoteHost(), "127.0.0.1");
}

TEST(Listener, RemoteHostOfAnIPv6Peer) {
    if (!haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    auto pair = connectedPair("::1", "::1");
    ASSERT_NE(pair.connection, nullptr);
    EXPECT_EQ(pair.connection->remoteHost(), "::1");
}

TEST(Connection, ReceiveSendAndEndOfStreamOnItsOwnQueue) {
    // Pair is destructured field by field, so the accepted collector and the listener stay alive
    // for the whole test.
    auto [accepted, listener, client, connection] = connectedPair();
    ASSERT_NE(connection, nullptr);

    client.sendAll("ping");
    auto first = receiveOnce(connection);
    EXPECT_EQ(first.data, "ping");
    EXPECT_FALSE(first.complete);
    EXPECT_FALSE(first.error);
    EXPECT_EQ(first.queueLabel, "deck.http.conn");

    // Sends leave in order; queuedBytes() counts what has not been written.
    auto written = std::make_shared<std::promise<std::size_t>>();
    connection->send("a", nullptr);
    // By the time the last send completes, nothing should remain queued. 999 flags an error, since
    // it can never equal 0.
    connection->send("bc", [connection = connection, written](std::error_code error) {
        written->set_value(error ? 999 : connection->queuedBytes());
    });
    auto left = written->get_future();
    ASSERT_EQ(left.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(left.get(), 0u);
    EXPECT_EQ(client.readExactly(3), std::optional<std::string>("abc"));

    // A half-close from the client arrives as complete with no data and no error.
    client.shutdownWrite();
    auto end = receiveOnce(connection);
    EXPECT_TRUE(end.complete);
    EXPECT_TRUE(end.data.empty());
    EXPECT_FALSE(end.error);
}

TEST(Connection, LargeSendsArriveWholeAndInOrder) {
    auto [accepted, listener, client, connection] = connectedPair();
    ASSERT_NE(connection, nullptr);
    std::string expected;
    for (char c : std::string("abcdefgh")) {
        // Eight 1 MiB blocks, 8 MiB in all, one letter per block.
        std::string block(1 << 20, c);  // far more than a socket buffer holds
        expected += block;
        connection->send(std::move(block), nullptr);
    }
    EXPECT_EQ(client.readExactly(expected.size()), std::optional<std::string>(expected));
}

TEST(Connection, SendsFromManyThreadsArriveWholeAndInEachThreadsOrder) {
    // Shared and owned sends from several threads at once, large enough that
    // some wait behind others: none may be split by another.
    auto [accepted, listener, client, connection] = connectedPair();
    ASSERT_NE(connection, nullptr);
    constexpr std::size_t kBlock = 64 * 1024, kPerThread = 24;
    const std::string letters = "abcd";
    std::vector<std::thread> senders;
    for (char letter : letters) {
        senders.emplace_back([connection = connection, letter] {
            for (std::size_t i = 0; i < kPerThread; ++i) {
                // Every block names its sender and its place in that sender's order.
                std::string block(kBlock, letter);
                // Bytes 1 to 4 become 1000 + i, four digits for i from 0 to 23. Each block
                // therefore carries its letter and its place in that sender's order.
                block.replace(1, 4, std::to_string(1000 + i));
                // Even-numbered blocks go through sendShared and odd ones through send, so the two
                // paths interleave.
                if (i % 2 == 0)
                    connection->sendShared(std::make_shared<const std::string>(std::move(block)), nullptr);
                else
                    connection->send(std::move(block), nullptr);
            }
        });
    }
    // The client reads everything before the senders are joined.
    auto received = client.readExactly(letters.size() * kPerThread * kBlock);
    for (auto& t : senders) t.join();
    ASSERT_TRUE(received);
    std::map<char, std::size_t> next;
    // Each block's first byte names its sender. The block must match that sender's next expected
    // counter, so a block split by another would fail the comparison.
    for (std::size_t at = 0; at < received->size(); at += kBlock) {
        const char letter = (*received)[at];
        std::string expected(kBlock, letter);
        expected.replace(1, 4, std::to_string(1000 + next[letter]++));
        ASSERT_EQ(received->compare(at, kBlock, expected), 0) << "block at " << at;
    }
    for (char letter : letters) EXPECT_EQ(next[letter], kPerThread);
}

TEST(Connection, CancelClosesTheSocketAndFailsWhatIsPending) {
    auto [accepted, listener, client, connection] = connectedPair();
    ASSERT_NE(connection, nullptr);

    auto pending = std::make_shared<std::promise<std::error_code>>();
    connection->receive(100, [pending](std::string, bool, std::error_code error) { pending->set_value(error); });
    // A second cancel must do no harm.
    connection->cancel();
    connection->cancel();
    auto error = pending->get_future();
    ASSERT_EQ(error.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(error.get(), std::errc::operation_canceled);
    EXPECT_EQ(client.readToEnd(), std::optional<std::string>("")) << "the peer sees the end of the stream";

    auto late = std::make_shared<std::promise<std::error_code>>();
    // A send after cancel still completes, with operation_canceled, and leaves nothing queued.
    connection->send("x", [late](std::error_code e) { late->set_value(e); });
    auto lateError = late->get_future();
    ASSERT_EQ(lateError.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(lateError.get(), std::errc::operation_canceled);
    EXPECT_EQ(connection->queuedBytes(), 0u);
}

TEST(Connection, LeavingTheAcceptingLoopKeepsItsBytesOrderAndQueue) {
    auto [accepted, listener, client, connection] = connectedPair();
    ASSERT_NE(connection, nullptr);
    // "second" is already waiting in the socket when the connection moves.
    ASSERT_TRUE(client.sendAll("firstsecond"));
    struct Read {
        std::string data;
        std::error_code error;
        std::thread::id thread;
        bool onItsQueue = false;
        bool moved = false;
        // The defaults fail the expectations below if the callback never ran and readOnce returned
        // only the timeout result.
        bool movedAgain = true;
    };
    auto readOnce = [&, connection = connection](std::size_t most, bool move) {
        auto promise = std::make_shared<std::promise<Read>>();
        // The callback holds a raw pointer. readOnce's own shared_ptr keeps the connection alive
        // while it waits.
        connection->receive(most, [promise, c = connection.get(), move](std::string data, bool, std::error_code error) {
            Read read{std::move(data), error, std::this_thread::get_id(), c->queue()->isCurrent()};
            if (move) {
                // The first move succeeds and a second one is refused.
                read.moved = c->leaveAcceptingLoop();
                read.movedAgain = c->leaveAcceptingLoop();
            }
            promise->set_value(std::move(read));
        });
        auto future = promise->get_future();
        if (future.wait_for(20s) != std::future_status::ready) {
            Read none;
            none.error = std::make_error_code(std::errc::timed_out);
            return none;
        }
        return future.get();
    };
    // Reading at most 5 bytes leaves "second" unread in the socket across the move.
    const Read first = readOnce(5, true);
    EXPECT_EQ(first.data, "first");
    EXPECT_TRUE(first.onItsQueue);
    EXPECT_TRUE(first.moved) << "every host has a loop besides the accepting ones";
    EXPECT_FALSE(first.movedAgain) << "a connection moves once";

    const Read second = readOnce(100, false);
    EXPECT_EQ(second.data, "second");
    EXPECT_FALSE(second.error);
    EXPECT_TRUE(second.onItsQueue);
    // The bytes that were already buffered are delivered on the new loop's thread.
    EXPECT_NE(second.thread, first.thread);
    // Bytes that come after the move wake the new loop.
    ASSERT_TRUE(client.sendAll("third"));
    const Read third = readOnce(100, false);
    EXPECT_EQ(third.data, "third");
    EXPECT_EQ(third.thread, second.thread);

    connection->send("answer", nullptr);
    EXPECT_EQ(client.readExactly(6), std::optional<std::string>("answer"));
    // Cancelled from another thread: the pending read fails and the peer sees the end.
    auto pending = std::make_shared<std::promise<std::error_code>>();
    connection->receive(100, [pending](std::string, bool, std::error_code error) { pending->set_value(error); });
    // The cancel runs on a thread of its own, and the thread is joined before the result is
    // checked.
    std::thread([c = connection] { c->cancel(); }).join();
    auto error = pending->get_future();
    ASSERT_EQ(error.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(error.get(), std::errc::operation_canceled);
    EXPECT_EQ(client.readToEnd(), std::optional<std::string>(""));
}

TEST(Listener, CancelStopsAcceptingAndFreesThePort) {
    auto accepted = std::make_shared<Accepted>();
    auto listener = listening("127.0.0.1", accepted);
    const auto port = listener->port();
    listener->cancel();
    // Connecting after cancel fails, and the same port can be bound again at once.
    EXPECT_FALSE(LoopbackSocket::tryConnect(port).valid());
    auto again = net::Listener::create("127.0.0.1", "deck.http.conn");
    EXPECT_FALSE(again->bind(port)) << "the port is free again at once";
}

// A flood of peers never takes the descriptors the rest of the process needs
// to open a file or a pipe, and none is left waiting in the backlog: past the
// room each is accepted only to be sent the refusal and closed. Once
// connections close, newcomers are taken again.
TEST(Listener, AtTheSpareDescriptorsPeersAreTurnedAwayNotLeftWaiting) {
    constexpr int kPeers = 64;
    const std::string refusal = "full\n";
    auto listener = net::Listener::create("127.0.0.1", "deck.http.conn");
    ASSERT_FALSE(listener->bind(0));
    // The listener is bound but not yet started, so these peers wait in the kernel's backlog.
    std::vector<LoopbackSocket> peers;  // connected now, waiting in the backlog
    for (int i = 0; i < kPeers; ++i) {
        peers.push_back(LoopbackSocket::connect(listener->port()));
        ASSERT_TRUE(peers.back().valid());
    }
    // Room above what is open for the spare, the listener's own spare
    // descriptor and half of the peers.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The destructor puts the old limit back when the test ends, even when an ASSERT returns
    // early.
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};
    // Leaves room for the spare descriptors, one more and half of the peers; 32 of the 64 peers
    // cannot all be taken.
    const rlimit tight{limitLeaving(net::Listener::kSpareDescriptors + 1 + kPeers / 2), saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

    auto accepted = std::make_shared<Accepted>();
    auto reports = std::make_shared<std::vector<bool>>();
    auto reportsMutex = std::make_shared<std::mutex>();
    // The second argument gives the text sent to refused peers and a callback told each time
    // refusing starts (true) or stops (false).
    listener->start([accepted](std::shared_ptr<net::Connection> c) { (*accepted)(std::move(c)); },
                    {refusal, [reports, reportsMutex](bool refusing) {
                         std::lock_guard lock(*reportsMutex);
                         reports->push_back(refusing);
                     }});
    auto count = [&] {
        std::lock_guard lock(accepted->mutex);
        return accepted->connections.size();
    };
    auto reported = [&] {
        std::lock_guard lock(*reportsMutex);
        return *reports;
    };
    // Every peer is either taken or answered with the refusal and closed.
    std::vector<bool> turnedAway(kPeers, false);
    std::size_t refused = 0;
    std::size_t other = 0;
    EXPECT_TRUE(veltrane::testing::eventually(
        [&] {
            for (int i = 0; i < kPeers; ++i) {
                if (turnedAway[i]) continue;
                // An accepted peer is sent nothing and stays unreadable. A readable peer was
                // either sent the refusal and closed, or closed without it.
                pollfd ready{peers[i].fd(), POLLIN, 0};
                if (::poll(&ready, 1, 0) != 1) continue;
                turnedAway[i] = true;
                ++(peers[i].readToEnd() == std::optional<std::string>(refusal) ? refused : other);
            }
            return count() + refused + other == static_cast<std::size_t>(kPeers);
        },
        20s))
        << count() << " taken, " << refused << " refused";
    EXPECT_EQ(other, 0u) << "closed without the refusal";
    EXPECT_GE(count(), static_cast<std::size_t>(kPeers / 2));
    EXPECT_GT(refused, 0u);
    // Even while peers are refused, nearly all of the spare descriptors can still be opened.
    EXPECT_GE(freeDescriptors(net::Listener::kSpareDescriptors), net::Listener::kSpareDescriptors - 1);
    // Said as it began, not for each peer turned away: a descriptor freed
    // elsewhere in the process (the sanitizers open and close their own) may
    // let one peer in between, and that is said too, once each way.
    auto saidOnceEachWay = [](const std::vector<bool>& said, bool last) {
        if (said.empty() || !said.front() || said.back() != last) return false;
        for (std::size_t i = 1; i < said.size(); ++i)
            if (said[i] == said[i - 1]) return false;
        return true;
    };
    EXPECT_TRUE(saidOnceEachWay(reported(), true)) << ::testing::PrintToString(reported());
    // There are fewer reports than refused peers.
    EXPECT_LT(reported().size(), refused) << "not a report for each peer";

    // Once the taken ones close, a newcomer is taken again, and the
    // listener says it no longer refuses.
    std::vector<std::shared_ptr<net::Connection>> held;
    {
        std::lock_guard lock(accepted->mutex);
        held = accepted->connections;
    }
    // Cancelling every taken connection frees their descriptors. The wait below confirms there is
    // room again before a newcomer connects.
    for (auto& connection : held) connection->cancel();
    const std::size_t before = count();
    constexpr int kRoomAgain = net::Listener::kSpareDescriptors + 8;
    ASSERT_TRUE(veltrane::testing::eventually([&] { return freeDescriptors(kRoomAgain) == kRoomAgain; }, 20s));
    auto newcomer = LoopbackSocket::connect(listener->port());
    EXPECT_TRUE(veltrane::testing::eventually([&] { return count() == before + 1; }, 20s));
    // With room back, the newcomer is taken and the reports now end in false.
    EXPECT_TRUE(saidOnceEachWay(reported(), false)) << ::testing::PrintToString(reported());
    listener->cancel();
}
