#include "annotation/PdfInkIndex.h"

#include <algorithm>
#include <cmath>

#include "annotation/GridCells.h"

namespace veltrane::annotation {

namespace {

using grid::cellKey;
using grid::meets;

// The box of the points added (QRectF::united() would drop a lone point's
// empty box).
struct Extent {
    double left = 0, top = 0, right = 0, bottom = 0;
    bool any = false;
    void add(InkPoint point) {
        if (!any) {
            left = right = point.x;
            top = bottom = point.y;
            any = true;
            return;
        }
        left = std::min(left, point.x);
        right = std::max(right, point.x);
        top = std::min(top, point.y);
        bottom = std::max(bottom, point.y);
    }
    QRectF grown(double by) const {
        if (!any) return {};
        return QRectF(QPointF(left - by, top - by), QPointF(right + by, bottom + by));
    }
};

void addElement(Extent& extent, const InkElement& element) {
    extent.add(element.to);
    if (element.kind == InkElement::Kind::cubic) {
        // A cubic lies within the hull of its control points.
        extent.add(element.control1);
        extent.add(element.control2);
    }
}

double halfWidth(double width) { return std::isfinite(width) && width > 0 ? width / 2 : 0.5; }

}  // namespace

QRectF inkPathBounds(const InkPath& path, std::size_t from, double width) {
    Extent extent;
    if (from > 0 && from <= path.size()) extent.add(path[from - 1].to);
    for (std::size_t i = from; i < path.size(); ++i) addElement(extent, path[i]);
    return extent.grown(halfWidth(width));
}

QRectF inkBounds(const InkAnnotation& ink) {
    Extent extent;
    for (const InkPath& path : ink.paths)
        for (const InkElement& element : path) addElement(extent, element);
    return extent.grown(halfWidth(ink.width));
}

PdfInkIndex::CellRange PdfInkIndex::cellsOf(const QRectF& area) { return grid::cellsOf(area, kCellSize, kMostCells); }

void PdfInkIndex::announce(const std::vector<InkAnnotationPtr>& annotations) {
    if (unsettled_) return;
    if (announced_.size() + annotations.size() > kMostAnnounced) {
        // A page out of view changed much (undo after undo): compared
        // whole at its next look rather than kept alive here meanwhile.
        announced_.clear();
        unsettled_ = true;
        return;
    }
    announced_.insert(announced_.end(), annotations.begin(), annotations.end());
}

void PdfInkIndex::add(std::uint32_t position) {
    const QRectF box = inkBounds(*held_[position]);
    if (box.isNull()) return;  // draws nothing, so found nowhere
    const CellRange cells = cellsOf(box);
    if (!cells.bounded) {
        wide_.push_back(position);
        return;
    }
    for (std::int64_t y = cells.top; y <= cells.bottom; ++y)
        for (std::int64_t x = cells.left; x <= cells.right; ++x) cells_[cellKey(x, y)].push_back(position);
}

void PdfInkIndex::append(const InkAnnotationPtr& ink) {
    held_.push_back(ink);
    add(static_cast<std::uint32_t>(held_.size() - 1));
}

void PdfInkIndex::sync(const PageInk& ink, const InkAnnotation* unfinished) {
    std::size_t count = ink.size();
    if (count > 0 && ink.back().get() == unfinished) --count;
    const std::size_t held = held_.size();
    const auto wasAnnounced = [&](const InkAnnotationPtr& annotation) {
        return std::find(announced_.begin(), announced_.end(), annotation) != announced_.end();
    };
    if (count == held && announced_.empty() && !unsettled_) return;
    if (!unsettled_ && count > held && (held == 0 || ink[held - 1] == held_.back()) &&
        std::all_of(ink.begin() + static_cast<std::ptrdiff_t>(held), ink.begin() + static_cast<std::ptrdiff_t>(count),
                    wasAnnounced)) {
        // Ink added at the end, the common change while drawing.
        for (std::size_t i = held; i < count; ++i) append(ink[i]);
        announced_.clear();
        return;
    }
    announced_.clear();
    unsettled_ = false;
    // One walk over both finds what was taken away: the held annotations
    // the page keeps are matched in order, and what the page has past the
    // last match comes after them. The result is the page's order whatever
    // the change was.
    std::size_t next = 0;
    bool taken = false;
    for (const InkAnnotationPtr& annotation : held_) {
        if (next < count && annotation == ink[next]) {
            ++next;
        } else {
            taken = true;
        }
    }
    if (!taken) {
        for (; next < count; ++next) append(ink[next]);
        return;
    }
    // Positions moved: the cells are made again (a change by hand, such as
    // an erasure or an undo, not one a pen point makes).
    held_.assign(ink.begin(), ink.begin() + static_cast<std::ptrdiff_t>(count));
    cells_.clear();
    wide_.clear();
    for (std::size_t i = 0; i < held_.size(); ++i) add(static_cast<std::uint32_t>(i));
}

std::vector<const InkAnnotation*> PdfInkIndex::query(const QRectF& area) {
    std::vector<std::uint32_t> found;
    const auto test = [&](std::uint32_t position) {
        ++tested_;
        const QRectF box = inkBounds(*held_[position]);
        if (!box.isNull() && meets(box, area)) found.push_back(position);
    };
    const CellRange cells = cellsOf(area);
    if (!cells.bounded) {
        for (std::uint32_t i = 0; i < held_.size(); ++i) test(i);
    } else {
        for (std::int64_t y = cells.top; y <= cells.bottom; ++y) {
            for (std::int64_t x = cells.left; x <= cells.right; ++x) {
                const auto cell = cells_.find(cellKey(x, y));
                if (cell == cells_.end()) continue;
                for (const std::uint32_t position : cell->second) test(position);
            }
        }
        for (const std::uint32_t position : wide_) test(position);
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    std::vector<const InkAnnotation*> inks;
    inks.reserve(found.size());
    for (const std::uint32_t position : found) inks.push_back(held_[position].get());
    return inks;
}

void PdfInkIndex::clear() {
    held_.clear();
    cells_.clear();
    wide_.clear();
    announced_.clear();
    unsettled_ = false;
}

}  // namespace veltrane::annotation
