#pragma once
// Where one PDF page's ink lies: a grid of page-space cells over each
// annotation's bounds, so that drawing a region of the page looks only at
// the ink near it. A pen stroke is an annotation a segment, so a page drawn
// on for long holds a great many; looking at all of them for every point
// would make each point cost more than the last.

#include <QRectF>

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "annotation/GridCells.h"
#include "annotation/PdfInk.h"

namespace veltrane::annotation {

// The page-space box that drawing `ink` covers: its points and control
// points, grown by half its width.
QRectF inkBounds(const InkAnnotation& ink);
// The box of `path`'s elements from `from` on (and the point they start
// from), grown by half of `width`.
QRectF inkPathBounds(const InkPath& path, std::size_t from, double width);

class PdfInkIndex {
public:
    static constexpr double kCellSize = 16.0;  // page points
    // An annotation over more cells than this (or an area asking for more)
    // is cheaper to test by its bounds than to list cell by cell.
    static constexpr std::int64_t kMostCells = 256;

    // `annotations` were added to the page or taken from it. Annotations
    // added at the page's end are then indexed one by one; any other
    // change is found by comparing the page with the index.
    void announce(const std::vector<InkAnnotationPtr>& annotations);
    // Brings the index to `ink`, leaving out `unfinished` (a stroke still
    // growing, which must be the page's last annotation). Finished ink is
    // never changed, only added or taken away, and each change is
    // announced; a change that was not is still found when it alters the
    // count, and then the whole page is indexed again.
    void sync(const PageInk& ink, const InkAnnotation* unfinished = nullptr);
    // The annotations whose bounds meet `area`, in drawing order.
    std::vector<const InkAnnotation*> query(const QRectF& area);
    void clear();

    std::size_t size() const { return held_.size(); }
    // Bounds tested by queries so far: what finding ink cost.
    std::uint64_t testedCount() const { return tested_; }

private:
    struct Entry {
        std::uint64_t order = 0;  // drawing order, rising
        QRectF box;
        const InkAnnotation* ink = nullptr;
    };
    struct Held {
        InkAnnotationPtr ink;  // kept alive while indexed
        Entry entry;
    };
    using CellRange = grid::CellRange;
    static CellRange cellsOf(const QRectF& area);
    void add(const InkAnnotationPtr& ink);
    void remove(const Entry& entry);
    void rebuild(const PageInk& ink, std::size_t count);
    // `ink`'s first `count` annotations are the held ones less some taken
    // away, in the same order: those are dropped. False when they are not.
    bool dropTaken(const PageInk& ink, std::size_t count);

    std::vector<Held> held_;  // drawing order
    std::unordered_map<std::uint64_t, std::vector<Entry>> cells_;
    std::vector<Entry> wide_;  // annotations over too many cells
    std::vector<InkAnnotationPtr> announced_;
    std::uint64_t nextOrder_ = 0;
    std::uint64_t tested_ = 0;
};

}  // namespace veltrane::annotation
