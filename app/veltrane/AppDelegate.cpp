#include "app/veltrane/AppDelegate.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QThread>
#include <QTimer>

#include "annotation/AnnotationWorkspace.h"
#include "app/veltrane/AnnotationHost.h"
#include "app/system/SenderLines.h"
#include "app/veltrane/AppSettings.h"
#include "app/veltrane/MainWindow.h"
#include "app/veltrane/SenderLineBridge.h"
#include "app/veltrane/SenderRun.h"
#include "platform/desktop/ScreenSaverInhibitor.h"

namespace veltrane::app {

AppDelegate::AppDelegate()
    : senderLineBridge_(std::make_unique<SenderLineBridge>(*this)),
      senderLines_(std::make_unique<SenderLineProcessor>(*senderLineBridge_)),
      senderContext_(std::make_unique<QObject>()),
      annotationHost_(std::make_unique<AnnotationHost>([this](std::string_view line) { return writeToSender(line); },
                                                       [this] { return managedScreen(); })) {}

AppDelegate::~AppDelegate() {
    // Late listing answers and timers go first, then the sender (told to end).
    senderContext_.reset();
    senderRun_.reset();
    endVirtualDisplayForTermination();
    releaseSleepInhibitor();
}

void AppDelegate::applicationDidFinishLaunching() {
    window_ = std::make_unique<MainWindow>(*this);
    window_->configureMainMenu();
    window_->buildWindow();
    controlDeckPanel_.onPairingChanged = [this](const std::string& code, const std::string& status) {
        if (!window_) return;
        const auto& views = window_->views();
        if (views.sharedCodeLabel) views.sharedCodeLabel->setText(QString::fromStdString(code));
        if (views.sharedStatusLabel) views.sharedStatusLabel->setText(QString::fromStdString(status));
    };
    controlDeckPanel_.onMirroringRequest = [this] {
        if (senderRun_ || state_.startSenderWhenVirtualDisplayReady || state_.tabletStartRefused) return;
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
    if (senderRun_)
        stopSender();
    else
        stopVirtualDisplay();
}

AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate() {
    if (!senderPid()) return TerminateReply::now;
    state_.isTerminating = true;
    // The sender's end answers (senderEnded).
    signalSenderToStop();
    return TerminateReply::later;
}

void AppDelegate::applicationWillTerminate() {
    senderRun_.reset();
    returnWindowsToMainDisplay();
    endVirtualDisplayForTermination();
    releaseSleepInhibitor();
    controlDeckPanel_.stop();
}

void AppDelegate::terminate() {
    if (terminated_ || applicationShouldTerminate() == TerminateReply::later) return;
    finishTerminating();
}

void AppDelegate::finishTerminating() {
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
    QTimer::singleShot(0, window_.get(), [this] { rebuildForLanguage(); });
}

void AppDelegate::rebuildForLanguage() {
    const QRect frame = window_->geometry();
    const QString log = window_->views().logTextView ? window_->views().logTextView->toPlainText() : QString();
    windowWillClose();
    window_->configureMainMenu();
    window_->buildWindow();
    updateUsbButton();
    window_->setGeometry(frame);
    if (!log.isEmpty()) window_->views().logTextView->setPlainText(log);
    restoreVirtualDisplayInterface();
}

void AppDelegate::showControlDeck() {
    state_.showingMirroring = false;
    window_->applyMode(true);
}

void AppDelegate::showMirroring() {
    state_.showingMirroring = true;
    window_->applyMode(true);
}

}  // namespace veltrane::app
