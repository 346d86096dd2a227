#pragma once
// Connects the window to the Control Deck: the pairing code and its status
// sentence, the callbacks the application sets, and the Control Deck page.
// Main thread only.

#include <functional>
#include <memory>
#include <string>

class QTimer;
class QWidget;

namespace veltrane::deck {
class DeckRuntime;
}

namespace veltrane::app {

class ControlDeckPanel {
public:
    // Two groups of three em dashes: the code before one is issued.
    static constexpr const char* kNoCode = "— — —  — — —";
    static constexpr int kDeckPort = 8742;
    static constexpr int kMirroringPort = 5901;

    ControlDeckPanel() = default;
    ~ControlDeckPanel();

    const std::string& code() const { return code_; }
    const std::string& status() const { return status_; }

    // Issues a pairing code (the runtime is not hosted here yet, so the code
    // stays as it is).
    void newCode();
    // The paired-devices and settings dialogs come with the runtime.
    void showDevices();
    void showSettings();
    // Ends the code's timer and the runtime.
    void stop();

    // The Control Deck page; `back` runs when the page asks for Screen Mirroring.
    QWidget* makeView(std::function<void()> back);

    std::function<void(const std::string& code, const std::string& status)> onPairingChanged;
    std::function<void()> onMirroringRequest;
    std::function<void()> onDevicesRevoked;

private:
    std::shared_ptr<deck::DeckRuntime> runtime_;
    std::string code_ = kNoCode;
    std::string status_;
    QTimer* expiryTimer_ = nullptr;
};

}  // namespace veltrane::app
