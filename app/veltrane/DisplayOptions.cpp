/*
 * Answers reduce motion and reduce transparency from test overrides when they are set, and
 * otherwise asks the desktop preferences afresh on every call; nothing is cached.
 */
#include "app/veltrane/DisplayOptions.h"

#include "platform/desktop/DesktopPreferences.h"

namespace veltrane::app {

namespace {
// Main thread only, like every caller.
std::optional<bool> motionOverride;
std::optional<bool> transparencyOverride;
}  // namespace

bool DisplayOptions::reduceMotion() { return motionOverride ? *motionOverride : desktop::reduceMotionRequested(); }

bool DisplayOptions::reduceTransparency() {
    return transparencyOverride ? *transparencyOverride : desktop::reduceTransparencyRequested();
}

// Passing none for a value returns that query to the desktop's answer.
void DisplayOptions::override(std::optional<bool> reduceMotion, std::optional<bool> reduceTransparency) {
    motionOverride = reduceMotion;
    transparencyOverride = reduceTransparency;
}

}  // namespace veltrane::app
