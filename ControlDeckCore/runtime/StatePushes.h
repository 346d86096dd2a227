#pragma once

#include <optional>

namespace veltrane::deck {

class DeckRuntime;
struct StateMessage;

// The state pushes asked for during one piece of the runtime queue's work: a
// command, the changes it makes and what they ask for go out as one push when
// the work ends. Part of the runtime: used on its queue only.
class StatePushes {
public:
    struct Push {
        // The writes go over the network threads in slices (see WebSocket::broadcast).
        bool spread = false;
        // Sent also to sockets that already have this very state: the push an
        // operation promises its caller, where a change seen from outside (an
        // adapter, a timer, the poll) only pushes what differs.
        bool forced = false;
        // New statistics alone are news (the poll that brings them); to any
        // other push they are only what moves with time.
        bool statistics = false;
    };

    explicit StatePushes(DeckRuntime& runtime) : runtime_(runtime) {}

    void request(Push push);
    // A change seen from outside (an adapter, a timer, a device come or
    // gone): a socket that has this state already, but for what moves with
    // time alone (see StateFingerprint), is not sent it again.
    void refresh(bool spread = true) { request({.spread = spread}); }
    // The statistics poll's push: the same, with new statistics as news.
    void refreshStatistics() { request({.spread = false, .statistics = true}); }

    // The queue's work nests (a body that calls a public member of the
    // runtime runs it inline): enter() and leave() bracket each body, and
    // bodyReturned(), called as one returns, sends what the work asked for
    // when that body is the outermost.
    void enter() { ++workDepth_; }
    void bodyReturned();
    void leave() { --workDepth_; }

    // Hands the runtime's uiState() to onStateChange and pushes `message`,
    // the state message, as `push` says.
    void send(const StateMessage& message, Push push);

private:
    // The push the requests since the last take() add up to; none when there were none.
    std::optional<Push> take();

    DeckRuntime& runtime_;
    std::optional<Push> pending_;
    int workDepth_ = 0;  // bodies running, one inside the other
};

}  // namespace veltrane::deck
