#include "annotation/InfiniteWhiteboardView.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QTabletEvent>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <span>

#include "annotation/HiddenInkCursor.h"
#include "annotation/InkKeyCommand.h"

namespace veltrane::annotation {

namespace {

// The red the tablet's palette and the default pen call red.
const QColor kSystemRed = QColor::fromRgbF(1.0f, 0.231f, 0.188f);
// A wheel without pixel deltas reports eighths of a degree, 120 a notch;
// a notch pans 30 points.
constexpr double kPointsPerWheelUnit = 0.25;

// How many of a stroke's last points the newest piece of its drawing spans:
// a straight segment joins two, a smoothed step bends at the one between.
std::size_t newestPiecePoints(const WhiteboardStroke& stroke) { return isSegmentedTool(stroke.tool) ? 2 : 3; }

}  // namespace

InfiniteWhiteboardView::InfiniteWhiteboardView(QWidget* parent) : QWidget(parent), penColor_(kSystemRed) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
    setInkEnabled(true);
}

InfiniteWhiteboardView::~InfiniteWhiteboardView() = default;

void InfiniteWhiteboardView::setPenWidth(double width) {
    if (std::isfinite(width) && width >= 0) penWidth_ = width;
}

void InfiniteWhiteboardView::setInkEnabled(bool enabled) {
    inkEnabled_ = enabled;
    if (enabled) {
        setCursor(hiddenInkCursor());
    } else {
        unsetCursor();
    }
}

void InfiniteWhiteboardView::setPanOffset(QPointF offset) {
    if (!std::isfinite(offset.x()) || !std::isfinite(offset.y())) return;
    panOffset_ = offset;
    update();
}

void InfiniteWhiteboardView::setScaleFactor(double scale) {
    if (std::isnan(scale)) return;
    scaleFactor_ = std::clamp(scale, kMinimumScale, kMaximumScale);
    update();
}

AnnotationStrokeStyle InfiniteWhiteboardView::pressureAdjustedStyle(float pressure) const {
    return annotation::pressureAdjustedStyle(penTool_, penWidth_, pressure);
}

void InfiniteWhiteboardView::finishInProgress() {
    finishActiveStroke();
    finishErasure();
}

void InfiniteWhiteboardView::finishActiveStroke() {
    penCoalescingGuard_.end();
    if (!model_.finishActiveStroke()) return;
    strokesChanged();
    notifyHistoryChanged();
}

void InfiniteWhiteboardView::finishErasure() {
    penCoalescingGuard_.end();
    // The erased strokes left the board (and the image) as they were hit.
    if (model_.finishErasure()) notifyHistoryChanged();
}

void InfiniteWhiteboardView::undoInk() {
    // A gesture still open becomes its own change first, so undo takes back
    // what was just drawn and an erasure never compares against a stale board.
    finishActiveStroke();
    finishErasure();
    if (!model_.undo()) return;
    strokesChanged();
    notifyHistoryChanged();
}

void InfiniteWhiteboardView::redoInk() {
    finishActiveStroke();
    finishErasure();
    if (!model_.redo()) return;
    strokesChanged();
    notifyHistoryChanged();
}

bool InfiniteWhiteboardView::clear() {
    finishActiveStroke();
    finishErasure();
    if (!model_.clear()) return false;
    strokesChanged();
    notifyHistoryChanged();
    return true;
}

void InfiniteWhiteboardView::newBoard() {
    penCoalescingGuard_.end();
    model_.reset();
    image_.reset();
    panOffset_ = {0, 0};
    scaleFactor_ = 1.0;
    update();
    notifyHistoryChanged();
}

void InfiniteWhiteboardView::zoom(double factor, std::optional<QPointF> anchor) {
    if (!std::isfinite(factor) || factor <= 0) return;
    const QPointF at = anchor.value_or(QRectF(rect()).center());
    if (!std::isfinite(at.x()) || !std::isfinite(at.y())) return;
    const double scale = std::clamp(factor * scaleFactor_, kMinimumScale, kMaximumScale);
    const QPointF world = worldPoint(at);
    panOffset_ = at - world * scale;
    scaleFactor_ = scale;
    update();
    notifyHistoryChanged();
}

void InfiniteWhiteboardView::resetZoom() {
    panOffset_ = {0, 0};
    scaleFactor_ = 1.0;
    update();
    notifyHistoryChanged();
}

void InfiniteWhiteboardView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    const std::optional<WhiteboardStroke>& active = model_.activeStroke();
    // A pen or fountain stroke in progress is drawn into the image segment
    // by segment; a pencil or marker path (translucent, one path a stroke)
    // into the image's live layer, shown over it within the area painted.
    const QImage& board =
        image_.show(panOffset_, scaleFactor_, size(), devicePixelRatioF(), active ? &*active : nullptr);
    const double ratio = board.devicePixelRatio();
    for (const QRect& part : event->region()) {
        const QRectF source(QPointF(part.topLeft()) * ratio, QSizeF(part.size()) * ratio);
        painter.drawImage(QRectF(part), board, source);
        image_.liveLayer().drawOver(painter, QRectF(part), source);
    }
}

void InfiniteWhiteboardView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    // A mouse presses as hard as a pen can.
    pointerDown(*event, event->position(), 1.0f);
}

void InfiniteWhiteboardView::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(event);
    pointerDragged(event->position(), 1.0f);
}

void InfiniteWhiteboardView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    pointerUp(event->position(), 1.0f);
}

void InfiniteWhiteboardView::tabletEvent(QTabletEvent* event) {
    const float pressure = static_cast<float>(event->pressure());
    switch (event->type()) {
        case QEvent::TabletPress:
            if (event->button() == Qt::LeftButton) pointerDown(*event, event->position(), pressure);
            break;
        case QEvent::TabletMove:
            if (event->buttons() & Qt::LeftButton) pointerDragged(event->position(), pressure);
            break;
        case QEvent::TabletRelease:
            if (event->button() == Qt::LeftButton) pointerUp(event->position(), pressure);
            break;
        default: break;
    }
    // Taken here, so Qt makes no mouse events of it that would draw twice.
    event->accept();
}

void InfiniteWhiteboardView::wheelEvent(QWheelEvent* event) {
    const QPointF delta = event->pixelDelta().isNull() ? QPointF(event->angleDelta()) * kPointsPerWheelUnit
                                                       : QPointF(event->pixelDelta());
    panOffset_ += delta;
    update();
    event->accept();
}

void InfiniteWhiteboardView::keyPressEvent(QKeyEvent* event) {
    const std::optional<InkKeyCommand> command = inkKeyCommand(*event);
    if (!command) return QWidget::keyPressEvent(event);
    switch (*command) {
        case InkKeyCommand::undo: undoInk(); break;
        case InkKeyCommand::redo: redoInk(); break;
        case InkKeyCommand::zoomIn: zoom(kKeyZoomStep); break;
        case InkKeyCommand::zoomOut: zoom(1.0 / kKeyZoomStep); break;
        case InkKeyCommand::resetZoom: resetZoom(); break;
    }
    event->accept();
}

bool InfiniteWhiteboardView::event(QEvent* event) {
    if (event->type() == QEvent::NativeGesture) {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            zoom(std::max(gesture->value() + 1.0, 0.1), gesture->position());
            return true;
        }
    }
    return QWidget::event(event);
}

void InfiniteWhiteboardView::pointerDown(const QPointerEvent& event, QPointF position, float pressure) {
    if (!inkEnabled_) return;
    setFocus(Qt::MouseFocusReason);
    const QPointF world = worldPoint(position);
    finishActiveStroke();
    finishErasure();
    penCoalescingGuard_.begin(event, window());
    if (eraserEnabled_) {
        model_.beginErasure();
        eraseAt(world);
        return;
    }
    model_.beginStroke(world, pressureAdjustedStyle(pressure), penColor_, penTool_);
    const WhiteboardStroke& stroke = *model_.activeStroke();
    repaintWorld(inkBounds(stroke.points, stroke.maxWidth));
}

void InfiniteWhiteboardView::pointerDragged(QPointF position, float pressure) {
    if (!inkEnabled_) return;
    const QPointF world = worldPoint(position);
    if (eraserEnabled_) {
        // Also when the eraser came on in the middle of a stroke: the model
        // then finishes that stroke and opens an erasure, so undo sees both.
        eraseAt(world);
        return;
    }
    if (!model_.extendStroke(world, pressureAdjustedStyle(pressure))) return;
    // Only the newest piece is new on screen.
    const WhiteboardStroke& stroke = *model_.activeStroke();
    const std::span<const QPointF> points(stroke.points);
    repaintWorld(inkBounds(points.last(std::min(points.size(), newestPiecePoints(stroke))), stroke.maxWidth));
}

void InfiniteWhiteboardView::pointerUp(QPointF position, float pressure) {
    if (!inkEnabled_) return;
    if (eraserEnabled_) {
        eraseAt(worldPoint(position));
        finishErasure();
        return;
    }
    if (!model_.activeStroke()) return;
    pointerDragged(position, pressure);  // the release point counts
    finishActiveStroke();
}

void InfiniteWhiteboardView::eraseAt(QPointF world) {
    const std::size_t recorded = model_.undoChanges().size();
    model_.eraseAt(world, kEraserRadius / scaleFactor_);
    strokesChanged();
    if (model_.undoChanges().size() != recorded) notifyHistoryChanged();
}

void InfiniteWhiteboardView::strokesChanged() { repaintWorld(image_.sync(model_.strokes())); }

void InfiniteWhiteboardView::repaintWorld(const QRectF& world) {
    if (world.isNull()) return;
    const QRectF shown(world.topLeft() * scaleFactor_ + panOffset_, world.size() * scaleFactor_);
    // Beyond the view (or beyond what an int holds) there is nothing to paint.
    const QRectF visible = shown.intersected(QRectF(rect()).adjusted(-2, -2, 2, 2));
    if (visible.isEmpty()) return;
    // A pixel more each way for the antialiased edge.
    requestRepaint(visible.toAlignedRect().adjusted(-1, -1, 1, 1) & rect());
}

void InfiniteWhiteboardView::notifyHistoryChanged() {
    if (onHistoryChanged_) onHistoryChanged_();
}

}  // namespace veltrane::annotation
