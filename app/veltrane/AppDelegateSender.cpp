// The streaming sender as the window runs it: the start and its checks, the
// command line and environment, the output read on the main loop and handed
// to the line processor, the stop with its escalation, the end, the display
// listing, and the virtual display's idle state.
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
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
#include "app/veltrane/AppSettings.h"
#include "app/veltrane/LQ.h"
#include "app/veltrane/MainWindow.h"
#include "app/veltrane/SenderLineBridge.h"
#include "app/veltrane/SenderRun.h"
#include "app/veltrane/SmallViews.h"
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

constexpr const char* kEmDash = "\u2014";

std::string textOf(const QLineEdit* field) { return field ? field->text().toStdString() : std::string(); }
std::optional<std::string> selectedTitle(const QComboBox* popup) {
    if (!popup || popup->currentIndex() < 0) return std::nullopt;
    return popup->currentText().toStdString();
}

void setText(QLabel* label, const QString& text) {
    if (label) label->setText(text);
}
void setEnabled(QWidget* widget, bool enabled) {
    if (widget) widget->setEnabled(enabled);
}

}  // namespace

std::filesystem::path AppDelegate::senderExecutableURL() const {
    return l10n::defaultResourcesDirectory() / kSenderExecutableName;
}

std::vector<std::pair<std::string, std::string>> AppDelegate::senderEnvironment(
    std::optional<int> streamedDisplay) const {
    return senderEnvironmentEntries({.resourceDirectory = l10n::defaultResourcesDirectory(),
                                     .importDirectory = tabletImportDirectory(),
                                     .streamedDisplay = streamedDisplay,
                                     .managedDisplayNumber = state_.managedDisplayNumber,
                                     .managedDisplayID = state_.managedDisplayID});
}

std::optional<pid_t> AppDelegate::senderPid() const {
    if (!senderRun_) return std::nullopt;
    return senderRun_->child().pid();
}

std::optional<std::chrono::steady_clock::time_point> AppDelegate::senderTermDue() const {
    if (!senderRun_) return std::nullopt;
    return senderRun_->watched->due(SenderRun::kTermTimer);
}

void AppDelegate::startSender() { launchSender(true); }

void AppDelegate::launchSender(bool waitForVirtualDisplay) {
    if (!window_) return;
    const auto& views = window_->views();
    auto* runtime = controlDeckPanel_.runtime();
    const int runtimePort = portForRuntime(textOf(views.portField));
    if (!state_.tabletAskedToMirror) state_.tabletStartRefused = false;  // a start from the computer
    if (!ensurePermissions()) {
        // The error below answers the tablet that asked.
        if (std::exchange(state_.tabletAskedToMirror, false)) state_.tabletStartRefused = true;
        if (runtime)
            runtime->setMirroringState(
                static_cast<std::uint16_t>(runtimePort), false,
                l10n::L("Allow screen recording and Accessibility on the Mac, then start mirroring again."));
        return;
    }
    if (runtime) runtime->setMirroringState(static_cast<std::uint16_t>(runtimePort), false, std::nullopt);

    if (waitForVirtualDisplay && !state_.virtualDisplayReady) {
        state_.startSenderWhenVirtualDisplayReady = true;
        setText(views.statusLabel, LQ("Creating the managed tablet display…"));
        startVirtualDisplay();
        return;
    }

    const int index = views.displayPopup ? views.displayPopup->currentIndex() : -1;
    const auto port = portForStart(textOf(views.portField));
    const auto fpsTitle = selectedTitle(views.fpsPopup);
    const auto qualityTitle = selectedTitle(views.qualityPopup);
    const auto fps = fpsTitle ? framesPerSecondFromTitle(*fpsTitle) : std::nullopt;
    const auto quality = qualityTitle ? qualityFromTitle(*qualityTitle) : std::nullopt;
    if (senderRun_ || index < 0 || index >= static_cast<int>(state_.displayNumbers.size()) || !port || !fps ||
        !quality) {
        setText(views.statusLabel, LQ("Check the port and streaming settings."));
        // A sender that runs already is no failure: it reports ready itself.
        if (!senderRun_) mirroringStartFailed(LQ("Check the port and streaming settings."));
        return;
    }

    SenderStreamSettings settings{.displayNumber = state_.displayNumbers[static_cast<std::size_t>(index)],
                                  .port = *port,
                                  .framesPerSecond = *fps,
                                  .shortEdge = selectedResolutionShortEdge(),
                                  .quality = *quality};
    appSettings().setValue(resolutionProfile().shortEdgeKey, settings.shortEdge);
    settings.lanProfileOptimized = bundle::BundleInfo::text("VeltraneLANProfile") == "optimized";
    settings.retinaV2 = bundle::BundleInfo::boolean("VeltraneRetinaV2").value_or(false);
    settings.hevc = bundle::BundleInfo::boolean("VeltraneHEVC").value_or(false);
    settings.tiledHEVC = bundle::BundleInfo::boolean("VeltraneTiledHEVC").value_or(false);

    auto* deck = controlDeckPanel_.runtime();
    if (!deck) {
        state_.tabletAskedToMirror = false;  // no deck to tell
        setText(views.statusLabel, LQ("Veltrane connection is unavailable. Choose New code to retry."));
        return;
    }
    settings.grantsFile = deck->mirroringTicketsURL();
    settings.parentPid = ::getpid();

    process::ChildProcess::Options options;
    options.inputPipe = true;
    options.mergeError = true;
    options.addEnvironment = senderEnvironment(settings.displayNumber);

    if (views.logTextView) views.logTextView->clear();
    senderLines_->clearLog();
    setText(views.connectionLabel, LQ("Starting sender…"));
    state_.stopRequested = false;

    std::string error;
    auto child =
        process::ChildProcess::spawn(senderExecutableURL().string(), senderArguments(settings), options, error);
    if (!child) {
        setText(views.statusLabel, LQ("Could not start sender: %@", error));
        mirroringStartFailed(LQ("Could not start sender: %@", error));
        return;
    }
    state_.tabletAskedToMirror = false;
    auto run = std::make_unique<SenderRun>();
    run->watched = std::make_unique<WatchedChild>(
        std::move(child), senderContext_.get(), [this] { senderOutputReady(); }, [this] { senderExitSeen(); });
    senderRun_ = std::move(run);
    state_.senderRunning = true;
    sendAnnotationState();
    holdSleepInhibitor();
    setRunning(true);
    setText(views.statusLabel, LQ("Streaming in background. You can minimize this window or switch applications."));
}

void AppDelegate::mirroringStartFailed(const QString& reason) {
    if (!std::exchange(state_.tabletAskedToMirror, false) || !window_) return;
    auto* runtime = controlDeckPanel_.runtime();
    if (!runtime) return;
    runtime->setMirroringState(static_cast<std::uint16_t>(portForRuntime(textOf(window_->views().portField))), false,
                               reason.toStdString());
    state_.tabletStartRefused = true;
}

void AppDelegate::senderOutputReady() {
    if (!senderRun_) return;
    if (const std::string bytes = senderRun_->watched->read(); !bytes.empty()) {
        const std::string text = senderRun_->decoder.decode(bytes);
        if (!text.empty()) appendLog(text);
    }
}

void AppDelegate::senderExitSeen() {
    if (!senderRun_ || senderRun_->child().isRunning()) return;
    // What the sender wrote before it ended is logged before its end is shown.
    for (const std::string& bytes : senderRun_->watched->drain())
        if (const std::string text = senderRun_->decoder.decode(bytes); !text.empty()) appendLog(text);
    if (const std::string rest = senderRun_->decoder.finish(); !rest.empty()) appendLog(rest);
    senderEnded(senderRun_->child().terminationStatus().value_or(-1));
}

void AppDelegate::senderEnded(int status) {
    state_.tabletStartRefused = false;  // the state below clears the refusal
    auto* runtime = controlDeckPanel_.runtime();
    const auto* views = window_ ? &window_->views() : nullptr;
    if (runtime)
        runtime->setMirroringState(
            static_cast<std::uint16_t>(portForRuntime(views ? textOf(views->portField) : std::string())), false,
            std::nullopt);
    senderRun_.reset();
    state_.senderRunning = false;
    releaseSleepInhibitor();
    setRunning(false);
    if (views) {
        setText(views->connectionLabel, LQ("Sender stopped. Click Start Streaming to begin a new session."));
        setText(views->networkValueLabel, QString::fromUtf8(kEmDash));
        setText(views->pairingValueLabel, QString::fromUtf8(kEmDash));
        setText(views->statusLabel, state_.stopRequested || status == 0
                                        ? LQ("Sender stopped.")
                                        : LQ("Sender stopped unexpectedly. Review the sender log."));
    }
    state_.stopRequested = false;
    stopVirtualDisplay(true);
    if (state_.isTerminating && !terminated_) finishTerminating();
}

void AppDelegate::signalSenderToStop() {
    if (!senderRun_ || !senderRun_->child().isRunning()) return;
    senderRun_->child().sendSignal(SIGINT);
    // One check, counted from the first request: a Quit after Stop (or a
    // second Quit) must not push SIGTERM back.
    if (senderRun_->watched->pending(SenderRun::kTermTimer)) return;
    // A sender that ignores SIGINT gets SIGTERM, and one that ignores that
    // too SIGKILL: Stop and Quit never wait for good.
    auto escalate = [this](std::size_t slot, std::chrono::milliseconds after, int signal) {
        process::ChildProcess* child = &senderRun_->child();
        senderRun_->watched->after(slot, after, [this, child, signal] {
            if (senderRun_ && &senderRun_->child() == child && child->isRunning()) child->sendSignal(signal);
        });
    };
    escalate(SenderRun::kTermTimer, kSenderTermDelay, SIGTERM);
    escalate(SenderRun::kKillTimer, kSenderTermDelay + kSenderKillDelay, SIGKILL);
}

void AppDelegate::stopSender() {
    if (!senderRun_ || !senderRun_->child().isRunning() || senderRun_->watched->pending(SenderRun::kTermTimer))
        return;
    state_.stopRequested = true;
    if (window_) {
        setText(window_->views().statusLabel, LQ("Stopping…"));
        setEnabled(window_->views().stopButton, false);
    }
    signalSenderToStop();
}

void AppDelegate::setRunning(bool running) {
    if (!window_) return;
    const auto& views = window_->views();
    using Style = StepBadgeView::Style;
    if (views.streamStepBadge) views.streamStepBadge->setStyle(running ? Style::complete : Style::upcoming);
    if (!running) {
        state_.tabletConnected = false;
        if (views.tabletStepBadge) views.tabletStepBadge->setStyle(Style::upcoming);
    }
    setEnabled(views.startButton, !running && !state_.displayNumbers.empty());
    setEnabled(views.stopButton, running);
    updateUsbButton();  // also held off while a USB setup is under way
    for (QWidget* control : std::initializer_list<QWidget*>{views.refreshButton, views.displayPopup, views.portField,
                                                            views.fpsPopup, views.heightPopup, views.qualityPopup,
                                                            views.audioDriverButton, views.languagePopup})
        setEnabled(control, !running);
}

void AppDelegate::appendLog(std::string_view text) { senderLines_->appendLog(text); }

void AppDelegate::appendLogLine(std::string text) {
    if (text.empty()) return;
    if (text.back() != '\n') text += '\n';
    appendLog(text);
}

bool AppDelegate::writeToSender(std::string_view line) {
    if (!senderRun_ || !senderRun_->child().inputOpen()) return false;
    // A sender that stops reading costs the window at most this wait.
    return senderRun_->child().writeInput(line, std::chrono::milliseconds(250));
}

void AppDelegate::holdSleepInhibitor() {
    releaseSleepInhibitor();
    constexpr const char* reason = "Streaming a display to an Android tablet";
    sleepInhibitor_ = dbus::Logind::inhibit("sleep:idle", "Veltrane", reason, "block");
    // Desktops' screen savers and lockers do not read logind's idle lock.
    screenSaverInhibitor_ = desktop::ScreenSaverInhibitor::take("Veltrane", reason);
}

void AppDelegate::releaseSleepInhibitor() {
    if (sleepInhibitor_ >= 0) ::close(sleepInhibitor_);
    sleepInhibitor_ = -1;
    screenSaverInhibitor_.reset();
}

// ---- the display listing ----

void AppDelegate::runUtility(std::vector<std::string> arguments, std::function<void(std::string, int)> completion) {
    const std::string path = senderExecutableURL().string();
    process::ChildProcess::Options options;
    options.mergeError = true;
    options.addEnvironment = senderEnvironment(std::nullopt);
    QPointer<QObject> context = senderContext_.get();
    std::thread([path, arguments = std::move(arguments), options = std::move(options),
                 completion = std::move(completion), context] {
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
            if (!timedOut && exit.fd() >= 0) {
                const auto left = remaining();
                timedOut = left.count() <= 0 || !exit.wait(static_cast<int>(left.count()));
            }
            // Without a pidfd (a kernel before 5.3) the end is looked for.
            while (!timedOut && exit.fd() < 0 && child->isRunning()) {
                timedOut = remaining().count() <= 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (timedOut) {
                child->sendSignal(SIGKILL);
                if (!exit.wait(-1))
                    while (child->isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            const bool running = child->isRunning();
            status = timedOut || running ? -1 : child->terminationStatus().value_or(-1);
            if (!text::utf8::isValid(output)) output.clear();
        } else {
            output = error;
        }
        QMetaObject::invokeMethod(
            context.data(), [completion, output = std::move(output), status] { completion(output, status); },
            Qt::QueuedConnection);
    }).detach();
}

void AppDelegate::refreshDisplays() {
    if (senderRun_ || !window_) return;
    const auto& views = window_->views();
    setEnabled(views.refreshButton, false);
    setEnabled(views.startButton, false);
    setText(views.statusLabel, LQ("Finding displays…"));
    setText(views.virtualDisplayDetailLabel, LQ("Finding displays…"));
    runUtility({"--list-displays"}, [this](std::string output, int status) { listingFinished(output, status); });
}

void AppDelegate::listingFinished(const std::string& output, int status) {
    // A listing that ends while a sender runs (it began before the start)
    // must not re-enable the idle controls.
    if (!window_ || senderRun_) return;
    const auto& views = window_->views();
    setEnabled(views.refreshButton, true);
    const auto entries = parseDisplays(output);
    const bool pending = state_.startSenderWhenVirtualDisplayReady;
    state_.startSenderWhenVirtualDisplayReady = false;
    const auto outcome = listingOutcome(entries, status,
                                        {.virtualDisplayReady = state_.virtualDisplayReady,
                                         .startWasPending = pending,
                                         .virtualDisplayUnavailable = virtualDisplayUnavailable_});
    state_.displayNumbers = outcome.numbers;
    state_.managedDisplayNumber = outcome.managedDisplayNumber;
    if (views.displayPopup) {
        views.displayPopup->clear();
        for (const auto& entry : entries)
            views.displayPopup->addItem(entry.number == outcome.managedDisplayNumber
                                            ? LQ("%d: Veltrane Virtual Screen (managed)", entry.number)
                                            : QString::fromStdString(entry.name));
        views.displayPopup->setEnabled(!entries.empty());
        views.displayPopup->setCurrentIndex(outcome.selectedIndex);
    }
    setEnabled(views.startButton, !entries.empty());
    using Message = ListingOutcome::Message;
    switch (outcome.message) {
        case Message::oneDisplay:
            setText(views.statusLabel, LQ("One display was found while the virtual screen starts."));
            setText(views.virtualDisplayDetailLabel, LQ("One display was found while the virtual screen starts."));
            break;
        case Message::lastDisplaySelected:
            setText(views.statusLabel, LQ("Ready. The last display is selected as the likely tablet screen."));
            setText(views.virtualDisplayDetailLabel,
                    LQ("Ready. The last display is selected as the likely tablet screen."));
            break;
        case Message::managedDisplayReady:
            setText(views.statusLabel,
                    LQ("Ready. Veltrane created and selected a virtual screen that follows the tablet orientation."));
            setText(views.virtualDisplayDetailLabel,
                    LQ("Veltrane Virtual Screen is ready. Your Mac desktop can now be streamed to a tablet."));
            if (views.virtualDisplayStateLabel)
                window_->setStatusBadge(views.virtualDisplayStateLabel, LQ("Ready"), SystemColors::green());
            break;
        case Message::listingFailed:
        case Message::noDisplays: {
            const QString message = outcome.message == Message::listingFailed
                                        ? LQ("Could not list displays. Check the sender log.")
                                        : LQ("No capture displays were found.");
            setText(views.statusLabel, message);
            setText(views.virtualDisplayDetailLabel, message);
            if (views.virtualDisplayStateLabel)
                window_->setStatusBadge(views.virtualDisplayStateLabel, LQ("Unavailable"), SystemColors::red());
            // Without a display there is nothing to stream (no sender installed, for one).
            if (pending) mirroringStartFailed(message);
            break;
        }
    }
    // The listing's output, or why it could not run, as lines of their own.
    if (outcome.appendOutputToLog) appendLogLine(output);
    if (outcome.startSender)
        launchSender(false);
    else if (pending)
        state_.tabletAskedToMirror = false;  // that start went no further
}

// ---- the virtual display's idle state ----

void AppDelegate::setVirtualDisplayIdle(bool keepStatus) {
    state_.startSenderWhenVirtualDisplayReady = false;
    state_.virtualDisplayReady = false;
    state_.managedDisplayNumber.reset();
    state_.managedDisplayID.reset();
    state_.displayNumbers.clear();
    if (!window_) return;
    const auto& views = window_->views();
    if (views.displayPopup) {
        views.displayPopup->clear();
        views.displayPopup->addItem(LQ("Virtual screen"));
        views.displayPopup->setEnabled(false);
    }
    setEnabled(views.refreshButton, false);
    setEnabled(views.startButton, true);
    if (views.virtualDisplayStateLabel)
        window_->setStatusBadge(views.virtualDisplayStateLabel, LQ("Idle"),
                                views.virtualDisplayStateLabel->palette().color(QPalette::PlaceholderText));
    setText(views.virtualDisplayDetailLabel, LQ("The virtual screen is off until streaming starts."));
    if (views.virtualStepBadge) views.virtualStepBadge->setStyle(StepBadgeView::Style::upcoming);
    // The sender's end message stays: replaced at once it could not be read.
    if (!keepStatus) setText(views.statusLabel, LQ("Ready. Click Start Streaming to create the virtual screen."));
}

// ---- what the lines do to the window ----

void AppDelegate::SenderLineBridge::logAppended(std::string_view text) {
    auto* window = delegate_.window();
    auto* log = window ? window->views().logTextView : nullptr;
    if (!log || text.empty()) return;
    QTextCursor end(log->document());
    end.movePosition(QTextCursor::End);
    end.insertText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    if (auto* bar = log->verticalScrollBar()) bar->setValue(bar->maximum());
}

void AppDelegate::SenderLineBridge::logReplaced(std::string_view text) {
    auto* window = delegate_.window();
    auto* log = window ? window->views().logTextView : nullptr;
    if (!log) return;
    log->setPlainText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    if (auto* bar = log->verticalScrollBar()) bar->setValue(bar->maximum());
}

void AppDelegate::SenderLineBridge::updateConnectionSummary(const ConnectionSummary& summary) {
    // Ready only while a sender runs: a stale ready line in the log must not
    // announce a dead stream.
    if (summary.ready && delegate_.senderRun_) {
        if (auto* runtime = delegate_.controlDeckPanel_.runtime()) {
            auto* window = delegate_.window();
            const int port = portForRuntime(window ? textOf(window->views().portField) : std::string());
            runtime->setMirroringState(static_cast<std::uint16_t>(port), true, std::nullopt);
        }
    }
    auto* window = delegate_.window();
    if (!window) return;
    const auto& views = window->views();
    auto row = [](QLabel* label, const std::optional<std::string>& line) {
        if (!label || !line) return;
        label->setText(QString::fromStdString(connectionValue(*line)));
        label->setToolTip(QString::fromStdString(*line));
    };
    row(views.networkValueLabel, summary.networkLine);
    row(views.usbValueLabel, summary.usbLine);
    setText(views.pairingValueLabel, LQ("Already paired in Veltrane"));
    if (summary.ready || summary.networkLine || summary.usbLine)
        setText(views.connectionLabel, delegate_.state_.tabletConnected ? LQ("Tablet connected.")
                                                                        : LQ("Use either Wi-Fi or USB on the tablet."));
}

void AppDelegate::SenderLineBridge::tabletStatusChanged(TabletStatus status) {
    auto* window = delegate_.window();
    const auto* views = window ? &window->views() : nullptr;
    using Style = StepBadgeView::Style;
    switch (status) {
        case TabletStatus::connected:
            delegate_.state_.tabletConnected = true;
            if (!views) return;
            if (views->tabletStepBadge) views->tabletStepBadge->setStyle(Style::complete);
            setText(views->statusLabel,
                    LQ("Streaming to tablet. You can minimize this window or switch applications."));
            setText(views->connectionLabel, LQ("Tablet connected."));
            break;
        case TabletStatus::captureActive:
            if (views)
                setText(views->statusLabel,
                        LQ("Streaming to tablet. You can minimize this window or switch applications."));
            break;
        case TabletStatus::disconnected:
            delegate_.state_.tabletConnected = false;
            if (!views) return;
            if (views->tabletStepBadge) views->tabletStepBadge->setStyle(Style::upcoming);
            setText(views->statusLabel, LQ("Capture active. Reconnect from Veltrane on your tablet."));
            setText(views->connectionLabel, LQ("Tablet disconnected. The sender is still ready."));
            break;
    }
}

}  // namespace veltrane::app
