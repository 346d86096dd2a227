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
    // count. When any was taken away, the page is indexed again.
    void sync(const PageInk& ink, const InkAnnotation* unfinished = nullptr);
    // The annotations whose bounds meet `area`, in drawing order.
    std::vector<const InkAnnotation*> query(const QRectF& area);
    void clear();

    std::size_t size() const { return held_.size(); }
    // Bounds tested by queries so far: what finding ink cost.
    std::uint64_t testedCount() const { return tested_; }

private:
    using CellRange = grid::CellRange;
    static CellRange cellsOf(const QRectF& area);
    // Puts the annotation at `position` of the held list in its cells.
    void add(std::uint32_t position);
    void append(const InkAnnotationPtr& ink);

    // The page's finished ink as of the last sync, in drawing order (held
    // alive, so no address is reused while indexed). A pen stroke puts an
    // annotation on the page a segment, so what is kept for each is small:
    // its place in this list, in each cell it meets; its bounds are
    // measured again when a look tests it.
    PageInk held_;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> cells_;
    std::vector<std::uint32_t> wide_;  // annotations over too many cells
    std::vector<InkAnnotationPtr> announced_;
    static constexpr std::size_t kMostAnnounced = 4096;
    bool unsettled_ = false;  // more was announced than kept: compare whole
    std::uint64_t tested_ = 0;
};

}  // namespace veltrane::annotation
