#pragma once
// The board drawn once into an opaque image at the view's pan and zoom
// (paper, grid and the finished strokes), so that a redisplay copies one
// image instead of drawing every segment, and a finished stroke is added
// without drawing the others again.

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QSize>

#include <cstdint>
#include <vector>

#include "annotation/WhiteboardModel.h"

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

class WhiteboardImage {
public:
    // Brings the image up to `strokes` as shown at `pan` and `scale` in a
    // view of `size` points at `pixelRatio`: only the strokes appended since
    // the last call when nothing else changed (same `revision`), else all.
    const QImage& update(const std::vector<WhiteboardStroke>& strokes, std::uint64_t revision, QPointF pan,
                         double scale, QSize size, double pixelRatio);
    // Forgets the image (the next update draws everything).
    void invalidate() { valid_ = false; }

private:
    void drawGrid(QSize size);
    void draw(const WhiteboardStroke& stroke);

    QImage image_;
    bool valid_ = false;
    std::uint64_t revision_ = 0;
    std::size_t drawn_ = 0;  // strokes in the image
    QPointF pan_;
    double scale_ = 1;
    double pixelRatio_ = 1;
};

}  // namespace veltrane::annotation
