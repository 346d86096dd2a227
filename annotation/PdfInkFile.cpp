/*
 * Reads and writes a PDF's /Ink annotations through qpdf. PdfInkSource parses the kept bytes once
 * into a QPDFHolder, reads every page's boxes at opening and each page's ink only when read() is
 * first called for it, caching the result in pages_. pageCopy briefly strips ink or all
 * annotations from the shared source page, copies that page into a fresh one-page document with
 * the layer settings, and puts /Annots back through a guard. Saving never touches the open QPDF:
 * savePdfInk parses the original bytes again, applyInk matches read ink by its index in /Annots
 * and appends new ink with appearance streams, and the bytes go to the target through
 * replaceChosenFile.
 */
#include "annotation/PdfInkFile.h"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <unordered_set>

#include "platform/system/AtomicFile.h"
#include "platform/system/ChosenFile.h"

namespace veltrane::annotation {

namespace {

// Parses `bytes`, which must outlive the returned document.
std::unique_ptr<QPDF> parsePdf(std::string_view bytes) {
    auto pdf = std::make_unique<QPDF>();
    // Warnings from qpdf's recovery of a damaged file are not printed; a file qpdf cannot parse
    // still throws.
    pdf->setSuppressWarnings(true);
    pdf->processMemoryFile("document", bytes.data(), bytes.size());
    return pdf;
}

// False for anything that is not a number, and for NaN or infinity, so callers only ever clamp and
// compute with finite values.
bool numberOf(QPDFObjectHandle object, double& value) {
    return object.getValueAsNumber(value) && std::isfinite(value);
}

// For example, /CA 1.5 gives 1.0, -0.2 gives 0, and a name or a missing key gives `fallback`.
double unitValue(QPDFObjectHandle object, double fallback) {
    double value = 0;
    return numberOf(object, value) ? std::clamp(value, 0.0, 1.0) : fallback;
}

// Corners are reordered, so [612 792 0 0] becomes left 0, bottom 0, right 612, top 792; a
// non-rectangle or an infinite coordinate gives the Letter box.
PdfBox boxOf(QPDFObjectHandle rectangle) {
    if (!rectangle.isRectangle()) return {0, 0, 612, 792};  // Letter, the usual default
    const QPDFObjectHandle::Rectangle r = rectangle.getArrayAsRectangle();
    PdfBox box{std::min(r.llx, r.urx), std::min(r.lly, r.ury), std::max(r.llx, r.urx), std::max(r.lly, r.ury)};
    if (!std::isfinite(box.left) || !std::isfinite(box.bottom) || !std::isfinite(box.right) ||
        !std::isfinite(box.top))
        return {0, 0, 612, 792};
    return box;
}

PdfPageBoxes boxesOf(QPDFPageObjectHelper& page) {
    PdfPageBoxes boxes;
    boxes.mediaBox = boxOf(page.getMediaBox());
    PdfBox crop = boxOf(page.getCropBox());
    // What is shown is the crop box clipped to the media box.
    crop.left = std::max(crop.left, boxes.mediaBox.left);
    crop.bottom = std::max(crop.bottom, boxes.mediaBox.bottom);
    crop.right = std::min(crop.right, boxes.mediaBox.right);
    crop.top = std::min(crop.top, boxes.mediaBox.top);
    // A crop box wholly outside the media box clips to nothing and falls back to the media box:
    // media 0 0 612 792 with crop 700 0 800 100 gives left 700 and right 612, a negative width.
    boxes.cropBox = crop.width() > 0 && crop.height() > 0 ? crop : boxes.mediaBox;
    // Whole quarter turns, counted as the renderer counts them: truncated
    // to a multiple of 90, negative turns the other way.
    double rotate = 0;
    // The bound keeps the cast to long long defined. For example, -90 gives -1 quarter and so 270;
    // 450 gives 5 % 4 = 1 and so 90; 135 truncates to 1 and so 90.
    if (numberOf(page.getAttribute("/Rotate", false), rotate) && std::abs(rotate) < 1e9) {
        const int quarters = static_cast<int>(static_cast<long long>(rotate) / 90 % 4);
        boxes.rotation = (quarters + 4) % 4 * 90;
    }
    return boxes;
}

bool isInk(QPDFObjectHandle annotation) {
    return annotation.isDictionary() && annotation.getKey("/Subtype").isNameAndEquals("/Ink");
}

// One item is gray, three are RGB, and four are CMYK converted with black as a factor: 0 1 1 0
// gives k = 1 and so red 1, green 0, blue 0. Any other count, an empty array included, gives the
// default InkColor.
InkColor colorOf(QPDFObjectHandle c) {
    if (!c.isArray()) return {};
    const int n = c.getArrayNItems();
    auto at = [&](int i) { return unitValue(c.getArrayItem(i), 0.0); };
    if (n == 1) return {at(0), at(0), at(0)};
    if (n == 3) return {at(0), at(1), at(2)};
    if (n == 4) {
        const double k = 1 - at(3);
        return {(1 - at(0)) * k, (1 - at(1)) * k, (1 - at(2)) * k};
    }
    return {};
}

// /BS /W wins over the third item of /Border, even when /W is not a number (the width is then 1,
// and /Border is not consulted); the result is clamped to 0 through kMaxInkWidth.
double widthOf(QPDFObjectHandle annotation) {
    double width = 1;
    QPDFObjectHandle bs = annotation.getKey("/BS");
    QPDFObjectHandle border = annotation.getKey("/Border");
    if (bs.isDictionary() && bs.hasKey("/W")) {
        if (!numberOf(bs.getKey("/W"), width)) width = 1;
    } else if (border.isArray() && border.getArrayNItems() >= 3) {
        if (!numberOf(border.getArrayItem(2), width)) width = 1;
    }
    return std::clamp(width, 0.0, kMaxInkWidth);
}

// None when it has no usable path.
InkAnnotationPtr readInk(QPDFObjectHandle annotation, std::size_t index) {
    // Each /InkList entry is read as x y pairs: the first kept point of a path is a move and the
    // rest are lines. A pair with a non-number or a coordinate beyond kMaxInkCoordinate is
    // skipped, a trailing odd number is ignored, and reading stops once kMaxInkPointsPerAnnotation
    // points are taken across all paths.
    QPDFObjectHandle inkList = annotation.getKey("/InkList");
    if (!inkList.isArray()) return nullptr;
    auto ink = std::make_shared<InkAnnotation>();
    std::size_t points = 0;
    const int pathCount = inkList.getArrayNItems();
    for (int p = 0; p < pathCount && points < kMaxInkPointsPerAnnotation; ++p) {
        QPDFObjectHandle list = inkList.getArrayItem(p);
        if (!list.isArray()) continue;
        InkPath path;
        const int numbers = list.getArrayNItems();
        for (int i = 0; i + 1 < numbers && points < kMaxInkPointsPerAnnotation; i += 2) {
            InkPoint point;
            if (!numberOf(list.getArrayItem(i), point.x) || !numberOf(list.getArrayItem(i + 1), point.y)) continue;
            if (std::abs(point.x) > kMaxInkCoordinate || std::abs(point.y) > kMaxInkCoordinate) continue;
            path.push_back({path.empty() ? InkElement::Kind::move : InkElement::Kind::line, point, {}, {}});
            ++points;
        }
        if (!path.empty()) ink->paths.push_back(std::move(path));
    }
    if (ink->paths.empty()) return nullptr;
    ink->color = colorOf(annotation.getKey("/C"));
    ink->opacity = unitValue(annotation.getKey("/CA"), 1.0);
    ink->width = widthOf(annotation);
    // The position in /Annots lets applyInk find the same object when it parses the same source
    // bytes again.
    ink->sourceIndex = index;
    return ink;
}

// Annotations a renderer shows that are not ink we read: links and pop-ups
// draw nothing of their own.
bool drawsItself(QPDFObjectHandle annotation) {
    if (!annotation.isDictionary()) return false;
    QPDFObjectHandle subtype = annotation.getKey("/Subtype");
    return !subtype.isNameAndEquals("/Link") && !subtype.isNameAndEquals("/Popup");
}

// Reads the page's ink; with `strip`, also takes it off the page. `others`
// is set when the page has an annotation that draws itself besides that ink.
PageInk readPageInk(QPDFPageObjectHelper& page, bool strip, bool* others = nullptr) {
    // Ink that readInk rejects is treated like any other annotation: it is kept when stripping and
    // can set `others`. `others` is only ever set to true, never cleared here.
    PageInk ink;
    QPDFObjectHandle annots = page.getObjectHandle().getKey("/Annots");
    if (!annots.isArray()) return ink;
    QPDFObjectHandle kept = QPDFObjectHandle::newArray();
    const int n = annots.getArrayNItems();
    for (int i = 0; i < n; ++i) {
        QPDFObjectHandle annotation = annots.getArrayItem(i);
        InkAnnotationPtr read = isInk(annotation) ? readInk(annotation, static_cast<std::size_t>(i)) : nullptr;
        if (read) {
            ink.push_back(std::move(read));
            continue;
        }
        if (strip) kept.appendItem(annotation);
        if (others && drawsItself(annotation)) *others = true;
    }
    // A new array: /Annots may be shared between pages.
    if (strip) page.getObjectHandle().replaceKey("/Annots", kept);
    return ink;
}

// Four decimals with trailing zeros and the dot trimmed: 1.5 gives "1.5000" and then "1.5"; 2
// gives "2." and then "2"; -0.00001 gives "-0.0000", then "-0", then "0".
std::string number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.4f", value);
    std::string s = text;
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
    if (s == "-0") s = "0";
    return s;
}

// Built from text, so the file holds exactly the trimmed decimal form.
QPDFObjectHandle real(double value) { return QPDFObjectHandle::newReal(number(value)); }

QPDFObjectHandle rectangleOf(const PdfBox& box) {
    return QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(box.left, box.bottom, box.right, box.top));
}

// Sets opacity through /GS0, the stroke color, the width, and round caps and joins (1 J 1 j); it
// writes every path with m, l and c, then strokes them all with one S. The round cap is what turns
// a line from a point to itself into a dot.
std::string appearanceContent(const InkAnnotation& ink) {
    std::string content = "/GS0 gs\n" + number(ink.color.red) + ' ' + number(ink.color.green) + ' ' +
                          number(ink.color.blue) + " RG\n" + number(ink.width) + " w 1 J 1 j\n";
    auto point = [&](InkPoint p) { content += number(p.x) + ' ' + number(p.y) + ' '; };
    for (const InkPath& path : ink.paths) {
        for (const InkElement& element : path) {
            switch (element.kind) {
                case InkElement::Kind::move: point(element.to); content += "m\n"; break;
                case InkElement::Kind::line: point(element.to); content += "l\n"; break;
                case InkElement::Kind::cubic:
                    point(element.control1);
                    point(element.control2);
                    point(element.to);
                    content += "c\n";
                    break;
            }
        }
        // A path of one point still leaves a round dot.
        if (path.size() == 1) {
            point(path.front().to);
            content += "l\n";
        }
    }
    content += "S\n";
    return content;
}

// /Rect and the form's /BBox are both the page's whole media box, so the appearance draws in page
// coordinates unchanged. Opacity goes both on the annotation and in the ExtGState, as /CA for
// stroking and /ca for filling.
QPDFObjectHandle makeInkAnnotation(QPDF& pdf, const InkAnnotation& ink, const PdfBox& mediaBox,
                                   QPDFObjectHandle pageObject) {
    QPDFObjectHandle color = QPDFObjectHandle::newArray();
    color.appendItem(real(ink.color.red));
    color.appendItem(real(ink.color.green));
    color.appendItem(real(ink.color.blue));

    QPDFObjectHandle inkList = QPDFObjectHandle::newArray();
    for (const InkPath& path : ink.paths) {
        QPDFObjectHandle points = QPDFObjectHandle::newArray();
        for (const InkPoint& p : inkListPoints(path)) {
            points.appendItem(real(p.x));
            points.appendItem(real(p.y));
        }
        inkList.appendItem(points);
    }

    QPDFObjectHandle state = QPDFObjectHandle::newDictionary();
    state.replaceKey("/Type", QPDFObjectHandle::newName("/ExtGState"));
    state.replaceKey("/CA", real(ink.opacity));
    state.replaceKey("/ca", real(ink.opacity));
    QPDFObjectHandle states = QPDFObjectHandle::newDictionary();
    states.replaceKey("/GS0", state);
    QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
    resources.replaceKey("/ExtGState", states);

    QPDFObjectHandle form = QPDFObjectHandle::newStream(&pdf, appearanceContent(ink));
    QPDFObjectHandle formDict = form.getDict();
    formDict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    formDict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    formDict.replaceKey("/BBox", rectangleOf(mediaBox));
    formDict.replaceKey("/Resources", resources);
    QPDFObjectHandle appearance = QPDFObjectHandle::newDictionary();
    appearance.replaceKey("/N", form);

    QPDFObjectHandle border = QPDFObjectHandle::newDictionary();
    border.replaceKey("/W", real(ink.width));
    border.replaceKey("/S", QPDFObjectHandle::newName("/S"));

    QPDFObjectHandle annotation = QPDFObjectHandle::newDictionary();
    annotation.replaceKey("/Type", QPDFObjectHandle::newName("/Annot"));
    annotation.replaceKey("/Subtype", QPDFObjectHandle::newName("/Ink"));
    annotation.replaceKey("/Rect", rectangleOf(mediaBox));
    annotation.replaceKey("/C", color);
    annotation.replaceKey("/CA", real(ink.opacity));
    annotation.replaceKey("/BS", border);
    annotation.replaceKey("/InkList", inkList);
    annotation.replaceKey("/F", QPDFObjectHandle::newInteger(4));  // printed
    annotation.replaceKey("/P", pageObject);
    annotation.replaceKey("/AP", appearance);
    return pdf.makeIndirectObject(annotation);
}

// The pointers point into `ink` and stay valid only while that vector is alive and unchanged.
std::vector<const PageInk*> pointersTo(const std::vector<PageInk>& ink) {
    std::vector<const PageInk*> pointers;
    for (const PageInk& page : ink) pointers.push_back(&page);
    return pointers;
}

// Puts `ink` on the pages of `pdf` in place of their source ink; pages
// without ink (null) stay as they are.
void applyInk(QPDF& pdf, const std::vector<const PageInk*>& ink) {
    // Fewer entries of ink than pages are allowed, and the trailing pages are untouched; more
    // entries throw, which savePdfInk reports as a failed write.
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
    if (ink.size() > pages.size()) throw std::runtime_error("more pages of ink than the document has");
    for (std::size_t p = 0; p < ink.size(); ++p) {
        if (!ink[p]) continue;
        QPDFPageObjectHelper& page = pages[p];
        // An entry with a sourceIndex keeps the file's original object as it is; its fields here
        // are not written back.
        std::unordered_set<std::size_t> keep;
        for (const InkAnnotationPtr& annotation : *ink[p])
            if (annotation->sourceIndex) keep.insert(*annotation->sourceIndex);
        QPDFObjectHandle pageObject = page.getObjectHandle();
        QPDFObjectHandle annots = pageObject.getKey("/Annots");
        QPDFObjectHandle written = QPDFObjectHandle::newArray();
        if (annots.isArray()) {
            const int n = annots.getArrayNItems();
            for (int i = 0; i < n; ++i) {
                // For example, take /Annots [link, readable ink, unreadable ink] with no kept
                // index and one new stroke: the link and the unreadable ink stay, the readable ink
                // goes, and the stroke is appended.
                QPDFObjectHandle annotation = annots.getArrayItem(i);
                // Ink that was read and is no longer on the page goes; ink
                // the reader could not use stays as it was.
                const bool dropped = isInk(annotation) && keep.count(static_cast<std::size_t>(i)) == 0 &&
                                     readInk(annotation, static_cast<std::size_t>(i)) != nullptr;
                if (!dropped) written.appendItem(annotation);
            }
        }
        const PdfBox mediaBox = boxesOf(page).mediaBox;
        for (const InkAnnotationPtr& annotation : *ink[p])
            if (!annotation->sourceIndex) written.appendItem(makeInkAnnotation(pdf, *annotation, mediaBox, pageObject));
        // A page that had no /Annots and gets no ink is not given an empty array; otherwise a new
        // array is written, since the old one may be shared with other pages.
        if (annots.isArray() || written.getArrayNItems() > 0) pageObject.replaceKey("/Annots", written);
    }
}

// The default writer settings are used for saved files; `streamsAsTheyAre` is only for the
// one-page copies given to a renderer.
std::string writeToMemory(QPDF& pdf, bool streamsAsTheyAre = false) {
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    if (streamsAsTheyAre) {
        // Only a renderer reads it: no stream is decoded or compressed again.
        writer.setDecodeLevel(qpdf_dl_none);
        writer.setCompressStreams(false);
    }
    writer.write();
    std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
    // The bytes are copied out of the writer's buffer, so the string does not depend on the writer
    // or the buffer staying alive.
    return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

}  // namespace

// The qpdf objects of one open source: `pages` are helpers on `pdf` itself, and `inheritedPushed`
// records that the one-time page-tree preparation for pageCopy has been done.
class QPDFHolder {
public:
    QPDF pdf;
    std::vector<QPDFPageObjectHelper> pages;
    bool inheritedPushed = false;
};

std::variant<std::unique_ptr<PdfInkSource>, PdfOpenError> PdfInkSource::open(std::string bytes) {
    // The string is held through `owner`, so the view stored in bytes_ stays valid as long as the
    // source.
    auto owner = std::make_shared<const std::string>(std::move(bytes));
    return open(*owner, owner);
}

std::variant<std::unique_ptr<PdfInkSource>, PdfOpenError> PdfInkSource::open(std::string_view bytes,
                                                                            std::shared_ptr<const void> owner) {
    // A raw new is used because the constructor is private.
    std::unique_ptr<PdfInkSource> source(new PdfInkSource);
    source->bytes_ = bytes;
    source->owner_ = std::move(owner);
    source->pdf_ = std::make_unique<QPDFHolder>();
    try {
        QPDF& pdf = source->pdf_->pdf;
        pdf.setSuppressWarnings(true);
        // qpdf reads from this memory, which is why bytes_ and owner_ are set before parsing.
        pdf.processMemoryFile("document", source->bytes_.data(), source->bytes_.size());
        source->pdf_->pages = QPDFPageDocumentHelper(pdf).getAllPages();
        // The source is destroyed here, so a document without pages never reaches the caller.
        if (source->pdf_->pages.empty()) return PdfOpenError::noPages;
        // The ink optional is left empty, which read() takes as not yet read.
        for (QPDFPageObjectHelper& page : source->pdf_->pages) source->pages_.push_back({boxesOf(page), {}, false});
    } catch (const QPDFExc& e) {
        return e.getErrorCode() == qpdf_e_password ? PdfOpenError::locked : PdfOpenError::unreadable;
    } catch (const std::exception&) {
        return PdfOpenError::unreadable;
    }
    return source;
}

PdfInkSource::~PdfInkSource() = default;

// Reads at most once: a page whose annotations throw gets empty ink and is not tried again.
void PdfInkSource::read(std::size_t page) {
    Page& entry = pages_.at(page);
    if (entry.ink) return;
    try {
        entry.ink = readPageInk(pdf_->pages[page], false, &entry.others);
    } catch (const std::exception&) {
        // A page whose annotations cannot be parsed has no ink we can use.
        entry.ink.emplace();
    }
}

PageInk& PdfInkSource::ink(std::size_t page) {
    read(page);
    return *pages_.at(page).ink;
}

bool PdfInkSource::showsOtherAnnotations(std::size_t page) {
    read(page);
    return pages_.at(page).others;
}

std::string PdfInkSource::pageCopy(std::size_t page, PageCopyAnnotations annotations) {
    // The ink is read from the untouched /Annots before any stripping below, so the cache and its
    // source indices always reflect the file.
    read(page);
    QPDFObjectHandle pageObject = pdf_->pages.at(page).getObjectHandle();
    QPDFObjectHandle annots = pageObject.getKey("/Annots");
    // The source page goes without its ink (or all annotations) for as long
    // as it is copied.
    struct Restore {
        QPDFObjectHandle page, annots;
        ~Restore() {
            if (annots.isNull()) {
                page.removeKey("/Annots");
            } else {
                page.replaceKey("/Annots", annots);
            }
        }
    } restore{pageObject, annots};
    try {
        QPDF& pdf = pdf_->pdf;
        if (!pdf_->inheritedPushed) {
            // A page copied alone would lose the attributes it inherits from the page tree, such
            // as its resources and boxes, so they are pushed onto every page, once for the
            // document.
            QPDFPageDocumentHelper(pdf).pushInheritedAttributesToPage();
            // Only indirect objects can be copied into another document.
            QPDFObjectHandle layers = pdf.getRoot().getKey("/OCProperties");
            if (layers.isDictionary() && !layers.isIndirect())
                pdf.getRoot().replaceKey("/OCProperties", pdf.makeIndirectObject(layers));
            pdf_->inheritedPushed = true;
        }
        if (annotations == PageCopyAnnotations::none) {
            pageObject.removeKey("/Annots");
        } else {
            // Strips only the ink that readInk accepts, matching what the ink view draws itself;
            // the returned ink is discarded.
            readPageInk(pdf_->pages[page], true);
        }
        QPDF out;
        out.setSuppressWarnings(true);
        out.emptyPDF();
        // The source page, now without the stripped annotations, is copied into `out`.
        QPDFPageDocumentHelper(out).addPage(pdf_->pages[page], false);
        // Without the document's layer settings, content hidden by default would show.
        QPDFObjectHandle layers = pdf.getRoot().getKey("/OCProperties");
        if (layers.isDictionary()) out.getRoot().replaceKey("/OCProperties", out.copyForeignObject(layers));
        return writeToMemory(out, true);
    } catch (const std::exception&) {
        // Any failure gives an empty string, and the source page still gets its annotations back.
        return {};
    }
}

bool PdfInkSource::save(const std::string& target, PdfSaveError& error) const {
    std::vector<const PageInk*> ink;
    // Pages whose ink was never read go as null, and applyInk leaves them as they are in the file.
    for (const Page& page : pages_) ink.push_back(page.ink ? &*page.ink : nullptr);
    return savePdfInk(bytes_, ink, target, error);
}

std::vector<PageInk> readInkAnnotations(const std::string& bytes) {
    std::vector<PageInk> ink;
    try {
        std::unique_ptr<QPDF> pdf = parsePdf(bytes);
        for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(*pdf).getAllPages())
            ink.push_back(readPageInk(page, false));
    } catch (const std::exception&) {
        // On any failure no pages are returned, not just the ones read before the failure.
        ink.clear();
    }
    return ink;
}

std::string writePdfInk(std::string_view source, const std::vector<PageInk>& ink) {
    return writePdfInk(source, pointersTo(ink));
}

// Any other std::exception is rethrown as std::runtime_error with the same message, so callers
// need catch only that type.
std::string writePdfInk(std::string_view source, const std::vector<const PageInk*>& ink) {
    try {
        std::unique_ptr<QPDF> pdf = parsePdf(source);
        applyInk(*pdf, ink);
        return writeToMemory(*pdf);
    } catch (const std::runtime_error&) {
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error(e.what());
    }
}

bool savePdfInk(std::string_view source, const std::vector<PageInk>& ink, const std::string& target,
                std::string& error) {
    PdfSaveError failure;
    if (savePdfInk(source, pointersTo(ink), target, failure)) return true;
    error = std::move(failure.detail);
    return false;
}

bool savePdfInk(std::string_view source, const std::vector<const PageInk*>& ink, const std::string& target,
                PdfSaveError& error) {
    // The whole document is written in memory before the target is touched, so a failure to write
    // leaves the target as it was.
    std::string bytes;
    try {
        bytes = writePdfInk(source, ink);
    } catch (const std::exception& e) {
        error = {e.what(), std::string("cannot write the PDF: ") + e.what()};
        return false;
    }
    // No failure means that the target now holds `bytes`.
    const std::optional<sys::ChosenFileFailure> failure = sys::replaceChosenFile(target, sys::bytesFiller(bytes));
    if (!failure) return true;
    error = {failure->reason, failure->detail};
    return false;
}

}  // namespace veltrane::annotation
