#pragma once
// The managed virtual display and the resolution choice without a toolkit:
// the stream profile's short edges and settings keys, the tablet's resolution
// list, the helper's output as the application reads it, the mode command it
// accepts and where a window on the managed screen goes back to.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::app {

// ---- resolutions ----

struct ResolutionProfile {
    std::vector<int> shortEdges;
    int defaultShortEdge = 1080;
    const char* markerKey = "";
    const char* shortEdgeKey = "";
};

// The tiled flag wins over the plain HEVC one.
ResolutionProfile resolutionProfileFor(bool tiledHEVC, bool hevc);

// The stored short edge when the profile allows it, else its default.
int savedResolutionShortEdge(const ResolutionProfile& profile, std::optional<std::int64_t> stored);
// The selected item's short edge when the profile allows it, else the saved one.
int selectedResolutionShortEdge(const ResolutionProfile& profile, std::optional<std::int64_t> selectedTag,
                                int savedShortEdge);

struct ResolutionEntry {
    std::int64_t shortEdge = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    friend bool operator==(const ResolutionEntry&, const ResolutionEntry&) = default;
};

inline constexpr std::string_view kResolutionsMarker = "TABLET_DISPLAY_RESOLUTIONS";

// The valid entries of a resolutions line, in order, the first of each
// width × height kept; empty for another first word or no valid entry.
std::vector<ResolutionEntry> parseResolutionMarker(std::string_view line);
// "1920 × 1080".
std::string resolutionTitle(const ResolutionEntry& entry);
// The entry nearest the saved short edge, the earliest on a tie; -1 for none.
int chosenResolutionIndex(const std::vector<ResolutionEntry>& entries, std::int64_t savedShortEdge);

// ---- the helper ----

// What one chunk of the helper's output does while the display is (not) ready.
struct HelperOutputEffect {
    bool becameReady = false;              // a "READY " while not ready yet
    std::optional<std::uint32_t> displayID{};  // parsed from the first "READY " line
    bool orientationChanged = false;           // an "ORIENTATION " is in the chunk
};
// None for a chunk that is empty (the end of output) or not valid UTF-8 as a
// whole: it is dropped, any READY or ORIENTATION line in it included.
std::optional<HelperOutputEffect> helperOutputEffect(std::string_view chunk, bool ready);

// The helper's "mode W H S\n" command, or none when the request is dropped:
// before ready, sizes outside 640...3840, a scale other than 1 or 2, or sizes
// not divisible by the scale.
std::optional<std::string> modeCommand(bool ready, std::int64_t width, std::int64_t height, std::int64_t scale);

// ---- windows back on the main screen ----

struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};
struct ScreenPoint {
    int x = 0, y = 0;
    friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

// Where a window of frame `window` moves when the managed screen goes: none
// when its centre is not on `managed`; otherwise its offset from the managed
// screen, measured from `mainVisible`'s corner and kept inside it (a window
// too large sits at that corner). Coordinates grow down and right.
std::optional<ScreenPoint> returnedWindowOrigin(const ScreenRect& window, const ScreenRect& managed, const ScreenRect& mainVisible);

}  // namespace veltrane::app
