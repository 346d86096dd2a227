/*
 * Pure helpers for the managed virtual display, holding no state between calls. The codec flags
 * pick a resolution profile, and the saved and selected short edges are checked against it. A
 * tablet's resolutions line is parsed into entries, and the one nearest the saved short edge is
 * chosen. A chunk of the helper's output is read for readiness, a display id and orientation
 * changes. The helper's mode command is built from a checked request, and the place is computed
 * where a window on the managed screen moves back to.
 */
#include "app/system/VirtualDisplay.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "app/system/SenderLines.h"
#include "platform/text/UTF8.h"

namespace veltrane::app {

namespace {

// Pieces of `text` between `separator`s, empty pieces dropped; after
// `maxSplits` pieces the rest is one piece, further separators included.
std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator,
                                                 std::size_t maxSplits = std::numeric_limits<std::size_t>::max()) {
    // Only a non-empty piece counts toward `maxSplits`, so leading or doubled separators never use
    // one up: "::720:1280x720" with ':' and 1 gives "720" and "1280x720".
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != separator) continue;
        const bool appended = i > start;
        if (appended) pieces.push_back(text.substr(start, i - start));
        start = i + 1;
        // After the break, `start` is just past the separator, so the remainder pushed below may
        // begin with further separators.
        if (appended && pieces.size() == maxSplits) break;
    }
    if (start < text.size()) pieces.push_back(text.substr(start));
    return pieces;
}

// parseInteger comes from SenderLines; zero, negatives and text it cannot parse all give none.
std::optional<std::int64_t> positive(std::string_view text) {
    const auto value = parseInteger(text);
    if (!value || *value < 1) return std::nullopt;
    return value;
}

std::optional<ResolutionEntry> resolutionEntry(std::string_view piece) {
    // "720:1280x720" gives short edge 720, width 1280 and height 720; every one of the three
    // numbers must be at least 1, or the piece is skipped.
    const auto parts = splitDroppingEmpty(piece, ':', 1);
    if (parts.size() != 2) return std::nullopt;
    const auto shortEdge = positive(parts[0]);
    if (!shortEdge) return std::nullopt;
    const auto size = splitDroppingEmpty(parts[1], 'x', 1);
    if (size.size() != 2) return std::nullopt;
    const auto width = positive(size[0]);
    if (!width) return std::nullopt;
    const auto height = positive(size[1]);
    if (!height) return std::nullopt;
    return ResolutionEntry{*shortEdge, *width, *height};
}

bool allowedShortEdge(const ResolutionProfile& profile, std::int64_t edge) {
    return std::find(profile.shortEdges.begin(), profile.shortEdges.end(), edge) != profile.shortEdges.end();
}

bool isHelperLineBreak(char c) { return c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

ResolutionProfile resolutionProfileFor(bool tiledHEVC, bool hevc) {
    if (tiledHEVC)
        return {{600, 720, 900, 1080}, 600, "orrisfoldNativeResolutionMarker", "orrisfoldNativeResolutionShortEdge"};
    if (hevc)
        return {{720, 900, 1080},
                720,
                "orrisfoldPixelPerfectResolutionMarker",
                "orrisfoldPixelPerfectResolutionShortEdge"};
    return {{720, 900, 1080}, 1080, "orrisfoldResolutionMarker", "orrisfoldResolutionShortEdge"};
}

int savedResolutionShortEdge(const ResolutionProfile& profile, std::optional<std::int64_t> stored) {
    // A missing value becomes 0, which no profile lists, so it falls to the default.
    const std::int64_t value = stored.value_or(0);
    return allowedShortEdge(profile, value) ? static_cast<int>(value) : profile.defaultShortEdge;
}

int selectedResolutionShortEdge(const ResolutionProfile& profile, std::optional<std::int64_t> selectedTag,
                                int savedShortEdge) {
    // With nothing selected, the saved edge is both the candidate and the fallback.
    const std::int64_t value = selectedTag.value_or(savedShortEdge);
    return allowedShortEdge(profile, value) ? static_cast<int>(value) : savedShortEdge;
}

std::vector<ResolutionEntry> parseResolutionMarker(std::string_view line) {
    const auto pieces = splitDroppingEmpty(line, ' ');
    std::vector<ResolutionEntry> entries;
    // Any other first word, including an empty line, yields no entries at all.
    if (pieces.empty() || pieces[0] != kResolutionsMarker) return entries;
    std::set<std::pair<std::int64_t, std::int64_t>> seen;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const auto entry = resolutionEntry(pieces[i]);
        // Duplicates are keyed by width and height only, so a later entry of the same size but
        // another short edge is dropped.
        if (entry && seen.emplace(entry->width, entry->height).second) entries.push_back(*entry);
    }
    return entries;
}

std::string resolutionTitle(const ResolutionEntry& entry) {
    return std::to_string(entry.width) + " \u00D7 " + std::to_string(entry.height);
}

int chosenResolutionIndex(const std::vector<ResolutionEntry>& entries, std::int64_t savedShortEdge) {
    // The strict comparison below keeps the earliest entry on a tie: short edges 720 and 1080
    // against a saved 900 are both 180 away, so index 0 wins.
    int best = entries.empty() ? -1 : 0;
    // Short edges are positive int64 values and the saved one is small, so the
    // distances cannot overflow.
    auto distance = [&](const ResolutionEntry& e) {
        return e.shortEdge > savedShortEdge ? static_cast<std::uint64_t>(e.shortEdge - savedShortEdge)
                                            : static_cast<std::uint64_t>(savedShortEdge - e.shortEdge);
    };
    for (std::size_t i = 1; i < entries.size(); ++i)
        if (distance(entries[i]) < distance(entries[static_cast<std::size_t>(best)])) best = static_cast<int>(i);
    return best;
}

std::optional<HelperOutputEffect> helperOutputEffect(std::string_view text, bool ready) {
    // One invalid byte drops the whole chunk.
    if (text.empty() || !veltrane::text::utf8::isValid(text)) return std::nullopt;
    HelperOutputEffect effect;
    // The first check searches the whole chunk, so "READY " in the middle of a line still sets
    // becameReady, even when no line starts with it.
    if (!ready && text.find("READY ") != std::string_view::npos) {
        effect.becameReady = true;
        std::size_t start = 0;
        // Using `<=` lets the last line, which has no break after it, be read; once `end` reaches
        // the end of the text, `start` passes it and the loop stops.
        while (start <= text.size()) {
            std::size_t end = start;
            while (end < text.size() && !isHelperLineBreak(text[end])) ++end;
            const std::string_view line = text.substr(start, end - start);
            if (line.starts_with("READY ")) {
                // For "log\nREADY 7", the second line yields 7; an id outside the uint32 range
                // leaves displayID empty while becameReady stays set.
                const auto id = parseInteger(line.substr(6));
                if (id && *id >= 0 && *id <= std::numeric_limits<std::uint32_t>::max())
                    effect.displayID = static_cast<std::uint32_t>(*id);
                break;
            }
            start = end + 1;
        }
    }
    // Checked whether or not the display is ready.
    effect.orientationChanged = text.find("ORIENTATION ") != std::string_view::npos;
    return effect;
}

std::optional<std::string> modeCommand(bool ready, std::int64_t width, std::int64_t height, std::int64_t scale) {
    // Both bounds are inclusive. For example, 2560 × 1600 at scale 2 gives "mode 2560 1600 2\n",
    // while a width of 1921 at scale 2 is refused.
    const auto inRange = [](std::int64_t v) { return v >= 640 && v <= 3840; };
    if (!ready || !inRange(width) || !inRange(height) || (scale != 1 && scale != 2) || width % scale != 0 ||
        height % scale != 0)
        return std::nullopt;
    return "mode " + std::to_string(width) + " " + std::to_string(height) + " " + std::to_string(scale) + "\n";
}

std::optional<ScreenPoint> returnedWindowOrigin(const ScreenRect& window, const ScreenRect& managed, const ScreenRect& mainVisible) {
    // Halves kept exact by comparing doubled coordinates.
    const std::int64_t cx = 2LL * window.x + window.width, cy = 2LL * window.y + window.height;
    // The ranges are half-open, so a centre on the managed screen's right or bottom edge counts as
    // off it.
    if (cx < 2LL * managed.x || cx >= 2LL * (managed.x + managed.width) || cy < 2LL * managed.y ||
        cy >= 2LL * (managed.y + managed.height))
        return std::nullopt;
    // The offset is moved onto `mainVisible`'s corner and then clamped. For a width of 300 in a
    // visible width of 1000 at x 0, an offset of 900 becomes 700.
    const auto place = [](std::int64_t offset, int size, int lowest, int extent) {
        const std::int64_t highest = std::max<std::int64_t>(lowest, std::int64_t{lowest} + extent - size);
        return static_cast<int>(std::min(std::max<std::int64_t>(lowest, offset + lowest), highest));
    };
    return ScreenPoint{place(std::int64_t{window.x} - managed.x, window.width, mainVisible.x, mainVisible.width),
                 place(std::int64_t{window.y} - managed.y, window.height, mainVisible.y, mainVisible.height)};
}

}  // namespace veltrane::app
