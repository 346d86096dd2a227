#pragma once
// The infinite gridded whiteboard: draws pen strokes in world coordinates,
// erases whole strokes, pans, zooms, and keeps its own undo history (in
// memory only). GUI thread only.

#include <QColor>
#include <QPointF>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "annotation/AnnotationPenTool.h"
#include "annotation/InkCanvas.h"
#include "annotation/TabletPenCoalescingGuard.h"
#include "annotation/WhiteboardImage.h"
#include "annotation/WhiteboardModel.h"

namespace veltrane::annotation {

class InfiniteWhiteboardView : public QWidget, public InkCanvas {
public:
    using HistoryChange = annotation::HistoryChange;

    static constexpr double kMinimumScale = 0.1;
    static constexpr double kMaximumScale = 8.0;
    static constexpr double kGridSpacing = kWhiteboardGridSpacing;
    static constexpr double kEraserRadius = 14.0;  // view points at any zoom
    static constexpr double kKeyZoomStep = 1.2;

    explicit InfiniteWhiteboardView(QWidget* parent = nullptr);
    ~InfiniteWhiteboardView() override;

    // Pen settings for strokes still to come.
    QColor penColor() const { return penColor_; }
    void setPenColor(QColor color) override { penColor_ = color; }
    double penWidth() const { return penWidth_; }
    void setPenWidth(double width);  // ignored unless finite and not negative
    AnnotationPenTool penTool() const { return penTool_; }
    void setPenTool(AnnotationPenTool tool) { penTool_ = tool; }
    // With ink off, pointer events do nothing and the pointer shows again.
    bool inkEnabled() const { return inkEnabled_; }
    void setInkEnabled(bool enabled);
    bool eraserEnabled() const { return eraserEnabled_; }
    void setEraserEnabled(bool enabled) { eraserEnabled_ = enabled; }
    // After history, pan or zoom changes that the controls show.
    void setOnHistoryChanged(std::function<void()> callback) override { onHistoryChanged_ = std::move(callback); }

    // A world point w shows at panOffset + scaleFactor × w.
    QPointF panOffset() const { return panOffset_; }
    void setPanOffset(QPointF offset);  // ignored unless finite
    double scaleFactor() const { return scaleFactor_; }
    void setScaleFactor(double scale);  // kept within 0.1…8.0; NaN ignored
    QPointF worldPoint(QPointF viewPoint) const { return (viewPoint - panOffset_) / scaleFactor_; }
    double gridSpacing() const { return kGridSpacing; }

    const StrokeList& strokes() const { return model_.strokes(); }
    const std::optional<WhiteboardStroke>& activeStroke() const { return model_.activeStroke(); }
    const std::vector<HistoryChange>& undoChanges() const { return model_.undoChanges(); }
    const std::vector<HistoryChange>& redoChanges() const { return model_.redoChanges(); }
    const TabletPenCoalescingGuard& penCoalescingGuard() const { return penCoalescingGuard_; }
    // The board as drawn, and the pencil or marker stroke in progress.
    const WhiteboardImage& boardImage() const { return image_; }

    AnnotationStrokeStyle pressureAdjustedStyle(float pressure) const;

    void finishActiveStroke();
    void finishErasure();
    void undoInk() override;
    void redoInk() override;

    QWidget& canvasWidget() override { return *this; }
    void setPen(const AnnotationPenState& pen) override { applyPen(*this, pen); }
    void finishInProgress() override;
    bool canUndo() const override { return !model_.undoChanges().empty(); }
    bool canRedo() const override { return !model_.redoChanges().empty(); }
    void zoomBy(double factor) override { zoom(factor); }
    // Clears the board as one undoable change; false when it was empty.
    bool clear();
    // Forgets the strokes, the history, the pan and the zoom.
    void newBoard();
    // Scales by `factor` (kept within 0.1…8.0) keeping the world point under
    // `anchor` (view coordinates; the centre when none) where it is.
    void zoom(double factor, std::optional<QPointF> anchor = std::nullopt);
    // Back to the world origin at scale 1.
    void resetZoom();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void tabletEvent(QTabletEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;
    // Asks for `area` (view coordinates) to be painted again; every change
    // asks for no more than what it changed.
    virtual void requestRepaint(const QRect& area) { update(area); }

private:
    // Tablet and mouse events take the same three paths.
    void pointerDown(const QPointerEvent& event, QPointF position, float pressure);
    void pointerDragged(QPointF position, float pressure);
    void pointerUp(QPointF position, float pressure);
    void eraseAt(QPointF world);
    void notifyHistoryChanged();
    // After a change of the finished strokes: the image takes it in and the
    // area it changed is painted again.
    void strokesChanged();
    void repaintWorld(const QRectF& world);

    QColor penColor_;
    double penWidth_ = 3.0;
    AnnotationPenTool penTool_ = AnnotationPenTool::pen;
    std::function<void()> onHistoryChanged_;
    bool eraserEnabled_ = false;
    bool inkEnabled_ = true;
    TabletPenCoalescingGuard penCoalescingGuard_;
    WhiteboardModel model_;
    WhiteboardImage image_;  // paper, grid and the strokes as last drawn
    QPointF panOffset_{0, 0};
    double scaleFactor_ = 1.0;
};

}  // namespace veltrane::annotation
