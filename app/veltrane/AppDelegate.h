#pragma once
// The application controller: the launch, reopen, window-closing and quitting
// moments, the language change, and the state the window is built from.
// One instance for the life of the process; main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/l10n/VeltraneLanguage.h"
#include "app/veltrane/ControlDeckPanel.h"

class QLabel;

namespace veltrane::dispatch {
class ConcurrentQueue;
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

    // ---- USB setup through adb (AppDelegateUsb.cpp) ----
    // The USB button's action: checks the sender and the port field, finds
    // adb, then runs the setup off the main thread. The button stays
    // disabled from the click until the result shows.
    void connectUSB();
    // On the main thread: lets the button be used again and shows `message`
    // unchanged (it is never translated).
    void finishUSBConnection(const std::string& message);
    // The button is usable while the sender runs and no setup is under way;
    // whatever changes `senderRunning` or rebuilds the window calls this.
    void updateUsbButton();
    bool usbSetupRunning() const { return usbSetupRunning_; }
    // ---- end of the USB setup ----

    AppState& state() { return state_; }
    ControlDeckPanel& controlDeckPanel() { return controlDeckPanel_; }
    MainWindow* window() const { return window_.get(); }

private:
    void rebuildForLanguage();

    AppState state_;
    ControlDeckPanel controlDeckPanel_;
    std::unique_ptr<MainWindow> window_;
    bool terminated_ = false;
    // USB setup: one at a time; the work holds the queue, and reaches this
    // delegate only while `usbAlive_` lives (the result is dropped after).
    bool usbSetupRunning_ = false;
    std::shared_ptr<int> usbAlive_;
    std::shared_ptr<dispatch::ConcurrentQueue> usbQueue_;
};

}  // namespace veltrane::app
