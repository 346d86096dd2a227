/*
 * Runs the server end of one upgraded WebSocket connection. Bytes read from the connection collect
 * in buffer_; drain() peels complete frames off with decodeFrom, answers pings, turns a close
 * frame into a queued close(), and joins data fragments through assemble() before handing whole
 * text messages to onText. Outgoing frames go through transmit(), which checks closed_ and the
 * connection's backlog under sendMutex_. A silence watch pings a quiet client and drops one that
 * stays quiet. closed_ means no more frames may be written, finished_ that the connection was
 * cancelled and both callbacks ran; neither is ever reset.
 */
#include "ControlDeckCore/server/http/WebSocket.h"

#include "ControlDeckCore/shared/UTF8.h"
#include "platform/net/FanOut.h"

namespace veltrane::deck {

namespace {

[[noreturn]] void throwWebSocketViolation(WebSocketViolation::Case c, const char* what) {
    throw WebSocketViolation(c, what);
}

bool isKnownWebSocketOpcode(std::uint8_t opcode) {
    // Opcodes 0-2 and 8-10 are the defined ones; 3-7 and 11-15 are reserved.
    return opcode <= WebSocket::kBinary || (opcode >= WebSocket::kClose && opcode <= WebSocket::kPong);
}

// The first complete frame in `bytes`; `consumed` says how much it took.
std::optional<WebSocket::Frame> decodeFrom(std::string_view bytes, std::size_t& consumed) {
    // Stays zero until a whole frame is found, so an incomplete buffer gives up nothing.
    consumed = 0;
    if (bytes.size() < 2) return std::nullopt;
    auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint8_t opcode = at(0) & 0x0F;
    const bool final = (at(0) & 0x80) != 0;
    // The 7-bit length: 0-125 is the payload size itself, while 126 and 127 announce a 2-byte or
    // 8-byte length after these two bytes.
    std::uint64_t length = at(1) & 0x7F;
    // Everything the header's first two bytes rule out is refused before the
    // payload is waited for: a 900 KB "ping" is never read in.
    if ((at(0) & 0x70) != 0)
        throwWebSocketViolation(WebSocketViolation::Case::protocolError, "reserved bits set without an extension");
    if (!isKnownWebSocketOpcode(opcode))
        throwWebSocketViolation(WebSocketViolation::Case::protocolError, "reserved opcode");
    // Bit 0x80 of the second byte is the mask flag; every client frame must carry a mask key.
    if ((at(1) & 0x80) == 0) throwWebSocketViolation(WebSocketViolation::Case::protocolError, "unmasked client frame");
    if (opcode >= WebSocket::kClose) {
        if (!final) throwWebSocketViolation(WebSocketViolation::Case::protocolError, "fragmented control frame");
        // Checked on the 7-bit value: a control frame announcing 126 or 127 is already over 125,
        // so it fails without its extended length being read.
        if (length > WebSocket::kMaxControlPayload)
            throwWebSocketViolation(WebSocketViolation::Case::protocolError, "control frame over 125 bytes");
    }
    std::size_t header = 2;
    if (length == 126) {
        if (bytes.size() < 4) return std::nullopt;
        // Big-endian: bytes 0x01 0x00 give 256.
        length = (std::uint64_t{at(2)} << 8) | at(3);
        header = 4;
    } else if (length == 127) {
        if (bytes.size() < 10) return std::nullopt;
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | at(i);
        header = 10;
    }
    // Known as soon as the extended length is in, so an oversized frame is refused without its
    // payload being buffered.
    if (length > WebSocket::kMaxClientPayload)
        throwWebSocketViolation(WebSocketViolation::Case::tooBig, "frame over the size limit");
    // Header, four mask-key bytes, then the payload: a 5-byte text frame with a 2-byte header
    // needs 2 + 4 + 5 = 11 bytes.
    const std::size_t total = header + 4 + static_cast<std::size_t>(length);
    if (bytes.size() < total) return std::nullopt;
    const std::uint8_t* key = reinterpret_cast<const std::uint8_t*>(bytes.data()) + header;
    std::string payload(bytes.substr(header + 4, static_cast<std::size_t>(length)));
    // Unmasking: payload byte i is XORed with key byte i mod 4, so byte 5 uses key[1].
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
    consumed = total;
    return WebSocket::Frame{opcode, std::move(payload), final};
}

// Close codes a peer may send: the registered ones and those for libraries
// (3000-3999) and applications (4000-4999). 1004-1006 and 1015 are reserved
// for reports that never go on the wire.
bool isSendableCloseCode(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

WebSocket::Frame completedWebSocketMessage(WebSocket::Frame message) {
    // Binary messages are returned unchecked.
    if (message.opcode == WebSocket::kText && !utf8::isValid(message.payload))
        throwWebSocketViolation(WebSocketViolation::Case::invalidText, "text message is not UTF-8");
    return message;
}

}  // namespace

std::string WebSocket::encode(std::uint8_t opcode, std::string_view payload) {
    std::string frame;
    // Ten bytes is the largest header encode writes.
    frame.reserve(payload.size() + 10);
    // 0x80 sets the final bit. Server frames are sent whole and unmasked, so the length byte
    // carries no mask flag.
    frame += static_cast<char>(0x80 | (opcode & 0x0F));
    const std::uint64_t n = payload.size();
    // Mirrors decodeFrom: 100 bytes give one length byte of 100; 300 give 126, 0x01, 0x2C; 70000
    // give 127 followed by eight big-endian bytes.
    if (n < 126) {
        frame += static_cast<char>(n);
    } else if (n < 65'536) {
        frame += static_cast<char>(126);
        frame += static_cast<char>(n >> 8);
        frame += static_cast<char>(n & 0xFF);
    } else {
        frame += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
    }
    frame += payload;
    return frame;
}

std::optional<WebSocket::Frame> WebSocket::decode(std::string& buffer) {
    std::size_t consumed = 0;  // a violation throws before the buffer is touched
    auto frame = decodeFrom(buffer, consumed);
    // With no complete frame, consumed stays zero and the buffer is left as it was.
    buffer.erase(0, consumed);
    return frame;
}

std::optional<WebSocket::Frame> WebSocket::assemble(std::optional<Frame>& open, Frame frame) {
    if (frame.opcode != kContinuation) {
        if (open)
            throwWebSocketViolation(WebSocketViolation::Case::protocolError, "new message inside a fragmented one");
        if (frame.final) return completedWebSocketMessage(std::move(frame));
        open = std::move(frame);
        return std::nullopt;
    }
    if (!open) throwWebSocketViolation(WebSocketViolation::Case::protocolError, "continuation without a message");
    // Checked before appending, so the joined payload never grows past kMaxClientPayload.
    if (open->payload.size() + frame.payload.size() > kMaxClientPayload)
        throwWebSocketViolation(WebSocketViolation::Case::tooBig, "message over the size limit");
    open->payload += frame.payload;
    if (!frame.final) return std::nullopt;
    // The joined message keeps the opcode of its first frame, since continuation frames carry 0.
    Frame whole{open->opcode, std::move(open->payload), true};
    open.reset();
    return completedWebSocketMessage(std::move(whole));
}

std::uint16_t WebSocket::closeReply(std::string_view payload) {
    if (payload.empty()) return kNormalClosure;
    if (payload.size() < 2)
        throwWebSocketViolation(WebSocketViolation::Case::protocolError, "close payload of one byte");
    // The first two bytes are the code, big-endian; the rest is the reason.
    const auto code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                                 static_cast<std::uint8_t>(payload[1]));
    if (!isSendableCloseCode(code))
        throwWebSocketViolation(WebSocketViolation::Case::protocolError, "reserved close code");
    if (!utf8::isValid(payload.substr(2)))
        throwWebSocketViolation(WebSocketViolation::Case::invalidText, "close reason is not UTF-8");
    return code;
}

std::shared_ptr<WebSocket> WebSocket::create(std::shared_ptr<net::Connection> connection, Released released,
                                             Limits limits) {
    // Built with a plain new because the constructor is private, which std::make_shared cannot
    // reach.
    return std::shared_ptr<WebSocket>(new WebSocket(std::move(connection), std::move(released), limits));
}

WebSocket::WebSocket(std::shared_ptr<net::Connection> connection, Released released, Limits limits)
    : connection_(std::move(connection)), released_(std::move(released)), limits_(limits) {}

WebSocket::~WebSocket() { connection_->cancel(); }

void WebSocket::start(std::string received) {
    // Runs on the connection's queue, so buffer_, heardAt_ and the watch are touched from that
    // queue; the weak capture lets a socket dropped before the task runs do nothing.
    queue()->async([weak = weak_from_this(), received = std::move(received)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        self->heardAt_ = dispatch::Clock::now();
        self->watchSilence(self->limits_.silenceBeforePing);
        if (!received.empty()) {
            self->buffer_ = std::move(received);
            // Bytes that came with the upgrade request may already hold complete frames, including
            // a close. Reading continues only if they did not finish the socket.
            self->drain();
        }
        if (!self->finished_) self->receive();
    });
}

void WebSocket::receive() {
    // Each read asks for at most kReceiveChunk bytes and is re-armed from received(); the weak
    // capture keeps a pending read from holding the socket alive.
    connection_->receive(kReceiveChunk,
                         [weak = weak_from_this()](std::string data, bool isComplete, std::error_code error) {
                             if (auto self = weak.lock()) self->received(std::move(data), isComplete, error);
                         });
}

void WebSocket::received(std::string data, bool isComplete, std::error_code error) {
    // Completions that arrive after finish() are ignored.
    if (finished_) return;
    if (!data.empty()) {
        heardAt_ = dispatch::Clock::now();
        // The answer to a ping: silence is measured afresh from here.
        if (pingedAt_) {
            pingedAt_.reset();
            watchSilence(limits_.silenceBeforePing);
        }
    }
    // After a violation, bytes are still read, but they are dropped rather than decoded.
    if (!failed_) {
        buffer_ += data;
        drain();
    }
    // Reading goes on until the connection reports completion or an error.
    if (!isComplete && !error) {
        receive();
        return;
    }
    // The peer went away without a closing handshake: nothing to send.
    if (!closed_.exchange(true)) finish();
}

void WebSocket::drain() {
    // Decodes through a view and erases once at the end, so several frames in one read cost a
    // single erase.
    std::string_view pending(buffer_);
    std::size_t used = 0;
    try {
        for (;;) {
            std::size_t consumed = 0;
            auto frame = decodeFrom(pending.substr(used), consumed);
            if (!frame) break;
            used += consumed;
            switch (frame->opcode) {
            case kPing:
                // The pong echoes the ping's payload.
                transmit(encode(kPong, frame->payload));
                break;
            case kClose:
                // An invalid close payload throws here and is answered by fail() with the
                // violation's code instead.
                closeSoon(closeReply(frame->payload));
                break;
            case kPong:
                break;
            default: {
                // Browsers split long messages into fragments.
                std::optional<Frame> message = assemble(fragments_, std::move(*frame));
                if (message && message->opcode == kText) {
                    // Binary messages are assembled and checked but not delivered; only text
                    // reaches onText.
                    if (auto handler = onText.get()) (*handler)(message->payload);
                }
                break;
            }
            }
            // A handler may have finished the socket; buffer_ is then left as it is and nothing
            // more is decoded.
            if (finished_) return;
        }
    } catch (const WebSocketViolation& violation) {
        // buffer_ is not trimmed by used here because fail() clears it whole.
        fail(violation.code());
        return;
    }
    buffer_.erase(0, used);
}

void WebSocket::watchSilence(dispatch::Duration delay) {
    // Only the latest watch acts: one the answer to a ping replaced ends here.
    queue()->asyncAfter(delay, [weak = weak_from_this(), watch = ++watch_] {
        auto self = weak.lock();
        if (self && self->watch_ == watch) self->checkSilence();
    });
}

void WebSocket::checkSilence() {
    // A closing socket has its own bound (closeGrace).
    if (finished_ || closed_) return;
    const auto now = dispatch::Clock::now();
    // A ping is outstanding: wait out the rest of answerDeadline, or drop the client.
    if (pingedAt_) {
        const auto answerBy = *pingedAt_ + limits_.answerDeadline;
        if (now < answerBy) {
            // Re-arms for the remainder: with a 30 s deadline and the ping 18 s ago, the next
            // check is in 12 s.
            watchSilence(answerBy - now);
            return;
        }
        // Nothing came back: a close frame would not be read either.
        {
            std::lock_guard lock(sendMutex_);
            // If close() or a backlog drop already set closed_, that path ends the connection, so
            // this one stops.
            if (closed_.exchange(true)) return;
        }
        finish();
        return;
    }
    // With no ping out, one goes when silenceBeforePing has passed since the last byte: last heard
    // 10 s ago with a 30 s limit, the next check is in 20 s.
    const auto pingAt = heardAt_ + limits_.silenceBeforePing;
    if (now < pingAt) {
        watchSilence(pingAt - now);
        return;
    }
    // received() clears pingedAt_ on any incoming data and starts a fresh watch.
    pingedAt_ = now;
    ping();
    watchSilence(limits_.answerDeadline);
}

void WebSocket::closeSoon(std::uint16_t code) {
    // Weak capture: a socket dropped meanwhile needs no close.
    queue()->async([weak = weak_from_this(), code] {
        if (auto self = weak.lock()) self->close(code);
    });
}

void WebSocket::fail(std::uint16_t code) {
    // Nothing after the violation can be trusted to be framed as sent.
    failed_ = true;
    // Dropping buffer_ and fragments_ discards any partial message; failed_ keeps received() from
    // refilling the buffer.
    buffer_.clear();
    fragments_.reset();
    close(code);
}

namespace {
std::size_t frameSize(const std::string& frame) { return frame.size(); }
std::size_t frameSize(const WebSocket::SharedFrame& frame) { return frame->size(); }
void write(net::Connection& connection, std::string frame) { connection.send(std::move(frame), {}); }
void write(net::Connection& connection, WebSocket::SharedFrame frame) { connection.sendShared(std::move(frame), {}); }
}  // namespace

template <class Bytes>
void WebSocket::transmit(Bytes frame) {
    {
        std::lock_guard lock(sendMutex_);
        if (closed_) return;
        const std::size_t waiting = connection_->queuedBytes();
        // Writes when nothing is queued (any size) or when the total stays within maxQueuedBytes:
        // with the 8,388,608-byte default, 8,300,000 waiting plus a 100,000-byte frame closes the
        // socket.
        if (waiting == 0 || waiting + frameSize(frame) <= limits_.maxQueuedBytes) {
            write(*connection_, std::move(frame));
            return;
        }
        // The client has stopped reading; queuing more would only grow the
        // backlog. A close frame could not get through either. (With nothing
        // waiting, one message goes out whatever its size.)
        closed_ = true;
    }
    // Runs after the lock is released, so onClose and released_ are called without sendMutex_
    // held.
    finishOnQueue();
}

void WebSocket::send(std::string_view text) { transmit(encode(kText, text)); }

void WebSocket::sendJSON(const Json& object) { send(JSON::text(object)); }

void WebSocket::sendFrame(const SharedFrame& frame) { transmit(frame); }

void WebSocket::ping() { transmit(encode(kPing, {})); }

WebSocket::SharedFrame WebSocket::textFrame(std::string_view text) {
    return std::make_shared<const std::string>(encode(kText, text));
}

void WebSocket::broadcast(const std::vector<std::shared_ptr<WebSocket>>& sockets, std::string_view text,
                          std::size_t slice) {
    if (sockets.empty()) return;
    // Encoded once; every socket writes the same shared bytes.
    const SharedFrame frame = textFrame(text);
    net::fanOut(sockets.size(), slice, [&](std::size_t i) { sockets[i]->sendFrame(frame); });
}

void WebSocket::close(std::uint16_t code, std::string_view reason) {
    {
        std::lock_guard lock(sendMutex_);
        // Only the first close sends anything; later calls, and calls after a backlog or silence
        // drop, return here.
        if (closed_.exchange(true)) return;
        // The code goes first, big-endian, then the reason cut to 123 bytes, keeping the payload
        // within 125; code 1001 becomes 0x03 0xE9.
        std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
        payload.append(reason.substr(0, kMaxControlPayload - 2));
        // Held until the close frame has gone, so that a socket nobody else
        // keeps (the server's table empties on stop()) still says goodbye.
        connection_->send(encode(kClose, payload),
                          [self = shared_from_this()](std::error_code) { self->finish(); });
    }
    // A client that does not read would hold the close frame, and with it the
    // descriptor, for ever.
    queue()->asyncAfter(limits_.closeGrace, [weak = weak_from_this()] {
        // Whichever comes first, the send callback or this timer, finishes; finish()'s guard makes
        // the other a no-op.
        if (auto self = weak.lock()) self->finish();
    });
}

void WebSocket::finishOnQueue() {
    // Called directly when already on the queue, so drain()'s finished_ check sees the result at
    // once.
    if (queue()->isCurrent()) {
        finish();
        return;
    }
    // The strong capture keeps the socket alive until the queued finish runs.
    queue()->async([self = shared_from_this()] { self->finish(); });
}

void WebSocket::finish() {
    if (finished_) return;
    finished_ = true;
    // A read completion arriving after this finds finished_ set and is ignored.
    connection_->cancel();
    if (auto handler = onClose.get()) (*handler)();
    if (released_) released_(this);
}

}  // namespace veltrane::deck
