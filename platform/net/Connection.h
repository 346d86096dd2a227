#pragma once
// One accepted TCP connection, as the Control Deck's HTTP layer sees it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/system/FileDescriptor.h"

namespace veltrane::net {

// Every completion runs as work of the connection's own serial queue, and a
// pending receive or send keeps the connection alive. Dropping the last
// reference closes the socket; cancel() closes it at once.
class Connection {
public:
    // `isComplete` is true once the peer has finished sending (data is then
    // empty); `error` is set when the read failed or the connection was
    // cancelled. Otherwise `data` holds at least one byte.
    using ReceiveHandler = std::function<void(std::string data, bool isComplete, std::error_code error)>;
    using SendHandler = std::function<void(std::error_code error)>;
    // Runs on the connection's queue each time more of a file went out.
    using ProgressHandler = std::function<void()>;

    virtual ~Connection() = default;

    virtual const std::shared_ptr<dispatch::DispatchQueue>& queue() const = 0;

    // Reads up to `maximumLength` bytes. One receive at a time.
    virtual void receive(std::size_t maximumLength, ReceiveHandler handler) = 0;
    // The same, read straight into the caller's memory: `space(n)` gives room
    // for n bytes (on the queue, before each read attempt; the last one
    // counts) and `handler` is told how many bytes landed there.
    using SpaceHandler = std::function<char*(std::size_t)>;
    using ReceivedHandler = std::function<void(std::size_t count, bool isComplete, std::error_code error)>;
    virtual void receiveInto(std::size_t maximumLength, SpaceHandler space, ReceivedHandler handler) {
        receive(maximumLength, [space = std::move(space), handler = std::move(handler)](
                                   std::string data, bool isComplete, std::error_code error) {
            if (!data.empty()) std::memcpy(space(data.size()), data.data(), data.size());
            handler(data.size(), isComplete, error);
        });
    }

    // For a connection just accepted, on the thread that accepted it, before
    // anything else is asked of it: reads what has already arrived and hands
    // it to `handler` (as the queue's work) before returning, where receive()
    // would take turns of the loop. False, leaving `handler` alone, when
    // nothing has arrived or this cannot be done here: receive() then.
    virtual bool receiveArrived(std::size_t maximumLength, ReceiveHandler& handler) {
        (void)maximumLength;
        (void)handler;
        return false;
    }
    // For a connection whose request is long in arriving (its first read did
    // not bring it whole): moves it, once, from the loop that accepted it to
    // one that does not accept, so that loop's turns stay short for new
    // connections and short requests (a health check would otherwise wait
    // behind a read from every large request under way). Called on the
    // connection's queue with nothing pending on it and nothing sent yet;
    // queue() names the new queue from then on, so no other thread may ask
    // for it meanwhile. False when it stays (no such loop, already moved,
    // cancelled).
    virtual bool leaveAcceptingLoop() { return false; }

    // Queues `data` behind earlier sends; `handler` (may be empty) runs once it
    // has all been handed to the system, or failed. May be called from any
    // thread; sends from one thread leave in the order they were made.
    virtual void send(std::string data, SendHandler handler) = 0;
    // The same for bytes shared with other sends (one message to many
    // connections): they are held, never copied, while they wait.
    virtual void sendShared(std::shared_ptr<const std::string> data, SendHandler handler) {
        send(std::string(*data), std::move(handler));
    }

    // Queues `length` bytes of the open regular `file` from `offset` behind
    // earlier sends, written as the peer takes them without being held in
    // memory; the descriptor is kept open until then. `done` (may be empty)
    // runs once all have been handed to the system, or the send failed (also
    // when the file ends early); `progress` (may be empty) whenever some did.
    virtual void sendFile(std::shared_ptr<const sys::FileDescriptor> file, std::uint64_t offset, std::uint64_t length,
                          SendHandler done, ProgressHandler progress) = 0;

    // Bytes passed to send() whose writing has not completed yet.
    virtual std::size_t queuedBytes() const = 0;

    // Ends the sending side (the peer reads the end of the stream) while
    // reading goes on. For once every send has completed: bytes still queued
    // are not waited for. Safe from any thread.
    virtual void shutdownSend() = 0;

    // Closes the socket and releases its descriptor; pending operations
    // complete with an error. Safe from any thread, more than once.
    virtual void cancel() = 0;

    // The peer's address as text: dotted IPv4 (also for an IPv4-mapped IPv6
    // peer) or IPv6; empty when the peer has no IP address.
    virtual const std::string& remoteHost() const = 0;
};

}  // namespace veltrane::net
