#pragma once
// The uniform grid the ink indexes share: which cells an area covers, and
// each cell's key in a hash map.

#include <QRectF>

#include <cmath>
#include <cstdint>

namespace veltrane::annotation::grid {

struct CellRange {
    std::int64_t left, top, right, bottom;
    bool bounded;  // false when too wide to list cell by cell
};

// The cells of side `cellSize` that `area` covers; unbounded when they
// would be more than `mostCells` (or the area is not finite).
inline CellRange cellsOf(const QRectF& area, double cellSize, std::int64_t mostCells) {
    // Cell numbers stay well within 32 bits each for the key.
    constexpr double kFarthestCell = 1e9;
    const double left = std::floor(area.left() / cellSize), right = std::floor(area.right() / cellSize);
    const double top = std::floor(area.top() / cellSize), bottom = std::floor(area.bottom() / cellSize);
    // NaN fails every comparison and lands among the unbounded.
    const bool near = std::abs(left) < kFarthestCell && std::abs(right) < kFarthestCell &&
                      std::abs(top) < kFarthestCell && std::abs(bottom) < kFarthestCell;
    if (!near || (right - left + 1) * (bottom - top + 1) > static_cast<double>(mostCells)) return {0, 0, 0, 0, false};
    return {static_cast<std::int64_t>(left), static_cast<std::int64_t>(top), static_cast<std::int64_t>(right),
            static_cast<std::int64_t>(bottom), true};
}

inline std::uint64_t cellKey(std::int64_t x, std::int64_t y) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(x)) << 32) | static_cast<std::uint32_t>(y);
}

// Closed boxes: touching edges meet.
inline bool meets(const QRectF& a, const QRectF& b) {
    return a.left() <= b.right() && b.left() <= a.right() && a.top() <= b.bottom() && b.top() <= a.bottom();
}

}  // namespace veltrane::annotation::grid
