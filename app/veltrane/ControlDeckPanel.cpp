/*
 * Runs the Control Deck runtime for the window and keeps the pairing code and status sentence that
 * `onPairingChanged` reports. The first `newCode` starts the runtime; its pairing requests come
 * back through a zero-delay timer on `context_` into `approve`, which opens a non-blocking alert
 * whose answer goes back to the runtime and ends the code. `context_` owns the expiry timer and
 * receives every queued call and button connection, so none of them runs once it is gone.
 * `dialogs_` tracks the open alerts so that `stop` can close them before it drops the runtime.
 */
#include "app/veltrane/ControlDeckPanel.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <thread>

#include "app/system/Permissions.h"
#include "app/veltrane/GlassSurfaceView.h"
#include "app/veltrane/LQ.h"

namespace veltrane::app {

namespace {

// A label at a fixed pixel size. A secondary label takes the palette's placeholder colour as its
// text colour, so it reads dimmer than the others.
QLabel* pageLabel(const QString& text, int pixels, QFont::Weight weight, bool secondary) {
    auto* label = new QLabel(text);
    QFont font = label->font();
    font.setPixelSize(pixels);
    font.setWeight(weight);
    label->setFont(font);
    if (secondary) {
        QPalette colors = label->palette();
        colors.setColor(QPalette::WindowText, colors.color(QPalette::PlaceholderText));
        label->setPalette(colors);
    }
    return label;
}

// The same label with word wrap on and a Preferred size policy, so long sentences fold to the
// page's width.
QLabel* wrappingPageLabel(const QString& text, int pixels, bool secondary) {
    QLabel* label = pageLabel(text, pixels, QFont::Normal, secondary);
    label->setWordWrap(true);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    return label;
}

// QMessageBox has no accessory view: the widget goes into its grid between
// the informative text and the buttons.
void addAccessory(QMessageBox& box, QWidget* accessory) {
    // The layout is expected to be a grid, with the button box and the informative label found
    // among the box's children by type and object name. If any of the three is not found, the
    // accessory is simply added to the layout.
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    auto* buttons = box.findChild<QDialogButtonBox*>();
    auto* informative = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    if (!grid || !buttons || !informative) {
        box.layout()->addWidget(accessory);
        return;
    }
    // The accessory takes over the buttons' row, spanning the informative label's column and
    // width, and the buttons move one row down. For example, with the text in row 1 and the
    // buttons in row 2, the accessory goes in row 2 and the buttons in row 3.
    int row = 0, column = 0, rows = 0, columns = 0;
    grid->getItemPosition(grid->indexOf(informative), &row, &column, &rows, &columns);
    int buttonRow = 0, buttonColumn = 0, buttonRows = 0, buttonColumns = 0;
    grid->getItemPosition(grid->indexOf(buttons), &buttonRow, &buttonColumn, &buttonRows, &buttonColumns);
    grid->removeWidget(buttons);
    grid->addWidget(accessory, buttonRow, column, 1, columns, Qt::AlignLeft);
    grid->addWidget(buttons, buttonRow + 1, buttonColumn, buttonRows, buttonColumns);
}

}  // namespace

// `context_` exists before the timer so that the timer can be its child. The timer is single-shot,
// so each code expires at most once.
ControlDeckPanel::ControlDeckPanel() : context_(std::make_unique<QObject>()) {
    // One timer, restarted by each code: stopping it never deletes the
    // object whose signal may be running.
    expiryTimer_ = new QTimer(context_.get());
    expiryTimer_->setSingleShot(true);
    QObject::connect(expiryTimer_, &QTimer::timeout, context_.get(), [this] {
        // The runtime keeps the offer: only the window forgets it.
        clearCode([] { return l10n::L("Paired devices stay connected. Choose New code to add a device."); });
    });
}

// The runtime is reset here, inside the destructor body, before any member is destroyed.
ControlDeckPanel::~ControlDeckPanel() { stop(); }

// The status is built now, in the current language, and passed with the code to the window's
// handler, if one is set.
void ControlDeckPanel::report() {
    if (onPairingChanged) onPairingChanged(code_, status());
}

void ControlDeckPanel::setStatus(StatusText status) {
    status_ = std::move(status);
    report();
}

// Stopping the timer keeps an expiry due for this code from later clearing a newer one.
void ControlDeckPanel::clearCode(StatusText status) {
    expiryTimer_->stop();
    code_ = kNoCode;
    setStatus(std::move(status));
}

// The options come from this process's environment. Each setting that could not be used is logged
// and then ignored.
std::unique_ptr<deck::ControlDeck> ControlDeckPanel::startRuntime() {
    deckpanel::DeckLaunchOptions launch = deckpanel::deckOptions(deckpanel::DeckEnvironment::ofThisProcess());
    // Tablets see the accessibility grant the window shows.
    launch.options.inputDevice = Permissions::uinputPath();
    for (const auto& problem : launch.problems) std::fprintf(stderr, "veltrane: %s\n", problem.c_str());
    auto runtime = deck::ControlDeck::create(launch.options);
    QObject* context = context_.get();
    // Both callbacks check a `QPointer` to `context_`, so after the panel's context is destroyed
    // they do nothing.
    runtime->setOnMirroringRequest([this, guard = QPointer<QObject>(context)] {
        if (guard && onMirroringRequest) onMirroringRequest();
    });
    // Arrives on the main queue; the dialog opens from the Qt loop, so the
    // queue's drain never waits on it.
    runtime->setOnPairingRequest([this, guard = QPointer<QObject>(context)](const deck::PairingRequest& request) {
        if (guard) QTimer::singleShot(0, guard.data(), [this, request] { approve(request); });
    });
    // The first failure is silent. The caller's thread then sleeps for `kRetryDelay` (400 ms) and
    // tries once more. Only the second failure is logged and becomes the status, and then the
    // function returns null.
    try {
        runtime->start();
        return runtime;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(kRetryDelay);
    try {
        runtime->start();
        return runtime;
    } catch (const std::exception& error) {
        // Where the program is watched as well as in the window: a refused
        // data folder is said nowhere else.
        std::fprintf(stderr, "veltrane: %s\n", error.what());
        setStatus([reason = deckpanel::errorText(error)] { return deckpanel::startFailureStatus(reason); });
    }
    return nullptr;
}

// If the start fails, `startRuntime` has already set the failure status, so this returns with the
// shown code unchanged.
void ControlDeckPanel::newCode() {
    if (!runtime_) {
        runtime_ = startRuntime();
        if (!runtime_) return;
        // This call is made once for each runtime started here, before its first pairing offer.
        runtime_->setMirroringState(deckpanel::kMirroringPort, false, std::nullopt);
    }
    const deck::PairingOffer offer = runtime_->beginPairing();
    // For example, an offer code of "482913" is shown as "482 913".
    code_ = deckpanel::shownCode(offer.code);
    // The dashboard URLs are captured now, so that later readings in another language show the
    // same host.
    setStatus([urls = runtime_->dashboardURLs()] { return deckpanel::pairingStatus(urls); });

    // `QTimer::start` restarts a running timer, so each new code gets the full lifetime, 300 s by
    // default.
    expiryTimer_->start(codeLifetime_);
}

QMessageBox* ControlDeckPanel::openAlert(const std::string& message, const std::string& informative,
                                         const std::vector<std::string>& buttons, std::function<void(int)> answered) {
    // With `WA_DeleteOnClose` the box deletes itself once closed. The `QPointer` in `dialogs_`
    // then turns null.
    auto* box = new QMessageBox;
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(QStringLiteral("Veltrane"));
    box->setText(QString::fromStdString(message));
    box->setInformativeText(QString::fromStdString(informative));
    std::vector<QPushButton*> pushButtons;
    // The first button takes the accept role and every later one the reject role, which matches
    // the index convention of the callbacks: 0 means yes.
    for (std::size_t i = 0; i < buttons.size(); ++i)
        pushButtons.push_back(box->addButton(QString::fromStdString(buttons[i]),
                                             i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    box->setWindowModality(Qt::ApplicationModal);
    // Because `context_` is the receiver, the answer is not delivered once the panel's context is
    // gone. The index is found by comparing `clickedButton` with each added button.
    QObject::connect(box, &QMessageBox::finished, context_.get(),
                     [box, pushButtons, answered = std::move(answered)](int) {
                         int chosen = -1;
                         for (std::size_t i = 0; i < pushButtons.size(); ++i)
                             if (box->clickedButton() == pushButtons[i]) chosen = static_cast<int>(i);
                         answered(chosen);
                     });
    // Entries for alerts already deleted are pruned first, so the list holds only the alerts still
    // alive.
    std::erase_if(dialogs_, [](const QPointer<QMessageBox>& dialog) { return dialog.isNull(); });
    dialogs_.emplace_back(box);
    return box;
}

void ControlDeckPanel::approve(const deck::PairingRequest& request) {
    // A tablet that asks again with the same code gets the same pending
    // request back: the alert already open answers it.
    if (!asking_.insert(request.id).second) return;
    // The id is copied because the lambda outlives `request`.
    const std::string id = request.id;
    openAlert(l10n::L("Allow this device to control your Mac?"), request.deviceName,
              {l10n::L("Allow"), l10n::L("Deny")},
              [this, id](int chosen) {
                  // The id is freed first, so the same request can be asked again even when the
                  // runtime call below fails.
                  asking_.erase(id);
                  const bool allowed = chosen == 0;
                  // Without a runtime the choice is all there is to show.
                  bool paired = allowed;
                  if (runtime_) {
                      try {
                          // A request answered meanwhile comes back as it
                          // is: only an approved one paired a device.
                          if (allowed)
                              paired = runtime_->approvePairing(id).status == deck::PairingRequest::kApproved;
                          else
                              runtime_->denyPairing(id);
                      } catch (const std::exception& error) {
                          // Told at once: the old sentence would leave the
                          // user wondering why nothing happened.
                          setStatus([reason = deckpanel::errorText(error)] { return reason; });
                          // On failure the code and its timer are left running and only the status
                          // changes.
                          return;
                      }
                  }
                  // Any answer, allowed or denied, ends the current code.
                  clearCode([paired] {
                      return paired ? l10n::L("Device paired. Both Veltrane modes are ready.")
                                    : l10n::L("Pairing declined. Choose New code to try again.");
                  });
              })
        ->open();
}

void ControlDeckPanel::showDevices() {
    // The device list is only requested while a runtime is running.
    if (!runtime_) return;
    std::string names;
    // Revoked devices are skipped. The remaining names are joined with newlines, for example
    // "Tablet\nPhone".
    for (const auto& device : runtime_->devices()) {
        if (device.revoked) continue;
        if (!names.empty()) names += "\n";
        names += device.name;
    }
    std::vector<std::string> buttons = {l10n::L("Done")};
    // "Revoke all devices" is offered only when at least one device is listed, and it is index 1.
    if (!names.empty()) buttons.push_back(l10n::L("Revoke all devices"));
    openAlert(l10n::L("Paired devices"), names.empty() ? l10n::L("No devices paired yet.") : names, buttons,
              [this](int chosen) {
                  if (chosen != 1) return;
                  if (runtime_) {
                      try {
                          runtime_->forgetAllDevices();
                      } catch (const std::exception&) {
                          // The devices' sockets close anyway; the window moves on.
                      }
                  }
                  // The handler runs even when `forgetAllDevices` threw or the runtime has since
                  // gone.
                  if (onDevicesRevoked) onDevicesRevoked();
              })
        ->open();
}

void ControlDeckPanel::showSettings() {
    if (!runtime_) return;
    // The checkbox at index i mirrors `kFeatureBoxes[i]`, so `current`, `boxes` and `on` all share
    // one order.
    const std::array<bool, 6> current = deckpanel::boxesFor(runtime_->settings());
    auto* accessory = new QWidget;
    accessory->setFixedSize(300, 180);
    auto* column = new QVBoxLayout(accessory);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    std::vector<QCheckBox*> boxes;
    for (std::size_t i = 0; i < deckpanel::kFeatureBoxes.size(); ++i) {
        auto* box = new QCheckBox(LQ(deckpanel::kFeatureBoxes[i].title));
        box->setChecked(current[i]);
        column->addWidget(box);
        boxes.push_back(box);
    }
    QMessageBox* alert =
        openAlert(l10n::L("Control Deck settings"), l10n::L("Choose what paired devices can access."),
                  {l10n::L("Save"), l10n::L("Cancel")}, [this, boxes](int chosen) {
                      // The boxes are read inside the alert's finished callback. They are merged
                      // into the runtime's settings as read at save time, so fields that no box
                      // covers keep their current values.
                      if (chosen != 0 || !runtime_) return;
                      std::array<bool, 6> on{};
                      for (std::size_t i = 0; i < on.size(); ++i) on[i] = boxes[i]->isChecked();
                      try {
                          runtime_->updateSettings(deckpanel::settingsFromBoxes(runtime_->settings(), on));
                      } catch (const std::exception& error) {
                          // A rejected update only sets the status. The dialog has already closed.
                          setStatus([reason = deckpanel::errorText(error)] { return reason; });
                      }
                  });
    // The accessory is placed in the alert's grid before `open` shows it.
    addAccessory(*alert, accessory);
    alert->open();
}

void ControlDeckPanel::stop() {
    expiryTimer_->stop();
    // `QPointer` entries that are already null delete nothing. Dialogs deleted here do not report
    // an answer through `openAlert`'s callback.
    for (const auto& dialog : dialogs_) delete dialog.data();
    dialogs_.clear();
    // Clearing `asking_` lets the same request ids raise an alert again after a restart. `code_`
    // and `status_` are left as they are.
    asking_.clear();
    runtime_.reset();
}

QWidget* ControlDeckPanel::makeView(std::function<void()> showMirroring) {
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(18);
    auto* settingsButton = new QPushButton(LQ("Control Deck settings…"));
    // The settings button connects through `context_`, and the mirroring button through the page's
    // own column widget.
    QObject::connect(settingsButton, &QPushButton::clicked, context_.get(), [this] { showSettings(); });
    auto* mirroringButton = new QPushButton(LQ("Open Screen Mirroring"));
    QObject::connect(mirroringButton, &QPushButton::clicked, column, [showMirroring = std::move(showMirroring)] {
        if (showMirroring) showMirroring();
    });
    layout->addWidget(pageLabel(LQ("Control Deck"), 28, QFont::Bold, false));
    layout->addWidget(wrappingPageLabel(LQ("Everyday controls for this computer come built into Veltrane."), 16, true));
    // Kept on one line: a split literal would still be one key, but the
    // check that every key the code looks up is in the tables reads lines.
    // clang-format off
    layout->addWidget(wrappingPageLabel(LQ("Pair your Android device once using the code above. Control Deck is companion controls and the tablet home page. Screen Mirroring uses the same connection."), 15, false));
    // clang-format on
    layout->addWidget(settingsButton, 0, Qt::AlignLeft);
    layout->addWidget(mirroringButton, 0, Qt::AlignLeft);
    layout->addWidget(wrappingPageLabel(
        LQ("Use a trusted local network. Connections stay on your network; the local transport is not encrypted."), 12,
        true));
    layout->addStretch();
    // The returned surface has no parent, so it belongs to whoever inserts it into a window.
    return new GlassSurfaceView(column, 18, QMargins(16, 12, 16, 12));
}

}  // namespace veltrane::app
