#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ControlDeckCore/shared/Callback.h"
#include "ControlDeckCore/shared/JSON.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/Connection.h"

namespace veltrane::deck {

struct WebSocketLimits {
    // Bytes allowed to wait for a client that does not read; past it the
    // socket is closed rather than letting the backlog grow.
    std::size_t maxQueuedBytes = 8 * 1024 * 1024;
    // How long close() waits for its close frame to leave before it ends the
    // connection anyway.
    dispatch::Duration closeGrace = std::chrono::seconds(10);
    // A client silent this long is pinged, and one that sends nothing back
    // within `answerDeadline` of the ping is taken for gone (a tablet asleep
    // or off the network) and dropped. Any frame from it counts as an answer;
    // every RFC 6455 client answers pings by itself.
    dispatch::Duration silenceBeforePing = std::chrono::seconds(30);
    dispatch::Duration answerDeadline = std::chrono::seconds(30);
};

// Client bytes that fail the connection. The frame rules throw it; the socket
// answers with a close frame carrying code() and ends the connection.
class WebSocketViolation : public std::runtime_error {
public:
    // Each case is the close code it is answered with.
    enum class Case : std::uint16_t { protocolError = 1002, invalidText = 1007, tooBig = 1009 };
    WebSocketViolation(Case c, const char* what) : std::runtime_error(what), case_(c) {}
    Case kind() const { return case_; }
    std::uint16_t code() const { return static_cast<std::uint16_t>(case_); }

private:
    Case case_;
};

// The server side of one upgraded connection: client frames in, text frames
// out. Receiving and the callbacks run on the connection's serial queue.
// send(), sendJSON(), sendFrame(), ping() and close() may be called from any
// thread and write at once from it when nothing waits before them; frames
// sent from one thread leave in the order they were sent, and nothing
// leaves after the close frame.
class WebSocket : public std::enable_shared_from_this<WebSocket> {
public:
    static constexpr std::uint8_t kContinuation = 0x0;
    static constexpr std::uint8_t kText = 0x1;
    static constexpr std::uint8_t kBinary = 0x2;
    static constexpr std::uint8_t kClose = 0x8;
    static constexpr std::uint8_t kPing = 0x9;
    static constexpr std::uint8_t kPong = 0xA;
    static constexpr std::size_t kReceiveChunk = 65'536;
    // The largest client frame, and the largest message its fragments may
    // join into.
    static constexpr std::uint64_t kMaxClientPayload = 1'000'000;
    static constexpr std::uint64_t kMaxControlPayload = 125;
    static constexpr std::uint16_t kNormalClosure = 1000;

    using Limits = WebSocketLimits;

    struct Frame {
        std::uint8_t opcode = 0;
        std::string payload;  // unmasked
        bool final = true;    // the final-fragment bit
        bool operator==(const Frame&) const = default;
    };

    // Runs once when the socket has closed, after onClose; the server keeps
    // its table with it.
    using Released = std::function<void(WebSocket*)>;

    static std::shared_ptr<WebSocket> create(std::shared_ptr<net::Connection> connection, Released released = {},
                                             Limits limits = {});
    // Ends the connection if nothing else did.
    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // Starts reading. `received` holds bytes that arrived behind the upgrade
    // request; they are decoded first.
    void start(std::string received = {});

    // A frame built once and written as it is to any number of sockets.
    using SharedFrame = std::shared_ptr<const std::string>;

    void send(std::string_view text);
    void sendJSON(const Json& object);
    void sendFrame(const SharedFrame& frame);
    void ping();
    // Sends a close frame carrying `code` (and `reason`, UTF-8 of at most
    // 123 bytes, for the peer to show or act on) once, then ends the
    // connection and calls onClose.
    void close(std::uint16_t code, std::string_view reason = {});

    static SharedFrame textFrame(std::string_view text);
    // Sends `text` as one text frame, built once, to every socket in
    // `sockets`, spreading the writes over the network threads in slices of
    // `slice` sockets; returns when each has been written or queued, so what
    // the caller sends next to any of them leaves after it.
    static void broadcast(const std::vector<std::shared_ptr<WebSocket>>& sockets, std::string_view text,
                          std::size_t slice = kBroadcastSlice);
    // Sockets written by one thread of a broadcast before another joins in.
    static constexpr std::size_t kBroadcastSlice = 8;
    // Small events many times a second: waking the network threads for each
    // costs more than the writes themselves, so the caller writes up to this
    // many sockets alone and shares out only beyond.
    static constexpr std::size_t kFrequentEventSlice = 128;

    bool closed() const { return closed_.load(); }
    const std::shared_ptr<dispatch::DispatchQueue>& queue() const { return connection_->queue(); }

    Callback<void(const std::string&)> onText;
    Callback<void()> onClose;

    static std::string encode(std::uint8_t opcode, std::string_view payload);
    // Takes the first complete client frame off the front of `buffer`; none
    // while it is incomplete. Throws WebSocketViolation, leaving `buffer` as
    // it was, for reserved bits or opcodes, an unmasked frame or a control
    // frame without its final bit or over kMaxControlPayload (protocolError),
    // and a payload over kMaxClientPayload (tooBig); each is known from the
    // header, before the payload arrives.
    static std::optional<Frame> decode(std::string& buffer);

    // Joins a fragmented message. A text or binary frame without its final
    // bit opens one, continuation frames extend it, and the final one hands
    // back the whole message as one final frame; a whole frame passes
    // through. Throws WebSocketViolation for a continuation with nothing open
    // or a new message while one is open (protocolError), a joined payload
    // over kMaxClientPayload (tooBig) and a text message that is not UTF-8
    // (invalidText; checked whole, since a fragment may end inside a
    // character). Control frames never come here.
    static std::optional<Frame> assemble(std::optional<Frame>& open, Frame frame);

    // The code to answer a client's close frame with: its own, or 1000 when
    // it has none. Throws WebSocketViolation for a one-byte payload or a code
    // no endpoint may send (protocolError) and a reason that is not UTF-8
    // (invalidText).
    static std::uint16_t closeReply(std::string_view payload);

private:
    WebSocket(std::shared_ptr<net::Connection> connection, Released released, Limits limits);
    void receive();
    void received(std::string data, bool isComplete, std::error_code error);
    void drain();
    // Writes one frame (a std::string or a SharedFrame) unless the socket
    // has closed or its client has stopped reading.
    template <class Bytes>
    void transmit(Bytes frame);
    // Queues close(code), so frames already read are acted on first.
    void closeSoon(std::uint16_t code);
    // Sends the close frame of a violation and reads nothing more.
    void fail(std::uint16_t code);
    // Pings a client that has gone silent and drops one that stays so; on
    // the queue, again after `delay`.
    void watchSilence(dispatch::Duration delay);
    void checkSilence();
    // Ends the connection and runs both close callbacks, once; on the queue.
    void finish();
    void finishOnQueue();

    std::shared_ptr<net::Connection> connection_;
    const Released released_;
    const Limits limits_;
    std::string buffer_;
    std::optional<Frame> fragments_;  // a message still missing its final frame
    // Held across the check of closed_ and the write, so a frame never
    // follows the close frame.
    std::mutex sendMutex_;
    std::atomic<bool> closed_{false};
    bool finished_ = false;
    bool failed_ = false;  // a violation was answered; later bytes are dropped
    // On the queue: when the client last sent anything, when the ping that
    // waits for its answer went out, and the number of the watch that counts.
    dispatch::Clock::time_point heardAt_{};
    std::optional<dispatch::Clock::time_point> pingedAt_;
    std::uint64_t watch_ = 0;
};

}  // namespace veltrane::deck
