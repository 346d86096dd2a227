#pragma once
// The pen state as one value: what the workspace reports, what the
// application stores and sends to the sender, and what each drawing surface
// draws its next strokes with. Plain values, nothing of a toolkit.

namespace veltrane::annotation {

struct AnnotationPenState {
    bool inkEnabled = true;
    int color = 0xFF3B30;  // 0xRRGGBB
    double width = 3.0;    // points
    int tool = 0;          // raw AnnotationPenTool
    bool eraserEnabled = false;

    friend bool operator==(const AnnotationPenState&, const AnnotationPenState&) = default;
};

}  // namespace veltrane::annotation
