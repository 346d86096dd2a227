#pragma once
// The managed virtual display as the application runs it: the helper that
// makes it, started beside the sender, its READY line awaited, mode and
// orientation commands written to it, its end asked with "quit" and enforced
// a second later; the compositor pulse on its screen, the watch for that
// screen, and the windows returned before it goes. Main thread only.

#include <QMetaObject>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/system/SenderLines.h"

class QObject;
class QScreen;
class QWidget;

namespace veltrane::app {

class AppDelegate;
struct AppState;
class SenderSession;

class ManagedDisplay final : public SenderDisplayTarget {
public:
    // The helper must say READY within this, and ends this long after "quit"
    // at the latest.
    static constexpr std::chrono::milliseconds kReadyLimit{15'000};
    static constexpr std::chrono::milliseconds kQuitLimit{1'000};

    ManagedDisplay(AppDelegate& app, AppState& state);
    ~ManagedDisplay() override;
    // The sender whose start waits for the display and whose log gets its lines.
    void attachSender(SenderSession& sender) { sender_ = &sender; }

    void start();
    // `afterSender`: called at the sender's end, whose message stays shown.
    void stop(bool afterSender);
    // At the program's end: "quit", then terminated at once.
    void endForTermination();
    void setIdle(bool keepStatus);
    // The window (built anew) shows what the display is doing.
    void restoreInterface();
    // No helper can make the display here: starts take a listed one.
    bool unavailable() const { return unavailable_; }

    // The screen of the managed display (its RandR output's name), if any.
    QScreen* screen() const;
    // A 2 × 2 window at the managed screen's bottom-right corner, black and
    // white in turn every 1/30 s, so that screen always has fresh frames.
    void startCompositorPulse();
    void stopCompositorPulse();
    QWidget* compositorPulseWindow() const;
    // Before the managed screen goes: every window whose centre is on it, ours
    // and other programs', moves to the main screen at the same offset, kept
    // inside that screen's visible area.
    void returnWindowsToMainDisplay();

    void applyResolutionMarker(std::string_view line) override;
    void setVirtualDisplayMode(std::int64_t width, std::int64_t height, std::int64_t scale) override;
    void orientVirtualDisplay(bool portrait) override;

private:
    struct Run;
    struct CompositorPulse;
    void outputReady();
    void handleOutput(std::string_view bytes);
    void exitSeen();
    void askToQuit();
    void write(const std::optional<std::string>& command);
    void placeOnManagedScreen();
    bool senderRunning() const;

    AppDelegate& app_;
    AppState& state_;
    SenderSession* sender_ = nullptr;
    std::unique_ptr<Run> run_;
    std::shared_ptr<CompositorPulse> compositorPulse_;
    QMetaObject::Connection screenWatch_;
    bool unavailable_ = false;
    // The helper's output and timers arrive through it; they go with it.
    std::unique_ptr<QObject> context_;
};

}  // namespace veltrane::app
