#include "platform/net/Listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "platform/net/EventLoop.h"
#include "platform/net/TCPConnection.h"
#include "platform/system/ProcessSetup.h"

namespace veltrane::net {

namespace {
// After running out of descriptors or memory the pending connection stays in
// the backlog and accept() would fail again at once: wait a little instead of
// spinning.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);

bool isResourceShortage(int code) { return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM; }
bool isOutOfDescriptors(int code) { return code == EMFILE || code == ENFILE; }

// What a turned-away peer may have sent already is read and dropped, up to
// this much, so that the close does not reset the connection over unread
// bytes before the peer has read the refusal.
constexpr std::size_t kTurnedAwayDrain = 16 * 1024;

int openSpareDescriptor() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

std::size_t acceptingLoops() { return EventLoop::shared().acceptingLoops(); }

// How close accepting has come to the process's descriptor limit, shared by
// a listener's sockets. Far from it, each loop accepts freely; within a few
// descriptors of the spare, accepts go one at a time, each after checking
// that the lowest free descriptor leaves the spare untouched.
// At the limit a peer is not left waiting in the backlog: it is accepted,
// sent the refusal and closed at once, through the spare descriptor kept for
// that when none other is free.
struct DescriptorRoom {
    ~DescriptorRoom() {
        if (spare >= 0) ::close(spare);
    }
    std::optional<int> openLimit;  // the soft descriptor limit when accepting began
    int zone = 0;                  // accepted descriptors from here on are near it
    std::atomic<bool> near{false};
    std::mutex mutex;  // one accept at a time while near; guards `spare`
    int spare = -1;    // given up for a moment to accept a peer only to turn it away
    std::string refusal;
    std::atomic<bool> refusing{false};
    std::function<void(bool)> refusingChanged;
};

// One listening socket a network loop. Several sockets share the port
// through SO_REUSEPORT, so the kernel spreads connections over the loops
// and each is served on the loop that accepted it, with no hand-over; one
// socket of one loop would leave the other loops idle while it saturates.
struct Acceptor : std::enable_shared_from_this<Acceptor> {
    Acceptor(asio::io_context& context, std::string label)
        : context(context), label(std::move(label)), acceptor(context), retry(context) {}

    void acceptNext() {
        // Called with `mutex` held. The loop waits for a connection; accept4
        // then takes it non-blocking and close-on-exec with its peer's
        // address, where Asio's accept needs four more system calls (two for
        // close-on-exec, one for the mode, one for the address).
        acceptor.async_wait(asio::socket_base::wait_read,
                            [self = shared_from_this()](asio::error_code ec) { self->readable(ec); });
    }

    void readable(const asio::error_code& waitError) {
        for (;;) {
            std::optional<AcceptedSocket> socket;
            std::string host;
            bool turnedAway = false;
            bool belowZone = true;  // the descriptor taken leaves the room clear of the spare
            {
                std::lock_guard lock(mutex);
                if (closed) return;
                if (waitError) {
                    retryLater();
                    return;
                }
                std::unique_lock<std::mutex> roomLock;
                if (room->near.load(std::memory_order_acquire)) {
                    roomLock = std::unique_lock(room->mutex);
                    if (!roomBelowSpare()) {
                        if (!turnAway()) return;
                        turnedAway = true;
                    }
                }
                if (!turnedAway) {
                    sockaddr_storage peer{};
                    socklen_t size = sizeof peer;
                    const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &size,
                                             SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0) {
                        const int error = errno;
                        if (error == EAGAIN || error == EWOULDBLOCK) {
                            acceptNext();
                            return;
                        }
                        if (isOutOfDescriptors(error)) {
                            if (!roomLock) roomLock = std::unique_lock(room->mutex);
                            if (!turnAway()) return;
                            turnedAway = true;
                        } else if (isResourceShortage(error)) {
                            retryLater();
                            return;
                        } else {
                            continue;  // this one attempt failed (e.g. the peer gave up)
                        }
                    } else {
                        // Descriptors are numbered lowest free first: every
                        // number below this one is taken.
                        if (room->openLimit) {
                            belowZone = fd < room->zone;
                            room->near.store(!belowZone, std::memory_order_release);
                        }
                        // A connection stays on the loop that accepted it:
                        // handing it to another loop costs a wake-up of that
                        // loop's thread for its first read, and the close
                        // comes back the same way, which is more than serving
                        // a request takes.
                        asio::error_code ec;
                        socket.emplace(context);
                        socket->adopt(protocol, fd, ec);
                        if (ec) {
                            ::close(fd);
                            continue;
                        }
                        asio::ip::tcp::endpoint endpoint;
                        if (size <= endpoint.capacity()) {
                            std::memcpy(endpoint.data(), &peer, size);
                            endpoint.resize(size);  // within capacity: never throws
                            host = TCPConnection::hostText(endpoint);
                        }
                    }
                }
            }
            // Reported outside the locks: the report may log. Refusing ends
            // only with a descriptor taken clear of the spare: the other loop
            // may still take one at the edge, which says nothing of the room.
            if ((turnedAway || belowZone) && room->refusing.load(std::memory_order_relaxed) != turnedAway &&
                room->refusing.exchange(turnedAway) != turnedAway && room->refusingChanged)
                room->refusingChanged(turnedAway);
            if (turnedAway) continue;
            // Set before the first wait and cleared only after `closed`: no lock needed.
            handler(TCPConnection::create(std::move(*socket), label, std::move(host)));
        }
    }

    // At the limit: takes the next peer only to send it the refusal and
    // close it, through the spare descriptor when no other is free. False
    // when there was none left to take, the wait for the next having been
    // set up. Called with `mutex` and the room's held.
    bool turnAway() {
        int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0 && isOutOfDescriptors(errno) && room->spare >= 0) {
            ::close(room->spare);
            fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            const int error = errno;
            if (fd >= 0) refuse(fd);
            room->spare = openSpareDescriptor();
            if (fd >= 0) return true;
            errno = error;
        } else if (fd >= 0) {
            refuse(fd);
            return true;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            acceptNext();
        else
            retryLater();  // not even the spare: the system itself is out of descriptors or memory
        return false;
    }

    // Sends the refusal to a peer that cannot be kept, and closes it.
    void refuse(int fd) {
        char drained[4096];
        for (std::size_t left = kTurnedAwayDrain; left > 0;) {
            const ssize_t n = ::recv(fd, drained, sizeof drained, MSG_DONTWAIT);
            if (n <= 0) break;
            left -= std::min(left, static_cast<std::size_t>(n));
        }
        if (!room->refusal.empty())
            (void)::send(fd, room->refusal.data(), room->refusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);  // best effort
        ::close(fd);
    }

    // Near the limit: whether the lowest free descriptor, the one the next
    // accept takes, leaves the spare free. Called with `mutex` and the
    // room's held.
    bool roomBelowSpare() {
        const int probe = ::fcntl(acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
        if (probe < 0) return false;
        ::close(probe);
        return probe < *room->openLimit - Listener::kSpareDescriptors;
    }

    // After running out of descriptors or memory, or coming near the limit;
    // called with `mutex` held.
    void retryLater() {
        retry.expires_after(kAcceptRetryDelay);
        retry.async_wait([self = shared_from_this()](asio::error_code waitError) {
            std::lock_guard lock(self->mutex);
            if (!waitError && !self->closed) self->acceptNext();
        });
    }

    // Called with `mutex` held.
    void close() {
        closed = true;
        asio::error_code ignored;
        acceptor.close(ignored);
        retry.cancel();
    }

    asio::io_context& context;
    const std::string label;
    std::mutex mutex;  // guards the acceptor between the caller's thread and completions
    asio::ip::tcp::acceptor acceptor;
    asio::steady_timer retry;
    asio::ip::tcp protocol = asio::ip::tcp::v4();
    Listener::AcceptHandler handler;
    std::shared_ptr<DescriptorRoom> room;
    bool closed = false;
};

}  // namespace

struct Listener::Impl {
    // Opens one listening socket for `address` (see Listener::create).
    int openSocket() const {
        const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fd;
        if (protocol == asio::ip::tcp::v6() && (dualStack || address.to_v6().is_v4_mapped())) {
            int off = 0;  // IPv4 peers arrive as IPv4-mapped addresses
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        }
        return fd;
    }

    std::error_code add(int fd) {
        auto& loop = EventLoop::shared();
        auto slot = std::make_shared<Acceptor>(loop.context(acceptors.size()), label);
        slot->protocol = protocol;
        asio::error_code ec;
        slot->acceptor.assign(protocol, fd, ec);
        if (ec) {
            ::close(fd);
            return standardError(ec);
        }
        acceptors.push_back(std::move(slot));
        return {};
    }

    // Whether another socket, one that does not share ports, can take
    // `port` now: nobody else listens there. Port sharing lets only
    // sockets of this user that ask for it join; a second server of ours
    // asks first without it, so it finds the port taken instead of
    // silently taking part of its connections.
    std::error_code portFree(std::uint16_t port) const {
        const int fd = openSocket();
        if (fd < 0) return {errno, std::system_category()};
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const asio::ip::tcp::endpoint endpoint(address, port);
        const int result = ::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size()));
        const int error = errno;
        ::close(fd);
        return result == 0 ? std::error_code() : std::error_code(error, std::system_category());
    }

    static std::error_code listenOn(Acceptor& slot, const asio::ip::tcp::endpoint& endpoint, bool sharing,
                                    const KeepAlive& keepAlive) {
        asio::error_code ec;
        slot.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec && sharing) {
            int on = 1;
            if (::setsockopt(slot.acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
                return {errno, std::system_category()};
        }
        // Accepted sockets inherit it: no system call per connection.
        if (!ec) slot.acceptor.set_option(asio::ip::tcp::no_delay(true), ec);
        if (!ec) {
            if (std::error_code probes = keepAliveOn(slot.acceptor.native_handle(), keepAlive)) return probes;
        }
        if (!ec) slot.acceptor.bind(endpoint, ec);
        if (!ec) slot.acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) slot.acceptor.native_non_blocking(true, ec);  // accept4 says when the backlog is empty
        return standardError(ec);
    }

    // Inherited by accepted sockets, as the option above.
    static std::error_code keepAliveOn(int fd, const KeepAlive& keepAlive) {
        const int on = 1;
        const int idle = static_cast<int>(keepAlive.idle.count());
        const int interval = static_cast<int>(keepAlive.interval.count());
        const int count = keepAlive.count;
        if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
            ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
            ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
            ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0)
            return {errno, std::system_category()};
        return {};
    }

    std::string label;
    KeepAlive keepAlive;
    std::mutex mutex;  // guards `acceptors` and `closed`; taken before an acceptor's own
    std::vector<std::shared_ptr<Acceptor>> acceptors;  // the first is always there
    asio::ip::tcp protocol = asio::ip::tcp::v4();
    asio::ip::address address;
    bool dualStack = false;
    bool closed = false;
};

std::shared_ptr<Listener> Listener::create(const std::string& address, std::string connectionLabel,
                                           KeepAlive keepAlive) {
    auto impl = std::make_shared<Impl>();
    impl->label = std::move(connectionLabel);
    impl->keepAlive = keepAlive;
    int fd = -1;
    if (address.empty()) {
        fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
            impl->protocol = asio::ip::tcp::v6();
            impl->address = asio::ip::address_v6::any();
            impl->dualStack = true;
        } else if (errno == EAFNOSUPPORT) {
            impl->address = asio::ip::address_v4::any();
        } else {
            throw std::system_error(errno, std::system_category(), "listener socket");
        }
    } else {
        asio::error_code ec;
        impl->address = asio::ip::make_address(address, ec);
        if (ec) throw std::system_error(ec, "listener address " + address);
        impl->protocol = impl->address.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
    }
    fd = impl->openSocket();
    if (fd < 0) throw std::system_error(errno, std::system_category(), "listener socket");
    if (std::error_code ec = impl->add(fd)) throw std::system_error(ec, "listener socket");
    return std::shared_ptr<Listener>(new Listener(std::move(impl)));
}

Listener::~Listener() { cancel(); }

std::error_code Listener::bind(std::uint16_t port) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return std::make_error_code(std::errc::operation_canceled);
    const std::size_t loops = acceptingLoops();
    const bool sharing = loops > 1;
    if (sharing && port != 0) {
        if (std::error_code taken = impl_->portFree(port)) return taken;
    }
    Acceptor& first = *impl_->acceptors.front();
    {
        std::lock_guard slotLock(first.mutex);
        if (std::error_code ec = Impl::listenOn(first, asio::ip::tcp::endpoint(impl_->address, port), sharing,
                                                  impl_->keepAlive))
            return ec;
    }
    asio::error_code ec;
    const asio::ip::tcp::endpoint bound = first.acceptor.local_endpoint(ec);
    if (ec) return standardError(ec);
    // The others are a bonus: a loop without its own socket only serves
    // fewer connections.
    while (sharing && impl_->acceptors.size() < loops) {
        const int fd = impl_->openSocket();
        if (fd < 0 || impl_->add(fd)) break;
        Acceptor& next = *impl_->acceptors.back();
        std::lock_guard slotLock(next.mutex);
        if (Impl::listenOn(next, bound, true, impl_->keepAlive)) {
            next.close();
            impl_->acceptors.pop_back();
            break;
        }
    }
    return {};
}

std::uint16_t Listener::port() const {
    std::lock_guard lock(impl_->mutex);
    Acceptor& first = *impl_->acceptors.front();
    std::lock_guard slotLock(first.mutex);
    asio::error_code ec;
    auto endpoint = first.acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

void Listener::start(AcceptHandler handler, Overflow overflow) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return;
    // A limit too small to leave a spare is left to the resource-shortage path.
    auto room = std::make_shared<DescriptorRoom>();
    room->spare = openSpareDescriptor();
    room->refusal = std::move(overflow.refusal);
    room->refusingChanged = std::move(overflow.refusingChanged);
    if (std::optional<std::size_t> limit = sys::descriptorLimit(); limit && *limit > 2 * kSpareDescriptors) {
        room->openLimit = static_cast<int>(std::min<std::size_t>(*limit, std::numeric_limits<int>::max()));
        // Each loop may take one descriptor between its check and another's.
        room->zone = *room->openLimit - kSpareDescriptors - static_cast<int>(impl_->acceptors.size());
    }
    for (auto& slot : impl_->acceptors) {
        std::lock_guard slotLock(slot->mutex);
        slot->handler = handler;
        slot->room = room;
        slot->acceptNext();
    }
}

void Listener::cancel() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return;
    impl_->closed = true;
    for (auto& slot : impl_->acceptors) {
        std::lock_guard slotLock(slot->mutex);
        slot->close();
    }
}

}  // namespace veltrane::net
