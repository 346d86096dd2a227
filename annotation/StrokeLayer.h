#pragma once
// The coverage of one translucent stroke in progress, kept apart from the
// image it shows over. Each new piece of the stroke's path is stroked in the
// stroke's colour at full opacity together with the piece before it (so the
// joint between them is one outline, as in the whole path) and merged into
// the layer keeping each pixel's larger coverage: where pieces overlap (their
// round ends, a path crossing itself) nothing adds up. The layer then goes
// over the image at the stroke's opacity, which looks as the whole path
// stroked at once. A point costs its own piece, however long the stroke.

#include <QImage>
#include <QPainterPath>
#include <QPen>
#include <QRect>
#include <QSize>
#include <QTransform>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

class QPainter;

namespace veltrane::annotation {

// The elements of `path` from `from` up to `to` as a path of their own,
// starting where the element before them ends (both where an element
// begins, never inside a curve's data).
QPainterPath pathFrom(const QPainterPath& path, int from, int to = std::numeric_limits<int>::max());
// Where the last piece of `path` (a line, or a curve's three elements) begins.
int lastPieceStart(const QPainterPath& path);

class StrokeLayer {
public:
    // Readies the layer for pieces mapped by `toPixels` into `pixels`, drawn
    // with `pen` (its colour's alpha is the stroke's opacity, applied when
    // the layer is shown). True when that is what the layer already holds;
    // otherwise it is emptied and every piece must be drawn again.
    bool prepare(QSize pixels, const QTransform& toPixels, const QPen& pen);
    // How many of the path's elements the layer holds.
    std::size_t drawnElements() const { return drawn_; }
    // Where the next piece starts: the first element of the piece drawn last.
    std::size_t pieceStart() const { return pieceStart_; }
    // Adds `piece`, the path's elements from pieceStart() on (in the path's
    // coordinates), where `before` is the part of it the layer held already
    // (from pieceStart() up to drawnElements()); the layer then holds the
    // path's first `elements`, the last piece of them from `lastPieceStart`.
    // A path of a lone point is a round dot.
    void stroke(const QPainterPath& piece, const QPainterPath& before, std::size_t elements,
                std::size_t lastPieceStart);
    // Shows the layer's `source` pixels over `target` (the painter's
    // coordinates) at the stroke's opacity.
    void drawOver(QPainter& painter, const QRectF& target, const QRectF& source) const;
    // The stroke ended: what it covered is cleared, the image kept for the
    // next one.
    void clear();
    bool empty() const { return drawn_ == 0; }

    // Path elements stroked so far, all strokes together: what the growth of
    // strokes cost.
    std::uint64_t strokedElements() const { return strokedElements_; }

private:
    QImage image_;
    std::array<QRgb, 256> shades_{};  // the colour at each coverage, premultiplied
    QTransform toPixels_;
    QPen pen_;
    double opacity_ = 1;
    QRect used_;
    std::size_t drawn_ = 0;
    std::size_t pieceStart_ = 0;
    bool prepared_ = false;
    std::uint64_t strokedElements_ = 0;
};

}  // namespace veltrane::annotation
