/*
 * Shows a PDF document in a scrolling Qt view and lets a pen, tablet or mouse draw and erase ink
 * on its pages. Mouse and tablet input both go through pointerEvent, which starts, extends and
 * finishes a stroke or erasure on one page and records each finished one in inkHistory_ as an undo
 * step. The nested Canvas offers that drawing, undo and zoom to the workspace. layout_ places and
 * scales pages through the ScrollBars adapter, and painter_ is told of each ink change so only the
 * touched area repaints. documentGeneration_ grows with each document, and held page indices are
 * checked against it before use.
 */
#include "annotation/AnnotationPDFView.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPaintEvent>
#include <QScrollBar>
#include <QTabletEvent>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "annotation/HiddenInkCursor.h"
#include "annotation/InkCanvas.h"
#include "annotation/InkKeyCommand.h"
#include "annotation/StrokeSmoothing.h"
#include "l10n/Localizer.h"

namespace veltrane::annotation {

namespace {

// The default pen color, set in the constructor.
const QColor kPdfViewSystemRed = QColor::fromRgbF(1.0f, 0.231f, 0.188f);
// Steps shorter than this (page units) are the pen resting, not moving.
constexpr double kMinimumInkStep = 0.001;
// How far, in page units along each axis, a segmented tool's first line runs from the pen-down
// point, so a tap without movement still leaves a visible mark.
constexpr double kInkDotOffset = 0.01;

// A page taken while the document of `generation` was shown is gone once
// another is shown.
bool pageAlive(const std::shared_ptr<PdfInkDocument>& document, std::uint64_t shownGeneration,
               std::optional<int> page, std::uint64_t generation) {
    // False for a page index taken under an earlier document, one outside the page range, or when
    // there is no page or no document; page 5 of a 5-page document is dead.
    return page && document && generation == shownGeneration && *page >= 0 && *page < document->pageCount();
}

// An unset callback is skipped.
void notify(const std::function<void()>& callback) {
    if (callback) callback();
}

// Copies the elements of the live path not yet copied (from `synced` on)
// into the annotation's last path, as far as they are complete.
void syncActivePath(const std::optional<QPainterPath>& activePath, const InkAnnotationPtr& annotation, int& synced) {
    if (!activePath || !annotation || annotation->paths.empty()) return;
    InkPath& path = annotation->paths.back();
    const QPainterPath& source = *activePath;
    // Resuming at `synced` copies each element only once across calls.
    int i = synced;
    for (; i < source.elementCount(); ++i) {
        const QPainterPath::Element element = source.elementAt(i);
        if (element.isMoveTo()) {
            path.push_back({InkElement::Kind::move, inkPoint(element), {}, {}});
        } else if (element.isLineTo()) {
            path.push_back({InkElement::Kind::line, inkPoint(element), {}, {}});
        } else if (element.isCurveTo()) {
            if (i + 2 >= source.elementCount()) break;  // its data elements are not there yet
            // Qt keeps a curve as the curveTo element holding the first control point, then two
            // data elements with the second control point and the end point; the InkElement takes
            // the end point first, then both controls in order.
            path.push_back({InkElement::Kind::cubic, inkPoint(source.elementAt(i + 2)), inkPoint(element),
                            inkPoint(source.elementAt(i + 1))});
            i += 2;
        }
    }
    // After a break, `synced` stays on the unfinished curve, so the next call copies it whole once
    // its data elements exist.
    synced = i;
}

// The view's scroll bars as its layout sees them.
class ScrollBars final : public PdfPageLayout::ScrollArea {
public:
    explicit ScrollBars(QAbstractScrollArea& area) : area_(area) {}

    QSize viewportSize() const override { return area_.viewport()->size(); }
    int value(Qt::Orientation orientation) const override { return bar(orientation).value(); }
    int minimum(Qt::Orientation orientation) const override { return bar(orientation).minimum(); }
    int maximum(Qt::Orientation orientation) const override { return bar(orientation).maximum(); }
    void setValue(Qt::Orientation orientation, int value) override { bar(orientation).setValue(value); }
    // The minimum is always 0; a page step of one viewport extent makes a click in the trough
    // scroll one screenful, and the vertical arrows move 20 pixels.
    void setRange(Qt::Orientation orientation, int maximum) override {
        const QSize shown = viewportSize();
        QScrollBar& scrollBar = bar(orientation);
        scrollBar.setRange(0, maximum);
        scrollBar.setPageStep(orientation == Qt::Horizontal ? shown.width() : shown.height());
        if (orientation == Qt::Vertical) scrollBar.setSingleStep(20);
    }
    void update() override { area_.viewport()->update(); }

private:
    QScrollBar& bar(Qt::Orientation orientation) const {
        return *(orientation == Qt::Horizontal ? area_.horizontalScrollBar() : area_.verticalScrollBar());
    }

    QAbstractScrollArea& area_;
};

}  // namespace

// What the workspace asks of the view as its drawing surface.
class AnnotationPDFView::Canvas final : public InkCanvas {
public:
    explicit Canvas(AnnotationPDFView& view) : view_(view) {}

    QWidget& canvasWidget() override { return view_; }
    void setPen(const AnnotationPenState& pen) override { applyPen(view_, pen); }
    void setPenColor(QColor color) override { view_.setPenColor(color); }
    // Ends the stroke and the erasure in progress, each an undo step.
    void finishInProgress() override {
        view_.finishActiveInk(true);
        view_.finishErasure(true);
    }
    bool canUndo() const override { return view_.inkHistory_.canUndo(); }
    bool canRedo() const override { return view_.inkHistory_.canRedo(); }
    void undoInk() override { step(&InkHistory::undo, &InkHistory::nextUndo); }
    void redoInk() override { step(&InkHistory::redo, &InkHistory::nextRedo); }
    void zoomBy(double factor) override { view_.zoom(factor); }
    void setOnHistoryChanged(std::function<void()> callback) override {
        view_.setOnHistoryChanged(std::move(callback));
    }

private:
    // Peeks at the change about to be undone or redone, applies it against the shown document's
    // pages, then tells the history listener and repaints the page it touched; nothing happens
    // when there is no such change or the move fails.
    void step(bool (InkHistory::*move)(const InkHistory::PageLookup&),
              const InkChange* (InkHistory::*next)() const) {
        // The history is emptied with each new document, so its pages are
        // this one's.
        const InkHistory::PageLookup shownPages = [this](int page) {
            // Passing the current generation twice leaves only the document and page-range checks.
            return pageAlive(view_.document_, view_.documentGeneration_, page, view_.documentGeneration_)
                       ? &view_.document_->ink(page)
                       : nullptr;
        };
        const InkChange* change = (view_.inkHistory_.*next)();
        if (!change) return;
        // Copied before the move, which updates the history that holds `change`.
        const int page = change->page;
        const std::vector<InkAnnotationPtr> touched = change->annotations;
        if (!(view_.inkHistory_.*move)(shownPages)) return;
        notify(view_.onHistoryChanged_);
        view_.showInkChange(page, touched);
    }

    AnnotationPDFView& view_;
};

// layout_ works through the ScrollBars adapter and painter_ through layout_, so each is handed the
// one built before it.
AnnotationPDFView::AnnotationPDFView(QWidget* parent)
    : QAbstractScrollArea(parent),
      penColor_(kPdfViewSystemRed),
      scrollBars_(std::make_unique<ScrollBars>(*this)),
      layout_(*scrollBars_),
      painter_(layout_),
      canvas_(std::make_unique<Canvas>(*this)) {
    setFocusPolicy(Qt::StrongFocus);
    // The view paints every pixel of the viewport itself, so Qt need not erase it before each
    // paint.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    // Ink starts enabled, which also hides the cursor over the viewport.
    setInkEnabled(true);
    // However the view scrolls (a bar, the wheel, a drag, a move of the
    // layout's own), the current page follows.
    for (QScrollBar* bar : {horizontalScrollBar(), verticalScrollBar()}) {
        connect(bar, &QAbstractSlider::valueChanged, this, [this] {
            layout_.updateCurrentPage();
            viewport()->update();
        });
    }
}

AnnotationPDFView::~AnnotationPDFView() = default;

InkCanvas& AnnotationPDFView::canvas() { return *canvas_; }

void AnnotationPDFView::setDocument(std::shared_ptr<PdfInkDocument> document) {
    // Finishes and forgets the old document's ink state and undo steps while that document is
    // still set.
    resetInkHistory();
    document_ = std::move(document);
    // Makes every page index held from the previous document fail pageAlive.
    ++documentGeneration_;
    // A null document leaves zero pages to paint.
    painter_.reset(document_ ? document_->pageCount() : 0);
    layout_.setDocument(document_.get());
    viewport()->update();
}

void AnnotationPDFView::setPenWidth(double width) {
    // NaN, infinite and negative widths are ignored and the previous width kept; zero is accepted.
    if (std::isfinite(width) && width >= 0) penWidth_ = width;
}

void AnnotationPDFView::setInkEnabled(bool enabled) {
    inkEnabled_ = enabled;
    if (enabled) {
        viewport()->setCursor(hiddenInkCursor());
    } else {
        viewport()->unsetCursor();
    }
}

std::optional<QUuid> AnnotationPDFView::strokeID(const InkAnnotationPtr& annotation) const {
    const Stroke* stroke = annotation ? strokeOf(*annotation) : nullptr;
    if (!stroke) return std::nullopt;
    return stroke->id;
}

const AnnotationPDFView::Stroke* AnnotationPDFView::strokeOf(const InkAnnotation& annotation) const {
    // `stroke` is a 1-based index into strokeIDs_, with 0 meaning none: an annotation numbered 3
    // while only two strokes are known gets nullptr.
    if (annotation.stroke == 0 || annotation.stroke > strokeIDs_.size()) return nullptr;
    const Stroke& stroke = strokeIDs_[annotation.stroke - 1];
    // Only this document's strokes are numbered here.
    const bool member = std::any_of(stroke.members.begin(), stroke.members.end(),
                                    [&](const InkAnnotationPtr& ink) { return ink.get() == &annotation; });
    return member ? &stroke : nullptr;
}

AnnotationStrokeStyle AnnotationPDFView::pressureAdjustedStyle(float pressure) const {
    return annotation::pressureAdjustedStyle(penTool_, penWidth_, pressure);
}

void AnnotationPDFView::zoom(double factor) {
    if (!document_ || !std::isfinite(factor) || factor <= 0) return;
    layout_.scaleBy(factor, std::nullopt);
}

// ---- ink ----

void AnnotationPDFView::startInkAnnotation(int page, AnnotationStrokeStyle style) {
    // Adds an annotation to the page in the current pen color and the given style and makes it the
    // one that grows.
    auto ink = std::make_shared<InkAnnotation>();
    ink->color = {penColor_.redF(), penColor_.greenF(), penColor_.blueF()};
    ink->opacity = style.opacity;
    ink->width = style.width;
    document_->ink(page).push_back(ink);
    // Every annotation of one pen-down shares currentStrokeID_: the first adds a Stroke entry and
    // the rest join it; with two strokes known, the first gets number 3 and so do the later ones.
    if (currentStrokeID_) {
        if (strokeIDs_.empty() || strokeIDs_.back().id != *currentStrokeID_)
            strokeIDs_.push_back({*currentStrokeID_, {}});
        ink->stroke = static_cast<std::uint32_t>(strokeIDs_.size());
        strokeIDs_.back().members.push_back(ink);
    }
    activeAnnotation_ = ink;
    activeStrokeAnnotations_.push_back(ink);
}

void AnnotationPDFView::finishActiveInk(bool registerUndo) {
    // Ends the coalescing guard begun at pen-down.
    penCoalescingGuard_.end();
    if (activePath_) {
        // Smoothing ends, then the remaining path elements are copied and shown, before the live
        // layer is merged into the page.
        finishSmoothedStroke(*activePath_, activePoints_);
        syncActivePathShown();
        // Out of its layer, into the page's image with the rest of the ink.
        viewport()->update(painter_.endLiveInk());
    }
    // An undo step only when something was drawn and the page still belongs to the shown document.
    if (registerUndo && !activeStrokeAnnotations_.empty() &&
        pageAlive(document_, documentGeneration_, activePage_, activePageGeneration_)) {
        this->registerUndo(activeStrokeAnnotations_, *activePage_, false, "Ink Stroke");
        notify(onHistoryChanged_);
    }
    // All stroke state is dropped, so the next pen-down starts clean and drags without an active
    // page are ignored.
    activeAnnotation_.reset();
    activeStrokeAnnotations_.clear();
    currentStrokeID_.reset();
    activePage_.reset();
    lastPagePoint_.reset();
    activePath_.reset();
    activePathSynced_ = 0;
    activePoints_.clear();
}

void AnnotationPDFView::finishErasure(bool registerUndo) {
    penCoalescingGuard_.end();
    // Everything removed since pen-down becomes one undo step that, with restoresPresence true,
    // brings it back.
    if (registerUndo && !erasedAnnotations_.empty() &&
        pageAlive(document_, documentGeneration_, activeErasurePage_, activeErasureGeneration_)) {
        this->registerUndo(erasedAnnotations_, *activeErasurePage_, true, "Erase Ink");
        notify(onHistoryChanged_);
    }
    activeErasurePage_.reset();
    erasedAnnotations_.clear();
}

void AnnotationPDFView::registerUndo(std::vector<InkAnnotationPtr> annotations, int page, bool restoresPresence,
                                     const char* name) {
    // restoresPresence is true for erasures and page clears and false for strokes; the undo name
    // is localized.
    inkHistory_.record({std::move(annotations), page, restoresPresence, l10n::L(name)});
}

void AnnotationPDFView::eraseInk(int page, InkPoint point) {
    // The eraser keeps its on-screen size: at a scale factor of 2 it reaches half as far in page
    // units.
    const double radius = kEraserRadius / layout_.scaleFactor();
    PageInk& ink = document_->ink(page);
    // Only ink whose bounds come within the eraser's reach can be hit: the
    // page's index finds it without looking at the rest of the page.
    std::unordered_set<const InkAnnotation*> erased;
    for (const InkAnnotation* annotation :
         painter_.inkNear(page, ink, QRectF(point.x - radius, point.y - radius, 2 * radius, 2 * radius))) {
        if (!inkAnnotationIntersects(*annotation, point, radius)) continue;
        erased.insert(annotation);
        // The rest of its stroke goes with it.
        if (const Stroke* stroke = strokeOf(*annotation))
            for (const InkAnnotationPtr& member : stroke->members) erased.insert(member.get());
    }
    if (erased.empty()) return;
    // Removed annotations join erasedAnnotations_ in page order; only those added by this call are
    // repainted.
    const std::size_t before = erasedAnnotations_.size();
    std::erase_if(ink, [&](const InkAnnotationPtr& annotation) {
        const bool erase = erased.contains(annotation.get());
        if (erase) erasedAnnotations_.push_back(annotation);
        return erase;
    });
    showInkChange(page, {erasedAnnotations_.begin() + static_cast<std::ptrdiff_t>(before), erasedAnnotations_.end()});
}

void AnnotationPDFView::showInkChange(int page, const std::vector<InkAnnotationPtr>& annotations) {
    viewport()->update(painter_.inkChanged(page, annotations));
}

void AnnotationPDFView::syncActivePathShown() {
    if (!activeAnnotation_ || activeAnnotation_->paths.empty()) return;
    // The path's length before copying limits the repaint bounds to the elements just added.
    const std::size_t before = activeAnnotation_->paths.back().size();
    syncActivePath(activePath_, activeAnnotation_, activePathSynced_);
    // Elements are still copied for a dead page, but nothing is repainted.
    if (!pageAlive(document_, documentGeneration_, activePage_, activePageGeneration_)) return;
    const QRectF grown = inkPathBounds(activeAnnotation_->paths.back(), before, activeAnnotation_->width);
    viewport()->update(painter_.liveInkGrew(grown));
}

bool AnnotationPDFView::clearCurrentPage() {
    const int page = layout_.currentPage();
    if (!document_ || page < 0) return false;
    PageInk& ink = document_->ink(page);
    if (ink.empty()) return false;
    // Moved out and then cleared, so the page's vector is reliably empty whatever the move left in
    // it.
    std::vector<InkAnnotationPtr> removed = std::move(ink);
    ink.clear();
    showInkChange(page, removed);
    // Undoing puts the whole page's ink back.
    registerUndo(std::move(removed), page, true, "Clear Page Ink");
    notify(onHistoryChanged_);
    return true;
}

void AnnotationPDFView::resetInkHistory() {
    // The stroke in progress ends without an undo step, since the history is about to be emptied;
    // erasure state is dropped the same way.
    finishActiveInk(false);
    penCoalescingGuard_.end();
    activeErasurePage_.reset();
    erasedAnnotations_.clear();
    inkHistory_.removeAllActions();
    // Stroke numbers index this list, so they restart with it; strokeOf then rejects numbers kept
    // by older annotations.
    strokeIDs_.clear();
    notify(onHistoryChanged_);
}

// ---- pointer ----

void AnnotationPDFView::pointerEvent(Pointer phase, const QPointerEvent& event, QPointF position, float pressure) {
    if (phase == Pointer::down) {
        // A press off every page, or with no document, starts a scroll drag instead of ink.
        const std::optional<int> page = document_ ? layout_.pageAt(position, true) : std::nullopt;
        if (!page) {
            scrollDragFrom_ = position.toPoint();
            return;
        }
        setFocus(Qt::MouseFocusReason);
        const InkPoint point = layout_.pagePoint(*page, position);
        // Any stroke still open becomes its own undo step before a new one starts.
        finishActiveInk(true);
        if (eraserEnabled_) {
            // A previous erasure ends as its own undo step, and this one begins by erasing at the
            // press point.
            finishErasure(true);
            penCoalescingGuard_.begin(event, window());
            activeErasurePage_ = *page;
            activeErasureGeneration_ = documentGeneration_;
            eraseInk(*page, point);
            return;
        }
        penCoalescingGuard_.begin(event, window());
        activePage_ = *page;
        activePageGeneration_ = documentGeneration_;
        lastPagePoint_ = qtPoint(point);
        activeStrokeAnnotations_.clear();
        // A fresh id groups the annotations this press creates into one stroke for erasing.
        currentStrokeID_ = QUuid::createUuid();
        startInkAnnotation(*page, pressureAdjustedStyle(pressure));
        // Smoothed tools grow one path per stroke; segmented tools add a new annotation for each
        // movement.
        if (!isSegmentedTool(penTool_)) {
            activePath_.emplace();
            activePath_->moveTo(qtPoint(point));
            activeAnnotation_->paths.emplace_back();
            // Translucent and one path: drawn piece by piece in a layer of
            // its own until it is finished.
            painter_.beginLiveInk(*page, activeAnnotation_);
            activePathSynced_ = 0;
            activePoints_ = {qtPoint(point)};
            syncActivePathShown();
        } else {
            // A short diagonal line, so a tap alone shows a dot.
            activeAnnotation_->paths.push_back(
                {{InkElement::Kind::move, point, {}, {}},
                 {InkElement::Kind::line, {point.x + kInkDotOffset, point.y + kInkDotOffset}, {}, {}}});
            showInkChange(*page, {activeAnnotation_});
        }
        return;
    }
    // A drag, or a release, whose position counts as a drag before the
    // stroke or erasure ends.
    if (eraserEnabled_) {
        // A drag after the erasure's document was replaced does nothing.
        if (!pageAlive(document_, documentGeneration_, activeErasurePage_, activeErasureGeneration_)) return;
        eraseInk(*activeErasurePage_, layout_.pagePoint(*activeErasurePage_, position));
        if (phase == Pointer::up) finishErasure(true);
        return;
    }
    if (!pageAlive(document_, documentGeneration_, activePage_, activePageGeneration_)) return;
    const QPointF point = qtPoint(layout_.pagePoint(*activePage_, position));
    // Movement of at most kMinimumInkStep in page units adds nothing, so a still pen does not pile
    // up points.
    const bool resting =
        lastPagePoint_ && std::hypot(point.x() - lastPagePoint_->x(), point.y() - lastPagePoint_->y()) <= kMinimumInkStep;
    // Without a last point, this position only becomes the start of the next segment.
    if (!lastPagePoint_) {
        lastPagePoint_ = point;
    } else if (!resting) {
        const AnnotationStrokeStyle style = pressureAdjustedStyle(pressure);
        if (activePath_) {
            appendSmoothedStrokePoint(point, *activePath_, activePoints_);
            activePoints_.push_back(point);
            syncActivePathShown();
        } else {
            // Each segment is its own annotation in the style of its pressure, so a segmented
            // stroke's width follows the pen; all share the stroke's id.
            startInkAnnotation(*activePage_, style);
            activeAnnotation_->paths.push_back({{InkElement::Kind::move, inkPoint(*lastPagePoint_), {}, {}},
                                                {InkElement::Kind::line, inkPoint(point), {}, {}}});
            showInkChange(*activePage_, {activeAnnotation_});
        }
        lastPagePoint_ = point;
    }
    // A release still adds its last point before the stroke ends.
    if (phase == Pointer::up) finishActiveInk(true);
}

void AnnotationPDFView::mousePressEvent(QMouseEvent* event) {
    // Other buttons keep the base class behavior.
    if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mousePressEvent(event);
    if (!inkEnabled_) {
        scrollDragFrom_ = event->position().toPoint();
        return;
    }
    // A mouse presses as hard as a pen can.
    pointerEvent(Pointer::down, *event, event->position(), 1.0f);
}

void AnnotationPDFView::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) return QAbstractScrollArea::mouseMoveEvent(event);
    if (scrollDragFrom_) {
        // The content follows the pointer: moving 30 pixels down lowers the vertical value by 30.
        const QPoint delta = event->position().toPoint() - *scrollDragFrom_;
        horizontalScrollBar()->setValue(horizontalScrollBar()->value() - delta.x());
        verticalScrollBar()->setValue(verticalScrollBar()->value() - delta.y());
        scrollDragFrom_ = event->position().toPoint();
        return;
    }
    if (inkEnabled_) pointerEvent(Pointer::dragged, *event, event->position(), 1.0f);
}

void AnnotationPDFView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mouseReleaseEvent(event);
    if (scrollDragFrom_) {
        scrollDragFrom_.reset();
        return;
    }
    if (inkEnabled_) pointerEvent(Pointer::up, *event, event->position(), 1.0f);
}

bool AnnotationPDFView::viewportEvent(QEvent* event) {
    switch (event->type()) {
        case QEvent::TabletPress:
        case QEvent::TabletMove:
        case QEvent::TabletRelease: {
            auto* tablet = static_cast<QTabletEvent*>(event);
            if (!inkEnabled_) {
                // Ignored, so Qt makes the mouse events a plain viewer takes.
                tablet->ignore();
                return false;
            }
            const float pressure = static_cast<float>(tablet->pressure());
            if (event->type() == QEvent::TabletPress && tablet->button() == Qt::LeftButton) {
                pointerEvent(Pointer::down, *tablet, tablet->position(), pressure);
            } else if (event->type() == QEvent::TabletMove && (tablet->buttons() & Qt::LeftButton)) {
                if (scrollDragFrom_) {
                    // A tablet drag that began as a scroll drag is replayed as a left-button mouse
                    // move, so scrolling runs through the same code.
                    QMouseEvent move(QEvent::MouseMove, tablet->position(), tablet->globalPosition(), Qt::NoButton,
                                     Qt::LeftButton, Qt::NoModifier);
                    mouseMoveEvent(&move);
                } else {
                    pointerEvent(Pointer::dragged, *tablet, tablet->position(), pressure);
                }
            } else if (event->type() == QEvent::TabletRelease && tablet->button() == Qt::LeftButton) {
                if (scrollDragFrom_) {
                    scrollDragFrom_.reset();
                } else {
                    pointerEvent(Pointer::up, *tablet, tablet->position(), pressure);
                }
            }
            // Taken here, so Qt makes no mouse events of it that would draw twice.
            tablet->accept();
            return true;
        }
        case QEvent::NativeGesture: {
            auto* gesture = static_cast<QNativeGestureEvent*>(event);
            // Other gestures, or any gesture with no document, go to the base class.
            if (gesture->gestureType() != Qt::ZoomNativeGesture || !document_) break;
            // The gesture value is a change around 0, so 1 is added to make a factor: 0.05 zooms
            // to 105%, and anything at or below -0.9 is held at 0.1 so the scale never flips or
            // vanishes.
            layout_.scaleBy(std::max(gesture->value() + 1.0, 0.1), gesture->position());
            return true;
        }
        case QEvent::Resize: {
            // The base class handles the resize first; then pages are laid out for the new size
            // and the current page recomputed.
            const bool taken = QAbstractScrollArea::viewportEvent(event);
            layout_.relayout();
            layout_.updateCurrentPage();
            return taken;
        }
        default: break;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void AnnotationPDFView::keyPressEvent(QKeyEvent* event) {
    const std::optional<InkKeyCommand> command = inkKeyCommand(*event);
    // Keys that are not ink commands go to the base class.
    if (!command) return QAbstractScrollArea::keyPressEvent(event);
    switch (*command) {
        case InkKeyCommand::undo: canvas_->undoInk(); break;
        case InkKeyCommand::redo: canvas_->redoInk(); break;
        case InkKeyCommand::zoomIn: zoom(kKeyZoomStep); break;
        case InkKeyCommand::zoomOut: zoom(1.0 / kKeyZoomStep); break;
        case InkKeyCommand::resetZoom:
            // Resetting zoom returns the layout to its automatic scale.
            if (document_) layout_.setAutoScales(true);
            break;
    }
    event->accept();
}

// All drawing is done by painter_, limited to the damaged rectangle.
void AnnotationPDFView::paintEvent(QPaintEvent* event) { painter_.paint(*viewport(), event->rect(), document_, *this); }

}  // namespace veltrane::annotation
