// The resolutions line against an independent reading: pieces found by a
// regular expression, each entry matched as optional leading separators, a
// first field, a separator and the rest, numbers read with strtoll; and the
// chosen item always one of the entries, none nearer to the saved edge.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/system/VirtualDisplay.h"
#include "fuzz/FuzzTarget.h"

using veltrane::app::chosenResolutionIndex;
using veltrane::app::parseResolutionMarker;
using veltrane::app::ResolutionEntry;
using veltrane::app::resolutionTitle;

using veltrane::fuzzing::require;

namespace {

// Accepts only an optional sign and digits, and rejects values that overflow long long or are
// below 1. For example "+5" gives 5, while "0" and "-3" give nothing.
std::optional<std::int64_t> markerNumber(const std::string& text) {
    static const std::regex number("[+-]?[0-9]+");
    if (!std::regex_match(text, number)) return std::nullopt;
    // strtoll sets errno only on failure, so errno must be cleared first for the ERANGE test to
    // mean this call.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value < 1) return std::nullopt;
    return value;
}

// Splits the line at spaces. The first piece must be TABLET_DISPLAY_RESOLUTIONS, or no entries are
// read. Each later piece is read as edge:widthxheight, and pieces that do not match are skipped.
// For example ":720:1280x720" gives edge 720, width 1280 and height 720.
std::vector<ResolutionEntry> markerReading(const std::string& line) {
    static const std::regex piece("[^ ]+");
    // The first field cannot hold a colon, so it ends at the first colon after any leading ones. A
    // colon left in the rest makes markerNumber fail.
    static const std::regex entry(":*([^:]+):(.+)");
    static const std::regex size("x*([^x]+)x(.+)");
    std::vector<ResolutionEntry> entries;
    std::set<std::pair<std::int64_t, std::int64_t>> seen;
    bool first = true;
    for (std::sregex_iterator it(line.begin(), line.end(), piece), end; it != end; ++it) {
        const std::string text = it->str();
        if (first) {
            if (text != "TABLET_DISPLAY_RESOLUTIONS") return {};
            first = false;
            continue;
        }
        std::smatch e, s;
        if (!std::regex_match(text, e, entry)) continue;
        const std::string rest = e[2].str();
        if (!std::regex_match(rest, s, size)) continue;
        const auto edge = markerNumber(e[1].str()), width = markerNumber(s[1].str()),
                   height = markerNumber(s[2].str());
        // emplace reports false for a width and height already read, so a repeated size is dropped
        // even when its edge differs.
        if (edge && width && height && seen.emplace(*width, *height).second)
            entries.push_back({*edge, *width, *height});
    }
    return entries;
}

}  // namespace

VELTRANE_FUZZ_TARGET(fuzz_resolution_marker) {
    // The regular expressions recurse per character; long lines add nothing.
    if (size > 2048 || size < 2) return 0;
    // The saved edge is the first byte times 8, from 0 to 2040.
    const std::int64_t saved = data[0] * 8;
    const std::string line(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto entries = parseResolutionMarker(line);
    require(entries == markerReading(line));
    const int chosen = chosenResolutionIndex(entries, saved);
    // An empty list must give -1.
    if (entries.empty()) return require(chosen == -1), 0;
    require(chosen >= 0 && chosen < static_cast<int>(entries.size()));
    const auto distance = [&](const ResolutionEntry& e) {
        return e.shortEdge > saved ? e.shortEdge - saved : saved - e.shortEdge;
    };
    for (int i = 0; i < static_cast<int>(entries.size()); ++i) {
        // No entry may be nearer than the chosen one, and every earlier entry must be strictly
        // farther, so a tie goes to the lowest index. For example, with saved 800, edges 720 and
        // 880 are both 80 away, and index 0 is chosen.
        require(distance(entries[static_cast<std::size_t>(i)]) >= distance(entries[static_cast<std::size_t>(chosen)]));
        if (i < chosen)
            require(distance(entries[static_cast<std::size_t>(i)]) > distance(entries[static_cast<std::size_t>(chosen)]));
        const auto& e = entries[static_cast<std::size_t>(i)];
        // The title is the width, a space, the multiplication sign, a space and the height.
        require(resolutionTitle(e) == std::to_string(e.width) + " \u00D7 " + std::to_string(e.height));
    }
    return 0;
}
