/*
 * Draws the document's pages into the viewport, each from a cached rendering with its ink drawn
 * over a copy of it. Each page in view keeps the rendering, the inked copy and a stale region of
 * copy pixels that need their ink again. The inkChanged overloads mark pixels stale, and paint
 * calls repairInk, which restores only stale pixels from the rendering and draws over them the ink
 * that the page's PdfInkIndex finds near them. A stroke in progress lives between beginLiveInk and
 * endLiveInk in a separate layer drawn over the page; when it ends it is drawn into the inked copy
 * and announced to the index. reset must size the per-page lists for the document before paint or
 * any ink call uses them.
 */
#include "annotation/PdfPagePainter.h"

#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QTransform>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "annotation/PdfInkDocument.h"
#include "annotation/PdfPageLayout.h"

namespace veltrane::annotation {

namespace {

// A page is never rendered larger than an image can be.
constexpr int kMostRenderedSide = 16384;
const QColor kPdfViewBackground = QColor::fromRgbF(0.16f, 0.16f, 0.16f);

// The elements of `path` from `from` on, starting where the one before ends.
QPainterPath painterPathOf(const InkPath& path, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    QPainterPath painterPath;
    // Moving first to the previous element's end lets a part of a path continue from where the
    // earlier part stops; from 3 and to 5 give elements 3 and 4 only.
    if (from > 0 && from <= path.size()) painterPath.moveTo(qtPoint(path[from - 1].to));
    for (std::size_t i = from; i < std::min(to, path.size()); ++i) {
        const InkElement& element = path[i];
        switch (element.kind) {
            case InkElement::Kind::move: painterPath.moveTo(qtPoint(element.to)); break;
            case InkElement::Kind::line: painterPath.lineTo(qtPoint(element.to)); break;
            case InkElement::Kind::cubic:
                painterPath.cubicTo(qtPoint(element.control1), qtPoint(element.control2), qtPoint(element.to));
                break;
        }
    }
    return painterPath;
}

QPen inkPen(const InkAnnotation& ink) {
    QColor color = QColor::fromRgbF(static_cast<float>(ink.color.red), static_cast<float>(ink.color.green),
                                    static_cast<float>(ink.color.blue));
    // Opacity becomes the pen's alpha, so ink drawn twice over the same pixels would blend twice.
    color.setAlphaF(static_cast<float>(ink.opacity));
    return QPen(color, ink.width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

void drawInk(QPainter& painter, const InkAnnotation& ink) {
    painter.setPen(inkPen(ink));
    for (const InkPath& path : ink.paths) {
        if (path.size() == 1) {
            painter.drawPoint(qtPoint(path.front().to));  // a lone point is a round dot
        } else {
            painter.drawPath(painterPathOf(path));
        }
    }
}

}  // namespace

void PdfPagePainter::reset(int pageCount) {
    wholeDocumentAsked_ = false;
    // Every page gets an empty image and a new index, so nothing from an earlier document carries
    // over.
    pageImages_.assign(static_cast<std::size_t>(pageCount), {});
    inkIndexes_.clear();
    inkIndexes_.resize(static_cast<std::size_t>(pageCount));
    livePage_ = -1;
    liveInk_.reset();
    live_.clear();
}

QRectF PdfPagePainter::imagePlace(const PageImage& cached, const QRectF& rect) {
    // Drawn at its own size where that is the page's (a plain copy of
    // pixels); a page rendered smaller than it shows (one too large to
    // render whole) is stretched over its place.
    const QSizeF natural = QSizeF(cached.inked.size()) / cached.ratio;
    // A 600×800 page at ratio 2 has a 1200×1600 image whose natural size matches, so it is drawn
    // unscaled; an image cut to 16384 pixels has a smaller natural size and is stretched.
    return natural.toSize() == rect.size().toSize() ? QRectF(rect.topLeft(), natural) : rect;
}

QTransform PdfPagePainter::viewToPixels(const PageImage& cached, const QRectF& rect) {
    const QRectF place = imagePlace(cached, rect);
    // Viewport pixels to inked-image pixels: shifted by the place's corner, then scaled by image
    // pixels per view pixel, which is 2 at a device ratio of 2.
    return QTransform::fromTranslate(-place.left(), -place.top()) *
           QTransform::fromScale(cached.inked.width() / place.width(), cached.inked.height() / place.height());
}

std::uint64_t PdfPagePainter::inkTestedCount() const {
    std::uint64_t tested = 0;
    for (const PdfInkIndex& index : inkIndexes_) tested += index.testedCount();
    return tested;
}

QRectF PdfPagePainter::shownArea(int page, const QRectF& pageArea) const {
    if (page < 0 || static_cast<std::size_t>(page) >= pageImages_.size() || pageArea.isEmpty()) return {};
    // Grown by the antialiasing margin so soft edges are included, then cut to the page.
    return layout_.pageTransform(page)
        .mapRect(pageArea)
        .adjusted(-kAntialiasMargin, -kAntialiasMargin, kAntialiasMargin, kAntialiasMargin)
        .intersected(layout_.pageRect(page));
}

QRegion PdfPagePainter::inkChanged(int page, const QRectF& pageArea) {
    const QRectF shown = shownArea(page, pageArea);
    if (shown.isEmpty()) return {};
    PageImage& cached = pageImages_[static_cast<std::size_t>(page)];
    // A page without an image has nothing to mark: once rendered, its whole copy starts stale.
    if (!cached.inked.isNull()) {
        cached.stale +=
            viewToPixels(cached, layout_.pageRect(page)).mapRect(shown).toAlignedRect().intersected(cached.inked.rect());
    }
    return QRegion(shown.toAlignedRect());
}

void PdfPagePainter::beginLiveInk(int page, InkAnnotationPtr ink) {
    live_.clear();
    livePage_ = page;
    liveInk_ = std::move(ink);
}

QRegion PdfPagePainter::liveInkGrew(const QRectF& pageArea) {
    if (!liveInk_) return {};
    const QRectF shown = shownArea(livePage_, pageArea);
    return shown.isEmpty() ? QRegion() : QRegion(shown.toAlignedRect());
}

QRegion PdfPagePainter::endLiveInk() {
    // The live state is cleared first, so an early return still ends the stroke.
    const InkAnnotationPtr ink = std::exchange(liveInk_, nullptr);
    const int page = std::exchange(livePage_, -1);
    live_.clear();
    if (!ink || page < 0 || static_cast<std::size_t>(page) >= pageImages_.size()) return {};
    // The last ink of its page, so drawn over the rest as a fresh drawing
    // would; pixels still stale get it when they are drawn again.
    PageImage& cached = pageImages_[static_cast<std::size_t>(page)];
    if (!cached.inked.isNull()) {
        QPainter painter(&cached.inked);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(Qt::NoBrush);
        painter.setTransform(layout_.pageTransform(page) * viewToPixels(cached, layout_.pageRect(page)));
        drawInk(painter, *ink);
        ++inkDrawCount_;
    }
    // Announcing lets the next sync append this ink instead of comparing the whole page.
    inkIndexes_[static_cast<std::size_t>(page)].announce({ink});
    const QRectF shown = shownArea(page, inkBounds(*ink));
    return shown.isEmpty() ? QRegion() : QRegion(shown.toAlignedRect());
}

void PdfPagePainter::paintLiveInk(QPainter& painter, const PageImage& cached, const QRectF& rect,
                                  const QRectF& shown) {
    if (liveInk_->paths.empty()) return;
    // The layer covers the part of the page's image in view, in its pixels,
    // so the stroke falls on the pixels it will take when finished.
    const QTransform toImage = viewToPixels(cached, rect);
    const QRect visible =
        toImage.mapRect(rect.intersected(shown)).toAlignedRect().adjusted(-1, -1, 1, 1) & cached.inked.rect();
    if (visible.isEmpty()) return;
    // Page space onto image pixels, then shifted so the visible rectangle's corner is the layer's
    // origin.
    const QTransform mapping = layout_.pageTransform(livePage_) * toImage *
                               QTransform::fromTranslate(-visible.x(), -visible.y());
    const InkPath& path = liveInk_->paths.back();  // the live stroke is one path
    const QPen pen = inkPen(*liveInk_);
    // When prepare returns true and the layer holds more elements than the path now has, the layer
    // is cleared and prepared again, and the stroke is drawn from its start.
    if (live_.prepare(visible.size(), mapping, pen) && live_.drawnElements() > path.size()) {
        live_.clear();
        live_.prepare(visible.size(), mapping, pen);
    }
    // Only elements the layer lacks are stroked; painterPathOf gives the piece from pieceStart
    // whole and, up to drawnElements, the part already drawn.
    if (live_.drawnElements() < path.size())
        live_.stroke(painterPathOf(path, live_.pieceStart()),
                     painterPathOf(path, live_.pieceStart(), live_.drawnElements()), path.size(), path.size() - 1);
    const QRectF place = imagePlace(cached, rect);
    // View pixels per image pixel; at ratio 2, image x 200 lies 100 view pixels from the place's
    // left.
    const double across = place.width() / cached.inked.width(), down = place.height() / cached.inked.height();
    live_.drawOver(painter,
                   QRectF(place.left() + visible.x() * across, place.top() + visible.y() * down,
                          visible.width() * across, visible.height() * down),
                   QRectF(QPointF(), QSizeF(visible.size())));
}

QRegion PdfPagePainter::inkChanged(int page, const std::vector<InkAnnotationPtr>& annotations) {
    if (page < 0 || static_cast<std::size_t>(page) >= inkIndexes_.size()) return {};
    inkIndexes_[static_cast<std::size_t>(page)].announce(annotations);
    QRegion shown;
    // Null entries are announced all the same but mark nothing stale.
    for (const InkAnnotationPtr& ink : annotations)
        if (ink) shown += inkChanged(page, inkBounds(*ink));
    return shown;
}

std::vector<const InkAnnotation*> PdfPagePainter::inkNear(int page, const PageInk& ink, const QRectF& pageArea) {
    if (page < 0 || static_cast<std::size_t>(page) >= inkIndexes_.size()) return {};
    PdfInkIndex& index = inkIndexes_[static_cast<std::size_t>(page)];
    // The live stroke stays out of the index until endLiveInk; sync leaves it out only as the
    // page's last annotation.
    index.sync(ink, page == livePage_ ? liveInk_.get() : nullptr);
    return index.query(pageArea);
}

void PdfPagePainter::repairInk(PdfInkDocument& document, int page, PageImage& cached, const QRect& pixels) {
    // Only pixels both stale and asked for are repaired, and they stop being stale before drawing.
    const QRegion repaired = cached.stale.intersected(pixels);
    if (repaired.isEmpty()) return;
    cached.stale -= repaired;
    QPainter painter(&cached.inked);
    // Clipping keeps redrawn ink off neighbouring pixels that already hold it, where it would
    // blend a second time.
    painter.setClipRegion(repaired);
    // Source copies the rendering's pixels outright, replacing the old ink there instead of
    // blending over it.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    for (const QRect& part : repaired) painter.drawImage(part, cached.image, part);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    const QTransform toPixels = layout_.pageTransform(page) * viewToPixels(cached, layout_.pageRect(page));
    // One pixel more on each side, mapped back to page space, also finds ink whose antialiased
    // edge just reaches the region.
    const QRectF reach = QRectF(repaired.boundingRect()).adjusted(-1, -1, 1, 1);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setTransform(toPixels);
    // The live stroke is left out: it is shown from its layer.
    for (const InkAnnotation* ink : inkNear(page, document.ink(page), toPixels.inverted().mapRect(reach))) {
        // The query returns drawing order, so later ink covers earlier as in a full drawing.
        drawInk(painter, *ink);
        ++inkDrawCount_;
    }
}

void PdfPagePainter::paint(QWidget& viewport, QRect dirty, const std::shared_ptr<PdfInkDocument>& document,
                           QObject& context) {
    QPainter painter(&viewport);
    painter.fillRect(dirty, kPdfViewBackground);
    if (!document) return;
    const QRectF shown(viewport.rect());
    const double ratio = viewport.devicePixelRatioF();
    const double scale = layout_.scaleFactor();
    for (int page = 0; page < document->pageCount(); ++page) {
        const QRectF rect = layout_.pageRect(page);
        PageImage& cached = pageImages_[static_cast<std::size_t>(page)];
        if (!rect.intersects(shown)) {
            cached = {};  // only the pages in view stay drawn
            continue;
        }
        // Rendered again when the scale changed or the page was dropped; the new copy is wholly
        // stale, so the repair below copies the rendering and draws all the ink.
        if (cached.scale != scale || cached.image.isNull()) {
            QSize pixels(std::max(1, viewPixels(rect.width() * ratio)), std::max(1, viewPixels(rect.height() * ratio)));
            // A 10000×14000 page at ratio 2 asks for 20000×28000; it is cut to 16384 tall with the
            // width kept in proportion, and stretched over its place when drawn.
            if (pixels.width() > kMostRenderedSide || pixels.height() > kMostRenderedSide)
                pixels.scale(kMostRenderedSide, kMostRenderedSide, Qt::KeepAspectRatio);
            cached.scale = scale;
            cached.ratio = ratio;
            cached.image = document->renderPage(page, pixels.expandedTo(QSize(1, 1)));
            // The copy keeps an alpha channel only where the rendering has one.
            cached.inked = QImage(cached.image.size(), cached.image.hasAlphaChannel()
                                                           ? QImage::Format_ARGB32_Premultiplied
                                                           : QImage::Format_RGB32);
            cached.stale = QRegion(cached.inked.rect());
        }
        const QRectF needed = QRectF(dirty).intersected(rect);
        if (needed.isEmpty()) continue;
        // Only image pixels under the dirty part of the page are repaired, grown by a pixel for
        // edges lost to rounding.
        repairInk(*document, page, cached,
                  viewToPixels(cached, rect).mapRect(needed).toAlignedRect().adjusted(-1, -1, 1, 1).intersected(cached.inked.rect()));
        painter.drawImage(imagePlace(cached, rect), cached.inked);
        // The live layer goes over the page's image, where the last ink would be.
        if (liveInk_ && page == livePage_) paintLiveInk(painter, cached, rect, shown);
    }
    if (!wholeDocumentAsked_) {
        // The first pages are shown; the rest of the document is readied
        // when the loop is next free.
        wholeDocumentAsked_ = true;
        // A zero-delay timer tied to `context` runs after this paint returns and is dropped if
        // `context` goes. The weak pointer does not keep the document alive, so one released
        // meanwhile is not loaded.
        QTimer::singleShot(0, &context, [weak = std::weak_ptr<PdfInkDocument>(document)] {
            if (const auto document = weak.lock()) document->loadWholeDocument();
        });
    }
}

}  // namespace veltrane::annotation
