#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::deck {

// What a state message tells a tablet, less what moves with time alone: the
// statistics and the uptime, which the poll brings when they are on, and a
// playhead whose elapsed and elapsedAt moved together. A change seen from
// outside (an adapter's own report, a timer, a device come or gone) is pushed
// only when it differs here, so a report that repeats what a command already
// pushed costs the tablet nothing.
struct StateFingerprint {
    // Where the playhead stands: while it runs, the wall-clock second at
    // which it was at zero; otherwise its position.
    struct Playhead {
        bool running = false;
        double at = 0;
    };
    // A playhead this close to the last one sent is the same one read again.
    static constexpr double kPlayheadTolerance = 0.25;  // seconds

    std::uint64_t steady = 0;      // the text without the parts below
    std::uint64_t statistics = 0;  // the "system" object, uptime included
    std::optional<Playhead> playhead;

    // Whether a socket sent a state with this fingerprint learns nothing from
    // `next`; new statistics count only `withStatistics`.
    bool covers(const StateFingerprint& next, bool withStatistics) const;
};

// The spans of a state's text that move with time alone, noted while it is
// written; then the fingerprint of that text.
class StateFingerprinter {
public:
    void clear() { *this = {}; }
    void statistics(std::size_t begin, std::size_t end) { statistics_ = {begin, end}; }
    void playhead(std::size_t begin, std::size_t end, StateFingerprint::Playhead where) {
        playhead_ = {begin, end};
        where_ = where;
    }
    // `text` must be the one the spans were noted in, or one written whole
    // without them (a failed writing, a test's message).
    StateFingerprint of(std::string_view text) const;

private:
    struct Span {
        std::size_t begin = 0, end = 0;
    };
    std::optional<Span> statistics_, playhead_;
    StateFingerprint::Playhead where_;
};

// A state message and its fingerprint.
struct StateMessage {
    std::string text;
    StateFingerprint fingerprint;
};

}  // namespace veltrane::deck
