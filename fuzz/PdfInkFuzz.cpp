// Whatever the bytes, every page's boxes are usable, the /Ink annotations
// read from them have finite points, widths, colours and opacities within
// the caps, and the ink that was read, written back as ink of our own,
// reads again as the same strokes.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <variant>

#include "annotation/PdfInkFile.h"
#include "fuzz/FuzzTarget.h"

using namespace veltrane::annotation;

namespace {

bool unit(double v) { return v >= 0 && v <= 1; }

void checkCaps(const InkAnnotation& ink) {
    if (ink.paths.empty() || pointCount(ink) > kMaxInkPointsPerAnnotation) std::abort();
    if (!(ink.width >= 0 && ink.width <= kMaxInkWidth) || !unit(ink.opacity)) std::abort();
    if (!unit(ink.color.red) || !unit(ink.color.green) || !unit(ink.color.blue)) std::abort();
    for (const InkPath& path : ink.paths) {
        if (path.empty()) std::abort();
        for (const InkPoint& p : inkListPoints(path))
            if (!(std::abs(p.x) <= kMaxInkCoordinate && std::abs(p.y) <= kMaxInkCoordinate)) std::abort();
    }
}

// Written numbers keep four decimals.
bool near(double a, double b) { return std::abs(a - b) <= 1e-4; }

void checkSame(const InkAnnotation& a, const InkAnnotation& b) {
    if (!near(a.width, b.width) || !near(a.opacity, b.opacity) || !near(a.color.red, b.color.red) ||
        !near(a.color.green, b.color.green) || !near(a.color.blue, b.color.blue) || a.paths.size() != b.paths.size())
        std::abort();
    for (std::size_t p = 0; p < a.paths.size(); ++p) {
        const auto pa = inkListPoints(a.paths[p]);
        const auto pb = inkListPoints(b.paths[p]);
        if (pa.size() != pb.size()) std::abort();
        for (std::size_t i = 0; i < pa.size(); ++i)
            if (!near(pa[i].x, pb[i].x) || !near(pa[i].y, pb[i].y)) std::abort();
    }
}

// What the view lays out: finite boxes, the crop box within the media box,
// whole quarter turns.
void checkBoxes(const PdfPageBoxes& boxes) {
    const PdfBox& media = boxes.mediaBox;
    const PdfBox& crop = boxes.cropBox;
    for (double v : {media.left, media.bottom, media.right, media.top})
        if (!std::isfinite(v)) std::abort();
    if (media.width() < 0 || media.height() < 0) std::abort();
    if (crop.left < media.left || crop.bottom < media.bottom || crop.right > media.right || crop.top > media.top)
        std::abort();
    if (boxes.rotation != 0 && boxes.rotation != 90 && boxes.rotation != 180 && boxes.rotation != 270) std::abort();
}

}  // namespace

VELTRANE_FUZZ_TARGET(fuzz_pdf_ink) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    auto opened = PdfInkSource::open(bytes);
    if (auto* source = std::get_if<std::unique_ptr<PdfInkSource>>(&opened))
        for (std::size_t page = 0; page < (*source)->pageCount(); ++page) checkBoxes((*source)->boxes(page));
    std::vector<PageInk> read = readInkAnnotations(bytes);
    std::size_t total = 0;
    for (const PageInk& page : read) {
        for (const InkAnnotationPtr& ink : page) checkCaps(*ink);
        total += page.size();
    }
    if (total == 0) return 0;

    // Everything read comes off the pages and goes back as new ink.
    std::vector<PageInk> ours(read.size());
    for (std::size_t p = 0; p < read.size(); ++p) {
        for (const InkAnnotationPtr& ink : read[p]) {
            auto copy = std::make_shared<InkAnnotation>(*ink);
            copy->sourceIndex.reset();
            ours[p].push_back(copy);
        }
    }
    std::string written;
    try {
        written = writePdfInk(bytes, ours);
    } catch (const std::runtime_error&) {
        return 0;  // a document qpdf cannot write is reported, not saved
    }
    const std::vector<PageInk> again = readInkAnnotations(written);
    if (again.size() != read.size()) std::abort();
    for (std::size_t p = 0; p < read.size(); ++p) {
        if (again[p].size() != read[p].size()) std::abort();
        for (std::size_t i = 0; i < read[p].size(); ++i) checkSame(*read[p][i], *again[p][i]);
    }
    return 0;
}
