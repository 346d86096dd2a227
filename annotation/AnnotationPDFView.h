#pragma once
// The PDF viewer of the annotation workspace: continuous single pages,
// top to bottom, whose pen strokes become /Ink annotations of the page under
// the pen, with a whole-stroke eraser and an undo history of its own. With
// ink off it is a plain viewer (drags scroll). GUI thread only.

#include <QAbstractScrollArea>
#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QPointF>
#include <QPointer>
#include <QTransform>
#include <QUuid>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "annotation/AnnotationPenTool.h"
#include "annotation/InkCanvas.h"
#include "annotation/PdfInk.h"
#include "annotation/PdfInkDocument.h"
#include "annotation/TabletPenCoalescingGuard.h"

namespace veltrane::annotation {

class AnnotationPDFView : public QAbstractScrollArea, public InkCanvas {
public:
    static constexpr double kMinimumScale = 0.1;
    static constexpr double kMaximumScale = 8.0;
    static constexpr double kEraserRadius = 14.0;  // view points at any zoom
    static constexpr double kKeyZoomStep = 1.2;
    static constexpr int kPageMargin = 8;  // around and between pages, view pixels

    explicit AnnotationPDFView(QWidget* parent = nullptr);
    ~AnnotationPDFView() override;

    // Shows `document` (none: nothing) from its first page, fitted to the
    // width; the ink history starts afresh.
    void setDocument(std::shared_ptr<PdfInkDocument> document);
    const std::shared_ptr<PdfInkDocument>& document() const { return document_; }

    QColor penColor() const { return penColor_; }
    void setPenColor(QColor color) override { penColor_ = color; }
    double penWidth() const { return penWidth_; }
    void setPenWidth(double width);  // ignored unless finite and not negative
    AnnotationPenTool penTool() const { return penTool_; }
    void setPenTool(AnnotationPenTool tool) { penTool_ = tool; }
    bool inkEnabled() const { return inkEnabled_; }
    void setInkEnabled(bool enabled);
    bool eraserEnabled() const { return eraserEnabled_; }
    void setEraserEnabled(bool enabled) { eraserEnabled_ = enabled; }
    void setOnHistoryChanged(std::function<void()> callback) override { onHistoryChanged_ = std::move(callback); }
    void setOnCurrentPageChanged(std::function<void(int)> callback) { onCurrentPageChanged_ = std::move(callback); }
    void setOnScaleChanged(std::function<void(double)> callback) { onScaleChanged_ = std::move(callback); }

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

    QWidget& canvasWidget() override { return *this; }
    void setPen(const AnnotationPenState& pen) override { applyPen(*this, pen); }
    // Ends the stroke and the erasure in progress, each an undo step.
    void finishInProgress() override;
    bool canUndo() const override { return inkHistory_.canUndo(); }
    bool canRedo() const override { return inkHistory_.canRedo(); }
    void undoInk() override;
    void redoInk() override;
    void zoomBy(double factor) override { zoom(factor); }

    double scaleFactor() const { return scaleFactor_; }
    void setScaleFactor(double scale);  // kept within 0.1…8.0; automatic scaling off
    bool autoScales() const { return autoScales_; }
    void setAutoScales(bool enabled);  // on: the widest page fits the view's width
    // Scales by `factor` within 0.1…8.0 with automatic scaling off; only
    // with a document.
    void zoom(double factor);

    // The page at the view's top, or the one last moved to while the view
    // stays where that move left it; -1 without a document.
    int currentPage() const { return currentPage_; }
    // Puts the page's top at the view's top, as far as the view can scroll.
    void goToPage(int page);
    // Mapping between the viewport's pixels and a page's space.
    InkPoint pagePoint(int page, QPointF viewportPoint) const;
    QPointF viewportPoint(int page, InkPoint point) const;
    // The page under a viewport point; with `nearest`, the closest page.
    std::optional<int> pageAt(QPointF viewportPoint, bool nearest) const;

    AnnotationStrokeStyle pressureAdjustedStyle(float pressure) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    struct PageImage {
        double scale = 0;
        QImage image;
    };

    void pointerDown(const QPointerEvent& event, QPointF position, float pressure);
    void pointerDragged(QPointF position, float pressure);
    void pointerUp(QPointF position, float pressure);
    void startInkAnnotation(int page, AnnotationStrokeStyle style);
    void eraseInk(int page, InkPoint point);
    void registerUndo(std::vector<InkAnnotationPtr> annotations, int page, bool restoresPresence, const char* name);
    void syncActivePath();
    bool pageAlive(std::optional<int> page, std::uint64_t generation) const;
    // Where the history's changes are made: the pages of the document shown.
    InkHistory::PageLookup shownPages();
    void notifyHistoryChanged();

    void relayout(std::optional<QPointF> anchor = std::nullopt);
    void applyScale(double scale, std::optional<QPointF> anchor);
    QRectF pageRect(int page) const;  // viewport pixels
    // Page space to viewport pixels: scaled, y turned down, the page's
    // rotation applied.
    QTransform pageTransform(int page) const;
    void updateCurrentPage();
    int pageAtTop() const;

    std::shared_ptr<PdfInkDocument> document_;
    std::uint64_t documentGeneration_ = 0;  // stands in for weak page references
    bool wholeDocumentAsked_ = false;
    QColor penColor_;
    double penWidth_ = 3.0;
    AnnotationPenTool penTool_ = AnnotationPenTool::pen;
    std::function<void()> onHistoryChanged_;
    std::function<void(int)> onCurrentPageChanged_;
    std::function<void(double)> onScaleChanged_;
    bool inkEnabled_ = true;
    bool eraserEnabled_ = false;
    InkHistory inkHistory_;
    TabletPenCoalescingGuard penCoalescingGuard_;
    InkAnnotationPtr activeAnnotation_;
    std::vector<InkAnnotationPtr> activeStrokeAnnotations_;
    std::optional<QUuid> currentStrokeID_;
    std::map<InkAnnotationPtr, QUuid> strokeIDs_;
    std::optional<int> activePage_;
    std::uint64_t activePageGeneration_ = 0;
    std::optional<int> activeErasurePage_;
    std::uint64_t activeErasureGeneration_ = 0;
    std::vector<InkAnnotationPtr> erasedAnnotations_;
    std::optional<QPointF> lastPagePoint_;
    std::optional<QPainterPath> activePath_;
    int activePathSynced_ = 0;  // elements of activePath_ already in the annotation
    std::vector<QPointF> activePoints_;

    double scaleFactor_ = 1.0;
    bool autoScales_ = true;
    int currentPage_ = -1;
    struct ChosenPage {
        int page;
        int scroll;  // the vertical scroll the move left
        double scale;
    };
    std::optional<ChosenPage> chosenPage_;
    std::vector<double> pageTops_;  // content pixels, at the current scale
    double contentWidth_ = 0;
    double contentHeight_ = 0;
    mutable std::vector<PageImage> pageImages_;
    std::optional<QPoint> scrollDragFrom_;  // ink off: a drag scrolls
};

}  // namespace veltrane::annotation
