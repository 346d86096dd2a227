#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ControlDeckCore/shared/Callback.h"
#include "ControlDeckCore/server/http/ConnectionRoster.h"
#include "ControlDeckCore/shared/DeckLogger.h"
#include "ControlDeckCore/server/http/HTTPRequest.h"
#include "ControlDeckCore/server/http/HTTPRequestParser.h"
#include "ControlDeckCore/server/http/HTTPResponse.h"
#include "ControlDeckCore/server/http/WebSocket.h"
#include "platform/dispatch/ConcurrentQueue.h"
#include "platform/dispatch/DispatchTimer.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/mdns/Advertisement.h"
#include "platform/net/Listener.h"

namespace veltrane::deck {

// What the bytes of requests still arriving may take at most, across every
// connection that has not yet sent a whole request. The HTTP layer cannot
// tell a paired tablet from a stranger before that (the handler checks the
// session), so every such connection counts; when they hold more, the
// oldest of them holding any bytes are dropped. One request per connection
// means this covers every request's head and body while it arrives.
inline constexpr std::size_t kUnauthenticatedBufferBudget = std::size_t{64} << 20;  // 64 MiB

struct HTTPServerOptions {
    // HTTP connections held at once; see ConnectionRoster. Fewer when the
    // process may not open that many descriptors (HTTPServer::connectionCapacity).
    std::size_t maxConnections = 1'024;
    // WebSockets held at once; see HTTPServer::capacities. Past it an upgrade
    // is answered 503 `unavailable`.
    std::size_t maxWebSockets = 1'024;
    // Time a connection has to deliver its whole request, and the longest a
    // file answer may go without any of it reaching the peer.
    dispatch::Duration requestDeadline = std::chrono::seconds(30);
    // How long a refused request's connection stays open for its answer to
    // go out and the bytes still on their way to be read and dropped (see
    // HTTPServer::kLingerBytes).
    dispatch::Duration refusalLinger = std::chrono::seconds(2);
    std::size_t workThreads = dispatch::ConcurrentQueue::kDefaultMaxThreads;
    // See kUnauthenticatedBufferBudget.
    std::size_t unauthenticatedBufferBudget = kUnauthenticatedBufferBudget;
    // Address used when not loopback-only; empty means every interface.
    std::string lanAddress;
    mdns::Advertiser advertise;  // empty: the system's mDNS responder (Avahi)
    // A WebSocket peer gone without a word is found by the socket's pings
    // (WebSocketLimits); these probes also find one while nothing is sent.
    net::KeepAlive keepAlive;
    WebSocketLimits webSocketLimits;
    DeckLogger logger;
};

// The Control Deck's network front: one request per connection, answered
// once and closed; "GET /ws" upgrades to a WebSocket. Routes are the
// handler's business.
//
// Queues: "deck.http" (listener state, the socket table, the advertised
// service), one "deck.http.conn" per connection (reading, parsing, the
// upgrade, OPTIONS and the health check, every write) and "deck.http.work"
// (the handler for every other request, unless `handlerQueue` places it).
class HTTPServer : public std::enable_shared_from_this<HTTPServer> {
public:
    static constexpr std::size_t kReceiveChunk = 65'536;
    // A read of a request already under way. Each turn of a loop reads once
    // from every connection with bytes waiting, so this bounds a turn, and
    // so how long an answer waits, under a flood of large requests.
    static constexpr std::size_t kContinuedReceiveChunk = 4'096;
    static constexpr std::int64_t kMaxContentLength = HTTPRequestParser::kMaxContentLength;
    static constexpr std::size_t kMaxIncompleteBuffer = HTTPRequestParser::kMaxHead;  // 1.5 MiB + 32 KiB
    // After answering a request it refused while the peer may still be
    // sending (a head too long, a body it will not read), the server stops
    // sending and reads and drops up to this much for up to
    // Options::refusalLinger before it closes: closed with unread bytes, the
    // system resets the connection, and a peer still sending gets
    // "connection reset" instead of the answer.
    static constexpr std::size_t kLingerBytes = std::size_t{4} << 20;
    // Descriptors left to everything but waiting HTTP connections: the
    // listener, the event loop, WebSockets, data files, children's pipes.
    static constexpr std::size_t kDescriptorReserve = 128;
    static constexpr const char* kServiceType = "_veltrane._tcp";
    static constexpr const char* kServerIdKey = "serverId";

    using Options = HTTPServerOptions;

    using Handler = HTTPResponse(const HTTPRequest&);
    using WSHandler = void(const HTTPRequest&, std::shared_ptr<WebSocket>);

    static std::shared_ptr<HTTPServer> create(Options options = {});

    // The connections to hold at once: `wanted`, but never so many that they
    // use up `descriptorLimit` (nullopt: unlimited). A process out of
    // descriptors accepts nobody, so no newcomer would ever push the oldest
    // idle peer out, and a few stalled peers would lock every client out.
    static std::size_t connectionCapacity(std::size_t wanted, std::optional<std::size_t> descriptorLimit);
    // What the server holds at once of each kind. HTTP connections and
    // WebSockets share the room connectionCapacity leaves; when it cannot hold
    // both as wanted, WebSockets get at most half of it, so requests (the
    // health check, pairing, sessions) always find room however many sockets
    // stay open.
    struct Capacity {
        std::size_t connections;
        std::size_t webSockets;
        bool operator==(const Capacity&) const = default;
    };
    static Capacity capacities(std::size_t connections, std::size_t webSockets,
                               std::optional<std::size_t> descriptorLimit);
    const Capacity& capacity() const { return capacity_; }
    // WebSockets open now, as the cap counts them.
    std::size_t webSocketsHeld() const { return webSocketsHeld_.load(std::memory_order_relaxed); }
    ~HTTPServer();
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    // Opens the listener (its creation errors are thrown) and binds it on
    // "deck.http"; the outcome arrives through onReady: the bound port, or 0
    // with bindFailed() and bindError() set. A loopback-only server binds
    // 127.0.0.1 and is never advertised.
    void start(std::uint16_t port, std::optional<std::string> advertiseName, bool loopbackOnly,
               std::optional<std::string> serverId);
    // Closes the listener and every WebSocket in the table (code 1000).
    void stop();
    // Replaces the advertised TXT record with serverId = `serverId`.
    void updateAdvertisedIdentity(std::string serverId);

    std::uint16_t port() const;
    bool bindFailed() const;
    std::optional<std::string> bindError() const;
    std::size_t clientCount() const;
    // The memory requests still arriving hold, as the budget counts it.
    std::size_t requestBytesHeld() const { return roster_.heldWhileReading(); }
    // "deck.http": listener state, the socket table and the advertised service.
    const std::shared_ptr<dispatch::SerialQueue>& queue() const { return queue_; }

    // Answers 404 "not found" until replaced.
    Callback<Handler> handler;
    // Where a request's handler runs: on `queue`, a serial queue, or on
    // "deck.http.work" when it is null. A handler whose work is serialised on
    // one queue anyway is answered as work of that queue, written from there:
    // no thread waits for the queue and nothing changes threads on the way
    // back. `brief` work (a read of the queue's state, no waiting on anything
    // outside the process) is run by the connection's own thread when the
    // queue is idle (or busy only with brief work it can wait out), still as
    // the queue's work, so the request changes threads only when the queue is
    // busy with something else.
    struct Placement {
        Placement(std::shared_ptr<dispatch::DispatchQueue> queue = nullptr, bool brief = false)
            : queue(std::move(queue)), brief(brief) {}
        std::shared_ptr<dispatch::DispatchQueue> queue;
        bool brief = false;
    };
    using Placer = Placement(const HTTPRequest&);
    Callback<Placer> handlerQueue;
    Callback<WSHandler> wsHandler;
    Callback<void(std::uint16_t)> onReady;

    // The request parser over the bytes read so far, in one piece (the
    // server keeps an HTTPRequestParser per connection instead). A complete
    // request is removed from the front of `buffer`.
    using ParseResult = HTTPParseResult;
    static ParseResult parseRequest(std::string& buffer);
    // The answer to a request the parser refused (tooLarge, malformed): the
    // API's error envelope, as every other refusal. None for the others.
    static std::optional<HTTPResponse> refusal(ParseResult::Kind kind);
    static std::string normalizePath(std::string_view path);
    static std::string_view reason(int status);
    // The bytes written for `response`: status line, its headers with
    // Content-Length, "Connection: close" and the cross-origin lines, body.
    // For a file body, everything before the file.
    static std::string responseBytes(const HTTPResponse& response);
    static std::string acceptKey(std::string_view key);

    // A file inside the open folder `root` (a descriptor) for a request
    // path, a folder giving its index.html; "." and ".." pieces are dropped.
    // Every folder below `root` on the way must pass the trust rule for a
    // folder served from (the user's or root's, written by no one else, by
    // mode or access control list), and the file the rule for a file (regular,
    // the user's or root's, one name, written by no one else). Absent when
    // missing, unreadable, not a regular file, reached through a link or
    // failing a rule (so the caller can fall back); for the last, `refused`
    // gets the name below `root` and why ("js can be written by others (mode
    // 0777), …; nothing in it is served"), else it is emptied.
    static std::optional<HTTPResponse> file(int root, std::string_view path, std::string* refused = nullptr);
    // The page shown when no dashboard is installed.
    static HTTPResponse builtInPage();

private:
    struct Exchange;
    explicit HTTPServer(Options options);
    void listen(const std::shared_ptr<net::Listener>& listener, std::uint16_t port,
                std::optional<mdns::ServiceRecord> service);
    void accept(std::shared_ptr<net::Connection> connection);
    void readHTTP(const std::shared_ptr<Exchange>& exchange);
    void received(const std::shared_ptr<Exchange>& exchange, std::string data, bool isComplete, std::error_code error);
    // `count` bytes read straight into the parser's buffer.
    void receivedInto(const std::shared_ptr<Exchange>& exchange, std::size_t count, bool isComplete,
                      std::error_code error);
    // What the parser made of a read; `heldBefore`: the bytes it held with the read's.
    void parsed(const std::shared_ptr<Exchange>& exchange, ParseResult result, std::size_t heldBefore,
                bool isComplete, std::error_code error);
    void route(const std::shared_ptr<Exchange>& exchange, HTTPRequest request);
    std::optional<HTTPResponse> respond(const HTTPRequest& request);
    void write(const std::shared_ptr<Exchange>& exchange, const std::optional<HTTPResponse>& response);
    void finished(const std::shared_ptr<Exchange>& exchange);
    // Answers a request the parser refused, then closes gracefully: sending
    // ends, what the peer still sends is read and dropped within
    // kLingerBytes and Options::refusalLinger, then the connection closes.
    // All of it off the accepting loops (see net::Connection::leaveAcceptingLoop).
    void refuse(const std::shared_ptr<Exchange>& exchange, const HTTPResponse& response);
    // The answer and the drain, on the connection's queue where it will stay.
    void linger(const std::shared_ptr<Exchange>& exchange, std::string answer);
    // Reads and drops up to `left` bytes more, then finishes the connection.
    void discard(const std::shared_ptr<Exchange>& exchange, std::size_t left);
    void upgrade(const std::shared_ptr<Exchange>& exchange, HTTPRequest request);
    void adopt(const std::shared_ptr<Exchange>& exchange, const HTTPRequest& request);
    // A request still arriving: counted against the budget, then read on
    // (or parked while over it).
    void readOn(const std::shared_ptr<Exchange>& exchange);
    // Ends a connection whose request never came whole, and frees its bytes.
    void drop(const std::shared_ptr<Exchange>& exchange);
    // Request buffers of `bytes` were freed; past kReleasedBeforeTrim in all,
    // free memory goes back to the system.
    void released(std::size_t bytes);
    void sweep();
    // Takes one of the WebSockets' places; false when all are taken.
    bool claimWebSocket();
    void releaseWebSocket();
    // Newcomers are turned away (`why`, one of the Crowding bits) or no longer;
    // logged once as the first reason begins and once as the last ends.
    void crowded(unsigned why, bool now);

    const Options options_;
    const std::optional<std::size_t> descriptorLimit_;  // when the server was made
    const Capacity capacity_;
    const std::shared_ptr<dispatch::SerialQueue> queue_;
    const std::shared_ptr<dispatch::ConcurrentQueue> work_;
    ConnectionRoster roster_;
    std::atomic<std::size_t> webSocketsHeld_{0};
    enum Crowding : unsigned { kWebSocketsFull = 1, kOutOfDescriptors = 2 };
    std::mutex crowdingMutex_;
    unsigned crowding_ = 0;  // under crowdingMutex_
    // Request bytes freed since free memory last went back to the system.
    std::atomic<std::size_t> releasedSinceTrim_{0};
    std::atomic<bool> trimQueued_{false};

    mutable std::mutex stateMutex_;
    std::shared_ptr<net::Listener> listener_;
    std::unique_ptr<mdns::Advertisement> advertisement_;
    std::unique_ptr<dispatch::DispatchTimer> sweeper_;  // under stateMutex_, set while sweeping_
    bool listening_ = false;                           // under stateMutex_
    std::atomic<bool> sweeping_{false};
    void startSweeping();
    std::atomic<std::uint16_t> port_{0};  // written under stateMutex_; read without it by every health check
    bool bindFailed_ = false;
    std::optional<std::string> bindError_;

    mutable std::mutex socketsMutex_;
    std::unordered_map<const WebSocket*, std::shared_ptr<WebSocket>> sockets_;
};

}  // namespace veltrane::deck
