#pragma once
// The pen tools both drawing surfaces share and the rule that turns a pen's
// pressure into a stroke's width and opacity.

#include <array>
#include <optional>

namespace veltrane::annotation {

// The raw values travel in the sender's line protocol and the workspace's
// state callback, so they never change.
enum class AnnotationPenTool { pen = 0, pencil = 1, marker = 2, fountain = 3 };

inline constexpr std::array<AnnotationPenTool, 4> kAllAnnotationPenTools = {
    AnnotationPenTool::pen, AnnotationPenTool::pencil, AnnotationPenTool::marker, AnnotationPenTool::fountain};

// A tool for 0…3, none for any other number.
std::optional<AnnotationPenTool> annotationPenToolFromRaw(int raw);
inline int rawValue(AnnotationPenTool tool) { return static_cast<int>(tool); }

// Pen and fountain strokes are straight segments, one per pointer step, each
// with its own width; pencil and marker strokes are one smoothed path.
inline bool isSegmentedTool(AnnotationPenTool tool) {
    return tool == AnnotationPenTool::pen || tool == AnnotationPenTool::fountain;
}

struct AnnotationStrokeStyle {
    double width = 0;    // points (world units on the whiteboard)
    double opacity = 1;  // 0…1
    bool operator==(const AnnotationStrokeStyle&) const = default;
};

// The style of `tool` at base width `penWidth` for a pointer event's
// pressure. Pressure is clamped to 0…1; a NaN pressure (a broken device or a
// forged event) counts as 0, so no width ever becomes NaN.
AnnotationStrokeStyle pressureAdjustedStyle(AnnotationPenTool tool, double penWidth, float pressure);

}  // namespace veltrane::annotation
