#pragma once
// A tablet paired with a running host: it pairs with the code the host
// printed, opens a session and the WebSocket, and hands each text message the
// host pushes to the test on a reader thread of its own until it goes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/LoopbackSocket.h"

namespace veltrane::testing {

class PairedTablet {
public:
    // Called on the reader thread with each text message's payload, in order.
    using TextHandler = std::function<void(const std::string& text)>;

    PairedTablet(std::uint16_t port, const std::string& code, const std::string& deviceName, TextHandler onText);
    ~PairedTablet();
    PairedTablet(const PairedTablet&) = delete;
    PairedTablet& operator=(const PairedTablet&) = delete;

    const std::string& session() const { return session_; }

private:
    void readFrames();

    std::string session_;
    TextHandler onText_;
    LoopbackSocket socket_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
};

}  // namespace veltrane::testing
