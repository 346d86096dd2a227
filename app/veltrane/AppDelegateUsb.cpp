// The USB button: a tablet that streams over the network moves to a cable.
// The adb work is app/system's; here it is started off the main thread and
// its message shown when it comes back.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <memory>
#include <string>

#include "app/system/UsbSetup.h"
#include "app/veltrane/AppDelegate.h"
#include "app/veltrane/LQ.h"
#include "app/veltrane/MainWindow.h"
#include "platform/dispatch/ConcurrentQueue.h"

namespace veltrane::app {

void AppDelegate::connectUSB() {
    if (!window_ || usbSetupRunning_) return;
    const auto& views = window_->views();
    const std::string port = views.portField ? views.portField->text().toStdString() : std::string();
    auto click = UsbSetup::checkClick(state_.senderRunning, port);
    if (views.statusLabel) views.statusLabel->setText(QString::fromStdString(click.message));
    if (!click.adb) return;

    usbSetupRunning_ = true;
    updateUsbButton();
    if (!usbAlive_) usbAlive_ = std::make_shared<int>(0);
    if (!usbQueue_) usbQueue_ = dispatch::ConcurrentQueue::create("veltrane.usb-setup");
    UsbSetup::connectInBackground(usbQueue_, *click.adb, usbAlive_,
                                  [this](const std::string& message) { finishUSBConnection(message); });
}

void AppDelegate::finishUSBConnection(const std::string& message) {
    usbSetupRunning_ = false;
    updateUsbButton();
    if (!window_) return;
    if (auto* status = window_->views().statusLabel) status->setText(LQ("%@", message));
}

void AppDelegate::updateUsbButton() {
    if (!window_) return;
    if (auto* button = window_->views().usbButton) button->setEnabled(state_.senderRunning && !usbSetupRunning_);
}

}  // namespace veltrane::app
