#include "annotation/StrokeLayer.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace veltrane::annotation {

QPainterPath pathFrom(const QPainterPath& path, int from, int to) {
    QPainterPath piece;
    const int count = std::min(path.elementCount(), to);
    if (from >= count) return piece;
    if (from > 0) piece.moveTo(QPointF(path.elementAt(from - 1)));
    for (int i = std::max(from, 0); i < count; ++i) {
        const QPainterPath::Element element = path.elementAt(i);
        if (element.isMoveTo()) {
            piece.moveTo(QPointF(element));
        } else if (element.isLineTo()) {
            piece.lineTo(QPointF(element));
        } else if (element.isCurveTo() && i + 2 < count) {
            piece.cubicTo(QPointF(element), QPointF(path.elementAt(i + 1)), QPointF(path.elementAt(i + 2)));
            i += 2;
        }
    }
    return piece;
}

int lastPieceStart(const QPainterPath& path) {
    const int count = path.elementCount();
    // A curve is three elements: its first control point and two of data.
    if (count >= 3 && path.elementAt(count - 1).type == QPainterPath::CurveToDataElement) return count - 3;
    return std::max(count - 1, 0);
}

bool StrokeLayer::prepare(QSize pixels, const QTransform& toPixels, const QPen& pen) {
    QPen opaque = pen;
    QColor color = pen.color();
    color.setAlphaF(1.0f);
    opaque.setColor(color);
    if (prepared_ && image_.size() == pixels && toPixels_ == toPixels && pen_ == opaque) return true;
    clear();
    if (image_.size() != pixels) {
        image_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        image_.fill(Qt::transparent);
    }
    toPixels_ = toPixels;
    pen_ = opaque;
    for (std::size_t alpha = 0; alpha < shades_.size(); ++alpha) {
        color.setAlpha(static_cast<int>(alpha));
        shades_[alpha] = qPremultiply(color.rgba());
    }
    opacity_ = pen.color().alphaF();
    prepared_ = true;
    return false;
}

namespace {

// `path` stroked with `pen` through `toPixels` into `area`: each pixel's
// alpha is its coverage. A lone point is a round dot.
QImage coverage(const QPainterPath& path, const QPen& pen, const QTransform& toPixels, const QRect& area) {
    QImage pixels(area.size(), QImage::Format_ARGB32_Premultiplied);
    pixels.fill(Qt::transparent);
    if (path.isEmpty()) return pixels;
    QPainter painter(&pixels);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setTransform(toPixels * QTransform::fromTranslate(-area.x(), -area.y()));
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    if (path.elementCount() == 1) {
        painter.drawPoint(QPointF(path.elementAt(0)));
    } else {
        painter.drawPath(path);
    }
    return pixels;
}

}  // namespace

void StrokeLayer::stroke(const QPainterPath& piece, const QPainterPath& before, std::size_t elements,
                         std::size_t lastPieceStart) {
    pieceStart_ = std::min(lastPieceStart, elements);
    drawn_ = elements;
    if (piece.isEmpty() || image_.isNull()) return;
    strokedElements_ += static_cast<std::uint64_t>(piece.elementCount() + before.elementCount());
    // Half the width (a hairline's pixel), and a pixel for the antialiased edge.
    const double reach = std::max(pen_.widthF() * std::sqrt(std::abs(toPixels_.determinant())), 1.0) / 2.0 + 1.0;
    const QRect area =
        toPixels_.mapRect(piece.controlPointRect()).adjusted(-reach, -reach, reach, reach).toAlignedRect() &
        image_.rect();
    if (area.isEmpty()) return;
    // What the piece adds to the one before it, each stroked whole with
    // their joint, is added to the layer: the joint counts once, and other
    // parts of the path sharing a pixel (lying side by side) add up as in
    // one outline; a pixel is full at most.
    const QImage joined = coverage(piece, pen_, toPixels_, area);
    const QImage earlier = coverage(before, pen_, toPixels_, area);
    for (int y = 0; y < area.height(); ++y) {
        const auto* added = reinterpret_cast<const QRgb*>(joined.constScanLine(y));
        const auto* had = reinterpret_cast<const QRgb*>(earlier.constScanLine(y));
        auto* to = reinterpret_cast<QRgb*>(image_.scanLine(area.y() + y)) + area.x();
        for (int x = 0; x < area.width(); ++x) {
            const int more = qAlpha(added[x]) - qAlpha(had[x]);
            if (more > 0) to[x] = shades_[static_cast<std::size_t>(std::min(255, qAlpha(to[x]) + more))];
        }
    }
    used_ |= area;
}

void StrokeLayer::drawOver(QPainter& painter, const QRectF& target, const QRectF& source) const {
    if (drawn_ == 0 || used_.isEmpty()) return;
    const double opacity = painter.opacity();
    painter.setOpacity(opacity * opacity_);
    painter.drawImage(target, image_, source);
    painter.setOpacity(opacity);
}

void StrokeLayer::clear() {
    if (!used_.isEmpty()) {
        QPainter painter(&image_);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(used_, Qt::transparent);
    }
    used_ = {};
    drawn_ = 0;
    pieceStart_ = 0;
    prepared_ = false;
}

}  // namespace veltrane::annotation
