#pragma once
// Draws the ink view's pages where the layout puts them: each page as QtPdf
// renders it (kept while the page stays in view, at the scale it was
// rendered for) with its ink drawn over it in page space. GUI thread only.

#include <QImage>
#include <QRect>

#include <memory>
#include <vector>

class QObject;
class QWidget;

namespace veltrane::annotation {

class PdfInkDocument;
class PdfPageLayout;

class PdfPagePainter {
public:
    explicit PdfPagePainter(const PdfPageLayout& layout) : layout_(layout) {}

    // A new document of `pageCount` pages: nothing rendered yet.
    void reset(int pageCount);
    // Paints `dirty` of `viewport`: the background, then `document`'s pages
    // in view. After its first pages are drawn the rest of the document is
    // readied when `context`'s loop is next free.
    void paint(QWidget& viewport, QRect dirty, const std::shared_ptr<PdfInkDocument>& document, QObject& context);

private:
    struct PageImage {
        double scale = 0;
        QImage image;
    };

    const PdfPageLayout& layout_;
    std::vector<PageImage> pageImages_;
    bool wholeDocumentAsked_ = false;
};

}  // namespace veltrane::annotation
