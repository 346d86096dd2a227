/*
 * Builds and runs the annotation window: a toolbar, a sidebar floating over the canvas, and the
 * PDF view and the whiteboard stacked in one grid cell, of which setMode shows one. The pen
 * settings live in pen_. Each setter checks its input, pushes pen_ to both surfaces, re-marks the
 * sidebar, gives focus back to the shown surface and reports pen_ through onStateChanged_.
 * updateControls reads the shown surface's page, scale and history to enable the toolbar, and the
 * views call it back through QPointer-guarded callbacks. An application-wide event filter swallows
 * the gesture device's input while the window is the pointer target, asks before a close drops
 * unsaved ink, and keeps the sidebar placed. A 100 ms timer hides the cursor over the canvas while
 * ink is on.
 */
#include "annotation/AnnotationWorkspace.h"

#include <QApplication>
#include <QByteArray>
#include <QColor>
#include <QColorDialog>
#include <QCursor>
#include <QFileDialog>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QInputDevice>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWindow>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>

#include "annotation/AnnotationPDFView.h"
#include "annotation/AnnotationPenTool.h"
#include "annotation/ElidedLabel.h"
#include "annotation/HiddenInkCursor.h"
#include "annotation/InfiniteWhiteboardView.h"
#include "annotation/InkCanvas.h"
#include "annotation/PdfInkDocument.h"
#include "annotation/WorkspaceSymbols.h"
#include "annotation/WorkspaceText.h"

namespace veltrane::annotation {

namespace {

// One label serves as tooltip, accessible name and accessible description, so what a screen reader
// announces matches what the tooltip shows.
void describe(QWidget* widget, const QString& label) {
    widget->setToolTip(label);
    widget->setAccessibleName(label);
    widget->setAccessibleDescription(label);
}

// With no focus policy and no auto-default, clicking a toolbar button leaves keyboard focus where
// it was, and Return never presses it.
QPushButton* textButton(const QString& title) {
    auto* button = new QPushButton(title);
    button->setAutoDefault(false);
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

// Used only to tint the ink colour row of the tutorial; it is 0xFF3B30, the pen's default colour.
const QColor kSystemRed(255, 59, 48);
constexpr const char* kSymbolProperty = "symbol";
// Records the selection state a button was last tinted and styled for, so mark() restyles only
// when that state flips.
constexpr const char* kShownSelectedProperty = "shownSelected";

// The symbol drawn in the label colour, or white on a selected control's accent.
void tintSymbol(QPushButton* button, bool selected) {
    const QByteArray symbol = button->property(kSymbolProperty).toByteArray();
    button->setIcon(workspaceSymbolIcon(symbol.constData(), selected ? QColor(Qt::white) : symbolLabelColor()));
}

// The symbol is kept on the button so that tintSymbol can later redraw the same symbol in the
// other colour without being told its name.
void setSymbol(QPushButton* button, const char* symbol) {
    button->setProperty(kSymbolProperty, QByteArray(symbol));
    tintSymbol(button, button->isChecked());
}

// The symbol is set before the button is made checkable, so the first tint is always the label
// colour; selectable() and syncSidebarAppearance retint it later.
QPushButton* symbolButton(const char* symbol, const QString& label) {
    auto* button = new QPushButton;
    setSymbol(button, symbol);
    button->setIconSize(QSize(20, 20));
    button->setFlat(true);
    button->setFixedSize(34, 34);
    button->setFocusPolicy(Qt::NoFocus);
    button->setAutoDefault(false);
    describe(button, label);
    return button;
}

// 34 points wide, the same as the sidebar's buttons.
QFrame* sidebarSeparator() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFixedWidth(34);
    return line;
}

// The Qt::Popup flag makes the frame a popup window, which closes on a click outside it.
QFrame* popoverFrame(QWidget* parent) {
    auto* frame = new QFrame(parent, Qt::Popup);
    frame->setFrameShape(QFrame::StyledPanel);
    return frame;
}

// The scale is rounded to a whole percent: 1.2345 gives "123%", and 0.995 gives "100%".
QString percentText(double scale) { return QString::number(std::lround(scale * 100)) + QStringLiteral("%"); }

// The names and descriptions are untranslated keys; tutorialPopover passes each through
// workspaceText and shows the rows in array order.
struct TutorialRow {
    const char* symbol;
    const char* name;
    const char* description;
};

constexpr TutorialRow kTutorialRows[] = {
    {"sidebar.left", "Sidebar", "Show or hide the tools."},
    {"square.grid.2x2", "Whiteboard", "Open the infinite canvas."},
    {"doc.richtext", "PDF", "Open and annotate a PDF."},
    {"pencil.circle", "Draw", "Draw ink; turn off to navigate."},
    {"pencil.tip", "Pen", "Smooth solid ink."},
    {"pencil", "Pencil", "Textured pencil stroke."},
    {"highlighter", "Highlighter", "Wide translucent ink."},
    {"paintbrush.pointed", "Fountain", "Pressure-sensitive stroke."},
    {"eraser", "Stroke eraser", "Erase a whole stroke."},
    {"circle.fill", "Ink color", "Choose the ink color."},
    {"lineweight", "Ink width", "Adjust the stroke width."},
    {"arrow.uturn.backward", "Undo", "Undo the last ink change."},
    {"arrow.uturn.forward", "Redo", "Redo the undone change."},
};

// The slider counts hundredths of a point: a width of 3.0 is slider value 300.
constexpr int kSliderSteps = 100;  // slider units a point

// Keyboard focus goes to the widget that draws, not to the workspace's wrapper, so key presses
// reach the shown surface.
void focus(InkCanvas& canvas) { canvas.canvasWidget().setFocus(Qt::OtherFocusReason); }

// adjustSize runs first so that popover->width() is the real width. Beside the right edge, the
// popover's top-left sits at the anchor's top-right corner. Otherwise its right edge lines up with
// the anchor's right edge just below it: for a 34-wide anchor and a 200-wide popover, it starts
// 166 to the left of the anchor.
void showPopover(QFrame* popover, QWidget* anchor, bool besideRightEdge) {
    popover->adjustSize();
    const QPoint at = besideRightEdge
                          ? anchor->mapToGlobal(QPoint(anchor->width(), 0))
                          : anchor->mapToGlobal(QPoint(anchor->width() - popover->width(), anchor->height()));
    popover->move(at);
    popover->show();
}

// The sidebar floats over the canvas's left edge, vertically centred.
void placeSidebar(QFrame& sidebar, const QWidget& canvasArea) {
    sidebar.adjustSize();
    const int top = std::max(0, (canvasArea.height() - sidebar.height()) / 2);
    sidebar.move(14, top);
    sidebar.raise();
}

// Needed by buildInterface; it is defined at the end of the file in an unnamed namespace, which is
// this same one.
QFrame* tutorialPopover(QWidget* window);

// The width popover: the read-out above the slider.
QFrame* widthPopover(QWidget* window, QLabel& label, QSlider& slider) {
    QFrame* popover = popoverFrame(window);
    auto* stack = new QVBoxLayout(popover);
    stack->setContentsMargins(10, 10, 10, 10);
    stack->setSpacing(6);
    label.setAlignment(Qt::AlignCenter);
    stack->addWidget(&label);
    slider.setRange(static_cast<int>(kMinimumPenWidth * kSliderSteps),
                    static_cast<int>(kMaximumPenWidth * kSliderSteps));
    slider.setValue(3 * kSliderSteps);
    slider.setTracking(true);
    slider.setFixedWidth(180);
    slider.setAccessibleName(workspaceText("Ink width"));
    stack->addWidget(&slider);
    popover->resize(200, 62);
    return popover;
}

// Both views, as the pen reaches them.
std::array<InkCanvas*, 2> bothCanvases(AnnotationPDFView& pdf, InfiniteWhiteboardView& board) {
    return {&pdf.canvas(), &board};
}

// Whether our hidden cursor is the application's override now.
bool hiddenCursorShown() {
    const QCursor* cursor = QGuiApplication::overrideCursor();
    return cursor && cursor->pixmap().cacheKey() == hiddenInkCursor().pixmap().cacheKey();
}

// restoreOverrideCursor pops the top of the override stack, so it runs only when ours is on top,
// and another's override is never removed.
void showArrowCursor() {
    if (hiddenCursorShown()) QGuiApplication::restoreOverrideCursor();
}

}  // namespace

// The views must exist before buildInterface, which lays them out and wires their callbacks.
// UnsavedInkGuard comes after it because it needs statusLabel_. setMode runs last to set
// visibility, title, status and controls, and to report the first state.
AnnotationWorkspace::AnnotationWorkspace(ImportCheck importCheck) {
    window_ = new QWidget(nullptr, Qt::Window);
    window_->setObjectName(QStringLiteral("AnnotationWorkspaceWindow"));
    window_->resize(1100, 760);
    window_->setWindowTitle(workspaceText("Veltrane Annotation — PDF & Whiteboard"));
    // Closing hides the window; the workspace keeps it with its document.
    window_->setAttribute(Qt::WA_DeleteOnClose, false);
    // Closing this window never ends the application, even when it is the last one open.
    window_->setAttribute(Qt::WA_QuitOnClose, false);
    pdfView_ = new AnnotationPDFView;
    whiteboardView_ = new InfiniteWhiteboardView;
    whiteboardView_->newBoard();
    buildInterface();
    unsavedInk_ = std::make_unique<UnsavedInkGuard>(*window_, *pdfView_, *statusLabel_, currentDocumentURL_,
                                                    std::move(importCheck));
    // The filter sees the events of every object: the gesture device's wheel and key input, the
    // window's close and activation, and the canvas area's resizing (see eventFilter).
    qApp->installEventFilter(this);
    cursorGuardTimer_ = new QTimer(this);
    // The pointer can move onto or off the canvas without any event reaching the workspace, so the
    // cursor choice is re-checked every 100 ms.
    cursorGuardTimer_->setInterval(100);
    QObject::connect(cursorGuardTimer_, &QTimer::timeout, this, [this] { enforceAnnotationCursor(); });
    cursorGuardTimer_->start();
    whiteboardView_->newBoard();
    setMode(Mode::whiteboard);
}

// The filter and timer stop first so that neither calls into a workspace being destroyed, and our
// hidden cursor is popped. The views' callbacks are cleared before window_ is deleted, and window_
// takes with it the views, popovers and dialogs parented into it.
AnnotationWorkspace::~AnnotationWorkspace() {
    qApp->removeEventFilter(this);
    cursorGuardTimer_->stop();
    showArrowCursor();
    for (InkCanvas* canvas : bothCanvases(*pdfView_, *whiteboardView_)) canvas->setOnHistoryChanged({});
    pdfView_->layout().setOnCurrentPageChanged({});
    pdfView_->layout().setOnScaleChanged({});
    delete window_.data();
}

// Both views occupy grid cell (0, 0), so they overlap and setMode hides one. The sidebar is
// parented to the canvas area but kept out of its layout, so it floats above the views. The filter
// on the canvas area re-places it on resize.
void AnnotationWorkspace::buildInterface() {
    auto* layout = new QVBoxLayout(window_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(buildToolbar());

    auto* canvasArea = new QWidget;
    auto* canvasLayout = new QGridLayout(canvasArea);
    canvasLayout->setContentsMargins(0, 0, 0, 0);
    canvasLayout->addWidget(pdfView_, 0, 0);
    canvasLayout->addWidget(whiteboardView_, 0, 0);
    pdfView_->setStyleSheet(QStringLiteral("AnnotationPDFView { background: #292929; }"));
    QPalette dark = pdfView_->palette();
    // 0.16 × 255 ≈ 41, the same grey as the #292929 stylesheet background, so the palette and the
    // stylesheet agree.
    dark.setColor(QPalette::Window, QColor::fromRgbF(0.16f, 0.16f, 0.16f));
    dark.setColor(QPalette::Base, QColor::fromRgbF(0.16f, 0.16f, 0.16f));
    pdfView_->setPalette(dark);
    layout->addWidget(canvasArea, 1);

    // buildSidebar creates a QFrame, so this cast always succeeds.
    sidebar_ = qobject_cast<QFrame*>(buildSidebar());
    sidebar_->setParent(canvasArea);
    sidebar_->raise();
    canvasArea->installEventFilter(this);

    widthLabel_ = new QLabel(workspaceText("Width · 3.0 pt"));
    widthSlider_ = new QSlider(Qt::Horizontal);
    widthPopover_ = widthPopover(window_, *widthLabel_, *widthSlider_);
    QObject::connect(widthSlider_, &QSlider::valueChanged, this, [this] { widthChanged(); });
    sidebarTutorialPopover_ = tutorialPopover(window_);

    // Once the workspace is gone, these callbacks do nothing, even if a view still holds them.
    QPointer<AnnotationWorkspace> self(this);
    auto controlsChanged = [self] {
        if (self) self->updateControls();
    };
    for (InkCanvas* canvas : bothCanvases(*pdfView_, *whiteboardView_)) canvas->setOnHistoryChanged(controlsChanged);
    // The page number and the scale are ignored, because every change refreshes all the controls.
    pdfView_->layout().setOnCurrentPageChanged([controlsChanged](int) { controlsChanged(); });
    pdfView_->layout().setOnScaleChanged([controlsChanged](double) { controlsChanged(); });
    // Marks the sidebar for pen_'s defaults before anything has been pressed.
    syncSidebarAppearance();
}

QWidget* AnnotationWorkspace::buildToolbar() {
    auto* toolbar = new QWidget;
    auto* row = new QHBoxLayout(toolbar);
    row->setContentsMargins(10, 8, 10, 8);
    row->setSpacing(6);
    // This lambda shadows QObject::connect inside the function: it wires a button's click to a
    // member function and hands back the button for layout.
    auto connect = [this](QPushButton* button, void (AnnotationWorkspace::*action)()) {
        QObject::connect(button, &QPushButton::clicked, this, [this, action] { (this->*action)(); });
        return button;
    };
    row->addWidget(connect(textButton(workspaceText("Open PDF")), &AnnotationWorkspace::openPDF));
    row->addWidget(connect(textButton(workspaceText("New Board")), &AnnotationWorkspace::newWhiteboard));
    saveButton_ = connect(textButton(workspaceText("Save PDF")), &AnnotationWorkspace::savePDF);
    row->addWidget(saveButton_);
    row->addSpacing(8);
    // Long file names keep their start and end in view.
    statusLabel_ = new ElidedLabel(workspaceText("Ready for pen input"));
    // The Ignored width policy keeps a long file name from widening the toolbar; ElidedLabel
    // shortens the text to fit instead.
    statusLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    statusLabel_->setMinimumWidth(40);
    statusLabel_->setForegroundRole(QPalette::PlaceholderText);
    row->addWidget(statusLabel_, 1);
    previousButton_ = connect(textButton(workspaceText("Previous")), &AnnotationWorkspace::previousPage);
    row->addWidget(previousButton_);
    pageLabel_ = new QLabel(workspaceText("No document"));
    pageLabel_->setAlignment(Qt::AlignCenter);
    row->addWidget(pageLabel_);
    nextButton_ = connect(textButton(workspaceText("Next")), &AnnotationWorkspace::nextPage);
    row->addWidget(nextButton_);
    row->addWidget(connect(textButton(workspaceText("Clear Ink")), &AnnotationWorkspace::clearInk));
    row->addWidget(connect(textButton(QStringLiteral("\u2212")), &AnnotationWorkspace::zoomOut));
    zoomLabel_ = new QLabel(QStringLiteral("100%"));
    zoomLabel_->setAlignment(Qt::AlignCenter);
    zoomLabel_->setMinimumWidth(46);
    QFont digits = zoomLabel_->font();
    digits.setPointSize(12);
    digits.setStyleHint(QFont::Monospace);
    zoomLabel_->setFont(digits);
    row->addWidget(zoomLabel_);
    row->addWidget(connect(textButton(QStringLiteral("+")), &AnnotationWorkspace::zoomIn));
    row->addWidget(connect(textButton(workspaceText("Fit")), &AnnotationWorkspace::fitPage));
    row->addWidget(connect(textButton(QStringLiteral("1:1")), &AnnotationWorkspace::actualSize));
    QPushButton* help = symbolButton("questionmark.circle", workspaceText("Sidebar tutorial"));
    // The help button is captured so that the tutorial popover opens beneath it.
    QObject::connect(help, &QPushButton::clicked, this, [this, help] { showSidebarTutorial(help); });
    row->addWidget(help);
    return toolbar;
}

QWidget* AnnotationWorkspace::buildSidebar() {
    auto* panel = new QFrame;
    panel->setObjectName(QStringLiteral("AnnotationSidebar"));
    panel->setAttribute(Qt::WA_StyledBackground, true);
    // The floating tool panel: translucent and rounded over the canvas.
    panel->setStyleSheet(
        QStringLiteral("#AnnotationSidebar { background: rgba(246, 246, 246, 215); border: 1px solid rgba(0, 0, 0, 40);"
                       " border-radius: 12px; }"));
    panel->setFixedWidth(50);
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(6, 6, 6, 6);
    column->setSpacing(2);
    column->setAlignment(Qt::AlignHCenter);
    // Every view added with content true is hidden when the sidebar collapses; only the toggle
    // button is added with false, so it stays visible.
    auto add = [&](QWidget* view, bool content = true) {
        column->addWidget(view, 0, Qt::AlignHCenter);
        if (content) sidebarContentViews_.push_back(view);
        return view;
    };
    auto connect = [this](QPushButton* button, void (AnnotationWorkspace::*action)()) {
        QObject::connect(button, &QPushButton::clicked, this, [this, action] { (this->*action)(); });
        return button;
    };
    // A control that shows whether it is selected. Every way of pressing it
    // (a click, a key, an assistive tool's toggle or press action) flips its
    // check mark first, so the action runs on that flip; the mark then shows
    // what the workspace's state says, whatever the press made of it.
    auto selectable = [this](QPushButton* button, std::function<void()> action) {
        button->setCheckable(true);
        QObject::connect(button, &QPushButton::toggled, this, [this, action = std::move(action)] {
            action();
            syncSidebarAppearance();
        });
        return button;
    };
    sidebarToggleButton_ =
        connect(symbolButton("sidebar.left", workspaceText("Hide sidebar")), &AnnotationWorkspace::toggleSidebar);
    add(sidebarToggleButton_, false);
    boardModeButton_ =
        selectable(symbolButton("square.grid.2x2", workspaceText("Whiteboard")), [this] { selectWhiteboard(); });
    add(boardModeButton_);
    pdfModeButton_ = selectable(symbolButton("doc.richtext", workspaceText("PDF")), [this] { selectPDF(); });
    add(pdfModeButton_);
    add(sidebarSeparator());
    inkButton_ = selectable(symbolButton("pencil.circle", workspaceText("Draw")), [this] { toggleInk(); });
    add(inkButton_);
    const std::pair<const char*, const char*> tools[] = {{"pencil.tip", "Pen"},
                                                         {"pencil", "Pencil"},
                                                         {"highlighter", "Highlighter"},
                                                         {"paintbrush.pointed", "Fountain"}};
    // tag 0…3 follows the array's order (pen, pencil, highlighter, fountain), which is
    // AnnotationPenTool's raw order, with the highlighter as marker. setPenTool receives it as a
    // raw value, and syncSidebarAppearance reads the "tag" property back.
    for (int tag = 0; tag < 4; ++tag) {
        auto* button = selectable(symbolButton(tools[tag].first, workspaceText(tools[tag].second)),
                                  [this, tag] { setPenTool(tag); });
        button->setProperty("tag", tag);
        toolButtons_.push_back(button);
        add(button);
    }
    eraserButton_ = selectable(symbolButton("eraser", workspaceText("Stroke eraser")), [this] { toggleEraser(); });
    add(eraserButton_);
    // The well's background is the pen colour, and syncSidebarAppearance paints it from
    // pen_.color.
    colorWell_ = new QPushButton;
    colorWell_->setFixedSize(34, 24);
    colorWell_->setFocusPolicy(Qt::NoFocus);
    describe(colorWell_, workspaceText("Ink color"));
    colorDialog_ = new QColorDialog(window_);
    colorDialog_->setOption(QColorDialog::DontUseNativeDialog);
    QObject::connect(colorDialog_, &QColorDialog::currentColorChanged, this, [this] { colorChanged(); });
    QObject::connect(colorWell_, &QPushButton::clicked, this, [this] {
        // The dialog opens on the pen's colour. QColor::fromRgb ignores the missing alpha byte, so
        // 0xRRGGBB gives an opaque colour. A colour picked in the dialog reaches setPenColor
        // through colorChanged.
        colorDialog_->setCurrentColor(QColor::fromRgb(static_cast<QRgb>(pen_.color)));
        colorDialog_->show();
        colorDialog_->raise();
    });
    add(colorWell_);
    QPushButton* width = symbolButton("lineweight", workspaceText("Ink width"));
    QObject::connect(width, &QPushButton::clicked, this, [this, width] { showWidthControl(width); });
    add(width);
    add(sidebarSeparator());
    undoButton_ = connect(symbolButton("arrow.uturn.backward", workspaceText("Undo")), &AnnotationWorkspace::undo);
    add(undoButton_);
    redoButton_ = connect(symbolButton("arrow.uturn.forward", workspaceText("Redo")), &AnnotationWorkspace::redo);
    add(redoButton_);
    return panel;
}

// With a screen, the native window, if it already exists, moves to that screen, and the window
// fills the screen's available area. Without one, the window keeps its size and is centred on the
// primary screen.
void AnnotationWorkspace::show(QScreen* screen) {
    if (screen) {
        if (window_->windowHandle()) window_->windowHandle()->setScreen(screen);
        window_->setGeometry(screen->availableGeometry());
    } else if (QScreen* primary = QGuiApplication::primaryScreen()) {
        QRect frame = window_->geometry();
        frame.moveCenter(primary->availableGeometry().center());
        window_->setGeometry(frame);
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
    focus(canvas());
}

// The window counts as the pointer target only when it is active, visible and exposed, and the
// cursor is inside its frame. Remote zoom and pan, and the swallowing of gesture-device input,
// depend on this.
bool AnnotationWorkspace::isPointerTarget() const {
    if (!window_ || !window_->isActiveWindow() || !window_->isVisible()) return false;
    const QWindow* handle = window_->windowHandle();
    if (!handle || !handle->isExposed()) return false;
    return window_->frameGeometry().contains(QCursor::pos());
}

InkCanvas& AnnotationWorkspace::canvas() const {
    return mode_ == Mode::pdf ? pdfView_->canvas() : static_cast<InkCanvas&>(*whiteboardView_);
}

// The step is clamped to ±0.2 and applied as e^step. For example, 100 gives a factor of about
// 1.105, -100 gives its inverse, and 500 is held to e^0.2 ≈ 1.221. Because the factors are
// inverses, equal steps in and out cancel. The whiteboard zooms about the cursor, while the PDF
// view's zoom takes no anchor point.
void AnnotationWorkspace::applyRemoteZoom(int thousandths) {
    if (!isPointerTarget()) return;
    const double step = std::clamp(thousandths / 1000.0, -0.2, 0.2);
    const double factor = std::exp(step);
    if (mode_ == Mode::pdf) {
        pdfView_->zoom(factor);
    } else {
        whiteboardView_->zoom(factor, QPointF(whiteboardView_->mapFromGlobal(QCursor::pos())));
    }
    updateControls();
}

// Panning moves the content with the gesture, so a scroll bar moves against the delta.
void AnnotationWorkspace::applyRemotePan(int dx, int dy) {
    if (!isPointerTarget()) return;
    if (mode_ == Mode::whiteboard) {
        whiteboardView_->setPanOffset(whiteboardView_->panOffset() + QPointF(dx, dy));
        whiteboardView_->update();
        return;
    }
    if (!pdfView_->document()) return;
    // The scroll bars' maxima are the document's size less the visible part.
    auto scroll = [](QScrollBar* bar, int delta) {
        // The arithmetic is done in long long so that value − delta cannot overflow int. std::max
        // keeps the upper bound at or above the lower, as std::clamp requires.
        const long long wanted = static_cast<long long>(bar->value()) - delta;
        bar->setValue(static_cast<int>(std::clamp<long long>(wanted, 0, std::max(bar->maximum(), 0))));
    };
    scroll(pdfView_->horizontalScrollBar(), dx);
    scroll(pdfView_->verticalScrollBar(), dy);
}

// Title and status come from the mode and, in PDF mode, from the current file name. The sidebar is
// raised again above whichever view is now shown, and pen_ is reported even though the mode is not
// part of it.
void AnnotationWorkspace::setMode(Mode mode) {
    mode_ = mode;
    pdfView_->setVisible(mode == Mode::pdf);
    whiteboardView_->setVisible(mode == Mode::whiteboard);
    saveButton_->setEnabled(mode == Mode::pdf && pdfView_->document());
    if (mode == Mode::pdf) {
        if (currentDocumentURL_) {
            window_->setWindowTitle(
                workspaceText("%@ — Veltrane Annotation", fileName(*currentDocumentURL_).toStdString()));
            statusLabel_->setText(fileName(*currentDocumentURL_));
        } else {
            window_->setWindowTitle(workspaceText("PDF Viewer — Veltrane Annotation"));
            statusLabel_->setText(workspaceText("PDF viewer"));
        }
    } else {
        window_->setWindowTitle(workspaceText("Infinite Whiteboard — Veltrane Annotation"));
        statusLabel_->setText(workspaceText("Infinite gridded whiteboard"));
    }
    sidebar_->raise();
    focus(canvas());
    updateControls();
    notifyStateChanged();
}

// Page numbers are shown from 1, and a current page below 0 shows as page 1. For example, current
// 2 of 5 gives "Page 3 of 5", with both Previous and Next enabled because 3 < 5. Without a
// document or pages, every navigation, history and save button is disabled, and the zoom shows an
// em dash.
void AnnotationWorkspace::updateControls() {
    eraserButton_->setEnabled(mode_ == Mode::whiteboard || pdfView_->document());
    syncSidebarAppearance();
    if (mode_ == Mode::pdf) {
        const auto& document = pdfView_->document();
        if (document && document->pageCount() > 0) {
            const int current = pdfView_->layout().currentPage();
            const int count = document->pageCount();
            pageLabel_->setText(workspaceText("Page %d of %d", current < 0 ? 1 : current + 1, count));
            zoomLabel_->setText(percentText(pdfView_->layout().scaleFactor()));
            previousButton_->setEnabled(current > 0);
            nextButton_->setEnabled(current >= 0 && current + 1 < count);
            undoButton_->setEnabled(canvas().canUndo());
            redoButton_->setEnabled(canvas().canRedo());
            saveButton_->setEnabled(true);
            return;
        }
        pageLabel_->setText(workspaceText("No document"));
        zoomLabel_->setText(QStringLiteral("\u2014"));
        for (QPushButton* button : {previousButton_, nextButton_, undoButton_, redoButton_, saveButton_})
            button->setEnabled(false);
        return;
    }
    pageLabel_->setText(workspaceText("Infinite canvas"));
    zoomLabel_->setText(percentText(whiteboardView_->scaleFactor()));
    for (QPushButton* button : {previousButton_, nextButton_, saveButton_}) button->setEnabled(false);
    undoButton_->setEnabled(canvas().canUndo());
    redoButton_->setEnabled(canvas().canRedo());
}

void AnnotationWorkspace::syncSidebarAppearance() {
    // While the eraser is on, it holds the selection: neither the Draw button nor any tool button
    // is marked.
    const bool eraserOn = pen_.eraserEnabled;
    const int tool = pen_.tool;
    auto mark = [](QPushButton* button, bool selected) {
        {
            // Only a press of the control itself acts (see selectable()).
            const QSignalBlocker quiet(button);
            button->setChecked(selected);
        }
        // Restyling repolishes the control: only when what it shows flips.
        const QVariant shown = button->property(kShownSelectedProperty);
        if (shown.isValid() && shown.toBool() == selected) return;
        button->setProperty(kShownSelectedProperty, selected);
        tintSymbol(button, selected);
        button->setStyleSheet(
            selected ? QStringLiteral("QPushButton { background: palette(highlight); border-radius: 7px; }")
                     : QStringLiteral("QPushButton { background: transparent; border-radius: 7px; }"));
    };
    mark(boardModeButton_, mode_ == Mode::whiteboard);
    mark(pdfModeButton_, mode_ == Mode::pdf);
    mark(inkButton_, pen_.inkEnabled && !eraserOn);
    mark(eraserButton_, eraserOn);
    for (QPushButton* button : toolButtons_) mark(button, button->property("tag").toInt() == tool && !eraserOn);
    const QString wellStyle =
        QStringLiteral("QPushButton { background: %1; border: 1px solid rgba(0, 0, 0, 90); border-radius: 5px; }")
            .arg(QColor::fromRgb(static_cast<QRgb>(pen_.color)).name());
    // The well's style is replaced only when the colour changed, because setting a stylesheet
    // repolishes the widget.
    if (colorWell_->styleSheet() != wellStyle) colorWell_->setStyleSheet(wellStyle);
}

void AnnotationWorkspace::notifyStateChanged() {
    if (onStateChanged_) onStateChanged_(pen_);
}

// pen_ is updated before it is pushed to the surfaces. Turning ink off ends each surface's gesture
// in progress and turns the eraser off too. setEraserEnabled(false) does not turn ink back on, and
// it reports its own state change.
void AnnotationWorkspace::setInkEnabled(bool on) {
    pen_.inkEnabled = on;
    for (InkCanvas* canvas : bothCanvases(*pdfView_, *whiteboardView_)) {
        canvas->setPen(pen_);
        if (!on) canvas->finishInProgress();
    }
    if (!on && pen_.eraserEnabled) setEraserEnabled(false);
    describe(inkButton_, on ? workspaceText("Drawing is on") : workspaceText("Navigate without drawing"));
    statusLabel_->setText(on ? workspaceText("Ink enabled")
                             : workspaceText("Navigate mode — draw is off; scroll and pinch are available"));
    syncSidebarAppearance();
    focus(canvas());
    notifyStateChanged();
}

// Turning the eraser on while ink is off first turns ink on, and setInkEnabled reports its own
// change, so two reports follow. changed is read after that call, which never alters the eraser
// setting.
void AnnotationWorkspace::setEraserEnabled(bool on) {
    if (on && !pen_.inkEnabled) setInkEnabled(true);
    const bool changed = pen_.eraserEnabled != on;
    pen_.eraserEnabled = on;
    for (InkCanvas* canvas : bothCanvases(*pdfView_, *whiteboardView_)) {
        canvas->setPen(pen_);
        // The board ends its gesture at any eraser setting, the PDF view
        // only when the setting changes.
        if (changed || canvas == whiteboardView_) canvas->finishInProgress();
    }
    describe(eraserButton_, on ? workspaceText("Stroke eraser is on") : workspaceText("Stroke eraser"));
    statusLabel_->setText(on ? workspaceText("Stroke eraser enabled") : workspaceText("Pen enabled"));
    syncSidebarAppearance();
    focus(canvas());
    notifyStateChanged();
}

void AnnotationWorkspace::setPenColor(int rgb) {
    // Taken as unsigned: a negative value has bits above bit 23.
    if (static_cast<std::uint32_t>(rgb) > 0xFFFFFFu) return;
    pen_.color = rgb;
    const QColor color = QColor::fromRgb(static_cast<QRgb>(rgb));
    {
        // Blocking the dialog's signals keeps currentColorChanged from calling colorChanged, and
        // with it setPenColor, again.
        const QSignalBlocker quiet(colorDialog_);
        colorDialog_->setCurrentColor(color);
    }
    for (InkCanvas* canvas : bothCanvases(*pdfView_, *whiteboardView_)) canvas->setPenColor(color);
    syncSidebarAppearance();
    focus(canvas());
    notifyStateChanged();
}

// toRgb converts any colour spec to RGB before the channels are read. Red 1.0, green 0.231 and
// blue 0.188 round to 255, 59 and 48, which gives 0xFF3B30.
void AnnotationWorkspace::colorChanged() {
    const QColor color = colorDialog_->currentColor().toRgb();
    if (!color.isValid()) return;
    const int rgb = (static_cast<int>(std::lround(color.redF() * 255)) << 16) |
                    (static_cast<int>(std::lround(color.greenF() * 255)) << 8) |
                    static_cast<int>(std::lround(color.blueF() * 255));
    setPenColor(rgb);
}

// An unknown raw value changes nothing. Choosing a tool turns the eraser off and ink on, and each
// of those calls reports its own state change.
void AnnotationWorkspace::setPenTool(int raw) {
    const std::optional<AnnotationPenTool> tool = annotationPenToolFromRaw(raw);
    if (!tool) return;
    pen_.tool = rawValue(*tool);
    for (InkCanvas* canvas : bothCanvases(*pdfView_, *whiteboardView_)) canvas->setPen(pen_);
    if (pen_.eraserEnabled) setEraserEnabled(false);
    if (!pen_.inkEnabled) setInkEnabled(true);
    syncSidebarAppearance();
    focus(canvas());
    notifyStateChanged();
}

void AnnotationWorkspace::setPenWidth(double width) {
    // The range test is written as a negation because NaN fails every comparison and must be
    // rejected.
    if (!(width >= kMinimumPenWidth && width <= kMaximumPenWidth)) return;  // NaN too
    {
        // With signals blocked, moving the slider does not call widthChanged and so does not
        // re-enter this method.
        const QSignalBlocker quiet(widthSlider_);
        widthSlider_->setValue(static_cast<int>(std::lround(width * kSliderSteps)));
    }
    widthLabel_->setText(workspaceText("Width · %.1f pt", width));
    pen_.width = width;
    for (InkCanvas* canvas : bothCanvases(*pdfView_, *whiteboardView_)) canvas->setPen(pen_);
    focus(canvas());
    notifyStateChanged();
}

// The width is rounded to tenths of a point: slider value 237 gives 2.37, which becomes 2.4.
// setPenWidth then snaps the slider to 240.
void AnnotationWorkspace::widthChanged() {
    const double value = static_cast<double>(widthSlider_->value()) / kSliderSteps;
    setPenWidth(std::round(value * 10) / 10);
}

void AnnotationWorkspace::newWhiteboard() {
    whiteboardView_->newBoard();
    setMode(Mode::whiteboard);
}

void AnnotationWorkspace::selectWhiteboard() { setMode(Mode::whiteboard); }

// Without a document, the file dialog opens instead and the mode stays as it was.
// syncSidebarAppearance, which runs after this action, then clears the check that the click put on
// the PDF button.
void AnnotationWorkspace::selectPDF() {
    if (pdfView_->document())
        setMode(Mode::pdf);
    else
        openPDF();
}

void AnnotationWorkspace::toggleInk() { setInkEnabled(!pen_.inkEnabled); }

void AnnotationWorkspace::toggleEraser() { setEraserEnabled(!pen_.eraserEnabled); }

// Collapsing hides every view except the toggle. The sidebar's height changes as a result, so it
// is centred again.
void AnnotationWorkspace::toggleSidebar() {
    sidebarExpanded_ = !sidebarExpanded_;
    for (QWidget* view : sidebarContentViews_) view->setVisible(sidebarExpanded_);
    const QString label = sidebarExpanded_ ? workspaceText("Hide sidebar") : workspaceText("Show sidebar");
    setSymbol(sidebarToggleButton_, sidebarExpanded_ ? "sidebar.left" : "sidebar.right");
    describe(sidebarToggleButton_, label);
    placeSidebar(*sidebar_, *sidebar_->parentWidget());
}

// This works only in PDF mode. On the first page, updateControls has already disabled the Previous
// button.
void AnnotationWorkspace::previousPage() {
    if (mode_ != Mode::pdf) return;
    pdfView_->layout().goToPage(pdfView_->layout().currentPage() - 1);
    updateControls();
}

void AnnotationWorkspace::nextPage() {
    if (mode_ != Mode::pdf) return;
    pdfView_->layout().goToPage(pdfView_->layout().currentPage() + 1);
    updateControls();
}

// Undo acts on the history of the surface being shown; the other surface's history is left alone.
void AnnotationWorkspace::undo() {
    canvas().undoInk();
    updateControls();
}

void AnnotationWorkspace::redo() {
    canvas().redoInk();
    updateControls();
}

// Zoom in and zoom out use reciprocal factors, so one of each restores the scale unless a limit
// cut a step short.
void AnnotationWorkspace::zoomIn() {
    canvas().zoomBy(1.2);
    updateControls();
}

void AnnotationWorkspace::zoomOut() {
    canvas().zoomBy(1 / 1.2);
    updateControls();
}

// On the whiteboard, fitting means resetting its zoom. On a PDF, automatic scaling is turned back
// on.
void AnnotationWorkspace::fitPage() {
    if (mode_ == Mode::whiteboard) {
        whiteboardView_->resetZoom();
    } else if (pdfView_->document()) {
        pdfView_->layout().setAutoScales(true);
    }
    updateControls();
}

void AnnotationWorkspace::actualSize() {
    if (mode_ == Mode::whiteboard) {
        whiteboardView_->resetZoom();
    } else if (pdfView_->document()) {
        // 1.0 lies inside the layout's scale range, so the clamp leaves it at 1.0.
        pdfView_->layout().setScaleFactor(
            std::min(std::max(AnnotationPDFView::kMinimumScale, 1.0), AnnotationPDFView::kMaximumScale));
    }
    updateControls();
}

// The PDF view clears only the current page. Each surface returns whether anything was removed,
// and the status reports that result.
void AnnotationWorkspace::clearInk() {
    const bool removed = mode_ == Mode::whiteboard ? whiteboardView_->clear() : pdfView_->clearCurrentPage();
    statusLabel_->setText(removed ? workspaceText("Ink cleared — Undo is available")
                                  : workspaceText("No ink to clear"));
    updateControls();
}

void AnnotationWorkspace::showSidebarTutorial(QWidget* sender) { showPopover(sidebarTutorialPopover_, sender, false); }

void AnnotationWorkspace::showWidthControl(QWidget* sender) { showPopover(widthPopover_, sender, true); }

// The dialog is window-modal over the workspace and deletes itself when closed. The selected file
// is loaded only if the workspace still exists and the name is not empty.
void AnnotationWorkspace::openPDF() {
    auto* dialog = new QFileDialog(window_, workspaceText("Choose a PDF to annotate"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilter(QStringLiteral("PDF (*.pdf)"));
    QPointer<AnnotationWorkspace> self(this);
    QObject::connect(dialog, &QFileDialog::fileSelected, this, [self](const QString& file) {
        if (self && !file.isEmpty()) self->loadPDF(std::filesystem::path(file.toStdString()));
    });
    dialog->open();
}

// A locked file gets its own message, and any other opening error names the file. If
// replaceDocument declines, the current document, file and mode stay as they were; the file and
// mode change only after it accepts.
void AnnotationWorkspace::loadPDF(const std::filesystem::path& file) {
    auto opened = PdfInkDocument::open(QString::fromStdString(file.string()));
    if (const PdfOpenError* error = std::get_if<PdfOpenError>(&opened)) {
        if (*error == PdfOpenError::locked)
            fail(*statusLabel_, workspaceText("Password-protected PDF is locked"));
        else
            fail(*statusLabel_, workspaceText("Could not open: %@", file.filename().string()));
        return;
    }
    if (!unsavedInk_->replaceDocument(std::get<std::shared_ptr<PdfInkDocument>>(std::move(opened)))) return;
    currentDocumentURL_ = file;
    setMode(Mode::pdf);
    statusLabel_->setText(fileName(file));
    window_->setWindowTitle(workspaceText("%@ — Veltrane Annotation", file.filename().string()));
}

void AnnotationWorkspace::savePDF() {
    if (mode_ != Mode::pdf || !pdfView_->document()) return;
    // What is saved is the document shown now, even if another is opened
    // while the panel is up.
    std::shared_ptr<PdfInkDocument> document = pdfView_->document();
    QFileDialog* dialog = pdfSavePanel(window_, unsavedInk_->proposedSavePath());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<AnnotationWorkspace> self(this);
    // The lambda holds the document, so it lives until the panel answers. If the workspace is gone
    // by then, the document is saved directly, and a failure is reported on stderr with a beep.
    QObject::connect(dialog, &QFileDialog::fileSelected, this, [self, document](const QString& file) {
        if (file.isEmpty()) return;
        if (self) {
            self->unsavedInk_->save(document, file);
            focus(self->canvas());
            return;
        }
        QString detail;
        if (!document->save(file, &detail)) {
            std::fprintf(stderr, "veltrane: could not save the PDF %s: %s\n", qPrintable(file), qPrintable(detail));
            QApplication::beep();
        }
    });
    QObject::connect(dialog, &QFileDialog::rejected, this, [self] {
        if (self) focus(self->canvas());
    });
    dialog->open();
}

// A photo has no file, so the URL is cleared, and setMode shows the generic PDF title before this
// one replaces it.
void AnnotationWorkspace::importImage(const std::filesystem::path& file) {
    if (!unsavedInk_->replaceWithPhoto(file)) return;
    currentDocumentURL_.reset();
    setMode(Mode::pdf);
    statusLabel_->setText(workspaceText("Tablet photo"));
    window_->setWindowTitle(workspaceText("Tablet Photo — Veltrane Annotation"));
}

void AnnotationWorkspace::enforceAnnotationCursor() {
    if (!window_) return;
    // The widget under the cursor is looked up only inside the window. It counts as the canvas if
    // it is the shown surface's widget or a widget inside it.
    const QPoint local = window_->mapFromGlobal(QCursor::pos());
    QWidget* hit = window_->rect().contains(local) ? window_->childAt(local) : nullptr;
    QWidget& shown = canvas().canvasWidget();
    const bool overCanvas = hit && (hit == &shown || shown.isAncestorOf(hit));
    if (window_->isActiveWindow() && pen_.inkEnabled && overCanvas) {
        // Over no other override: one of another's on top is left to show,
        // and ours is not stacked again at each check.
        if (!QGuiApplication::overrideCursor()) QGuiApplication::setOverrideCursor(hiddenInkCursor());
    } else {
        showArrowCursor();
    }
}

// Wheel and key events from the device named kGestureDeviceName are swallowed while the window is
// the pointer target. A close the guard refuses is ignored, so the window stays open. Deactivation
// pops the hidden cursor. Size and layout changes of the canvas area re-place the sidebar. Every
// other event falls through to QObject::eventFilter and is delivered as usual.
bool AnnotationWorkspace::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease: {
            const QInputDevice* device = static_cast<QInputEvent*>(event)->device();
            if (device && device->name() == QLatin1String(kGestureDeviceName) && isPointerTarget()) return true;
            break;
        }
        case QEvent::Close:
            if (watched == window_.data()) {
                if (!unsavedInk_->mayDiscardInk()) {
                    event->ignore();
                    return true;
                }
                // "Don't Save": the document goes with its ink.
                if (unsavedInk_->hasUnsavedInk()) {
                    pdfView_->setDocument(nullptr);
                    currentDocumentURL_.reset();
                    // Re-applying the current mode refreshes the title, status and controls for a
                    // view left without a document.
                    setMode(mode_);
                }
            }
            break;
        case QEvent::ActivationChange:
            if (watched == window_.data()) {
                if (!window_->isActiveWindow()) showArrowCursor();
                // Every activation change reports pen_, whether the window gained or lost
                // activation.
                notifyStateChanged();
            }
            break;
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::LayoutRequest:
            if (watched == sidebar_->parentWidget()) placeSidebar(*sidebar_, *sidebar_->parentWidget());
            break;
        default: break;
    }
    return QObject::eventFilter(watched, event);
}

namespace {

// Rows follow kTutorialRows. Only the ink colour row is tinted with kSystemRed, and every other
// symbol gets the label colour. Pixmaps are rendered at the window's device pixel ratio so they
// stay sharp on high-density screens.
QFrame* tutorialPopover(QWidget* window) {
    QFrame* popover = popoverFrame(window);
    popover->setObjectName(QStringLiteral("SidebarTutorial"));
    auto* stack = new QVBoxLayout(popover);
    stack->setContentsMargins(12, 12, 12, 12);
    stack->setSpacing(6);
    auto* title = new QLabel(workspaceText("Sidebar icons"));
    QFont titleFont = title->font();
    titleFont.setPointSize(15);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    stack->addWidget(title);
    auto* subtitle = new QLabel(workspaceText("What each icon does"));
    QFont small = subtitle->font();
    small.setPointSize(11);
    subtitle->setFont(small);
    subtitle->setForegroundRole(QPalette::PlaceholderText);
    stack->addWidget(subtitle);
    auto* grid = new QGridLayout;
    grid->setVerticalSpacing(4);
    grid->setHorizontalSpacing(10);
    grid->setColumnMinimumWidth(0, 20);
    grid->setColumnMinimumWidth(1, 100);
    grid->setColumnMinimumWidth(2, 230);
    int row = 0;
    for (const TutorialRow& entry : kTutorialRows) {
        const QString name = workspaceText(entry.name);
        auto* image = new QLabel;
        const QColor tint = std::strcmp(entry.symbol, "circle.fill") == 0 ? kSystemRed : symbolLabelColor();
        image->setPixmap(workspaceSymbolPixmap(entry.symbol, 16, tint, window->devicePixelRatioF()));
        image->setFixedSize(20, 22);
        grid->addWidget(image, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
        auto* nameLabel = new QLabel(name);
        QFont nameFont = nameLabel->font();
        nameFont.setPointSize(12);
        nameFont.setWeight(QFont::Medium);
        nameLabel->setFont(nameFont);
        grid->addWidget(nameLabel, row, 1, Qt::AlignLeft | Qt::AlignVCenter);
        auto* description = new QLabel(workspaceText(entry.description));
        description->setFont(small);
        description->setForegroundRole(QPalette::PlaceholderText);
        grid->addWidget(description, row, 2, Qt::AlignLeft | Qt::AlignVCenter);
        grid->setRowMinimumHeight(row, 22);
        ++row;
    }
    stack->addLayout(grid);
    popover->resize(394, 390);
    return popover;
}

}  // namespace

}  // namespace veltrane::annotation
