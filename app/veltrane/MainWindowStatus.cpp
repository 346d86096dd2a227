// The window's answers to what the running parts report: the status lines,
// the virtual screen's badge and pop-up, the buttons a run locks, the
// connection rows, the permission grants and the audio driver's button.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>

#include <initializer_list>

#include "app/system/SenderLines.h"
#include "app/veltrane/AppDelegate.h"
#include "app/veltrane/LQ.h"
#include "app/veltrane/MainWindow.h"
#include "app/veltrane/SmallViews.h"
#include "app/veltrane/StreamSettingsForm.h"
#include "app/veltrane/SystemColors.h"

namespace veltrane::app {

namespace {

// The text that clearConnectionRows puts in the rows it empties.
constexpr const char* kEmDash = "\u2014";

// These two helpers carry the null checks, so each setter below can name any view whether or not
// it has been built.
void setText(QLabel* label, const QString& text) {
    if (label) label->setText(text);
}
void enableIfPresent(QWidget* widget, bool enabled) {
    if (widget) widget->setEnabled(enabled);
}

}  // namespace

// Without a detail the virtual screen's detail line keeps whatever it showed before.
void MainWindow::showStatus(const QString& text, const std::optional<QString>& virtualScreenDetail) {
    setText(views_.statusLabel, text);
    if (virtualScreenDetail) setText(views_.virtualDisplayDetailLabel, *virtualScreenDetail);
}

void MainWindow::showConnection(const QString& text) { setText(views_.connectionLabel, text); }

void MainWindow::showPairingCode(const QString& code, const QString& status) {
    setText(views_.sharedCodeLabel, code);
    setText(views_.sharedStatusLabel, status);
}

// The detail line is written even when the badge label is missing, since the two checks are
// separate.
void MainWindow::setVirtualScreenBadge(const QString& text, std::optional<QColor> color,
                                       const std::optional<QString>& detail) {
    auto* label = views_.virtualDisplayStateLabel;
    if (label) setStatusBadge(label, text, color ? *color : label->palette().color(QPalette::PlaceholderText));
    if (detail) setText(views_.virtualDisplayDetailLabel, *detail);
}

// Refresh goes off and Start on; the badge gets no colour, so it takes the label's placeholder
// colour, and the virtual step falls back to upcoming.
void MainWindow::showVirtualScreenIdle() {
    if (views_.streamSettings) views_.streamSettings->showDisplayPlaceholder();
    enableIfPresent(views_.refreshButton, false);
    enableIfPresent(views_.startButton, true);
    setVirtualScreenBadge(LQ("Idle"), std::nullopt, LQ("The virtual screen is off until streaming starts."));
    if (views_.virtualStepBadge) views_.virtualStepBadge->setStyle(StepBadgeView::Style::upcoming);
}

// ManagedDisplay::start passes false, and restoreInterface passes true after a rebuild; the
// virtual step badge is left as it was.
void MainWindow::showVirtualScreenStarting(bool withPlaceholder) {
    enableIfPresent(views_.startButton, false);
    enableIfPresent(views_.refreshButton, false);
    setVirtualScreenBadge(LQ("Starting…"), SystemColors::orange(), LQ("Creating the managed tablet display…"));
    if (withPlaceholder && views_.streamSettings) views_.streamSettings->showDisplayPlaceholder();
}

void MainWindow::setStartEnabled(bool enabled) { enableIfPresent(views_.startButton, enabled); }

void MainWindow::setStopEnabled(bool enabled) { enableIfPresent(views_.stopButton, enabled); }

void MainWindow::setRefreshEnabled(bool enabled) { enableIfPresent(views_.refreshButton, enabled); }

void MainWindow::setUsbButtonEnabled(bool enabled) { enableIfPresent(views_.usbButton, enabled); }

// With running false and canStart true, Start is on, Stop off and the tablet step goes back to
// upcoming. With running true, Start is off whatever canStart says, Stop is on, and the eight
// listed controls, the language pop-up among them, are disabled.
void MainWindow::showSenderRunning(bool running, bool canStart) {
    using Style = StepBadgeView::Style;
    if (views_.streamStepBadge) views_.streamStepBadge->setStyle(running ? Style::complete : Style::upcoming);
    if (!running) showTabletConnected(false);
    enableIfPresent(views_.startButton, !running && canStart);
    enableIfPresent(views_.stopButton, running);
    for (QWidget* control : std::initializer_list<QWidget*>{views_.refreshButton, views_.displayPopup, views_.portField,
                                                            views_.fpsPopup, views_.heightPopup, views_.qualityPopup,
                                                            views_.audioDriverButton, views_.languagePopup})
        enableIfPresent(control, !running);
}

void MainWindow::showTabletConnected(bool connected) {
    using Style = StepBadgeView::Style;
    if (views_.tabletStepBadge) views_.tabletStepBadge->setStyle(connected ? Style::complete : Style::upcoming);
}

// A row whose label is missing or whose line is not given keeps its previous text; the row shows
// connectionValue of the line, with the full line as its tooltip. The pairing row is set every
// time.
void MainWindow::showConnectionRows(const std::optional<std::string>& networkLine,
                                    const std::optional<std::string>& usbLine) {
    auto row = [](QLabel* label, const std::optional<std::string>& line) {
        if (!label || !line) return;
        label->setText(QString::fromStdString(connectionValue(*line)));
        label->setToolTip(QString::fromStdString(*line));
    };
    row(views_.networkValueLabel, networkLine);
    row(views_.usbValueLabel, usbLine);
    setText(views_.pairingValueLabel, LQ("Already paired in Veltrane"));
}

// Only the network and pairing rows go back to the dash; the USB row keeps its text.
void MainWindow::clearConnectionRows() {
    setText(views_.networkValueLabel, QString::fromUtf8(kEmDash));
    setText(views_.pairingValueLabel, QString::fromUtf8(kEmDash));
}

void MainWindow::showPermissionGrants(bool screenRecording, bool accessibility) {
    // If either label is missing nothing changes, not even the step badge.
    if (!views_.screenPermissionStateLabel || !views_.accessibilityPermissionStateLabel) return;
    AppDelegate::setPermissionState(views_.screenPermissionStateLabel, screenRecording);
    AppDelegate::setPermissionState(views_.accessibilityPermissionStateLabel, accessibility);
    using Style = StepBadgeView::Style;
    // For example, screen recording granted but accessibility not gives needsAttention.
    if (views_.permissionStepBadge)
        views_.permissionStepBadge->setStyle(screenRecording && accessibility ? Style::complete
                                                                              : Style::needsAttention);
}

// When installed is false the button's text is left as it is, so only the enabled state changes.
void MainWindow::showAudioDriverInstallation(bool running, bool installed) {
    auto* button = views_.audioDriverButton;
    if (!button) return;
    button->setEnabled(!running);
    if (installed) button->setText(LQ("Reinstall Audio Driver"));
}

}  // namespace veltrane::app
