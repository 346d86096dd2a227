#pragma once
// The streaming sender as the window runs it: the start and its checks, the
// command line and environment, the output read on the main loop and handed
// to the line processor, the stop with its escalation, the end, and the
// display listing. Main thread only.

#include <sys/types.h>

#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/system/SenderLines.h"

class QObject;

namespace veltrane::desktop {
class ScreenSaverInhibitor;
}

namespace veltrane::app {

class AppDelegate;
struct AppState;
class ManagedDisplay;

class SenderSession final : public SenderRunTarget {
public:
    // Stop: SIGINT, SIGTERM kTermDelay later, SIGKILL kKillDelay after that.
    // A listing run is killed after kListingLimit.
    static constexpr std::chrono::milliseconds kTermDelay{10'000};
    static constexpr std::chrono::milliseconds kKillDelay{5'000};
    static constexpr std::chrono::milliseconds kListingLimit{20'000};

    // `endedWhileTerminating`: the run ended after a quit waited for it.
    SenderSession(AppDelegate& app, AppState& state, ManagedDisplay& display, SenderAnnotationTarget& annotation,
                  std::function<void()> endedWhileTerminating);
    ~SenderSession() override;

    // `waitForVirtualDisplay`: the managed display is made first when it is
    // not ready; the listing's end starts the sender then.
    void start(bool waitForVirtualDisplay);
    void stop();
    // SIGINT now, SIGTERM and SIGKILL later (one check, from the first request).
    void signalToStop();
    bool running() const { return run_ != nullptr; }
    // The running sender's process id (none while idle).
    std::optional<pid_t> pid() const;
    // When a stop's SIGTERM check runs (none before the first Stop or Quit).
    std::optional<std::chrono::steady_clock::time_point> termDue() const;
    // Drops the run at the program's end (the sender is told to end).
    void endForTermination();

    static std::filesystem::path executableURL();
    // The entries set over our environment; the managed-display ones only for
    // a streaming run of that display.
    std::vector<std::pair<std::string, std::string>> environment(std::optional<int> streamedDisplay) const;
    // Runs the sender once off the main thread; the completion gets (output,
    // status) on the main thread, unless this session is gone.
    void runUtility(std::vector<std::string> arguments, std::function<void(std::string, int)> completion);
    void refreshDisplays();
    // The window's controls for a running or stopped sender.
    void showRunning(bool running);
    // A start that cannot go on: when a tablet asked for it, the deck refuses
    // tablets' mirroring requests with `reason` until a start from the
    // computer or the sender's end.
    void mirroringStartFailed(const QString& reason);

    // Every piece of text for the sender log, on the main thread.
    void appendLog(std::string_view text);
    // One of the application's own messages for the log, ending its line.
    void appendLogLine(std::string text);
    bool write(std::string_view line);

    void logAppended(std::string_view text) override;
    void logReplaced(std::string_view text) override;
    void updateConnectionSummary(const ConnectionSummary& summary) override;
    void tabletStatusChanged(TabletStatus status) override;

private:
    struct Run;
    void outputReady();
    void exitSeen();
    void ended(int status);
    void listingFinished(const std::string& output, int status);
    // The logind lock against idle sleep and the session's screen saver held
    // off, both while the sender runs.
    void holdSleepInhibitor();
    void releaseSleepInhibitor();
    int runtimePort() const;

    AppDelegate& app_;
    AppState& state_;
    ManagedDisplay& display_;
    std::function<void()> endedWhileTerminating_;
    SenderLineProcessor lines_;
    std::unique_ptr<Run> run_;
    int sleepInhibitor_ = -1;
    std::unique_ptr<desktop::ScreenSaverInhibitor> screenSaverInhibitor_;
    // Answers of listing runs and the stop timers arrive through it; they go with it.
    std::unique_ptr<QObject> context_;
};

}  // namespace veltrane::app
