#pragma once
// Where the ink view's pages lie: continuous single pages top to bottom,
// centred, at one scale (fitted to the width while that is automatic), the
// page that counts as current, and the mapping between the viewport's pixels
// and a page's space. It reads and moves the scroll position through a
// ScrollArea, so it needs no widget. GUI thread only.

#include <QPointF>
#include <QRectF>
#include <QSize>
#include <QTransform>

#include <functional>
#include <optional>
#include <vector>

#include "annotation/PdfInk.h"

namespace veltrane::annotation {

class PdfInkDocument;

inline QPointF qtPoint(InkPoint point) { return {point.x, point.y}; }
inline InkPoint inkPoint(QPointF point) { return {point.x(), point.y()}; }
// A length in view pixels, kept where an int holds it: a page box from a
// file may be absurd (1e30 points).
int viewPixels(double length);

class PdfPageLayout {
public:
    static constexpr double kMinimumScale = 0.1;
    static constexpr double kMaximumScale = 8.0;
    static constexpr int kPageMargin = 8;  // around and between pages, view pixels

    // The scroll area the pages show in: its viewport and its scroll bars.
    class ScrollArea {
    public:
        virtual ~ScrollArea() = default;
        virtual QSize viewportSize() const = 0;
        virtual int value(Qt::Orientation orientation) const = 0;
        virtual int minimum(Qt::Orientation orientation) const = 0;
        virtual int maximum(Qt::Orientation orientation) const = 0;
        virtual void setValue(Qt::Orientation orientation, int value) = 0;
        // Scrolls over 0…maximum, a page step the viewport's length.
        virtual void setRange(Qt::Orientation orientation, int maximum) = 0;
        // What shows is to be drawn again.
        virtual void update() = 0;
    };

    explicit PdfPageLayout(ScrollArea& area) : area_(area) {}

    // Lays out `document` (none: nothing) from its first page, fitted to
    // the width. The document outlives its layout or is replaced first.
    void setDocument(const PdfInkDocument* document);

    double scaleFactor() const { return scaleFactor_; }
    void setScaleFactor(double scale);  // kept within 0.1…8.0; automatic scaling off
    bool autoScales() const { return autoScales_; }
    void setAutoScales(bool enabled);  // on: the widest page fits the view's width
    // Scales by `factor` within 0.1…8.0 with automatic scaling off, keeping
    // the page point under `anchor` (the viewport's middle when none) there.
    void scaleBy(double factor, std::optional<QPointF> anchor);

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
    QRectF pageRect(int page) const;  // viewport pixels
    // Page space to viewport pixels: scaled, y turned down, the page's
    // rotation applied.
    QTransform pageTransform(int page) const;

    // After the viewport's size changed: pages, scale and scroll ranges anew.
    void relayout();
    // After the view scrolled.
    void updateCurrentPage();

    void setOnCurrentPageChanged(std::function<void(int)> callback) { onCurrentPageChanged_ = std::move(callback); }
    void setOnScaleChanged(std::function<void(double)> callback) { onScaleChanged_ = std::move(callback); }

private:
    void applyScale(double scale, std::optional<QPointF> anchor);
    int pageAtTop() const;

    struct ChosenPage {
        int page;
        int scroll;  // the vertical scroll the move left
        double scale;
    };

    ScrollArea& area_;
    const PdfInkDocument* document_ = nullptr;
    double scaleFactor_ = 1.0;
    bool autoScales_ = true;
    int currentPage_ = -1;
    std::optional<ChosenPage> chosenPage_;
    std::vector<double> pageTops_;  // content pixels, at the current scale
    double contentWidth_ = 0;
    double contentHeight_ = 0;
    std::function<void(int)> onCurrentPageChanged_;
    std::function<void(double)> onScaleChanged_;
};

}  // namespace veltrane::annotation
