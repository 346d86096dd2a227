/*
 * Builds qpdf objects for the ink tests' PDFs: rectangles, arrays of reals, an ink annotation with
 * no appearance stream and a link annotation with a URI action. Both annotation builders return
 * their dictionary as an indirect object owned by the given QPDF, so that QPDF must outlive the
 * returned handles.
 */
#pragma once
// qpdf objects for the ink tests' files. Sources that include this build as
// C++17 under clang (veltrane_qpdf_sources).

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <vector>

#include "tests/annotation/PdfFixtures.h"

namespace veltrane::testing {

// The array order is [left bottom right top], following qpdf's Rectangle (llx, lly, urx, ury).
inline QPDFObjectHandle pdfRect(const annotation::PdfBox& box) {
    return QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(box.left, box.bottom, box.right, box.top));
}

inline QPDFObjectHandle numbers(const std::vector<double>& values) {
    QPDFObjectHandle array = QPDFObjectHandle::newArray();
    // Each value is written as a real with four decimal places.
    for (double v : values) array.appendItem(QPDFObjectHandle::newReal(v, 4));
    return array;
}

// An ink annotation as another program writes one, with no appearance.
inline QPDFObjectHandle foreignInk(QPDF& pdf, const std::vector<std::vector<double>>& paths,
                                   const std::vector<double>& color = {0, 0, 1}, double width = 2) {
    QPDFObjectHandle ink = QPDFObjectHandle::newDictionary();
    ink.replaceKey("/Type", QPDFObjectHandle::newName("/Annot"));
    ink.replaceKey("/Subtype", QPDFObjectHandle::newName("/Ink"));
    // The rectangle spans a whole 612 x 792 page, whatever the paths cover.
    ink.replaceKey("/Rect", numbers({0, 0, 612, 792}));
    QPDFObjectHandle list = QPDFObjectHandle::newArray();
    // One array per path, in the given order; no paths give an empty /InkList.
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

}  // namespace veltrane::testing
