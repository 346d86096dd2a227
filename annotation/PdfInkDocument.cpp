/*
 * Opens a PDF from a file or from bytes, or turns an image into a one-page PDF, and renders its
 * pages with QtPdf onto opaque white. Saving goes through the same source. Each page renders from
 * one of three places. Pages that show other annotations use a per-page copy that keeps every
 * annotation except ink. Other pages use a bare per-page copy until the whole document has been
 * loaded. The whole document, loaded at most once, is the fallback. Copies are cached by page,
 * failed ones included, and a page that cannot be drawn at all becomes blank white.
 */
#include "annotation/PdfInkDocument.h"

#include <QEventLoop>
#include <QFile>
#include <QImageReader>
#include <QPageSize>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfDocumentRenderOptions>
#include <QPdfWriter>

#include <algorithm>
#include <cmath>

#include "platform/system/FileBytes.h"

namespace veltrane::annotation {

namespace {

// Beyond this a PDF page is larger than readers accept (200 inches).
constexpr double kMaxPagePoints = 14'400;

// QtPdf leaves the paper transparent: white goes under it, in place, and
// the image becomes opaque, which the view draws by plain copies.
QImage onWhitePaper(QImage image) {
    // Only 32-bit ARGB images are blended pixel by pixel. Any other format simply gets white
    // painted underneath and keeps its format.
    const bool premultiplied = image.format() == QImage::Format_ARGB32_Premultiplied;
    if (!premultiplied && image.format() != QImage::Format_ARGB32) {
        QPainter painter(&image);
        painter.setCompositionMode(QPainter::CompositionMode_DestinationOver);
        painter.fillRect(image.rect(), Qt::white);
        return image;
    }
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = line[x];
            const unsigned alpha = qAlpha(pixel);
            if (alpha == 255) continue;
            if (alpha == 0) {
                line[x] = 0xffffffffu;  // bare paper, most of a page
                continue;
            }
            // `paper` is white's share of the pixel. A premultiplied channel already carries its
            // alpha, so white adds 255−alpha. A straight channel is weighted with rounding: red
            // 200 at alpha 128 gives (25600+32385+127)/255 = 227.
            const unsigned paper = 255 - alpha;
            const auto over = [&](unsigned channel) {
                return premultiplied ? channel + paper : (channel * alpha + 255 * paper + 127) / 255;
            };
            line[x] = qRgb(static_cast<int>(over(qRed(pixel))), static_cast<int>(over(qGreen(pixel))),
                           static_cast<int>(over(qBlue(pixel))));
        }
    }
    // Every pixel now has alpha 255 through qRgb, so the memory is relabelled as RGB32 without a
    // conversion.
    image.reinterpretAsFormat(QImage::Format_RGB32);
    return image;
}

}  // namespace

PdfInkDocument::PdfInkDocument() = default;
PdfInkDocument::~PdfInkDocument() = default;

PdfInkDocument::OpenResult PdfInkDocument::open(const QString& path) {
    // Any read failure is reported as unreadable. On success the shared file object is passed
    // along with its bytes.
    auto read = sys::FileBytes::read(QFile::encodeName(path).toStdString());
    auto* file = std::get_if<std::shared_ptr<const sys::FileBytes>>(&read);
    if (!file) return PdfOpenError::unreadable;
    return fromSource(PdfInkSource::open((*file)->bytes(), *file));
}

bool PdfInkDocument::Renderer::load(QByteArray data) {
    bytes = std::move(data);
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    pdf = std::make_unique<QPdfDocument>();
    pdf->load(&buffer);
    // The status is checked again after connecting, so a change that lands between the first check
    // and the connection does not leave the loop waiting forever.
    if (pdf->status() == QPdfDocument::Status::Loading) {
        // Loading from a device may finish in the event loop.
        QEventLoop loop;
        QObject::connect(pdf.get(), &QPdfDocument::statusChanged, &loop, [&](QPdfDocument::Status status) {
            if (status != QPdfDocument::Status::Loading) loop.quit();
        });
        if (pdf->status() == QPdfDocument::Status::Loading) loop.exec();
    }
    return pdf->status() == QPdfDocument::Status::Ready;
}

PdfInkDocument::OpenResult PdfInkDocument::fromBytes(QByteArray bytes) {
    return fromSource(PdfInkSource::open(bytes.toStdString()));
}

PdfInkDocument::OpenResult PdfInkDocument::fromSource(
    std::variant<std::unique_ptr<PdfInkSource>, PdfOpenError> opened) {
    if (auto* error = std::get_if<PdfOpenError>(&opened)) return *error;
    // qpdf's parse has told a locked or unreadable file apart. QtPdf reads
    // the file later; where it cannot, the pages come from qpdf's copies.
    std::shared_ptr<PdfInkDocument> document(new PdfInkDocument);
    document->source_ = std::move(std::get<std::unique_ptr<PdfInkSource>>(opened));
    return document;
}

std::shared_ptr<PdfInkDocument> PdfInkDocument::fromImage(const QString& path) {
    QImageReader reader(path);
    return fromImageReader(reader, std::nullopt);
}

std::shared_ptr<PdfInkDocument> PdfInkDocument::fromImageBytes(QByteArray bytes, long long maxPixels) {
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::ReadOnly)) return nullptr;
    QImageReader reader(&buffer);
    return fromImageReader(reader, maxPixels);
}

std::shared_ptr<PdfInkDocument> PdfInkDocument::fromImageReader(QImageReader& reader,
                                                                std::optional<long long> maxPixels) {
    // Applies the orientation that the image file records before the size is used.
    reader.setAutoTransform(true);
    if (maxPixels) {
        // The declared size, read from the header: an image too large is
        // refused before a pixel is decoded. A format that cannot tell its
        // size is refused too.
        const QSize declared = reader.size();
        if (!declared.isValid() || declared.isEmpty() ||
            static_cast<long long>(declared.width()) * declared.height() > *maxPixels)
            return nullptr;
    }
    const QImage image = reader.read();
    if (image.isNull()) return nullptr;
    // The decoded size is checked again, because it can differ from the size the header declared.
    if (maxPixels && static_cast<long long>(image.width()) * image.height() > *maxPixels) return nullptr;
    QSizeF points = image.size();
    // Caps the longer side at 14400 points while keeping the aspect ratio. A 20000×10000 image
    // shrinks by 0.72 to 14400×7200 points; smaller images keep one point per pixel.
    const double shrink = std::min(1.0, kMaxPagePoints / std::max(points.width(), points.height()));
    points *= shrink;
    QByteArray bytes;
    {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QPdfWriter writer(&buffer);
        writer.setResolution(72);  // a device pixel is a point
        writer.setPageSize(QPageSize(points, QPageSize::Point));
        writer.setPageMargins(QMarginsF(0, 0, 0, 0));
        QPainter painter;
        if (!painter.begin(&writer)) return nullptr;
        painter.drawImage(QRectF(QPointF(0, 0), points), image);
        painter.end();
    }
    // The generated PDF is opened the same way a file is, and any open error yields null.
    auto opened = fromBytes(std::move(bytes));
    auto* document = std::get_if<std::shared_ptr<PdfInkDocument>>(&opened);
    return document ? *document : nullptr;
}

void PdfInkDocument::loadWholeDocument() {
    if (wholeTried_) return;
    // Set before loading, so a failed load is never tried again.
    wholeTried_ = true;
    const std::string_view source = source_->bytes();
    if (!whole_.load(QByteArray::fromRawData(source.data(), static_cast<qsizetype>(source.size()))) ||
        whole_.pdf->pageCount() != pageCount()) {
        whole_.pdf.reset();
        return;
    }
    // Once the whole document renders, bare copies are no longer needed for pages without other
    // annotations.
    bareCopies_.clear();
}

PdfInkDocument::Renderer* PdfInkDocument::pageCopy(std::map<int, std::unique_ptr<Renderer>>& copies, int page,
                                                   PdfInkSource::PageCopyAnnotations annotations) {
    // The lookup creates an empty entry. A failed copy keeps a Renderer with no document, so that
    // page's failure is cached and not retried.
    std::unique_ptr<Renderer>& copy = copies[page];
    if (!copy) {
        copy = std::make_unique<Renderer>();
        const std::string bytes = source_->pageCopy(static_cast<std::size_t>(page), annotations);
        if (bytes.empty() || !copy->load(QByteArray::fromStdString(bytes))) copy->pdf.reset();
    }
    return copy->pdf ? copy.get() : nullptr;
}

QImage PdfInkDocument::renderPage(int page, QSize size) {
    QPdfDocument* pdf = nullptr;
    int index = 0;
    QPdfDocumentRenderOptions options;
    // Copies hold a single page, so their index stays 0. Only this path turns on annotation
    // rendering.
    if (source_->showsOtherAnnotations(static_cast<std::size_t>(page))) {
        if (Renderer* copy = pageCopy(inkFreeCopies_, page, PdfInkSource::PageCopyAnnotations::otherThanInk)) {
            pdf = copy->pdf.get();
            options.setRenderFlags(QPdfDocumentRenderOptions::RenderFlag::Annotations);
        }
    } else if (!whole_.pdf) {
        if (Renderer* copy = pageCopy(bareCopies_, page, PdfInkSource::PageCopyAnnotations::none))
            pdf = copy->pdf.get();
    }
    // The whole document is rendered without the annotation flag.
    if (!pdf) {
        // Without a copy the page is still drawn, only without the others.
        loadWholeDocument();
        pdf = whole_.pdf.get();
        index = page;
    }
    if (!pdf) {
        QImage blank(size, QImage::Format_RGB32);
        blank.fill(Qt::white);
        return blank;
    }
    QImage rendered = pdf->render(index, size, options);
    // A failed render still yields a white page of the requested size.
    if (rendered.isNull()) {
        rendered = QImage(size, QImage::Format_RGB32);
        rendered.fill(Qt::white);
        return rendered;
    }
    return onWhitePaper(std::move(rendered));
}

bool PdfInkDocument::save(const QString& path, QString* error, QString* reason) const {
    PdfSaveError failure;
    if (source_->save(QFile::encodeName(path).toStdString(), failure)) return true;
    // Both outputs are optional; each is filled only when a pointer is given.
    if (error) *error = QString::fromStdString(failure.detail);
    if (reason) *reason = QString::fromStdString(failure.reason);
    return false;
}

}  // namespace veltrane::annotation
