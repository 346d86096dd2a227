#pragma once
// The application controller: the launch, reopen, window-closing and quitting
// moments, the language change, and the state the window is built from.
// One instance for the life of the process; main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/l10n/VeltraneLanguage.h"
#include "app/veltrane/ControlDeckPanel.h"

class QLabel;

namespace veltrane::annotation {
class AnnotationWorkspace;
}

namespace veltrane::app {

class MainWindow;

// What the window shows and the streaming parts will drive.
struct AppState {
    bool showingMirroring = true;  // true: Screen Mirroring page, false: Control Deck page
    bool logVisible = false;
    bool tabletConnected = false;
    bool senderRunning = false;
    bool stopRequested = false;
    bool virtualDisplayRunning = false;
    bool virtualDisplayReady = false;
    bool startSenderWhenVirtualDisplayReady = false;
    std::optional<int> managedDisplayNumber;
    std::optional<std::uint32_t> managedDisplayID;
    std::string zoomMarkerBuffer;
    std::vector<int> displayNumbers;
    bool isTerminating = false;
    bool requestedPermissionsThisLaunch = false;
    bool annotationInkEnabled = true;
    int annotationPenColor = 0xFF3B30;
    double annotationPenWidth = 3.0;
    int annotationPenTool = 0;
    bool annotationEraserEnabled = false;
};

class AppDelegate {
public:
    // The single-instance name and the windows' WM_CLASS class.
    static constexpr const char* kBundleIdentifier = "com.tovrik.orrisfold";

    AppDelegate();
    ~AppDelegate();

    // Builds the menu and the window, wires the panel, asks for a code.
    void applicationDidFinishLaunching();
    // Another start knocked: the window comes to the front, shown again if closed.
    void applicationShouldHandleReopen();
    // The main window is closing (it is hidden, not destroyed).
    void windowWillClose();
    enum class TerminateReply { now, later };
    TerminateReply applicationShouldTerminate();
    void applicationWillTerminate();
    // The quit path of the menu, SIGTERM and SIGINT: asks, and when the
    // answer is now, shuts down and leaves the event loop.
    void terminate();

    // The language pop-up chose `index` (System, English, Simplified
    // Chinese): stores it and rebuilds menu and window in place.
    void changeLanguage(int index);
    l10n::VeltraneLanguage selectedLanguage() const;

    void showControlDeck();
    void showMirroring();

    // Permissions and the audio driver (AppDelegatePermissions.cpp). The
    // grants are read afresh at each call; texts go through L.
    // A new, empty permission state label.
    static QLabel* permissionStateLabel();
    // "Granted" in green or "Required" in red.
    static void setPermissionState(QLabel* label, bool granted);
    // Both state labels and the permissions step badge, when the window has them.
    void refreshPermissionState();
    // True when both grants are there; otherwise records the requests once
    // per launch, names what is missing in the status line and an alert, and
    // answers false.
    bool ensurePermissions();
    void reviewPermissions();
    void openScreenRecordingSettings();
    void openAccessibilitySettings();
    // The help page's section `anchor` through the desktop's default handler.
    void openSettings(const std::string& anchor);
    // Installs the virtual microphone off the main thread; the window shows
    // the progress and the outcome.
    void installAudioDriver();

    AppState& state() { return state_; }
    ControlDeckPanel& controlDeckPanel() { return controlDeckPanel_; }
    MainWindow* window() const { return window_.get(); }

    // ---- The annotation workspace and its pen state (AppDelegateAnnotation.cpp) ----
    // Creates the one workspace on first use, re-applies the stored pen state
    // through its setters and shows it on the tablet's screen. `withSender`:
    // called from a control rather than from a sender line.
    void openAnnotationWorkspace(bool withSender);
    // Writes one "ANNOTATION_STATE ..." line of the stored state through the
    // sender's input writer; nothing while there is none.
    void sendAnnotationState();
    // The running sender's standard input; empty when no sender runs.
    void setSenderInputWriter(std::function<void(std::string_view)> writer);
    annotation::AnnotationWorkspace* annotationWorkspace() const { return annotationWorkspace_.get(); }
    // ---- end of the annotation workspace ----

private:
    void rebuildForLanguage();

    AppState state_;
    ControlDeckPanel controlDeckPanel_;
    std::unique_ptr<MainWindow> window_;
    bool terminated_ = false;

    // ---- The annotation workspace (AppDelegateAnnotation.cpp) ----
    void annotationStateChanged(bool inkEnabled, int color, double width, int tool, bool eraserEnabled);
    std::unique_ptr<annotation::AnnotationWorkspace> annotationWorkspace_;
    std::function<void(std::string_view)> senderInputWriter_;
    // ---- end of the annotation workspace ----
};

}  // namespace veltrane::app
