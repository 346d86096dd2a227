#pragma once
// A tablet paired with a running host: it pairs with the code the host
// printed, opens a session and the WebSocket, and hands each text message the
// host pushes to the test on a reader thread of its own until it goes. It
// answers pings, as every WebSocket client does, until it is put to sleep.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "tests/support/LoopbackSocket.h"

namespace veltrane::testing {

class PairedTablet {
public:
    // Called on the reader thread with each text message's payload, in order.
    using TextHandler = std::function<void(const std::string& text)>;

    PairedTablet(std::uint16_t port, const std::string& code, const std::string& deviceName, TextHandler onText);
    // Opens the WebSocket with a session the test made itself.
    PairedTablet(std::uint16_t port, std::string session, TextHandler onText);
    ~PairedTablet();
    PairedTablet(const PairedTablet&) = delete;
    PairedTablet& operator=(const PairedTablet&) = delete;

    const std::string& session() const { return session_; }

    // One text message to the host.
    void send(std::string_view text);
    // As a tablet put to sleep: from now on nothing is read, answered or sent.
    void sleep();

private:
    void openSocket(std::uint16_t port);
    void readFrames();
    // Sends a masked frame unless asleep; false when it was not sent.
    [[nodiscard]] bool sendFrame(std::uint8_t opcode, std::string_view payload);

    std::string session_;
    TextHandler onText_;
    LoopbackSocket socket_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex sending_;  // the test's messages and the reader's pongs; guards asleep_
    bool asleep_ = false;
};

}  // namespace veltrane::testing
