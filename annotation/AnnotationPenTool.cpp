/*
 * Maps raw tool numbers to tools and turns a pen's pressure into a stroke style: pen and fountain
 * widths grow with pressure, while pencil and marker ignore it.
 */
#include "annotation/AnnotationPenTool.h"

#include <algorithm>
#include <cmath>

namespace veltrane::annotation {

std::optional<AnnotationPenTool> annotationPenToolFromRaw(int raw) {
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<AnnotationPenTool>(raw);
}

AnnotationStrokeStyle pressureAdjustedStyle(AnnotationPenTool tool, double penWidth, float pressure) {
    const double p = std::isnan(pressure) ? 0.0 : std::clamp(static_cast<double>(pressure), 0.0, 1.0);
    switch (tool) {
        // At width 3, pressure 0.5 gives (0.825 + 0.35) × 3 = 3.525 points, and pressure 0 gives
        // 1.05.
        case AnnotationPenTool::pen: return {std::max((1.65 * p + 0.35) * penWidth, 0.35), 1.0};
        case AnnotationPenTool::pencil: return {std::max(0.7 * penWidth, 0.5), 0.65};
        case AnnotationPenTool::marker: return {2.0 * penWidth, 0.25};
        case AnnotationPenTool::fountain: return {std::max((2.25 * p + 0.15) * penWidth, 0.25), 1.0};
    }
    return {penWidth, 1.0};
}

}  // namespace veltrane::annotation
