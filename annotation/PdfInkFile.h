#pragma once
// PDF files through qpdf: a document's pages and their /Ink annotations in,
// the document with the ink as it now stands out. The source bytes are kept
// in memory, so saving over the open file never reads what it overwrites.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
    int rotation = 0;  // clockwise as shown: 0, 90, 180 or 270
    // The crop box's size as shown, turned by the rotation.
    double shownWidth() const { return rotation % 180 == 0 ? cropBox.width() : cropBox.height(); }
    double shownHeight() const { return rotation % 180 == 0 ? cropBox.height() : cropBox.width(); }
};

enum class PdfOpenError { locked, unreadable, noPages };

// Why a save failed: `reason` alone (the system's word, as "No space left on
// device", or the writer's), and `detail`, the same naming the step and file.
struct PdfSaveError {
    std::string reason;
    std::string detail;
};

class QPDFHolder;

// A PDF open for ink: parsed once, the pages' boxes read at once, each page's
// ink read the first time it is asked for (a long document opens in the time
// its first page takes).
class PdfInkSource {
public:
    // A document that needs a password is `locked`; anything qpdf cannot
    // parse is `unreadable`.
    static std::variant<std::unique_ptr<PdfInkSource>, PdfOpenError> open(std::string bytes);
    // `bytes` kept readable by `owner` for as long as the source lives.
    static std::variant<std::unique_ptr<PdfInkSource>, PdfOpenError> open(std::string_view bytes,
                                                                        std::shared_ptr<const void> owner);
    ~PdfInkSource();
    PdfInkSource(const PdfInkSource&) = delete;
    PdfInkSource& operator=(const PdfInkSource&) = delete;

    std::string_view bytes() const { return bytes_; }
    std::size_t pageCount() const { return pages_.size(); }
    const PdfPageBoxes& boxes(std::size_t page) const { return pages_.at(page).boxes; }
    // The page's ink as it now stands; read from the file on first use.
    PageInk& ink(std::size_t page);
    // Whether the page has annotations besides the ink read that a renderer
    // shows (links and pop-ups draw nothing); reads the page's ink.
    bool showsOtherAnnotations(std::size_t page);
    // A one-page document of `page` for a renderer: with its annotations
    // except the ink that was read, or with none. Optional content keeps the
    // document's visibility. Empty when it cannot be written.
    enum class PageCopyAnnotations { otherThanInk, none };
    std::string pageCopy(std::size_t page, PageCopyAnnotations annotations);

    // Writes the document with the ink as it now stands; pages whose ink was
    // never read are left as they are. See savePdfInk.
    bool save(const std::string& target, PdfSaveError& error) const;

private:
    struct Page {
        PdfPageBoxes boxes;
        std::optional<PageInk> ink;
        bool others = false;
    };
    PdfInkSource() = default;
    void read(std::size_t page);

    std::string_view bytes_;  // the file as opened, kept by owner_
    std::shared_ptr<const void> owner_;
    std::unique_ptr<QPDFHolder> pdf_;
    std::vector<Page> pages_;
};

// The /Ink annotations of every page of `bytes` (none when it is no PDF),
// within the caps of PdfInk.h. For the fuzzer and the tests.
std::vector<PageInk> readInkAnnotations(const std::string& bytes);

// `source` with each page's ink replaced by `ink`: source annotations not
// in their page's list are dropped, the rest stay untouched, and ink without
// a source index is appended as /Ink annotations with appearance streams.
// Throws std::runtime_error when the source cannot be written.
// A page given no ink (a null pointer) is left as it is.
std::string writePdfInk(std::string_view source, const std::vector<PageInk>& ink);
std::string writePdfInk(std::string_view source, const std::vector<const PageInk*>& ink);

// The same written to `target` through a temporary file in its folder,
// synced and renamed over it: a failure leaves `target` as it was. Links
// the user or root made are followed to the file the last one names, which
// is replaced there, so they stay; another user's link anywhere on the way
// is refused (sys::replaceChosenFile). False with `error` set (its detail) on
// failure.
bool savePdfInk(std::string_view source, const std::vector<PageInk>& ink, const std::string& target,
                std::string& error);
bool savePdfInk(std::string_view source, const std::vector<const PageInk*>& ink, const std::string& target,
                PdfSaveError& error);

}  // namespace veltrane::annotation
