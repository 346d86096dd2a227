#include "annotation/AnnotationPDFView.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTabletEvent>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "annotation/HiddenInkCursor.h"
#include "annotation/InkKeyCommand.h"
#include "annotation/StrokeSmoothing.h"
#include "l10n/Localizer.h"

namespace veltrane::annotation {

namespace {

// A page box from a file may be absurd (1e30 points): lengths in view pixels
// are kept where an int holds them, and a page is never rendered larger than
// an image can be.
constexpr double kMostPixels = 1 << 30;
constexpr int kMostRenderedSide = 16384;
int viewPixels(double length) { return static_cast<int>(std::lround(std::clamp(length, -kMostPixels, kMostPixels))); }

const QColor kPdfViewSystemRed = QColor::fromRgbF(1.0f, 0.231f, 0.188f);
const QColor kPdfViewBackground = QColor::fromRgbF(0.16f, 0.16f, 0.16f);
// Steps shorter than this (page units) are the pen resting, not moving.
constexpr double kMinimumInkStep = 0.001;
constexpr double kInkDotOffset = 0.01;

QPointF qtPoint(InkPoint point) { return {point.x, point.y}; }
InkPoint inkPoint(QPointF point) { return {point.x(), point.y()}; }

QPainterPath painterPathOf(const InkPath& path) {
    QPainterPath painterPath;
    for (const InkElement& element : path) {
        switch (element.kind) {
            case InkElement::Kind::move: painterPath.moveTo(qtPoint(element.to)); break;
            case InkElement::Kind::line: painterPath.lineTo(qtPoint(element.to)); break;
            case InkElement::Kind::cubic:
                painterPath.cubicTo(qtPoint(element.control1), qtPoint(element.control2), qtPoint(element.to));
                break;
        }
    }
    return painterPath;
}

void drawInk(QPainter& painter, const InkAnnotation& ink) {
    QColor color = QColor::fromRgbF(static_cast<float>(ink.color.red), static_cast<float>(ink.color.green),
                                    static_cast<float>(ink.color.blue));
    color.setAlphaF(static_cast<float>(ink.opacity));
    painter.setPen(QPen(color, ink.width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    for (const InkPath& path : ink.paths) {
        if (path.size() == 1) {
            painter.drawPoint(qtPoint(path.front().to));  // a lone point is a round dot
        } else {
            painter.drawPath(painterPathOf(path));
        }
    }
}

}  // namespace

AnnotationPDFView::AnnotationPDFView(QWidget* parent) : QAbstractScrollArea(parent), penColor_(kPdfViewSystemRed) {
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    setInkEnabled(true);
}

AnnotationPDFView::~AnnotationPDFView() = default;

void AnnotationPDFView::setDocument(std::shared_ptr<PdfInkDocument> document) {
    resetInkHistory();
    document_ = std::move(document);
    ++documentGeneration_;
    wholeDocumentAsked_ = false;
    pageImages_.assign(document_ ? static_cast<std::size_t>(document_->pageCount()) : 0, {});
    currentPage_ = -1;
    chosenPage_.reset();
    autoScales_ = true;
    relayout();
    verticalScrollBar()->setValue(0);
    horizontalScrollBar()->setValue(horizontalScrollBar()->minimum());
    updateCurrentPage();
    viewport()->update();
}

void AnnotationPDFView::setPenWidth(double width) {
    if (std::isfinite(width) && width >= 0) penWidth_ = width;
}

void AnnotationPDFView::setInkEnabled(bool enabled) {
    inkEnabled_ = enabled;
    if (enabled) {
        viewport()->setCursor(hiddenInkCursor());
    } else {
        viewport()->unsetCursor();
    }
}

void AnnotationPDFView::finishInProgress() {
    finishActiveInk(true);
    finishErasure(true);
}

std::optional<QUuid> AnnotationPDFView::strokeID(const InkAnnotationPtr& annotation) const {
    const auto found = strokeIDs_.find(annotation);
    if (found == strokeIDs_.end()) return std::nullopt;
    return found->second;
}

AnnotationStrokeStyle AnnotationPDFView::pressureAdjustedStyle(float pressure) const {
    return annotation::pressureAdjustedStyle(penTool_, penWidth_, pressure);
}

bool AnnotationPDFView::pageAlive(std::optional<int> page, std::uint64_t generation) const {
    return page && document_ && generation == documentGeneration_ && *page >= 0 && *page < document_->pageCount();
}

// ---- ink ----

void AnnotationPDFView::startInkAnnotation(int page, AnnotationStrokeStyle style) {
    auto ink = std::make_shared<InkAnnotation>();
    ink->color = {penColor_.redF(), penColor_.greenF(), penColor_.blueF()};
    ink->opacity = style.opacity;
    ink->width = style.width;
    document_->ink(page).push_back(ink);
    if (currentStrokeID_) strokeIDs_[ink] = *currentStrokeID_;
    activeAnnotation_ = ink;
    activeStrokeAnnotations_.push_back(ink);
}

void AnnotationPDFView::syncActivePath() {
    if (!activePath_ || !activeAnnotation_ || activeAnnotation_->paths.empty()) return;
    InkPath& path = activeAnnotation_->paths.back();
    const QPainterPath& source = *activePath_;
    int i = activePathSynced_;
    for (; i < source.elementCount(); ++i) {
        const QPainterPath::Element element = source.elementAt(i);
        if (element.isMoveTo()) {
            path.push_back({InkElement::Kind::move, inkPoint(element), {}, {}});
        } else if (element.isLineTo()) {
            path.push_back({InkElement::Kind::line, inkPoint(element), {}, {}});
        } else if (element.isCurveTo()) {
            if (i + 2 >= source.elementCount()) break;  // its data elements are not there yet
            path.push_back({InkElement::Kind::cubic, inkPoint(source.elementAt(i + 2)), inkPoint(element),
                            inkPoint(source.elementAt(i + 1))});
            i += 2;
        }
    }
    activePathSynced_ = i;
}

void AnnotationPDFView::finishActiveInk(bool registerUndo) {
    penCoalescingGuard_.end();
    if (activePath_) {
        finishSmoothedStroke(*activePath_, activePoints_);
        syncActivePath();
        viewport()->update();
    }
    if (registerUndo && !activeStrokeAnnotations_.empty() && pageAlive(activePage_, activePageGeneration_)) {
        this->registerUndo(activeStrokeAnnotations_, *activePage_, false, "Ink Stroke");
        notifyHistoryChanged();
    }
    activeAnnotation_.reset();
    activeStrokeAnnotations_.clear();
    currentStrokeID_.reset();
    activePage_.reset();
    lastPagePoint_.reset();
    activePath_.reset();
    activePathSynced_ = 0;
    activePoints_.clear();
}

void AnnotationPDFView::finishErasure(bool registerUndo) {
    penCoalescingGuard_.end();
    if (registerUndo && !erasedAnnotations_.empty() && pageAlive(activeErasurePage_, activeErasureGeneration_)) {
        this->registerUndo(erasedAnnotations_, *activeErasurePage_, true, "Erase Ink");
        notifyHistoryChanged();
    }
    activeErasurePage_.reset();
    erasedAnnotations_.clear();
}

void AnnotationPDFView::registerUndo(std::vector<InkAnnotationPtr> annotations, int page, bool restoresPresence,
                                     const char* name) {
    inkHistory_.record({std::move(annotations), page, restoresPresence, l10n::L(name)});
}

void AnnotationPDFView::eraseInk(int page, InkPoint point) {
    const double radius = kEraserRadius / scaleFactor_;
    PageInk& ink = document_->ink(page);
    std::vector<QUuid> strokes;
    bool hit = false;
    for (const InkAnnotationPtr& annotation : ink) {
        if (!inkAnnotationIntersects(*annotation, point, radius)) continue;
        hit = true;
        if (auto id = strokeID(annotation)) strokes.push_back(*id);
    }
    if (!hit) return;
    std::erase_if(ink, [&](const InkAnnotationPtr& annotation) {
        const std::optional<QUuid> id = strokeID(annotation);
        const bool erase = (id && std::find(strokes.begin(), strokes.end(), *id) != strokes.end()) ||
                           inkAnnotationIntersects(*annotation, point, radius);
        if (erase) erasedAnnotations_.push_back(annotation);
        return erase;
    });
    viewport()->update();
}

bool AnnotationPDFView::clearCurrentPage() {
    if (!document_ || currentPage_ < 0) return false;
    PageInk& ink = document_->ink(currentPage_);
    if (ink.empty()) return false;
    std::vector<InkAnnotationPtr> removed = std::move(ink);
    ink.clear();
    registerUndo(std::move(removed), currentPage_, true, "Clear Page Ink");
    notifyHistoryChanged();
    viewport()->update();
    return true;
}

void AnnotationPDFView::resetInkHistory() {
    finishActiveInk(false);
    penCoalescingGuard_.end();
    activeErasurePage_.reset();
    erasedAnnotations_.clear();
    inkHistory_.removeAllActions();
    strokeIDs_.clear();
    notifyHistoryChanged();
}

void AnnotationPDFView::undoInk() {
    // The history is emptied with each new document, so its pages are this one's.
    if (!inkHistory_.undo(shownPages())) return;
    notifyHistoryChanged();
    viewport()->update();
}

void AnnotationPDFView::redoInk() {
    if (!inkHistory_.redo(shownPages())) return;
    notifyHistoryChanged();
    viewport()->update();
}

InkHistory::PageLookup AnnotationPDFView::shownPages() {
    return [this](int page) { return pageAlive(page, documentGeneration_) ? &document_->ink(page) : nullptr; };
}

void AnnotationPDFView::notifyHistoryChanged() {
    if (onHistoryChanged_) onHistoryChanged_();
}

// ---- pointer ----

void AnnotationPDFView::pointerDown(const QPointerEvent& event, QPointF position, float pressure) {
    const std::optional<int> page = document_ ? pageAt(position, true) : std::nullopt;
    if (!page) {
        scrollDragFrom_ = position.toPoint();
        return;
    }
    setFocus(Qt::MouseFocusReason);
    const InkPoint point = pagePoint(*page, position);
    finishActiveInk(true);
    if (eraserEnabled_) {
        finishErasure(true);
        penCoalescingGuard_.begin(event, window());
        activeErasurePage_ = *page;
        activeErasureGeneration_ = documentGeneration_;
        eraseInk(*page, point);
        return;
    }
    penCoalescingGuard_.begin(event, window());
    activePage_ = *page;
    activePageGeneration_ = documentGeneration_;
    lastPagePoint_ = qtPoint(point);
    activeStrokeAnnotations_.clear();
    currentStrokeID_ = QUuid::createUuid();
    startInkAnnotation(*page, pressureAdjustedStyle(pressure));
    if (!isSegmentedTool(penTool_)) {
        activePath_.emplace();
        activePath_->moveTo(qtPoint(point));
        activeAnnotation_->paths.emplace_back();
        activePathSynced_ = 0;
        syncActivePath();
        activePoints_ = {qtPoint(point)};
    } else {
        activeAnnotation_->paths.push_back(
            {{InkElement::Kind::move, point, {}, {}},
             {InkElement::Kind::line, {point.x + kInkDotOffset, point.y + kInkDotOffset}, {}, {}}});
    }
    viewport()->update();
}

void AnnotationPDFView::pointerDragged(QPointF position, float pressure) {
    if (eraserEnabled_) {
        if (pageAlive(activeErasurePage_, activeErasureGeneration_))
            eraseInk(*activeErasurePage_, pagePoint(*activeErasurePage_, position));
        return;
    }
    if (!pageAlive(activePage_, activePageGeneration_)) return;
    const QPointF point = qtPoint(pagePoint(*activePage_, position));
    if (!lastPagePoint_) {
        lastPagePoint_ = point;
        return;
    }
    if (std::hypot(point.x() - lastPagePoint_->x(), point.y() - lastPagePoint_->y()) <= kMinimumInkStep) return;
    const AnnotationStrokeStyle style = pressureAdjustedStyle(pressure);
    if (activePath_) {
        appendSmoothedStrokePoint(point, *activePath_, activePoints_);
        activePoints_.push_back(point);
        syncActivePath();
    } else {
        startInkAnnotation(*activePage_, style);
        activeAnnotation_->paths.push_back({{InkElement::Kind::move, inkPoint(*lastPagePoint_), {}, {}},
                                            {InkElement::Kind::line, inkPoint(point), {}, {}}});
    }
    lastPagePoint_ = point;
    viewport()->update();
}

void AnnotationPDFView::pointerUp(QPointF position, float pressure) {
    if (eraserEnabled_) {
        if (pageAlive(activeErasurePage_, activeErasureGeneration_)) {
            pointerDragged(position, pressure);
            finishErasure(true);
        }
        return;
    }
    if (pageAlive(activePage_, activePageGeneration_)) {
        pointerDragged(position, pressure);
        finishActiveInk(true);
    }
}

void AnnotationPDFView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mousePressEvent(event);
    if (!inkEnabled_) {
        scrollDragFrom_ = event->position().toPoint();
        return;
    }
    // A mouse presses as hard as a pen can.
    pointerDown(*event, event->position(), 1.0f);
}

void AnnotationPDFView::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) return QAbstractScrollArea::mouseMoveEvent(event);
    if (scrollDragFrom_) {
        const QPoint delta = event->position().toPoint() - *scrollDragFrom_;
        horizontalScrollBar()->setValue(horizontalScrollBar()->value() - delta.x());
        verticalScrollBar()->setValue(verticalScrollBar()->value() - delta.y());
        scrollDragFrom_ = event->position().toPoint();
        return;
    }
    if (inkEnabled_) pointerDragged(event->position(), 1.0f);
}

void AnnotationPDFView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mouseReleaseEvent(event);
    if (scrollDragFrom_) {
        scrollDragFrom_.reset();
        return;
    }
    if (inkEnabled_) pointerUp(event->position(), 1.0f);
}

bool AnnotationPDFView::viewportEvent(QEvent* event) {
    switch (event->type()) {
        case QEvent::TabletPress:
        case QEvent::TabletMove:
        case QEvent::TabletRelease: {
            auto* tablet = static_cast<QTabletEvent*>(event);
            if (!inkEnabled_) {
                // Ignored, so Qt makes the mouse events a plain viewer takes.
                tablet->ignore();
                return false;
            }
            const float pressure = static_cast<float>(tablet->pressure());
            if (event->type() == QEvent::TabletPress && tablet->button() == Qt::LeftButton) {
                pointerDown(*tablet, tablet->position(), pressure);
            } else if (event->type() == QEvent::TabletMove && (tablet->buttons() & Qt::LeftButton)) {
                if (scrollDragFrom_) {
                    QMouseEvent move(QEvent::MouseMove, tablet->position(), tablet->globalPosition(), Qt::NoButton,
                                     Qt::LeftButton, Qt::NoModifier);
                    mouseMoveEvent(&move);
                } else {
                    pointerDragged(tablet->position(), pressure);
                }
            } else if (event->type() == QEvent::TabletRelease && tablet->button() == Qt::LeftButton) {
                if (scrollDragFrom_) {
                    scrollDragFrom_.reset();
                } else {
                    pointerUp(tablet->position(), pressure);
                }
            }
            // Taken here, so Qt makes no mouse events of it that would draw twice.
            tablet->accept();
            return true;
        }
        case QEvent::NativeGesture: {
            auto* gesture = static_cast<QNativeGestureEvent*>(event);
            if (gesture->gestureType() != Qt::ZoomNativeGesture || !document_) break;
            autoScales_ = false;
            applyScale(std::clamp(scaleFactor_ * std::max(gesture->value() + 1.0, 0.1), kMinimumScale, kMaximumScale),
                       gesture->position());
            return true;
        }
        default: break;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void AnnotationPDFView::keyPressEvent(QKeyEvent* event) {
    const std::optional<InkKeyCommand> command = inkKeyCommand(*event);
    if (!command) return QAbstractScrollArea::keyPressEvent(event);
    switch (*command) {
        case InkKeyCommand::undo: undoInk(); break;
        case InkKeyCommand::redo: redoInk(); break;
        case InkKeyCommand::zoomIn: zoom(kKeyZoomStep); break;
        case InkKeyCommand::zoomOut: zoom(1.0 / kKeyZoomStep); break;
        case InkKeyCommand::resetZoom:
            if (document_) setAutoScales(true);
            break;
    }
    event->accept();
}

// ---- layout and scale ----

void AnnotationPDFView::setScaleFactor(double scale) {
    if (std::isnan(scale)) return;
    autoScales_ = false;
    applyScale(std::clamp(scale, kMinimumScale, kMaximumScale), std::nullopt);
}

void AnnotationPDFView::setAutoScales(bool enabled) {
    autoScales_ = enabled;
    relayout();
}

void AnnotationPDFView::zoom(double factor) {
    if (!document_ || !std::isfinite(factor) || factor <= 0) return;
    autoScales_ = false;
    applyScale(std::clamp(scaleFactor_ * factor, kMinimumScale, kMaximumScale), std::nullopt);
}

void AnnotationPDFView::goToPage(int page) {
    if (!document_ || page < 0 || page >= document_->pageCount()) return;
    QScrollBar* bar = verticalScrollBar();
    const int top =
        std::clamp(viewPixels(pageTops_[static_cast<std::size_t>(page)]) - kPageMargin, bar->minimum(), bar->maximum());
    // Near the document's end the view stops short of the page's top; the
    // page asked for is current all the same, until the view moves.
    chosenPage_ = ChosenPage{page, top, scaleFactor_};
    bar->setValue(top);
    updateCurrentPage();
}

void AnnotationPDFView::applyScale(double scale, std::optional<QPointF> anchor) {
    const QPointF at = anchor.value_or(QRectF(viewport()->rect()).center());
    const std::optional<int> page = document_ ? pageAt(at, true) : std::nullopt;
    const InkPoint held = page ? pagePoint(*page, at) : InkPoint{};
    const bool changed = scale != scaleFactor_;
    scaleFactor_ = scale;
    relayout();
    if (page) {
        // The page point under the anchor stays there.
        const QPointF now = viewportPoint(*page, held);
        horizontalScrollBar()->setValue(horizontalScrollBar()->value() + viewPixels(now.x() - at.x()));
        verticalScrollBar()->setValue(verticalScrollBar()->value() + viewPixels(now.y() - at.y()));
    }
    if (changed && onScaleChanged_) onScaleChanged_(scaleFactor_);
    updateCurrentPage();
    viewport()->update();
}

void AnnotationPDFView::relayout(std::optional<QPointF>) {
    pageTops_.clear();
    contentWidth_ = 0;
    contentHeight_ = 0;
    if (document_) {
        double widest = 0;
        for (int page = 0; page < document_->pageCount(); ++page)
            widest = std::max(widest, document_->boxes(page).shownWidth());
        if (autoScales_ && widest > 0) {
            const double fit =
                std::clamp((viewport()->width() - 2.0 * kPageMargin) / widest, kMinimumScale, kMaximumScale);
            if (fit != scaleFactor_) {
                scaleFactor_ = fit;
                if (onScaleChanged_) onScaleChanged_(scaleFactor_);
            }
        }
        double y = kPageMargin;
        for (int page = 0; page < document_->pageCount(); ++page) {
            pageTops_.push_back(y);
            y += document_->boxes(page).shownHeight() * scaleFactor_ + kPageMargin;
        }
        contentWidth_ = widest * scaleFactor_ + 2.0 * kPageMargin;
        contentHeight_ = y;
    }
    const QSize shown = viewport()->size();
    horizontalScrollBar()->setRange(0, std::max(0, viewPixels(std::ceil(contentWidth_)) - shown.width()));
    horizontalScrollBar()->setPageStep(shown.width());
    verticalScrollBar()->setRange(0, std::max(0, viewPixels(std::ceil(contentHeight_)) - shown.height()));
    verticalScrollBar()->setPageStep(shown.height());
    verticalScrollBar()->setSingleStep(20);
    viewport()->update();
}

QRectF AnnotationPDFView::pageRect(int page) const {
    const PdfPageBoxes& boxes = document_->boxes(page);
    const double width = boxes.shownWidth() * scaleFactor_;
    const double centring = std::max(0.0, (viewport()->width() - contentWidth_) / 2);
    const double left = centring + (contentWidth_ - width) / 2 - horizontalScrollBar()->value();
    const double top = pageTops_[static_cast<std::size_t>(page)] - verticalScrollBar()->value();
    return {left, top, width, boxes.shownHeight() * scaleFactor_};
}

QTransform AnnotationPDFView::pageTransform(int page) const {
    const QRectF rect = pageRect(page);
    const PdfPageBoxes& boxes = document_->boxes(page);
    const PdfBox& crop = boxes.cropBox;
    const double s = scaleFactor_;
    // Page space to the unturned page in pixels, y down from its top left.
    const QTransform unturned(s, 0, 0, -s, -crop.left * s, crop.top * s);
    // Then turned clockwise within the page's shown rectangle.
    const double width = crop.width() * s, height = crop.height() * s;
    QTransform turn;
    switch (boxes.rotation) {
        case 90: turn = QTransform(0, 1, -1, 0, height, 0); break;
        case 180: turn = QTransform(-1, 0, 0, -1, width, height); break;
        case 270: turn = QTransform(0, -1, 1, 0, 0, width); break;
        default: break;
    }
    return unturned * turn * QTransform::fromTranslate(rect.left(), rect.top());
}

InkPoint AnnotationPDFView::pagePoint(int page, QPointF at) const {
    return inkPoint(pageTransform(page).inverted().map(at));
}

QPointF AnnotationPDFView::viewportPoint(int page, InkPoint point) const {
    return pageTransform(page).map(qtPoint(point));
}

std::optional<int> AnnotationPDFView::pageAt(QPointF at, bool nearest) const {
    if (!document_) return std::nullopt;
    std::optional<int> best;
    double bestDistance = INFINITY;
    for (int page = 0; page < document_->pageCount(); ++page) {
        const QRectF rect = pageRect(page);
        if (rect.contains(at)) return page;
        const double dx = std::max({rect.left() - at.x(), 0.0, at.x() - rect.right()});
        const double dy = std::max({rect.top() - at.y(), 0.0, at.y() - rect.bottom()});
        const double distance = std::hypot(dx, dy);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = page;
        }
    }
    return nearest ? best : std::nullopt;
}

int AnnotationPDFView::pageAtTop() const {
    // The first page showing more than half a margin below the view's top
    // edge: the page a move put there, or the one scrolled to.
    const double top = verticalScrollBar()->value();
    const int count = document_->pageCount();
    for (int page = 0; page < count; ++page) {
        const double bottom =
            pageTops_[static_cast<std::size_t>(page)] + document_->boxes(page).shownHeight() * scaleFactor_;
        if (bottom - top > kPageMargin / 2.0) return page;
    }
    return count - 1;
}

void AnnotationPDFView::updateCurrentPage() {
    int page = -1;
    if (document_ && document_->pageCount() > 0) {
        if (chosenPage_ && chosenPage_->scroll == verticalScrollBar()->value() && chosenPage_->scale == scaleFactor_) {
            page = chosenPage_->page;
        } else {
            chosenPage_.reset();
            page = pageAtTop();
        }
    }
    if (page == currentPage_) return;
    currentPage_ = page;
    if (onCurrentPageChanged_) onCurrentPageChanged_(page);
}

void AnnotationPDFView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    relayout();
    updateCurrentPage();
}

void AnnotationPDFView::scrollContentsBy(int, int) {
    updateCurrentPage();
    viewport()->update();
}

void AnnotationPDFView::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    painter.fillRect(event->rect(), kPdfViewBackground);
    if (!document_) return;
    const QRectF shown(viewport()->rect());
    const double ratio = viewport()->devicePixelRatioF();
    for (int page = 0; page < document_->pageCount(); ++page) {
        const QRectF rect = pageRect(page);
        PageImage& cached = pageImages_[static_cast<std::size_t>(page)];
        if (!rect.intersects(shown)) {
            cached = {};  // only the pages in view stay drawn
            continue;
        }
        if (cached.scale != scaleFactor_ || cached.image.isNull()) {
            QSize pixels(std::max(1, viewPixels(rect.width() * ratio)), std::max(1, viewPixels(rect.height() * ratio)));
            if (pixels.width() > kMostRenderedSide || pixels.height() > kMostRenderedSide)
                pixels.scale(kMostRenderedSide, kMostRenderedSide, Qt::KeepAspectRatio);
            cached = {scaleFactor_, document_->renderPage(page, pixels.expandedTo(QSize(1, 1)))};
            cached.image.setDevicePixelRatio(ratio);
        }
        // A page rendered smaller than it shows (one too large to render
        // whole) is stretched over its place.
        if (cached.image.deviceIndependentSize().toSize() == rect.size().toSize())
            painter.drawImage(rect.topLeft(), cached.image);
        else
            painter.drawImage(rect, cached.image);
        painter.save();
        painter.setClipRect(rect);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(Qt::NoBrush);
        painter.setTransform(pageTransform(page));
        for (const InkAnnotationPtr& ink : document_->ink(page)) drawInk(painter, *ink);
        painter.restore();
    }
    if (!wholeDocumentAsked_) {
        // The first pages are shown; the rest of the document is readied
        // when the loop is next free.
        wholeDocumentAsked_ = true;
        QTimer::singleShot(0, this, [weak = std::weak_ptr<PdfInkDocument>(document_)] {
            if (const auto document = weak.lock()) document->loadWholeDocument();
        });
    }
}

}  // namespace veltrane::annotation
