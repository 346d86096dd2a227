#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "annotation/HiddenInkCursor.h"
#include "annotation/InfiniteWhiteboardView.h"
#include "tests/annotation/PointerEvents.h"

using namespace veltrane::annotation;
using namespace veltrane::testing;

namespace {

// The default pen's red and the board's paper and grid as 8-bit pixels
// (grid: (0.62, 0.72, 0.80) at 0.28 over white 0.985).
const QColor kRed(255, 59, 48);
const QColor kPaperPixel(251, 251, 251);
const QColor kGridPixel(225, 232, 238);

bool near(QColor a, QColor b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

class WhiteboardViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        view.resize(300, 200);
        view.setOnHistoryChanged([this] { ++historyCallbacks; });
    }

    QImage picture() { return view.grab().toImage().convertToFormat(QImage::Format_RGB32); }

    // How much red ink column x holds between rows `from` and `to`, in
    // pixels: each pixel's share of the ink, read on the green channel
    // against the same pixel of `bare` (the board without the ink).
    static double inkAcross(const QImage& inked, const QImage& bare, int x, int from, int to) {
        double total = 0;
        for (int y = from; y <= to; ++y) {
            const double under = qGreen(bare.pixel(x, y));
            total += (under - qGreen(inked.pixel(x, y))) / (under - kRed.green());
        }
        return total;
    }

    InfiniteWhiteboardView view;
    int historyCallbacks = 0;
};

// The view with the areas it asks to have painted again written down.
class RepaintRecordingView : public InfiniteWhiteboardView {
public:
    std::vector<QRect> requested;

protected:
    void requestRepaint(const QRect& area) override {
        requested.push_back(area);
        InfiniteWhiteboardView::requestRepaint(area);
    }
};

using Drag = std::vector<QPointF>;

// The largest difference of any channel of any pixel.
int largestDifference(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return 256;
    int largest = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            largest = std::max({largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                std::abs(qBlue(p) - qBlue(q))});
        }
    }
    return largest;
}

}  // namespace

TEST_F(WhiteboardViewTest, MouseDragDrawsAFullPressureLineInRed) {
    const QImage bare = picture();
    mouseDrag(&view, {{20, 100}, {150, 100}, {280, 100}});
    ASSERT_EQ(view.strokes().size(), 1u);
    EXPECT_EQ(historyCallbacks, 1);
    const QImage inked = picture();
    for (int x : {60, 120, 230}) {
        SCOPED_TRACE(x);
        EXPECT_NEAR(inkAcross(inked, bare, x, 80, 120), 6.0, 0.35);
        EXPECT_TRUE(near(inked.pixelColor(x, 100), kRed, 2)) << inked.pixelColor(x, 100).name().toStdString();
    }
    EXPECT_TRUE(near(inked.pixelColor(150, 110), kPaperPixel, 1));
}

TEST_F(WhiteboardViewTest, TabletStrokeWidthFollowsPressure) {
    const auto pen = makeTabletPen();
    const QImage bare = picture();
    // 53 samples 5 points apart, pressure rising from 0.1 to 1.0.
    const int samples = 53;
    auto pressureAt = [&](int i) { return 0.1 + 0.9 * i / (samples - 1); };
    sendTablet(&view, pen.get(), QEvent::TabletPress, {20, 100}, pressureAt(0));
    for (int i = 1; i < samples; ++i)
        sendTablet(&view, pen.get(), QEvent::TabletMove, {20.0 + 5 * i, 100}, pressureAt(i));
    sendTablet(&view, pen.get(), QEvent::TabletRelease, {20.0 + 5 * (samples - 1), 100}, 0);
    ASSERT_EQ(view.strokes().size(), 1u);
    EXPECT_EQ(view.strokes()[0]->segments.size(), static_cast<std::size_t>(samples));

    const QImage inked = picture();
    // Mid-segment columns: the first step's width and the last step's.
    const double thin = inkAcross(inked, bare, 22, 90, 110);
    const double thick = inkAcross(inked, bare, 277, 90, 110);
    EXPECT_NEAR(thin, view.pressureAdjustedStyle(static_cast<float>(pressureAt(1))).width, 0.35);
    EXPECT_NEAR(thin, 1.6, 0.4);
    EXPECT_NEAR(thick, 6.0, 0.35);
    double previous = 0;
    for (int x = 22; x <= 277; x += 25) {
        SCOPED_TRACE(x);
        const double width = inkAcross(inked, bare, x, 90, 110);
        EXPECT_GT(width, previous - 0.2);
        previous = width;
    }
}

TEST_F(WhiteboardViewTest, ATapLeavesADot) {
    const auto pen = makeTabletPen();
    struct Case {
        const char* name;
        bool tablet;
        AnnotationPenTool tool;
        double radius;  // of the dot, in pixels
    };
    const Case cases[] = {
        {"mouse, pen", false, AnnotationPenTool::pen, 3.0},
        {"tablet at 0.5, pen", true, AnnotationPenTool::pen, 1.76},
        {"mouse, marker", false, AnnotationPenTool::marker, 3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        view.newBoard();
        view.setPenTool(c.tool);
        const QImage bare = picture();
        if (c.tablet) {
            sendTablet(&view, pen.get(), QEvent::TabletPress, {150, 100}, 0.5);
            sendTablet(&view, pen.get(), QEvent::TabletRelease, {150, 100}, 0);
        } else {
            mouseDrag(&view, {{150, 100}});
        }
        ASSERT_EQ(view.strokes().size(), 1u);
        EXPECT_EQ(view.strokes()[0]->points.size(), 1u);
        EXPECT_EQ(view.strokes()[0]->segments.size(), 1u);
        const QImage inked = picture();
        EXPECT_NEAR(inkAcross(inked, bare, 150, 90, 110), 2 * c.radius * view.strokes()[0]->segments[0].opacity, 0.5);
        EXPECT_LT(inkAcross(inked, bare, 150 + static_cast<int>(c.radius) + 2, 90, 110), 0.05);
    }
}

TEST_F(WhiteboardViewTest, GridSpacingFollowsTheZoom) {
    struct Case {
        double factor;  // zoom around the centre from scale 1
        double step;    // world units between lines
    };
    const Case cases[] = {{1.0, 18}, {0.5, 36}, {0.25, 72}, {1.0 / 1.2, 18}, {2.5, 18}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.factor);
        view.resetZoom();
        view.zoom(c.factor);
        const double scale = view.scaleFactor();
        const QPointF pan = view.panOffset();
        const double gap = c.step * scale;
        const QImage image = picture();
        // A row between horizontal lines.
        const double firstRow = pan.y() - std::floor(pan.y() / gap) * gap;
        const int y = static_cast<int>(firstRow + gap / 2);
        std::vector<int> columns;
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (near(pixel, kGridPixel, 2)) {
                columns.push_back(x);
            } else {
                EXPECT_TRUE(near(pixel, kPaperPixel, 1)) << x << " " << pixel.name().toStdString();
            }
        }
        // Each line where panOffset + scale × (step × k) puts it, and no other.
        auto nearLine = [&](double x) { return std::abs(x - (pan.x() + std::round((x - pan.x()) / gap) * gap)); };
        for (int x : columns) EXPECT_LE(nearLine(x), 1.0) << x;
        int expected = 0;
        for (double x = pan.x() - std::floor(pan.x() / gap) * gap; x < image.width(); x += gap) ++expected;
        EXPECT_NEAR(static_cast<double>(columns.size()), expected, 1.0);
        EXPECT_GE(columns.size(), 2u);
    }
}

TEST_F(WhiteboardViewTest, ZoomStaysInRangeAndKeepsTheAnchoredPoint) {
    struct Case {
        double startScale;
        double factor;
        double expectedScale;
    };
    const Case cases[] = {{1.0, 2.0, 2.0}, {8.0, 1.5, 8.0}, {0.1, 0.5, 0.1}, {4.0, 100.0, 8.0}, {0.2, 0.01, 0.1}};
    const QPointF anchor(70, 40);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.startScale * 1000 + c.factor);
        view.setScaleFactor(c.startScale);
        view.setPanOffset({13, -7});
        const QPointF world = view.worldPoint(anchor);
        view.zoom(c.factor, anchor);
        EXPECT_DOUBLE_EQ(view.scaleFactor(), c.expectedScale);
        EXPECT_NEAR(view.worldPoint(anchor).x(), world.x(), 1e-9);
        EXPECT_NEAR(view.worldPoint(anchor).y(), world.y(), 1e-9);
    }
    // A factor that makes no sense changes nothing.
    const double scale = view.scaleFactor();
    for (double factor : {0.0, -2.0, std::nan("")}) view.zoom(factor, anchor);
    EXPECT_EQ(view.scaleFactor(), scale);
}

TEST_F(WhiteboardViewTest, Keys) {
    mouseDrag(&view, {{20, 50}, {100, 50}});
    struct Case {
        const char* name;
        int key;
        Qt::KeyboardModifiers modifiers;
        std::size_t strokes;
        double scale;
    };
    const Case cases[] = {
        {"Ctrl+Z undoes", Qt::Key_Z, Qt::ControlModifier, 0, 1.0},
        {"Ctrl+Shift+Z redoes", Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier, 1, 1.0},
        {"Ctrl+= zooms in", Qt::Key_Equal, Qt::ControlModifier, 1, 1.2},
        {"Ctrl+= again", Qt::Key_Equal, Qt::ControlModifier, 1, 1.44},
        {"Ctrl+- zooms out", Qt::Key_Minus, Qt::ControlModifier, 1, 1.2},
        {"Z alone does nothing", Qt::Key_Z, Qt::NoModifier, 1, 1.2},
        {"Alt+Ctrl+Z does nothing", Qt::Key_Z, Qt::ControlModifier | Qt::AltModifier, 1, 1.2},
        {"Ctrl+0 resets the zoom", Qt::Key_0, Qt::ControlModifier, 1, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QPointF centreWorld = view.worldPoint(QRectF(view.rect()).center());
        QKeyEvent press(QEvent::KeyPress, c.key, c.modifiers);
        QApplication::sendEvent(&view, &press);
        EXPECT_EQ(view.strokes().size(), c.strokes);
        EXPECT_NEAR(view.scaleFactor(), c.scale, 1e-9);
        if (c.key != Qt::Key_0) {
            EXPECT_NEAR(view.worldPoint(QRectF(view.rect()).center()).x(), centreWorld.x(), 1e-9);
        }
    }
    EXPECT_EQ(view.panOffset(), QPointF(0, 0));
}

TEST_F(WhiteboardViewTest, WheelPansAndPinchZooms) {
    QWheelEvent pixels({10, 10}, view.mapToGlobal(QPointF(10, 10)), {12, -5}, {0, -30}, Qt::NoButton, Qt::NoModifier,
                       Qt::NoScrollPhase, false);
    QApplication::sendEvent(&view, &pixels);
    EXPECT_EQ(view.panOffset(), QPointF(12, -5));
    QWheelEvent notch({10, 10}, view.mapToGlobal(QPointF(10, 10)), {}, {0, 120}, Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(&view, &notch);
    EXPECT_EQ(view.panOffset(), QPointF(12, 25));
    EXPECT_EQ(historyCallbacks, 0);

    const QPointF anchor(200, 150);
    const QPointF world = view.worldPoint(anchor);
    QNativeGestureEvent pinch(Qt::ZoomNativeGesture, QPointingDevice::primaryPointingDevice(), 2, anchor, anchor,
                              view.mapToGlobal(anchor), 0.5, {});
    QApplication::sendEvent(&view, &pinch);
    EXPECT_DOUBLE_EQ(view.scaleFactor(), 1.5);
    EXPECT_NEAR(view.worldPoint(anchor).x(), world.x(), 1e-9);
    EXPECT_EQ(historyCallbacks, 1);
}

TEST_F(WhiteboardViewTest, EraserSwitchedOnMidStrokeLosesNothing) {
    mouseDrag(&view, {{20, 30}, {280, 30}});
    mouseDrag(&view, {{20, 70}, {280, 70}});
    // A third stroke is under way when the pen's eraser end comes on; the
    // drag then sweeps down across the first two.
    sendMouse(&view, QEvent::MouseButtonPress, {20, 150}, Qt::LeftButton);
    sendMouse(&view, QEvent::MouseMove, {60, 150}, Qt::LeftButton, Qt::NoButton);
    view.setEraserEnabled(true);
    for (double y = 20; y <= 80; y += 10) sendMouse(&view, QEvent::MouseMove, {150, y}, Qt::LeftButton, Qt::NoButton);
    sendMouse(&view, QEvent::MouseButtonRelease, {150, 80}, Qt::NoButton);
    view.setEraserEnabled(false);

    auto rows = [&] {
        std::vector<double> ys;
        for (const SharedStroke& stroke : view.strokes()) ys.push_back(stroke->points.front().y());
        return ys;
    };
    EXPECT_EQ(rows(), (std::vector<double>{150}));
    ASSERT_EQ(view.undoChanges().size(), 4u);
    EXPECT_TRUE(std::holds_alternative<EraseChange>(view.undoChanges().back()));
    const std::vector<std::vector<double>> stepsBack = {{30, 70, 150}, {30, 70}, {30}, {}};
    for (const auto& expected : stepsBack) {
        view.undoInk();
        EXPECT_EQ(rows(), expected);
    }
    for (int i = 0; i < 4; ++i) view.redoInk();
    EXPECT_EQ(rows(), (std::vector<double>{150}));
}

TEST_F(WhiteboardViewTest, EraserGestureIsOneChange) {
    for (double y : {30.0, 70.0, 110.0, 150.0}) mouseDrag(&view, {{20, y}, {280, y}});
    view.setEraserEnabled(true);
    mouseDrag(&view, {{150, 25}, {150, 75}, {140, 120}, {140, 125}});
    EXPECT_EQ(view.strokes().size(), 1u);
    EXPECT_EQ(view.undoChanges().size(), 5u);
    view.undoInk();
    ASSERT_EQ(view.strokes().size(), 4u);
    EXPECT_EQ(view.strokes()[2]->points.front().y(), 110.0);
    // The eraser reaches 14 view points at any zoom, plus half the widest
    // ink: at scale 2 the line at world y 150 (6 wide) is reached from 20
    // view points away, not from 21.
    view.zoom(2.0, QPointF(0, 0));
    view.setPanOffset({0, -200});  // world y 150 at view y 100
    mouseDrag(&view, {{150, 100 + 20.5}});
    EXPECT_EQ(view.strokes().size(), 4u);
    mouseDrag(&view, {{150, 100 + 19.5}});
    EXPECT_EQ(view.strokes().size(), 3u);
}

TEST_F(WhiteboardViewTest, ClearAndNewBoard) {
    EXPECT_FALSE(view.clear());
    mouseDrag(&view, {{20, 30}, {280, 30}});
    EXPECT_TRUE(view.clear());
    EXPECT_TRUE(view.strokes().empty());
    view.undoInk();
    EXPECT_EQ(view.strokes().size(), 1u);
    view.redoInk();
    EXPECT_TRUE(view.strokes().empty());
    view.undoInk();
    view.zoom(3.0);
    view.newBoard();
    EXPECT_TRUE(view.strokes().empty());
    EXPECT_TRUE(view.undoChanges().empty());
    EXPECT_TRUE(view.redoChanges().empty());
    EXPECT_EQ(view.scaleFactor(), 1.0);
    EXPECT_EQ(view.panOffset(), QPointF(0, 0));
}

TEST_F(WhiteboardViewTest, SegmentsPerToolFromEvents) {
    const std::vector<QPointF> drag = {{20, 100}, {40, 110}, {60, 100}, {80, 120}, {80, 120}};
    view.setPenTool(AnnotationPenTool::pencil);
    mouseDrag(&view, drag);
    view.setPenTool(AnnotationPenTool::fountain);
    mouseDrag(&view, drag);
    ASSERT_EQ(view.strokes().size(), 2u);
    EXPECT_EQ(view.strokes()[0]->segments.size(), 1u);
    EXPECT_EQ(view.strokes()[1]->segments.size(), 4u);
    EXPECT_EQ(view.strokes()[1]->points.size(), 4u);
    EXPECT_DOUBLE_EQ(view.strokes()[0]->segments[0].opacity, 0.65);
}

TEST_F(WhiteboardViewTest, InkOffIgnoresPointerAndShowsThePointer) {
    EXPECT_EQ(view.cursor().shape(), Qt::BitmapCursor);
    EXPECT_EQ(view.cursor().pixmap().size(), QSize(1, 1));
    EXPECT_EQ(view.cursor().pixmap().toImage().pixelColor(0, 0).alpha(), 0);
    EXPECT_EQ(view.cursor().hotSpot(), QPoint(0, 0));
    mouseDrag(&view, {{20, 30}, {280, 30}});

    view.setInkEnabled(false);
    EXPECT_EQ(view.cursor().shape(), Qt::ArrowCursor);
    const auto pen = makeTabletPen();
    mouseDrag(&view, {{20, 60}, {280, 60}});
    view.setEraserEnabled(true);
    mouseDrag(&view, {{150, 20}, {150, 40}});
    sendTablet(&view, pen.get(), QEvent::TabletPress, {10, 10}, 1);
    sendTablet(&view, pen.get(), QEvent::TabletMove, {150, 30}, 1);
    sendTablet(&view, pen.get(), QEvent::TabletRelease, {150, 30}, 1);
    EXPECT_EQ(view.strokes().size(), 1u);
    EXPECT_EQ(view.undoChanges().size(), 1u);
    EXPECT_FALSE(view.penCoalescingGuard().active());
    view.setInkEnabled(true);
    EXPECT_EQ(view.cursor().shape(), Qt::BitmapCursor);
}

TEST_F(WhiteboardViewTest, PictureFollowsTheHistoryAndThePan) {
    // The finished strokes are kept drawn between redisplays; every change
    // that is not a stroke added at the end must show in the next picture.
    const QImage bare = picture();
    auto inkAt = [&](int x, int y) { return inkAcross(picture(), bare, x, y - 10, y + 10); };
    mouseDrag(&view, {{20, 50}, {280, 50}});
    EXPECT_NEAR(inkAt(150, 50), 6.0, 0.35);
    // A marker: one smoothed path twice the pen's width, at a quarter's strength.
    view.setPenTool(AnnotationPenTool::marker);
    mouseDrag(&view, {{20, 150}, {150, 150}, {280, 150}});
    EXPECT_NEAR(inkAt(150, 150), 6.0 * 0.25, 0.35);
    view.undoInk();
    EXPECT_NEAR(inkAt(150, 150), 0.0, 0.05);
    EXPECT_NEAR(inkAt(150, 50), 6.0, 0.35);
    view.redoInk();
    EXPECT_NEAR(inkAt(150, 150), 6.0 * 0.25, 0.35);
    view.setEraserEnabled(true);
    mouseDrag(&view, {{150, 45}});
    EXPECT_NEAR(inkAt(150, 50), 0.0, 0.05);
    view.undoInk();
    EXPECT_NEAR(inkAt(150, 50), 6.0, 0.35);
    QWheelEvent scroll({10, 10}, view.mapToGlobal(QPointF(10, 10)), {0, 36}, {}, Qt::NoButton, Qt::NoModifier,
                       Qt::NoScrollPhase, false);
    QApplication::sendEvent(&view, &scroll);
    // The paper and grid move with the board too, so compare with the bare
    // board moved the same way.
    EXPECT_NEAR(inkAcross(picture(), bare, 150, 76, 96), 6.0, 0.35);
    view.clear();
    EXPECT_NEAR(inkAcross(picture(), bare, 150, 76, 96), 0.0, 0.05);
}

TEST_F(WhiteboardViewTest, ABoardPannedAbsurdlyFarStillPaints) {
    // Far enough that grid numbers lose their precision: the paint must end,
    // and the board must come back whole.
    mouseDrag(&view, {{20, 50}, {280, 50}});
    const QImage before = picture();
    for (QPointF pan : {QPointF(1e300, -1e300), QPointF(-4e17, 3e17), QPointF(1e15, 1e15)}) {
        view.setPanOffset(pan);
        const QImage far = picture();
        EXPECT_EQ(far.size(), view.size());
        mouseDrag(&view, {{10, 10}, {40, 40}});
        view.undoInk();
    }
    view.setPanOffset({0, 0});
    EXPECT_EQ(picture(), before);
}

TEST(WhiteboardRepaint, EachChangeAsksToRepaintOnlyWhatItChanged) {
    // The default pen is 6 wide at full pressure, the marker 12; the areas
    // may add the antialiased edge and rounding, a few pixels.
    struct Case {
        const char* name;
        AnnotationPenTool tool;
        std::vector<Drag> before;  // drawn first (with the tool)
        bool eraser;
        // Clears `requested` where what came before is no part of the change.
        std::function<void(RepaintRecordingView&)> change;
        QRectF ink;  // what the change shows or hides, view coordinates
        double halfWidth;
    };
    // A stroke of two points shown, then its third point.
    const auto thirdPoint = [](RepaintRecordingView& view) {
        sendMouse(&view, QEvent::MouseButtonPress, {100, 100}, Qt::LeftButton);
        sendMouse(&view, QEvent::MouseMove, {110, 100}, Qt::LeftButton, Qt::NoButton);
        view.grab();
        view.requested.clear();
        sendMouse(&view, QEvent::MouseMove, {120, 104}, Qt::LeftButton, Qt::NoButton);
    };
    const Case cases[] = {
        {"a pen point", AnnotationPenTool::pen, {}, false,
         thirdPoint,
         QRectF(QPointF(110, 100), QPointF(120, 104)), 3},
        // A smoothed step bends at the point before the new one.
        {"a marker point", AnnotationPenTool::marker, {}, false,
         thirdPoint,
         QRectF(QPointF(100, 100), QPointF(120, 104)), 6},
        {"erasing one of two strokes", AnnotationPenTool::pen, {{{40, 40}, {80, 40}}, {{200, 150}, {260, 150}}}, true,
         [](RepaintRecordingView& view) { mouseDrag(&view, {{60, 40}}); }, QRectF(QPointF(40, 40), QPointF(80, 40)),
         3},
        {"undoing the last stroke", AnnotationPenTool::pen, {{{40, 40}, {80, 40}}, {{200, 150}, {260, 150}}}, false,
         [](RepaintRecordingView& view) { view.undoInk(); }, QRectF(QPointF(200, 150), QPointF(260, 150)), 3},
        {"undoing the erasure", AnnotationPenTool::pen, {{{40, 40}, {80, 40}}, {{200, 150}, {260, 150}}}, false,
         [](RepaintRecordingView& view) {
             view.setEraserEnabled(true);
             mouseDrag(&view, {{230, 150}});
             view.setEraserEnabled(false);
             view.requested.clear();
             view.undoInk();
         },
         QRectF(QPointF(200, 150), QPointF(260, 150)), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RepaintRecordingView view;
        view.resize(300, 200);
        view.setPenTool(c.tool);
        for (const Drag& drag : c.before) mouseDrag(&view, drag);
        view.grab();  // the board drawn once, as on screen
        view.setEraserEnabled(c.eraser);
        view.requested.clear();
        c.change(view);
        ASSERT_FALSE(view.requested.empty());
        QRect asked;
        for (const QRect& area : view.requested) asked |= area;
        const QRectF shown = c.ink.adjusted(-c.halfWidth, -c.halfWidth, c.halfWidth, c.halfWidth);
        EXPECT_TRUE(asked.contains(shown.toAlignedRect().adjusted(1, 1, -1, -1)));
        EXPECT_TRUE(QRectF(shown.adjusted(-3, -3, 3, 3)).contains(QRectF(asked)))
            << asked.x() << "," << asked.y() << " " << asked.width() << "x" << asked.height();
    }
}

TEST(WhiteboardRepaint, RegionsDrawnOnTheirOwnMatchAFreshDrawing) {
    // Crossing strokes, so that a region drawn again must put back the parts
    // of the others it holds; each picture beside one of a fresh view that
    // drew only what should remain.
    const Drag across = {{20, 100}, {150, 96}, {280, 104}};
    const Drag down = {{150, 20}, {146, 100}, {154, 180}};  // the marker
    const Drag slanted = {{40, 30}, {150, 100}, {260, 170}};
    struct Stroke {
        AnnotationPenTool tool;
        Drag drag;
    };
    auto fresh = [](const std::vector<Stroke>& strokes, QPointF pan, double scale) {
        InfiniteWhiteboardView board;
        board.resize(300, 200);
        for (const Stroke& stroke : strokes) {
            board.setPenTool(stroke.tool);
            mouseDrag(&board, stroke.drag);
        }
        board.setScaleFactor(scale);
        board.setPanOffset(pan);
        return board.grab().toImage().convertToFormat(QImage::Format_RGB32);
    };
    InfiniteWhiteboardView view;
    view.resize(300, 200);
    auto picture = [&] { return view.grab().toImage().convertToFormat(QImage::Format_RGB32); };
    const Stroke x{AnnotationPenTool::pen, across}, y{AnnotationPenTool::marker, down},
        z{AnnotationPenTool::pen, slanted};
    for (const Stroke& stroke : {x, y, z}) {
        view.setPenTool(stroke.tool);
        mouseDrag(&view, stroke.drag);
        picture();
    }
    EXPECT_LE(largestDifference(picture(), fresh({x, y, z}, {}, 1)), 3);

    view.setEraserEnabled(true);
    mouseDrag(&view, {{150, 30}});  // the marker, away from the others
    view.setEraserEnabled(false);
    EXPECT_LE(largestDifference(picture(), fresh({x, z}, {}, 1)), 3) << "after erasing";
    view.undoInk();
    EXPECT_LE(largestDifference(picture(), fresh({x, y, z}, {}, 1)), 3) << "after undo";
    view.undoInk();
    EXPECT_LE(largestDifference(picture(), fresh({x, y}, {}, 1)), 3) << "after undoing a stroke";
    view.redoInk();
    view.setPanOffset({7, -5});
    EXPECT_LE(largestDifference(picture(), fresh({x, y, z}, {7, -5}, 1)), 3) << "after a pan by whole pixels";
    view.setPanOffset({7.5, -5});
    EXPECT_LE(largestDifference(picture(), fresh({x, y, z}, {7.5, -5}, 1)), 3) << "after a pan by half a pixel";

    // A stroke drawn while the board is panned, shown as it is drawn and
    // then panned further mid-stroke.
    const QPointF pan(7.5, -5);
    const Drag late = {{30, 60}, {90, 120}, {200, 60}, {270, 150}};
    sendMouse(&view, QEvent::MouseButtonPress, late[0], Qt::LeftButton);
    sendMouse(&view, QEvent::MouseMove, late[1], Qt::LeftButton, Qt::NoButton);
    picture();
    view.setPanOffset(pan + QPointF(0, 10));
    picture();
    view.setPanOffset(pan);
    sendMouse(&view, QEvent::MouseMove, late[2], Qt::LeftButton, Qt::NoButton);
    picture();
    sendMouse(&view, QEvent::MouseMove, late[3], Qt::LeftButton, Qt::NoButton);
    sendMouse(&view, QEvent::MouseButtonRelease, late[3], Qt::NoButton);
    Drag lateInWorld;
    for (QPointF point : late) lateInWorld.push_back(point - pan);
    EXPECT_LE(largestDifference(picture(), fresh({x, y, z, {AnnotationPenTool::pen, lateInWorld}}, pan, 1)), 3)
        << "after a stroke drawn while panned";
}

namespace {

// A closed figure that crosses itself many times: translucent ink must not
// darken where it does.
Drag crossingFigure(int count, QPointF centre, QSizeF reach) {
    Drag points;
    const double pi = std::acos(-1.0);
    for (int i = 0; i < count; ++i) {
        const double t = 2 * pi * i / count;
        points.push_back(centre + QPointF(reach.width() * std::sin(3 * t), reach.height() * std::sin(2 * t + 0.4)));
    }
    return points;
}

}  // namespace

TEST(WhiteboardRepaint, APencilOrMarkerStrokeInProgressLooksAsItsWholePathStroked) {
    // Shown point by point (a paint after each), then finished; each picture
    // beside a fresh board holding the finished stroke. In progress, the
    // smoothed path stops short of its last point, so the pixels around it
    // are left out of that comparison.
    const Drag figure = crossingFigure(240, {150, 100}, {120, 80});
    for (const AnnotationPenTool tool : {AnnotationPenTool::pencil, AnnotationPenTool::marker}) {
        SCOPED_TRACE(tool == AnnotationPenTool::pencil ? "pencil" : "marker");
        InfiniteWhiteboardView expected;
        expected.resize(300, 200);
        expected.setPenTool(tool);
        mouseDrag(&expected, figure);
        const QImage finished = expected.grab().toImage().convertToFormat(QImage::Format_RGB32);

        InfiniteWhiteboardView view;
        view.resize(300, 200);
        view.setPenTool(tool);
        auto picture = [&] { return view.grab().toImage().convertToFormat(QImage::Format_RGB32); };
        sendMouse(&view, QEvent::MouseButtonPress, figure[0], Qt::LeftButton);
        for (std::size_t i = 1; i < figure.size(); ++i) {
            sendMouse(&view, QEvent::MouseMove, figure[i], Qt::LeftButton, Qt::NoButton);
            picture();
        }
        QImage shown = picture();
        QImage fresh = finished;
        const QRect end = QRectF(figure.back() - QPointF(12, 12), QSizeF(24, 24)).toAlignedRect();
        for (QImage* image : {&shown, &fresh}) {
            QPainter blank(image);
            blank.fillRect(end, Qt::black);
        }
        EXPECT_LE(largestDifference(shown, fresh), 3) << "in progress";
        sendMouse(&view, QEvent::MouseButtonRelease, figure.back(), Qt::NoButton);
        EXPECT_LE(largestDifference(picture(), finished), 3) << "finished";
    }
}

TEST(WhiteboardRepaint, APointOfALongPencilStrokeStrokesOnlyItsOwnPiece) {
    // A point's work stays the same however long the stroke: the piece it
    // adds and the one before (their joint stroked as one), never the path.
    // A repaint in between, as the screen's.
    for (const AnnotationPenTool tool : {AnnotationPenTool::pencil, AnnotationPenTool::marker}) {
        SCOPED_TRACE(tool == AnnotationPenTool::pencil ? "pencil" : "marker");
        InfiniteWhiteboardView view;
        view.resize(300, 200);
        view.setPenTool(tool);
        const Drag figure = crossingFigure(5000, {150, 100}, {120, 80});
        sendMouse(&view, QEvent::MouseButtonPress, figure[0], Qt::LeftButton);
        auto strokedForNextPoint = [&](std::size_t i) {
            view.grab();
            const std::uint64_t before = view.boardImage().liveLayer().strokedElements();
            sendMouse(&view, QEvent::MouseMove, figure[i], Qt::LeftButton, Qt::NoButton);
            view.grab();
            return view.boardImage().liveLayer().strokedElements() - before;
        };
        for (std::size_t i = 1; i + 1 < 50; ++i) sendMouse(&view, QEvent::MouseMove, figure[i], Qt::LeftButton, Qt::NoButton);
        const std::uint64_t early = strokedForNextPoint(49);
        for (std::size_t i = 50; i + 1 < figure.size(); ++i)
            sendMouse(&view, QEvent::MouseMove, figure[i], Qt::LeftButton, Qt::NoButton);
        const std::uint64_t late = strokedForNextPoint(figure.size() - 1);
        // The new smoothed step with the one before (three elements each and
        // the point they start from), and that one before on its own.
        EXPECT_GT(early, 0u);
        EXPECT_LE(early, 11u);
        EXPECT_EQ(late, early);
        sendMouse(&view, QEvent::MouseButtonRelease, figure.back(), Qt::NoButton);
    }
}
