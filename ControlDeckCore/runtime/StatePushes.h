#pragma once

#include <optional>

namespace veltrane::deck {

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

    void request(Push push);
    // The push the requests since the last take() add up to; none when there were none.
    std::optional<Push> take();

private:
    std::optional<Push> pending_;
};

}  // namespace veltrane::deck
