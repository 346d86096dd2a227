#include "ControlDeckCore/server/http/HTTPServer.h"

#include <malloc.h>

#include <algorithm>

#include "ControlDeckCore/server/http/HTTPText.h"
#include "ControlDeckCore/shared/DeckError.h"
#include "platform/crypto/Crypto.h"
#include "platform/mdns/AvahiAdvertisement.h"
#include "platform/net/Listener.h"
#include "platform/system/ProcessSetup.h"

namespace veltrane::deck {

namespace {
constexpr const char* kLoopbackAddress = "127.0.0.1";
constexpr auto kLongestSweepInterval = std::chrono::seconds(1);

// A client's nonce: 16 bytes in Base64, so exactly 24 characters.
bool isWellFormedWebSocketKey(std::string_view key) {
    if (key.size() != 24) return false;
    auto nonce = crypto::base64Decoded(key);
    return nonce && nonce->size() == 16;
}
// Request bytes freed before free memory is handed back to the system: glibc
// keeps what the network threads' arenas freed, and a flood of large heads
// would otherwise stay resident during and after it.
constexpr std::size_t kReleasedBeforeTrim = std::size_t{16} << 20;
}  // namespace

// One connection until it is answered or upgraded.
struct HTTPServer::Exchange {
    explicit Exchange(std::shared_ptr<net::Connection> connection) : connection(std::move(connection)) {}
    std::shared_ptr<net::Connection> connection;
    HTTPRequestParser parser;
    ConnectionRoster::Id id = 0;
    bool longInArriving = false;  // its first read did not bring the whole request
};

std::shared_ptr<HTTPServer> HTTPServer::create(Options options) {
    if (!options.advertise) options.advertise = mdns::advertiseWithAvahi;
    return std::shared_ptr<HTTPServer>(new HTTPServer(std::move(options)));
}

std::size_t HTTPServer::connectionCapacity(std::size_t wanted, std::optional<std::size_t> descriptorLimit) {
    if (!descriptorLimit) return wanted;
    const std::size_t limit = *descriptorLimit;
    // A small limit still leaves half of it to connections.
    const std::size_t room = limit > 2 * kDescriptorReserve ? limit - kDescriptorReserve : limit / 2;
    return std::max<std::size_t>(1, std::min(wanted, room));
}

HTTPServer::Capacity HTTPServer::capacities(std::size_t connections, std::size_t webSockets,
                                            std::optional<std::size_t> descriptorLimit) {
    const std::size_t room = connectionCapacity(connections + webSockets, descriptorLimit);
    if (room >= connections + webSockets) return {connections, webSockets};
    const std::size_t sockets = std::min(webSockets, room / 2);
    return {std::max<std::size_t>(1, std::min(connections, room - sockets)), sockets};
}

HTTPServer::HTTPServer(Options options)
    : options_(std::move(options)),
      descriptorLimit_(sys::descriptorLimit()),
      capacity_(capacities(options_.maxConnections, options_.maxWebSockets, descriptorLimit_)),
      queue_(dispatch::SerialQueue::create("deck.http")),
      work_(dispatch::ConcurrentQueue::create("deck.http.work", options_.workThreads)),
      roster_(capacity_.connections, options_.unauthenticatedBufferBudget) {
    handler = [](const HTTPRequest&) { return HTTPResponse::text(404, "not found"); };
}

HTTPServer::~HTTPServer() {
    if (listener_) listener_->cancel();
    if (sweeper_) sweeper_->cancel();
    // Nothing would end the connections still waiting on their peers.
    for (auto& cancel : roster_.removeAll()) cancel();
}

void HTTPServer::start(std::uint16_t port, std::optional<std::string> advertiseName, bool loopbackOnly,
                       std::optional<std::string> serverId) {
    {
        std::lock_guard lock(stateMutex_);
        port_ = 0;
        bindFailed_ = false;
        bindError_.reset();
    }
    auto listener = net::Listener::create(loopbackOnly ? kLoopbackAddress : options_.lanAddress, "deck.http.conn",
                                          options_.keepAlive);

    std::optional<mdns::ServiceRecord> service;
    if (advertiseName && !loopbackOnly) {
        service = mdns::ServiceRecord{*advertiseName, kServiceType, 0, std::nullopt};
        if (serverId) service->txt = std::map<std::string, std::string>{{kServerIdKey, *serverId}};
    }

    std::shared_ptr<net::Listener> earlier;
    std::unique_ptr<mdns::Advertisement> earlierService;
    {
        std::lock_guard lock(stateMutex_);
        earlier = std::exchange(listener_, listener);
        earlierService = std::move(advertisement_);
        listening_ = true;
    }
    // A listener left running would keep its port and accept for no one.
    if (earlier) earlier->cancel();
    earlierService.reset();

    queue_->async([weak = weak_from_this(), listener, port, service] {
        if (auto self = weak.lock()) self->listen(listener, port, service);
    });
}

void HTTPServer::listen(const std::shared_ptr<net::Listener>& listener, std::uint16_t port,
                        std::optional<mdns::ServiceRecord> service) {
    std::error_code error = listener->bind(port);
    std::uint16_t bound = 0;
    {
        std::lock_guard lock(stateMutex_);
        if (listener_ != listener) return;  // stopped or restarted meanwhile
        if (error) {
            bindFailed_ = true;
            port_ = 0;
            bindError_ = error == std::errc::address_in_use ? std::string("address in use") : error.message();
        } else {
            bound = listener->port();
            port_ = bound;
            bindFailed_ = false;
            bindError_.reset();
        }
    }
    if (error) {
        if (auto ready = onReady.get()) (*ready)(0);
        return;
    }
    std::weak_ptr<HTTPServer> weak = weak_from_this();
    listener->start(
        [weak](std::shared_ptr<net::Connection> connection) {
            if (auto self = weak.lock()) self->accept(std::move(connection));
        },
        {responseBytes(HTTPResponse::err(DeckError::unavailable())), [weak](bool refusing) {
             if (auto self = weak.lock()) self->crowded(kOutOfDescriptors, refusing);
         }});
    if (auto ready = onReady.get()) (*ready)(bound);

    if (!service) return;
    service->port = bound;
    auto advertisement = options_.advertise(*service, [logger = options_.logger](const std::string& line) {
        logger.info(line);
    });
    std::lock_guard lock(stateMutex_);
    if (listener_ == listener) std::swap(advertisement_, advertisement);
}

void HTTPServer::stop() {
    std::shared_ptr<net::Listener> listener;
    std::unique_ptr<mdns::Advertisement> advertisement;
    {
        std::lock_guard lock(stateMutex_);
        listener = std::move(listener_);
        advertisement = std::move(advertisement_);
    }
    if (listener) listener->cancel();
    advertisement.reset();

    std::unordered_map<const WebSocket*, std::shared_ptr<WebSocket>> sockets;
    {
        std::lock_guard lock(socketsMutex_);
        sockets.swap(sockets_);
    }
    for (auto& entry : sockets) entry.second->close(WebSocket::kNormalClosure);
}

void HTTPServer::updateAdvertisedIdentity(std::string serverId) {
    queue_->async([weak = weak_from_this(), serverId = std::move(serverId)] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->stateMutex_);
        if (self->listener_ && self->advertisement_) self->advertisement_->updateTXT({{kServerIdKey, serverId}});
    });
}

std::uint16_t HTTPServer::port() const { return port_.load(std::memory_order_acquire); }

bool HTTPServer::bindFailed() const {
    std::lock_guard lock(stateMutex_);
    return bindFailed_;
}

std::optional<std::string> HTTPServer::bindError() const {
    std::lock_guard lock(stateMutex_);
    return bindError_;
}

std::size_t HTTPServer::clientCount() const {
    std::lock_guard lock(socketsMutex_);
    return sockets_.size();
}

void HTTPServer::accept(std::shared_ptr<net::Connection> connection) {
    auto exchange = std::make_shared<Exchange>(connection);
    std::weak_ptr<net::Connection> weakConnection = connection;
    auto admission = roster_.admit(
        [weakConnection] {
            if (auto c = weakConnection.lock()) c->cancel();
        },
        ConnectionRoster::Clock::now());
    for (auto& cancel : admission.evicted) cancel();
    if (!admission.id) {
        connection->cancel();
        return;
    }
    if (!sweeping_.load()) startSweeping();
    exchange->id = *admission.id;
    // A short request is usually in by the time its connection is accepted:
    // answered now, it does not wait another turn of the loop behind every
    // other ready connection.
    net::Connection::ReceiveHandler handler = [weak = weak_from_this(), exchange](std::string data, bool isComplete,
                                                                             std::error_code error) {
        if (auto self = weak.lock()) self->received(exchange, std::move(data), isComplete, error);
    };
    if (!connection->receiveArrived(kReceiveChunk, handler)) readHTTP(exchange);
}

void HTTPServer::readHTTP(const std::shared_ptr<Exchange>& exchange) {
    if (exchange->parser.size() == 0) {
        // Most requests come whole in their first read: it holds no buffer
        // of the connection's own while it waits for them.
        exchange->connection->receive(kReceiveChunk, [weak = weak_from_this(), exchange](
                                                         std::string data, bool isComplete, std::error_code error) {
            if (auto self = weak.lock()) self->received(exchange, std::move(data), isComplete, error);
        });
        return;
    }
    // A request under way: the next bytes land behind it, with no copy.
    exchange->connection->receiveInto(
        kContinuedReceiveChunk, [exchange](std::size_t bytes) { return exchange->parser.receiveSpace(bytes); },
        [weak = weak_from_this(), exchange](std::size_t count, bool isComplete, std::error_code error) {
            if (auto self = weak.lock()) self->receivedInto(exchange, count, isComplete, error);
        });
}

void HTTPServer::received(const std::shared_ptr<Exchange>& exchange, std::string data, bool isComplete,
                          std::error_code error) {
    const std::size_t heldBefore = exchange->parser.capacity() + data.size();
    parsed(exchange, exchange->parser.feed(std::string_view(data)), heldBefore, isComplete, error);
}

void HTTPServer::receivedInto(const std::shared_ptr<Exchange>& exchange, std::size_t count, bool isComplete,
                              std::error_code error) {
    const std::size_t heldBefore = exchange->parser.capacity();
    parsed(exchange, exchange->parser.received(count), heldBefore, isComplete, error);
}

void HTTPServer::parsed(const std::shared_ptr<Exchange>& exchange, ParseResult result, std::size_t heldBefore,
                        bool isComplete, std::error_code error) {
    // A verdict or a whole request leaves the parser holding little or nothing.
    if (result.kind != ParseResult::Kind::incomplete) released(heldBefore);
    switch (result.kind) {
    case ParseResult::Kind::incomplete:
        if (isComplete || error || exchange->parser.size() > kMaxIncompleteBuffer) {
            drop(exchange);
            return;
        }
        // The rest is read on a loop that does not accept, so its reads never
        // hold up a newcomer's short request (moved before anything can park
        // it; its buffer then grows in the new thread's memory).
        if (!exchange->longInArriving) {
            exchange->longInArriving = true;
            if (exchange->connection->leaveAcceptingLoop()) {
                exchange->connection->queue()->async([weak = weak_from_this(), exchange] {
                    exchange->parser.rehome();
                    if (auto self = weak.lock()) self->readOn(exchange);
                });
                return;
            }
        }
        readOn(exchange);
        return;
    case ParseResult::Kind::tooLarge:
    case ParseResult::Kind::malformed:
    case ParseResult::Kind::unsupportedCoding:
        refuse(exchange, *refusal(result.kind));
        return;
    case ParseResult::Kind::request:
        route(exchange, std::move(result.request));
        return;
    }
}

void HTTPServer::readOn(const std::shared_ptr<Exchange>& exchange) {
    // Its bytes count against the budget of requests still arriving;
    // this connection may be the oldest that has to go.
    for (auto& cancel : roster_.holding(exchange->id, exchange->parser.capacity())) cancel();
    // Over the budget until dropped connections free their bytes: read on after.
    if (roster_.park(exchange->id, [weak = weak_from_this(), exchange] {
            exchange->connection->queue()->async([weak, exchange] {
                if (auto self = weak.lock()) self->readHTTP(exchange);
            });
        }))
        return;
    readHTTP(exchange);
}

void HTTPServer::drop(const std::shared_ptr<Exchange>& exchange) {
    exchange->connection->cancel();
    roster_.remove(exchange->id);
    released(exchange->parser.capacity());
    exchange->parser.release();
}

void HTTPServer::released(std::size_t bytes) {
    if (releasedSinceTrim_.fetch_add(bytes, std::memory_order_relaxed) + bytes < kReleasedBeforeTrim) return;
    if (trimQueued_.exchange(true, std::memory_order_relaxed)) return;
    // On "deck.http", once for every 16 MiB freed: a trim walks every arena.
    queue_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->releasedSinceTrim_.store(0, std::memory_order_relaxed);
        self->trimQueued_.store(false, std::memory_order_relaxed);
        (void)::malloc_trim(0);  // says only whether anything went back
    });
}

void HTTPServer::route(const std::shared_ptr<Exchange>& exchange, HTTPRequest request) {
    request.remoteHost = exchange->connection->remoteHost();
    if (request.method == "GET" && request.path == "/ws" && !request.headers.empty()) {
        auto upgradeHeader = request.headers.find("upgrade");
        if (upgradeHeader != request.headers.end() && http::lowercased(upgradeHeader->second) == "websocket") {
            upgrade(exchange, std::move(request));
            return;
        }
    }
    roster_.setPhase(exchange->id, ConnectionRoster::Phase::handling);
    if (request.method == "OPTIONS" || (request.method == "GET" && request.path == "/api/health")) {
        // Pre-flights and the health check never wait behind busy handlers.
        write(exchange, respond(request));
        return;
    }
    if (auto place = handlerQueue.get()) {
        if (Placement placement = (*place)(request); placement.queue) {
            // The queue is held only while the answer is made; the bytes go out after.
            std::optional<HTTPResponse> answer;
            if (placement.brief && placement.queue->runIfIdle([&] { answer = respond(request); })) {
                write(exchange, answer);
                return;
            }
            auto queued = [weak = weak_from_this(), exchange, request = std::move(request)] {
                if (auto self = weak.lock())
                    self->write(exchange, self->respond(request));
                else
                    exchange->connection->cancel();
            };
            if (placement.brief)
                placement.queue->asyncBrief(std::move(queued));
            else
                placement.queue->async(std::move(queued));
            return;
        }
    }
    work_->async([weak = weak_from_this(), exchange, request = std::move(request)] {
        auto self = weak.lock();
        if (!self) return;
        auto response = self->respond(request);
        exchange->connection->queue()->async([weak, exchange, response = std::move(response)] {
            if (auto self = weak.lock()) self->write(exchange, response);
        });
    });
}

std::optional<HTTPResponse> HTTPServer::respond(const HTTPRequest& request) {
    auto current = handler.get();
    if (!current) return HTTPResponse::text(404, "not found");
    try {
        return (*current)(request);
    } catch (const std::exception& e) {
        options_.logger.info("request handler failed: " + DeckLogger::printable(e.what()));
    } catch (...) {
        options_.logger.info("request handler failed");
    }
    return std::nullopt;
}

void HTTPServer::write(const std::shared_ptr<Exchange>& exchange, const std::optional<HTTPResponse>& response) {
    if (!response) {
        finished(exchange);
        return;
    }
    std::weak_ptr<HTTPServer> weak = weak_from_this();
    // One request per connection, whatever became of the answer.
    auto done = [weak, exchange](std::error_code) {
        if (auto self = weak.lock())
            self->finished(exchange);
        else
            exchange->connection->cancel();
    };
    if (!response->file) {
        roster_.setPhase(exchange->id, ConnectionRoster::Phase::writing);
        exchange->connection->send(responseBytes(*response), std::move(done));
        // Usually the system took it all at once: close now rather than a
        // turn of the loop later, behind every other ready connection (the
        // completion's finished() then finds nothing left to do).
        if (exchange->connection->queuedBytes() == 0) finished(exchange);
        return;
    }
    // A file goes out as the peer reads it, however long that takes, as
    // long as some of it keeps moving within the deadline.
    roster_.progressed(exchange->id, ConnectionRoster::Clock::now());
    exchange->connection->send(responseBytes(*response), nullptr);
    exchange->connection->sendFile(response->file->descriptor, 0, response->file->size, std::move(done),
                                   [weak, id = exchange->id] {
                                       if (auto self = weak.lock())
                                           self->roster_.progressed(id, ConnectionRoster::Clock::now());
                                   });
}

void HTTPServer::finished(const std::shared_ptr<Exchange>& exchange) {
    exchange->connection->cancel();
    roster_.remove(exchange->id);
}

void HTTPServer::refuse(const std::shared_ptr<Exchange>& exchange, const HTTPResponse& response) {
    // Still in the roster while it lingers, so it counts against the
    // connections held at once; when they run out it is the first to go.
    roster_.setPhase(exchange->id, ConnectionRoster::Phase::lingering);
    std::string answer = responseBytes(response);
    // Answered and drained on a loop that does not accept, as a request long
    // in arriving is read: a flood of refused requests still sending would
    // otherwise hold every newcomer up behind its reads.
    if (exchange->connection->leaveAcceptingLoop()) {
        exchange->connection->queue()->async([weak = weak_from_this(), exchange, answer = std::move(answer)]() mutable {
            if (auto self = weak.lock())
                self->linger(exchange, std::move(answer));
            else
                exchange->connection->cancel();
        });
        return;
    }
    linger(exchange, std::move(answer));
}

void HTTPServer::linger(const std::shared_ptr<Exchange>& exchange, std::string answer) {
    // The time bound, the answer's sending included: the cancel fails
    // whichever step is pending, and that step finishes the connection.
    std::weak_ptr<net::Connection> weakConnection = exchange->connection;
    exchange->connection->queue()->asyncAfter(options_.refusalLinger, [weakConnection] {
        if (auto connection = weakConnection.lock()) connection->cancel();
    });
    exchange->connection->send(std::move(answer), [weak = weak_from_this(), exchange](std::error_code error) {
        auto self = weak.lock();
        if (!self) {
            exchange->connection->cancel();
        } else if (error) {
            self->finished(exchange);
        } else {
            exchange->connection->shutdownSend();
            self->discard(exchange, kLingerBytes);
        }
    });
}

void HTTPServer::discard(const std::shared_ptr<Exchange>& exchange, std::size_t left) {
    exchange->connection->receive(
        std::min(left, kReceiveChunk),
        [weak = weak_from_this(), exchange, left](std::string data, bool isComplete, std::error_code error) {
            auto self = weak.lock();
            if (!self)
                exchange->connection->cancel();
            else if (isComplete || error || data.size() >= left)
                self->finished(exchange);
            else
                self->discard(exchange, left - data.size());
        });
}

void HTTPServer::upgrade(const std::shared_ptr<Exchange>& exchange, HTTPRequest request) {
    auto key = request.headers.find("sec-websocket-key");
    if (key == request.headers.end()) {
        write(exchange, HTTPResponse::text(400, "missing websocket key"));
        return;
    }
    if (!isWellFormedWebSocketKey(key->second)) {
        write(exchange, HTTPResponse::text(400, "invalid websocket key"));
        return;
    }
    std::string accept;
    try {
        accept = acceptKey(key->second);
    } catch (const std::exception& e) {
        // As a failed handler: logged, and the connection closed unanswered.
        options_.logger.info("websocket handshake failed: " + DeckLogger::printable(e.what()));
        write(exchange, std::nullopt);
        return;
    }
    if (!claimWebSocket()) {
        // Refused before the upgrade, so the client sees why and may try again.
        write(exchange, HTTPResponse::err(DeckError::unavailable()));
        return;
    }
    roster_.remove(exchange->id);  // from here on the socket table has it
    std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " +
                       accept + "\r\n\r\n";
    exchange->connection->send(std::move(head),
                               [weak = weak_from_this(), exchange, request = std::move(request)](std::error_code) {
                                   if (auto self = weak.lock()) self->adopt(exchange, request);
                               });
}

void HTTPServer::adopt(const std::shared_ptr<Exchange>& exchange, const HTTPRequest& request) {
    std::weak_ptr<HTTPServer> weak = weak_from_this();
    auto socket = WebSocket::create(
        exchange->connection,
        [weak](WebSocket* closed) {
            if (auto self = weak.lock()) {
                self->releaseWebSocket();
                self->queue_->async([weak, closed] {
                    auto self = weak.lock();
                    if (!self) return;
                    std::shared_ptr<WebSocket> released;  // let go outside the lock
                    std::lock_guard lock(self->socketsMutex_);
                    if (auto it = self->sockets_.find(closed); it != self->sockets_.end()) {
                        released = std::move(it->second);
                        self->sockets_.erase(it);
                    }
                });
            }
        },
        options_.webSocketLimits);
    queue_->async([weak, socket] {
        auto self = weak.lock();
        if (!self) return;
        bool listening;
        {
            std::lock_guard lock(self->stateMutex_);
            listening = self->listener_ != nullptr;
        }
        if (!listening) {
            // Upgraded while the server stopped: stop() has closed the others.
            socket->close(WebSocket::kNormalClosure);
            return;
        }
        std::lock_guard lock(self->socketsMutex_);
        self->sockets_[socket.get()] = socket;
    });
    socket->start(exchange->parser.takeBuffered());
    if (auto handle = wsHandler.get()) (*handle)(request, socket);
}

bool HTTPServer::claimWebSocket() {
    std::size_t held = webSocketsHeld_.load(std::memory_order_relaxed);
    do {
        if (held >= capacity_.webSockets) {
            crowded(kWebSocketsFull, true);
            return false;
        }
    } while (!webSocketsHeld_.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
    return true;
}

void HTTPServer::releaseWebSocket() {
    const std::size_t held = webSocketsHeld_.fetch_sub(1, std::memory_order_relaxed) - 1;
    // Some way below the cap, so that a client reconnecting at the edge does
    // not log a pair of lines each time.
    if (held + std::max<std::size_t>(1, capacity_.webSockets / 8) <= capacity_.webSockets)
        crowded(kWebSocketsFull, false);
}

void HTTPServer::crowded(unsigned why, bool now) {
    std::lock_guard lock(crowdingMutex_);
    const unsigned before = crowding_;
    crowding_ = now ? crowding_ | why : crowding_ & ~why;
    if ((before == 0) == (crowding_ == 0)) return;
    if (crowding_ == 0) {
        options_.logger.info("below the connection limit again");
        return;
    }
    const std::string limit = descriptorLimit_ ? std::to_string(*descriptorLimit_) : std::string("none");
    options_.logger.info(why == kWebSocketsFull
                             ? "connection limit reached: " + std::to_string(capacity_.webSockets) +
                                   " WebSockets open, all this host keeps under its descriptor limit (" + limit +
                                   "); new sockets are refused until some close"
                             : "connection limit reached: too few descriptors left (limit " + limit +
                                   "); new connections are refused until some close");
}

// The sweep runs only while the roster holds connections: an idle server
// (WebSocket clients have left the roster) is not woken every second.
void HTTPServer::startSweeping() {
    std::lock_guard lock(stateMutex_);
    if (sweeper_ || !listening_) return;
    sweeping_.store(true);
    auto interval = std::min<dispatch::Duration>(kLongestSweepInterval, options_.requestDeadline / 2);
    sweeper_ = dispatch::DispatchTimer::create(*queue_, interval, interval / 4, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->sweep();
    });
    sweeper_->start();
}

void HTTPServer::sweep() {
    for (auto& cancel : roster_.expire(ConnectionRoster::Clock::now(), options_.requestDeadline)) cancel();
    if (roster_.size() != 0) return;
    std::unique_ptr<dispatch::DispatchTimer> ended;
    {
        std::lock_guard lock(stateMutex_);
        // Cleared before the roster is looked at again: a connection admitted
        // meanwhile either shows in the roster here or finds the flag clear
        // and starts the sweep itself.
        sweeping_.store(false);
        if (roster_.size() != 0) {
            sweeping_.store(true);
            return;
        }
        ended = std::move(sweeper_);
    }
    if (ended) ended->cancel();
}

}  // namespace veltrane::deck
