#pragma once
// The whiteboard's strokes and their undo history, in world coordinates,
// with nothing of the widget toolkit: the view forwards pointer gestures here.

#include <QColor>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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
    // Set when the stroke is finished: the world rectangle its ink covers
    // (its points widened by half its widest segment), and its place in the
    // order of drawing (every list of finished strokes is in ascending order).
    QRectF bounds;
    std::uint64_t serial = 0;
};

// A finished stroke never changes, so the board and every list in the
// history hold the same one: a change costs what it changed, not the board.
using SharedStroke = std::shared_ptr<const WhiteboardStroke>;
using StrokeList = std::vector<SharedStroke>;

// One undoable change.
struct StrokeChange {
    SharedStroke stroke;  // undo removes the last stroke, redo appends it
};
struct ClearChange {
    StrokeList cleared;
};
struct EraseChange {
    StrokeList before;
    StrokeList after;
};
using HistoryChange = std::variant<StrokeChange, ClearChange, EraseChange>;

// The rectangle that ink `width` wide along `points` covers (a smoothed path
// stays within its points' hull); null without points.
QRectF inkBounds(std::span<const QPointF> points, double width);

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

    const StrokeList& strokes() const { return strokes_; }
    const std::optional<WhiteboardStroke>& activeStroke() const { return activeStroke_; }
    bool erasing() const { return erasureStartStrokes_.has_value(); }
    const std::vector<HistoryChange>& undoChanges() const { return undoChanges_; }
    const std::vector<HistoryChange>& redoChanges() const { return redoChanges_; }

private:
    void record(HistoryChange change);

    StrokeList strokes_;
    std::optional<WhiteboardStroke> activeStroke_;
    std::optional<StrokeList> erasureStartStrokes_;
    std::vector<HistoryChange> undoChanges_;  // last is next
    std::vector<HistoryChange> redoChanges_;  // last is next
    std::uint64_t nextSerial_ = 1;
};

}  // namespace veltrane::annotation
