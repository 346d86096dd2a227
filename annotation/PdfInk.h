#pragma once
// Ink on PDF pages as plain values, with nothing of a toolkit: the ink
// annotations of each page, the eraser's hit test and the ink view's undo
// history. The file side (reading and writing /Ink annotations) is in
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
};
using InkAnnotationPtr = std::shared_ptr<InkAnnotation>;
using PageInk = std::vector<InkAnnotationPtr>;  // drawing order

// What is read from outside input is kept within these.
inline constexpr std::size_t kMaxInkPointsPerAnnotation = 100'000;
inline constexpr double kMaxInkWidth = 100.0;        // points
inline constexpr double kMaxInkCoordinate = 1.0e6;  // beyond any real page

// The points of `path` that carry a position of their own (control points
// left out): what /InkList records of a path.
std::vector<InkPoint> inkListPoints(const InkPath& path);
std::size_t pointCount(const InkAnnotation& annotation);

// The eraser's test: true when a point of the annotation's centre line lies
// within `radius` plus half its width of `point`. Curves are flattened.
bool inkAnnotationIntersects(const InkAnnotation& annotation, InkPoint point, double radius);

// An undo manager with register-on-perform steps: an action registered while
// an undo runs becomes the redo step, one registered while a redo runs the
// next undo step, and any other registration starts a new undo step and
// forgets what could be redone. Nothing is performed on registration.
class InkHistory {
public:
    using Action = std::function<void()>;

    void registerUndo(Action action);
    // Names the step registered last.
    void setActionName(std::string name);

    bool canUndo() const { return !undoSteps_.empty(); }
    bool canRedo() const { return !redoSteps_.empty(); }
    std::string undoActionName() const { return undoSteps_.empty() ? std::string() : undoSteps_.back().name; }
    std::string redoActionName() const { return redoSteps_.empty() ? std::string() : redoSteps_.back().name; }
    std::size_t undoCount() const { return undoSteps_.size(); }
    std::size_t redoCount() const { return redoSteps_.size(); }

    // False when there was nothing to do.
    bool undo();
    bool redo();
    void removeAllActions();

private:
    struct Step {
        Action action;
        std::string name;
    };
    enum class Mode { idle, undoing, redoing };
    bool perform(std::vector<Step>& from, Mode mode);

    std::vector<Step> undoSteps_;  // last is next
    std::vector<Step> redoSteps_;
    Mode mode_ = Mode::idle;
    std::vector<Step>* lastRegistered_ = nullptr;
};

}  // namespace veltrane::annotation
