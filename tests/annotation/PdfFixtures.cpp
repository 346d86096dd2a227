/*
 * Builds a small PDF in memory with qpdf for tests and returns its bytes as a string. Each
 * TestPage becomes a page dictionary with its media box, an optional crop box, empty resources, a
 * rotation only when nonzero, and its content stream. Each listed annotation is built by kind, and
 * an optional callback may then add more to the same array. The pages are appended in order, and
 * the document is written to a memory buffer.
 */
#include "tests/annotation/PdfFixtures.h"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "tests/annotation/PdfObjects.h"

namespace veltrane::testing {

namespace {

// A square annotation that draws itself: a green box, from its appearance.
QPDFObjectHandle greenSquare(QPDF& q) {
    // Draws a 100×100 green box at (400, 100), the same area as the form's BBox and the
    // annotation's Rect, so the appearance fills the annotation exactly.
    QPDFObjectHandle form = QPDFObjectHandle::newStream(&q, "0 1 0 rg 400 100 100 100 re f\n");
    form.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    form.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    form.getDict().replaceKey("/BBox", numbers({400, 100, 500, 200}));
    QPDFObjectHandle appearance = QPDFObjectHandle::newDictionary();
    appearance.replaceKey("/N", form);
    QPDFObjectHandle square = QPDFObjectHandle::newDictionary();
    square.replaceKey("/Type", QPDFObjectHandle::newName("/Annot"));
    square.replaceKey("/Subtype", QPDFObjectHandle::newName("/Square"));
    square.replaceKey("/Rect", numbers({400, 100, 500, 200}));
    // In the PDF standard, flag value 4 is the Print bit.
    square.replaceKey("/F", QPDFObjectHandle::newInteger(4));
    square.replaceKey("/AP", appearance);
    return q.makeIndirectObject(square);
}

QPDFObjectHandle made(QPDF& pdf, const TestAnnotation& annotation) {
    switch (annotation.kind) {
        case TestAnnotation::Kind::link: return linkAnnotation(pdf);
        case TestAnnotation::Kind::greenSquare: return greenSquare(pdf);
        // Ink has no case of its own to return from; it falls out of the switch and is built
        // below.
        case TestAnnotation::Kind::ink: break;
    }
    QPDFObjectHandle ink = foreignInk(pdf, annotation.paths, annotation.color, annotation.width);
    // The opacity is written only when one is given, rounded to two decimal places.
    if (annotation.opacity) ink.replaceKey("/CA", QPDFObjectHandle::newReal(*annotation.opacity, 2));
    return ink;
}

}  // namespace

std::string makePdf(const std::vector<TestPage>& pages,
                    const std::function<void(QPDF&, int, QPDFObjectHandle& annots)>& annotate) {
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
        QPDFObjectHandle annots = QPDFObjectHandle::newArray();
        for (const TestAnnotation& annotation : pages[i].annotations) annots.appendItem(made(pdf, annotation));
        // Runs after the listed annotations, so it sees them in the array and can add more; the
        // page index is zero-based.
        if (annotate) annotate(pdf, static_cast<int>(i), annots);
        // Leaves /Annots out entirely when the array is empty.
        if (annots.getArrayNItems() > 0) page.replaceKey("/Annots", annots);
        // With false as the second argument, each page is appended after the ones already added,
        // so the order of pages is kept.
        helper.addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(page)), false);
    }
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.write();
    auto buffer = writer.getBufferSharedPointer();
    // Copies the buffer's exact size, so zero bytes inside the PDF stay in the string.
    return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

}  // namespace veltrane::testing
