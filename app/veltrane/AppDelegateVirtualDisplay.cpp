// The managed virtual display: the helper that makes it started beside the
// sender, its READY line awaited, mode and orientation commands written to
// it, and its end, asked with "quit" and enforced a second later.
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <filesystem>

#include "app/l10n/Localizer.h"
#include "app/system/VirtualDisplay.h"
#include "app/veltrane/AppDelegate.h"
#include "app/veltrane/LQ.h"
#include "app/veltrane/MainWindow.h"
#include "app/veltrane/SenderLineBridge.h"
#include "app/veltrane/SmallViews.h"
#include "app/veltrane/SystemColors.h"
#include "app/veltrane/WatchedChild.h"
#include "annotation/AnnotationWorkspace.h"
#include "platform/display/OutputBounds.h"
#include "platform/x11/WindowList.h"
#include "platform/x11/X11Connection.h"
#include "platform/process/ChildProcess.h"
#include "platform/text/UTF8.h"

namespace veltrane::app {

namespace {

constexpr const char* kVirtualDisplayHelperName = "Ostrevel";

void enableIfPresent(QWidget* widget, bool enabled) {
    if (widget) widget->setEnabled(enabled);
}

// Errors of both are left to the helper's end to tell.
void askToQuit(process::ChildProcess& child) {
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
struct AppDelegate::VirtualDisplayRun {
    static constexpr std::size_t kReadyLimit = 0, kQuitLimit = 1;
    std::unique_ptr<WatchedChild> watched;
    std::string lastLine;
    process::ChildProcess& child() const { return watched->child(); }
};

void AppDelegate::VirtualDisplayRunDeleter::operator()(VirtualDisplayRun* run) const { delete run; }

void AppDelegate::startVirtualDisplay() {
    if (virtualDisplayRun_) return;
    const std::filesystem::path helper = l10n::defaultResourcesDirectory() / kVirtualDisplayHelperName;
    // Without the helper the listing goes on without a managed display, and
    // a waiting start takes the listed display.
    if (::access(helper.c_str(), X_OK) != 0 || !std::filesystem::is_regular_file(helper)) {
        virtualDisplayUnavailable_ = true;
        refreshDisplays();
        return;
    }
    process::ChildProcess::Options options;
    options.inputPipe = true;
    options.mergeError = true;
    std::string error;
    auto child = process::ChildProcess::spawn(helper.string(), {"--landscape"}, options, error);
    const auto* views = window_ ? &window_->views() : nullptr;
    if (!child) {
        state_.startSenderWhenVirtualDisplayReady = false;
        mirroringStartFailed(LQ("Could not create the managed virtual display: %@", error));
        appendLogLine("Could not create the managed virtual display: " + error);
        if (views) {
            if (views->virtualDisplayStateLabel)
                window_->setStatusBadge(views->virtualDisplayStateLabel, LQ("Unavailable"), SystemColors::red());
            if (views->virtualDisplayDetailLabel)
                views->virtualDisplayDetailLabel->setText(LQ("Could not create the managed virtual display: %@", error));
            if (views->startButton) views->startButton->setEnabled(true);
        }
        return;
    }
    auto run = std::unique_ptr<VirtualDisplayRun, VirtualDisplayRunDeleter>(new VirtualDisplayRun);
    run->watched = std::make_unique<WatchedChild>(
        std::move(child), senderContext_.get(), [this] { virtualDisplayOutputReady(); },
        [this] { virtualDisplayExitSeen(); });
    // A helper that never reports ready would hold the start for good: it is
    // stopped as if it had failed.
    process::ChildProcess* started = &run->child();
    run->watched->after(VirtualDisplayRun::kReadyLimit, kVirtualDisplayReadyLimit, [this, started] {
        if (virtualDisplayRun_ && &virtualDisplayRun_->child() == started && !state_.virtualDisplayReady)
            askVirtualDisplayToQuit();
    });
    virtualDisplayRun_ = std::move(run);
    virtualDisplayUnavailable_ = false;
    // READY can come before the toolkit has seen the new screen: the pulse
    // and the workspace follow once it appears.
    if (!screenWatch_)
        screenWatch_ = QObject::connect(qApp, &QGuiApplication::screenAdded, senderContext_.get(), [this] {
            if (!state_.virtualDisplayReady) return;
            startCompositorPulse();
            placeOnManagedScreen();
        });
    state_.virtualDisplayRunning = true;
    if (views) {
        if (views->startButton) views->startButton->setEnabled(false);
        if (views->refreshButton) views->refreshButton->setEnabled(false);
        if (views->virtualDisplayStateLabel)
            window_->setStatusBadge(views->virtualDisplayStateLabel, LQ("Starting…"), SystemColors::orange());
        if (views->virtualDisplayDetailLabel)
            views->virtualDisplayDetailLabel->setText(LQ("Creating the managed tablet display…"));
    }
}

void AppDelegate::virtualDisplayOutputReady() {
    if (virtualDisplayRun_) handleVirtualDisplayOutput(virtualDisplayRun_->watched->read());
}

void AppDelegate::handleVirtualDisplayOutput(std::string_view bytes) {
    const auto effect = helperOutputEffect(bytes, state_.virtualDisplayReady);
    if (!effect) return;
    if (virtualDisplayRun_)
        if (std::string line = lastHelperLine(bytes); !line.empty()) virtualDisplayRun_->lastLine = std::move(line);
    if (effect->becameReady) {
        state_.virtualDisplayReady = true;
        state_.managedDisplayID = effect->displayID;
        if (virtualDisplayRun_) virtualDisplayRun_->watched->cancel(VirtualDisplayRun::kReadyLimit);
        if (window_) {
            const auto& views = window_->views();
            if (views.virtualDisplayStateLabel)
                window_->setStatusBadge(views.virtualDisplayStateLabel, LQ("Ready"), SystemColors::green());
            if (views.virtualDisplayDetailLabel)
                views.virtualDisplayDetailLabel->setText(
                    LQ("Veltrane Virtual Screen is ready. Your Mac desktop can now be streamed to a tablet."));
        }
        startCompositorPulse();
        refreshDisplays();
    }
    if (effect->orientationChanged) placeOnManagedScreen();
    if (senderRun_) appendLog(bytes);
}

void AppDelegate::virtualDisplayExitSeen() {
    if (!virtualDisplayRun_ || virtualDisplayRun_->child().isRunning()) return;
    // Handling a piece may end the run.
    for (const std::string& bytes : virtualDisplayRun_->watched->drain())
        if (virtualDisplayRun_) handleVirtualDisplayOutput(bytes);
    if (!virtualDisplayRun_) return;
    const bool wasReady = state_.virtualDisplayReady;
    const std::string lastLine = virtualDisplayRun_->lastLine;
    const int status = virtualDisplayRun_->child().terminationStatus().value_or(-1);
    virtualDisplayRun_.reset();
    state_.virtualDisplayRunning = false;
    state_.virtualDisplayReady = false;
    state_.managedDisplayNumber.reset();
    state_.managedDisplayID.reset();
    stopCompositorPulse();
    if (state_.isTerminating) return;
    // A helper that gives up before READY (no spare output on this desktop,
    // or stopped for never answering) lets the waiting start go on with a
    // listed display, as where there is no helper at all.
    if (!wasReady && state_.startSenderWhenVirtualDisplayReady && !senderRun_) {
        appendLogLine("The managed virtual display ended before it was ready (status " + std::to_string(status) + ")" +
                      (lastLine.empty() ? std::string() : ": " + lastLine));
        virtualDisplayUnavailable_ = true;
        refreshDisplays();
        return;
    }
    if (!senderRun_) setVirtualDisplayIdle();
}

void AppDelegate::askVirtualDisplayToQuit() {
    if (!virtualDisplayRun_) return;
    process::ChildProcess* asked = &virtualDisplayRun_->child();
    askToQuit(*asked);
    virtualDisplayRun_->watched->after(VirtualDisplayRun::kQuitLimit, kVirtualDisplayQuitLimit, [this, asked] {
        if (virtualDisplayRun_ && &virtualDisplayRun_->child() == asked && asked->isRunning())
            asked->sendSignal(SIGTERM);
    });
}

void AppDelegate::stopVirtualDisplay(bool afterSender) {
    returnWindowsToMainDisplay();
    stopCompositorPulse();
    state_.virtualDisplayReady = false;
    if (window_) enableIfPresent(window_->views().startButton, false);
    if (!virtualDisplayRun_) {
        setVirtualDisplayIdle(afterSender);
        return;
    }
    askVirtualDisplayToQuit();
}

void AppDelegate::endVirtualDisplayForTermination() {
    if (!virtualDisplayRun_) return;
    auto& child = virtualDisplayRun_->child();
    askToQuit(child);
    if (child.isRunning()) child.sendSignal(SIGTERM);
    virtualDisplayRun_.reset();
    state_.virtualDisplayRunning = false;
}

void AppDelegate::restoreVirtualDisplayInterface() {
    if (state_.virtualDisplayReady) {
        refreshDisplays();
        return;
    }
    if (virtualDisplayRun_ && window_) {
        const auto& views = window_->views();
        enableIfPresent(views.startButton, false);
        enableIfPresent(views.refreshButton, false);
        if (views.virtualDisplayStateLabel)
            window_->setStatusBadge(views.virtualDisplayStateLabel, LQ("Starting…"), SystemColors::orange());
        if (views.virtualDisplayDetailLabel)
            views.virtualDisplayDetailLabel->setText(LQ("Creating the managed tablet display…"));
        if (views.displayPopup) {
            views.displayPopup->clear();
            views.displayPopup->addItem(LQ("Virtual screen"));
            views.displayPopup->setEnabled(false);
        }
        return;
    }
    if (senderRun_) return;
    setVirtualDisplayIdle(false);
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

QScreen* AppDelegate::managedScreen() const {
    const auto place = managedPlace(state_.managedDisplayID);
    return place ? place->screen : nullptr;
}

void AppDelegate::returnWindowsToMainDisplay() {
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

struct AppDelegate::CompositorPulse {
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

void AppDelegate::startCompositorPulse() {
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

void AppDelegate::stopCompositorPulse() {
    if (!compositorPulse_) return;
    // It may be stopped from its own timer's turn of the loop: gone later.
    auto pulse = std::move(compositorPulse_);
    pulse->timer->stop();
    pulse->window->hide();
    pulse->timer.release()->deleteLater();
    pulse->window.release()->deleteLater();
}

QWidget* AppDelegate::compositorPulseWindow() const {
    return compositorPulse_ ? compositorPulse_->window.get() : nullptr;
}

void AppDelegate::placeOnManagedScreen() {
    const auto place = managedPlace(state_.managedDisplayID);
    if (!place) return;
    if (compositorPulse_) moveToBottomRight(*compositorPulse_->window, place->frame);
    // The toolkit's visible area once it has caught up with the output,
    // else the output's whole frame.
    const annotation::AnnotationWorkspace* workspace = annotationWorkspace();
    if (workspace && workspace->window() && workspace->window()->isVisible())
        workspace->window()->setGeometry(
            place->screen->geometry() == place->frame ? place->screen->availableGeometry() : place->frame);
}

void AppDelegate::SenderLineBridge::setVirtualDisplayMode(std::int64_t width, std::int64_t height,
                                                         std::int64_t scale) {
    delegate_.writeToVirtualDisplay(modeCommand(delegate_.state_.virtualDisplayReady, width, height, scale));
}

void AppDelegate::SenderLineBridge::orientVirtualDisplay(bool portrait) {
    if (delegate_.state_.virtualDisplayReady)
        delegate_.writeToVirtualDisplay(std::string(portrait ? "portrait\n" : "landscape\n"));
}

void AppDelegate::writeToVirtualDisplay(const std::optional<std::string>& command) {
    if (!command || !virtualDisplayRun_ || !virtualDisplayRun_->child().inputOpen()) return;
    // A failed write is not reported: the helper's end says more.
    virtualDisplayRun_->child().writeInput(*command, std::chrono::milliseconds(250));
}

}  // namespace veltrane::app
