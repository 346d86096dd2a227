#include "annotation/PdfPagePainter.h"

#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QWidget>

#include <algorithm>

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

}  // namespace

void PdfPagePainter::reset(int pageCount) {
    wholeDocumentAsked_ = false;
    pageImages_.assign(static_cast<std::size_t>(pageCount), {});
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
            cached = {scale, document->renderPage(page, pixels.expandedTo(QSize(1, 1)))};
            cached.image.setDevicePixelRatio(ratio);
        }
        // A page rendered smaller than it shows (one too large to render
        // whole) is stretched over its place.
        if (cached.image.deviceIndependentSize().toSize() == rect.size().toSize())
            painter.drawImage(rect.topLeft(), cached.image);
        else
            painter.drawImage(rect, cached.image);
        painter.save();
        painter.setClipRect(rect);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(Qt::NoBrush);
        painter.setTransform(layout_.pageTransform(page));
        for (const InkAnnotationPtr& ink : document->ink(page)) drawInk(painter, *ink);
        painter.restore();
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
