#pragma once
// A PDF document open for ink: its pages' boxes, the ink of every page (as
// the ink view changes it), the pages drawn by QtPdf without that ink, and
// saving the document with it. GUI thread only.

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "annotation/PdfInkFile.h"

class QImageReader;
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
    // An image file's bytes as one page; none when they are no image, or
    // when its declared size is unknown or above `maxPixels` (checked before
    // decoding).
    static std::shared_ptr<PdfInkDocument> fromImageBytes(QByteArray bytes, long long maxPixels);

    ~PdfInkDocument();
    PdfInkDocument(const PdfInkDocument&) = delete;
    PdfInkDocument& operator=(const PdfInkDocument&) = delete;

    int pageCount() const { return static_cast<int>(source_->pageCount()); }
    const PdfPageBoxes& boxes(int page) const { return source_->boxes(static_cast<std::size_t>(page)); }
    // Read from the file when first asked for.
    PageInk& ink(int page) { return source_->ink(static_cast<std::size_t>(page)); }

    // The page's crop box at `size` pixels, other annotations included, on
    // white; the ink is not drawn.
    QImage renderPage(int page, QSize size);

    // Gets QtPdf ready to draw every page from the document itself; until
    // then (or when QtPdf cannot read it) pages are drawn from one-page
    // copies, which show the first pages of a long document sooner. The view
    // calls it once its first pages are drawn.
    void loadWholeDocument();

    // Writes the document with its ink as it now stands; the open document
    // is unchanged, so a second save writes the same. On failure `error`
    // names the step and file, `reason` only why (see PdfSaveError).
    bool save(const QString& path, QString* error = nullptr, QString* reason = nullptr) const;

private:
    // QtPdf reading from memory that must outlive it.
    struct Renderer {
        QByteArray bytes;
        QBuffer buffer;
        std::unique_ptr<QPdfDocument> pdf;
        bool load(QByteArray data);
    };
    PdfInkDocument();
    static OpenResult fromSource(std::variant<std::unique_ptr<PdfInkSource>, PdfOpenError> opened);
    Renderer* pageCopy(std::map<int, std::unique_ptr<Renderer>>& copies, int page,
                       PdfInkSource::PageCopyAnnotations annotations);
    static std::shared_ptr<PdfInkDocument> fromImageReader(QImageReader& reader, std::optional<long long> maxPixels);

    std::unique_ptr<PdfInkSource> source_;
    // The file as it is, drawn without annotations (the ink is ours to draw);
    // loaded when asked for, not at opening.
    Renderer whole_;
    bool wholeTried_ = false;
    // Pages drawn before the whole document is loaded, from copies without
    // annotations.
    std::map<int, std::unique_ptr<Renderer>> bareCopies_;
    // A page with other annotations, drawn with them from a copy without ink.
    std::map<int, std::unique_ptr<Renderer>> inkFreeCopies_;
};

}  // namespace veltrane::annotation
