/*
 * Keeps a grid index over the whiteboard's strokes. Each stroke pointer is filed in every cell its
 * bounds cover, or in `wide_` when `grid::cellsOf` reports the range unbounded. `sync` walks the
 * previous and new stroke lists together by serial, calls `insert` or `remove` for each
 * difference, adds up the damaged area, then stores the new list. `query` takes candidates from
 * the cells (or scans `strokes_` when the area itself is unbounded), keeps those whose bounds meet
 * the area, and returns them by serial. The cells hold raw pointers whose strokes are owned
 * through `strokes_`.
 */
#include "annotation/WhiteboardStrokeIndex.h"

#include <algorithm>
#include <cmath>

#include "annotation/GridCells.h"

namespace veltrane::annotation {

namespace {

using grid::cellKey;
using grid::meets;

// A stroke over more cells than this (or a view asking for more) is
// cheaper to test by its bounds than to list cell by cell.
constexpr std::int64_t kMostCells = 1024;
// Erases only the first match; `insert` adds a stroke to a given list once, so one erase undoes
// it.
void removeFrom(std::vector<const WhiteboardStroke*>& list, const WhiteboardStroke* stroke) {
    const auto found = std::find(list.begin(), list.end(), stroke);
    if (found != list.end()) list.erase(found);
}

}  // namespace

WhiteboardStrokeIndex::CellRange WhiteboardStrokeIndex::cellsOf(const QRectF& area) {
    return grid::cellsOf(area, kCellSize, kMostCells);
}

void WhiteboardStrokeIndex::insert(const WhiteboardStroke* stroke) {
    const CellRange cells = cellsOf(stroke->bounds);
    if (!cells.bounded) {
        wide_.push_back(stroke);
        return;
    }
    for (std::int64_t y = cells.top; y <= cells.bottom; ++y) {
        for (std::int64_t x = cells.left; x <= cells.right; ++x) cells_[cellKey(x, y)].push_back(stroke);
    }
}

void WhiteboardStrokeIndex::remove(const WhiteboardStroke* stroke) {
    // The cells are recomputed from the current bounds, so they match the ones `insert` filled
    // only while those bounds are unchanged.
    const CellRange cells = cellsOf(stroke->bounds);
    if (!cells.bounded) {
        removeFrom(wide_, stroke);
        return;
    }
    for (std::int64_t y = cells.top; y <= cells.bottom; ++y) {
        for (std::int64_t x = cells.left; x <= cells.right; ++x) {
            const auto cell = cells_.find(cellKey(x, y));
            if (cell == cells_.end()) continue;
            removeFrom(cell->second, stroke);
            // Dropping an emptied cell keeps `cells_` from growing with every area a stroke has
            // ever covered.
            if (cell->second.empty()) cells_.erase(cell);
        }
    }
}

WhiteboardStrokeIndex::Change WhiteboardStrokeIndex::sync(const StrokeList& strokes) {
    Change change;
    auto note = [&](const WhiteboardStroke& stroke) { change.damage = change.damage.united(stroke.bounds); };
    // Both lists are in ascending serial order, so one walk over both finds
    // what left and what came.
    std::size_t kept = 0, next = 0;
    while (kept < strokes_.size() || next < strokes.size()) {
        if (kept < strokes_.size() && next < strokes.size() && strokes_[kept] == strokes[next]) {
            ++kept;
            ++next;
        } else if (next == strokes.size() ||
                   (kept < strokes_.size() && strokes_[kept]->serial <= strokes[next]->serial)) {
            // Old serials 1,2,3 against new 1,3,4: 1 matches; 2 is at or below 3 without being it,
            // so it is removed; 3 matches; 4 comes after every kept stroke and counts as appended.
            remove(strokes_[kept].get());
            // The removed stroke is still owned by `strokes_`, which is replaced only after the
            // walk.
            note(*strokes_[kept]);
            ++change.removed;
            ++kept;
        } else {
            insert(strokes[next].get());
            note(*strokes[next]);
            ++(kept == strokes_.size() ? change.appended : change.inserted);
            ++next;
        }
    }
    if (change.removed == 0 && change.inserted == 0) {
        // With only appends, the new strokes are the last `appended` entries. For example, 3 old
        // and 5 new give the last 2.
        strokes_.insert(strokes_.end(), strokes.end() - static_cast<std::ptrdiff_t>(change.appended), strokes.end());
    } else {
        strokes_ = strokes;
    }
    return change;
}

std::vector<const WhiteboardStroke*> WhiteboardStrokeIndex::query(const QRectF& area) const {
    std::vector<const WhiteboardStroke*> found;
    const CellRange cells = cellsOf(area);
    if (!cells.bounded) {
        // `strokes_` is already in serial order and holds each stroke once, so this path needs no
        // sort.
        for (const SharedStroke& stroke : strokes_) {
            if (meets(stroke->bounds, area)) found.push_back(stroke.get());
        }
        return found;
    }
    for (std::int64_t y = cells.top; y <= cells.bottom; ++y) {
        for (std::int64_t x = cells.left; x <= cells.right; ++x) {
            const auto cell = cells_.find(cellKey(x, y));
            if (cell == cells_.end()) continue;
            for (const WhiteboardStroke* stroke : cell->second) {
                if (meets(stroke->bounds, area)) found.push_back(stroke);
            }
        }
    }
    // Wide strokes sit in no cell, so they are tested here whatever cells the area covers.
    for (const WhiteboardStroke* stroke : wide_) {
        if (meets(stroke->bounds, area)) found.push_back(stroke);
    }
    // A stroke over several cells is found once per cell; sorting gives drawing order and places
    // those copies together for `unique`.
    std::sort(found.begin(), found.end(),
              [](const WhiteboardStroke* a, const WhiteboardStroke* b) { return a->serial < b->serial; });
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

void WhiteboardStrokeIndex::clear() {
    strokes_.clear();
    cells_.clear();
    wide_.clear();
}

}  // namespace veltrane::annotation
