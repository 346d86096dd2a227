/*
 * Drives one tablet against a running host. The first constructor posts the pairing code to get a
 * device id and token, exchanges them for a session, and both constructors then upgrade a socket
 * to a WebSocket. readFrames runs on its own thread until stop_ is set or the tablet is asleep.
 * The sending_ mutex orders the test's messages and the reader's pongs and guards asleep_.
 */
#include "tests/support/PairedTablet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>

#include "ControlDeckCore/shared/JSON.h"
#include "tests/ControlDeckCore/server/http/Frames.h"
#include "tests/support/LoopbackHTTP.h"

namespace veltrane::testing {

namespace {

using deck::Json;
using deck::JSON;

// A body that does not parse is taken as an empty Json before "data" is looked up.
Json data(const HTTPReply& reply) { return JSON::parse(reply.body).value_or(Json())["data"]; }

}  // namespace

PairedTablet::PairedTablet(std::uint16_t port, const std::string& code, const std::string& deviceName,
                           TextHandler onText)
    : onText_(std::move(onText)) {
    Json paired = data(httpRequest(port, "POST", "/api/pairing/request",
                                   JSON::text(Json{{"code", code}, {"deviceName", deviceName}})));
    Json session =
        data(httpRequest(port, "POST", "/api/session",
                         JSON::text(Json{{"deviceId", paired["deviceId"]}, {"deviceToken", paired["deviceToken"]}})));
    // A session that is missing or not a string becomes "", which the next check reports.
    session_ = session["session"].is_string() ? session["session"].get<std::string>() : "";
    EXPECT_FALSE(session_.empty()) << "no session for " << deviceName;
    openSocket(port);
}

PairedTablet::PairedTablet(std::uint16_t port, std::string session, TextHandler onText)
    : session_(std::move(session)), onText_(std::move(onText)) {
    openSocket(port);
}

void PairedTablet::openSocket(std::uint16_t port) {
    socket_ = LoopbackSocket::connect(port);
    socket_.sendAll("GET /ws?session=" + session_ +
                    " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    // readHead keeps any bytes after the 101 head in pending_, and the reader is started only
    // afterwards, so a frame sent together with the head reaches readFrames first.
    const auto head = socket_.readHead();
    EXPECT_TRUE(head && head->find(" 101 ") != std::string::npos) << head.value_or("");
    reader_ = std::thread([this] { readFrames(); });
}

PairedTablet::~PairedTablet() {
    // Setting stop_ before the shutdown lets the reader, which waits at most a second for a
    // frame's start, return; join then waits for it.
    stop_ = true;
    socket_.shutdownWrite();
    reader_.join();
}

void PairedTablet::send(std::string_view text) { EXPECT_TRUE(sendFrame(0x1, text)) << "asleep or cut off"; }

void PairedTablet::sleep() {
    std::lock_guard lock(sending_);
    asleep_ = true;
}

bool PairedTablet::sendFrame(std::uint8_t opcode, std::string_view payload) {
    std::lock_guard lock(sending_);
    return !asleep_ && socket_.sendAll(clientFrame(opcode, payload));
}

// The host's frames are unmasked; a frame's start is awaited a second at a
// time so the reader sees `stop_` soon after the tablet goes.
void PairedTablet::readFrames() {
    using namespace std::chrono_literals;
    while (!stop_) {
        {
            std::lock_guard lock(sending_);
            if (asleep_) return;  // what the host sends stays unread
        }
        // A one-second time-out keeps any partial head in pending_ and goes round again to check
        // stop_ and asleep_.
        auto head = socket_.readExactly(2, 1s);
        if (!head) {
            if (stop_) return;
            continue;
        }
        std::uint64_t length = static_cast<unsigned char>((*head)[1]) & 0x7F;
        // The mask bit was cleared above. 126 means a 2-byte big-endian length follows and 127 an
        // 8-byte one: bytes 0x01 0x00 give 256.
        if (length >= 126) {
            auto extended = socket_.readExactly(length == 126 ? 2 : 8);
            if (!extended) return;
            length = 0;
            for (char c : *extended) length = length << 8 | static_cast<unsigned char>(c);
        }
        auto payload = socket_.readExactly(length);
        if (!payload) return;
        // Text frames go to the handler and pings are answered; close and any other opcode are
        // read and dropped.
        const int opcode = static_cast<unsigned char>((*head)[0]) & 0x0F;
        if (opcode == 0x1) onText_(*payload);
        // A pong that finds the connection gone matters no more than the ping.
        if (opcode == 0x9) static_cast<void>(sendFrame(0xA, *payload));
    }
}

}  // namespace veltrane::testing
