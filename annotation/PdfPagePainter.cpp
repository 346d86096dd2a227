#include "annotation/PdfPagePainter.h"

#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QTransform>
#include <QWidget>

#include <algorithm>
#include <cmath>

#include "annotation/PdfInkDocument.h"
#include "annotation/PdfPageLayout.h"

namespace veltrane::annotation {

namespace {

// A page is never rendered larger than an image can be.
constexpr int kMostRenderedSide = 16384;
const QColor kPdfViewBackground = QColor::fromRgbF(0.16f, 0.16f, 0.16f);

QPainterPath painterPathOf(const InkPath& path) {
    QPainterPath painterPath;
    for (const InkElement& element : path) {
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

void drawInk(QPainter& painter, const InkAnnotation& ink) {
    QColor color = QColor::fromRgbF(static_cast<float>(ink.color.red), static_cast<float>(ink.color.green),
                                    static_cast<float>(ink.color.blue));
    color.setAlphaF(static_cast<float>(ink.opacity));
    painter.setPen(QPen(color, ink.width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    for (const InkPath& path : ink.paths) {
        if (path.size() == 1) {
            painter.drawPoint(qtPoint(path.front().to));  // a lone point is a round dot
        } else {
            painter.drawPath(painterPathOf(path));
        }
    }
}

std::size_t elementCount(const InkAnnotation& ink) {
    std::size_t count = 0;
    for (const InkPath& path : ink.paths) count += path.size();
    return count;
}

// The box of the points added (QRectF::united() would drop a lone point's
// empty box).
struct Extent {
    double left = 0, top = 0, right = 0, bottom = 0;
    bool any = false;
    void add(InkPoint point) {
        if (!any) {
            left = right = point.x;
            top = bottom = point.y;
            any = true;
            return;
        }
        left = std::min(left, point.x);
        right = std::max(right, point.x);
        top = std::min(top, point.y);
        bottom = std::max(bottom, point.y);
    }
    QRectF grown(double by) const {
        if (!any) return {};
        return QRectF(QPointF(left - by, top - by), QPointF(right + by, bottom + by));
    }
};

void addElement(Extent& extent, const InkElement& element) {
    extent.add(element.to);
    if (element.kind == InkElement::Kind::cubic) {
        // A cubic lies within the hull of its control points.
        extent.add(element.control1);
        extent.add(element.control2);
    }
}

double halfWidth(double width) { return std::isfinite(width) && width > 0 ? width / 2 : 0.5; }

}  // namespace

QRectF inkPathBounds(const InkPath& path, std::size_t from, double width) {
    Extent extent;
    if (from > 0 && from <= path.size()) extent.add(path[from - 1].to);
    for (std::size_t i = from; i < path.size(); ++i) addElement(extent, path[i]);
    return extent.grown(halfWidth(width));
}

QRectF inkBounds(const InkAnnotation& ink) {
    Extent extent;
    for (const InkPath& path : ink.paths)
        for (const InkElement& element : path) addElement(extent, element);
    return extent.grown(halfWidth(ink.width));
}

void PdfPagePainter::reset(int pageCount) {
    wholeDocumentAsked_ = false;
    pageImages_.assign(static_cast<std::size_t>(pageCount), {});
    bounds_.clear();
    boundsSweepAt_ = kBoundsSweepFloor;
}

QRectF PdfPagePainter::imagePlace(const PageImage& cached, const QRectF& rect) {
    // Drawn at its own size where that is the page's (a plain copy of
    // pixels); a page rendered smaller than it shows (one too large to
    // render whole) is stretched over its place.
    const QSizeF natural = QSizeF(cached.inked.size()) / cached.ratio;
    return natural.toSize() == rect.size().toSize() ? QRectF(rect.topLeft(), natural) : rect;
}

QTransform PdfPagePainter::viewToPixels(const PageImage& cached, const QRectF& rect) {
    const QRectF place = imagePlace(cached, rect);
    return QTransform::fromTranslate(-place.left(), -place.top()) *
           QTransform::fromScale(cached.inked.width() / place.width(), cached.inked.height() / place.height());
}

QRectF PdfPagePainter::boundsOf(const InkAnnotationPtr& ink) {
    if (bounds_.size() >= boundsSweepAt_) {
        // Annotations gone (dropped from the page and the history) leave.
        std::erase_if(bounds_, [](const auto& entry) { return entry.second.owner.expired(); });
        boundsSweepAt_ = std::max(kBoundsSweepFloor, 2 * bounds_.size());
    }
    const std::size_t elements = elementCount(*ink);
    CachedBounds& cached = bounds_[ink.get()];
    // An address of an annotation gone may be taken by a new one.
    if (cached.owner.expired() || cached.elements != elements) cached = {ink, elements, inkBounds(*ink)};
    return cached.box;
}

QRegion PdfPagePainter::inkChanged(int page, const QRectF& pageArea) {
    if (page < 0 || static_cast<std::size_t>(page) >= pageImages_.size() || pageArea.isEmpty()) return {};
    const QRectF rect = layout_.pageRect(page);
    const QRectF shown =
        layout_.pageTransform(page)
            .mapRect(pageArea)
            .adjusted(-kAntialiasMargin, -kAntialiasMargin, kAntialiasMargin, kAntialiasMargin)
            .intersected(rect);
    if (shown.isEmpty()) return {};
    PageImage& cached = pageImages_[static_cast<std::size_t>(page)];
    if (!cached.inked.isNull()) {
        cached.stale += viewToPixels(cached, rect).mapRect(shown).toAlignedRect().intersected(cached.inked.rect());
    }
    return QRegion(shown.toAlignedRect());
}

QRegion PdfPagePainter::inkChanged(int page, const std::vector<InkAnnotationPtr>& annotations) {
    QRegion shown;
    for (const InkAnnotationPtr& ink : annotations)
        if (ink) shown += inkChanged(page, boundsOf(ink));
    return shown;
}

void PdfPagePainter::repairInk(PdfInkDocument& document, int page, PageImage& cached, const QRect& pixels) {
    const QRegion repaired = cached.stale.intersected(pixels);
    if (repaired.isEmpty()) return;
    cached.stale -= repaired;
    QPainter painter(&cached.inked);
    painter.setClipRegion(repaired);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    for (const QRect& part : repaired) painter.drawImage(part, cached.image, part);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    const QTransform toPixels = layout_.pageTransform(page) * viewToPixels(cached, layout_.pageRect(page));
    const QRectF reach = QRectF(repaired.boundingRect()).adjusted(-1, -1, 1, 1);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setTransform(toPixels);
    for (const InkAnnotationPtr& ink : document.ink(page)) {
        if (!toPixels.mapRect(boundsOf(ink)).intersects(reach)) continue;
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
        if (cached.scale != scale || cached.image.isNull()) {
            QSize pixels(std::max(1, viewPixels(rect.width() * ratio)), std::max(1, viewPixels(rect.height() * ratio)));
            if (pixels.width() > kMostRenderedSide || pixels.height() > kMostRenderedSide)
                pixels.scale(kMostRenderedSide, kMostRenderedSide, Qt::KeepAspectRatio);
            cached.scale = scale;
            cached.ratio = ratio;
            cached.image = document->renderPage(page, pixels.expandedTo(QSize(1, 1)));
            cached.inked = QImage(cached.image.size(), cached.image.hasAlphaChannel()
                                                           ? QImage::Format_ARGB32_Premultiplied
                                                           : QImage::Format_RGB32);
            cached.stale = QRegion(cached.inked.rect());
        }
        const QRectF needed = QRectF(dirty).intersected(rect);
        if (needed.isEmpty()) continue;
        repairInk(*document, page, cached,
                  viewToPixels(cached, rect).mapRect(needed).toAlignedRect().adjusted(-1, -1, 1, 1).intersected(cached.inked.rect()));
        painter.drawImage(imagePlace(cached, rect), cached.inked);
    }
    if (!wholeDocumentAsked_) {
        // The first pages are shown; the rest of the document is readied
        // when the loop is next free.
        wholeDocumentAsked_ = true;
        QTimer::singleShot(0, &context, [weak = std::weak_ptr<PdfInkDocument>(document)] {
            if (const auto document = weak.lock()) document->loadWholeDocument();
        });
    }
}

}  // namespace veltrane::annotation
