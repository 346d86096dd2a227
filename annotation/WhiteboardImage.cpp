#include "annotation/WhiteboardImage.h"

#include <QPainter>
#include <QPainterPath>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <cstring>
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

const QImage& WhiteboardImage::show(QPointF pan, double scale, QSize size, double pixelRatio,
                                    const WhiteboardStroke* active) {
    const WhiteboardStroke* smoothed = active && !isSegmentedTool(active->tool) ? active : nullptr;
    if (smoothed) active = nullptr;
    if (!active) liveSegments_ = 0;
    const QSize pixels = (QSizeF(size) * pixelRatio).toSize();
    if (!valid_ || image_.size() != pixels || scale != scale_ || pixelRatio != pixelRatio_) {
        // Opaque: the view copies it rather than blending it.
        if (image_.size() != pixels) image_ = QImage(pixels, QImage::Format_RGB32);
        image_.setDevicePixelRatio(pixelRatio);
        valid_ = true;
        pan_ = pan;
        scale_ = scale;
        pixelRatio_ = pixelRatio;
        redraw(image_.rect(), active);
    } else if (pan != pan_) {
        // Whole pixels shift what is drawn; a fraction would blur it.
        const QPointF shift = (pan - pan_) * pixelRatio;
        const double dx = std::round(shift.x()), dy = std::round(shift.y());
        pan_ = pan;
        if (std::abs(dx - shift.x()) < 1e-6 && std::abs(dy - shift.y()) < 1e-6 && std::abs(dx) < image_.width() &&
            std::abs(dy) < image_.height()) {
            scroll(static_cast<int>(dx), static_cast<int>(dy), active);
        } else {
            redraw(image_.rect(), active);
        }
    }
    if (active) {
        if (liveSegments_ > active->segments.size()) liveSegments_ = 0;
        draw(image_, {}, *active, liveSegments_, active->segments.size());
        liveSegments_ = active->segments.size();
    }
    if (smoothed) {
        drawLive(*smoothed);
    } else if (!live_.empty()) {
        live_.clear();
    }
    return image_;
}

void WhiteboardImage::drawLive(const WhiteboardStroke& stroke) {
    if (stroke.segments.empty()) return;
    const WhiteboardSegment& segment = stroke.segments.front();
    QColor color = stroke.color;
    color.setAlphaF(static_cast<float>(segment.opacity));
    const double toPixels = scale_ * pixelRatio_;
    const QTransform mapping =
        QTransform::fromTranslate(pan_.x() * pixelRatio_, pan_.y() * pixelRatio_).scale(toPixels, toPixels);
    const QPainterPath& path = segment.path;
    const auto elements = static_cast<std::size_t>(path.elementCount());
    const QPen pen(color, segment.width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    // The layer is drawn again from the start under another pan or zoom (it
    // is emptied then), or for a path shorter than what it holds.
    if (live_.prepare(image_.size(), mapping, pen) && live_.drawnElements() > elements) {
        live_.clear();
        live_.prepare(image_.size(), mapping, pen);
    }
    if (live_.drawnElements() == elements) return;
    const int start = static_cast<int>(live_.pieceStart());
    live_.stroke(pathFrom(path, start), pathFrom(path, start, static_cast<int>(live_.drawnElements())), elements,
                 static_cast<std::size_t>(lastPieceStart(path)));
}

QRectF WhiteboardImage::sync(const StrokeList& strokes) {
    const WhiteboardStrokeIndex::Change change = index_.sync(strokes);
    const std::size_t live = std::exchange(liveSegments_, 0);
    // A pencil or marker stroke that was in progress is drawn below, whole,
    // like any stroke added.
    live_.clear();
    if (change.removed > 0 || change.inserted > 0) {
        if (valid_) redraw(pixelsOf(change.damage), nullptr);
        return change.damage;
    }
    if (change.appended == 0 || !valid_) return change.damage;
    // Added at the end: drawn over the rest. The stroke that was in progress
    // has its first `live` segments drawn already.
    const auto first = strokes.end() - static_cast<std::ptrdiff_t>(change.appended);
    if (live > 0 && change.appended == 1 && live <= (*first)->segments.size()) {
        const WhiteboardStroke& stroke = **first;
        draw(image_, {}, stroke, live, stroke.segments.size());
        // A segment ends at its point and starts at the one before.
        return inkBounds(std::span(stroke.points).subspan(std::min(live - 1, stroke.points.size())), stroke.maxWidth);
    }
    if (live > 0) {
        redraw(pixelsOf(change.damage), nullptr);
        return change.damage;
    }
    const QRectF shown = QRectF(QPointF(), QSizeF(image_.size()));
    for (auto stroke = first; stroke != strokes.end(); ++stroke) {
        if (pixelsOf((*stroke)->bounds).intersects(shown.toRect())) draw(image_, {}, **stroke, 0, (*stroke)->segments.size());
    }
    return change.damage;
}

void WhiteboardImage::reset() {
    index_.clear();
    live_.clear();
    liveSegments_ = 0;
    valid_ = false;
}

QRect WhiteboardImage::pixelsOf(const QRectF& world) const {
    if (world.isNull()) return {};
    const QRectF device(world.topLeft() * scale_ * pixelRatio_ + pan_ * pixelRatio_, world.size() * scale_ * pixelRatio_);
    // Far off the image (or beyond what an int holds) is nothing to draw.
    const QRectF clipped = device.intersected(QRectF(-2, -2, image_.width() + 4.0, image_.height() + 4.0));
    if (clipped.isEmpty()) return {};
    return clipped.toAlignedRect().adjusted(-1, -1, 1, 1) & image_.rect();
}

void WhiteboardImage::redraw(QRect region, const WhiteboardStroke* active) {
    region &= image_.rect();
    if (region.isEmpty()) return;
    // The region as an image of its own over the same pixels: whatever is
    // drawn into it stays within it.
    const qsizetype bytesPerLine = image_.bytesPerLine();
    QImage target(image_.bits() + region.y() * bytesPerLine + region.x() * 4, region.width(), region.height(),
                  bytesPerLine, image_.format());
    target.fill(kWhiteboardPaper);
    drawGrid(target, region.topLeft());
    // One pixel more: a line's antialiased edge reaches half a pixel out.
    const double toWorld = 1.0 / (scale_ * pixelRatio_);
    const QRectF world(QPointF(region.x() - 1, region.y() - 1) * toWorld - pan_ / scale_,
                       QSizeF(region.width() + 2, region.height() + 2) * toWorld);
    for (const WhiteboardStroke* stroke : index_.query(world)) draw(target, region.topLeft(), *stroke, 0, stroke->segments.size());
    if (active) draw(target, region.topLeft(), *active, 0, std::min(liveSegments_, active->segments.size()));
}

void WhiteboardImage::scroll(int dx, int dy, const WhiteboardStroke* active) {
    const int width = image_.width(), height = image_.height();
    const int count = width - std::abs(dx);
    const qsizetype bytesPerLine = image_.bytesPerLine();
    uchar* const bits = image_.bits();
    auto moveRow = [&](int to) {
        auto* row = reinterpret_cast<QRgb*>(bits + to * bytesPerLine);
        const auto* from = reinterpret_cast<const QRgb*>(bits + (to - dy) * bytesPerLine);
        std::memmove(row + std::max(dx, 0), from + std::max(-dx, 0), static_cast<std::size_t>(count) * sizeof(QRgb));
    };
    // Rows move away from where they are read, so no row is read after it
    // was overwritten.
    if (dy > 0) {
        for (int y = height - 1; y >= dy; --y) moveRow(y);
    } else {
        for (int y = 0; y < height + dy; ++y) moveRow(y);
    }
    if (dx != 0) redraw(dx > 0 ? QRect(0, 0, dx, height) : QRect(width + dx, 0, -dx, height), active);
    if (dy != 0) redraw(dy > 0 ? QRect(0, 0, width, dy) : QRect(0, height + dy, width, -dy), active);
}

void WhiteboardImage::drawGrid(QImage& target, QPoint at) const {
    const double step = whiteboardGridStep(scale_);
    const double left = (at.x() / pixelRatio_ - pan_.x()) / scale_;
    const double right = ((at.x() + target.width()) / pixelRatio_ - pan_.x()) / scale_;
    const double top = (at.y() / pixelRatio_ - pan_.y()) / scale_;
    const double bottom = ((at.y() + target.height()) / pixelRatio_ - pan_.y()) / scale_;
    // Hairlines one point wide whatever the zoom, blended straight into the
    // image: a painter strokes each as a general path, a hundred times slower.
    // Their pixels are those of the whole image, so that a region drawn on
    // its own matches the rest.
    const QRgb line = premultiplied(kWhiteboardGridLine, 1.0);
    const int width = target.width(), height = target.height();
    const auto [firstColumn, columns] = gridMultiples(left, right, step);
    for (int i = 0; i < columns; ++i) {
        auto [first, last] = hairlinePixels((firstColumn + i) * step * scale_ + pan_.x(), pixelRatio_, image_.width());
        first = std::max(first - at.x(), 0);
        last = std::min(last - at.x(), width - 1);
        for (int y = 0; y < height; ++y) {
            auto* row = reinterpret_cast<QRgb*>(target.scanLine(y));
            for (int x = first; x <= last; ++x) row[x] = blendOver(row[x], line, 256) | 0xff000000u;
        }
    }
    const auto [firstRow, rows] = gridMultiples(top, bottom, step);
    for (int i = 0; i < rows; ++i) {
        auto [first, last] = hairlinePixels((firstRow + i) * step * scale_ + pan_.y(), pixelRatio_, image_.height());
        first = std::max(first - at.y(), 0);
        last = std::min(last - at.y(), height - 1);
        for (int y = first; y <= last; ++y) {
            auto* row = reinterpret_cast<QRgb*>(target.scanLine(y));
            for (int x = 0; x < width; ++x) row[x] = blendOver(row[x], line, 256) | 0xff000000u;
        }
    }
}

void WhiteboardImage::draw(QImage& target, QPoint at, const WhiteboardStroke& stroke, std::size_t from,
                           std::size_t to) const {
    const double toPixels = scale_ * pixelRatio_;
    const QPointF offset = pan_ * pixelRatio_ - QPointF(at);
    if (isSegmentedTool(stroke.tool)) {
        for (std::size_t i = from; i < to; ++i) {
            const WhiteboardSegment& segment = stroke.segments[i];
            const QPainterPath& path = segment.path;
            if (path.elementCount() != 2) continue;
            QColor color = stroke.color;
            color.setAlphaF(static_cast<float>(segment.opacity));
            drawRoundLine(target, QPointF(path.elementAt(0)) * toPixels + offset,
                          QPointF(path.elementAt(1)) * toPixels + offset, segment.width * toPixels, color);
        }
        return;
    }
    if (from > 0 || to == 0) return;
    // The smoothed tools: one translucent path a stroke, few enough to leave
    // to the painter.
    QPainter painter(&target);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(offset);
    painter.scale(toPixels, toPixels);
    for (const WhiteboardSegment& segment : stroke.segments) {
        QColor color = stroke.color;
        color.setAlphaF(static_cast<float>(segment.opacity));
        painter.strokePath(transientPath(segment.path),
                           QPen(color, segment.width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    }
}

QPainterPath transientPath(const QPainterPath& path) {
    // A painted path keeps what the painter made of it for as long as the
    // path lives; a stroke's path lives with the board and is painted again
    // at every zoom, so the painter gets a copy of its own, and a changed
    // fill rule (which a stroke's outline ignores) makes it a real copy.
    QPainterPath copy = path;
    copy.setFillRule(path.fillRule() == Qt::OddEvenFill ? Qt::WindingFill : Qt::OddEvenFill);
    return copy;
}

}  // namespace veltrane::annotation
