#pragma once
// Ink on PDF pages as plain values, with nothing of a toolkit: the ink
// annotations of each page, the eraser's hit test and the ink view's undo
// history of changes as values. The file side (reading and writing /Ink annotations) is in
// PdfInkFile.h. Valid C++17 as well: see PdfInkFile.cpp's build note.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::annotation {

// A point in page space: PDF user space, y up, the page's boxes included
// (a crop box need not start at (0, 0)).
struct InkPoint {
    double x = 0;
    double y = 0;
    bool operator==(const InkPoint& other) const { return x == other.x && y == other.y; }
};

struct InkElement {
    enum class Kind : std::uint8_t { move, line, cubic };
    Kind kind = Kind::move;
    InkPoint to;
    InkPoint control1;  // cubic only
    InkPoint control2;  // cubic only
    bool operator==(const InkElement& other) const {
        return kind == other.kind && to == other.to && control1 == other.control1 && control2 == other.control2;
    }
};
using InkPath = std::vector<InkElement>;

struct InkColor {
    double red = 0;  // each 0…1
    double green = 0;
    double blue = 0;
    bool operator==(const InkColor& other) const {
        return red == other.red && green == other.green && blue == other.blue;
    }
};

// One /Ink annotation. Annotations are shared by pointer: the page, the undo
// steps and the ink view's stroke map all name the same object.
struct InkAnnotation {
    std::vector<InkPath> paths;
    InkColor color;
    double opacity = 1;  // /CA
    double width = 1;    // /BS /W, else /Border's width, else 1
    // Where it came from in the source file: its index in the page's /Annots
    // array. None for ink made since the file was opened.
    std::optional<std::size_t> sourceIndex;
    // The ink view's pen stroke it is a segment of, numbered from 1 in the
    // view's stroke table; 0 for none. Never read or written to a file.
    std::uint32_t stroke = 0;
};
using InkAnnotationPtr = std::shared_ptr<InkAnnotation>;
using PageInk = std::vector<InkAnnotationPtr>;  // drawing order

// What is read from outside input is kept within these.
inline constexpr std::size_t kMaxInkPointsPerAnnotation = 100'000;
inline constexpr double kMaxInkWidth = 100.0;       // points
inline constexpr double kMaxInkCoordinate = 1.0e6;  // beyond any real page

// The points of `path` that carry a position of their own (control points
// left out): what /InkList records of a path.
std::vector<InkPoint> inkListPoints(const InkPath& path);
std::size_t pointCount(const InkAnnotation& annotation);

// The eraser's test: true when a point of the annotation's centre line lies
// within `radius` plus half its width of `point`. Curves are flattened.
bool inkAnnotationIntersects(const InkAnnotation& annotation, InkPoint point, double radius);

// One undoable change of a page's ink, as a value: these annotations put
// back on the page (`restoresPresence`) or taken off it.
struct InkChange {
    std::vector<InkAnnotationPtr> annotations;
    int page = 0;
    bool restoresPresence = false;
    std::string name;  // the step's action name, as shown

    // What undoes this change once it has been made.
    InkChange opposite() const { return {annotations, page, !restoresPresence, name}; }
};

// Makes `change` on `ink`: appends its annotations, or removes each of them
// (by identity) wherever it stands.
void applyInkChange(const InkChange& change, PageInk& ink);

// The ink view's undo history: a step performed is applied to its page and
// its opposite becomes the step on the other side (an undo's opposite is the
// redo, a redo's the next undo); recording a new step forgets what could be
// redone. Nothing is applied on recording.
class InkHistory {
public:
    // The ink of a page, or none when that page is gone (a step of it is
    // then dropped without an opposite).
    using PageLookup = std::function<PageInk*(int page)>;

    void record(InkChange change);

    bool canUndo() const { return !undoSteps_.empty(); }
    bool canRedo() const { return !redoSteps_.empty(); }
    std::string undoActionName() const { return undoSteps_.empty() ? std::string() : undoSteps_.back().name; }
    std::string redoActionName() const { return redoSteps_.empty() ? std::string() : redoSteps_.back().name; }
    std::size_t undoCount() const { return undoSteps_.size(); }
    std::size_t redoCount() const { return redoSteps_.size(); }
    // The step the next undo (redo) performs, as it stands; none when there
    // is nothing to do.
    const InkChange* nextUndo() const { return undoSteps_.empty() ? nullptr : &undoSteps_.back(); }
    const InkChange* nextRedo() const { return redoSteps_.empty() ? nullptr : &redoSteps_.back(); }

    // The ink as it stands is what was saved (or what was opened). Undo and
    // redo back to that point make it so again; a new step recorded after
    // undoing past it makes that point unreachable.
    void setClean() { cleanDepth_ = undoSteps_.size(); }
    bool isClean() const { return cleanDepth_ == undoSteps_.size(); }

    // False when there was nothing to do.
    bool undo(const PageLookup& pages);
    bool redo(const PageLookup& pages);
    void removeAllActions();

private:
    std::vector<InkChange> undoSteps_;  // last is next
    std::vector<InkChange> redoSteps_;
    std::optional<std::size_t> cleanDepth_ = 0;  // undo steps at the clean point
};

}  // namespace veltrane::annotation
