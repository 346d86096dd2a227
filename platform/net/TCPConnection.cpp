/*
 * A TCP connection run from a LoopQueue on the network loop that owns its socket. Reads first try
 * a non-blocking recv and wait for readability only when nothing has arrived, delivering either a
 * whole string or bytes placed into a caller's buffer. A send with nothing queued is written at
 * once from the caller's thread. Whatever remains joins the outgoing deque, which the queue drains
 * through writeNext, using async_write for strings and sendfile in bounded turns for files, while
 * written() finishes each item and starts the next. mutex_ guards cancelled_, writing_, outgoing_,
 * the socket and the queue swap. cancel closes the socket on its queue, so pending operations end
 * with errors.
 */
#include "platform/net/TCPConnection.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

#include <asio/post.hpp>
#include <asio/write.hpp>

#include "platform/net/EventLoop.h"

namespace veltrane::net {

namespace {
// Size of a connection's first read; wantedSize_ can raise it, and maximumLength caps it.
constexpr std::size_t kFirstReadSize = 8 * 1024;
// File bytes handed over in one turn of the queue before the network thread
// serves its other connections.
constexpr std::uint64_t kFileTurn = 2 * 1024 * 1024;

// Every accepted connection's peer is written out: inet_ntop formats IPv4
// through sprintf.
std::string dottedQuad(const asio::ip::address_v4& address) {
    const auto bytes = address.to_bytes();
    char text[16];
    char* at = text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) *at++ = '.';
        at = std::to_chars(at, text + sizeof text, bytes[i]).ptr;
    }
    return std::string(text, at);
}
}  // namespace

std::string TCPConnection::hostText(const asio::ip::tcp::endpoint& peer) {
    auto address = peer.address();
    if (address.is_v4()) return dottedQuad(address.to_v4());
    // A dual-stack listener sees IPv4 peers as ::ffff:a.b.c.d, and those are printed as plain
    // a.b.c.d.
    if (address.to_v6().is_v4_mapped())
        return dottedQuad(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()));
    return address.to_string();
}

// Codes in asio's system category are rewritten into std::system_category with the same value, so
// handlers see one category for errno values.
std::error_code standardError(const std::error_code& error) {
    if (error && error.category() == asio::error::get_system_category())
        return std::error_code(error.value(), std::system_category());
    return error;
}

std::shared_ptr<TCPConnection> TCPConnection::create(asio::ip::tcp::socket socket, std::string label) {
    asio::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    // A peer already gone leaves the host empty instead of failing creation.
    std::string host = ec ? std::string() : hostText(peer);
    return create(std::move(socket), std::move(label), std::move(host));
}

std::shared_ptr<TCPConnection> TCPConnection::create(asio::ip::tcp::socket socket, std::string label,
                                                     std::string remoteHost) {
    // The connection's queue runs on the network thread its socket belongs to.
    auto& context = static_cast<asio::io_context&>(socket.get_executor().context());
    auto queue = LoopQueue::create(std::move(label), context);
    return std::make_shared<TCPConnection>(Key(), std::move(socket), std::move(queue), std::move(remoteHost));
}

TCPConnection::TCPConnection(Key, asio::ip::tcp::socket socket, std::shared_ptr<LoopQueue> queue,
                             std::string remoteHost)
    : queue_(std::move(queue)), queueBase_(queue_), socket_(std::move(socket)), remoteHost_(std::move(remoteHost)) {}

template <class F>
void TCPConnection::onQueue(F fn) {
    // On the queue, fn runs before onQueue returns. From any other thread it is posted to the
    // queue's loop.
    if (queue_->isCurrent())
        fn();
    else
        asio::post(queue_->wrap(std::move(fn)));
}

void TCPConnection::receive(std::size_t maximumLength, ReceiveHandler handler) {
    onQueue([self = shared_from_this(), maximumLength, handler = std::move(handler)]() mutable {
        self->startReceive(maximumLength, Reading{std::move(handler), nullptr, nullptr});
    });
}

void TCPConnection::receiveInto(std::size_t maximumLength, SpaceHandler space, ReceivedHandler handler) {
    onQueue([self = shared_from_this(), maximumLength, space = std::move(space),
             handler = std::move(handler)]() mutable {
        self->startReceive(maximumLength, Reading{nullptr, std::move(space), std::move(handler)});
    });
}

// A single non-blocking read on the accepting loop's thread for a just-accepted connection. It
// returns true when the handler has been called. Otherwise it returns false and leaves the handler
// in `handler`: when cancelled, when off the loop thread, or when nothing has arrived yet.
bool TCPConnection::receiveArrived(std::size_t maximumLength, ReceiveHandler& handler) {
    bool read = false;
    auto attempt = [&] {
        {
            std::lock_guard lock(mutex_);
            if (cancelled_) return;
        }
        Reading reading{std::move(handler), nullptr, nullptr};
        read = readNow(std::max<std::size_t>(1, maximumLength), reading, false);
        // readNow leaves the reading untouched when it returns false, so the handler can be moved
        // back.
        if (!read) handler = std::move(reading.whole);
    };
    // Just accepted on this loop, the connection has nothing queued yet.
    if (queue_->isCurrent())
        attempt();
    else
        queue_->runOnLoopThread(attempt);
    return read;
}

bool TCPConnection::leaveAcceptingLoop() {
    auto& loops = EventLoop::shared();
    auto& here = static_cast<asio::io_context&>(socket_.get_executor().context());
    // A move happens only off a loop that accepts connections, to the loop EventLoop picks for
    // reading.
    asio::io_context* target = loops.accepts(here) ? loops.nextReadingContext() : nullptr;
    if (!target) return false;
    std::lock_guard lock(mutex_);
    // A connection that is writing, cancelled or already moved stays where it is. leftQueue_
    // doubles as the mark of a move already made.
    if (cancelled_ || writing_ || leftQueue_) return false;
    asio::error_code ec;
    // The protocol (IPv4 or IPv6) is what adopt needs to wrap the bare descriptor.
    const asio::ip::tcp protocol = socket_.local_endpoint(ec).protocol();
    if (ec) return false;
    // Out of this loop's epoll set, into the other's: nothing is pending on
    // the socket, so no completion is lost on the way.
    const int fd = socket_.release(ec);
    if (ec) return false;
    AcceptedSocket moved(*target);
    moved.adopt(protocol, fd, ec);
    if (ec) {
        // Neither loop has it now: the connection ends as if cancelled.
        ::close(fd);
        cancelled_ = true;
        return false;
    }
    socket_ = std::move(static_cast<asio::ip::tcp::socket&>(moved));
    // The new queue carries the same label on the target loop, and the old queue is kept in
    // leftQueue_.
    leftQueue_ = std::exchange(queue_, LoopQueue::create(queue_->label(), *target));
    queueBase_ = queue_;
    return true;
}

void TCPConnection::startReceive(std::size_t maximumLength, Reading reading) {
    bool cancelled;
    {
        std::lock_guard lock(mutex_);
        cancelled = cancelled_;
    }
    if (cancelled) {
        // The abort is posted, never delivered inline, so the handler never runs inside the caller
        // of receive.
        asio::post(queue_->wrap([reading = std::move(reading)] {
            const auto aborted = standardError(asio::error::operation_aborted);
            if (reading.whole)
                reading.whole({}, false, aborted);
            else
                reading.into(0, false, aborted);
        }));
        return;
    }
    // A length of zero is read as one byte.
    maximumLength = std::max<std::size_t>(1, maximumLength);
    // The bytes are usually there already.
    if (readNow(maximumLength, reading, true)) return;
    socket_.async_wait(asio::ip::tcp::socket::wait_read,
                       queue_->wrap([self = shared_from_this(), maximumLength,
                                     reading = std::move(reading)](asio::error_code ec) mutable {
                           // After cancel closes the socket, the wait ends here with
                           // operation_aborted.
                           if (ec) {
                               if (reading.whole)
                                   reading.whole({}, false, standardError(ec));
                               else
                                   reading.into(0, false, standardError(ec));
                               return;
                           }
                           if (!self->readNow(maximumLength, reading, false))
                               self->startReceive(maximumLength, std::move(reading));  // woken for nothing
                       }));
}

// Returns false only on EAGAIN, with `reading` untouched so that the caller can wait. Otherwise it
// delivers exactly once: the data (or count), ended for a zero-byte read (the peer closed), or the
// error.
bool TCPConnection::readNow(std::size_t maximumLength, Reading& reading, bool later) {
    // A string's read lands in its loop thread's buffer and only the bytes
    // read are kept, so a connection waiting for its peer holds no buffer.
    thread_local std::unique_ptr<char[]> buffer;
    thread_local std::size_t capacity = 0;
    // For maximumLength 1000 the size is 1000. For 1 MiB and a wantedSize_ below 8192, it is 8192.
    const std::size_t size = std::min(maximumLength, std::max(wantedSize_, kFirstReadSize));
    char* into;
    if (reading.whole) {
        if (size > capacity) {
            // The thread's buffer only grows, to the largest size read on it.
            buffer.reset(new char[size]);
            capacity = size;
        }
        into = buffer.get();
    } else {
        // The caller's space is asked for before the recv, so it is also asked for on an attempt
        // that finds nothing.
        into = reading.space(size);
    }
    ssize_t n;
    do {
        n = ::recv(socket_.native_handle(), into, size, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    std::string data;
    std::error_code error;
    if (n > 0) {
        // A read that filled its buffer: the peer sends faster than we read,
        // so read more at a time.
        if (static_cast<std::size_t>(n) == size) wantedSize_ = std::max(wantedSize_, size * 2);
        if (reading.whole) data.assign(buffer.get(), static_cast<std::size_t>(n));
    } else if (n < 0) {
        error = std::error_code(errno, std::system_category());
    }
    const bool ended = n == 0;
    const std::size_t count = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (later)
        asio::post(queue_->wrap([self = shared_from_this(), reading = std::move(reading), data = std::move(data), count,
                                 ended, error]() mutable {
            if (reading.whole)
                reading.whole(std::move(data), ended, error);
            else
                reading.into(count, ended, error);
        }));
    else if (reading.whole)
        reading.whole(std::move(data), ended, error);
    else
        reading.into(count, ended, error);
    return true;
}

void TCPConnection::send(std::string data, SendHandler handler) {
    enqueue(Outgoing{nullptr, std::move(data), 0, std::move(handler)});
}

void TCPConnection::sendShared(std::shared_ptr<const std::string> data, SendHandler handler) {
    // The shared buffer is held by pointer in the item, so several connections can send one
    // string.
    enqueue(Outgoing{std::move(data), {}, 0, std::move(handler)});
}

void TCPConnection::sendFile(std::shared_ptr<const sys::FileDescriptor> file, std::uint64_t offset,
                             std::uint64_t length, SendHandler done, ProgressHandler progress) {
    Outgoing item;
    item.done = std::move(done);
    item.file = std::move(file);
    item.fileOffset = offset;
    item.fileLeft = length;
    item.progress = std::move(progress);
    enqueue(std::move(item));
}

void TCPConnection::report(SendHandler done, std::error_code error) {
    // Completion is always posted to the queue, never run inside the sender.
    if (done) asio::post(queue_->wrap([done = std::move(done), error] { done(error); }));
}

// Sends until every byte is taken, the socket is full (EAGAIN, leaving `error` empty) or a real
// error occurs. It returns the number of bytes taken.
std::size_t TCPConnection::writeNow(std::string_view bytes, std::error_code& error) {
    std::size_t total = 0;
    while (total < bytes.size()) {
        const ssize_t n =
            ::send(socket_.native_handle(), bytes.data() + total, bytes.size() - total, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            total += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) error = std::error_code(errno, std::system_category());
        break;
    }
    return total;
}

void TCPConnection::enqueue(Outgoing item) {
    std::unique_lock lock(mutex_);
    // After cancel, every send completes with operation_aborted.
    if (cancelled_) {
        lock.unlock();
        report(std::move(item.done), standardError(asio::error::operation_aborted));
        return;
    }
    if (!writing_ && item.file) {
        // The socket's non-blocking mode is the queue's to change.
        writing_ = true;
        queued_.fetch_add(item.pending(), std::memory_order_relaxed);
        outgoing().push_back(std::move(item));
        lock.unlock();
        onQueue([self = shared_from_this()] { self->writeNext(); });
        return;
    }
    // The first bytes are written from the caller's thread while mutex_ is held, so they precede
    // anything enqueued after them.
    if (!writing_) {
        // Nothing waits: the system takes what it can now.
        std::error_code error;
        const std::string_view bytes = item.rest();
        const std::size_t n = writeNow(bytes, error);
        if (error || n == bytes.size()) {
            lock.unlock();
            report(std::move(item.done), error);
            return;
        }
        item.offset += n;
        writing_ = true;
        queued_.fetch_add(item.pending(), std::memory_order_relaxed);
        // An owned string is trimmed to its unsent part. Shared bytes cannot be changed, so they
        // keep their offset. For example, 100 KB with 64 KB sent leaves a 36 KB owned string at
        // offset 0.
        if (!item.shared && item.offset > 0) {
            item.owned.erase(0, item.offset);
            item.offset = 0;
        }
        outgoing().push_back(std::move(item));
        lock.unlock();
        onQueue([self = shared_from_this()] { self->writeNext(); });
        return;
    }
    // A write is in flight: written() reaches this item in order.
    queued_.fetch_add(item.pending(), std::memory_order_relaxed);
    outgoing().push_back(std::move(item));
}

// On the queue, with writing_ set and outgoing_ not empty.
void TCPConnection::writeNext() {
    std::unique_lock lock(mutex_);
    if (outgoing_->front().file) {
        lock.unlock();
        writeFile();
        return;
    }
    const std::string_view bytes = outgoing_->front().rest();
    // Elements of a deque stay where they are while others come and go, so
    // the bytes outlive the write.
    asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                      queue_->wrap([self = shared_from_this()](asio::error_code ec, std::size_t) {
                          self->written(standardError(ec));
                      }));
}

void TCPConnection::writeFile() {
    std::error_code error;
    ProgressHandler progress;
    bool finished = false;
    {
        std::lock_guard lock(mutex_);
        Outgoing& item = outgoing_->front();
        if (!socket_.is_open()) {
            error = standardError(asio::error::operation_aborted);
        } else if (!socket_.native_non_blocking()) {
            // sendfile needs the socket non-blocking so that a full send buffer returns EAGAIN
            // instead of stalling the loop.
            asio::error_code ec;
            socket_.native_non_blocking(true, ec);
            error = standardError(ec);
        }
        std::uint64_t moved = 0;
        bool full = false;
        // A turn moves at most kFileTurn bytes. A 5 MiB file goes in turns of 2, 2 and 1 MiB, with
        // other work on the loop between them.
        while (!error && item.fileLeft > 0 && moved < kFileTurn) {
            // sendfile advances only the local copy, so the item's offset is advanced by hand from
            // n.
            off_t at = static_cast<off_t>(item.fileOffset);
            const ssize_t n = ::sendfile(socket_.native_handle(), item.file->get(), &at,
                                         static_cast<std::size_t>(std::min(item.fileLeft, kFileTurn - moved)));
            if (n > 0) {
                item.fileOffset += static_cast<std::uint64_t>(n);
                item.fileLeft -= static_cast<std::uint64_t>(n);
                moved += static_cast<std::uint64_t>(n);
                queued_.fetch_sub(static_cast<std::size_t>(n), std::memory_order_relaxed);
            } else if (n == 0) {
                error = std::make_error_code(std::errc::io_error);  // the file ended before its length
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                full = true;
                break;
            } else if (errno != EINTR) {
                error = std::error_code(errno, std::system_category());
            }
        }
        if (moved > 0) progress = item.progress;
        finished = error || item.fileLeft == 0;
        if (!finished && full) {
            // On a full socket, the next turn waits for writability. A failed wait fails the item.
            socket_.async_wait(asio::ip::tcp::socket::wait_write,
                               queue_->wrap([self = shared_from_this()](asio::error_code ec) {
                                   if (ec)
                                       self->written(standardError(ec));
                                   else
                                       self->writeFile();
                               }));
        } else if (!finished) {
            // A turn cut short by its limit resumes as new work on the queue, behind whatever is
            // already waiting.
            queue_->async([self = shared_from_this()] { self->writeFile(); });
        }
    }
    if (progress) progress();
    if (finished) written(error);
}

void TCPConnection::written(std::error_code error) {
    Outgoing done;
    std::optional<std::deque<Outgoing>> failed;
    bool more = false;
    {
        std::lock_guard lock(mutex_);
        // The front item is the one whose write just completed.
        done = std::move(outgoing_->front());
        outgoing_->pop_front();
        queued_.fetch_sub(done.pending(), std::memory_order_relaxed);
        if (error) {
            // Nothing behind a failed write can reach the peer.
            failed.swap(outgoing_);
            for (auto& item : *failed) queued_.fetch_sub(item.pending(), std::memory_order_relaxed);
        }
        more = outgoing_ && !outgoing_->empty();
        writing_ = more;
    }
    // The next write starts before this item's handler runs.
    if (more) writeNext();
    if (done.done) done.done(error);
    if (failed)
        for (auto& item : *failed) report(std::move(item.done), error);
}

void TCPConnection::shutdownSend() {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    asio::error_code ignored;  // a peer already gone: the reads that follow say so
    // Half-closes the socket: the peer reads end of stream while this side can still receive.
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void TCPConnection::cancel() {
    std::shared_ptr<LoopQueue> queue;
    {
        // Sends from here on fail, whichever thread makes them.
        std::lock_guard lock(mutex_);
        // A second cancel does nothing.
        if (cancelled_) return;
        cancelled_ = true;
        queue = queue_;  // another thread may be moving the connection to another loop
    }
    // The socket is closed on the queue that owned it when cancel was called, so the close runs on
    // the loop driving the socket's operations.
    auto close = [self = shared_from_this()] {
        std::lock_guard lock(self->mutex_);
        asio::error_code ignored;
        // A write in flight completes with an error and fails the rest.
        self->socket_.close(ignored);
    };
    if (queue->isCurrent())
        close();
    else
        asio::post(queue->wrap(std::move(close)));
}

}  // namespace veltrane::net
