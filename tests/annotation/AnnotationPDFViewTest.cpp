/*
 * Drives an AnnotationPDFView that is on screen with synthetic mouse, tablet, key and gesture
 * events over PDFs built by makePdf. It then checks the resulting ink in page space, the undo
 * history, the files the document saves, and what the view paints. The fixture owns one 700 x 900
 * view that records the region of each paint. Its helpers map page points to viewport points
 * through the view's layout, so input lands where a page point shows. Saved files must pass qpdf
 * and show their ink when rendered by pdftoppm. Painting is judged by repainted regions, draw
 * counters, and a pixel comparison with a fresh view of the same document at the same scale and
 * scroll.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QNativeGestureEvent>
#include <QPaintEvent>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "annotation/AnnotationPDFView.h"
#include "tests/annotation/PdfFixtures.h"
#include "tests/annotation/PointerEvents.h"
#include "tests/annotation/QpdfJson.h"
#include "tests/support/Eventually.h"

using namespace veltrane::annotation;
using namespace veltrane::testing;

namespace {

// The second page shows only part of its media box, away from (0, 0).
const PdfBox kOffsetCrop{100, 200, 500, 700};

// Counts the key presses that reach it, which shows which keys the view passes up to its parent.
class KeyRecorder : public QWidget {
public:
    int keys = 0;

protected:
    void keyPressEvent(QKeyEvent*) override { ++keys; }
};

// Sums the straight distances between successive points. A dot whose two points lie 0.01 apart in
// both x and y measures hypot(0.01, 0.01) ≈ 0.01414.
double pathLength(const InkPath& path) {
    double length = 0;
    const std::vector<InkPoint> points = inkListPoints(path);
    for (std::size_t i = 1; i < points.size(); ++i)
        length += std::hypot(points[i].x - points[i - 1].x, points[i].y - points[i - 1].y);
    return length;
}

// The view as shown, with the parts of it each paint covered.
class RepaintRecorder : public AnnotationPDFView {
public:
    // The union of the regions of every paint since repaintedFor last cleared it.
    QRegion painted;
    int paints = 0;

protected:
    // Records the region and then paints as the view does, so the recorder shows exactly what the
    // view shows.
    void paintEvent(QPaintEvent* event) override {
        painted += event->region();
        ++paints;
        AnnotationPDFView::paintEvent(event);
    }
};

class PdfViewTest : public ::testing::Test {
protected:
    // The view is shown at a fixed size so page-to-viewport mappings match from test to test; the
    // history callback only counts calls.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("doc.pdf");
        view.resize(700, 900);
        view.setOnHistoryChanged([this] { ++historyCallbacks; });
        view.show();
    }

    // Opens `bytes` as the view's document at scale `scale`, first page on top.
    void show(const std::string& bytes, double scale = 1.0) {
        // Every call rewrites the same doc.pdf and opens it anew, so a loop can call it once per
        // round and start again from the file's own ink.
        ASSERT_TRUE(writeFile(path, bytes));
        openPath(path);
        // Scale, page and horizontal scroll are set after opening, so the mapping starts from the
        // same place each time.
        view.layout().setScaleFactor(scale);
        view.layout().goToPage(0);
        view.horizontalScrollBar()->setValue(0);
    }
    void openPath(const QString& file) {
        auto opened = PdfInkDocument::open(file);
        // open yields a variant, and the test stops unless it holds the document.
        ASSERT_TRUE(std::holds_alternative<std::shared_ptr<PdfInkDocument>>(opened));
        view.setDocument(std::get<std::shared_ptr<PdfInkDocument>>(opened));
    }
    // The first page carries `onFirst`; the second's crop box is offset.
    std::string twoPages(std::vector<TestAnnotation> onFirst = {}) {
        TestPage first;
        first.annotations = std::move(onFirst);
        TestPage offset;
        // Page space on the second page starts at (100, 200) where it shows, so any mapping that
        // assumes the origin fails there.
        offset.cropBox = kOffsetCrop;
        return makePdf({first, offset});
    }
    // Follows the current scale and scroll, so input sent after a zoom or scroll still hits the
    // intended page point.
    QPointF at(int page, InkPoint point) { return view.layout().viewportPoint(page, point); }
    PageInk& ink(int page) { return view.document()->ink(page); }
    // A press and a release at the same point with no move between them; the release carries no
    // buttons.
    void tap(int page, InkPoint point) {
        sendMouse(view.viewport(), QEvent::MouseButtonPress, at(page, point), Qt::LeftButton);
        sendMouse(view.viewport(), QEvent::MouseButtonRelease, at(page, point), Qt::NoButton);
    }
    void drag(int page, const std::vector<InkPoint>& points) {
        std::vector<QPointF> positions;
        for (InkPoint p : points) positions.push_back(at(page, p));
        mouseDrag(view.viewport(), positions);
    }
    void key(int key, Qt::KeyboardModifiers modifiers) {
        QKeyEvent event(QEvent::KeyPress, key, modifiers);
        // Sent to the view itself rather than its viewport, since the shortcuts under test belong
        // to the view.
        QCoreApplication::sendEvent(&view, &event);
    }

    // Paints synchronously from here on: the window is on screen.
    static void waitUntilExposed(QWidget& widget) {
        // Spins the event loop until the window exists and is exposed. Grabs and repaints before
        // that point are not counted on.
        const bool exposed = eventually([&] {
            QCoreApplication::processEvents();
            return widget.windowHandle() && widget.windowHandle()->isExposed();
        });
        ASSERT_TRUE(exposed);
    }
    // What the view repainted for `action`: all it asked for before is
    // painted first, and `action`'s requests reach one paint.
    // Pixels of the view unlike those of a fresh view of the same document
    // at the same scale and scroll (by more than 2 in a channel).
    int pixelsUnlikeAFreshView() {
        waitUntilExposed(view);
        const QImage shown = view.viewport()->grab().toImage();
        // A second view with the same document, size, scale and scroll draws the ink from scratch,
        // so any difference comes from how the tested view reached its state.
        AnnotationPDFView fresh;
        fresh.resize(view.size());
        fresh.show();
        waitUntilExposed(fresh);
        fresh.setDocument(view.document());
        fresh.layout().setScaleFactor(view.layout().scaleFactor());
        // Events run after the scale change, so the scroll values copied next apply to the scaled
        // layout.
        QCoreApplication::processEvents();
        fresh.horizontalScrollBar()->setValue(view.horizontalScrollBar()->value());
        fresh.verticalScrollBar()->setValue(view.verticalScrollBar()->value());
        const QImage expected = fresh.viewport()->grab().toImage();
        // Images of different sizes count as every shown pixel differing.
        if (shown.size() != expected.size()) return shown.width() * shown.height();
        int differing = 0;
        for (int y = 0; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x) {
                const QColor s = shown.pixelColor(x, y), e = expected.pixelColor(x, y);
                // A pixel differs when any channel is off by more than 2, so rounding passes but
                // ink drawn twice or left stale does not.
                if (std::abs(s.red() - e.red()) > 2 || std::abs(s.green() - e.green()) > 2 ||
                    std::abs(s.blue() - e.blue()) > 2)
                    ++differing;
            }
        return differing;
    }

    QRegion repaintedFor(const std::function<void()>& action) {
        waitUntilExposed(view);
        // Paints everything already pending, so the region recorded next comes from action alone.
        view.viewport()->repaint();
        view.painted = {};
        view.paints = 0;
        action();
        // Waits for at least one paint; the region returned is the union of every paint seen by
        // then.
        const bool painted = eventually([&] {
            QCoreApplication::processEvents();
            return view.paints > 0;
        });
        EXPECT_TRUE(painted);
        return view.painted;
    }
    // The viewport box of `points` on `page`, grown by half of `width` at the
    // view's scale and the painter's antialias margin (and a pixel of rounding).
    QRect reachOf(int page, const std::vector<InkPoint>& points, double width) {
        // Starts from an inverted box and widens it over the viewport positions of the points.
        double left = INFINITY, top = INFINITY, right = -INFINITY, bottom = -INFINITY;
        for (InkPoint p : points) {
            const QPointF shown = at(page, p);
            left = std::min(left, shown.x());
            right = std::max(right, shown.x());
            top = std::min(top, shown.y());
            bottom = std::max(bottom, shown.y());
        }
        // For example, width 6 at scale 1.5 grows each side by 4.5 pixels, plus the antialias
        // margin, plus 1.
        const double grow = width / 2 * view.layout().scaleFactor() + PdfPagePainter::kAntialiasMargin + 1;
        // toAlignedRect rounds outwards, so the integer rectangle still contains the grown box.
        return QRectF(QPointF(left - grow, top - grow), QPointF(right + grow, bottom + grow)).toAlignedRect();
    }

    // Holds doc.pdf and every file a test saves or renders.
    QTemporaryDir dir;
    QString path;
    RepaintRecorder view;
    int historyCallbacks = 0;
};

}  // namespace

TEST_F(PdfViewTest, PenTapLeavesOneDotInPageSpace) {
    show(twoPages());
    // Taps the second page, whose offset crop box tests the mapping.
    view.layout().goToPage(1);
    tap(1, {150, 650});
    ASSERT_EQ(ink(1).size(), 1u);
    ASSERT_EQ(ink(1)[0]->paths.size(), 1u);
    const InkPath& dot = ink(1)[0]->paths[0];
    // A tap leaves a dot two points long, 0.01 apart in x and y.
    EXPECT_NEAR(pathLength(dot), 0.01414, 0.0005);
    // The dot sits at the tapped point in page coordinates, not relative to the crop box.
    EXPECT_NEAR(dot[0].to.x, 150, 1e-6);
    EXPECT_NEAR(dot[0].to.y, 650, 1e-6);
    // Ink drawn in the view carries a stroke id; ink read from a file does not.
    EXPECT_TRUE(view.strokeID(ink(1)[0]));
    EXPECT_EQ(view.inkHistory().undoCount(), 1u);
    EXPECT_EQ(view.inkHistory().undoActionName(), "Ink Stroke");
    EXPECT_TRUE(ink(0).empty());
}

TEST_F(PdfViewTest, PenStrokeIsOneAnnotationAStepErasedAndRestoredWhole) {
    show(twoPages());
    const std::vector<InkPoint> points = {{100, 700}, {110, 700}, {120, 702}, {130, 700}, {140, 700}, {150, 700}};
    drag(0, points);
    // Six points give the press's dot plus five steps, one annotation each.
    const std::size_t n = points.size() - 1;  // accepted steps
    ASSERT_EQ(ink(0).size(), n + 1);
    std::set<QUuid> strokes;
    // A null id is inserted for any annotation without one, so a single non-null entry proves the
    // drag shares one stroke id.
    for (const InkAnnotationPtr& a : ink(0)) strokes.insert(view.strokeID(a).value_or(QUuid()));
    EXPECT_EQ(strokes.size(), 1u);
    EXPECT_FALSE(strokes.begin()->isNull());
    const PageInk drawn = ink(0);

    view.setEraserEnabled(true);
    tap(0, {130, 700});  // touches one step
    // Erasing one step removes the whole stroke.
    EXPECT_TRUE(ink(0).empty());
    EXPECT_EQ(view.inkHistory().undoCount(), 2u);
    EXPECT_EQ(view.inkHistory().undoActionName(), "Erase Ink");
    key(Qt::Key_Z, Qt::ControlModifier);
    // Undo brings back the very same annotation objects, compared as pointers.
    EXPECT_EQ(std::set<InkAnnotationPtr>(ink(0).begin(), ink(0).end()),
              std::set<InkAnnotationPtr>(drawn.begin(), drawn.end()));
    // Ctrl+Shift+Z redoes the erasure.
    key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(ink(0).empty());
}

TEST_F(PdfViewTest, PencilStrokeIsOnePathWhoseWidthIgnoresPressure) {
    show(twoPages());
    view.setPenTool(AnnotationPenTool::pencil);
    view.setPenWidth(4);
    const auto pen = makeTabletPen();
    // Pressure rises from 0.2 to 1.0 along the stroke, yet the width must not follow it.
    sendTablet(view.viewport(), pen.get(), QEvent::TabletPress, at(0, {100, 600}), 0.2);
    for (int i = 1; i <= 10; ++i)
        sendTablet(view.viewport(), pen.get(), QEvent::TabletMove, at(0, {100.0 + 8 * i, 600.0 + (i % 2) * 5}),
                   0.2 + 0.08 * i);
    sendTablet(view.viewport(), pen.get(), QEvent::TabletRelease, at(0, {180, 600}), 1.0);
    ASSERT_EQ(ink(0).size(), 1u);
    ASSERT_EQ(ink(0)[0]->paths.size(), 1u);
    // 0.7 times the pen width, 2.8 for width 4, whatever the pressure.
    EXPECT_DOUBLE_EQ(ink(0)[0]->width, 0.7 * 4);
    const InkPath& path = ink(0)[0]->paths[0];
    // The ten moves become at least ten cubic elements in one path.
    EXPECT_GE(std::count_if(path.begin(), path.end(), [](const InkElement& e) { return e.kind == InkElement::Kind::cubic; }),
              10);
    // Once released, no stroke is being coalesced any more.
    EXPECT_FALSE(view.penCoalescingGuard().active());
}

TEST_F(PdfViewTest, EraserReachesSevenPageUnitsPlusHalfTheWidthAtScaleTwo) {
    // A foreign line of width 2 along y = 500.
    const std::string bytes =
        twoPages({TestAnnotation::ink({{100, 500, 300, 500}}, {0, 0, 1}, 2)});
    // The reach is 7 page units plus half the line's width of 2, which is 8 units from y = 500, so
    // 7.95 lies within it and 8.05 does not.
    for (const auto& [offset, erased] : {std::pair{7.95, true}, std::pair{8.05, false}}) {
        SCOPED_TRACE(offset);
        // Shown anew each round, so a line erased in the first round is back from the file.
        show(bytes, 2.0);
        ASSERT_DOUBLE_EQ(view.layout().scaleFactor(), 2.0);
        ASSERT_EQ(ink(0).size(), 1u);
        EXPECT_FALSE(view.strokeID(ink(0)[0]));
        view.setEraserEnabled(true);
        const QPointF target = at(0, {200, 500 + offset});
        // At scale 2 the tap must land inside the viewport for the result to mean anything.
        ASSERT_GE(target.y(), 0);
        ASSERT_LT(target.y(), view.viewport()->height());
        tap(0, {200, 500 + offset});
        EXPECT_EQ(ink(0).empty(), erased);
    }
}

TEST_F(PdfViewTest, UndoKeysNeverReachTheViewsParent) {
    KeyRecorder parent;
    view.setParent(&parent);
    show(twoPages());
    // The undo and redo keys are taken even with nothing to undo.
    key(Qt::Key_Z, Qt::ControlModifier);
    key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(parent.keys, 0);
    key(Qt::Key_Q, Qt::ControlModifier);  // not ours: passed on
    EXPECT_EQ(parent.keys, 1);
    // parent is a local of this test and would delete its child view, which belongs to the
    // fixture, when it is destroyed.
    view.setParent(nullptr);
}

TEST_F(PdfViewTest, WithInkOffDragsScroll) {
    show(twoPages(), 2.0);
    view.setInkEnabled(false);
    view.verticalScrollBar()->setValue(100);
    // Dragging the content up by 100 pixels scrolls by 100: 100 + 100 = 200.
    mouseDrag(view.viewport(), {{300, 500}, {300, 450}, {300, 400}});
    EXPECT_EQ(view.verticalScrollBar()->value(), 200);
    EXPECT_TRUE(ink(0).empty());
    EXPECT_EQ(view.inkHistory().undoCount(), 0u);
}

TEST_F(PdfViewTest, ClearPageTakesAllInkAndUndoRestoresExactlyIt) {
    show(twoPages({TestAnnotation::ink({{100, 100, 200, 200}})}));
    drag(0, {{300, 600}, {320, 610}});
    // The file's line, plus the drag's dot and its single step.
    ASSERT_EQ(ink(0).size(), 3u);
    const PageInk before = ink(0);
    ASSERT_EQ(view.layout().currentPage(), 0);
    const int callbacks = historyCallbacks;
    ASSERT_TRUE(view.clearCurrentPage());
    // Clearing reports a history change through the callback.
    EXPECT_GT(historyCallbacks, callbacks);
    EXPECT_TRUE(ink(0).empty());
    // A page with no ink has nothing to clear, so the call answers false.
    EXPECT_FALSE(view.clearCurrentPage());
    EXPECT_EQ(view.inkHistory().undoActionName(), "Clear Page Ink");
    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(std::set<InkAnnotationPtr>(ink(0).begin(), ink(0).end()),
              std::set<InkAnnotationPtr>(before.begin(), before.end()));
    key(Qt::Key_Z, Qt::ControlModifier);  // the stroke before
    ASSERT_EQ(ink(0).size(), 1u);
    // The file's line, first in the page's list, is all that remains.
    EXPECT_EQ(ink(0)[0], before[0]);
}

TEST_F(PdfViewTest, SavedInkIsCleanStandardInkInTheToolsStyle) {
    show(twoPages());
    view.layout().goToPage(1);
    const std::vector<InkPoint> points = {{150, 400}, {200, 400}, {250, 400}, {300, 400}};
    drag(1, points);
    // Four points give the dot plus three steps.
    ASSERT_EQ(ink(1).size(), points.size());
    const QString saved = dir.filePath("saved.pdf");
    QString error;
    ASSERT_TRUE(view.document()->save(saved, &error)) << error.toStdString();

    const ToolRun check = runTool("qpdf", {"--check", saved});
    EXPECT_EQ(check.exitCode, 0) << check.output.toStdString();
    const ToolRun json = runTool("qpdf", {"--json=2", saved});
    ASSERT_EQ(json.exitCode, 0);
    // annotationsOnPage reads qpdf's JSON; the first page must have no annotation.
    EXPECT_TRUE(annotationsOnPage(json.output, 0).empty());
    const std::vector<nlohmann::json> annotations = annotationsOnPage(json.output, 1);
    ASSERT_EQ(annotations.size(), points.size());
    // The opacity and border width saved must equal the style the tool gives at pressure 1.0.
    const AnnotationStrokeStyle style = view.pressureAdjustedStyle(1.0f);
    for (std::size_t i = 0; i < annotations.size(); ++i) {
        SCOPED_TRACE(i);
        const nlohmann::json& a = annotations[i];
        EXPECT_EQ(a.at("/Subtype"), "/Ink");
        const nlohmann::json& list = a.at("/InkList").at(0);
        // The first is the tap's dot, then one segment a step.
        const InkPoint from = points[i == 0 ? 0 : i - 1];
        // The dot's second point lies 0.01 beyond its first in x and y; each step runs from the
        // previous point to its own.
        const InkPoint to = i == 0 ? InkPoint{from.x + 0.01, from.y + 0.01} : points[i];
        ASSERT_EQ(list.size(), 4u);
        EXPECT_NEAR(list[0].get<double>(), from.x, 0.01);
        EXPECT_NEAR(list[1].get<double>(), from.y, 0.01);
        EXPECT_NEAR(list[2].get<double>(), to.x, 0.01);
        EXPECT_NEAR(list[3].get<double>(), to.y, 0.01);
        // In 8-bit channels the colour (1, 0.231, 0.188) is 255, 59 (0x3B) and 48 (0x30), the
        // values checked in the rendering below.
        EXPECT_NEAR(a.at("/C")[0].get<double>(), 1.0, 0.002);
        EXPECT_NEAR(a.at("/C")[1].get<double>(), 0.231, 0.002);
        EXPECT_NEAR(a.at("/C")[2].get<double>(), 0.188, 0.002);
        EXPECT_NEAR(a.at("/CA").get<double>(), style.opacity, 0.001);
        EXPECT_NEAR(a.at("/BS").at("/W").get<double>(), style.width, 0.001);
    }

    // Poppler draws it in its colour: page 2 is its crop box, y down.
    ASSERT_EQ(runTool("pdftoppm", {"-r", "72", "-cropbox", "-f", "2", "-l", "2", saved, dir.filePath("page")}).exitCode, 0);
    // At 72 dpi one page unit is one pixel, and -cropbox renders only page 2's crop box, which is
    // 400 x 500.
    const QStringList images = QDir(dir.path()).entryList({"page*.ppm"});
    ASSERT_EQ(images.size(), 1);
    const QImage page(dir.filePath(images[0]));
    ASSERT_EQ(page.size(), QSize(400, 500));
    // Page point (225, 400) lies on the segment from 200 to 250. It maps to x = 225 - 100 = 125
    // and to y = 700 - 400 = 300, since images run downwards from the crop's top.
    const QColor stroke = page.pixelColor(225 - 100, 700 - 400);
    EXPECT_NEAR(stroke.red(), 0xFF, 10);
    EXPECT_NEAR(stroke.green(), 0x3B, 10);
    EXPECT_NEAR(stroke.blue(), 0x30, 10);
    EXPECT_EQ(page.pixelColor(225 - 100, 700 - 410), QColor(Qt::white));

    // Reopened, it is ink like any other program's.
    openPath(saved);
    ASSERT_EQ(ink(1).size(), points.size());
    EXPECT_FALSE(view.strokeID(ink(1)[2]));
    view.layout().setScaleFactor(1.0);
    view.layout().goToPage(1);
    view.setEraserEnabled(true);
    tap(1, {250, 400});  // where two steps meet: those two only
    // With no shared stroke id, only the two touched annotations go: 4 - 2 = 2.
    EXPECT_EQ(ink(1).size(), points.size() - 2);
}

TEST_F(PdfViewTest, ErasedForeignInkLeavesTheFileAndOtherAnnotationsStay) {
    show(twoPages({TestAnnotation::ink({{100, 100, 200, 200}}), TestAnnotation::of(TestAnnotation::Kind::link)}));
    ASSERT_EQ(ink(0).size(), 1u);
    view.setEraserEnabled(true);
    // The tap at the middle of the foreign line erases it.
    tap(0, {150, 150});
    ASSERT_TRUE(ink(0).empty());
    const QString saved = dir.filePath("erased.pdf");
    ASSERT_TRUE(view.document()->save(saved));
    const ToolRun json = runTool("qpdf", {"--json=2", saved});
    ASSERT_EQ(json.exitCode, 0);
    const std::vector<nlohmann::json> annotations = annotationsOnPage(json.output, 0);
    // Only the link annotation is saved; the erased ink is absent from the file.
    ASSERT_EQ(annotations.size(), 1u);
    EXPECT_EQ(annotations[0].at("/Subtype"), "/Link");
}

TEST_F(PdfViewTest, SavingOverTheOpenFileKeepsItWhole) {
    show(twoPages({TestAnnotation::ink({{10, 10, 20, 20}})}));
    drag(0, {{100, 700}, {150, 700}});
    ASSERT_EQ(ink(0).size(), 3u);
    // Twice: the second save starts from the file as opened, not as saved.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Saves over the very file the document was opened from.
        ASSERT_TRUE(view.document()->save(path));
        EXPECT_EQ(runTool("qpdf", {"--check", path}).exitCode, 0);
        const std::vector<PageInk> back = readInkAnnotations(readFile(path).toStdString());
        ASSERT_EQ(back.size(), 2u);
        // Three ink annotations on the first page every round: the ink is neither lost nor written
        // twice.
        EXPECT_EQ(back[0].size(), 3u);
    }
}

TEST_F(PdfViewTest, PagesShowOnTheBackgroundWithTheirInkDrawnOnce) {
    for (const bool withSquare : {false, true}) {
        SCOPED_TRACE(withSquare);
        // Half-transparent: drawn twice (by QtPdf and by us) it would be darker.
        std::vector<TestAnnotation> annotations{TestAnnotation::ink({{100, 600, 300, 600}}, {0, 0, 1}, 8, 0.5)};
        if (withSquare) annotations.push_back(TestAnnotation::of(TestAnnotation::Kind::greenSquare));
        // The blue line is 8 wide at opacity 0.5 and lies along y = 600, below the drawn stroke at
        // y = 700.
        show(twoPages(annotations));
        drag(0, {{100, 700}, {200, 700}, {300, 700}});
        const QImage shot = view.viewport()->grab().toImage();
        auto pixel = [&](InkPoint p) { return shot.pixelColor(at(0, p).toPoint()); };
        const QColor red = pixel({250, 700});
        EXPECT_NEAR(red.red(), 255, 3);
        EXPECT_NEAR(red.green(), 59, 3);
        EXPECT_NEAR(red.blue(), 48, 3);
        const QColor blue = pixel({200, 600});
        // Half-transparent blue over white gives about 255 × 0.5 ≈ 127 in red and green. Drawn
        // twice, those channels would fall to about 64.
        EXPECT_NEAR(blue.red(), 127, 4);
        EXPECT_NEAR(blue.green(), 127, 4);
        EXPECT_EQ(blue.blue(), 255);
        // Between the two lines the page must be white.
        EXPECT_EQ(pixel({200, 650}), QColor(Qt::white));
        EXPECT_EQ(pixel({450, 150}), withSquare ? QColor(0, 255, 0) : QColor(Qt::white));
        EXPECT_EQ(shot.pixelColor(2, 2), QColor(41, 41, 41));  // calibrated white 0.16
    }
}

TEST_F(PdfViewTest, ZoomKeysAndPinchScaleWithinTheirBoundsAndCtrlZeroFits) {
    show(twoPages());
    const double fitted = (view.viewport()->width() - 2.0 * AnnotationPDFView::kPageMargin) / 612;
    view.layout().setAutoScales(true);
    ASSERT_NEAR(view.layout().scaleFactor(), fitted, 1e-9);
    // Ctrl+= leaves width fitting and multiplies the scale by 1.2; Ctrl+- divides it back.
    key(Qt::Key_Equal, Qt::ControlModifier);
    EXPECT_FALSE(view.layout().autoScales());
    EXPECT_NEAR(view.layout().scaleFactor(), fitted * 1.2, 1e-9);
    key(Qt::Key_Minus, Qt::ControlModifier);
    EXPECT_NEAR(view.layout().scaleFactor(), fitted, 1e-9);
    // Thirty steps down reach the minimum and stay there.
    for (int i = 0; i < 30; ++i) key(Qt::Key_Minus, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(view.layout().scaleFactor(), AnnotationPDFView::kMinimumScale);
    // An oversized zoom stops at the maximum.
    view.zoom(1000);
    EXPECT_DOUBLE_EQ(view.layout().scaleFactor(), AnnotationPDFView::kMaximumScale);
    // Ctrl+0 goes back to fitting the width.
    key(Qt::Key_0, Qt::ControlModifier);
    EXPECT_TRUE(view.layout().autoScales());
    EXPECT_NEAR(view.layout().scaleFactor(), fitted, 1e-9);
    // A pinch keeps the page point under the fingers where it is.
    const QPointF fingers(300, 400);
    const int page = view.layout().pageAt(fingers, true).value_or(-1);
    ASSERT_GE(page, 0);
    // The page point under the fingers before the pinch, to find it again afterwards.
    const InkPoint held = view.layout().pagePoint(page, fingers);
    // A pinch value of 0.5 grows the scale by half, to fitted × 1.5.
    QNativeGestureEvent pinch(Qt::ZoomNativeGesture, QPointingDevice::primaryPointingDevice(), 2, fingers,
                              fingers, view.viewport()->mapToGlobal(fingers), 0.5, QPointF(), 0);
    QCoreApplication::sendEvent(view.viewport(), &pinch);
    EXPECT_FALSE(view.layout().autoScales());
    EXPECT_NEAR(view.layout().scaleFactor(), fitted * 1.5, 1e-9);
    const QPointF now = view.layout().viewportPoint(page, held);
    // The held point must still show within a pixel of the fingers.
    EXPECT_NEAR(now.x(), fingers.x(), 1.0);
    EXPECT_NEAR(now.y(), fingers.y(), 1.0);
}

namespace {

// The centre and size of the pure blue pixels of `image`; none found: an
// empty size.
QRectF blueBlob(const QImage& image) {
    // Starts with an inverted box, so right stays -1 when no pixel qualifies.
    int left = image.width(), top = image.height(), right = -1, bottom = -1;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.blue() < 200 || c.red() > 60 || c.green() > 60) continue;
            left = std::min(left, x), right = std::max(right, x);
            top = std::min(top, y), bottom = std::max(bottom, y);
        }
    }
    if (right < 0) return {};
    // The +1 makes the box cover its last row and column, so a 30-pixel square measures 30, not
    // 29.
    return QRectF(QPointF(left, top), QPointF(right + 1, bottom + 1));
}

QImage pdftoppmPage(const QString& file, const QString& prefix) {
    // Renders page 1 only, at 72 dpi, into files named from prefix.
    if (runTool("pdftoppm", {"-r", "72", "-f", "1", "-l", "1", file, prefix}).exitCode != 0) return {};
    const QFileInfo info(prefix);
    const QStringList images = info.dir().entryList({info.fileName() + "*.ppm"});
    // Exactly one image must match the prefix; otherwise a null image comes back, which callers
    // reject.
    return images.size() == 1 ? QImage(info.dir().filePath(images[0])) : QImage();
}

}  // namespace

TEST_F(PdfViewTest, TurnedPagesShowTurnedAndTakeInkWhereThePenIs) {
    // A 300 x 200 page with a blue square near its unturned top left: turned
    // clockwise it shows near the top right, the bottom right, the bottom left.
    const InkPoint squareCentre{35, 155};
    struct Case {
        const char* name;
        int rotate;
        bool right, bottom;  // where the square shows
    };
    for (const Case& c : {Case{"0", 0, false, false}, Case{"90", 90, true, false}, Case{"180", 180, true, true},
                          Case{"270", 270, false, true}, Case{"-90", -90, false, true}}) {
        SCOPED_TRACE(c.name);
        TestPage turned;
        turned.mediaBox = {0, 0, 300, 200};
        turned.rotation = c.rotate;
        // Fills a 30 x 30 blue square from (20, 140) to (50, 170), whose centre is (35, 155).
        turned.content = "0 0 1 rg 20 140 30 30 re f\n";
        const QString original = dir.filePath(QString("turned%1.pdf").arg(c.name));
        ASSERT_TRUE(writeFile(original, makePdf({turned})));
        openPath(original);
        view.layout().setScaleFactor(1.0);
        view.layout().goToPage(0);
        view.horizontalScrollBar()->setValue(0);

        // The page's corners as laid out, and the square as QtPdf drew it.
        QRectF page;
        // The laid-out page is the box around where two opposite corners show, whatever the turn.
        for (InkPoint corner : {InkPoint{0, 0}, InkPoint{300, 200}})
            page = page.united(QRectF(at(0, corner), QSizeF(0.001, 0.001)));
        const bool sideways = c.rotate % 180 != 0;
        // A quarter turn swaps the shown width and height.
        EXPECT_NEAR(page.width(), sideways ? 200 : 300, 1);
        EXPECT_NEAR(page.height(), sideways ? 300 : 200, 1);
        const QRectF square = blueBlob(view.viewport()->grab().toImage());
        ASSERT_FALSE(square.isEmpty());
        EXPECT_NEAR(square.width(), 30, 2);  // a turned page is not squeezed
        EXPECT_NEAR(square.height(), 30, 2);
        EXPECT_EQ(square.center().x() > page.center().x(), c.right);
        EXPECT_EQ(square.center().y() > page.center().y(), c.bottom);
        const QPointF mapped = at(0, squareCentre);
        EXPECT_NEAR(mapped.x(), square.center().x(), 1.5);
        EXPECT_NEAR(mapped.y(), square.center().y(), 1.5);

        // A tap on the square as shown is ink on it, in unturned page space.
        view.setPenWidth(8);
        // With pen width 8 set, a tap at the square's centre as shown must put ink on the square.
        sendMouse(view.viewport(), QEvent::MouseButtonPress, square.center(), Qt::LeftButton);
        sendMouse(view.viewport(), QEvent::MouseButtonRelease, square.center(), Qt::NoButton);
        ASSERT_EQ(ink(0).size(), 1u);
        // The dot's first point, back in unturned page space, must be the square's centre.
        const InkPoint dot = ink(0)[0]->paths.at(0).at(0).to;
        EXPECT_NEAR(dot.x, squareCentre.x, 1.5);
        EXPECT_NEAR(dot.y, squareCentre.y, 1.5);

        // Another reader turns the page and the saved ink with it.
        const QString saved = dir.filePath(QString("saved%1.pdf").arg(c.name));
        QString error;
        ASSERT_TRUE(view.document()->save(saved, &error)) << error.toStdString();
        // The square's place in the rendering of the original is where the ink must show in the
        // rendering of the saved file.
        const QImage before = pdftoppmPage(original, dir.filePath(QString("before%1").arg(c.name)));
        const QImage after = pdftoppmPage(saved, dir.filePath(QString("after%1").arg(c.name)));
        ASSERT_FALSE(before.isNull());
        ASSERT_EQ(after.size(), before.size());
        const QRectF shown = blueBlob(before);
        ASSERT_FALSE(shown.isEmpty());
        const QColor stroke = after.pixelColor(shown.center().toPoint());
        EXPECT_NEAR(stroke.red(), 0xFF, 10);
        EXPECT_NEAR(stroke.green(), 0x3B, 10);
        EXPECT_NEAR(stroke.blue(), 0x30, 10);
        // Beside the square, towards the middle of the page: paper.
        const int inwards = shown.center().x() < before.width() / 2 ? 25 : -25;
        // 25 pixels towards the page's middle is past the square's half width of 15, and there
        // only paper may show.
        EXPECT_EQ(after.pixelColor(shown.center().toPoint() + QPoint(inwards, 0)), QColor(Qt::white));
    }
}

// Drawing costs what is new: each change repaints the part of the view its
// ink covers, never the page or the view.
TEST_F(PdfViewTest, EachInkChangeRepaintsOnlyWhereItsInkIs) {
    struct Case {
        const char* name;
        AnnotationPenTool tool;
        // Before the change; the change itself; the points it may reach.
        std::function<void()> before;
        std::function<void()> change;
        std::vector<InkPoint> reach;
    };
    // For the pencil the reach includes the two earlier points, since a new point may redraw the
    // piece before it. The undo and the erasure reach the whole box of the three-point stroke.
    const std::vector<Case> cases = {
        {"a pen step", AnnotationPenTool::pen,
         [this] { sendMouse(view.viewport(), QEvent::MouseButtonPress, at(0, {200, 500}), Qt::LeftButton); },
         [this] {
             sendMouse(view.viewport(), QEvent::MouseMove, at(0, {215, 505}), Qt::LeftButton, Qt::NoButton);
         },
         {{200, 500}, {215, 505}}},
        {"a pencil step", AnnotationPenTool::pencil,
         [this] {
             sendMouse(view.viewport(), QEvent::MouseButtonPress, at(0, {200, 500}), Qt::LeftButton);
             for (InkPoint p : {InkPoint{210, 502}, InkPoint{220, 506}})
                 sendMouse(view.viewport(), QEvent::MouseMove, at(0, p), Qt::LeftButton, Qt::NoButton);
         },
         [this] {
             sendMouse(view.viewport(), QEvent::MouseMove, at(0, {230, 512}), Qt::LeftButton, Qt::NoButton);
         },
         {{210, 502}, {220, 506}, {230, 512}}},
        {"an undo", AnnotationPenTool::pen, [this] { drag(0, {{300, 300}, {320, 310}, {340, 300}}); },
         [this] { key(Qt::Key_Z, Qt::ControlModifier); }, {{300, 300}, {340, 310}}},
        {"an erasure", AnnotationPenTool::pen,
         [this] {
             drag(0, {{300, 300}, {320, 310}, {340, 300}});
             view.setEraserEnabled(true);
         },
         [this] { tap(0, {320, 310}); }, {{300, 300}, {340, 310}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Ink elsewhere on the page, which no change here touches.
        show(twoPages({TestAnnotation::ink({{100, 150, 500, 150, 500, 250}}, {0, 0, 1}, 6, 1)}), 1.5);
        // Each round starts with the eraser off, since the erasure case turns it on. The file's
        // line at y 150 to 250 stays outside every reach.
        view.setEraserEnabled(false);
        view.setPenTool(c.tool);
        c.before();
        const QRegion repainted = repaintedFor([&] { c.change(); });
        // The widest ink on the page, at least 1, sets how far the reach grows. The file's line of
        // width 6 counts too, adding 6 / 2 × 1.5 = 4.5 pixels a side.
        double widest = 1;
        for (const InkAnnotationPtr& ink : view.document()->ink(0)) widest = std::max(widest, ink->width);
        const QRect reach = reachOf(0, c.reach, widest);
        EXPECT_FALSE(repainted.isEmpty());
        const QRect bounds = repainted.boundingRect();
        // The whole repainted area must fall inside the reach, so repainting the page or the whole
        // view fails.
        EXPECT_TRUE(reach.contains(bounds)) << "repainted " << bounds.x() << "," << bounds.y() << " " << bounds.width()
                                            << "x" << bounds.height() << " beyond " << reach.x() << "," << reach.y()
                                            << " " << reach.width() << "x" << reach.height();
        // Releases the button, ending any stroke still in progress before the next case.
        sendMouse(view.viewport(), QEvent::MouseButtonRelease, at(0, c.reach.back()), Qt::NoButton);
    }
}

// However the view got there (strokes, an undo, an erasure, repaints of
// parts), it shows what a view drawing the same ink afresh shows.
TEST_F(PdfViewTest, PartialRepaintsShowWhatAFreshDrawShows) {
    show(twoPages({TestAnnotation::ink({{100, 150, 500, 150}}, {0, 0, 1}, 8, 0.5)}), 1.5);
    // The marker stroke crosses the half-transparent line, so ink drawn twice anywhere would show
    // as a darker pixel.
    view.setPenTool(AnnotationPenTool::marker);
    drag(0, {{100, 140}, {200, 160}, {300, 140}, {400, 170}});
    view.setPenTool(AnnotationPenTool::pen);
    drag(0, {{120, 100}, {180, 190}, {260, 120}});
    drag(0, {{150, 300}, {250, 320}});
    // Undoes the last pen stroke; then an erasure, its undo and its redo follow.
    key(Qt::Key_Z, Qt::ControlModifier);
    view.setEraserEnabled(true);
    tap(0, {180, 190});
    key(Qt::Key_Z, Qt::ControlModifier);
    key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(pixelsUnlikeAFreshView(), 0);
}

// A pencil or marker stroke in progress (translucent, one path) is drawn
// piece by piece in a layer of its own: it shows as its whole path drawn
// afresh, and a point draws only its piece, however long the stroke.
TEST_F(PdfViewTest, ALongTranslucentStrokeInProgressShowsAsDrawnWholeAndAPointDrawsItsPiece) {
    for (const AnnotationPenTool tool : {AnnotationPenTool::pencil, AnnotationPenTool::marker}) {
        SCOPED_TRACE(tool == AnnotationPenTool::pencil ? "pencil" : "marker");
        // Ink under the stroke, which a point must not draw again.
        show(twoPages({TestAnnotation::ink({{100, 450, 500, 450}}, {0, 0, 1}, 8, 0.5)}), 1.5);
        // The file's line along y = 450 runs through the figure's middle, under the stroke.
        view.setPenTool(tool);
        waitUntilExposed(view);
        // A figure crossing itself many times: translucent ink must not
        // darken where it does.
        const double pi = std::acos(-1.0);
        const int count = 5000;
        // x = 300 + 150 sin 3t and y = 450 + 100 sin(2t + 0.4), with t covering a full turn in
        // 5,000 points. The figure crosses itself many times.
        auto figure = [&](int i) {
            const double t = 2 * pi * i / count;
            return at(0, {300 + 150 * std::sin(3 * t), 450 + 100 * std::sin(2 * t + 0.4)});
        };
        sendMouse(view.viewport(), QEvent::MouseButtonPress, figure(0), Qt::LeftButton);
        for (int i = 1; i < count - 1; ++i) {
            sendMouse(view.viewport(), QEvent::MouseMove, figure(i), Qt::LeftButton, Qt::NoButton);
            // Repaints every 50 moves, so the stroke is drawn piece by piece as it grows.
            if (i % 50 == 0) view.viewport()->repaint();
        }
        view.viewport()->repaint();
        // Counts taken before the last point; only that point's move and repaint may change them.
        const std::uint64_t inkDrawn = view.pagePainter().inkDrawCount();
        const std::uint64_t stroked = view.pagePainter().liveLayer().strokedElements();
        sendMouse(view.viewport(), QEvent::MouseMove, figure(count - 1), Qt::LeftButton, Qt::NoButton);
        view.viewport()->repaint();
        // The page's ink must not be drawn again for the new point.
        EXPECT_EQ(view.pagePainter().inkDrawCount(), inkDrawn) << "a point drew ink of the page again";
        // The new cubic with the one before, and that one on its own.
        EXPECT_GT(view.pagePainter().liveLayer().strokedElements(), stroked);
        // A bounded number of newly stroked elements, however many points the stroke already
        // holds.
        EXPECT_LE(view.pagePainter().liveLayer().strokedElements() - stroked, 11u);
        EXPECT_EQ(pixelsUnlikeAFreshView(), 0) << "in progress";
        // The finished stroke must still match a fresh draw.
        sendMouse(view.viewport(), QEvent::MouseButtonRelease, figure(count - 1), Qt::NoButton);
        EXPECT_EQ(pixelsUnlikeAFreshView(), 0) << "finished";
    }
}

// A scroll within the page draws no ink again, and a zoom draws only the
// ink whose bounds meet the view.
TEST_F(PdfViewTest, ScrollAndZoomDrawOnlyTheInkInView) {
    show(twoPages(), 1.0);
    // Each two-point drag adds a dot and one step, so 40 drags add 80 annotations.
    for (int i = 0; i < 40; ++i) drag(0, {{100.0 + 10 * i, 120}, {105.0 + 10 * i, 130}});  // near the page's foot
    const std::size_t atFoot = ink(0).size();
    drag(0, {{100, 700}, {140, 720}});  // near its head
    const std::size_t atHead = ink(0).size() - atFoot;
    waitUntilExposed(view);
    view.viewport()->repaint();
    const std::uint64_t drawn = view.pagePainter().inkDrawCount();
    // A 7-pixel scroll that stays within the page.
    view.verticalScrollBar()->setValue(view.verticalScrollBar()->value() + 7);
    view.viewport()->repaint();
    // Ink already drawn is reused when scrolling.
    EXPECT_EQ(view.pagePainter().inkDrawCount(), drawn) << "a scroll drew ink again";

    // At scale 4 with the page's top in view, only the ink near the head remains in view.
    view.layout().setScaleFactor(4.0);
    view.layout().goToPage(0);
    view.horizontalScrollBar()->setValue(0);
    const QRectF shownPage = view.layout().pageRect(0).intersected(QRectF(view.viewport()->rect()));
    ASSERT_FALSE(shownPage.contains(at(0, {100, 120}))) << "the foot's ink should be out of view";
    ASSERT_TRUE(shownPage.contains(at(0, {120, 710})));
    const std::uint64_t beforeZoom = view.pagePainter().inkDrawCount();
    view.viewport()->repaint();
    // The repaint draws exactly the head's annotations and none of the 80 at the foot.
    EXPECT_EQ(view.pagePainter().inkDrawCount() - beforeZoom, atHead);
}

// A pen or eraser point on a page with much ink looks only at the ink near
// it: what it costs does not grow with what the page holds.
TEST_F(PdfViewTest, APenOrEraserPointLooksOnlyAtTheInkNearIt) {
    std::vector<TestAnnotation> much;
    // A grid of 3,000 short lines: 60 across, 8 units apart, and 50 rows 12 units apart, spanning
    // from (60, 60) to about (536, 650).
    for (int i = 0; i < 3000; ++i)
        much.push_back(TestAnnotation::ink(
            {{60.0 + (i % 60) * 8, 60.0 + (i / 60) * 12, 64.0 + (i % 60) * 8, 62.0 + (i / 60) * 12}}, {0, 0, 1}, 1));
    show(twoPages(much), 1.0);
    waitUntilExposed(view);
    view.viewport()->repaint();
    ASSERT_EQ(ink(0).size(), much.size());
    // The press lands among the grid lines.
    sendMouse(view.viewport(), QEvent::MouseButtonPress, at(0, {301, 305}), Qt::LeftButton);
    view.viewport()->repaint();
    // Counts taken before the move, so the differences below come from one pen point.
    std::uint64_t tested = view.pagePainter().inkTestedCount();
    const std::uint64_t drawn = view.pagePainter().inkDrawCount();
    sendMouse(view.viewport(), QEvent::MouseMove, at(0, {309, 309}), Qt::LeftButton, Qt::NoButton);
    view.viewport()->repaint();
    EXPECT_GT(view.pagePainter().inkDrawCount(), drawn) << "the new segment was not drawn";
    // Of more than 3,000 annotations, fewer than 100 may be tested for one point.
    EXPECT_LT(view.pagePainter().inkTestedCount() - tested, 100u) << "a pen point, of " << ink(0).size();
    sendMouse(view.viewport(), QEvent::MouseMove, at(0, {330, 320}), Qt::LeftButton, Qt::NoButton);
    sendMouse(view.viewport(), QEvent::MouseButtonRelease, at(0, {360, 340}), Qt::NoButton);
    EXPECT_EQ(pixelsUnlikeAFreshView(), 0);

    // The eraser takes what a look through the whole page finds in its
    // reach, and the pen stroke whole when it touches one of its segments.
    view.setEraserEnabled(true);
    view.viewport()->repaint();
    // (60, 660) lies just above the grid's top row, and (296, 304) is near where the pen stroke
    // began.
    for (const InkPoint point : {InkPoint{60, 660}, InkPoint{296, 304}}) {
        // The eraser radius in page units at the current scale.
        const double radius = AnnotationPDFView::kEraserRadius / view.layout().scaleFactor();
        std::vector<InkAnnotationPtr> kept;
        for (const InkAnnotationPtr& annotation : ink(0)) {
            // Near the second point every annotation with a stroke id belongs to the pen stroke,
            // which must go whole.
            const bool penStroke = point.x > 290 && view.strokeID(annotation);  // near the second point
            // What a look through every annotation keeps; the view must reach the same result
            // while testing far fewer.
            if (!penStroke && !inkAnnotationIntersects(*annotation, point, radius)) kept.push_back(annotation);
        }
        ASSERT_LT(kept.size(), ink(0).size());
        if (point.x > 290) {  // some of the stroke is out of reach, and goes with the rest
            ASSERT_TRUE(std::any_of(ink(0).begin(), ink(0).end(), [&](const InkAnnotationPtr& annotation) {
                return view.strokeID(annotation) && !inkAnnotationIntersects(*annotation, point, radius);
            }));
        }
        // Count taken before the tap, so the difference comes from one eraser point.
        tested = view.pagePainter().inkTestedCount();
        tap(0, point);
        EXPECT_LT(view.pagePainter().inkTestedCount() - tested, 100u) << "an eraser point, of " << ink(0).size();
        // What remains must equal the full look's result, order included.
        EXPECT_EQ(ink(0), kept);
    }
    EXPECT_EQ(pixelsUnlikeAFreshView(), 0);
}
