#pragma once
// Reduce motion and reduce transparency as the window code asks for them: the
// desktop's settings, or what a test put in their place.

#include <optional>

namespace veltrane::app {

struct DisplayOptions {
    static bool reduceMotion();
    static bool reduceTransparency();
    // Replaces the desktop's answers until called again with none.
    static void override(std::optional<bool> reduceMotion, std::optional<bool> reduceTransparency);
};

}  // namespace veltrane::app
