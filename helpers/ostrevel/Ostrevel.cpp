/*
 * Creates one virtual display, gives it a first mode, then turns lines read from an input
 * descriptor into mode changes until "quit" or the end of input, and releases the display on every
 * path out of run. Every mode change goes through applyMode: it saves the main display's mode,
 * applies the settings twice, puts the main mode back, and polls until the server reports the new
 * size. Success lines ("READY", "ORIENTATION") go to env_.out and failures to env_.err. The last
 * mode's edges and scale are kept in shortEdge_, longEdge_ and scale_, so "portrait" and
 * "landscape" only swap them.
 */
#include "helpers/ostrevel/Ostrevel.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>

namespace veltrane::ostrevel {
namespace {

// The first mode: 2000x1200 in landscape, with the two edges swapped for portrait.
constexpr std::size_t kFirstLongEdge = 2000;
constexpr std::size_t kFirstShortEdge = 1200;
constexpr double kRefreshRate = 60.0;
// Pause after each of the two applications of the settings.
constexpr auto kSettleWait = std::chrono::milliseconds(100);
constexpr auto kPollWait = std::chrono::milliseconds(50);
// The first poll does not wait, so a change is awaited for at most 99 sleeps of 50 ms, about 5 s.
constexpr int kPolls = 100;
// A command split across two reads is joined again by CommandReader.
constexpr std::size_t kReadChunk = 4096;

// snprintf returns the length the full text would need, so the result is cut to 255 characters: a
// 300-character result keeps its first 255. An encoding error (negative length) gives an empty
// string.
template <class... Args>
std::string format(const char* pattern, Args... args) {
    char text[256];
    const int length = std::snprintf(text, sizeof text, pattern, args...);
    return std::string(text, static_cast<std::size_t>(std::max(0, std::min<int>(length, sizeof text - 1))));
}

// Refresh rate is left out, so a mode that differs only in rate does not start a restore.
bool sameSize(const display::DisplayMode& a, const display::DisplayMode& b) {
    return a.width == b.width && a.height == b.height && a.pixelWidth == b.pixelWidth &&
           a.pixelHeight == b.pixelHeight;
}

}  // namespace

// Anything but no argument or exactly one of the two flags, including both flags together, gives
// no orientation.
std::optional<Orientation> parseArguments(const std::vector<std::string_view>& args) {
    if (args.empty()) return Orientation::landscape;
    if (args.size() == 1 && args[0] == "--landscape") return Orientation::landscape;
    if (args.size() == 1 && args[0] == "--portrait") return Orientation::portrait;
    return std::nullopt;
}

display::VirtualDisplayDescriptor Ostrevel::descriptor() {
    display::VirtualDisplayDescriptor d;
    d.name = "Veltrane Virtual Screen";
    d.maxPixelsWide = kMaximumEdge;
    d.maxPixelsHigh = kMaximumEdge;
    d.widthMillimetres = 256.0;
    d.heightMillimetres = 154.0;
    d.serialNumber = 0x4F465331;
    d.productID = 0x4D4B;
    d.vendorID = 0x4F46;
    return d;
}

int Ostrevel::start(Orientation orientation) {
    display::VirtualDisplayDescriptor d = descriptor();
    auto err = env_.err;
    // The handler keeps its own copy of the err callback and reports the id it is given.
    d.terminationHandler = [err](std::uint32_t id) { err(format("Virtual display %u terminated.\n", id)); };
    const std::uint32_t id = env_.system.createVirtualDisplay(d);
    if (id == 0) {
        env_.err("Could not create the virtual display.\n");
        if (std::string reason = env_.system.creationFailure(); !reason.empty()) env_.err(reason + "\n");
        return kExitNoDisplay;
    }
    // Set before applyMode, which reads it.
    displayID_ = id;
    const bool landscape = orientation == Orientation::landscape;
    if (!applyMode(landscape ? kFirstLongEdge : kFirstShortEdge, landscape ? kFirstShortEdge : kFirstLongEdge, 1))
        return kExitFirstMode;
    // Printed only after the first mode is confirmed, so READY comes after the first ORIENTATION
    // line.
    env_.out(format("READY %u\n", id));
    return kExitSuccess;
}

bool Ostrevel::perform(const Command& command) {
    switch (command.kind) {
        case CommandKind::portrait:
            apply(shortEdge_, longEdge_, scale_);
            return true;
        case CommandKind::landscape:
            apply(longEdge_, shortEdge_, scale_);
            return true;
        // Edges are stored sorted so later turns rotate this mode: "mode 1920 1080 2" keeps short
        // 1080 and long 1920, and a later "portrait" applies 1080x1920 at scale 2.
        case CommandKind::mode:
            shortEdge_ = std::min(command.width, command.height);
            longEdge_ = std::max(command.width, command.height);
            apply(command.width, command.height, command.scale);
            scale_ = command.scale;
            return true;
        // Returning true keeps the command loop going after the message.
        case CommandKind::invalidMode:
            env_.err("Mode must contain dimensions from 640 to 3840 and scale 1 or 2.\n");
            return true;
        case CommandKind::quit:
            return false;
        case CommandKind::unknown:
            break;
    }
    env_.err("Expected mode WIDTH HEIGHT SCALE, portrait, landscape, or quit.\n");
    return true;
}

void Ostrevel::apply(std::size_t width, std::size_t height, std::size_t scale) {
    // A failed change in the loop has written its message; the loop goes on.
    applyMode(width, height, scale);
}

// Settings are in points, pixels divided by scale: mode 2000 1200 2 sends 1000x600 with hiDPI, and
// succeeds once bounds read about 1000x600 and the mode reads 2000x1200 pixels.
bool Ostrevel::applyMode(std::size_t width, std::size_t height, std::size_t scale) {
    display::VirtualDisplaySystem& system = env_.system;
    const std::uint32_t id = displayID_;
    const std::uint32_t mainDisplay = system.mainDisplayID();
    const std::optional<display::DisplayMode> saved = system.copyDisplayMode(mainDisplay);

    display::VirtualDisplaySettings settings;
    settings.hiDPI = scale == 2;
    settings.width = width / scale;
    settings.height = height / scale;
    settings.refreshRate = kRefreshRate;
    // Applied twice, with a pause after each: the display settles on the
    // second application.
    bool applied = system.applySettings(id, settings);
    if (applied) {
        env_.sleep(kSettleWait);
        applied = system.applySettings(id, settings);
        if (applied) env_.sleep(kSettleWait);
    }
    // The main mode is put back whether or not the settings took.
    restoreDisplayMode(mainDisplay, saved);
    if (!applied) {
        env_.err(format("Could not apply %zux%zu virtual display settings.\n", width, height));
        return false;
    }

    const double pointsWide = static_cast<double>(width / scale);
    const double pointsHigh = static_cast<double>(height / scale);
    for (int poll = 0; poll < kPolls; ++poll) {
        if (poll > 0) env_.sleep(kPollWait);
        const display::DisplaySize bounds = system.displayBounds(id);
        const std::optional<display::DisplayMode> mode = system.copyDisplayMode(id);
        const std::size_t pixelWidth = mode ? mode->pixelWidth : 0;
        const std::size_t pixelHeight = mode ? mode->pixelHeight : 0;
        // Bounds are doubles and match within half a point; pixel sizes must match exactly. No
        // mode reads as 0x0 and never matches.
        if (std::fabs(bounds.width - pointsWide) < 0.5 && std::fabs(bounds.height - pointsHigh) < 0.5 &&
            pixelWidth == width && pixelHeight == height) {
            // A square mode is reported as landscape.
            env_.out(format("ORIENTATION %s %u %.0f %.0f %zu %zu\n", height > width ? "portrait" : "landscape", id,
                            bounds.width, bounds.height, width, height));
            return true;
        }
    }
    env_.err(format("Virtual display did not change to %zux%zu.\n", width, height));
    return false;
}

// Nothing is done when no mode was saved or the size already matches. A failed configure step
// cancels the configuration it began.
void Ostrevel::restoreDisplayMode(std::uint32_t mainDisplay, const std::optional<display::DisplayMode>& saved) {
    if (!saved) return;
    display::VirtualDisplaySystem& system = env_.system;
    const std::optional<display::DisplayMode> current = system.copyDisplayMode(mainDisplay);
    if (current && sameSize(*current, *saved)) return;
    if (!system.beginConfiguration()) {
        env_.err("Could not preserve the main display mode.\n");
        return;
    }
    if (!system.configureDisplayWithMode(mainDisplay, *saved)) {
        system.cancelConfiguration();
        env_.err("Could not restore the main display mode.\n");
        return;
    }
    if (!system.completeConfiguration()) env_.err("Could not restore the main display mode.\n");
}

void Ostrevel::release() { env_.system.releaseVirtualDisplay(displayID_); }

int Ostrevel::run(Orientation orientation, int input) {
    const int started = start(orientation);
    if (started != kExitSuccess) {
        // The display may exist here, when only its first mode failed, so it is released on this
        // path too.
        release();
        return started;
    }
    CommandReader reader;
    char buffer[kReadChunk];
    bool going = true;
    while (going) {
        const ssize_t got = ::read(input, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // End of input (0) or a read error ends the loop; a last command without a line feed is
        // still carried out.
        if (got <= 0) {
            if (auto last = reader.finish()) perform(*last);
            break;
        }
        // "quit" stops both this chunk and the read loop.
        for (const Command& command : reader.feed(std::string_view(buffer, static_cast<std::size_t>(got))))
            if (!(going = perform(command))) break;
    }
    release();
    return kExitSuccess;
}

}  // namespace veltrane::ostrevel
