/*
 * Keeps the board's finished strokes, the one stroke being drawn and any open erasure, and turns
 * each finished gesture into one entry of an undo list. Recording a new entry empties the redo
 * list. A gesture opens with beginStroke or beginErasure, grows with extendStroke or eraseAt, and
 * closes with finishActiveStroke or finishErasure. Undo, redo, clear and each begin close whatever
 * is open first, so no unrecorded change sits beneath a history step. Finished strokes are shared
 * pointers, so the board and every history entry hold the same stroke objects.
 */
#include "annotation/WhiteboardModel.h"

#include <algorithm>
#include <cmath>

#include "annotation/StrokeSmoothing.h"

namespace veltrane::annotation {

namespace {

// Points closer than this to the last one add nothing but work.
constexpr double kMinimumStep = 0.001;

// A two-element path (move, then line), which the image draws for pen and fountain only when a
// path has exactly two elements.
QPainterPath lineSegmentPath(QPointF from, QPointF to) {
    QPainterPath path(from);
    path.lineTo(to);
    return path;
}

// The projection parameter t is clamped to 0…1 to stay on the segment. For example, p (2,1), a
// (0,0) and b (4,0) give t 0.5, nearest (2,0) and distance 1; a zero-length segment is measured to
// a.
double distanceToSegment(QPointF p, QPointF a, QPointF b) {
    const QPointF ab = b - a;
    const double lengthSquared = QPointF::dotProduct(ab, ab);
    if (lengthSquared == 0) return std::hypot(p.x() - a.x(), p.y() - a.y());
    const double t = std::clamp(QPointF::dotProduct(p - a, ab) / lengthSquared, 0.0, 1.0);
    const QPointF nearest = a + t * ab;
    return std::hypot(p.x() - nearest.x(), p.y() - nearest.y());
}

}  // namespace

QRectF inkBounds(std::span<const QPointF> points, double width) {
    if (points.empty()) return {};
    // Seeded from the first point rather than infinities, so a single point yields a zero-size
    // rectangle before the margin is added.
    double left = points[0].x(), right = left, top = points[0].y(), bottom = top;
    for (const QPointF& point : points) {
        left = std::min(left, point.x());
        right = std::max(right, point.x());
        top = std::min(top, point.y());
        bottom = std::max(bottom, point.y());
    }
    // The pen's dot segment reaches 0.01 past its point.
    const double margin = width / 2.0 + 0.02;
    return QRectF(QPointF(left, top), QPointF(right, bottom)).adjusted(-margin, -margin, margin, margin);
}

bool eraserHits(const WhiteboardStroke& stroke, QPointF point, double radius) {
    // maxWidth is used throughout, so a stroke of varying width is tested as if it were its widest
    // everywhere.
    const double reach = radius + stroke.maxWidth / 2.0;
    const auto& points = stroke.points;
    if (points.empty()) return false;
    // A single point has no segment, so it is tested as a disc.
    if (points.size() == 1) return std::hypot(point.x() - points[0].x(), point.y() - points[0].y()) <= reach;
    for (std::size_t i = 1; i < points.size(); ++i) {
        if (distanceToSegment(point, points[i - 1], points[i]) <= reach) return true;
    }
    return false;
}

void WhiteboardModel::beginStroke(QPointF point, AnnotationStrokeStyle style, QColor color, AnnotationPenTool tool) {
    finishErasure();
    finishActiveStroke();
    // Pen and fountain start with a tiny line so that round caps show a dot
    // at once; the smoothed tools start with a point that the curve extends.
    const QPointF end = isSegmentedTool(tool) ? point + QPointF(0.01, 0.01) : point;
    WhiteboardStroke stroke;
    stroke.segments.push_back({lineSegmentPath(point, end), style.width, style.opacity});
    stroke.color = color;
    stroke.tool = tool;
    stroke.points.push_back(point);
    stroke.maxWidth = style.width;
    activeStroke_ = std::move(stroke);
}

bool WhiteboardModel::extendStroke(QPointF point, AnnotationStrokeStyle style) {
    if (!activeStroke_) return false;
    WhiteboardStroke& stroke = *activeStroke_;
    const QPointF last = stroke.points.back();
    // Rejected before anything changes, so a false return leaves segments, points and maxWidth as
    // they were.
    if (std::hypot(point.x() - last.x(), point.y() - last.y()) <= kMinimumStep) return false;
    if (isSegmentedTool(stroke.tool)) {
        stroke.segments.push_back({lineSegmentPath(last, point), style.width, style.opacity});
    } else {
        // Smoothed tools grow the one path in segments.front(), while points still records every
        // accepted position.
        appendSmoothedStrokePoint(point, stroke.segments.front().path, stroke.points);
    }
    stroke.points.push_back(point);
    stroke.maxWidth = std::max(stroke.maxWidth, style.width);
    return true;
}

bool WhiteboardModel::finishActiveStroke() {
    if (!activeStroke_) return false;
    // Moved, not copied; activeStroke_ is reset right after, because a moved-from optional still
    // holds a value.
    auto stroke = std::make_shared<WhiteboardStroke>(std::move(*activeStroke_));
    activeStroke_.reset();
    if (!isSegmentedTool(stroke->tool)) finishSmoothedStroke(stroke->segments.front().path, stroke->points);
    // Bounds come from the points only, after any smoothing has finished the path.
    stroke->bounds = inkBounds(stroke->points, stroke->maxWidth);
    // Serials rise with each finished stroke, which keeps every stroke list in ascending order.
    stroke->serial = nextSerial_++;
    strokes_.push_back(stroke);
    record(StrokeChange{std::move(stroke)});
    return true;
}

void WhiteboardModel::beginErasure() {
    finishActiveStroke();
    finishErasure();
    // A snapshot whose size finishErasure compares against strokes_ to tell whether anything was
    // removed.
    erasureStartStrokes_ = strokes_;
}

void WhiteboardModel::eraseAt(QPointF point, double radius) {
    if (!erasureStartStrokes_) beginErasure();
    // A stroke's bounds already hold half its width, so the eraser's own
    // reach is all they need besides.
    std::erase_if(strokes_, [&](const SharedStroke& stroke) {
        const QRectF& bounds = stroke->bounds;
        // Quick rejection by the bounds grown by the radius; a null bounds rectangle skips this
        // and goes straight to the exact test.
        if (!bounds.isNull() && (point.x() + radius < bounds.left() || point.x() - radius > bounds.right() ||
                                 point.y() + radius < bounds.top() || point.y() - radius > bounds.bottom())) {
            return false;
        }
        return eraserHits(*stroke, point, radius);
    });
}

bool WhiteboardModel::finishErasure() {
    if (!erasureStartStrokes_) return false;
    StrokeList before = std::move(*erasureStartStrokes_);
    erasureStartStrokes_.reset();
    // An erasure only removes, so an unchanged count means nothing was hit.
    if (before.size() == strokes_.size()) return false;
    record(EraseChange{std::move(before), strokes_});
    return true;
}

bool WhiteboardModel::undo() {
    finishActiveStroke();
    finishErasure();
    if (undoChanges_.empty()) return false;
    HistoryChange change = std::move(undoChanges_.back());
    undoChanges_.pop_back();
    if (std::holds_alternative<StrokeChange>(change)) {
        // Removes the last stroke, the position a StrokeChange's stroke held when it was recorded.
        if (!strokes_.empty()) strokes_.pop_back();
    } else if (auto* cleared = std::get_if<ClearChange>(&change)) {
        strokes_ = cleared->cleared;
    } else {
        strokes_ = std::get<EraseChange>(change).before;
    }
    redoChanges_.push_back(std::move(change));
    return true;
}

bool WhiteboardModel::redo() {
    finishActiveStroke();
    finishErasure();
    if (redoChanges_.empty()) return false;
    HistoryChange change = std::move(redoChanges_.back());
    redoChanges_.pop_back();
    if (auto* added = std::get_if<StrokeChange>(&change)) {
        strokes_.push_back(added->stroke);
    } else if (std::holds_alternative<ClearChange>(change)) {
        strokes_.clear();
    } else {
        strokes_ = std::get<EraseChange>(change).after;
    }
    undoChanges_.push_back(std::move(change));
    return true;
}

bool WhiteboardModel::clear() {
    finishActiveStroke();
    finishErasure();
    if (strokes_.empty()) return false;
    // strokes_ is moved into the change, then cleared so the moved-from vector is known to be
    // empty.
    record(ClearChange{std::move(strokes_)});
    strokes_.clear();
    return true;
}

void WhiteboardModel::reset() {
    // nextSerial_ is left as it is, so serials keep rising across boards.
    strokes_.clear();
    activeStroke_.reset();
    erasureStartStrokes_.reset();
    undoChanges_.clear();
    redoChanges_.clear();
}

void WhiteboardModel::record(HistoryChange change) {
    undoChanges_.push_back(std::move(change));
    // Any new change drops the redo steps, since they followed a state that can no longer be
    // reached.
    redoChanges_.clear();
}

}  // namespace veltrane::annotation
