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

namespace veltrane::annotation {

namespace {

// Beyond this a PDF page is larger than readers accept (200 inches).
constexpr double kMaxPagePoints = 14'400;

}  // namespace

PdfInkDocument::PdfInkDocument() = default;
PdfInkDocument::~PdfInkDocument() = default;

PdfInkDocument::OpenResult PdfInkDocument::open(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return PdfOpenError::unreadable;
    // Straight into the string qpdf keeps: a long document is copied once.
    std::string bytes(static_cast<std::size_t>(std::max<qint64>(file.size(), 0)), '\0');
    if (file.read(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()))
        return PdfOpenError::unreadable;
    return fromString(std::move(bytes));
}

bool PdfInkDocument::Renderer::load(QByteArray data) {
    bytes = std::move(data);
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    pdf = std::make_unique<QPdfDocument>();
    pdf->load(&buffer);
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

PdfInkDocument::OpenResult PdfInkDocument::fromBytes(QByteArray bytes) { return fromString(bytes.toStdString()); }

PdfInkDocument::OpenResult PdfInkDocument::fromString(std::string bytes) {
    auto opened = PdfInkSource::open(std::move(bytes));
    if (auto* error = std::get_if<PdfOpenError>(&opened)) return *error;
    std::shared_ptr<PdfInkDocument> document(new PdfInkDocument);
    document->source_ = std::move(std::get<std::unique_ptr<PdfInkSource>>(opened));
    const std::string& source = document->source_->bytes();
    if (!document->renderer_.load(QByteArray::fromRawData(source.data(), static_cast<qsizetype>(source.size())))) {
        return document->renderer_.pdf->error() == QPdfDocument::Error::IncorrectPassword ? PdfOpenError::locked
                                                                                          : PdfOpenError::unreadable;
    }
    if (document->renderer_.pdf->pageCount() != document->pageCount()) return PdfOpenError::unreadable;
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
    if (maxPixels && static_cast<long long>(image.width()) * image.height() > *maxPixels) return nullptr;
    QSizeF points = image.size();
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
    auto opened = fromBytes(std::move(bytes));
    auto* document = std::get_if<std::shared_ptr<PdfInkDocument>>(&opened);
    return document ? *document : nullptr;
}

QImage PdfInkDocument::renderPage(int page, QSize size) {
    QPdfDocument* pdf = renderer_.pdf.get();
    int index = page;
    QPdfDocumentRenderOptions options;
    if (source_->showsOtherAnnotations(static_cast<std::size_t>(page))) {
        std::unique_ptr<Renderer>& inkFree = inkFreePages_[page];
        if (!inkFree) {
            inkFree = std::make_unique<Renderer>();
            const std::string copy = source_->inkFreePage(static_cast<std::size_t>(page));
            if (!inkFree->load(QByteArray::fromStdString(copy))) inkFree->pdf.reset();
        }
        // Without the copy the page is still drawn, only without the others.
        if (inkFree->pdf) {
            pdf = inkFree->pdf.get();
            index = 0;
            options.setRenderFlags(QPdfDocumentRenderOptions::RenderFlag::Annotations);
        }
    }
    QImage rendered = pdf->render(index, size, options);
    if (rendered.isNull()) {
        rendered = QImage(size, QImage::Format_RGB32);
        rendered.fill(Qt::white);
        return rendered;
    }
    // QtPdf leaves the paper transparent: white goes under it, in place.
    QPainter painter(&rendered);
    painter.setCompositionMode(QPainter::CompositionMode_DestinationOver);
    painter.fillRect(rendered.rect(), Qt::white);
    return rendered;
}

bool PdfInkDocument::save(const QString& path, QString* error) const {
    std::string message;
    const bool saved = source_->save(QFile::encodeName(path).toStdString(), message);
    if (!saved && error) *error = QString::fromStdString(message);
    return saved;
}

}  // namespace veltrane::annotation
