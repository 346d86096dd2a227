#pragma once
// Where the whiteboard's finished strokes lie: a uniform grid of world
// buckets over their bounds, so that drawing a region looks only at the
// strokes near it, and the difference between two states of the board
// (what an erasure, undo or redo changed) is found without drawing either.

#include <QRectF>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "annotation/GridCells.h"
#include "annotation/WhiteboardModel.h"

namespace veltrane::annotation {

class WhiteboardStrokeIndex {
public:
    static constexpr double kCellSize = 256.0;  // world units

    struct Change {
        QRectF damage;              // world area of the strokes added or removed
        std::size_t removed = 0;    // strokes no longer on the board
        std::size_t appended = 0;   // strokes added after every one kept
        std::size_t inserted = 0;   // strokes added among the kept ones
    };

    // Brings the index to `strokes` (in drawing order, as the model keeps
    // them) and tells what changed since the last call.
    Change sync(const StrokeList& strokes);
    // The strokes whose bounds meet `area`, in drawing order.
    std::vector<const WhiteboardStroke*> query(const QRectF& area) const;
    // The strokes as of the last sync (they stay alive while indexed).
    const StrokeList& strokes() const { return strokes_; }
    void clear();

private:
    using CellRange = grid::CellRange;
    static CellRange cellsOf(const QRectF& area);
    void insert(const WhiteboardStroke* stroke);
    void remove(const WhiteboardStroke* stroke);

    StrokeList strokes_;
    std::unordered_map<std::uint64_t, std::vector<const WhiteboardStroke*>> cells_;
    std::vector<const WhiteboardStroke*> wide_;  // strokes over too many cells
};

}  // namespace veltrane::annotation
