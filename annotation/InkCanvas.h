#pragma once
// What the annotation workspace asks of the drawing surface it shows, the
// PDF ink view or the whiteboard: the pen, the gesture in progress, the ink
// history and zoom. GUI thread only.

#include <QColor>

#include <functional>
#include <optional>

#include "annotation/AnnotationPenState.h"
#include "annotation/AnnotationPenTool.h"

class QWidget;

namespace veltrane::annotation {

class InkCanvas {
public:
    virtual ~InkCanvas() = default;

    virtual QWidget& canvasWidget() = 0;
    // Ink, eraser, width and tool of what is drawn next (a raw tool out of
    // range is ignored). The colour is set on its own: a chosen colour
    // replaces the surface's own default red.
    virtual void setPen(const AnnotationPenState& pen) = 0;
    virtual void setPenColor(QColor color) = 0;
    // The stroke or erasure in progress becomes a history step.
    virtual void finishInProgress() = 0;
    virtual bool canUndo() const = 0;
    virtual bool canRedo() const = 0;
    virtual void undoInk() = 0;
    virtual void redoInk() = 0;
    // Scales by `factor` about the middle of the view.
    virtual void zoomBy(double factor) = 0;
    // After every change of the history, and of what the controls show.
    virtual void setOnHistoryChanged(std::function<void()> callback) = 0;
};

// A view's setPen through its own setters.
template <class View>
void applyPen(View& view, const AnnotationPenState& pen) {
    if (pen.inkEnabled != view.inkEnabled()) view.setInkEnabled(pen.inkEnabled);
    view.setEraserEnabled(pen.eraserEnabled);
    view.setPenWidth(pen.width);
    if (const std::optional<AnnotationPenTool> tool = annotationPenToolFromRaw(pen.tool)) view.setPenTool(*tool);
}

}  // namespace veltrane::annotation
