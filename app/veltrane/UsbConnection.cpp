// The adb work is app/system's; here it is started off the main thread and
// its message shown when it comes back.
#include "app/veltrane/UsbConnection.h"

#include "app/system/UsbSetup.h"
#include "app/veltrane/AppDelegate.h"
#include "app/veltrane/LQ.h"
#include "app/veltrane/MainWindow.h"
#include "app/veltrane/StreamSettingsForm.h"
#include "platform/dispatch/ConcurrentQueue.h"

namespace veltrane::app {

// Quietly does nothing without a window or while a setup runs; otherwise the check's message
// always shows, and the setup starts only when the check found adb. A missing form gives the check
// an empty port.
void UsbConnection::connect() {
    MainWindow* window = app_.window();
    if (!window || running_) return;
    const StreamSettingsForm* settings = window->streamSettings();
    const std::string port = settings ? settings->portText() : std::string();
    auto click = UsbSetup::checkClick(state_.senderRunning, port);
    window->showStatus(QString::fromStdString(click.message));
    if (!click.adb) return;

    // Set before the work starts, so further clicks return early until finish clears it.
    running_ = true;
    updateButton();
    // Both are made on the first setup and reused by later ones.
    if (!alive_) alive_ = std::make_shared<int>(0);
    if (!queue_) queue_ = dispatch::ConcurrentQueue::create("veltrane.usb-setup");
    UsbSetup::connectInBackground(queue_, *click.adb, alive_,
                                  [this](const std::string& message) { app_.finishUSBConnection(message); });
}

void UsbConnection::finish(const std::string& message) {
    running_ = false;
    updateButton();
    if (MainWindow* window = app_.window()) window->showStatus(LQ("%@", message));
}

void UsbConnection::updateButton() {
    // Called after each change of running_, so the button follows it.
    if (MainWindow* window = app_.window()) window->setUsbButtonEnabled(state_.senderRunning && !running_);
}

}  // namespace veltrane::app
