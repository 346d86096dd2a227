#pragma once
// The two grants streaming needs, as Linux has them, read afresh at each call
// (nothing is cached):
// - screen and system audio recording: the X display opens and is not
//   XWayland (there capture sees X clients only) and a PulseAudio server (or
//   PipeWire's pulse server) answers;
// - accessibility (pen and key injection): write access to /dev/uinput,
//   which a udev "uaccess" rule or the input group gives.
// Neither has a prompt on X11: a request is only recorded, once per call.
// No toolkit; any thread.

#include <filesystem>
#include <string>

namespace veltrane::app {

// The prefix for the system paths we read and install into:
// $VELTRANE_SYSTEM_ROOT (tests), else none.
std::filesystem::path systemRoot();

struct Permissions {
    static constexpr const char* kScreenCaptureAnchor = "Privacy_ScreenCapture";
    static constexpr const char* kAccessibilityAnchor = "Privacy_Accessibility";
    static constexpr const char* kHelpPage = "Permissions.html";

    static bool screenCaptureGranted();
    static bool accessibilityGranted();
    static std::filesystem::path uinputPath();

    // The requests the prompts would make: recorded (counted) and nothing
    // more, as X11 has no prompt to show.
    static void requestScreenCapture();
    static void requestAccessibility();
    static int screenCaptureRequests();
    static int accessibilityRequests();

    // The help page's section for `anchor` in `resources`: file://…#anchor;
    // empty when no valid link results.
    static std::string settingsURI(const std::filesystem::path& resources, const std::string& anchor);
    // Opens that link with the desktop's default handler; without a link or
    // a handler nothing happens.
    static void openSettings(const std::filesystem::path& resources, const std::string& anchor);
};

}  // namespace veltrane::app
