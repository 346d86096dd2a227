#pragma once
// Draws the ink view's pages where the layout puts them: each page as QtPdf
// renders it with its ink drawn over it in page space. Both are kept while
// the page stays in view, at the scale they were drawn for, so a repaint
// copies pixels; a change of ink marks only the part it touched for
// redrawing, and that part is drawn again from the page and the ink whose
// bounds meet it. GUI thread only.

#include <QImage>
#include <QRect>
#include <QRectF>
#include <QRegion>
#include <QTransform>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "annotation/PdfInk.h"
#include "annotation/PdfInkIndex.h"
#include "annotation/StrokeLayer.h"

class QObject;
class QPainter;
class QWidget;

namespace veltrane::annotation {

class PdfInkDocument;
class PdfPageLayout;

class PdfPagePainter {
public:
    // View points added around changed ink for antialiasing.
    static constexpr double kAntialiasMargin = 2.0;

    explicit PdfPagePainter(const PdfPageLayout& layout) : layout_(layout) {}

    // A new document of `pageCount` pages: nothing rendered yet.
    void reset(int pageCount);
    // Paints `dirty` of `viewport`: the background, then `document`'s pages
    // in view. After its first pages are drawn the rest of the document is
    // readied when `context`'s loop is next free.
    void paint(QWidget& viewport, QRect dirty, const std::shared_ptr<PdfInkDocument>& document, QObject& context);

    // The ink of `page` changed within `pageArea` (page space, as far as the
    // ink drawn there reached); what of the viewport shows it.
    QRegion inkChanged(int page, const QRectF& pageArea);
    QRegion inkChanged(int page, const std::vector<InkAnnotationPtr>& annotations);

    // A translucent stroke in progress on `page` (one path that grows): left
    // out of the page's inked image and shown over it from a layer of its
    // own, where each paint draws only its new pieces.
    void beginLiveInk(int page, InkAnnotationPtr ink);
    // The live stroke grew within `pageArea`: what of the viewport shows
    // that (the inked image stays as it is).
    QRegion liveInkGrew(const QRectF& pageArea);
    // The live stroke is finished: drawn into its page's inked image like
    // any ink; what of the viewport shows it.
    QRegion endLiveInk();

    // `page`'s finished ink (`ink`, its list) whose bounds meet `pageArea`,
    // in drawing order.
    std::vector<const InkAnnotation*> inkNear(int page, const PageInk& ink, const QRectF& pageArea);

    // Ink annotations drawn so far: what a repaint cost beyond copying.
    std::uint64_t inkDrawCount() const { return inkDrawCount_; }
    // Ink bounds tested to find what a repaint draws.
    std::uint64_t inkTestedCount() const;
    // The live stroke's layer: what its growth cost.
    const StrokeLayer& liveLayer() const { return live_; }

private:
    struct PageImage {
        double scale = 0;
        double ratio = 1;  // device pixels a view point
        QImage image;  // the page as rendered, without ink
        QImage inked;  // `image` with the ink over it, in the same pixels
        QRegion stale;  // pixels of `inked` whose ink is not drawn yet
    };
    // Where `pageArea` of `page` shows in the viewport, antialiased edge
    // included; empty when it does not.
    QRectF shownArea(int page, const QRectF& pageArea) const;
    // Draws the live stroke's new pieces into its layer and the layer over
    // the page at `rect`, whose image is `cached`.
    void paintLiveInk(QPainter& painter, const PageImage& cached, const QRectF& rect, const QRectF& shown);
    // Where the page's image is drawn for the page at `rect`, and the
    // mapping from the viewport into the image's pixels.
    static QRectF imagePlace(const PageImage& cached, const QRectF& rect);
    static QTransform viewToPixels(const PageImage& cached, const QRectF& rect);
    // Draws `page`'s ink again where `cached.stale` meets `pixels`.
    void repairInk(PdfInkDocument& document, int page, PageImage& cached, const QRect& pixels);

    const PdfPageLayout& layout_;
    std::vector<PageImage> pageImages_;
    // Where each page's ink lies, kept while the document is open (a page
    // back in view finds its ink without measuring it again).
    std::vector<PdfInkIndex> inkIndexes_;
    bool wholeDocumentAsked_ = false;
    std::uint64_t inkDrawCount_ = 0;
    int livePage_ = -1;
    InkAnnotationPtr liveInk_;
    StrokeLayer live_;  // over the part of the live page's image in view
};

}  // namespace veltrane::annotation
