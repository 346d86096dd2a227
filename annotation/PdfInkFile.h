#pragma once
// PDF files through qpdf: a document's pages and their /Ink annotations in,
// the document with the ink as it now stands out. The source bytes are kept
// in memory, so saving over the open file never reads what it overwrites.

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "annotation/PdfInk.h"

namespace veltrane::annotation {

struct PdfBox {
    double left = 0, bottom = 0, right = 0, top = 0;
    double width() const { return right - left; }
    double height() const { return top - bottom; }
};

struct PdfPageBoxes {
    PdfBox mediaBox;
    PdfBox cropBox;  // within the media box; what is shown
};

enum class PdfOpenError { locked, unreadable, noPages };

struct PdfInkSource {
    std::shared_ptr<const std::string> bytes;  // the file as opened
    std::vector<PdfPageBoxes> pages;
    std::vector<PageInk> ink;  // one per page: the /Ink annotations read
    // For a renderer, which must not show the ink that was read (the ink view
    // draws it over the pages): with `renderAnnotations`, the other
    // annotations are to be drawn from `inkFreeCopy`, the document without
    // that ink; without, the document has no others and `bytes` are drawn
    // with no annotations at all.
    bool renderAnnotations = false;
    std::string inkFreeCopy;
};

// Reads a PDF held in memory. A document that needs a password is `locked`;
// anything qpdf cannot parse is `unreadable`.
std::variant<PdfInkSource, PdfOpenError> readPdfInk(std::string bytes, bool makeInkFreeCopy = true);

// The /Ink annotations of every page of `bytes` (none when it is no PDF),
// within the caps of PdfInk.h. For the fuzzer and the tests.
std::vector<PageInk> readInkAnnotations(const std::string& bytes);

// `source` with each page's ink replaced by `ink`: source annotations not
// in their page's list are dropped, the rest stay untouched, and ink without
// a source index is appended as /Ink annotations with appearance streams.
// Throws std::runtime_error when the source cannot be written.
std::string writePdfInk(const std::string& source, const std::vector<PageInk>& ink);

// The same written to `target` through a temporary file in its folder,
// synced and renamed over it: a failure leaves `target` as it was. False
// with `error` set on failure.
bool savePdfInk(const std::string& source, const std::vector<PageInk>& ink, const std::string& target,
                std::string& error);

}  // namespace veltrane::annotation
