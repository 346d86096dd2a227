// The two grants streaming needs and the virtual microphone's installation,
// as the window shows them. The system side lives in app/system.
#include <pthread.h>

#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/system/AudioDriver.h"
#include "app/system/Permissions.h"
#include "app/veltrane/AppDelegate.h"
#include "app/veltrane/LQ.h"
#include "app/veltrane/MainWindow.h"
#include "app/veltrane/SystemColors.h"

namespace veltrane::app {

namespace {

std::string joined(const std::vector<std::string>& parts, const char* separator) {
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : separator) + part;
    return text;
}

}  // namespace

QLabel* AppDelegate::permissionStateLabel() {
    auto* label = new QLabel;
    QFont font = label->font();
    font.setPixelSize(11);
    font.setWeight(QFont::Medium);
    label->setFont(font);
    QPalette colors = label->palette();
    colors.setColor(QPalette::WindowText, colors.color(QPalette::PlaceholderText));
    label->setPalette(colors);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setMinimumWidth(84);
    return label;
}

void AppDelegate::setPermissionState(QLabel* label, bool granted) {
    label->setText(granted ? LQ("Granted") : LQ("Required"));
    QPalette colors = label->palette();
    colors.setColor(QPalette::WindowText, granted ? SystemColors::green() : SystemColors::red());
    label->setPalette(colors);
}

void AppDelegate::refreshPermissionState() {
    if (!window_) return;
    window_->showPermissionGrants(Permissions::screenCaptureGranted(), Permissions::accessibilityGranted());
}

bool AppDelegate::ensurePermissions() {
    const bool screen = Permissions::screenCaptureGranted();
    const bool accessibility = Permissions::accessibilityGranted();
    refreshPermissionState();
    if (screen && accessibility) return true;
    if (!state_.requestedPermissionsThisLaunch) {
        state_.requestedPermissionsThisLaunch = true;
        if (!screen) Permissions::requestScreenCapture();
        if (!accessibility) Permissions::requestAccessibility();
    }
    std::vector<std::string> missing;
    if (!screen) missing.push_back(l10n::L("Screen & System Audio Recording"));
    if (!accessibility) missing.push_back(l10n::L("Accessibility"));
    if (!window_) return false;
    window_->showStatus(
        LQ("Permission required: %@. Grant access, then press ⌘Q and reopen Veltrane.", joined(missing, ", ")));
    // Opened, not run: the main loop goes on while the alert shows.
    auto* box = new QMessageBox(window_.get());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(LQ("Veltrane needs macOS permission"));
    box->setText(LQ("Veltrane needs macOS permission"));
    box->setInformativeText(LQ("Enable %@ for Veltrane in Privacy & Security. Then quit the app with ⌘Q and reopen it.",
                               joined(missing, " and ")));
    auto* open = box->addButton(LQ("Open Privacy Settings"), QMessageBox::AcceptRole);
    box->addButton(LQ("Not Now"), QMessageBox::RejectRole);
    box->setDefaultButton(open);
    box->setWindowModality(Qt::ApplicationModal);
    // The recording pane first, also when only accessibility is missing.
    QObject::connect(open, &QPushButton::clicked, box, [this] { openScreenRecordingSettings(); });
    box->open();
    return false;
}

void AppDelegate::reviewPermissions() {
    if (!window_) return;
    auto* box = new QMessageBox(window_.get());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(LQ("Grant Mac permissions"));
    box->setText(LQ("Grant Mac permissions"));
    box->setInformativeText(LQ("After granting both permissions, quit and reopen Veltrane."));
    // "&" would mark a mnemonic in a button's text: doubled, it shows.
    auto* screen = box->addButton(LQ("Screen & System Audio Recording").replace(QLatin1Char('&'), QLatin1String("&&")),
                                  QMessageBox::ActionRole);
    auto* accessibility = box->addButton(LQ("Accessibility"), QMessageBox::ActionRole);
    box->setDefaultButton(box->addButton(LQ("Done"), QMessageBox::AcceptRole));
    box->setWindowModality(Qt::ApplicationModal);
    QObject::connect(screen, &QPushButton::clicked, box, [this] { openScreenRecordingSettings(); });
    QObject::connect(accessibility, &QPushButton::clicked, box, [this] { openAccessibilitySettings(); });
    box->open();
}

void AppDelegate::openScreenRecordingSettings() { openSettings(Permissions::kScreenCaptureAnchor); }

void AppDelegate::openAccessibilitySettings() { openSettings(Permissions::kAccessibilityAnchor); }

void AppDelegate::openSettings(const std::string& anchor) {
    Permissions::openSettings(l10n::defaultResourcesDirectory(), anchor);
}

void AppDelegate::installAudioDriver() {
    if (!window_) return;
    const auto source = l10n::defaultResourcesDirectory() / AudioDriver::kResourceName;
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(source, ignored)) {
        window_->showStatus(LQ("The Veltrane audio driver is missing from this app."));
        return;
    }
    window_->showAudioDriverInstallation(true);
    window_->showStatus(LQ("Installing the Veltrane microphone driver…"));
    // The elevation prompt and the run block: off the main thread. The
    // answer goes to the application object, which outlives the window, and
    // the main thread tests the window there: a window gone by then drops it.
    QPointer<MainWindow> window = window_.get();
    std::thread([window = std::move(window), source]() mutable {
        pthread_setname_np(pthread_self(), "audio.install");
        const auto result = AudioDriver::install(source);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [window = std::move(window), result] {
                if (!window) return;
                const bool installed = result.status == 0;
                window->showAudioDriverInstallation(false, installed);
                window->showStatus(installed ? LQ("Orrisfold Audio installed. Select it as a microphone when needed.")
                                             : LQ("Audio driver installation did not finish: %@", result.output));
            },
            Qt::QueuedConnection);
    }).detach();
}

}  // namespace veltrane::app
