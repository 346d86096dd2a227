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
    announced_.insert(announced_.end(), annotations.begin(), annotations.end());
}

void PdfInkIndex::add(const InkAnnotationPtr& ink) {
    const Entry entry{nextOrder_++, inkBounds(*ink), ink.get()};
    held_.push_back({ink, entry});
    if (entry.box.isNull()) return;  // draws nothing, so found nowhere
    const CellRange cells = cellsOf(entry.box);
    if (!cells.bounded) {
        wide_.push_back(entry);
        return;
    }
    for (std::int64_t y = cells.top; y <= cells.bottom; ++y)
        for (std::int64_t x = cells.left; x <= cells.right; ++x) cells_[cellKey(x, y)].push_back(entry);
}

void PdfInkIndex::remove(const Entry& entry) {
    if (entry.box.isNull()) return;
    const auto same = [&](const Entry& other) { return other.order == entry.order; };
    const CellRange cells = cellsOf(entry.box);
    if (!cells.bounded) {
        std::erase_if(wide_, same);
        return;
    }
    for (std::int64_t y = cells.top; y <= cells.bottom; ++y) {
        for (std::int64_t x = cells.left; x <= cells.right; ++x) {
            const auto cell = cells_.find(cellKey(x, y));
            if (cell == cells_.end()) continue;
            std::erase_if(cell->second, same);
            if (cell->second.empty()) cells_.erase(cell);
        }
    }
}

void PdfInkIndex::sync(const PageInk& ink, const InkAnnotation* unfinished) {
    std::size_t count = ink.size();
    if (count > 0 && ink.back().get() == unfinished) --count;
    const std::size_t held = held_.size();
    const auto wasAnnounced = [&](const InkAnnotationPtr& annotation) {
        return std::find(announced_.begin(), announced_.end(), annotation) != announced_.end();
    };
    if (count == held && announced_.empty()) return;
    if (count > held && (held == 0 || ink[held - 1] == held_.back().ink) &&
        std::all_of(ink.begin() + static_cast<std::ptrdiff_t>(held), ink.begin() + static_cast<std::ptrdiff_t>(count),
                    wasAnnounced)) {
        // Ink added at the end, the common change while drawing.
        for (std::size_t i = held; i < count; ++i) add(ink[i]);
        announced_.clear();
        return;
    }
    // One walk over both finds what was taken away: the held annotations
    // the page keeps are matched in order, the rest leave, and what the
    // page has past the last match is added after them. The result is the
    // page's order whatever the change was.
    std::vector<Held> kept;
    kept.reserve(std::min(held, count));
    std::vector<Entry> taken;
    std::size_t next = 0;
    for (Held& entry : held_) {
        if (next < count && entry.ink == ink[next]) {
            kept.push_back(std::move(entry));
            ++next;
        } else {
            taken.push_back(entry.entry);
        }
    }
    if (taken.size() > kept.size()) {
        // Most of it went (a page cleared): cheaper to index what stays anew.
        cells_.clear();
        wide_.clear();
        held_.clear();
        for (const Held& entry : kept) add(entry.ink);
    } else {
        for (const Entry& entry : taken) remove(entry);
        held_ = std::move(kept);
    }
    for (; next < count; ++next) add(ink[next]);
    announced_.clear();
}

std::vector<const InkAnnotation*> PdfInkIndex::query(const QRectF& area) {
    std::vector<const Entry*> found;
    const auto test = [&](const Entry& entry) {
        ++tested_;
        if (meets(entry.box, area)) found.push_back(&entry);
    };
    const CellRange cells = cellsOf(area);
    if (!cells.bounded) {
        for (const Held& entry : held_)
            if (!entry.entry.box.isNull()) test(entry.entry);
    } else {
        for (std::int64_t y = cells.top; y <= cells.bottom; ++y) {
            for (std::int64_t x = cells.left; x <= cells.right; ++x) {
                const auto cell = cells_.find(cellKey(x, y));
                if (cell == cells_.end()) continue;
                for (const Entry& entry : cell->second) test(entry);
            }
        }
        for (const Entry& entry : wide_) test(entry);
    }
    std::sort(found.begin(), found.end(), [](const Entry* a, const Entry* b) { return a->order < b->order; });
    std::vector<const InkAnnotation*> inks;
    inks.reserve(found.size());
    for (std::size_t i = 0; i < found.size(); ++i)
        if (i == 0 || found[i]->order != found[i - 1]->order) inks.push_back(found[i]->ink);
    return inks;
}

void PdfInkIndex::clear() {
    held_.clear();
    cells_.clear();
    wide_.clear();
    announced_.clear();
}

}  // namespace veltrane::annotation
