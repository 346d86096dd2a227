#pragma once
// The one window: header, Control Deck card, and the Screen Mirroring and
// Control Deck pages, with the menu bar. Built at launch and built again in
// place on a change of language. Main thread only.

#include <QColor>
#include <QMainWindow>

#include <optional>
#include <string>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QShortcut;
class QSlider;

namespace veltrane::app {

class AppDelegate;
class SenderLogView;
class StepBadgeView;
class StreamSettingsForm;
class VerticallyCenteredTextFieldCell;

// The window's views, all null until buildWindow and replaced by each
// build. The window writes them; other parts go through its setters and its
// two owned parts (the stream settings and the sender log), and tests
// inspect them.
struct MainWindowViews {
    StreamSettingsForm* streamSettings = nullptr;  // owns the five controls below
    QComboBox* displayPopup = nullptr;
    QComboBox* fpsPopup = nullptr;
    QComboBox* heightPopup = nullptr;
    QComboBox* qualityPopup = nullptr;
    QLineEdit* portField = nullptr;
    QComboBox* languagePopup = nullptr;
    QSlider* glassSlider = nullptr;
    QPushButton* refreshButton = nullptr;
    QPushButton* startButton = nullptr;
    QPushButton* stopButton = nullptr;
    QPushButton* annotationButton = nullptr;
    QPushButton* audioDriverButton = nullptr;
    QPushButton* usbButton = nullptr;
    QPushButton* homeButton = nullptr;
    QPushButton* newCodeButton = nullptr;
    QPushButton* devicesButton = nullptr;
    QPushButton* logDisclosureButton = nullptr;
    QLabel* statusLabel = nullptr;
    QLabel* connectionLabel = nullptr;
    VerticallyCenteredTextFieldCell* virtualDisplayStateLabel = nullptr;
    QLabel* virtualDisplayDetailLabel = nullptr;
    QLabel* screenPermissionStateLabel = nullptr;
    QLabel* accessibilityPermissionStateLabel = nullptr;
    QLabel* networkValueLabel = nullptr;
    QLabel* usbValueLabel = nullptr;
    QLabel* pairingValueLabel = nullptr;
    QLabel* sharedCodeLabel = nullptr;
    QLabel* sharedStatusLabel = nullptr;
    SenderLogView* logTextView = nullptr;
    StepBadgeView* virtualStepBadge = nullptr;
    StepBadgeView* permissionStepBadge = nullptr;
    StepBadgeView* streamStepBadge = nullptr;
    StepBadgeView* tabletStepBadge = nullptr;
    QWidget* mirroringModeView = nullptr;
    QWidget* controlModeView = nullptr;
    QShortcut* returnKey = nullptr;
};

class MainWindow : public QMainWindow {
public:
    static constexpr const char* kTitle = "Veltrane";

    explicit MainWindow(AppDelegate& delegate);

    const MainWindowViews& views() const { return views_; }
    // What a start reads and the tablet's lines fill; null until built.
    StreamSettingsForm* streamSettings() const { return views_.streamSettings; }
    // The sender's output; null until built.
    SenderLogView* senderLog() const { return views_.logTextView; }

    // The menu bar's one menu, "Veltrane".
    void configureMainMenu();
    // Builds every view anew from the delegate's state (texts through L);
    // the sender log keeps its text.
    void buildWindow();
    // Shows the page that the delegate's showingMirroring selects.
    void applyMode(bool animated);
    void toggleLog();
    // The card's buttons: a new pairing code, and the paired-devices dialog.
    void newConnectionCode();
    void manageConnectedDevices();
    void showSetupGuide();
    void showAbout();
    void setStatusBadge(VerticallyCenteredTextFieldCell* label, const QString& text, const QColor& color);

    // What the running parts change in the window (MainWindowStatus.cpp);
    // each does nothing for a view the window does not have.
    // The status line, and the virtual screen's detail line when given.
    void showStatus(const QString& text, const std::optional<QString>& virtualScreenDetail = std::nullopt);
    void showConnection(const QString& text);
    void showPairingCode(const QString& code, const QString& status);
    // The virtual screen's badge (its step badge follows the colour; no
    // colour: the label's placeholder colour) and its detail line when given.
    void setVirtualScreenBadge(const QString& text, std::optional<QColor> color,
                               const std::optional<QString>& detail = std::nullopt);
    // Off until streaming starts: the display pop-up holds a placeholder.
    void showVirtualScreenIdle();
    // Starting: Start and Refresh off until the screen is ready.
    void showVirtualScreenStarting(bool withPlaceholder);
    void setStartEnabled(bool enabled);
    void setStopEnabled(bool enabled);
    void setRefreshEnabled(bool enabled);
    void setUsbButtonEnabled(bool enabled);
    // The stream step, Start and Stop, and the settings locked while running.
    void showSenderRunning(bool running, bool canStart);
    void showTabletConnected(bool connected);
    // The network and USB rows (each only when given), the pairing row as paired.
    void showConnectionRows(const std::optional<std::string>& networkLine, const std::optional<std::string>& usbLine);
    void clearConnectionRows();
    // Both grants' state labels ("Granted" or "Required") and the
    // permissions step: complete with both, else needs attention.
    void showPermissionGrants(bool screenRecording, bool accessibility);
    // The audio driver's button: disabled while an installation runs; after
    // one that installed the driver it offers to reinstall.
    void showAudioDriverInstallation(bool running, bool installed = false);
    // Fades `view` in from 0.86 over 0.18 s, or shows it at once when
    // reduce motion is asked for.
    static void animateReveal(QWidget* view);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* buildHeader();
    QWidget* buildControlDeckCard();
    QWidget* buildMirroringPage();
    QWidget* buildConnectionSummaries();
    QWidget* buildStatusRow();
    QWidget* buildFooter();
    QWidget* setupProgressView();
    QWidget* makeLogView();
    // The log shown or hidden as the delegate's logVisible says, and the
    // disclosure button's symbol and description with it.
    void showLog();

    AppDelegate& delegate_;
    MainWindowViews views_;
    bool placed_ = false;
};

}  // namespace veltrane::app
