#pragma once
// PDF files for the ink tests, built with qpdf, and the outside tools that
// check what was saved (qpdf, pdftoppm).

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <string>
#include <vector>

#include "annotation/PdfInkFile.h"

namespace veltrane::testing {

struct TestPage {
    annotation::PdfBox mediaBox{0, 0, 612, 792};
    std::optional<annotation::PdfBox> cropBox;
    int rotation = 0;     // the page's /Rotate
    std::string content;  // its content stream
};

inline QPDFObjectHandle pdfRect(const annotation::PdfBox& box) {
    return QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(box.left, box.bottom, box.right, box.top));
}

// Pages (blank unless given content); `annotate` may add annotations to each page's /Annots.
inline std::string makePdf(const std::vector<TestPage>& pages,
                           const std::function<void(QPDF&, int, QPDFObjectHandle& annots)>& annotate = {}) {
    QPDF pdf;
    pdf.emptyPDF();
    QPDFPageDocumentHelper helper(pdf);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        QPDFObjectHandle page = QPDFObjectHandle::newDictionary();
        page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
        page.replaceKey("/MediaBox", pdfRect(pages[i].mediaBox));
        if (pages[i].cropBox) page.replaceKey("/CropBox", pdfRect(*pages[i].cropBox));
        page.replaceKey("/Resources", QPDFObjectHandle::newDictionary());
        if (pages[i].rotation != 0) page.replaceKey("/Rotate", QPDFObjectHandle::newInteger(pages[i].rotation));
        page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, pages[i].content));
        if (annotate) {
            QPDFObjectHandle annots = QPDFObjectHandle::newArray();
            annotate(pdf, static_cast<int>(i), annots);
            if (annots.getArrayNItems() > 0) page.replaceKey("/Annots", annots);
        }
        helper.addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(page)), false);
    }
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.write();
    auto buffer = writer.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

inline QPDFObjectHandle numbers(const std::vector<double>& values) {
    QPDFObjectHandle array = QPDFObjectHandle::newArray();
    for (double v : values) array.appendItem(QPDFObjectHandle::newReal(v, 4));
    return array;
}

// An ink annotation as another program writes one, with no appearance.
inline QPDFObjectHandle foreignInk(QPDF& pdf, const std::vector<std::vector<double>>& paths,
                                   const std::vector<double>& color = {0, 0, 1}, double width = 2) {
    QPDFObjectHandle ink = QPDFObjectHandle::newDictionary();
    ink.replaceKey("/Type", QPDFObjectHandle::newName("/Annot"));
    ink.replaceKey("/Subtype", QPDFObjectHandle::newName("/Ink"));
    ink.replaceKey("/Rect", numbers({0, 0, 612, 792}));
    QPDFObjectHandle list = QPDFObjectHandle::newArray();
    for (const auto& path : paths) list.appendItem(numbers(path));
    ink.replaceKey("/InkList", list);
    ink.replaceKey("/C", numbers(color));
    QPDFObjectHandle bs = QPDFObjectHandle::newDictionary();
    bs.replaceKey("/W", QPDFObjectHandle::newReal(width, 4));
    ink.replaceKey("/BS", bs);
    return pdf.makeIndirectObject(ink);
}

inline QPDFObjectHandle linkAnnotation(QPDF& pdf) {
    QPDFObjectHandle link = QPDFObjectHandle::newDictionary();
    link.replaceKey("/Type", QPDFObjectHandle::newName("/Annot"));
    link.replaceKey("/Subtype", QPDFObjectHandle::newName("/Link"));
    link.replaceKey("/Rect", numbers({10, 10, 100, 40}));
    QPDFObjectHandle action = QPDFObjectHandle::newDictionary();
    action.replaceKey("/S", QPDFObjectHandle::newName("/URI"));
    action.replaceKey("/URI", QPDFObjectHandle::newString("https://example.org/"));
    link.replaceKey("/A", action);
    return pdf.makeIndirectObject(link);
}

inline bool writeFile(const QString& path, const std::string& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) &&
           file.write(bytes.data(), static_cast<qint64>(bytes.size())) == static_cast<qint64>(bytes.size());
}

inline QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct ToolRun {
    int exitCode = -1;
    QByteArray output;
};

inline ToolRun runTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(120'000)) return {};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAll()};
}

}  // namespace veltrane::testing
