/*
 * Lays the document's pages out in one centred scrolling column and maps between viewport pixels
 * and each page's space. relayout fixes the scale (fitted to the width while automatic), every
 * page's top in content pixels and the scroll ranges. pageRect and pageTransform combine those
 * tops with the live scroll values, so a change of scale or document must pass through relayout
 * before any mapping is used. Zooming goes through applyScale, which keeps an anchor point still,
 * and updateCurrentPage follows each scroll or scale change made here.
 */
#include "annotation/PdfPageLayout.h"

#include <algorithm>
#include <cmath>

#include "annotation/PdfInkDocument.h"

namespace veltrane::annotation {

// Clamping to ±2^30 before rounding keeps std::lround's result within int, so a length of 1e30
// becomes 1073741824.
int viewPixels(double length) {
    constexpr double kMostPixels = 1 << 30;
    return static_cast<int>(std::lround(std::clamp(length, -kMostPixels, kMostPixels)));
}

void PdfPageLayout::setDocument(const PdfInkDocument* document) {
    document_ = document;
    // -1 makes updateCurrentPage report the new document's current page even when its number
    // equals the old one's.
    currentPage_ = -1;
    chosenPage_.reset();
    autoScales_ = true;
    relayout();
    // Set after relayout, once the new ranges exist: the view starts at the first page's top and
    // the horizontal minimum.
    area_.setValue(Qt::Vertical, 0);
    area_.setValue(Qt::Horizontal, area_.minimum(Qt::Horizontal));
    updateCurrentPage();
}

void PdfPageLayout::setScaleFactor(double scale) {
    // NaN would pass std::clamp unchanged, since every comparison with it is false, so it is
    // refused here.
    if (std::isnan(scale)) return;
    autoScales_ = false;
    applyScale(std::clamp(scale, kMinimumScale, kMaximumScale), std::nullopt);
}

void PdfPageLayout::setAutoScales(bool enabled) {
    autoScales_ = enabled;
    relayout();
}

void PdfPageLayout::scaleBy(double factor, std::optional<QPointF> anchor) {
    autoScales_ = false;
    applyScale(std::clamp(scaleFactor_ * factor, kMinimumScale, kMaximumScale), anchor);
}

void PdfPageLayout::goToPage(int page) {
    if (!document_ || page < 0 || page >= document_->pageCount()) return;
    // One margin above the page's content top, so that margin shows; clamped into the scroll
    // range, so a short last page gets the maximum scroll instead.
    const int top = std::clamp(viewPixels(pageTops_[static_cast<std::size_t>(page)]) - kPageMargin,
                               area_.minimum(Qt::Vertical), area_.maximum(Qt::Vertical));
    // Near the document's end the view stops short of the page's top; the
    // page asked for is current all the same, until the view moves.
    chosenPage_ = ChosenPage{page, top, scaleFactor_};
    area_.setValue(Qt::Vertical, top);
    updateCurrentPage();
}

void PdfPageLayout::applyScale(double scale, std::optional<QPointF> anchor) {
    // Without an anchor the viewport's centre is held; with `nearest` a page is found even when
    // the anchor lies in a margin.
    const QPointF at = anchor.value_or(QRectF(QPointF(0, 0), QSizeF(area_.viewportSize())).center());
    const std::optional<int> page = document_ ? pageAt(at, true) : std::nullopt;
    const InkPoint held = page ? pagePoint(*page, at) : InkPoint{};
    const bool changed = scale != scaleFactor_;
    scaleFactor_ = scale;
    relayout();
    if (page) {
        // The page point under the anchor stays there.
        const QPointF now = viewportPoint(*page, held);
        area_.setValue(Qt::Horizontal, area_.value(Qt::Horizontal) + viewPixels(now.x() - at.x()));
        area_.setValue(Qt::Vertical, area_.value(Qt::Vertical) + viewPixels(now.y() - at.y()));
    }
    if (changed && onScaleChanged_) onScaleChanged_(scaleFactor_);
    updateCurrentPage();
    area_.update();
}

void PdfPageLayout::relayout() {
    pageTops_.clear();
    contentWidth_ = 0;
    contentHeight_ = 0;
    if (document_) {
        double widest = 0;
        for (int page = 0; page < document_->pageCount(); ++page)
            widest = std::max(widest, document_->boxes(page).shownWidth());
        // With an 800-pixel viewport and a 612-point widest page, (800 - 16) / 612 ≈ 1.281.
        if (autoScales_ && widest > 0) {
            const double fit = std::clamp((area_.viewportSize().width() - 2.0 * kPageMargin) / widest,
                                          kMinimumScale, kMaximumScale);
            if (fit != scaleFactor_) {
                scaleFactor_ = fit;
                if (onScaleChanged_) onScaleChanged_(scaleFactor_);
            }
        }
        // Tops accumulate margins and scaled heights: two 792-point pages at scale 1 get tops 8
        // and 808, and a content height of 1608.
        double y = kPageMargin;
        for (int page = 0; page < document_->pageCount(); ++page) {
            pageTops_.push_back(y);
            y += document_->boxes(page).shownHeight() * scaleFactor_ + kPageMargin;
        }
        contentWidth_ = widest * scaleFactor_ + 2.0 * kPageMargin;
        contentHeight_ = y;
    }
    const QSize shown = area_.viewportSize();
    area_.setRange(Qt::Horizontal, std::max(0, viewPixels(std::ceil(contentWidth_)) - shown.width()));
    area_.setRange(Qt::Vertical, std::max(0, viewPixels(std::ceil(contentHeight_)) - shown.height()));
    area_.update();
}

QRectF PdfPageLayout::pageRect(int page) const {
    const PdfPageBoxes& boxes = document_->boxes(page);
    const double width = boxes.shownWidth() * scaleFactor_;
    // Content narrower than the viewport is centred in it, and a page narrower than the widest is
    // centred within the content.
    const double centring = std::max(0.0, (area_.viewportSize().width() - contentWidth_) / 2);
    const double left = centring + (contentWidth_ - width) / 2 - area_.value(Qt::Horizontal);
    const double top = pageTops_[static_cast<std::size_t>(page)] - area_.value(Qt::Vertical);
    return {left, top, width, boxes.shownHeight() * scaleFactor_};
}

QTransform PdfPageLayout::pageTransform(int page) const {
    const QRectF rect = pageRect(page);
    const PdfPageBoxes& boxes = document_->boxes(page);
    const PdfBox& crop = boxes.cropBox;
    const double s = scaleFactor_;
    // Page space to the unturned page in pixels, y down from its top left.
    const QTransform unturned(s, 0, 0, -s, -crop.left * s, crop.top * s);
    // Then turned clockwise within the page's shown rectangle.
    const double width = crop.width() * s, height = crop.height() * s;
    QTransform turn;
    // Each turn is clockwise within the shown rectangle; at 90 a point (x, y) goes to (height - y,
    // x), moving the top-left corner to the top right. Other rotation values leave the page
    // unturned.
    switch (boxes.rotation) {
        case 90: turn = QTransform(0, 1, -1, 0, height, 0); break;
        case 180: turn = QTransform(-1, 0, 0, -1, width, height); break;
        case 270: turn = QTransform(0, -1, 1, 0, 0, width); break;
        default: break;
    }
    // Products apply left to right: unturned pixels, then the turn, then the shift to the page's
    // place.
    return unturned * turn * QTransform::fromTranslate(rect.left(), rect.top());
}

InkPoint PdfPageLayout::pagePoint(int page, QPointF at) const {
    return inkPoint(pageTransform(page).inverted().map(at));
}

QPointF PdfPageLayout::viewportPoint(int page, InkPoint point) const {
    return pageTransform(page).map(qtPoint(point));
}

std::optional<int> PdfPageLayout::pageAt(QPointF at, bool nearest) const {
    if (!document_) return std::nullopt;
    std::optional<int> best;
    double bestDistance = INFINITY;
    for (int page = 0; page < document_->pageCount(); ++page) {
        const QRectF rect = pageRect(page);
        // A containing page wins at once; otherwise the distance to each rectangle decides, and on
        // a tie the earlier page is kept.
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

int PdfPageLayout::pageAtTop() const {
    // The first page showing more than half a margin below the view's top
    // edge: the page a move put there, or the one scrolled to.
    const double top = area_.value(Qt::Vertical);
    const int count = document_->pageCount();
    for (int page = 0; page < count; ++page) {
        const double bottom =
            pageTops_[static_cast<std::size_t>(page)] + document_->boxes(page).shownHeight() * scaleFactor_;
        // Compared in content pixels; with an 8-pixel margin a page counts once more than 4 pixels
        // of it lie below the top.
        if (bottom - top > kPageMargin / 2.0) return page;
    }
    return count - 1;
}

void PdfPageLayout::updateCurrentPage() {
    int page = -1;
    if (document_ && document_->pageCount() > 0) {
        // A page chosen by goToPage stays current only while scroll and scale are exactly as that
        // move left them.
        if (chosenPage_ && chosenPage_->scroll == area_.value(Qt::Vertical) && chosenPage_->scale == scaleFactor_) {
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

}  // namespace veltrane::annotation
