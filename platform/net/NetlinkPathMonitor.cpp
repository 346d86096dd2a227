/*
 * Reports the machine's network path from its default routes. currentPath dumps the kernel routing
 * table over a one-off netlink socket, takes the lowest-metric default route of IPv4 and of IPv6,
 * and names and classifies each route's interface under sysRoot_. start opens a second socket
 * joined to the link and route change groups, plus an eventfd, and runs a watcher thread. That
 * thread posts a reading to the caller's queue whenever it differs from the last one posted, then
 * sleeps in poll until a change or a wake. cancel wakes and joins the thread under mutex_, and the
 * destructor calls cancel.
 */
#include "platform/net/NetlinkPathMonitor.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/InterfaceType.h"
#include "platform/net/RouteDump.h"
#include "platform/system/FileDescriptor.h"

namespace veltrane::net {

namespace {


// The default routes, or nothing when the kernel could not be asked.
std::optional<std::vector<DefaultRoute>> dumpDefaultRoutes() {
    // Each dump gets a fresh socket with no groups joined, so its replies never mix with change
    // notifications from the watch socket.
    sys::FileDescriptor socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (socket.get() < 0) return std::nullopt;
    // With a receive timeout, a dump the kernel never finishes makes recvfrom fail, and the
    // reading gives up instead of blocking its thread.
    timeval timeout{.tv_sec = static_cast<time_t>(NetlinkPathMonitor::kDumpTimeout), .tv_usec = 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    // The same number is given to RouteDump below so that it reads the replies to this request.
    constexpr std::uint32_t kSequence = 1;
    struct {
        nlmsghdr header;
        rtmsg body;
    } request{};
    // The zeroed request asks for the whole table (NLM_F_DUMP) of every family (AF_UNSPEC), and
    // RouteDump keeps only the default routes.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = kSequence;
    request.body.rtm_family = AF_UNSPEC;
    // nl_pid 0 addresses the kernel.
    sockaddr_nl kernel{.nl_family = AF_NETLINK, .nl_pad = 0, .nl_pid = 0, .nl_groups = 0};
    if (::sendto(socket.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0)
        return std::nullopt;

    RouteDump dump(kSequence);
    std::vector<char> buffer(NetlinkPathMonitor::kReceiveBufferBytes);
    // A dump arrives over several datagrams, so reading goes on until RouteDump has seen its end.
    while (!dump.finished()) {
        sockaddr_nl from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = ::recvfrom(socket.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                               &fromLength);
        if (n < 0 && errno == EINTR) continue;
        // A timeout, an error or an empty read abandons the dump.
        if (n <= 0) return std::nullopt;
        if (from.nl_pid != 0) continue;  // only the kernel answers a dump
        dump.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    // currentPath then returns an empty path with its default status.
    if (dump.failed()) return std::nullopt;
    return dump.routes();
}

}  // namespace

// sysRoot_ is only the root under which classifyInterface looks up interfaces.
NetlinkPathMonitor::NetlinkPathMonitor(std::string sysRoot) : sysRoot_(std::move(sysRoot)) {}

NetlinkPathMonitor::~NetlinkPathMonitor() { cancel(); }

NetworkPath NetlinkPathMonitor::currentPath() const {
    NetworkPath path;
    auto routes = dumpDefaultRoutes();
    if (!routes) return path;
    // The preferred route of each family is the one with the lowest metric.
    for (int family : {AF_INET, AF_INET6}) {
        const DefaultRoute* best = nullptr;
        for (const auto& route : *routes)
            if (route.family == family && (!best || route.metric < best->metric)) best = &route;
        if (!best) continue;
        char name[IF_NAMESIZE] = {};
        // A route whose interface vanished after the dump is skipped.
        if (!::if_indextoname(best->interfaceIndex, name)) continue;
        NetworkPath::Interface interface{name, classifyInterface(sysRoot_, name)};
        // Both families often route through one interface: eth0 for IPv4 and for IPv6 gives a
        // single entry.
        if (std::find(path.interfaces.begin(), path.interfaces.end(), interface) == path.interfaces.end())
            path.interfaces.push_back(std::move(interface));
    }
    // The path is satisfied only when at least one default route named an interface.
    if (!path.interfaces.empty()) path.status = NetworkPath::Status::satisfied;
    return path;
}

void NetlinkPathMonitor::start(std::shared_ptr<dispatch::DispatchQueue> queue, UpdateHandler handler) {
    std::lock_guard lock(mutex_);
    // A second start while the thread runs is ignored.
    if (thread_.joinable()) return;
    // Listen before the first reading, so no change falls between the two.
    sys::FileDescriptor socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (socket.get() >= 0) {
        sockaddr_nl groups{.nl_family = AF_NETLINK, .nl_pad = 0, .nl_pid = 0,
                           .nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE};
        // A socket that cannot join the groups is closed, which leaves the thread a single
        // reading.
        if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&groups), sizeof groups) != 0) ::close(socket.release());
    }
    // If eventfd fails, wakeFd_ stays negative and watch returns after its first reading, so
    // cancel's join cannot hang on it.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this, fd = socket.release(), queue = std::move(queue), handler = std::move(handler)] {
        dispatch::nameThisThread("net.paths");
        watch(fd, queue, handler);
    });
}

void NetlinkPathMonitor::cancel() {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    std::uint64_t one = 1;
    // The written count makes the eventfd readable, which ends the thread's poll.
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
    thread_.join();
    // The eventfd is closed only after the join, so the thread never polls a closed descriptor.
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
}

void NetlinkPathMonitor::watch(int fd, std::shared_ptr<dispatch::DispatchQueue> queue, UpdateHandler handler) {
    sys::FileDescriptor socket(fd);
    // Because this starts empty, the first reading is always posted.
    std::optional<NetworkPath> reported;
    for (;;) {
        NetworkPath path = currentPath();
        if (path != reported) {
            reported = path;
            queue->async([handler, path] { handler(path); });
        }
        // Without a watch socket the first reading is the only one.
        if (socket.get() < 0 || wakeFd_ < 0) return;
        pollfd fds[2] = {{socket.get(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        // A wake wins over any changes still pending.
        if (fds[1].revents) return;
        // A burst of changes (or a lost one: ENOBUFS) gives one new reading.
        char discard[4096];
        for (;;) {
            ssize_t n = ::recv(socket.get(), discard, sizeof discard, 0);
            // On the non-blocking socket, the drain stops at EAGAIN, an end of stream or any other
            // error, and the loop then takes one fresh reading.
            if (n > 0 || (n < 0 && (errno == EINTR || errno == ENOBUFS))) continue;
            break;
        }
    }
}

}  // namespace veltrane::net
