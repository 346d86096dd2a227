// The managed display's helper run, its screen's pulse and watch, and the
// windows it gives back.
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <filesystem>

#include "annotation/AnnotationWorkspace.h"
#include "l10n/Localizer.h"
#include "app/system/VirtualDisplay.h"
#include "app/veltrane/AppDelegate.h"
#include "app/veltrane/LQ.h"
#include "app/veltrane/MainWindow.h"
#include "app/veltrane/ManagedDisplay.h"
#include "app/veltrane/SenderSession.h"
#include "app/veltrane/SystemColors.h"
#include "app/veltrane/WatchedChild.h"
#include "platform/display/OutputBounds.h"
#include "platform/process/ChildProcess.h"
#include "platform/text/UTF8.h"
#include "platform/x11/WindowList.h"
#include "platform/x11/X11Connection.h"

namespace veltrane::app {

namespace {

constexpr const char* kVirtualDisplayHelperName = "Ostrevel";

// Errors of both are left to the helper's end to tell.
void sendQuit(process::ChildProcess& child) {
    if (!child.inputOpen()) return;
    child.writeInput("quit\n", std::chrono::milliseconds(250));
    child.closeInput();
}

// The last non-empty line of `text`, for the log when the helper gives up.
std::string lastHelperLine(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    const std::size_t cut = text.find_last_of("\r\n");
    return std::string(cut == std::string_view::npos ? text : text.substr(cut + 1));
}

}  // namespace

// The running helper, watched, and the last line it wrote.
struct ManagedDisplay::Run {
    static constexpr std::size_t kReadySlot = 0, kQuitSlot = 1;
    std::unique_ptr<WatchedChild> watched;
    std::string lastLine;
    process::ChildProcess& child() const { return watched->child(); }
};

ManagedDisplay::ManagedDisplay(AppDelegate& app, AppState& state)
    : app_(app), state_(state), context_(std::make_unique<QObject>()) {}

ManagedDisplay::~ManagedDisplay() {
    // Late output and timers go first, then the helper (told to end).
    context_.reset();
    endForTermination();
}

bool ManagedDisplay::senderRunning() const { return sender_ && sender_->running(); }

void ManagedDisplay::start() {
    if (run_) return;
    const std::filesystem::path helper = l10n::defaultResourcesDirectory() / kVirtualDisplayHelperName;
    // Without the helper the listing goes on without a managed display, and
    // a waiting start takes the listed display.
    if (::access(helper.c_str(), X_OK) != 0 || !std::filesystem::is_regular_file(helper)) {
        unavailable_ = true;
        app_.refreshDisplays();
        return;
    }
    process::ChildProcess::Options options;
    options.inputPipe = true;
    options.mergeError = true;
    std::string error;
    auto child = process::ChildProcess::spawn(helper.string(), {"--landscape"}, options, error);
    MainWindow* window = app_.window();
    if (!child) {
        state_.startSenderWhenVirtualDisplayReady = false;
        if (sender_) sender_->mirroringStartFailed(LQ("Could not create the managed virtual display: %@", error));
        if (sender_) sender_->appendLogLine("Could not create the managed virtual display: " + error);
        if (window) {
            window->setVirtualScreenBadge(LQ("Unavailable"), SystemColors::red(),
                                          LQ("Could not create the managed virtual display: %@", error));
            window->setStartEnabled(true);
        }
        return;
    }
    auto run = std::make_unique<Run>();
    run->watched = std::make_unique<WatchedChild>(
        std::move(child), context_.get(), [this] { outputReady(); }, [this] { exitSeen(); });
    // A helper that never reports ready would hold the start for good: it is
    // stopped as if it had failed.
    process::ChildProcess* started = &run->child();
    run->watched->after(Run::kReadySlot, kReadyLimit, [this, started] {
        if (run_ && &run_->child() == started && !state_.virtualDisplayReady) askToQuit();
    });
    run_ = std::move(run);
    unavailable_ = false;
    // READY can come before the toolkit has seen the new screen: the pulse
    // and the workspace follow once it appears.
    if (!screenWatch_)
        screenWatch_ = QObject::connect(qApp, &QGuiApplication::screenAdded, context_.get(), [this] {
            if (!state_.virtualDisplayReady) return;
            startCompositorPulse();
            placeOnManagedScreen();
        });
    state_.virtualDisplayRunning = true;
    if (window) window->showVirtualScreenStarting(false);
}

void ManagedDisplay::outputReady() {
    if (run_) handleOutput(run_->watched->read());
}

void ManagedDisplay::handleOutput(std::string_view bytes) {
    const auto effect = helperOutputEffect(bytes, state_.virtualDisplayReady);
    if (!effect) return;
    if (run_)
        if (std::string line = lastHelperLine(bytes); !line.empty()) run_->lastLine = std::move(line);
    if (effect->becameReady) {
        state_.virtualDisplayReady = true;
        state_.managedDisplayID = effect->displayID;
        if (run_) run_->watched->cancel(Run::kReadySlot);
        if (MainWindow* window = app_.window()) {
            window->setVirtualScreenBadge(
                LQ("Ready"), SystemColors::green(),
                LQ("Veltrane Virtual Screen is ready. Your Mac desktop can now be streamed to a tablet."));
        }
        startCompositorPulse();
        app_.refreshDisplays();
    }
    if (effect->orientationChanged) placeOnManagedScreen();
    if (senderRunning()) app_.appendLog(bytes);
}

void ManagedDisplay::exitSeen() {
    if (!run_ || run_->child().isRunning()) return;
    // Handling a piece may end the run.
    for (const std::string& bytes : run_->watched->drain())
        if (run_) handleOutput(bytes);
    if (!run_) return;
    const bool wasReady = state_.virtualDisplayReady;
    const std::string lastLine = run_->lastLine;
    const int status = run_->child().terminationStatus().value_or(-1);
    run_.reset();
    state_.virtualDisplayRunning = false;
    state_.virtualDisplayReady = false;
    state_.managedDisplayNumber.reset();
    state_.managedDisplayID.reset();
    stopCompositorPulse();
    if (state_.isTerminating) return;
    // A helper that gives up before READY (no spare output on this desktop,
    // or stopped for never answering) lets the waiting start go on with a
    // listed display, as where there is no helper at all.
    if (!wasReady && state_.startSenderWhenVirtualDisplayReady && !senderRunning()) {
        if (sender_)
            sender_->appendLogLine("The managed virtual display ended before it was ready (status " +
                                   std::to_string(status) + ")" + (lastLine.empty() ? std::string() : ": " + lastLine));
        unavailable_ = true;
        app_.refreshDisplays();
        return;
    }
    if (!senderRunning()) setIdle(false);
}

void ManagedDisplay::askToQuit() {
    if (!run_) return;
    process::ChildProcess* asked = &run_->child();
    sendQuit(*asked);
    run_->watched->after(Run::kQuitSlot, kQuitLimit, [this, asked] {
        if (run_ && &run_->child() == asked && asked->isRunning()) asked->sendSignal(SIGTERM);
    });
}

void ManagedDisplay::stop(bool afterSender) {
    returnWindowsToMainDisplay();
    stopCompositorPulse();
    state_.virtualDisplayReady = false;
    if (MainWindow* window = app_.window()) window->setStartEnabled(false);
    if (!run_) {
        setIdle(afterSender);
        return;
    }
    askToQuit();
}

void ManagedDisplay::endForTermination() {
    if (!run_) return;
    auto& child = run_->child();
    sendQuit(child);
    if (child.isRunning()) child.sendSignal(SIGTERM);
    run_.reset();
    state_.virtualDisplayRunning = false;
}

void ManagedDisplay::restoreInterface() {
    if (state_.virtualDisplayReady) {
        app_.refreshDisplays();
        return;
    }
    if (run_ && app_.window()) {
        app_.window()->showVirtualScreenStarting(true);
        return;
    }
    if (senderRunning()) return;
    setIdle(false);
}

void ManagedDisplay::setIdle(bool keepStatus) {
    state_.startSenderWhenVirtualDisplayReady = false;
    state_.virtualDisplayReady = false;
    state_.managedDisplayNumber.reset();
    state_.managedDisplayID.reset();
    state_.displayNumbers.clear();
    MainWindow* window = app_.window();
    if (!window) return;
    window->showVirtualScreenIdle();
    // The sender's end message stays: replaced at once it could not be read.
    if (!keepStatus) window->showStatus(LQ("Ready. Click Start Streaming to create the virtual screen."));
}

namespace {

// A RandR output as the toolkit shows it: its screen, and where it shows on
// the root as the server has it (the toolkit's screen geometry can lag a
// change, and after a rotation it may keep the sides unswapped). The screen
// is the one named after the output, else (an output the toolkit knows by
// a monitor of another name) the one where its CRTC shows. None while the
// output is off or the toolkit has no screen for it.
struct OutputPlace {
    QScreen* screen;
    QRect frame;
};
std::optional<OutputPlace> outputPlace(x11::X11Connection& connection, std::uint32_t outputID) {
    const auto bounds = display::outputBounds(connection, outputID);
    if (!bounds) return std::nullopt;
    const QRect frame(bounds->x, bounds->y, bounds->width, bounds->height);
    if (const auto name = display::outputName(connection, outputID))
        for (QScreen* screen : QGuiApplication::screens())
            if (screen->name() == QString::fromStdString(*name)) return OutputPlace{screen, frame};
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->geometry() == frame) return OutputPlace{screen, frame};
    return std::nullopt;
}

// The managed output's place, on a connection of its own.
std::optional<OutputPlace> managedPlace(const std::optional<std::uint32_t>& managedID) {
    if (!managedID) return std::nullopt;
    const auto connection = x11::X11Connection::open();
    return connection ? outputPlace(*connection, *managedID) : std::nullopt;
}

ScreenRect screenRect(const QRect& r) { return {r.x(), r.y(), r.width(), r.height()}; }

}  // namespace

QScreen* ManagedDisplay::screen() const {
    const auto place = managedPlace(state_.managedDisplayID);
    return place ? place->screen : nullptr;
}

void ManagedDisplay::returnWindowsToMainDisplay() {
    if (!state_.managedDisplayID) return;
    const auto connection = x11::X11Connection::open();
    if (!connection) return;
    const std::uint32_t managedID = *state_.managedDisplayID;
    const auto mainID = display::mainOutput(*connection, managedID);
    if (!mainID || *mainID == managedID) return;
    const auto tablet = outputPlace(*connection, managedID);
    const auto main = outputPlace(*connection, *mainID);
    if (!tablet || !main) return;
    // The main screen's visible area: without the panels the window manager
    // reserves (_NET_WORKAREA), as the toolkit reads it.
    const ScreenRect visible = screenRect(main->screen->availableGeometry());
    const ScreenRect managed = screenRect(tablet->frame);
    const QWidget* pulse = compositorPulseWindow();
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window == pulse || !window->isVisible()) continue;
        if (const auto origin = returnedWindowOrigin(screenRect(window->frameGeometry()), managed, visible))
            window->move(origin->x, origin->y);
    }
    const auto windows = x11::listTopLevelWindows(*connection);
    if (!windows) return;
    const pid_t self = ::getpid();
    for (const x11::TopLevelWindow& window : *windows) {
        if (window.ownerPID == self) continue;
        const ScreenRect frame{window.frame.x, window.frame.y, window.frame.width, window.frame.height};
        // A window that vanished meanwhile fails only its own move.
        if (const auto origin = returnedWindowOrigin(frame, managed, visible))
            x11::moveTopLevelWindow(*connection, window, origin->x, origin->y);
    }
}

struct ManagedDisplay::CompositorPulse {
    std::unique_ptr<QWidget> window;
    std::unique_ptr<QTimer> timer;
    bool light = false;
};

namespace {

void moveToBottomRight(QWidget& window, const QRect& frame) {
    window.move(frame.x() + frame.width() - window.width(), frame.y() + frame.height() - window.height());
}

void paintPulse(QWidget& window, bool light) {
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, light ? Qt::white : Qt::black);
    window.setPalette(palette);
    window.repaint();
}

}  // namespace

void ManagedDisplay::startCompositorPulse() {
    if (compositorPulse_) return;
    const auto place = managedPlace(state_.managedDisplayID);
    if (!place) return;
    auto pulse = std::make_shared<CompositorPulse>();
    pulse->window = std::make_unique<QWidget>(
        nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint |
                     Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus | Qt::Tool);
    pulse->window->setAttribute(Qt::WA_ShowWithoutActivating);
    pulse->window->setAutoFillBackground(true);
    pulse->window->setFixedSize(2, 2);
    pulse->window->setScreen(place->screen);
    paintPulse(*pulse->window, false);
    moveToBottomRight(*pulse->window, place->frame);
    pulse->window->show();
    // A precise timer on the main loop; Qt runs it in modal loops too.
    pulse->timer = std::make_unique<QTimer>();
    pulse->timer->setTimerType(Qt::PreciseTimer);
    std::weak_ptr<CompositorPulse> weak = pulse;
    QObject::connect(pulse->timer.get(), &QTimer::timeout, pulse->window.get(), [weak] {
        if (auto held = weak.lock(); held && held->window) {
            held->light = !held->light;
            paintPulse(*held->window, held->light);
        }
    });
    pulse->timer->start(std::chrono::milliseconds(1000) / 30);
    compositorPulse_ = std::move(pulse);
}

void ManagedDisplay::stopCompositorPulse() {
    if (!compositorPulse_) return;
    // It may be stopped from its own timer's turn of the loop: gone later.
    auto pulse = std::move(compositorPulse_);
    pulse->timer->stop();
    pulse->window->hide();
    pulse->timer.release()->deleteLater();
    pulse->window.release()->deleteLater();
}

QWidget* ManagedDisplay::compositorPulseWindow() const {
    return compositorPulse_ ? compositorPulse_->window.get() : nullptr;
}

void ManagedDisplay::placeOnManagedScreen() {
    const auto place = managedPlace(state_.managedDisplayID);
    if (!place) return;
    if (compositorPulse_) moveToBottomRight(*compositorPulse_->window, place->frame);
    // The toolkit's visible area once it has caught up with the output,
    // else the output's whole frame.
    annotation::AnnotationWorkspace* workspace = app_.annotationWorkspace();
    if (workspace && workspace->window() && workspace->window()->isVisible())
        workspace->window()->setGeometry(place->screen->geometry() == place->frame ? place->screen->availableGeometry()
                                                                                   : place->frame);
}

void ManagedDisplay::applyResolutionMarker(std::string_view line) { app_.applyResolutionMarker(line); }

void ManagedDisplay::setVirtualDisplayMode(std::int64_t width, std::int64_t height, std::int64_t scale) {
    write(modeCommand(state_.virtualDisplayReady, width, height, scale));
}

void ManagedDisplay::orientVirtualDisplay(bool portrait) {
    if (state_.virtualDisplayReady) write(std::string(portrait ? "portrait\n" : "landscape\n"));
}

void ManagedDisplay::write(const std::optional<std::string>& command) {
    if (!command || !run_ || !run_->child().inputOpen()) return;
    // A failed write is not reported: the helper's end says more.
    run_->child().writeInput(*command, std::chrono::milliseconds(250));
}

}  // namespace veltrane::app
