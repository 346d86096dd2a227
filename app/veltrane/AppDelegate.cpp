#include "app/veltrane/AppDelegate.h"

#include <QApplication>
#include <QLabel>
#include <QThread>
#include <QTimer>

#include "annotation/AnnotationWorkspace.h"
#include "app/system/SenderLines.h"
#include "app/veltrane/AnnotationHost.h"
#include "app/veltrane/AppSettings.h"
#include "app/veltrane/LQ.h"
#include "app/veltrane/MainWindow.h"
#include "app/veltrane/ManagedDisplay.h"
#include "app/veltrane/SenderLineBridge.h"
#include "app/veltrane/SenderSession.h"
#include "app/veltrane/UsbConnection.h"

namespace veltrane::app {

namespace {

void showSettingNotKept(MainWindow* window, const QString& reason) {
    if (window) window->showStatus(LQ("This change will not be kept after Veltrane quits: %@", reason.toStdString()));
}

}  // namespace

AppDelegate::AppDelegate()
    : annotationHost_(std::make_unique<AnnotationHost>([this](std::string_view line) { return writeToSender(line); },
                                                       [this] { return managedScreen(); })),
      senderLineBridge_(std::make_unique<SenderLineBridge>(*this)),
      managedDisplay_(std::make_unique<ManagedDisplay>(*this, state_)),
      senderSession_(std::make_unique<SenderSession>(*this, state_, *managedDisplay_, *senderLineBridge_,
                                                     // A quit waited for the sender's end.
                                                     [this] { terminate(); })),
      usbConnection_(std::make_unique<UsbConnection>(*this, state_)) {
    managedDisplay_->attachSender(*senderSession_);
}

AppDelegate::~AppDelegate() {
    setSettingsSaveObserver(nullptr);
    // The sender first (told to end), then the display's helper. The
    // annotation host outlives both, and the workspace's reports meanwhile
    // find no sender (writeToSender).
    senderSession_.reset();
    managedDisplay_.reset();
}

void AppDelegate::applicationDidFinishLaunching() {
    window_ = std::make_unique<MainWindow>(*this);
    window_->configureMainMenu();
    window_->buildWindow();
    setSettingsSaveObserver([this](const std::optional<QString>& failure) {
        if (failure) showSettingNotKept(window_.get(), *failure);
    });
    controlDeckPanel_.onPairingChanged = [this](const std::string& code, const std::string& status) {
        if (window_) window_->showPairingCode(QString::fromStdString(code), QString::fromStdString(status));
    };
    controlDeckPanel_.onMirroringRequest = [this] {
        if (senderSession_->running() || state_.startSenderWhenVirtualDisplayReady || state_.tabletStartRefused) return;
        showMirroring();
        state_.tabletAskedToMirror = true;
        startSender();
    };
    controlDeckPanel_.onDevicesRevoked = [this] { stopSender(); };
    controlDeckPanel_.newCode();
    restoreVirtualDisplayInterface();
}

void AppDelegate::applicationShouldHandleReopen() {
    if (!window_) return;
    if (window_->isMinimized()) window_->showNormal();
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void AppDelegate::windowWillClose() {
    if (state_.isTerminating) return;
    // A start waiting for the virtual display is dropped; a running sender is
    // stopped, and its end stops the virtual display.
    state_.startSenderWhenVirtualDisplayReady = false;
    if (senderSession_->running())
        stopSender();
    else
        stopVirtualDisplay();
}

AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate() {
    if (!senderSession_->pid()) return TerminateReply::now;
    state_.isTerminating = true;
    // The sender's end answers (senderEnded).
    senderSession_->signalToStop();
    return TerminateReply::later;
}

void AppDelegate::applicationWillTerminate() {
    senderSession_->endForTermination();
    returnWindowsToMainDisplay();
    managedDisplay_->endForTermination();
    controlDeckPanel_.stop();
}

void AppDelegate::terminate() {
    if (terminated_ || applicationShouldTerminate() == TerminateReply::later) return;
    terminated_ = true;
    applicationWillTerminate();
    // Not QCoreApplication::quit(): that first closes every window and gives
    // up when one stays open, and the main window only hides on close, which
    // stops the closing before the annotation workspace's turn (in whatever
    // order Qt lists its windows). The loop ends whatever the windows do; a
    // delegate driven without a running loop (tests) has none to end.
    if (QThread::currentThread()->loopLevel() > 0) QCoreApplication::exit(0);
}

l10n::VeltraneLanguage AppDelegate::selectedLanguage() const { return languageSetting(); }

void AppDelegate::changeLanguage(int index) {
    if (state_.senderRunning) return;
    if (index < 0 || index >= static_cast<int>(l10n::kAllLanguages.size())) return;
    storeLanguageSetting(l10n::kAllLanguages[static_cast<std::size_t>(index)]);
    // The pop-up that called is among the views the rebuild replaces.
    QTimer::singleShot(0, window_.get(), [this] {
        const QRect frame = window_->geometry();
        windowWillClose();
        window_->configureMainMenu();
        window_->buildWindow();
        updateUsbButton();
        window_->setGeometry(frame);
        restoreVirtualDisplayInterface();
        // The new window says it too: the language chosen is not kept.
        if (const std::optional<QString> failure = settingsSaveFailure()) showSettingNotKept(window_.get(), *failure);
    });
}

void AppDelegate::setLogVisible(bool visible) { state_.logVisible = visible; }

void AppDelegate::showControlDeck() {
    state_.showingMirroring = false;
    window_->applyMode(true);
}

void AppDelegate::showMirroring() {
    state_.showingMirroring = true;
    window_->applyMode(true);
}

// ---- the parts' own work ----

void AppDelegate::startSender() { senderSession_->start(true); }
void AppDelegate::stopSender() { senderSession_->stop(); }
std::filesystem::path AppDelegate::senderExecutableURL() const { return SenderSession::executableURL(); }
std::vector<std::pair<std::string, std::string>> AppDelegate::senderEnvironment(
    std::optional<int> streamedDisplay) const {
    return senderSession_->environment(streamedDisplay);
}
void AppDelegate::setRunning(bool running) { senderSession_->showRunning(running); }
void AppDelegate::refreshDisplays() { senderSession_->refreshDisplays(); }
void AppDelegate::runUtility(std::vector<std::string> arguments, std::function<void(std::string, int)> completion) {
    senderSession_->runUtility(std::move(arguments), std::move(completion));
}
void AppDelegate::appendLog(std::string_view text) { senderSession_->appendLog(text); }
// The annotation host's way to the sender: the workspace may still report
// while ~AppDelegate takes the parts down, after the session has gone.
bool AppDelegate::writeToSender(std::string_view line) { return senderSession_ && senderSession_->write(line); }

void AppDelegate::startVirtualDisplay() { managedDisplay_->start(); }
QScreen* AppDelegate::managedScreen() const { return managedDisplay_ ? managedDisplay_->screen() : nullptr; }
void AppDelegate::startCompositorPulse() { managedDisplay_->startCompositorPulse(); }
void AppDelegate::stopCompositorPulse() { managedDisplay_->stopCompositorPulse(); }
QWidget* AppDelegate::compositorPulseWindow() const { return managedDisplay_->compositorPulseWindow(); }
void AppDelegate::returnWindowsToMainDisplay() { managedDisplay_->returnWindowsToMainDisplay(); }
void AppDelegate::stopVirtualDisplay(bool afterSender) { managedDisplay_->stop(afterSender); }
void AppDelegate::setVirtualDisplayIdle(bool keepStatus) { managedDisplay_->setIdle(keepStatus); }
void AppDelegate::restoreVirtualDisplayInterface() { managedDisplay_->restoreInterface(); }

void AppDelegate::connectUSB() { usbConnection_->connect(); }
void AppDelegate::finishUSBConnection(const std::string& message) { usbConnection_->finish(message); }
void AppDelegate::updateUsbButton() { usbConnection_->updateButton(); }
bool AppDelegate::usbSetupRunning() const { return usbConnection_->running(); }

}  // namespace veltrane::app
