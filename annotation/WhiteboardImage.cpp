#include "annotation/WhiteboardImage.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace veltrane::annotation {

namespace {

// Each byte of `pixel` times `factor` / 256 (factor 0…256), two channels a step.
inline QRgb scaledBytes(QRgb pixel, uint factor) {
    const uint redBlue = (((pixel & 0x00ff00ffu) * factor) >> 8) & 0x00ff00ffu;
    const uint alphaGreen = (((pixel >> 8) & 0x00ff00ffu) * factor) & 0xff00ff00u;
    return redBlue | alphaGreen;
}

// `source` (premultiplied) at `coverage` (0…256) over `under` (premultiplied).
inline QRgb blendOver(QRgb under, QRgb source, uint coverage) {
    const QRgb covered = scaledBytes(source, coverage);
    return covered + scaledBytes(under, 256 - qAlpha(covered));
}

QRgb premultiplied(QColor color, double strength) {
    QColor scaled = color;
    scaled.setAlphaF(static_cast<float>(color.alphaF() * strength));
    return qPremultiply(scaled.rgba());
}

// The device pixels (first, last) whose centres lie within a line one
// point wide centred on `at` (points), clipped to 0…limit − 1.
std::pair<int, int> hairlinePixels(double at, double pixelRatio, int limit) {
    const double clamped = std::clamp(at, -2.0, limit + 2.0);
    const int first = static_cast<int>(std::floor((clamped - 0.5) * pixelRatio - 0.5)) + 1;
    const int last = static_cast<int>(std::floor((clamped + 0.5) * pixelRatio - 0.5));
    return {std::max(first, 0), std::min(last, limit - 1)};
}

// The multiples of `step` from `low` to `high`, as (first, count); none when
// there would be more than a screen can show (a board panned so far away
// that its numbers lose their precision).
std::pair<double, int> gridMultiples(double low, double high, double step) {
    const double first = std::floor(low / step);
    const double count = std::floor(high / step) - first + 1;
    if (!(count >= 0 && count <= 100000)) return {0, 0};
    return {first, static_cast<int>(count)};
}

}  // namespace

void drawRoundLine(QImage& image, QPointF from, QPointF to, double width, QColor color) {
    // Beyond 1e18 points a line is not drawn at all (single precision below
    // would lose it anyway); NaN and infinity fail the same test.
    constexpr double kFarthest = 1e18;
    for (double value : {from.x(), from.y(), to.x(), to.y(), width}) {
        if (!(std::abs(value) < kFarthest)) return;
    }
    if (!(width > 0)) return;
    if (image.format() != QImage::Format_ARGB32_Premultiplied && image.format() != QImage::Format_RGB32) return;
    // Lines thinner than a pixel are drawn a pixel wide at their share of it.
    const float radius = static_cast<float>(std::max(width, 1.0) / 2.0);
    const float strength = static_cast<float>(std::min(width, 1.0));
    const float reach = radius + 0.5f;
    // Bounds clamped as doubles first: a line far off the image must not
    // overflow the conversion to pixel numbers.
    auto pixel = [](double at, int limit) {
        return static_cast<int>(std::clamp(at, -1.0, static_cast<double>(limit)));
    };
    const int left = std::max(0, pixel(std::floor(std::min(from.x(), to.x()) - reach), image.width()));
    const int right = std::min(image.width() - 1, pixel(std::ceil(std::max(from.x(), to.x()) + reach), image.width()));
    const int top = std::max(0, pixel(std::floor(std::min(from.y(), to.y()) - reach), image.height()));
    const int bottom =
        std::min(image.height() - 1, pixel(std::ceil(std::max(from.y(), to.y()) + reach), image.height()));
    if (left > right || top > bottom) return;

    const float ax = static_cast<float>(from.x()), ay = static_cast<float>(from.y());
    const float dx = static_cast<float>(to.x()) - ax, dy = static_cast<float>(to.y()) - ay;
    const float lengthSquared = dx * dx + dy * dy;
    const float inverseLengthSquared = lengthSquared > 0 ? 1.0f / lengthSquared : 0.0f;
    const float length = std::sqrt(lengthSquared);
    const float outsideSquared = reach * reach;
    const float inner = std::max(radius - 0.5f, 0.0f);
    const float insideSquared = inner * inner;
    const QRgb solid = premultiplied(color, strength);
    const bool opaque = qAlpha(solid) == 255;
    // An opaque image keeps every alpha byte at 255 whatever the rounding.
    const QRgb keepOpaque = image.hasAlphaChannel() ? 0u : 0xff000000u;
    // The capsule widened by half a pixel: its end discs and its long sides
    // (the short sides are diameters of the discs).
    const float end0[2] = {ax, ay};
    const float end1[2] = {ax + dx, ay + dy};
    const float nx = length > 0 ? -dy / length * reach : 0.0f, ny = length > 0 ? dx / length * reach : 0.0f;
    struct Side {
        float x, y, top, bottom, slope;  // x at y, the rows it spans, dx per row
    };
    Side sides[2];
    int sideCount = 0;
    if (std::abs(dy) > 1e-6f) {
        for (const float sign : {1.0f, -1.0f}) {
            const float x0 = ax + sign * nx, y0 = ay + sign * ny;
            sides[sideCount++] = {x0, y0, std::min(y0, y0 + dy), std::max(y0, y0 + dy), dx / dy};
        }
    }
    uchar* const bits = image.bits();
    const qsizetype bytesPerLine = image.bytesPerLine();
    for (int y = top; y <= bottom; ++y) {
        const float qy = static_cast<float>(y) + 0.5f - ay;
        // The row meets the (convex) widened capsule in one run of pixels:
        // from its end discs and the long sides between them.
        const float py = qy + ay;
        float low = std::numeric_limits<float>::max(), high = std::numeric_limits<float>::lowest();
        auto extend = [&](float x) {
            low = std::min(low, x);
            high = std::max(high, x);
        };
        for (const float* centre : {end0, end1}) {
            const float h = outsideSquared - (py - centre[1]) * (py - centre[1]);
            if (h < 0) continue;
            const float half = std::sqrt(h);
            extend(centre[0] - half);
            extend(centre[0] + half);
        }
        for (int i = 0; i < sideCount; ++i) {
            const Side& side = sides[i];
            if (py >= side.top && py <= side.bottom) extend(side.x + (py - side.y) * side.slope);
        }
        if (low > high) continue;
        const float leftEdge = static_cast<float>(left) - 1.0f, rightEdge = static_cast<float>(right) + 1.0f;
        const int rowLeft = std::max(left, static_cast<int>(std::ceil(std::clamp(low - 0.5f, leftEdge, rightEdge))));
        const int rowRight =
            std::min(right, static_cast<int>(std::floor(std::clamp(high - 0.5f, leftEdge, rightEdge))));
        auto* row = reinterpret_cast<QRgb*>(bits + y * bytesPerLine);
        for (int x = rowLeft; x <= rowRight; ++x) {
            const float px = static_cast<float>(x) + 0.5f - ax;
            const float t = std::clamp((px * dx + qy * dy) * inverseLengthSquared, 0.0f, 1.0f);
            const float ex = px - t * dx, ey = qy - t * dy;
            const float distanceSquared = ex * ex + ey * ey;
            if (distanceSquared >= outsideSquared) continue;
            if (opaque && distanceSquared <= insideSquared) {
                row[x] = solid;
                continue;
            }
            const float coverage = std::min(reach - std::sqrt(distanceSquared), 1.0f);
            row[x] = blendOver(row[x], solid, static_cast<uint>(coverage * 256.0f + 0.5f)) | keepOpaque;
        }
    }
}

double whiteboardGridStep(double scale) {
    double step = kWhiteboardGridSpacing;
    if (!(scale > 0)) return step;
    while (step * scale < kWhiteboardMinimumGridGap) step *= 2;
    return step;
}

const QImage& WhiteboardImage::update(const std::vector<WhiteboardStroke>& strokes, std::uint64_t revision, QPointF pan,
                                      double scale, QSize size, double pixelRatio) {
    const QSize pixels = (QSizeF(size) * pixelRatio).toSize();
    const bool same = valid_ && revision == revision_ && pan == pan_ && scale == scale_ && pixelRatio == pixelRatio_ &&
                      image_.size() == pixels && drawn_ <= strokes.size();
    if (!same) {
        // Opaque: the view copies it rather than blending it.
        if (image_.size() != pixels) image_ = QImage(pixels, QImage::Format_RGB32);
        image_.setDevicePixelRatio(pixelRatio);
        valid_ = true;
        revision_ = revision;
        pan_ = pan;
        scale_ = scale;
        pixelRatio_ = pixelRatio;
        drawn_ = 0;
        image_.fill(kWhiteboardPaper);
        drawGrid(size);
    }
    for (; drawn_ < strokes.size(); ++drawn_) draw(strokes[drawn_]);
    return image_;
}

void WhiteboardImage::drawGrid(QSize size) {
    const double step = whiteboardGridStep(scale_);
    const double left = -pan_.x() / scale_;
    const double right = (size.width() - pan_.x()) / scale_;
    const double top = -pan_.y() / scale_;
    const double bottom = (size.height() - pan_.y()) / scale_;
    // Hairlines one point wide whatever the zoom, blended straight into the
    // image: a painter strokes each as a general path, a hundred times slower.
    const QRgb line = premultiplied(kWhiteboardGridLine, 1.0);
    const int width = image_.width(), height = image_.height();
    const auto [firstColumn, columns] = gridMultiples(left, right, step);
    for (int i = 0; i < columns; ++i) {
        const auto [first, last] = hairlinePixels((firstColumn + i) * step * scale_ + pan_.x(), pixelRatio_, width);
        for (int y = 0; y < height; ++y) {
            auto* row = reinterpret_cast<QRgb*>(image_.scanLine(y));
            for (int x = first; x <= last; ++x) row[x] = blendOver(row[x], line, 256) | 0xff000000u;
        }
    }
    const auto [firstRow, rows] = gridMultiples(top, bottom, step);
    for (int i = 0; i < rows; ++i) {
        const auto [first, last] = hairlinePixels((firstRow + i) * step * scale_ + pan_.y(), pixelRatio_, height);
        for (int y = first; y <= last; ++y) {
            auto* row = reinterpret_cast<QRgb*>(image_.scanLine(y));
            for (int x = 0; x < width; ++x) row[x] = blendOver(row[x], line, 256) | 0xff000000u;
        }
    }
}

void WhiteboardImage::draw(const WhiteboardStroke& stroke) {
    const double toPixels = scale_ * pixelRatio_;
    const QPointF offset = pan_ * pixelRatio_;
    if (isSegmentedTool(stroke.tool)) {
        for (const WhiteboardSegment& segment : stroke.segments) {
            const QPainterPath& path = segment.path;
            if (path.elementCount() != 2) continue;
            QColor color = stroke.color;
            color.setAlphaF(static_cast<float>(segment.opacity));
            drawRoundLine(image_, QPointF(path.elementAt(0)) * toPixels + offset,
                          QPointF(path.elementAt(1)) * toPixels + offset, segment.width * toPixels, color);
        }
        return;
    }
    // The smoothed tools: one translucent path a stroke, few enough to leave
    // to the painter.
    QPainter painter(&image_);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(pan_);
    painter.scale(scale_, scale_);
    for (const WhiteboardSegment& segment : stroke.segments) {
        QColor color = stroke.color;
        color.setAlphaF(static_cast<float>(segment.opacity));
        painter.strokePath(segment.path, QPen(color, segment.width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    }
}

}  // namespace veltrane::annotation
