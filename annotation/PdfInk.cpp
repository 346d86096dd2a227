/*
 * Implements the eraser's hit test, the applying of ink changes and the undo history over them.
 * The hit test first rejects a point outside the path's bounds widened by the reach. It then
 * measures the point against each element: a move by its own point, a line as a segment, and a
 * cubic as 16 flattened segments. A change either appends its annotations or removes them by
 * pointer identity. Undo and redo pop a step from one stack, apply it to the page the lookup
 * returns, and push its opposite onto the other stack.
 */
#include "annotation/PdfInk.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace veltrane::annotation {

namespace {

// Curves become this many straight pieces for the hit test.
constexpr int kCubicFlatteningSteps = 16;

// Projects p onto the segment; clamping t to 0…1 makes the nearest point an end point past either
// end. For a=(0,0), b=(10,0), p=(15,3), t=1.5 becomes 1 and the distance is hypot(5,3)≈5.83. A
// segment of zero length is measured as a point, so nothing is divided by zero.
double distanceToSegment(InkPoint p, InkPoint a, InkPoint b) {
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    const double lengthSquared = dx * dx + dy * dy;
    if (lengthSquared == 0) return std::hypot(p.x - a.x, p.y - a.y);
    const double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / lengthSquared, 0.0, 1.0);
    return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// The cubic in Bernstein form: t=0 gives p0 and t=1 gives p3.
InkPoint cubicAt(InkPoint p0, InkPoint c1, InkPoint c2, InkPoint p3, double t) {
    const double u = 1 - t;
    const double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
    return {a * p0.x + b * c1.x + c * c2.x + d * p3.x, a * p0.y + b * c1.y + c * c2.y + d * p3.y};
}

struct Bounds {
    double left, bottom, right, top;
};

// All points of the path including control points: the curve lies within them.
Bounds boundsOf(const InkPath& path) {
    // The bounds start inverted, so the first point taken sets all four sides.
    Bounds bounds{INFINITY, INFINITY, -INFINITY, -INFINITY};
    auto take = [&](InkPoint p) {
        bounds.left = std::min(bounds.left, p.x);
        bounds.right = std::max(bounds.right, p.x);
        bounds.bottom = std::min(bounds.bottom, p.y);
        bounds.top = std::max(bounds.top, p.y);
    };
    for (const InkElement& element : path) {
        take(element.to);
        if (element.kind == InkElement::Kind::cubic) {
            take(element.control1);
            take(element.control2);
        }
    }
    return bounds;
}

bool pathWithinReach(const InkPath& path, InkPoint point, double reach) {
    const Bounds b = boundsOf(path);
    // Cheap rejection before any distance is measured.
    if (point.x < b.left - reach || point.x > b.right + reach || point.y < b.bottom - reach || point.y > b.top + reach)
        return false;
    // Holds the end point of the previous element. A line or curve with no element before it has
    // no segment to test.
    std::optional<InkPoint> current;
    for (const InkElement& element : path) {
        switch (element.kind) {
            case InkElement::Kind::move:
                // A move point is tested on its own, so a path made of a single point can still be
                // erased.
                if (std::hypot(point.x - element.to.x, point.y - element.to.y) <= reach) return true;
                break;
            case InkElement::Kind::line:
                if (current && distanceToSegment(point, *current, element.to) <= reach) return true;
                break;
            case InkElement::Kind::cubic:
                if (current) {
                    InkPoint from = *current;
                    // Starts at 1 because the segment's start is `from`, which is already the
                    // current point.
                    for (int i = 1; i <= kCubicFlatteningSteps; ++i) {
                        const InkPoint to = cubicAt(*current, element.control1, element.control2, element.to,
                                                    static_cast<double>(i) / kCubicFlatteningSteps);
                        if (distanceToSegment(point, from, to) <= reach) return true;
                        from = to;
                    }
                }
                break;
        }
        // Every kind, move included, sets the start of the next segment.
        current = element.to;
    }
    return false;
}

}  // namespace

std::vector<InkPoint> inkListPoints(const InkPath& path) {
    std::vector<InkPoint> points;
    points.reserve(path.size());
    for (const InkElement& element : path) points.push_back(element.to);
    return points;
}

std::size_t pointCount(const InkAnnotation& annotation) {
    std::size_t count = 0;
    for (const InkPath& path : annotation.paths) count += path.size();
    return count;
}

bool inkAnnotationIntersects(const InkAnnotation& annotation, InkPoint point, double radius) {
    if (annotation.paths.empty()) return false;
    // The reach adds half the stroke width because distances are measured to the centre line. For
    // example, radius 14 and width 3 give a reach of 15.5.
    const double reach = radius + annotation.width / 2;
    // A NaN or infinite reach or point is refused outright rather than left to comparisons that
    // would never be true.
    if (!std::isfinite(reach) || !std::isfinite(point.x) || !std::isfinite(point.y)) return false;
    return std::any_of(annotation.paths.begin(), annotation.paths.end(),
                       [&](const InkPath& path) { return !path.empty() && pathWithinReach(path, point, reach); });
}

void applyInkChange(const InkChange& change, PageInk& ink) {
    // Restored annotations go to the end, so they are drawn on top of whatever is already on the
    // page.
    if (change.restoresPresence) {
        ink.insert(ink.end(), change.annotations.begin(), change.annotations.end());
        return;
    }
    // Matches shared pointers by identity, not by equal contents.
    const auto taken = [&](const InkAnnotationPtr& annotation) {
        return std::find(change.annotations.begin(), change.annotations.end(), annotation) != change.annotations.end();
    };
    ink.erase(std::remove_if(ink.begin(), ink.end(), taken), ink.end());
}

void InkHistory::record(InkChange change) {
    // Having undone past the clean point, a new step makes that point unreachable. With clean at 3
    // and 2 steps left, recording would bring the count back to 3 and wrongly read as clean, so
    // the clean point becomes none.
    if (cleanDepth_ && *cleanDepth_ > undoSteps_.size()) cleanDepth_.reset();
    redoSteps_.clear();
    undoSteps_.push_back(std::move(change));
}

namespace {

bool perform(std::vector<InkChange>& from, std::vector<InkChange>& to, const InkHistory::PageLookup& pages) {
    if (from.empty()) return false;
    // The step is moved out before pop_back destroys the vector's last element.
    const InkChange change = std::move(from.back());
    from.pop_back();
    PageInk* ink = pages ? pages(change.page) : nullptr;
    // When no page is found, the step is dropped with no opposite, yet this still counts as done.
    if (!ink) return true;
    applyInkChange(change, *ink);
    to.push_back(change.opposite());
    return true;
}

}  // namespace

bool InkHistory::undo(const PageLookup& pages) { return perform(undoSteps_, redoSteps_, pages); }
bool InkHistory::redo(const PageLookup& pages) { return perform(redoSteps_, undoSteps_, pages); }

void InkHistory::removeAllActions() {
    undoSteps_.clear();
    redoSteps_.clear();
    // An empty history is the clean state.
    cleanDepth_ = 0;
}

}  // namespace veltrane::annotation
