// Client frames arrive in arbitrary pieces. Up to the first close or
// violation, the frames decoded, and the violation's close code, must not
// depend on where the reads were split; every masked frame we can build
// decodes to what was put in, or fails with the code its header calls for;
// joining the decoded frames gives only whole data messages within the size
// limit, text ones UTF-8; a close frame is answered only with a code a peer
// may send.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ControlDeckCore/server/http/WebSocket.h"
#include "ControlDeckCore/shared/UTF8.h"
#include "fuzz/FuzzTarget.h"

using veltrane::deck::WebSocket;
using veltrane::deck::WebSocketViolation;

namespace {
struct DecodedStream {
    std::vector<WebSocket::Frame> frames;
    std::string left;
    int failure = 0;  // the close code of the violation that ended it
    bool operator==(const DecodedStream&) const = default;
};

// Decodes as reads arrive; stops after a close or a violation.
DecodedStream decodeAll(const std::string& bytes, std::size_t split) {
    DecodedStream out;
    std::string buffer;
    for (const std::string& piece : {bytes.substr(0, split), bytes.substr(split)}) {
        buffer += piece;
        const std::size_t before = buffer.size();
        try {
            while (auto frame = WebSocket::decode(buffer)) {
                if (buffer.size() > before) std::abort();
                out.frames.push_back(*frame);
                if (frame->opcode == WebSocket::kClose) return out;
            }
        } catch (const WebSocketViolation& violation) {
            out.failure = violation.code();  // nothing after it is read
            return out;
        }
    }
    out.left = buffer;
    return out;
}

std::string masked(std::uint8_t opcode, const std::string& payload, const std::uint8_t key[4]) {
    std::string server = WebSocket::encode(opcode, payload);  // unmasked, same length forms
    std::size_t header = server.size() - payload.size();
    std::string frame = server.substr(0, header);
    frame[1] = static_cast<char>(frame[1] | 0x80);
    frame.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ key[i % 4]);
    return frame;
}

bool sendableCloseCode(int code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}
}  // namespace

VELTRANE_FUZZ_TARGET(fuzz_websocket_frame) {
    if (size < 6) return 0;
    const std::uint8_t key[4] = {data[0], data[1], data[2], data[3]};
    const std::size_t split = data[4] % (size - 5 + 1);
    const std::string bytes(reinterpret_cast<const char*>(data) + 5, size - 5);

    const DecodedStream whole = decodeAll(bytes, bytes.size());
    if (whole != decodeAll(bytes, split)) std::abort();
    if (whole.failure != 0 && whole.failure != 1002 && whole.failure != 1009) std::abort();

    std::optional<WebSocket::Frame> open;
    for (const WebSocket::Frame& frame : whole.frames) {
        if (frame.opcode >= WebSocket::kClose) {
            if (!frame.final || frame.payload.size() > WebSocket::kMaxControlPayload) std::abort();
            if (frame.opcode != WebSocket::kClose) continue;
            try {
                const int code = WebSocket::closeReply(frame.payload);
                if (!sendableCloseCode(code)) std::abort();
                if (frame.payload.size() >= 2 &&
                    (code != ((static_cast<std::uint8_t>(frame.payload[0]) << 8) |
                              static_cast<std::uint8_t>(frame.payload[1])) ||
                     !veltrane::deck::utf8::isValid(std::string_view(frame.payload).substr(2))))
                    std::abort();
            } catch (const WebSocketViolation& violation) {
                if (violation.code() != 1002 && violation.code() != 1007) std::abort();
            }
            continue;
        }
        try {
            auto message = WebSocket::assemble(open, frame);
            if (message && (!message->final || message->opcode == WebSocket::kContinuation ||
                            message->payload.size() > WebSocket::kMaxClientPayload ||
                            (message->opcode == WebSocket::kText && !veltrane::deck::utf8::isValid(message->payload))))
                std::abort();
        } catch (const WebSocketViolation&) {
            break;  // the socket reads nothing after a violation
        }
        if (open && (open->final || open->opcode == WebSocket::kContinuation)) std::abort();
    }

    // Any opcode with the input as its payload: decoded exactly, or refused
    // for what its header says.
    const std::uint8_t opcode = static_cast<std::uint8_t>(data[4] & 0x0F);
    const bool reserved = (opcode > WebSocket::kBinary && opcode < WebSocket::kClose) || opcode > WebSocket::kPong;
    const bool control = opcode >= WebSocket::kClose;
    int expected = 0;
    if (reserved || (control && bytes.size() > WebSocket::kMaxControlPayload))
        expected = 1002;
    else if (bytes.size() > WebSocket::kMaxClientPayload)
        expected = 1009;
    std::string frameBytes = masked(opcode, bytes, key) + "tail";
    try {
        auto frame = WebSocket::decode(frameBytes);
        if (expected != 0 || !frame || frame->opcode != opcode || frame->payload != bytes || frameBytes != "tail")
            std::abort();
    } catch (const WebSocketViolation& violation) {
        if (violation.code() != expected) std::abort();
    }
    return 0;
}
