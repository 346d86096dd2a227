#pragma once
// The board drawn into an opaque image at the view's pan and zoom (paper,
// grid and the finished strokes), so that a redisplay copies one image
// instead of drawing every segment, and each change draws only the region
// it touched.

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QPointF>
#include <QRect>
#include <QSize>

#include <cstddef>

#include "annotation/StrokeLayer.h"
#include "annotation/WhiteboardModel.h"
#include "annotation/WhiteboardStrokeIndex.h"

namespace veltrane::annotation {

// A line from `from` to `to` (device pixels) `width` wide with round caps,
// blended in `color` over `image` (premultiplied ARGB32 or RGB32; others
// are left alone). Each pixel's coverage comes from its centre's distance
// to the segment, so it is the round-capped line exactly, at a fraction of
// what a general stroker costs.
void drawRoundLine(QImage& image, QPointF from, QPointF to, double width, QColor color);

inline const QColor kWhiteboardPaper = QColor::fromRgbF(0.985f, 0.985f, 0.985f);
inline const QColor kWhiteboardGridLine = QColor::fromRgbF(0.62f, 0.72f, 0.80f, 0.28f);
inline constexpr double kWhiteboardGridSpacing = 18.0;     // world units at scale 1
inline constexpr double kWhiteboardMinimumGridGap = 10.0;  // view points

// The grid step in world units at `scale`: doubled until lines stand at
// least 10 view points apart, so their number stays bounded.
double whiteboardGridStep(double scale);

// A copy of `path` for a painter to stroke: what the painter keeps of a
// path it drew then goes with the copy, not with the stroke that lives on.
QPainterPath transientPath(const QPainterPath& path);

class WhiteboardImage {
public:
    // The board as shown at `pan` and `scale` in a view of `size` points at
    // `pixelRatio`: kept when nothing moved, shifted when only the pan moved
    // by whole pixels (the uncovered strips drawn), else drawn afresh with
    // only the strokes whose bounds meet the view. The new segments of
    // `active`, a pen or fountain stroke in progress, are drawn into it as
    // they come; the finished stroke then costs nothing more. A pencil or
    // marker stroke in progress (translucent, one path) goes into the live
    // layer instead, its new pieces only, for the view to show over this.
    const QImage& show(QPointF pan, double scale, QSize size, double pixelRatio, const WhiteboardStroke* active);
    // Takes in the board's finished strokes after a change: strokes added at
    // the end are drawn over the rest, anything else redraws the region it
    // touched. Returns the world area whose look changed.
    QRectF sync(const StrokeList& strokes);
    // A new board: nothing indexed, nothing drawn.
    void reset();

    const WhiteboardStrokeIndex& index() const { return index_; }
    // The pencil or marker stroke in progress, in the image's pixels.
    const StrokeLayer& liveLayer() const { return live_; }

private:
    QRect pixelsOf(const QRectF& world) const;
    void redraw(QRect region, const WhiteboardStroke* active);
    void scroll(int dx, int dy, const WhiteboardStroke* active);
    void drawGrid(QImage& target, QPoint at) const;
    void draw(QImage& target, QPoint at, const WhiteboardStroke& stroke, std::size_t from, std::size_t to) const;
    void drawLive(const WhiteboardStroke& stroke);

    QImage image_;
    bool valid_ = false;
    QPointF pan_;
    double scale_ = 1;
    double pixelRatio_ = 1;
    WhiteboardStrokeIndex index_;
    std::size_t liveSegments_ = 0;  // of the stroke in progress, in the image
    StrokeLayer live_;
};

}  // namespace veltrane::annotation
