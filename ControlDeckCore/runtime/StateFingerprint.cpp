#include "ControlDeckCore/runtime/StateFingerprint.h"

#include <cmath>
#include <functional>
#include <utility>

namespace veltrane::deck {

namespace {

// Folds the piece's std::hash into the seed, so the result depends on each piece and on the order
// the pieces come in.
std::uint64_t combined(std::uint64_t seed, std::string_view piece) {
    const std::uint64_t h = std::hash<std::string_view>{}(piece);
    return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

// Playheads match only when both run or both stand and differ by at most 0.25 s: a running one at
// 978.0 covers 978.2 but not 978.3.
bool StateFingerprint::covers(const StateFingerprint& next, bool withStatistics) const {
    if (steady != next.steady || (withStatistics && statistics != next.statistics)) return false;
    if (playhead.has_value() != next.playhead.has_value()) return false;
    if (!playhead) return true;
    return playhead->running == next.playhead->running &&
           std::abs(playhead->at - next.playhead->at) <= kPlayheadTolerance;
}

StateFingerprint StateFingerprinter::of(std::string_view text) const {
    StateFingerprint fingerprint;
    // A span from a longer text fails here and is dropped, so a text written whole without spans,
    // such as "{}", is hashed entire.
    const auto fits = [&](const std::optional<Span>& span) {
        return span && span->begin <= span->end && span->end <= text.size();
    };
    const bool withStatistics = fits(statistics_), withPlayhead = fits(playhead_);
    // The spans left out, in text order; overlapping ones are no state's.
    std::optional<Span> first = withStatistics ? statistics_ : std::nullopt;
    std::optional<Span> second = withPlayhead ? playhead_ : std::nullopt;
    if (!first) std::swap(first, second);
    if (first && second && second->begin < first->begin) std::swap(first, second);
    if (first && second && first->end > second->begin) {
        fingerprint.steady = combined(0, text);
        return fingerprint;
    }
    std::size_t from = 0;
    std::uint64_t steady = 0;
    // Hashes the pieces between the spans: with the playhead at [10,20) and statistics at [40,60)
    // in 100 bytes, the pieces are [0,10), [20,40), then [60,100).
    for (const std::optional<Span>& span : {first, second}) {
        if (!span) continue;
        steady = combined(steady, text.substr(from, span->begin - from));
        from = span->end;
    }
    fingerprint.steady = combined(steady, text.substr(from));
    if (withStatistics)
        fingerprint.statistics = combined(0, text.substr(statistics_->begin, statistics_->end - statistics_->begin));
    if (withPlayhead) fingerprint.playhead = where_;
    return fingerprint;
}

}  // namespace veltrane::deck
