#pragma once
// The PDF viewer of the annotation workspace: continuous single pages,
// top to bottom, whose pen strokes become /Ink annotations of the page under
// the pen, with a whole-stroke eraser and an undo history of its own. With
// ink off it is a plain viewer (drags scroll). Where the pages lie is its
// layout's, their drawing its painter's, and what the workspace asks of a
// drawing surface its canvas's. GUI thread only.

#include <QAbstractScrollArea>
#include <QColor>
#include <QPainterPath>
#include <QPointF>
#include <QUuid>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "annotation/AnnotationPenTool.h"
#include "annotation/PdfInk.h"
#include "annotation/PdfInkDocument.h"
#include "annotation/PdfPageLayout.h"
#include "annotation/PdfPagePainter.h"
#include "annotation/TabletPenCoalescingGuard.h"

namespace veltrane::annotation {

class InkCanvas;

class AnnotationPDFView : public QAbstractScrollArea {
public:
    static constexpr double kMinimumScale = PdfPageLayout::kMinimumScale;
    static constexpr double kMaximumScale = PdfPageLayout::kMaximumScale;
    static constexpr double kEraserRadius = 14.0;  // view points at any zoom
    static constexpr double kKeyZoomStep = 1.2;
    static constexpr int kPageMargin = PdfPageLayout::kPageMargin;

    explicit AnnotationPDFView(QWidget* parent = nullptr);
    ~AnnotationPDFView() override;

    // Shows `document` (none: nothing) from its first page, fitted to the
    // width; the ink history starts afresh.
    void setDocument(std::shared_ptr<PdfInkDocument> document);
    const std::shared_ptr<PdfInkDocument>& document() const { return document_; }

    QColor penColor() const { return penColor_; }
    void setPenColor(QColor color) { penColor_ = color; }
    double penWidth() const { return penWidth_; }
    void setPenWidth(double width);  // ignored unless finite and not negative
    AnnotationPenTool penTool() const { return penTool_; }
    void setPenTool(AnnotationPenTool tool) { penTool_ = tool; }
    bool inkEnabled() const { return inkEnabled_; }
    void setInkEnabled(bool enabled);
    bool eraserEnabled() const { return eraserEnabled_; }
    void setEraserEnabled(bool enabled) { eraserEnabled_ = enabled; }
    void setOnHistoryChanged(std::function<void()> callback) { onHistoryChanged_ = std::move(callback); }

    InkHistory& inkHistory() { return inkHistory_; }
    const TabletPenCoalescingGuard& penCoalescingGuard() const { return penCoalescingGuard_; }
    // The stroke an annotation made here belongs to; none for ink read from
    // the file.
    std::optional<QUuid> strokeID(const InkAnnotationPtr& annotation) const;

    void finishActiveInk(bool registerUndo);
    void finishErasure(bool registerUndo);
    // Removes every ink annotation of the current page as one undoable step;
    // false when there was none.
    bool clearCurrentPage();
    // Ends what is in progress and forgets the history.
    void resetInkHistory();
    // Scales by `factor` within 0.1…8.0 with automatic scaling off; only
    // with a document.
    void zoom(double factor);

    AnnotationStrokeStyle pressureAdjustedStyle(float pressure) const;

    // Scale, current page, and the mapping between viewport and page.
    PdfPageLayout& layout() { return layout_; }
    // The view as the workspace's drawing surface.
    InkCanvas& canvas();
    // What draws the pages: how much ink its repaints drew.
    const PdfPagePainter& pagePainter() const { return painter_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    // Tablet events, pinches and the viewport's resizing.
    bool viewportEvent(QEvent* event) override;

private:
    class Canvas;
    enum class Pointer { down, dragged, up };

    // Tablet and mouse events with ink on take this one path.
    void pointerEvent(Pointer phase, const QPointerEvent& event, QPointF position, float pressure);
    void startInkAnnotation(int page, AnnotationStrokeStyle style);
    void eraseInk(int page, InkPoint point);
    void registerUndo(std::vector<InkAnnotationPtr> annotations, int page, bool restoresPresence, const char* name);
    // Repaints only where these annotations of `page` are (or were) drawn.
    void showInkChange(int page, const std::vector<InkAnnotationPtr>& annotations);
    // Copies the live path's new elements into the stroke's annotation and
    // repaints only where they are drawn.
    void syncActivePathShown();

    std::shared_ptr<PdfInkDocument> document_;
    std::uint64_t documentGeneration_ = 0;  // stands in for weak page references
    QColor penColor_;
    double penWidth_ = 3.0;
    AnnotationPenTool penTool_ = AnnotationPenTool::pen;
    std::function<void()> onHistoryChanged_;
    bool inkEnabled_ = true;
    bool eraserEnabled_ = false;
    InkHistory inkHistory_;
    TabletPenCoalescingGuard penCoalescingGuard_;
    InkAnnotationPtr activeAnnotation_;
    std::vector<InkAnnotationPtr> activeStrokeAnnotations_;
    std::optional<QUuid> currentStrokeID_;
    // Each pen stroke of this document, as its annotations number it
    // (`InkAnnotation::stroke`, from 1): its id and its annotations (one a
    // segment), so the eraser takes a stroke whole. A pen puts an
    // annotation on the page a point, so nothing is kept per annotation.
    struct Stroke {
        QUuid id;
        std::vector<InkAnnotationPtr> members;
    };
    const Stroke* strokeOf(const InkAnnotation& annotation) const;
    std::vector<Stroke> strokeIDs_;
    std::optional<int> activePage_;
    std::uint64_t activePageGeneration_ = 0;
    std::optional<int> activeErasurePage_;
    std::uint64_t activeErasureGeneration_ = 0;
    std::vector<InkAnnotationPtr> erasedAnnotations_;
    std::optional<QPointF> lastPagePoint_;
    std::optional<QPainterPath> activePath_;
    int activePathSynced_ = 0;  // elements of activePath_ already in the annotation
    std::vector<QPointF> activePoints_;

    std::unique_ptr<PdfPageLayout::ScrollArea> scrollBars_;
    PdfPageLayout layout_;
    PdfPagePainter painter_;
    std::unique_ptr<Canvas> canvas_;
    std::optional<QPoint> scrollDragFrom_;  // ink off: a drag scrolls
};

}  // namespace veltrane::annotation
