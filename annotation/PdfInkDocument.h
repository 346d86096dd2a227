#pragma once
// A PDF document open for ink: its pages' boxes, the ink of every page (as
// the ink view changes it), the pages drawn by QtPdf without that ink, and
// saving the document with it. GUI thread only.

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QString>

#include <memory>
#include <variant>
#include <vector>

#include "annotation/PdfInkFile.h"

class QPdfDocument;

namespace veltrane::annotation {

class PdfInkDocument {
public:
    using OpenResult = std::variant<std::shared_ptr<PdfInkDocument>, PdfOpenError>;

    // The file at `path`, or why it cannot be shown.
    static OpenResult open(const QString& path);
    static OpenResult fromBytes(QByteArray bytes);
    // The image at `path` as one page of its size in points; none when it
    // cannot be read or decoded.
    static std::shared_ptr<PdfInkDocument> fromImage(const QString& path);

    ~PdfInkDocument();
    PdfInkDocument(const PdfInkDocument&) = delete;
    PdfInkDocument& operator=(const PdfInkDocument&) = delete;

    int pageCount() const { return static_cast<int>(source_.pages.size()); }
    const PdfPageBoxes& boxes(int page) const { return source_.pages.at(static_cast<std::size_t>(page)); }
    PageInk& ink(int page) { return source_.ink.at(static_cast<std::size_t>(page)); }
    const PageInk& ink(int page) const { return source_.ink.at(static_cast<std::size_t>(page)); }
    const std::vector<PageInk>& allInk() const { return source_.ink; }

    // The page's crop box at `size` pixels, other annotations included, on
    // white; the ink is not drawn.
    QImage renderPage(int page, QSize size) const;

    // Writes the document with its ink as it now stands; the open document
    // is unchanged, so a second save writes the same.
    bool save(const QString& path, QString* error = nullptr) const;

private:
    PdfInkDocument();
    PdfInkSource source_;
    QByteArray renderBytes_;
    QBuffer renderBuffer_;
    std::unique_ptr<QPdfDocument> pdf_;
};

}  // namespace veltrane::annotation
