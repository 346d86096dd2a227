#pragma once
// The frames of the benchmarks' WebSocket clients (bench/WebSocketClients.cpp):
// reading the server's frames and answering its pings.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace veltrane::bench {

// Server frames are unmasked. Returns the payload of the first complete frame
// in `buffer`, its size with the header in `used`, and whether there was one.
inline bool takeFrame(std::string_view buffer, std::uint8_t& opcode, std::string_view& payload, std::size_t& used) {
    used = 0;
    if (buffer.size() < 2) return false;
    auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer[i]); };
    std::uint64_t length = at(1) & 0x7F;
    std::size_t header = 2;
    if (length == 126) {
        if (buffer.size() < 4) return false;
        length = (std::uint64_t{at(2)} << 8) | at(3);
        header = 4;
    } else if (length == 127) {
        if (buffer.size() < 10) return false;
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | at(i);
        header = 10;
    }
    if (buffer.size() < header + length) return false;
    opcode = at(0) & 0x0F;
    payload = std::string_view(buffer).substr(header, static_cast<std::size_t>(length));
    used = header + static_cast<std::size_t>(length);
    return true;
}

// The deck pings a client that has been silent for a while and drops one
// that does not answer, as any server may: every client here answers each
// ping with a pong carrying the ping's payload. A client's frames are masked
// (RFC 6455, 5.3); a control payload is at most 125 bytes, so its length
// fits the header's second byte.
inline std::string pongFor(std::string_view ping) {
    static std::atomic<std::uint32_t> keys{0x9e3779b9u};
    const std::uint32_t key = keys.fetch_add(0x6d2b79f5u, std::memory_order_relaxed);
    const std::uint8_t mask[4] = {static_cast<std::uint8_t>(key >> 24), static_cast<std::uint8_t>(key >> 16),
                                  static_cast<std::uint8_t>(key >> 8), static_cast<std::uint8_t>(key)};
    const std::size_t length = std::min<std::size_t>(ping.size(), 125);
    std::string frame;
    frame.reserve(6 + length);
    frame += static_cast<char>(0x80 | 0xA);
    frame += static_cast<char>(0x80 | length);
    for (std::uint8_t byte : mask) frame += static_cast<char>(byte);
    for (std::size_t i = 0; i < length; ++i)
        frame += static_cast<char>(static_cast<std::uint8_t>(ping[i]) ^ mask[i % 4]);
    return frame;
}

}  // namespace veltrane::bench
