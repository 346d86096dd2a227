#pragma once
// Midpoint smoothing: the drawn line runs through the midpoints between pen
// samples and bends at the samples, so it trails the pen by half a step.

#include <QPainterPath>
#include <QPointF>

#include <span>

namespace veltrane::annotation {

// Extends `path` by one step towards `point`; `accepted` are the points taken
// so far (the caller appends `point` to them afterwards).
void appendSmoothedStrokePoint(QPointF point, QPainterPath& path, std::span<const QPointF> accepted);

// Closes `path` at the last of `points`. A single point becomes a line of
// about 0.014 so that round caps leave a dot.
void finishSmoothedStroke(QPainterPath& path, std::span<const QPointF> points);

}  // namespace veltrane::annotation
