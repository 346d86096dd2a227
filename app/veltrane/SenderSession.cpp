// The sender's run from its start to its end, and the display listing.
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QTextCursor>
#include <QTimer>

#include <algorithm>
#include <initializer_list>
#include <thread>
#include <utility>

#include "ControlDeckCore/runtime/ControlDeck.h"
#include "app/system/AnnotationBridge.h"
#include "app/system/SenderLines.h"
#include "app/system/SenderSettings.h"
#include "app/veltrane/AppDelegate.h"
#include "app/veltrane/AppSettings.h"
#include "app/veltrane/LQ.h"
#include "app/veltrane/MainWindow.h"
#include "app/veltrane/ManagedDisplay.h"
#include "app/veltrane/SenderSession.h"
#include "app/veltrane/SmallViews.h"
#include "app/veltrane/StreamSettingsForm.h"
#include "app/veltrane/SystemColors.h"
#include "app/veltrane/WatchedChild.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/dbus/Logind.h"
#include "platform/desktop/ScreenSaverInhibitor.h"
#include "platform/process/ChildProcess.h"
#include "platform/process/ExitDescriptor.h"
#include "platform/text/UTF8.h"

namespace veltrane::app {

namespace {

// The window's parts the sender uses; none before the window is built.
StreamSettingsForm* streamSettingsOf(const MainWindow* window) { return window ? window->streamSettings() : nullptr; }
SenderLogView* senderLogOf(const MainWindow* window) { return window ? window->senderLog() : nullptr; }

}  // namespace

// One streaming run: the watched process, the decoder carrying a cut
// character between reads, and the stop timers.
struct SenderSession::Run {
    static constexpr std::size_t kTermTimer = 0, kKillTimer = 1;
    std::unique_ptr<WatchedChild> watched;
    SenderTextDecoder decoder;

    process::ChildProcess& child() const { return watched->child(); }
    ~Run() {
        // The session goes while the sender runs: it must not stay behind.
        if (watched && child().isRunning()) child().sendSignal(SIGTERM);
    }
};

// The session keeps references to the delegate, state and display, so it must not outlive them.
// `lines_` gets this session as its listener, and the log, connection and tablet callbacks below
// are what it calls. `context_` is the QObject that the watched child's callbacks and the listing
// answers are tied to.
SenderSession::SenderSession(AppDelegate& app, AppState& state, ManagedDisplay& display,
                             SenderAnnotationTarget& annotation, std::function<void()> endedWhileTerminating)
    : app_(app),
      state_(state),
      display_(display),
      endedWhileTerminating_(std::move(endedWhileTerminating)),
      lines_(display, annotation, *this),
      context_(std::make_unique<QObject>()) {}

// `context_` goes first so that a listing thread's QPointer turns null and its answer is skipped.
// Resetting `run_` then runs the run's destructor, which sends SIGTERM to a sender still running
// without waiting for it.
SenderSession::~SenderSession() {
    // Late listing answers and timers go first, then the sender (told to end).
    context_.reset();
    run_.reset();
    releaseSleepInhibitor();
}

// Like the destructor but keeps `context_`, and never calls ended(), so there is no window update,
// no display stop and no `endedWhileTerminating_` call from here.
void SenderSession::endForTermination() {
    run_.reset();
    releaseSleepInhibitor();
}

std::filesystem::path SenderSession::executableURL() {
    return l10n::defaultResourcesDirectory() / kSenderExecutableName;
}

// start() passes the chosen display number, while the listing passes nullopt; the managed
// display's number and ID come from the shared state either way.
std::vector<std::pair<std::string, std::string>> SenderSession::environment(std::optional<int> streamedDisplay) const {
    return senderEnvironmentEntries({.resourceDirectory = l10n::defaultResourcesDirectory(),
                                     .importDirectory = tabletImportDirectory(),
                                     .streamedDisplay = streamedDisplay,
                                     .managedDisplayNumber = state_.managedDisplayNumber,
                                     .managedDisplayID = state_.managedDisplayID});
}

std::optional<pid_t> SenderSession::pid() const {
    if (!run_) return std::nullopt;
    return run_->child().pid();
}

// The time the SIGTERM escalation is due, from the run's timer slot 0; nullopt when no sender
// runs.
std::optional<std::chrono::steady_clock::time_point> SenderSession::termDue() const {
    if (!run_) return std::nullopt;
    return run_->watched->due(Run::kTermTimer);
}

// With no window or form yet, an empty port text goes to portForRuntime, which decides the port
// reported to the deck.
int SenderSession::runtimePort() const {
    const StreamSettingsForm* settings = streamSettingsOf(app_.window());
    return portForRuntime(settings ? settings->portText() : std::string());
}

// The order matters: permissions, then the deferral while the virtual display is created, then the
// form's choices, then the deck. Every return before the spawn leaves `run_` empty, and the
// failures a tablet asked for are reported back to it.
void SenderSession::start(bool waitForVirtualDisplay) {
    MainWindow* window = app_.window();
    if (!window) return;
    auto* runtime = app_.controlDeckPanel().runtime();
    const int deckPort = runtimePort();
    // A start from the computer clears an earlier refusal; a start the tablet asked for keeps it
    // until this start's outcome is known.
    if (!state_.tabletAskedToMirror) state_.tabletStartRefused = false;  // a start from the computer
    if (!app_.ensurePermissions()) {
        // The error below answers the tablet that asked.
        if (std::exchange(state_.tabletAskedToMirror, false)) state_.tabletStartRefused = true;
        if (runtime)
            runtime->setMirroringState(
                static_cast<std::uint16_t>(deckPort), false,
                l10n::L("Allow screen recording and Accessibility on the Mac, then start mirroring again."));
        return;
    }
    // Any earlier refusal reason shown to the deck is cleared before this attempt.
    if (runtime) runtime->setMirroringState(static_cast<std::uint16_t>(deckPort), false, std::nullopt);

    // The flag is read once by listingFinished as `startWasPending`; listingOutcome then decides
    // whether start(false) follows.
    if (waitForVirtualDisplay && !state_.virtualDisplayReady) {
        state_.startSenderWhenVirtualDisplayReady = true;
        window->showStatus(LQ("Creating the managed tablet display…"));
        display_.start();
        return;
    }

    const StreamSettingsForm* form = streamSettingsOf(window);
    const StreamChoices choices = form ? form->choices() : StreamChoices{};
    const int index = choices.displayIndex;
    const auto port = portForStart(choices.portText);
    const auto fps =
        choices.framesPerSecondTitle ? framesPerSecondFromTitle(*choices.framesPerSecondTitle) : std::nullopt;
    const auto quality = choices.qualityTitle ? qualityFromTitle(*choices.qualityTitle) : std::nullopt;
    // The index check guards the subscript below: with two display numbers, an index of 2 or -1 is
    // refused here.
    if (run_ || index < 0 || index >= static_cast<int>(state_.displayNumbers.size()) || !port || !fps || !quality) {
        window->showStatus(LQ("Check the port and streaming settings."));
        // A sender that runs already is no failure: it reports ready itself.
        if (!run_) mirroringStartFailed(LQ("Check the port and streaming settings."));
        return;
    }

    SenderStreamSettings settings{.displayNumber = state_.displayNumbers[static_cast<std::size_t>(index)],
                                  .port = *port,
                                  .framesPerSecond = *fps,
                                  .shortEdge = app_.selectedResolutionShortEdge(),
                                  .quality = *quality};
    // The short edge is stored before the spawn, so it is remembered even if the spawn fails.
    storeSetting(app_.resolutionProfile().shortEdgeKey, settings.shortEdge);
    settings.lanProfileOptimized = bundle::BundleInfo::text("VeltraneLANProfile") == "optimized";
    // Bundle keys that are missing or unreadable leave these options off.
    settings.retinaV2 = bundle::BundleInfo::boolean("VeltraneRetinaV2").value_or(false);
    settings.hevc = bundle::BundleInfo::boolean("VeltraneHEVC").value_or(false);
    settings.tiledHEVC = bundle::BundleInfo::boolean("VeltraneTiledHEVC").value_or(false);

    auto* deck = app_.controlDeckPanel().runtime();
    // With no deck, the tablet's request is dropped without mirroringStartFailed, as there is no
    // runtime to tell.
    if (!deck) {
        state_.tabletAskedToMirror = false;  // no deck to tell
        window->showStatus(LQ("Veltrane connection is unavailable. Choose New code to retry."));
        return;
    }
    settings.grantsFile = deck->mirroringTicketsURL();
    settings.parentPid = ::getpid();

    // The input pipe is what write() uses; the merged error stream reaches outputReady with the
    // rest of the output.
    process::ChildProcess::Options options;
    options.inputPipe = true;
    options.mergeError = true;
    options.addEnvironment = environment(settings.displayNumber);

    lines_.clearLog();  // empties the log view too
    window->showConnection(LQ("Starting sender…"));
    // Reset so that a Stop during an earlier run does not label this run's end as requested.
    state_.stopRequested = false;

    std::string error;
    auto child = process::ChildProcess::spawn(executableURL().string(), senderArguments(settings), options, error);
    if (!child) {
        window->showStatus(LQ("Could not start sender: %@", error));
        mirroringStartFailed(LQ("Could not start sender: %@", error));
        return;
    }
    // From here the tablet's request is consumed; the ready report comes later from the sender's
    // lines through updateConnectionSummary.
    state_.tabletAskedToMirror = false;
    auto run = std::make_unique<Run>();
    // WatchedChild calls outputReady when output can be read and exitSeen when it sees the end;
    // both return early once `run_` is gone.
    run->watched = std::make_unique<WatchedChild>(
        std::move(child), context_.get(), [this] { outputReady(); }, [this] { exitSeen(); });
    run_ = std::move(run);
    app_.sendAnnotationState();
    // Held for the whole run and released in ended(), endForTermination() and the destructor.
    holdSleepInhibitor();
    app_.setRunning(true);
    window->showStatus(LQ("Streaming in background. You can minimize this window or switch applications."));
}

// Acts only when the tablet asked; the flag is cleared by the exchange even when the window or
// runtime is missing.
void SenderSession::mirroringStartFailed(const QString& reason) {
    if (!std::exchange(state_.tabletAskedToMirror, false) || !app_.window()) return;
    auto* runtime = app_.controlDeckPanel().runtime();
    if (!runtime) return;
    runtime->setMirroringState(static_cast<std::uint16_t>(runtimePort()), false, reason.toStdString());
    state_.tabletStartRefused = true;
}

void SenderSession::outputReady() {
    if (!run_) return;
    // decode may return nothing when the bytes end inside a multi-byte character; those bytes wait
    // in the decoder for the next read.
    if (const std::string bytes = run_->watched->read(); !bytes.empty()) {
        const std::string text = run_->decoder.decode(bytes);
        if (!text.empty()) appendLog(text);
    }
}

void SenderSession::exitSeen() {
    // The exit notice is ignored while the child still reports running.
    if (!run_ || run_->child().isRunning()) return;
    // What the sender wrote before it ended is logged before its end is shown.
    for (const std::string& bytes : run_->watched->drain())
        if (const std::string text = run_->decoder.decode(bytes); !text.empty()) appendLog(text);
    // finish returns whatever bytes are still held, so a final cut character is not lost.
    if (const std::string rest = run_->decoder.finish(); !rest.empty()) appendLog(rest);
    // Without a termination status this gives -1, which ended() reports as unexpected unless a
    // stop was requested.
    ended(run_->child().terminationStatus().value_or(-1));
}

// The order is: deck told, run dropped, inhibitors released, window updated, display stopped, and
// the termination callback last, when the run is already gone.
void SenderSession::ended(int status) {
    state_.tabletStartRefused = false;  // the state below clears the refusal
    if (auto* runtime = app_.controlDeckPanel().runtime())
        runtime->setMirroringState(static_cast<std::uint16_t>(runtimePort()), false, std::nullopt);
    // The child has ended by now, so the run's destructor sends no SIGTERM.
    run_.reset();
    releaseSleepInhibitor();
    app_.setRunning(false);
    if (MainWindow* window = app_.window()) {
        window->showConnection(LQ("Sender stopped. Click Start Streaming to begin a new session."));
        window->clearConnectionRows();
        window->showStatus(state_.stopRequested || status == 0
                               ? LQ("Sender stopped.")
                               : LQ("Sender stopped unexpectedly. Review the sender log."));
    }
    state_.stopRequested = false;
    display_.stop(true);
    if (state_.isTerminating && endedWhileTerminating_) endedWhileTerminating_();
}

// SIGINT goes out on every call; the escalation timers are armed only once per run.
void SenderSession::signalToStop() {
    if (!run_ || !run_->child().isRunning()) return;
    run_->child().sendSignal(SIGINT);
    // One check, counted from the first request: a Quit after Stop (or a
    // second Quit) must not push SIGTERM back.
    if (run_->watched->pending(Run::kTermTimer)) return;
    // A sender that ignores SIGINT gets SIGTERM, and one that ignores that
    // too SIGKILL: Stop and Quit never wait for good.
    auto escalate = [this](std::size_t slot, std::chrono::milliseconds after, int signal) {
        // The child's address is captured so that a timer firing after this run was replaced by
        // another does nothing to the new sender.
        process::ChildProcess* child = &run_->child();
        run_->watched->after(slot, after, [this, child, signal] {
            if (run_ && &run_->child() == child && child->isRunning()) child->sendSignal(signal);
        });
    };
    // Both delays count from this first request: SIGTERM after `kTermDelay`, SIGKILL after
    // `kTermDelay + kKillDelay`.
    escalate(Run::kTermTimer, kTermDelay, SIGTERM);
    escalate(Run::kKillTimer, kTermDelay + kKillDelay, SIGKILL);
}

void SenderSession::stop() {
    // A pending SIGTERM timer means a stop is under way already, so a second Stop changes nothing.
    if (!run_ || !run_->child().isRunning() || run_->watched->pending(Run::kTermTimer)) return;
    // Makes ended() show "Sender stopped." even for a nonzero exit status.
    state_.stopRequested = true;
    if (MainWindow* window = app_.window()) {
        window->showStatus(LQ("Stopping…"));
        window->setStopEnabled(false);
    }
    signalToStop();
}

// `senderRunning` is recorded even without a window; `tabletConnected` is cleared only once a
// window exists.
void SenderSession::showRunning(bool running) {
    state_.senderRunning = running;
    MainWindow* window = app_.window();
    if (!window) return;
    if (!running) state_.tabletConnected = false;
    window->showSenderRunning(running, !state_.displayNumbers.empty());
    app_.updateUsbButton();  // also held off while a USB setup is under way
}

void SenderSession::appendLog(std::string_view text) { lines_.appendLog(text); }

// A trailing newline is added so that the next appended text starts a line of its own; empty text
// is ignored.
void SenderSession::appendLogLine(std::string text) {
    if (text.empty()) return;
    if (text.back() != '\n') text += '\n';
    appendLog(text);
}

// Returns false with no run or with the input closed; otherwise the result of writeInput, bounded
// by the wait below.
bool SenderSession::write(std::string_view line) {
    if (!run_ || !run_->child().inputOpen()) return false;
    // A sender that stops reading costs the window at most this wait.
    return run_->child().writeInput(line, std::chrono::milliseconds(250));
}

void SenderSession::holdSleepInhibitor() {
    // Releasing first keeps a repeated hold from leaking the earlier descriptor.
    releaseSleepInhibitor();
    constexpr const char* reason = "Streaming a display to an Android tablet";
    // The logind lock lasts while the returned descriptor stays open; a negative value means none
    // was taken, and releaseSleepInhibitor skips it.
    sleepInhibitor_ = dbus::Logind::inhibit("sleep:idle", "Veltrane", reason, "block");
    // Desktops' screen savers and lockers do not read logind's idle lock.
    screenSaverInhibitor_ = desktop::ScreenSaverInhibitor::take("Veltrane", reason);
}

// Can be called any number of times: the descriptor is set to -1 and the screen-saver hold is
// reset.
void SenderSession::releaseSleepInhibitor() {
    if (sleepInhibitor_ >= 0) ::close(sleepInhibitor_);
    sleepInhibitor_ = -1;
    screenSaverInhibitor_.reset();
}

// ---- the display listing ----

void SenderSession::runUtility(std::vector<std::string> arguments, std::function<void(std::string, int)> completion) {
    // The path, options and context are gathered on the calling thread; the worker thread gets
    // copies and no `this`.
    const std::string path = executableURL().string();
    process::ChildProcess::Options options;
    options.mergeError = true;
    options.addEnvironment = environment(std::nullopt);
    // Read only on the main thread: the worker carries it to the answer,
    // which the application object runs there, and never looks at it.
    QPointer<QObject> context = context_.get();
    std::thread([path, arguments = std::move(arguments), options = std::move(options),
                 completion = std::move(completion), context = std::move(context)]() mutable {
        std::string output;
        int status = -1;
        std::string error;
        if (auto child = process::ChildProcess::spawn(path, arguments, options, error)) {
            process::ExitDescriptor exit(child->pid());
            // A sender that hangs is ended: the listing fails instead of
            // keeping Refresh and Start disabled for good.
            const auto deadline = std::chrono::steady_clock::now() + kListingLimit;
            bool timedOut = false;
            auto remaining = [&] {
                return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                             std::chrono::steady_clock::now());
            };
            // Output is collected until the child closes its pipes or the listing limit runs out.
            while (child->pipesOpen() && !timedOut) {
                const auto left = remaining();
                if (left.count() <= 0) {
                    timedOut = true;
                    break;
                }
                child->pump(left, [&output](process::ChildProcess::Stream, const char* data, std::size_t size) {
                    output.append(data, size);
                });
            }
            // With a pidfd, the child's end is awaited for whatever time is left; a failed wait
            // counts as a timeout.
            if (!timedOut && exit.fd() >= 0) {
                const auto left = remaining();
                timedOut = left.count() <= 0 || !exit.wait(static_cast<int>(left.count()));
            }
            // Without a pidfd (a kernel before 5.3) the end is looked for.
            while (!timedOut && exit.fd() < 0 && child->isRunning()) {
                timedOut = remaining().count() <= 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // After SIGKILL the wait has no bound, so no listing process is left running.
            if (timedOut) {
                child->sendSignal(SIGKILL);
                if (!exit.wait(-1))
                    while (child->isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            const bool running = child->isRunning();
            // A timeout gives -1 even if the child exited meanwhile; otherwise a missing
            // termination status also gives -1.
            status = timedOut || running ? -1 : child->terminationStatus().value_or(-1);
            // Output that is not valid UTF-8 is dropped, so the completion only ever gets valid
            // text.
            if (!text::utf8::isValid(output)) output.clear();
        } else {
            // When the spawn fails, the error text goes to the completion as output, with status
            // -1.
            output = error;
        }
        // The application object outlives the session, whose context the
        // main thread may be deleting now.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [context = std::move(context), completion = std::move(completion), output = std::move(output), status] {
                // A null context means the session's `context_` was destroyed, so the completion,
                // which captures the session, is skipped.
                if (context) completion(output, status);
            },
            Qt::QueuedConnection);
    }).detach();
}

// Skipped while a sender runs. Refresh and Start stay disabled until listingFinished, which the
// completion runs on the main thread.
void SenderSession::refreshDisplays() {
    MainWindow* window = app_.window();
    if (run_ || !window) return;
    window->setRefreshEnabled(false);
    window->setStartEnabled(false);
    window->showStatus(LQ("Finding displays…"), LQ("Finding displays…"));
    runUtility({"--list-displays"}, [this](std::string output, int status) { listingFinished(output, status); });
}

void SenderSession::listingFinished(const std::string& output, int status) {
    // A listing that ends while a sender runs (it began before the start)
    // must not re-enable the idle controls.
    MainWindow* window = app_.window();
    if (!window || run_) return;
    window->setRefreshEnabled(true);
    const auto entries = parseDisplays(output);
    // The pending-start flag is consumed here whatever the outcome.
    const bool pending = state_.startSenderWhenVirtualDisplayReady;
    state_.startSenderWhenVirtualDisplayReady = false;
    const auto outcome = listingOutcome(entries, status,
                                        {.virtualDisplayReady = state_.virtualDisplayReady,
                                         .startWasPending = pending,
                                         .virtualDisplayUnavailable = display_.unavailable()});
    state_.displayNumbers = outcome.numbers;
    state_.managedDisplayNumber = outcome.managedDisplayNumber;
    std::vector<QString> titles;
    for (const auto& entry : entries)
        titles.push_back(entry.number == outcome.managedDisplayNumber
                             ? LQ("%d: Veltrane Virtual Screen (managed)", entry.number)
                             : QString::fromStdString(entry.name));
    if (StreamSettingsForm* form = streamSettingsOf(window)) form->showDisplays(titles, outcome.selectedIndex);
    // Start is enabled only when at least one display is listed.
    window->setStartEnabled(!entries.empty());
    using Message = ListingOutcome::Message;
    switch (outcome.message) {
        case Message::oneDisplay:
            window->showStatus(LQ("One display was found while the virtual screen starts."),
                               LQ("One display was found while the virtual screen starts."));
            break;
        case Message::lastDisplaySelected:
            window->showStatus(LQ("Ready. The last display is selected as the likely tablet screen."),
                               LQ("Ready. The last display is selected as the likely tablet screen."));
            break;
        case Message::managedDisplayReady:
            window->showStatus(
                LQ("Ready. Veltrane created and selected a virtual screen that follows the tablet orientation."),
                LQ("Veltrane Virtual Screen is ready. Your Mac desktop can now be streamed to a tablet."));
            window->setVirtualScreenBadge(LQ("Ready"), SystemColors::green());
            break;
        case Message::listingFailed:
        case Message::noDisplays: {
            const QString message = outcome.message == Message::listingFailed
                                        ? LQ("Could not list displays. Check the sender log.")
                                        : LQ("No capture displays were found.");
            window->showStatus(message, message);
            window->setVirtualScreenBadge(LQ("Unavailable"), SystemColors::red());
            // Without a display there is nothing to stream (no sender installed, for one).
            if (pending) mirroringStartFailed(message);
            break;
        }
    }
    // The listing's output, or why it could not run, as lines of their own.
    if (outcome.appendOutputToLog) appendLogLine(output);
    // `false`, so this start does not go back to waiting for the virtual display.
    if (outcome.startSender)
        start(false);
    else if (pending)
        state_.tabletAskedToMirror = false;  // that start went no further
}

// ---- what the lines do to the window ----

void SenderSession::logAppended(std::string_view text) {
    // With no window, log text reaches no view.
    if (SenderLogView* log = senderLogOf(app_.window())) log->appendText(text);
}

void SenderSession::logReplaced(std::string_view text) {
    if (SenderLogView* log = senderLogOf(app_.window())) log->replaceText(text);
}

void SenderSession::updateConnectionSummary(const ConnectionSummary& summary) {
    // Ready only while a sender runs: a stale ready line in the log must not
    // announce a dead stream.
    if (summary.ready && run_)
        if (auto* runtime = app_.controlDeckPanel().runtime())
            runtime->setMirroringState(static_cast<std::uint16_t>(runtimePort()), true, std::nullopt);
    MainWindow* window = app_.window();
    if (!window) return;
    window->showConnectionRows(summary.networkLine, summary.usbLine);
    // The connection line changes only when the summary carries something to show.
    if (summary.ready || summary.networkLine || summary.usbLine)
        window->showConnection(state_.tabletConnected ? LQ("Tablet connected.")
                                                      : LQ("Use either Wi-Fi or USB on the tablet."));
}

void SenderSession::tabletStatusChanged(TabletStatus status) {
    MainWindow* window = app_.window();
    switch (status) {
        case TabletStatus::connected:
            // The connected state is recorded even when there is no window to show it.
            state_.tabletConnected = true;
            if (!window) return;
            window->showTabletConnected(true);
            window->showStatus(LQ("Streaming to tablet. You can minimize this window or switch applications."));
            window->showConnection(LQ("Tablet connected."));
            break;
        case TabletStatus::captureActive:
            if (window)
                window->showStatus(LQ("Streaming to tablet. You can minimize this window or switch applications."));
            break;
        case TabletStatus::disconnected:
            state_.tabletConnected = false;
            if (!window) return;
            window->showTabletConnected(false);
            window->showStatus(LQ("Capture active. Reconnect from Veltrane on your tablet."));
            window->showConnection(LQ("Tablet disconnected. The sender is still ready."));
            break;
    }
}

}  // namespace veltrane::app
