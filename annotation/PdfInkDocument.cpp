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
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) return PdfOpenError::unreadable;
    return fromBytes(std::move(bytes));
}

PdfInkDocument::OpenResult PdfInkDocument::fromBytes(QByteArray bytes) {
    auto read = readPdfInk(bytes.toStdString());
    if (auto* error = std::get_if<PdfOpenError>(&read)) return *error;
    std::shared_ptr<PdfInkDocument> document(new PdfInkDocument);
    document->source_ = std::move(std::get<PdfInkSource>(read));
    const PdfInkSource& source = document->source_;
    document->renderBytes_ = source.renderAnnotations ? QByteArray::fromStdString(source.inkFreeCopy)
                                                      : QByteArray::fromRawData(source.bytes->data(),
                                                                                static_cast<qsizetype>(source.bytes->size()));
    document->source_.inkFreeCopy.clear();
    document->renderBuffer_.setData(document->renderBytes_);
    document->renderBuffer_.open(QIODevice::ReadOnly);
    document->pdf_ = std::make_unique<QPdfDocument>();
    QPdfDocument& pdf = *document->pdf_;
    pdf.load(&document->renderBuffer_);
    if (pdf.status() == QPdfDocument::Status::Loading) {
        // Loading from a device may finish in the event loop.
        QEventLoop loop;
        QObject::connect(&pdf, &QPdfDocument::statusChanged, &loop, [&](QPdfDocument::Status status) {
            if (status != QPdfDocument::Status::Loading) loop.quit();
        });
        if (pdf.status() == QPdfDocument::Status::Loading) loop.exec();
    }
    if (pdf.status() != QPdfDocument::Status::Ready) {
        return pdf.error() == QPdfDocument::Error::IncorrectPassword ? PdfOpenError::locked
                                                                      : PdfOpenError::unreadable;
    }
    if (pdf.pageCount() != document->pageCount()) return PdfOpenError::unreadable;
    return document;
}

std::shared_ptr<PdfInkDocument> PdfInkDocument::fromImage(const QString& path) {
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    if (image.isNull()) return nullptr;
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

QImage PdfInkDocument::renderPage(int page, QSize size) const {
    QPdfDocumentRenderOptions options;
    if (source_.renderAnnotations) options.setRenderFlags(QPdfDocumentRenderOptions::RenderFlag::Annotations);
    const QImage rendered = pdf_->render(page, size, options);
    // QtPdf leaves the paper transparent.
    QImage paper(size, QImage::Format_RGB32);
    paper.fill(Qt::white);
    if (!rendered.isNull()) {
        QPainter painter(&paper);
        painter.drawImage(QPoint(0, 0), rendered);
    }
    return paper;
}

bool PdfInkDocument::save(const QString& path, QString* error) const {
    std::string message;
    const bool saved = savePdfInk(*source_.bytes, source_.ink, QFile::encodeName(path).toStdString(), message);
    if (!saved && error) *error = QString::fromStdString(message);
    return saved;
}

}  // namespace veltrane::annotation
