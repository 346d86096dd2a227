#include "annotation/StrokeSmoothing.h"

namespace veltrane::annotation {

namespace {

QPointF midpointOf(QPointF a, QPointF b) { return (a + b) / 2.0; }

// The quadratic from the path's current point `from` to `to` bending at
// `control`, written as the cubic that traces the same curve.
void quadraticAsCubic(QPainterPath& path, QPointF from, QPointF control, QPointF to) {
    path.cubicTo(from + 2.0 / 3.0 * (control - from), to + 2.0 / 3.0 * (control - to), to);
}

}  // namespace

void appendSmoothedStrokePoint(QPointF point, QPainterPath& path, std::span<const QPointF> accepted) {
    const std::size_t n = accepted.size();
    if (n == 0) {
        path.moveTo(point);
        return;
    }
    const QPointF last = accepted[n - 1];
    const QPointF from = n >= 2 ? midpointOf(accepted[n - 2], last) : last;
    quadraticAsCubic(path, from, last, midpointOf(last, point));
}

void finishSmoothedStroke(QPainterPath& path, std::span<const QPointF> points) {
    const std::size_t n = points.size();
    if (n == 0) return;
    const QPointF last = points[n - 1];
    if (n == 1) {
        path.lineTo(last + QPointF(0.01, 0.01));
        return;
    }
    const QPointF from = midpointOf(points[n - 2], last);
    path.cubicTo(from + 2.0 / 3.0 * (last - from), last, last);
}

}  // namespace veltrane::annotation
