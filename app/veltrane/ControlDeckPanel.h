#pragma once
// Connects the window to the Control Deck: hosts its runtime, issues pairing
// codes with a status sentence, asks the user about each tablet that wants
// to pair, lists and revokes paired devices, edits what paired devices may
// use, and builds the Control Deck page. Main thread only.

#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/veltrane/DeckPanelModel.h"

class QMessageBox;
class QObject;
class QTimer;
class QWidget;

namespace veltrane::app {

class ControlDeckPanel {
public:
    static constexpr const char* kNoCode = deckpanel::kNoCode;
    static constexpr std::chrono::milliseconds kCodeLifetime = std::chrono::seconds(300);
    static constexpr std::chrono::milliseconds kRetryDelay{400};

    ControlDeckPanel();
    ~ControlDeckPanel();
    ControlDeckPanel(const ControlDeckPanel&) = delete;
    ControlDeckPanel& operator=(const ControlDeckPanel&) = delete;

    const std::string& code() const { return code_; }
    // The status sentence in the language chosen now: a window rebuilt for
    // another language shows it translated.
    std::string status() const { return status_ ? status_() : std::string(); }
    // None before the first successful start and after stop().
    deck::ControlDeck* runtime() const { return runtime_.get(); }

    // Starts the Control Deck when it is not running (one retry after
    // kRetryDelay), then issues a new code that expires after the code lifetime.
    void newCode();
    // Asks whether the tablet of `request` may pair; the answer goes to the
    // runtime when it returns.
    void approve(const deck::PairingRequest& request);
    // The paired-devices and settings dialogs; nothing without a runtime.
    void showDevices();
    void showSettings();
    // Ends the code's timer and the runtime (waiting for its adapters).
    void stop();

    // The Control Deck page; `showMirroring` runs from its Screen Mirroring button.
    QWidget* makeView(std::function<void()> showMirroring);

    // Tests shorten the code's lifetime.
    void setCodeLifetime(std::chrono::milliseconds lifetime) { codeLifetime_ = lifetime; }

    std::function<void(const std::string& code, const std::string& status)> onPairingChanged;
    std::function<void()> onMirroringRequest;
    std::function<void()> onDevicesRevoked;

private:
    void report();
    using StatusText = std::function<std::string()>;
    // The status made anew at each reading, since the language may change.
    void setStatus(StatusText status);
    void clearCode(StatusText status);
    // The started deck, after one retry; none, with the reason on the card,
    // when the retry failed too.
    std::unique_ptr<deck::ControlDeck> startRuntime();
    // An application-modal alert, opened (not run) so the main loop goes on;
    // `answered` gets the chosen button's index, -1 when none.
    QMessageBox* openAlert(const std::string& message, const std::string& informative,
                           const std::vector<std::string>& buttons, std::function<void(int)> answered);

    std::unique_ptr<deck::ControlDeck> runtime_;
    std::string code_ = kNoCode;
    StatusText status_;
    // Receives queued calls and timers; with it go any still pending.
    std::unique_ptr<QObject> context_;
    QTimer* expiryTimer_ = nullptr;  // a child of context_, from construction on
    std::chrono::milliseconds codeLifetime_ = kCodeLifetime;
    std::vector<QPointer<QMessageBox>> dialogs_;
    // Pairing requests whose alert is open.
    std::set<std::string> asking_;
};

}  // namespace veltrane::app
