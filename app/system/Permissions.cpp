/*
 * Probes the system afresh on each call. Capture needs an X connection without the XWAYLAND
 * extension and a PulseAudio client that connects. Injection depends on the uinput device, moved
 * under the system root when one is set. Requests only bump process-wide atomic counters. The help
 * link joins the resources folder, page and anchor, and goes to the desktop launcher.
 */
#include "app/system/Permissions.h"

#include <atomic>
#include <cstdlib>
#include <memory>

#include "platform/apps/Launcher.h"
#include "platform/audio/PulseClient.h"
#include "platform/system/InputInjection.h"
#include "platform/x11/X11Connection.h"

namespace veltrane::app {

std::filesystem::path systemRoot() {
    const char* root = std::getenv("VELTRANE_SYSTEM_ROOT");
    // An empty variable counts as unset and gives an empty path.
    return root && *root ? std::filesystem::path(root) : std::filesystem::path();
}

namespace {

// An X display that is not XWayland: XWayland announces an extension of
// that name.
bool captureableDisplay() {
    auto connection = x11::X11Connection::open();
    if (!connection) return false;
    return connection->settingUp([](Display* display) {
        int opcode = 0, event = 0, error = 0;
        // XQueryExtension returns nonzero when the extension exists, so the display counts only
        // when the query fails.
        return !XQueryExtension(display, "XWAYLAND", &opcode, &event, &error);
    });
}

bool pulseServerAnswers() {
    try {
        // Connecting is the whole test: any std::exception thrown means no server answered.
        audio::PulseClient client("Veltrane permission check");
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::atomic<int> screenCaptureRequestCount{0};
std::atomic<int> accessibilityRequestCount{0};

}  // namespace

void Permissions::requestScreenCapture() { ++screenCaptureRequestCount; }
void Permissions::requestAccessibility() { ++accessibilityRequestCount; }
int Permissions::screenCaptureRequests() { return screenCaptureRequestCount; }
int Permissions::accessibilityRequests() { return accessibilityRequestCount; }

bool Permissions::screenCaptureGranted() { return captureableDisplay() && pulseServerAnswers(); }

std::filesystem::path Permissions::uinputPath() {
    const std::filesystem::path device = sys::kUinputDevice;
    // relative_path drops the leading slash. For /dev/uinput under root /tmp/r this gives
    // /tmp/r/dev/uinput, whereas joining an absolute path would replace the root.
    return systemRoot().empty() ? device : systemRoot() / device.relative_path();
}

// The same check as the deck's state makes, so a tablet and the window agree.
bool Permissions::accessibilityGranted() { return sys::mayInjectInput(uinputPath()); }

std::string Permissions::settingsURI(const std::filesystem::path& resources, const std::string& anchor) {
    std::error_code ignored;
    // The error_code overload does not throw; on failure it returns an empty path.
    const auto page = std::filesystem::absolute(resources / kHelpPage, ignored);
    std::string uri = apps::Launcher::fileURI(page);
    if (uri.empty()) return {};
    uri += "#" + anchor;
    // The check runs after the anchor is appended, so an anchor that breaks the URI gives an empty
    // result.
    return apps::Launcher::isValidURI(uri) ? uri : std::string();
}

void Permissions::openSettings(const std::filesystem::path& resources, const std::string& anchor) {
    const std::string uri = settingsURI(resources, anchor);
    if (uri.empty()) return;
    try {
        apps::Launcher::openURI(uri);
    } catch (const apps::LaunchError&) {
        // No handler for web pages: nothing to open.
    }
}

}  // namespace veltrane::app
