/*
 * Test-side helpers that drive the application's Control Deck from outside, over HTTP through curl
 * and over its WebSocket through a python3 script. curl() runs one request and splits curl's
 * output into a status code and a parsed JSON body. requestPairing() uses it to post a pairing
 * code, and digitsOf() turns a displayed code into the digits to send. SocketPeer starts the
 * script as a child process and turns each stdout line into one JSON event. Events are only
 * gathered when events(), saw() or closeCode() is called, so a caller polls them until the event
 * it waits for appears.
 */
#pragma once
// Peers of the application's Control Deck that nobody here wrote: curl for
// the HTTP API and tools/ws_peer.py (python3-websockets) for a tablet's socket.

#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process/ChildProcess.h"
#include "platform/process/Shell.h"

namespace veltrane::testing {

struct CurlReply {
    int status = 0;  // 0: no answer
    nlohmann::json body;
};

inline CurlReply curl(std::uint16_t port, const std::string& method, const std::string& path,
                      const std::string& body = {}, const std::string& bearer = {}) {
    // "-w" prints a newline and the HTTP status after the body, so the status is always the last
    // line. "-sS" hides the progress meter but still reports errors. curl's own 30 s limit ends
    // before the shell's 60 s limit.
    std::vector<std::string> arguments = {"-sS", "--max-time", "30", "-w", "\n%{http_code}", "-X", method};
    if (!bearer.empty()) arguments.insert(arguments.end(), {"-H", "Authorization: Bearer " + bearer});
    if (!body.empty())
        arguments.insert(arguments.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    arguments.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    const auto result = process::Shell::run("/usr/bin/curl", arguments, 60.0);
    CurlReply reply;
    // For example, stdout `{"ok":true}\n200` splits at index 11, which gives status 200 and the
    // body `{"ok":true}`. If there is no newline, curl printed nothing usable and the status stays
    // 0.
    const std::size_t split = result.stdout.rfind('\n');
    if (split == std::string::npos) return reply;
    reply.status = std::atoi(result.stdout.c_str() + split + 1);
    // Parsing with exceptions turned off means a body that is empty or not JSON becomes a
    // discarded value instead of throwing.
    reply.body = nlohmann::json::parse(result.stdout.substr(0, split), nullptr, false);
    return reply;
}

// A tablet that pairs with `code` and is approved by the test's answer.
struct PairingRequestReply {
    std::string requestId;
    std::string status;
};
inline PairingRequestReply requestPairing(std::uint16_t port, const std::string& code, const std::string& name) {
    const CurlReply reply =
        curl(port, "POST", "/api/pairing/request", nlohmann::json{{"code", code}, {"deviceName", name}}.dump());
    // Any non-200 status or non-object body gives a reply whose two fields are both empty.
    if (reply.status != 200 || !reply.body.is_object()) return {};
    const auto& data = reply.body["data"];
    return {data.value("requestId", ""), data.value("status", "")};
}

// The code on the card, digits only.
inline std::string digitsOf(const std::string& shown) {
    std::string digits;
    for (char c : shown)
        if (c >= '0' && c <= '9') digits += c;
    return digits;
}

// ws_peer.py running `steps` against the deck's socket; its JSON lines are
// read as they come, without blocking the caller.
class SocketPeer {
public:
    SocketPeer(const std::string& script, std::uint16_t port, const std::vector<std::string>& steps) {
        std::vector<std::string> arguments = {script, "--timeout", "60", "--url",
                                              "ws://127.0.0.1:" + std::to_string(port) + "/ws"};
        arguments.insert(arguments.end(), steps.begin(), steps.end());
        std::string error;
        // If spawning fails, child_ stays null and the reason is kept in error_; started() and
        // error() report both.
        child_ = process::ChildProcess::spawn("/usr/bin/python3", arguments, error);
        error_ = error;
    }
    ~SocketPeer() {
        // SIGTERM is sent only to a child still running, and nothing waits for it to exit.
        if (child_ && child_->isRunning()) child_->sendSignal(SIGTERM);
    }
    SocketPeer(const SocketPeer&) = delete;
    SocketPeer& operator=(const SocketPeer&) = delete;
    bool started() const { return child_ != nullptr; }
    const std::string& error() const { return error_; }
    // The events printed so far.
    const std::vector<nlohmann::json>& events() {
        // A zero timeout takes only what the child has already written, so the caller never
        // blocks. Output on stderr is dropped.
        if (child_)
            child_->pump(std::chrono::milliseconds(0),
                         [&](process::ChildProcess::Stream stream, const char* data, std::size_t size) {
                             if (stream == process::ChildProcess::Stream::out) pending_.append(data, size);
                         });
        // Each complete line becomes one event, and a trailing partial line stays in pending_
        // until a later call completes it. For example, `{"event":"open"}\n{"ev` gives one event
        // and keeps `{"ev`. A line that is not JSON is stored as a discarded value, which the
        // is_object() checks below skip.
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos; pending_.erase(0, end + 1))
            events_.push_back(nlohmann::json::parse(pending_.substr(0, end), nullptr, false));
        return events_;
    }
    // Every call searches all the events gathered so far, so once an event has been seen it stays
    // seen.
    bool saw(const std::string& event) {
        for (const auto& e : events())
            if (e.is_object() && e.value("event", "") == event) return true;
        return false;
    }
    // The close code the server sent, -1 while open.
    int closeCode() {
        // The first "closed" event wins, and its code defaults to 0 if the event has none.
        for (const auto& e : events())
            if (e.is_object() && e.value("event", "") == "closed") return e.value("code", 0);
        return -1;
    }

private:
    std::unique_ptr<process::ChildProcess> child_;
    std::string error_;
    std::string pending_;
    std::vector<nlohmann::json> events_;
};

}  // namespace veltrane::testing
