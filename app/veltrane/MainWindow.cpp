/*
 * Builds the main window from plain widgets: a menu, a header with the glass slider and language
 * popup, the Control Deck card, the Screen Mirroring page and the delegate's control view. Each
 * builder creates its widgets and stores the ones it needs later in `views_`. The refresh methods
 * (applyMode, showLog, setStatusBadge) read those pointers, so they may run only after buildWindow
 * has filled them. Which page shows and whether the log is open come from `delegate_.state()`, and
 * the window's own methods only change widgets to match that state. A rebuild resets `views_`, but
 * it keeps the log text and the window's position.
 */
#include "app/veltrane/MainWindow.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QShortcut>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>

#include "l10n/VeltraneLanguage.h"
#include "app/system/AudioDriver.h"
#include "app/veltrane/AnnotationHost.h"
#include "app/veltrane/AppDelegate.h"
#include "app/veltrane/AppSettings.h"
#include "app/veltrane/DisplayOptions.h"
#include "app/veltrane/GlassAppearance.h"
#include "app/veltrane/GlassSurfaceView.h"
#include "app/veltrane/LQ.h"
#include "app/veltrane/SmallViews.h"
#include "app/veltrane/StreamSettingsForm.h"
#include "app/veltrane/SymbolIcons.h"
#include "app/veltrane/SystemColors.h"
#include "app/veltrane/ViewBuilders.h"
#include "platform/x11/WindowManagerRequests.h"

namespace veltrane::app {

namespace {

// Creates a coloured badge of fixed 22 px height and at least 72 px wide, with centred text.
// setStatusBadge later changes its text and colour in place rather than building a new badge.
VerticallyCenteredTextFieldCell* statusBadge(const QString& text, const QColor& color) {
    auto* badge = new VerticallyCenteredTextFieldCell(text);
    badge->setFont(sizedFont(badge, 11, QFont::DemiBold));
    badge->setAlignment(Qt::AlignCenter);
    badge->setFixedHeight(22);
    badge->setMinimumWidth(72);
    badge->setContentsMargins(8, 0, 8, 0);
    badge->setBadgeColor(color);
    return badge;
}

// Uses the system fixed-width font at 13 px, demibold, with word wrap on. Wrapping keeps a long
// value, such as the USB hint, inside its third of the connection row instead of widening the row.
QLabel* connectionValueLabel(const QString& text) {
    auto* label = new QLabel(text);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(13);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    label->setWordWrap(true);
    return label;
}

// A symbol image; an image has no text, so the title describes it.
QLabel* symbolImage(const char* symbol, int size, const QString& description) {
    auto* image = new QLabel;
    image->setPixmap(symbolIcon(symbol).pixmap(size, size));
    image->setFixedSize(size, size);
    image->setAccessibleName(description);
    return image;
}

// Returns a push button with the symbol icon and title. The caller connects its click and sets any
// size.
QPushButton* symbolButton(const QString& title, const char* symbol) {
    auto* button = new QPushButton(symbolIcon(symbol), title);
    return button;
}

// Lays out a 20 px top-aligned symbol, then a column of title over `detail` that takes the spare
// width (stretch 1), then the optional state and action widgets. Passing null for either skips it,
// as the permissions row does for `state`.
QWidget* summaryRow(const char* symbol, const QString& title, QWidget* detail, QWidget* state, QWidget* action) {
    auto* row = new QWidget;
    auto* layout = boxLayout<QHBoxLayout>(row, 10, QMargins(0, 3, 0, 3));
    layout->addWidget(symbolImage(symbol, 20, title), 0, Qt::AlignTop);
    auto* column = boxLayout<QVBoxLayout>(nullptr, 4);
    column->addWidget(textLabel(title, 13, QFont::DemiBold));
    column->addWidget(detail);
    layout->addLayout(column, 1);
    layout->addSpacing(8);
    if (state) layout->addWidget(state, 0, Qt::AlignTop);
    if (action) layout->addWidget(action, 0, Qt::AlignTop);
    return row;
}

// Fixed at 1 px wide. The 72 px minimum height keeps the line visible beside short rows.
QFrame* verticalSeparator() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::VLine);
    line->setFixedWidth(1);
    line->setMinimumHeight(72);
    return line;
}

QFrame* horizontalSeparator() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    return line;
}

// Places the symbol beside a column holding the title, the value and an optional left-aligned
// action. The trailing stretch keeps the column's content at the top when a neighbouring column is
// taller.
QWidget* connectionSummary(const char* symbol, const QString& title, QLabel* value, QWidget* action) {
    auto* row = new QWidget;
    auto* layout = boxLayout<QHBoxLayout>(row, 8);
    layout->addWidget(symbolImage(symbol, 23, title), 0, Qt::AlignTop);
    auto* column = boxLayout<QVBoxLayout>(nullptr, 6);
    column->addWidget(textLabel(title, 11, QFont::Normal, true));
    column->addWidget(value);
    if (action) column->addWidget(action, 0, Qt::AlignLeft);
    column->addStretch();
    layout->addLayout(column, 1);
    return row;
}

}  // namespace

// Only the title and sizes are set here. The widgets come from buildWindow and the menu from
// configureMainMenu, which the caller must invoke.
MainWindow::MainWindow(AppDelegate& delegate) : delegate_(delegate) {
    setWindowTitle(QLatin1String(kTitle));
    resize(1180, 800);
    setMinimumSize(1060, 700);
}

// May run more than once, for example after a change of language. It removes both the old actions
// and the old menus before adding new ones.
void MainWindow::configureMainMenu() {
    QMenuBar* bar = menuBar();
    // A rebuild replaces the menu; the old one would stay a child of the bar.
    for (QMenu* old : bar->findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) old->deleteLater();
    bar->clear();
    bar->setAccessibleName(LQ("Main Menu"));
    QMenu* menu = bar->addMenu(QLatin1String(kTitle));
    menu->addAction(LQ("About Veltrane"), this, [this] { showAbout(); });
    menu->addAction(LQ("Setup Guide…"), this, [this] { showSetupGuide(); });
    menu->addSeparator();
    menu->addAction(LQ("Hide Veltrane"), QKeySequence(Qt::CTRL | Qt::Key_H), this, [this] { showMinimized(); });
    // The platform is checked once, when the menu is built. On platforms other than xcb, Hide
    // Others and Show All stay in the menu but do nothing.
    const bool onX11 = QGuiApplication::platformName() == QLatin1String("xcb");
    menu->addAction(LQ("Hide Others"), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_H), this, [onX11] {
        if (onX11) x11::iconifyOtherClients(AppDelegate::kBundleIdentifier);
    });
    menu->addAction(LQ("Show All"), this, [onX11] {
        if (onX11) x11::showAllClients();
    });
    menu->addSeparator();
    // Only the user's own quit asks about unsaved ink; a signal or the
    // sender's end does not wait for an answer.
    menu->addAction(LQ("Quit Veltrane"), QKeySequence(Qt::CTRL | Qt::Key_Q), this, [this] {
        // When mayQuit returns false the application keeps running. No other step follows.
        if (delegate_.annotationHost().mayQuit()) delegate_.terminate();
    });
}

// Builds, or rebuilds, the whole central area and then shows the window. Each rebuild replaces the
// scroll area, and with it every widget held in `views_`.
void MainWindow::buildWindow() {
    // A rebuild (a change of language) keeps what the sender wrote.
    const QString log = views_.logTextView ? views_.logTextView->toPlainText() : QString();
    // Clearing `views_` leaves no pointer to the old widgets. setCentralWidget below replaces the
    // old scroll area, and QMainWindow deletes the previous central widget when it does.
    views_ = {};
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidgetResizable(true);
    auto* document = new FlippedContentView;
    auto* stack = boxLayout<QVBoxLayout>(document, 20, QMargins(24, 14, 24, 22));
    stack->addWidget(buildHeader());
    stack->addWidget(buildControlDeckCard());
    views_.mirroringModeView = buildMirroringPage();
    // Stretch 1 lets the mirroring page take the document's spare height. The control view gets no
    // stretch.
    stack->addWidget(views_.mirroringModeView, 1);
    // The view's callback switches back to mirroring. That callback is the only way back from the
    // control view besides the home button.
    views_.controlModeView = delegate_.controlDeckPanel().makeView([this] { delegate_.showMirroring(); });
    stack->addWidget(views_.controlModeView);
    stack->addStretch();
    scroll->setWidget(document);
    setCentralWidget(scroll);

    // Return clicks Start Streaming while the Screen Mirroring page shows.
    views_.returnKey = new QShortcut(QKeySequence(Qt::Key_Return), document);
    QObject::connect(views_.returnKey, &QShortcut::activated, this, [this] {
        // The start button is built disabled, so Return does nothing until something else enables
        // that button.
        if (views_.startButton && views_.startButton->isEnabled()) views_.startButton->click();
    });

    // This runs after makeLogView has refilled `views_.logTextView`. An empty log leaves the new
    // view empty.
    if (!log.isEmpty()) views_.logTextView->setPlainText(log);

    // Applies the page without animation first. showLog may still start its fade when the log is
    // visible.
    applyMode(false);
    showLog();
    delegate_.refreshPermissionState();
    // Centred on the screen at its first showing; a rebuild keeps its place.
    if (!placed_) {
        placed_ = true;
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            // Worked example: on a screen area 768 px high, an 800 px high window centred on it
            // would begin about 16 px above the area. The max calls clamp it to the area's top and
            // left edges.
            QRect frame(QPoint(), size());
            frame.moveCenter(area.center());
            // A window larger than the screen keeps its title bar on it.
            move(std::max(frame.left(), area.left()), std::max(frame.top(), area.top()));
        }
    }
    // Runs on every build, so a rebuild also shows the window and brings it to the front.
    show();
    raise();
    activateWindow();
    // Qt titles the hidden group leader like the application; a search for
    // the window by its title must find the window alone.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) x11::clearClientLeaderTitle(winId());
}

// Builds the title block on the left and, on the right, the glass slider, the language popup and
// the setup guide button.
QWidget* MainWindow::buildHeader() {
    auto* header = new QWidget;
    header->setMinimumHeight(48);
    auto* row = boxLayout<QHBoxLayout>(header, 14);
    row->addWidget(symbolImage("display.2", 40, QLatin1String(kTitle)));
    auto* titleBlock = boxLayout<QVBoxLayout>(nullptr, 2);
    titleBlock->addWidget(textLabel(QLatin1String(kTitle), 22, QFont::DemiBold, false, false));
    titleBlock->addWidget(
        textLabel(LQ("Screen Mirroring to Android, with Control Deck companion controls."), 12, QFont::Normal, true));
    row->addLayout(titleBlock, 1);
    row->addSpacing(8);

    auto* group = boxLayout<QHBoxLayout>(nullptr, 8);
    group->addWidget(formLabel(LQ("Glass")));
    views_.glassSlider = new QSlider(Qt::Horizontal);
    views_.glassSlider->setRange(0, 100);
    // Maps the stored intensity, from 0 to 1, onto the 0 to 100 slider with rounding. For example,
    // 0.375 becomes 37.5 + 0.5, which truncates to 38.
    views_.glassSlider->setValue(static_cast<int>(GlassAppearance::intensity() * 100 + 0.5));
    views_.glassSlider->setFixedWidth(100);
    views_.glassSlider->setAccessibleName(LQ("Glass intensity"));
    views_.glassSlider->setToolTip(
        LQ("Adjust the glass appearance. Reduce Transparency in System Settings takes priority."));
    QObject::connect(views_.glassSlider, &QSlider::valueChanged, this,
                     [](int value) { GlassAppearance::setIntensity(value / 100.0); });
    group->addWidget(views_.glassSlider);
    group->addWidget(formLabel(LQ("Language")));
    // The popup rows must be in the same order as `l10n::kAllLanguages`. The initial row is the
    // index of the chosen language in that array, and the row index is passed straight to
    // changeLanguage. If no language matches, row 0 is selected.
    int selected = 0;
    const auto chosen = delegate_.selectedLanguage();
    for (std::size_t i = 0; i < l10n::kAllLanguages.size(); ++i)
        if (l10n::kAllLanguages[i] == chosen) selected = static_cast<int>(i);
    views_.languagePopup =
        popup({LQ("System"), QStringLiteral("English"), QStringLiteral("简体中文")}, selected, LQ("Language"));
    // `activated` fires only on a user's choice. Setting the initial row therefore does not call
    // changeLanguage, which would otherwise trigger a rebuild during the build.
    QObject::connect(views_.languagePopup, &QComboBox::activated, this,
                     [this](int index) { delegate_.changeLanguage(index); });
    group->addWidget(views_.languagePopup);
    auto* guide = symbolButton(LQ("Setup Guide…"), "questionmark.circle");
    QObject::connect(guide, &QPushButton::clicked, this, [this] { showSetupGuide(); });
    group->addWidget(guide);
    row->addLayout(group);
    return header;
}

// Builds the Control Deck bar: a home button that switches pages, the pairing code, code and
// device buttons, and a status line. All of it is wrapped in a glass card with an 18 px radius.
QWidget* MainWindow::buildControlDeckCard() {
    auto* column = new QWidget;
    auto* layout = boxLayout<QVBoxLayout>(column, 8);
    auto* row = boxLayout<QHBoxLayout>(nullptr, 8);
    views_.homeButton = symbolButton(LQ("Control Deck"), "slider.horizontal.3");
    // Toggles between the two pages from the delegate's state. applyMode then retitles this same
    // button.
    QObject::connect(views_.homeButton, &QPushButton::clicked, this, [this] {
        if (delegate_.state().showingMirroring)
            delegate_.showControlDeck();
        else
            delegate_.showMirroring();
    });
    row->addWidget(views_.homeButton);
    row->addStretch();
    row->addWidget(textLabel(LQ("Pairing code"), 12, QFont::Normal, false, false));
    views_.sharedCodeLabel = new QLabel(QString::fromStdString(delegate_.controlDeckPanel().code()));
    // Digits of equal width: the code does not shift as it changes.
    QFont codeFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    codeFont.setPixelSize(22);
    codeFont.setWeight(QFont::DemiBold);
    views_.sharedCodeLabel->setFont(codeFont);
    // The code can be selected with the mouse, so it can be copied but not edited.
    views_.sharedCodeLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(views_.sharedCodeLabel);
    views_.newCodeButton = new QPushButton(LQ("New code"));
    QObject::connect(views_.newCodeButton, &QPushButton::clicked, this, [this] { newConnectionCode(); });
    row->addWidget(views_.newCodeButton);
    views_.devicesButton = new QPushButton(LQ("Paired devices…"));
    QObject::connect(views_.devicesButton, &QPushButton::clicked, this, [this] { manageConnectedDevices(); });
    row->addWidget(views_.devicesButton);
    layout->addLayout(row);
    views_.sharedStatusLabel =
        textLabel(QString::fromStdString(delegate_.controlDeckPanel().status()), 11, QFont::Normal, true);
    layout->addWidget(views_.sharedStatusLabel);
    return new GlassSurfaceView(column, 18, QMargins(16, 12, 16, 12));
}

// Builds the mirroring page from top to bottom: the setup steps, the hero card beside the stream
// settings, the status row, the footer, the log and a closing note.
QWidget* MainWindow::buildMirroringPage() {
    auto* page = new QWidget;
    auto* stack = boxLayout<QVBoxLayout>(page, 18);
    stack->addWidget(setupProgressView());

    auto* mainRow = boxLayout<QHBoxLayout>(nullptr, 28);
    // The hero card.
    auto* hero = new QWidget;
    // The hero card has a fixed width, so the settings column on the right takes all the remaining
    // width.
    hero->setFixedWidth(334);
    auto* heroColumn = boxLayout<QVBoxLayout>(hero, 14);
    heroColumn->addWidget(symbolImage("display.2", 46, LQ("Screen Mirroring")));
    heroColumn->addWidget(textLabel(LQ("Screen Mirroring"), 25, QFont::DemiBold));
    auto* notes = boxLayout<QVBoxLayout>(nullptr, 4);
    notes->addWidget(
        textLabel(LQ("Veltrane is ready to stream your macOS desktop to your tablet."), 13, QFont::Normal, true));
    notes->addWidget(
        textLabel(LQ("You can minimize this window or switch apps during streaming."), 12, QFont::Normal, true));
    heroColumn->addLayout(notes);
    auto* buttons = boxLayout<QHBoxLayout>(nullptr, 10);
    views_.startButton = symbolButton(LQ("Start Streaming"), "play.fill");
    views_.startButton->setFont(sizedFont(views_.startButton, 14, QFont::DemiBold));
    views_.startButton->setFixedSize(212, 44);
    // Starts disabled. The Return shortcut checks this state before clicking the button.
    views_.startButton->setEnabled(false);
    // The accent colour is its bezel whether it can be clicked or not.
    QPalette accent = views_.startButton->palette();
    const QColor accentColor = accent.color(QPalette::Active, QPalette::Highlight);
    const QColor onAccent = accent.color(QPalette::Active, QPalette::HighlightedText);
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        accent.setColor(group, QPalette::Button, accentColor);
        accent.setColor(group, QPalette::ButtonText, onAccent);
    }
    views_.startButton->setPalette(accent);
    views_.stopButton = symbolButton(LQ("Stop"), "stop.fill");
    views_.stopButton->setFixedSize(86, 44);
    views_.stopButton->setEnabled(false);
    connect(views_.startButton, &QPushButton::clicked, this, [this] { delegate_.startSender(); });
    connect(views_.stopButton, &QPushButton::clicked, this, [this] { delegate_.stopSender(); });
    buttons->addWidget(views_.startButton);
    buttons->addWidget(views_.stopButton);
    buttons->addStretch();
    heroColumn->addLayout(buttons);
    views_.statusLabel = textLabel(LQ("Finding displays…"), 12, QFont::Normal, true);
    heroColumn->addWidget(views_.statusLabel);
    heroColumn->addStretch();
    mainRow->addWidget(new GlassSurfaceView(hero, 24, QMargins(22, 22, 22, 22)), 0, Qt::AlignTop);

    auto* right = new QVBoxLayout;
    right->setContentsMargins(0, 10, 0, 10);
    right->setSpacing(14);
    right->addWidget(textLabel(LQ("Stream settings"), 17, QFont::DemiBold));
    // The form starts from the saved short edge of the resolution and calls selectResolution when
    // the user changes it.
    auto* settings =
        new StreamSettingsForm(delegate_.savedResolutionShortEdge(), [this] { delegate_.selectResolution(); });
    views_.streamSettings = settings;
    const auto& controls = settings->controls();
    // The form's controls are copied into `views_` so that other methods can reach them without
    // going through the form.
    views_.displayPopup = controls.displayPopup;
    views_.fpsPopup = controls.fpsPopup;
    views_.heightPopup = controls.heightPopup;
    views_.qualityPopup = controls.qualityPopup;
    views_.portField = controls.portField;
    // The stored marker is applied only when it is a string. A missing value, or one of any other
    // type, leaves the form as it was built.
    if (const QVariant marker = appSettings().value(delegate_.resolutionProfile().markerKey);
        marker.typeId() == QMetaType::QString)
        delegate_.applyResolutionMarker(marker.toString().toStdString());
    right->addWidget(settings);
    right->addWidget(horizontalSeparator());
    right->addWidget(textLabel(LQ("Connect tablet"), 17, QFont::DemiBold));
    views_.connectionLabel =
        textLabel(LQ("Start streaming to show the tablet connection details."), 11, QFont::Normal, true);
    right->addWidget(views_.connectionLabel);
    right->addWidget(buildConnectionSummaries());
    right->addStretch();
    mainRow->addLayout(right, 1);
    stack->addLayout(mainRow);

    stack->addWidget(horizontalSeparator());
    stack->addWidget(buildStatusRow());
    stack->addWidget(buildFooter());
    // The log takes the page's spare height while it shows, the stretch below
    // the note while it is hidden.
    stack->addWidget(makeLogView(), 1);
    stack->addWidget(textLabel(
        LQ("Streaming continues while this window is minimized or behind another app. Closing it stops streaming."), 11,
        QFont::Normal, true));
    stack->addStretch();
    return page;
}

QWidget* MainWindow::buildConnectionSummaries() {
    auto* row = new QWidget;
    auto* layout = boxLayout<QHBoxLayout>(row, 12);
    // The network and pairing values start as a dash.
    views_.networkValueLabel = connectionValueLabel(QStringLiteral("—"));
    layout->addWidget(connectionSummary("wifi", LQ("Local network (Wi-Fi)"), views_.networkValueLabel, nullptr), 1);
    layout->addWidget(verticalSeparator());
    views_.usbValueLabel = connectionValueLabel(LQ("Connect by cable after enabling USB debugging."));
    // Disabled at build time. A click hands off to connectUSB.
    views_.usbButton = new QPushButton(LQ("Connect USB"));
    views_.usbButton->setEnabled(false);
    QObject::connect(views_.usbButton, &QPushButton::clicked, this, [this] { delegate_.connectUSB(); });
    layout->addWidget(connectionSummary("cable.connector", LQ("USB cable"), views_.usbValueLabel, views_.usbButton), 1);
    layout->addWidget(verticalSeparator());
    views_.pairingValueLabel = connectionValueLabel(QStringLiteral("—"));
    layout->addWidget(connectionSummary("lock", LQ("Connection"), views_.pairingValueLabel, nullptr), 1);
    return row;
}

// Builds the virtual screen summary and the two permission lines. The badge state is chosen once
// here and updated later through setStatusBadge.
QWidget* MainWindow::buildStatusRow() {
    auto* row = new QWidget;
    auto* layout = boxLayout<QHBoxLayout>(row, 24, QMargins(4, 8, 4, 8));

    const auto& state = delegate_.state();
    QString badge, detail;
    QColor color;
    // Ready takes precedence over running. For example, a state that is both ready and running
    // shows the green Ready badge, and a state that is neither shows Idle in the secondary text
    // colour.
    if (state.virtualDisplayReady) {
        badge = LQ("Ready");
        color = SystemColors::green();
        detail = LQ("Veltrane Virtual Screen is ready. Your Mac desktop can now be streamed to a tablet.");
    } else if (state.virtualDisplayRunning) {
        badge = LQ("Starting…");
        color = SystemColors::orange();
        detail = LQ("Veltrane is creating a virtual screen for the tablet.");
    } else {
        badge = LQ("Idle");
        color = secondaryTextColor(row);
        detail = LQ("The virtual screen is off until streaming starts.");
    }
    views_.virtualDisplayStateLabel = statusBadge(badge, color);
    views_.virtualDisplayDetailLabel = textLabel(detail, 11, QFont::Normal, true);
    views_.refreshButton = symbolButton(LQ("Refresh"), "arrow.clockwise");
    connect(views_.refreshButton, &QPushButton::clicked, this, [this] { delegate_.refreshDisplays(); });
    layout->addWidget(summaryRow("display", LQ("Virtual screen"), views_.virtualDisplayDetailLabel,
                                 views_.virtualDisplayStateLabel, views_.refreshButton),
                      1);
    layout->addWidget(verticalSeparator());

    auto* permissions = new QWidget;
    auto* lines = boxLayout<QVBoxLayout>(permissions, 5);
    views_.screenPermissionStateLabel = AppDelegate::permissionStateLabel();
    views_.accessibilityPermissionStateLabel = AppDelegate::permissionStateLabel();
    const std::pair<QString, QLabel*> entries[] = {
        {LQ("Screen & System Audio Recording"), views_.screenPermissionStateLabel},
        {LQ("Accessibility"), views_.accessibilityPermissionStateLabel}};
    // Inside this loop `state` is the label pointer from each entry, and it hides the delegate
    // state declared above.
    for (const auto& [title, state] : entries) {
        auto* line = new QHBoxLayout;
        line->addWidget(formLabel(title));
        line->addSpacing(8);
        line->addStretch();
        line->addWidget(state);
        lines->addLayout(line);
    }
    auto* review = new QPushButton(LQ("Review"));
    review->setFlat(true);
    review->setFont(sizedFont(review, 11));
    // A flat button with the link colour as its text colour, so it reads like a link.
    QPalette link = review->palette();
    link.setColor(QPalette::ButtonText, review->palette().color(QPalette::Link));
    review->setPalette(link);
    QObject::connect(review, &QPushButton::clicked, this, [this] { delegate_.reviewPermissions(); });
    layout->addWidget(summaryRow("checkmark.shield", LQ("Permissions"), permissions, nullptr, review), 1);
    return row;
}

QWidget* MainWindow::buildFooter() {
    auto* row = new QWidget;
    auto* layout = boxLayout<QHBoxLayout>(row, 12);
    views_.logDisclosureButton = symbolButton(LQ("Sender log"), "chevron.right");
    views_.logDisclosureButton->setFlat(true);
    QObject::connect(views_.logDisclosureButton, &QPushButton::clicked, this, [this] { toggleLog(); });
    layout->addWidget(views_.logDisclosureButton);
    layout->addStretch();
    views_.annotationButton = symbolButton(LQ("Open PDF / Whiteboard"), "doc.richtext");
    QObject::connect(views_.annotationButton, &QPushButton::clicked, this,
                     [this] { delegate_.openAnnotationWorkspace(true); });
    layout->addWidget(views_.annotationButton);

    auto* driverGroup = boxLayout<QHBoxLayout>(nullptr, 8);
    driverGroup->addWidget(symbolImage("speaker.wave.2", 18, LQ("Audio Driver")));
    auto* driverText = boxLayout<QVBoxLayout>(nullptr, 2);
    driverText->addWidget(textLabel(LQ("Audio Driver"), 12, QFont::DemiBold, false, false));
    driverText->addWidget(
        textLabel(LQ("Optional: the audio driver enables the tablet microphone on the Mac."), 10, QFont::Normal, true));
    driverGroup->addLayout(driverText);
    layout->addLayout(driverGroup);
    // Checked once, when the footer is built. The button's title changes only on the next rebuild.
    const bool installed = AudioDriver::installed();
    views_.audioDriverButton =
        symbolButton(installed ? LQ("Reinstall Audio Driver") : LQ("Install Audio Driver"), "speaker.wave.2");
    QObject::connect(views_.audioDriverButton, &QPushButton::clicked, this, [this] { delegate_.installAudioDriver(); });
    layout->addWidget(views_.audioDriverButton);
    return row;
}

// Lays out four numbered steps, each taking an equal share of the row's width.
QWidget* MainWindow::setupProgressView() {
    auto* row = new QWidget;
    auto* layout = boxLayout<QHBoxLayout>(row, 18, QMargins(4, 2, 4, 2));
    const auto& state = delegate_.state();
    using Style = StepBadgeView::Style;
    // Each step's `field` points at a member of `views_`, so the loop below fills those members as
    // it creates the badges.
    const struct {
        int number;
        QString label;
        StepBadgeView** field;
        Style style;
    } steps[] = {
        {1, LQ("Virtual screen"), &views_.virtualStepBadge,
         state.virtualDisplayReady ? Style::complete : Style::upcoming},
        {2, LQ("Permissions"), &views_.permissionStepBadge, Style::upcoming},
        {3, LQ("Start streaming"), &views_.streamStepBadge, state.senderRunning ? Style::complete : Style::upcoming},
        {4, LQ("Connect tablet"), &views_.tabletStepBadge, state.tabletConnected ? Style::complete : Style::upcoming},
    };
    for (const auto& step : steps) {
        auto* cell = boxLayout<QHBoxLayout>(nullptr, 8);
        *step.field = new StepBadgeView(step.number, step.style);
        cell->addWidget(*step.field, 0, Qt::AlignVCenter);
        cell->addWidget(textLabel(step.label, 11, QFont::Medium, true), 1, Qt::AlignVCenter);
        layout->addLayout(cell, 1);
    }
    return row;
}

QWidget* MainWindow::makeLogView() {
    views_.logTextView = new SenderLogView;
    views_.logTextView->setReadOnly(true);
    views_.logTextView->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(11);
    views_.logTextView->setFont(font);
    views_.logTextView->setMinimumHeight(72);
    views_.logTextView->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    QPalette colors = views_.logTextView->palette();
    // Sets the secondary colour for the Active and Inactive groups only. The Disabled group keeps
    // the palette's default.
    for (const auto group : {QPalette::Active, QPalette::Inactive})
        colors.setColor(group, QPalette::Text, secondaryTextColor(views_.logTextView));
    views_.logTextView->setPalette(colors);
    views_.logTextView->setAccessibleName(LQ("Sender log"));
    return views_.logTextView;
}

// Shows one page and hides the other, according to `showingMirroring`. This requires buildWindow
// to have filled `views_`, since it dereferences the page, button and shortcut pointers without
// checks.
void MainWindow::applyMode(bool animated) {
    const bool mirroring = delegate_.state().showingMirroring;
    views_.mirroringModeView->setVisible(mirroring);
    views_.controlModeView->setVisible(!mirroring);
    views_.homeButton->setText(mirroring ? LQ("Control Deck") : LQ("Back to Screen Mirroring"));
    // Only the page being shown is faded in. The hidden page needs no effect.
    if (animated) animateReveal(mirroring ? views_.mirroringModeView : views_.controlModeView);
    // Return works only on the mirroring page. On the control view the shortcut is off.
    views_.returnKey->setEnabled(mirroring);
}

// Fades a view in from 0.86 to 1.0 opacity over 180 ms. With reduce motion it only removes any
// effect that is left, and returns.
void MainWindow::animateReveal(QWidget* view) {
    if (DisplayOptions::reduceMotion()) {
        view->setGraphicsEffect(nullptr);
        return;
    }
    auto* effect = new QGraphicsOpacityEffect(view);
    effect->setOpacity(0.86);
    view->setGraphicsEffect(effect);
    auto* fade = new QPropertyAnimation(effect, "opacity", effect);
    fade->setStartValue(0.86);
    fade->setEndValue(1.0);
    fade->setDuration(180);
    // An opacity effect renders the whole page off screen; drop it once shown.
    QObject::connect(fade, &QPropertyAnimation::finished, view, [view, effect] {
        // Removes the effect only if it is still this one. If a newer reveal has already set
        // another effect, that effect is left in place.
        if (view->graphicsEffect() == effect) view->setGraphicsEffect(nullptr);
    });
    fade->start();
}

// Flips the stored visibility first, because showLog reads the new value from the delegate.
void MainWindow::toggleLog() {
    delegate_.setLogVisible(!delegate_.state().logVisible);
    showLog();
}

// Matches the log view, the chevron icon and the button's accessible description to the delegate's
// `logVisible`.
void MainWindow::showLog() {
    const bool visible = delegate_.state().logVisible;
    views_.logTextView->setVisible(visible);
    if (visible) animateReveal(views_.logTextView);
    views_.logDisclosureButton->setIcon(symbolIcon(visible ? "chevron.down" : "chevron.right"));
    views_.logDisclosureButton->setAccessibleDescription(visible ? LQ("Hide sender log") : LQ("Show sender log"));
}

// The box deletes itself when closed. Its application modality blocks input to the other windows,
// but the call returns at once.
void MainWindow::showSetupGuide() {
    // Opened, not run: the main loop (signals, the other instance's knock)
    // goes on while the guide shows.
    auto* box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(LQ("Set up Veltrane"));
    box->setText(LQ("Set up Veltrane"));
    // The body text is looked up under its key rather than given as literal English.
    box->setInformativeText(LQ("setup_guide_body"));
    box->addButton(LQ("Done"), QMessageBox::AcceptRole);
    box->setWindowModality(Qt::ApplicationModal);
    box->open();
}

// Forwards to the control deck panel. The panel owns the code.
void MainWindow::newConnectionCode() { delegate_.controlDeckPanel().newCode(); }

void MainWindow::manageConnectedDevices() { delegate_.controlDeckPanel().showDevices(); }

// Titles the box with the window title and the application's version, joined by a space. It opens
// without waiting for the box to close.
void MainWindow::showAbout() {
    auto* box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(LQ("About Veltrane"));
    box->setText(QStringLiteral("%1 %2").arg(QLatin1String(kTitle), QCoreApplication::applicationVersion()));
    box->setInformativeText(LQ("Screen Mirroring to Android, with Control Deck companion controls."));
    box->open();
}

// Sets a badge's text and colour. Only for the virtual screen badge, and only once the step badge
// exists, does it also restyle step 1: green means complete, red means needs attention, and any
// other colour, such as orange for Starting…, means upcoming.
void MainWindow::setStatusBadge(VerticallyCenteredTextFieldCell* label, const QString& text, const QColor& color) {
    label->setText(text);
    label->setBadgeColor(color);
    if (label != views_.virtualDisplayStateLabel || !views_.virtualStepBadge) return;
    using Style = StepBadgeView::Style;
    views_.virtualStepBadge->setStyle(color == SystemColors::green() ? Style::complete
                                      : color == SystemColors::red() ? Style::needsAttention
                                                                     : Style::upcoming);
}

// The close is ignored and the window is only hidden, so its widgets and state survive for the
// next showing. The application is quit through the menu's Quit action.
void MainWindow::closeEvent(QCloseEvent* event) {
    // Closing only hides the window; reopening shows it again with its state.
    delegate_.windowWillClose();
    event->ignore();
    hide();
}

}  // namespace veltrane::app
