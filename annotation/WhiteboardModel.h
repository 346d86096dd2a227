#pragma once
// The whiteboard's strokes and their undo history, in world coordinates,
// with nothing of the widget toolkit: the view forwards pointer gestures here.

#include <QColor>
#include <QPainterPath>
#include <QPointF>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "annotation/AnnotationPenTool.h"

namespace veltrane::annotation {

struct WhiteboardSegment {
    QPainterPath path;  // world coordinates; implicitly shared, so copies are cheap
    double width = 0;   // world units
    double opacity = 1;
};

struct WhiteboardStroke {
    std::vector<WhiteboardSegment> segments;  // drawn in order
    QColor color;
    AnnotationPenTool tool = AnnotationPenTool::pen;
    std::vector<QPointF> points;  // every accepted position; the eraser tests these
    double maxWidth = 0;
};

// One undoable change.
struct StrokeChange {
    WhiteboardStroke stroke;  // undo removes the last stroke, redo appends it
};
struct ClearChange {
    std::vector<WhiteboardStroke> cleared;
};
struct EraseChange {
    std::vector<WhiteboardStroke> before;
    std::vector<WhiteboardStroke> after;
};
using HistoryChange = std::variant<StrokeChange, ClearChange, EraseChange>;

// True when the eraser at `point` with `radius` touches `stroke` (its centre
// line widened by half its widest segment).
bool eraserHits(const WhiteboardStroke& stroke, QPointF point, double radius);

class WhiteboardModel {
public:
    // Starts a stroke at `point`: a dot segment for pen and fountain, the
    // start of the one smoothed path for pencil and marker. A stroke or an
    // erasure still open is finished first.
    void beginStroke(QPointF point, AnnotationStrokeStyle style, QColor color, AnnotationPenTool tool);
    // Adds a point to the open stroke; false when there is none or the point
    // lies within 0.001 of the last one.
    bool extendStroke(QPointF point, AnnotationStrokeStyle style);
    // Records the open stroke as one change; false when there was none.
    bool finishActiveStroke();

    // Opens an erasure: everything removed until finishErasure() is one change.
    void beginErasure();
    // Removes every stroke the eraser touches. Without an open erasure (the
    // eraser came on in the middle of a gesture) the open stroke is finished
    // and an erasure opened first, so no removal escapes the history.
    void eraseAt(QPointF point, double radius);
    // Records the open erasure when it removed anything; true when it did.
    bool finishErasure();

    // One step back or forward (an open stroke or erasure is finished first);
    // false when there was nothing to do.
    bool undo();
    bool redo();
    // Empties the board as one change; false when it was empty.
    bool clear();
    // Forgets the strokes and the whole history.
    void reset();

    const std::vector<WhiteboardStroke>& strokes() const { return strokes_; }
    const std::optional<WhiteboardStroke>& activeStroke() const { return activeStroke_; }
    bool erasing() const { return erasureStartStrokes_.has_value(); }
    const std::vector<HistoryChange>& undoChanges() const { return undoChanges_; }
    const std::vector<HistoryChange>& redoChanges() const { return redoChanges_; }
    // Counts the changes to `strokes` other than a stroke appended at its
    // end, so that a drawing of the board knows when it must start afresh.
    std::uint64_t revision() const { return revision_; }

private:
    void record(HistoryChange change);

    std::vector<WhiteboardStroke> strokes_;
    std::optional<WhiteboardStroke> activeStroke_;
    std::optional<std::vector<WhiteboardStroke>> erasureStartStrokes_;
    std::vector<HistoryChange> undoChanges_;  // last is next
    std::vector<HistoryChange> redoChanges_;  // last is next
    std::uint64_t revision_ = 0;
};

}  // namespace veltrane::annotation
