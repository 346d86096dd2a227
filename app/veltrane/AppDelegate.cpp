#include "app/veltrane/AppDelegate.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QTimer>

#include "app/veltrane/AppSettings.h"
#include "app/veltrane/MainWindow.h"

namespace veltrane::app {

AppDelegate::AppDelegate() = default;
AppDelegate::~AppDelegate() = default;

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
        if (state_.senderRunning || state_.startSenderWhenVirtualDisplayReady) return;
        showMirroring();
    };
    controlDeckPanel_.onDevicesRevoked = [] {};
    controlDeckPanel_.newCode();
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
    // A start waiting for the virtual display is dropped; with no sender and
    // no virtual display running there is nothing more to stop.
    state_.startSenderWhenVirtualDisplayReady = false;
}

AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate() {
    if (!state_.senderRunning) return TerminateReply::now;
    state_.isTerminating = true;
    return TerminateReply::later;
}

void AppDelegate::applicationWillTerminate() { controlDeckPanel_.stop(); }

void AppDelegate::terminate() {
    if (terminated_ || applicationShouldTerminate() == TerminateReply::later) return;
    terminated_ = true;
    applicationWillTerminate();
    QCoreApplication::quit();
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
