#pragma once
// The application controller: the launch, reopen, window-closing and quitting
// moments, the language change, and the state the window is built from.
// One instance for the life of the process; main thread only.

#include <sys/types.h>

#include <QObject>
#include <QRect>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "l10n/VeltraneLanguage.h"
#include "app/system/VirtualDisplay.h"
#include "app/veltrane/ControlDeckPanel.h"

class QLabel;
class QScreen;
class QWidget;

namespace veltrane::annotation {
class AnnotationWorkspace;
}

namespace veltrane::app {

class AnnotationHost;
class MainWindow;
class ManagedDisplay;
class SenderSession;
class UsbConnection;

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
    // The start under way is one a tablet asked for: if it cannot go on, the
    // tablet is told why through the deck's mirroring state.
    bool tabletAskedToMirror = false;
    // A start a tablet asked for failed and the deck refuses tablets with the
    // reason: their requests start nothing (one answered before the failure
    // may still arrive) until a start from the computer or the sender's end.
    bool tabletStartRefused = false;
    std::optional<int> managedDisplayNumber;
    std::optional<std::uint32_t> managedDisplayID;
    std::string zoomMarkerBuffer;
    std::vector<int> displayNumbers;
    bool isTerminating = false;
    bool requestedPermissionsThisLaunch = false;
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

    // ---- USB setup through adb (UsbConnection) ----
    // The USB button's action: checks the sender and the port field, finds
    // adb, then runs the setup off the main thread. The button stays
    // disabled from the click until the result shows.
    void connectUSB();
    // On the main thread: lets the button be used again and shows `message`
    // unchanged (it is never translated).
    void finishUSBConnection(const std::string& message);
    // The button is usable while the sender runs and no setup is under way;
    // setRunning and whatever rebuilds the window call this.
    void updateUsbButton();
    bool usbSetupRunning() const;
    // ---- end of the USB setup ----

    // Read by the window and the parts; each change goes through a method
    // that names it (the parts the delegate owns write their own fields).
    const AppState& state() const { return state_; }
    // The sender log's disclosure: shown or hidden, and kept across a rebuild.
    void setLogVisible(bool visible);
    ControlDeckPanel& controlDeckPanel() { return controlDeckPanel_; }
    MainWindow* window() const { return window_.get(); }

    // ---- The streaming sender (SenderSession; what its lines do to the
    // annotation workspace in AppDelegateAnnotationCommands.cpp) ----
    void startSender();
    void stopSender();
    std::filesystem::path senderExecutableURL() const;
    // The entries set over our environment; the managed-display ones only for
    // a streaming run of that display.
    std::vector<std::pair<std::string, std::string>> senderEnvironment(std::optional<int> streamedDisplay) const;
    // The sender runs or not: `senderRunning`, then the window's controls.
    void setRunning(bool running);
    void refreshDisplays();
    // Runs the sender once off the main thread; the completion gets (output,
    // status) on the main thread, unless the delegate is gone.
    void runUtility(std::vector<std::string> arguments, std::function<void(std::string, int)> completion);
    // Every piece of text for the sender log, on the main thread.
    void appendLog(std::string_view text);
    // The sender's run as it stands (its process id, its stop's timer).
    const SenderSession& senderSession() const { return *senderSession_; }
    // ---- The managed virtual display (ManagedDisplay) ----
    void startVirtualDisplay();
    // The screen of the managed display (its RandR output's name), if any.
    QScreen* managedScreen() const;
    void startCompositorPulse();
    void stopCompositorPulse();
    QWidget* compositorPulseWindow() const;
    void returnWindowsToMainDisplay();
    // `afterSender`: called at the sender's end, whose message stays shown.
    void stopVirtualDisplay(bool afterSender = false);
    void setVirtualDisplayIdle(bool keepStatus = false);
    void restoreVirtualDisplayInterface();
    // ---- The resolution choice (AppDelegateResolution.cpp) ----
    // The stream profile of the property file, read on first use; the one
    // delegate of the program keeps it for the process's life.
    const ResolutionProfile& resolutionProfile() const;
    int savedResolutionShortEdge() const;
    // What the sender gets as --height.
    int selectedResolutionShortEdge() const;
    // The pop-up's action: remembers the choice.
    void selectResolution();
    // A resolutions line from the tablet, or the saved one at window build.
    void applyResolutionMarker(std::string_view line);
    // ---- end of the resolution choice ----
    // ---- The annotation workspace and its pen state, kept by the
    // annotation host (AnnotationHost.h; these hand over to it) ----
    // Creates the one workspace on first use, re-applies the stored pen state
    // through its setters and shows it on the tablet's screen. `withSender`:
    // called from a control rather than from a sender line.
    void openAnnotationWorkspace(bool withSender);
    // Writes one "ANNOTATION_STATE ..." line of the stored state through the
    // sender's input writer; nothing while there is none.
    void sendAnnotationState();
    // Stands in for the running sender's standard input; empty: the sender's.
    void setSenderInputWriter(std::function<void(std::string_view)> writer);
    annotation::AnnotationWorkspace* annotationWorkspace() const;
    AnnotationHost& annotationHost() const { return *annotationHost_; }
    // ---- end of the annotation workspace ----

private:
    class SenderLineBridge;
    mutable std::optional<ResolutionProfile> resolutionProfile_;

    // A line for the running sender's standard input; false without one.
    bool writeToSender(std::string_view line);

    AppState state_;
    ControlDeckPanel controlDeckPanel_;
    std::unique_ptr<MainWindow> window_;
    bool terminated_ = false;

    // The annotation workspace and its pen state.
    std::unique_ptr<AnnotationHost> annotationHost_;

    // The processes the window runs, each with its own life; the sender's
    // lines reach the display, the annotation workspace and the sender.
    std::unique_ptr<SenderLineBridge> senderLineBridge_;
    std::unique_ptr<ManagedDisplay> managedDisplay_;
    std::unique_ptr<SenderSession> senderSession_;
    std::unique_ptr<UsbConnection> usbConnection_;
};

}  // namespace veltrane::app
