/*
 * Implements the test client socket and some descriptor counts of this process. Each read goes
 * through readSome, which first hands out pending_, the bytes an earlier read took beyond what its
 * caller asked for. readExactly and readHead put that surplus back into pending_, so reads of
 * different kinds can follow each other on one stream. The free functions open a connection per
 * request, or count entries of /proc/self/fd to check that servers close what they open.
 */
#include "tests/support/LoopbackSocket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "platform/system/ProcessSetup.h"

namespace veltrane::testing {

LoopbackSocket LoopbackSocket::connect(std::uint16_t port, const std::string& address) {
    std::string error;
    auto socket = open(port, address, error);
    if (!socket.valid()) ADD_FAILURE() << error;
    return socket;
}

LoopbackSocket LoopbackSocket::tryConnect(std::uint16_t port, const std::string& address) {
    std::string error;
    return open(port, address, error);
}

LoopbackSocket LoopbackSocket::open(std::uint16_t port, const std::string& address, std::string& error) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    // Any address containing ':' is taken as IPv6, "::1" for example; anything else as IPv4.
    if (address.find(':') != std::string::npos) {
        family = AF_INET6;
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
        length = sizeof(sockaddr_in6);
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &in->sin_addr);
        length = sizeof(sockaddr_in);
    }
    // SOCK_CLOEXEC keeps this descriptor out of programs the test process starts later.
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return {};
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        error = "connect to " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return {};
    }
    return LoopbackSocket(fd);
}

// The source is left holding -1, so its destructor closes nothing.
LoopbackSocket::LoopbackSocket(LoopbackSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)), reset_(other.reset_) {}

LoopbackSocket& LoopbackSocket::operator=(LoopbackSocket&& other) noexcept {
    if (this != &other) {
        // The descriptor held before is closed first, so assigning over a live socket does not
        // leak it.
        close();
        fd_ = std::exchange(other.fd_, -1);
        pending_ = std::move(other.pending_);
        reset_ = other.reset_;
    }
    return *this;
}

LoopbackSocket::~LoopbackSocket() { close(); }

void LoopbackSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool LoopbackSocket::sendAll(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE,
        // which would end the test process. An interrupted send is retried; a short send is
        // continued from the remaining bytes.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void LoopbackSocket::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

std::optional<std::string> LoopbackSocket::readSome(std::chrono::milliseconds guard) {
    // Bytes kept from an earlier read are handed out before the socket is polled at all.
    if (!pending_.empty()) return std::exchange(pending_, {});
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(guard.count()));
    if (ready <= 0) return std::nullopt;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // recv returns 0 at end of stream. A reset is reported as an empty string as well, so callers
    // see an end, and wasReset() tells the two apart.
    if (n < 0 && errno != ECONNRESET) return std::nullopt;
    if (n < 0) {
        reset_ = true;
        return std::string();
    }
    return std::string(chunk, static_cast<std::size_t>(n));
}

std::optional<std::string> LoopbackSocket::readToEnd(std::chrono::milliseconds guard) {
    std::string all;
    auto until = std::chrono::steady_clock::now() + guard;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto some = readSome(left);
        if (!some) return std::nullopt;
        if (some->empty()) return all;
        all += *some;
    }
}

// A time-out or end of stream gives nullopt even when some bytes came. Those bytes are not dropped
// but kept in pending_.
std::optional<std::string> LoopbackSocket::readExactly(std::size_t n, std::chrono::milliseconds guard) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + guard;
    while (got.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        auto some = left.count() > 0 ? readSome(left) : std::nullopt;
        if (!some || some->empty()) {
            // What came stays for the next read: a caller that waits again
            // (a reader polling for its stop) must not lose half a frame.
            pending_ = std::move(got);
            return std::nullopt;
        }
        got += *some;
    }
    // When one chunk holds more than asked, readExactly(2) receiving "abcde" returns "ab" and
    // keeps "cde" for the next read.
    pending_ = got.substr(n);
    got.resize(n);
    return got;
}

std::optional<std::string> LoopbackSocket::readHead(std::chrono::milliseconds guard) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + guard;
    for (;;) {
        // The search runs before each read, so a head already complete in pending_ is found
        // without waiting; bytes after the blank line, such as a body or the first WebSocket
        // frame, are kept in pending_.
        if (auto end = got.find("\r\n\r\n"); end != std::string::npos) {
            pending_ = got.substr(end + 4);
            got.resize(end + 4);
            return got;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto some = readSome(left);
        if (!some || some->empty()) return std::nullopt;
        got += *some;
    }
}

bool LoopbackSocket::silentFor(std::chrono::milliseconds wait) {
    if (!pending_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    // poll returns 0 only on time-out; data, a close or a reset all make it positive, so any of
    // them counts as not silent.
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
}

std::optional<std::string> exchange(std::uint16_t port, std::string_view request) {
    auto socket = LoopbackSocket::connect(port);
    if (!socket.valid() || !socket.sendAll(request)) return std::nullopt;
    return socket.readToEnd();
}

std::size_t openDescriptorCount() {
    std::size_t count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 0;
    while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count - 1;  // the directory stream itself
}

std::size_t descriptorsOpenOn(const std::filesystem::path& path) {
    std::size_t count = 0;
    std::error_code error;
    const auto wanted = std::filesystem::canonical(path, error);
    if (error) return 0;
    // Each entry is a symbolic link to what the descriptor is open on, compared with the canonical
    // path; links that can no longer be read are skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code linkError;
        if (std::filesystem::read_symlink(entry.path(), linkError) == wanted) ++count;
    }
    return count;
}

std::size_t connectionsServedOn(std::uint16_t port) {
    auto portOf = [](const sockaddr_storage& address) -> std::uint16_t {
        if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
        if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
        return 0;
    };
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_storage local{}, peer{};
        socklen_t localSize = sizeof local, peerSize = sizeof peer;
        // getsockname fails on descriptors that are not sockets, and a listening socket fails
        // getpeername, so only connected sockets bound to `port` are counted.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 || portOf(local) != port) continue;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0) ++count;
    }
    return count;
}

// Samples every 100 ms and returns when two readings in a row agree; after 100 tries, about ten
// seconds, the last reading is returned.
std::size_t settledDescriptorCount() {
    std::size_t last = openDescriptorCount();
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(100ms);
        const std::size_t now = openDescriptorCount();
        if (now == last) return now;
        last = now;
    }
    return last;
}

}  // namespace veltrane::testing

namespace veltrane::testing {

bool allowDescriptors(std::size_t wanted) {
    const std::optional<std::size_t> limit = sys::raiseDescriptorLimit(wanted);
    // When raiseDescriptorLimit gives no value, the result is true as well.
    return !limit || *limit >= wanted;
}

}  // namespace veltrane::testing
