/*
 * Exercises WhiteboardModel's building of strokes, its eraser hit test, its undo and redo history
 * and the spatial index over its strokes. Strokes are named by letter and drawn as horizontal
 * rows, so labelsOf reads a board back as a string, and a table of Steps drives a fresh model
 * through drawing, erasing, undo, redo, clear and a new board, checking the labels and both
 * history sizes. Further tests check how each tool splits a stroke into segments, how far the
 * eraser reaches, that an erasure shares stroke objects with the board instead of copying them,
 * and that the index answers area queries in drawing order as strokes are erased and restored.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "annotation/WhiteboardModel.h"
#include "annotation/WhiteboardStrokeIndex.h"

using namespace veltrane::annotation;

namespace {

// Strokes are named by letter: stroke X runs across y = 40 × (X − 'A' + 1),
// far enough apart that an eraser touching one never reaches the next.
constexpr double kRowGap = 40;
// Reach is 14 + 6 / 2 = 17, below the 40 between rows, so erasing one row never touches another.
constexpr double kEraserRadius = 14;
const AnnotationStrokeStyle kStyle{6.0, 1.0};

// 'A' is at y = 40, 'D' at y = 160.
double rowOf(char label) { return kRowGap * (label - 'A' + 1); }

std::string labelsOf(const StrokeList& strokes) {
    std::string labels;
    for (const SharedStroke& stroke : strokes) {
        // The inverse of rowOf from the first point's y: y = 120 gives 120 / 40 = 3, so 'A' + 3 −
        // 1 = 'C'.
        labels += static_cast<char>('A' + static_cast<int>(stroke->points.front().y() / kRowGap) - 1);
    }
    return labels;
}

// Eleven points from x = 0 to 100; the stroke is left open, so callers finish it or leave it for
// the case to test.
void beginRow(WhiteboardModel& model, char label) {
    model.beginStroke({0, rowOf(label)}, kStyle, Qt::red, AnnotationPenTool::pen);
    for (double x = 10; x <= 100; x += 10) model.extendStroke({x, rowOf(label)}, kStyle);
}

enum class Op { draw, open, erase, eraseMidStroke, undo, redo, clear, newBoard, expect };

// The defaults let table rows leave out fields, as in {Op::undo}.
struct Step {
    Op op;
    std::string labels = {};  // the strokes drawn, erased or expected
    std::size_t undoCount = 0;
    std::size_t redoCount = 0;
};

void run(WhiteboardModel& model, const Step& step) {
    switch (step.op) {
        case Op::draw:
            for (char label : step.labels) {
                beginRow(model, label);
                model.finishActiveStroke();
            }
            break;
        // Only labels[0] is drawn, and it stays open.
        case Op::open: beginRow(model, step.labels[0]); break;
        case Op::erase:
            model.beginErasure();
            // All hits fall between one beginErasure and finishErasure, so the board records a
            // single history step however many strokes go.
            for (char label : step.labels) model.eraseAt({50, rowOf(label)}, kEraserRadius);
            model.finishErasure();
            break;
        case Op::eraseMidStroke:
            // labels[0] is drawn and left open; the eraser then comes on
            // without anyone opening an erasure, as a tablet's eraser end does.
            beginRow(model, step.labels[0]);
            // With "CAB", C is open while A and B are erased; the expectations show C was
            // committed before the erasure.
            for (char label : step.labels.substr(1)) model.eraseAt({50, rowOf(label)}, kEraserRadius);
            model.finishErasure();
            break;
        case Op::undo: model.undo(); break;
        case Op::redo: model.redo(); break;
        case Op::clear: model.clear(); break;
        case Op::newBoard: model.reset(); break;
        case Op::expect:
            EXPECT_EQ(labelsOf(model.strokes()), step.labels);
            // Checks the sizes of both stacks, not only the board, so a step recorded twice or
            // lost shows.
            EXPECT_EQ(model.undoChanges().size(), step.undoCount);
            EXPECT_EQ(model.redoChanges().size(), step.redoCount);
            break;
    }
}

}  // namespace

TEST(WhiteboardModel, HistoryTable) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // Counts follow one change per stroke and per erasure or clear: "ABCD" makes 4, the erasure 5.
    // Clearing an empty board adds nothing, a new board empties both stacks, and undo with B open
    // first finishes B, then takes it back.
    const Case cases[] = {
        {"one erasure across three strokes is one step",
         {{Op::draw, "ABCD"},
          {Op::erase, "ABD"},
          {Op::expect, "C", 5, 0},
          {Op::undo},
          {Op::expect, "ABCD", 4, 1},
          {Op::redo},
          {Op::expect, "C", 5, 0}}},
        {"a new stroke after undo empties redo",
         {{Op::draw, "AB"},
          {Op::undo},
          {Op::expect, "A", 1, 1},
          {Op::draw, "C"},
          {Op::expect, "AC", 2, 0},
          {Op::redo},
          {Op::expect, "AC", 2, 0}}},
        {"clear is undone and redone",
         {{Op::draw, "AB"},
          {Op::clear},
          {Op::expect, "", 3, 0},
          {Op::undo},
          {Op::expect, "AB", 2, 1},
          {Op::redo},
          {Op::expect, "", 3, 0},
          {Op::clear},
          {Op::expect, "", 3, 0}}},
        {"a new board leaves nothing to undo",
         {{Op::draw, "ABC"},
          {Op::erase, "B"},
          {Op::undo},
          {Op::newBoard},
          {Op::expect, "", 0, 0},
          {Op::undo},
          {Op::expect, "", 0, 0}}},
        {"an eraser switched on mid-stroke loses nothing",
         {{Op::draw, "AB"},
          {Op::eraseMidStroke, "CAB"},
          {Op::expect, "C", 4, 0},
          {Op::undo},
          {Op::expect, "ABC", 3, 1},
          {Op::undo},
          {Op::expect, "AB", 2, 2},
          {Op::undo},
          {Op::undo},
          {Op::expect, "", 0, 4},
          {Op::redo},
          {Op::redo},
          {Op::redo},
          {Op::redo},
          {Op::expect, "C", 4, 0}}},
        {"an erasure that hits nothing records nothing", {{Op::draw, "A"}, {Op::erase, "C"}, {Op::expect, "A", 1, 0}}},
        {"undo during a stroke finishes it first",
         {{Op::draw, "A"},
          {Op::open, "B"},
          {Op::expect, "A", 1, 0},
          {Op::undo},
          {Op::expect, "A", 1, 1},
          {Op::redo},
          {Op::expect, "AB", 2, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh model per case, so no history leaks from one case into another.
        WhiteboardModel model;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            run(model, c.steps[i]);
        }
    }
}

TEST(WhiteboardModel, ClearReportsWhetherThereWasAnything) {
    WhiteboardModel model;
    // Clearing an empty board reports false and records nothing.
    EXPECT_FALSE(model.clear());
    beginRow(model, 'A');
    // The open stroke is finished, then cleared with the rest.
    EXPECT_TRUE(model.clear());
    EXPECT_TRUE(model.strokes().empty());
    EXPECT_FALSE(model.activeStroke());
    EXPECT_EQ(model.undoChanges().size(), 2u);
}

TEST(WhiteboardModel, SegmentsPerTool) {
    // Pen and fountain: one segment per accepted point (a step of 0.001 or
    // less is not accepted); pencil and marker: one path however long.
    const std::vector<QPointF> drag = {{0, 0}, {5, 0}, {5.0005, 0}, {10, 3}, {10, 3}, {20, 9}};
    struct Case {
        AnnotationPenTool tool;
        std::size_t segments;
    };
    const Case cases[] = {{AnnotationPenTool::pen, 4},
                          {AnnotationPenTool::fountain, 4},
                          {AnnotationPenTool::pencil, 1},
                          {AnnotationPenTool::marker, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(rawValue(c.tool));
        WhiteboardModel model;
        double width = 1;
        model.beginStroke(drag[0], {width, 0.5}, Qt::blue, c.tool);
        // width grows on every call, rejected points included, so the accepted points get widths
        // 2, 4 and 6, and the maximum is 6.
        for (std::size_t i = 1; i < drag.size(); ++i) model.extendStroke(drag[i], {width += 1, 1.0});
        ASSERT_TRUE(model.finishActiveStroke());
        ASSERT_EQ(model.strokes().size(), 1u);
        const WhiteboardStroke& stroke = *model.strokes()[0];
        EXPECT_EQ(stroke.segments.size(), c.segments);
        EXPECT_EQ(stroke.points.size(), 4u);
        EXPECT_EQ(stroke.points.back(), QPointF(20, 9));
        EXPECT_EQ(stroke.maxWidth, 6.0);
        EXPECT_EQ(stroke.color, QColor(Qt::blue));
        EXPECT_EQ(stroke.tool, c.tool);
        if (isSegmentedTool(c.tool)) {
            // Each segment keeps its own event's style; the first is the dot.
            EXPECT_EQ(stroke.segments[0].width, 1.0);
            EXPECT_EQ(stroke.segments[0].opacity, 0.5);
            EXPECT_EQ(stroke.segments[1].width, 2.0);
            EXPECT_EQ(stroke.segments[3].width, 6.0);
            EXPECT_EQ(stroke.segments[3].path.currentPosition(), QPointF(20, 9));
        } else {
            // Fixed at mouse-down; the path ends at the last point.
            EXPECT_EQ(stroke.segments[0].width, 1.0);
            EXPECT_EQ(stroke.segments[0].path.currentPosition(), QPointF(20, 9));
        }
    }
}

// The dot reaches 14 + 3 = 17: 16.9 away hits, 17.1 misses; at radius 7 it reaches 10. The line
// reaches 14 + 1 = 15. At (111, 11) the nearest point is the end (100, 0), √242 ≈ 15.6 away, a
// miss, though the point is only 11 from the line's extension.
TEST(WhiteboardModel, EraserReach) {
    // Reach = radius + maxWidth / 2; segment distances clamp at the ends.
    WhiteboardStroke dot;
    dot.points = {{100, 100}};
    dot.maxWidth = 6;
    WhiteboardStroke line;
    line.points = {{0, 0}, {100, 0}, {100, 0}};
    line.maxWidth = 2;
    const WhiteboardStroke empty;
    struct Case {
        const char* name;
        const WhiteboardStroke& stroke;
        QPointF at;
        double radius;
        bool hit;
    };
    const Case cases[] = {
        {"dot, just within", dot, {116.9, 100}, 14, true},
        {"dot, just beyond", dot, {117.1, 100}, 14, false},
        {"dot, zoomed in twice", dot, {100, 109.9}, 7, true},
        {"dot, zoomed in twice, beyond", dot, {100, 110.1}, 7, false},
        {"line, beside its middle", line, {50, 14.9}, 14, true},
        {"line, beside its middle, beyond", line, {50, 15.1}, 14, false},
        {"line, past its end", line, {114.9, 0}, 14, true},
        {"line, past its end and off", line, {111, 11}, 14, false},
        {"no points", empty, {0, 0}, 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(eraserHits(c.stroke, c.at, c.radius), c.hit);
    }
}

TEST(WhiteboardModel, AnErasureKeepsOnlyWhatItErased) {
    // 10,000 strokes on a grid, then one tap of the eraser: the history may
    // hold lists of the board, but every stroke in them is the board's own,
    // so the board and its whole history own exactly the strokes drawn.
    constexpr int kSide = 100;
    WhiteboardModel model;
    for (int row = 0; row < kSide; ++row) {
        for (int column = 0; column < kSide; ++column) {
            const QPointF at(column * 50.0, row * 50.0);
            model.beginStroke(at, kStyle, Qt::red, AnnotationPenTool::pen);
            model.extendStroke(at + QPointF(20, 0), kStyle);
            model.finishActiveStroke();
        }
    }
    // Index 4060 is row 40, column 60, the stroke at (3000, 2000).
    const SharedStroke target = model.strokes()[kSide * 40 + 60];
    model.beginErasure();
    model.eraseAt(target->points.front(), kEraserRadius);
    ASSERT_TRUE(model.finishErasure());
    ASSERT_EQ(model.strokes().size(), static_cast<std::size_t>(kSide * kSide - 1));

    // Collecting pointers counts distinct stroke objects; copies of strokes in the history would
    // push the count above 10,000.
    std::unordered_set<const WhiteboardStroke*> owned;
    auto own = [&](const StrokeList& list) {
        for (const SharedStroke& stroke : list) owned.insert(stroke.get());
    };
    own(model.strokes());
    for (const HistoryChange& change : model.undoChanges()) {
        if (const auto* added = std::get_if<StrokeChange>(&change)) owned.insert(added->stroke.get());
        if (const auto* erased = std::get_if<EraseChange>(&change)) {
            own(erased->before);
            own(erased->after);
        }
    }
    EXPECT_EQ(owned.size(), static_cast<std::size_t>(kSide * kSide));
    // The erased stroke is held by its stroke change, the erasure's "before"
    // and this test; one the eraser missed also by the board and "after".
    EXPECT_EQ(target.use_count(), 3);
    EXPECT_EQ(model.strokes().front().use_count(), 4);

    // Undo brings back the very stroke, in its place.
    ASSERT_TRUE(model.undo());
    // The same shared pointer comes back at its old index, not a copy appended at the end.
    EXPECT_EQ(model.strokes()[kSide * 40 + 60], target);
}

TEST(WhiteboardStrokeIndex, FindsStrokesByPlaceInDrawingOrder) {
    // Two short strokes in cells of their own, one across thousands of
    // cells, one far off; then an erasure and its undo as the index sees them.
    WhiteboardModel model;
    // The returned pointer stays valid while the model keeps the stroke, in its board or in its
    // history.
    auto line = [&](QPointF from, QPointF to) {
        model.beginStroke(from, kStyle, Qt::red, AnnotationPenTool::pen);
        model.extendStroke(to, kStyle);
        model.finishActiveStroke();
        return model.strokes().back().get();
    };
    const WhiteboardStroke* near = line({10, 10}, {20, 10});
    const WhiteboardStroke* wide = line({-1e6, 30}, {1e6, 30});
    const WhiteboardStroke* next = line({300, 10}, {310, 12});
    const WhiteboardStroke* far = line({5000, 5000}, {5010, 5000});
    WhiteboardStrokeIndex index;
    // On the first sync every stroke is new at the end of the list, so all four count as appended.
    WhiteboardStrokeIndex::Change change = index.sync(model.strokes());
    EXPECT_EQ(change.appended, 4u);

    using Found = std::vector<const WhiteboardStroke*>;
    struct Case {
        const char* name;
        QRectF area;
        Found found;
    };
    // Results come in drawing order, not in cell order: the wide stroke spans thousands of cells
    // yet appears once, between near and next.
    const Case cases[] = {
        {"two cells", QRectF(0, 0, 400, 40), {near, wide, next}},
        {"between the short ones", QRectF(100, 0, 50, 40), {wide}},
        {"off every stroke", QRectF(100, 100, 50, 50), {}},
        {"one cell, far off", QRectF(4990, 4990, 30, 30), {far}},
        {"more cells than are listed", QRectF(-1e7, -1e7, 2e7, 2e7), {near, wide, next, far}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(index.query(c.area), c.found);
    }

    model.beginErasure();
    // (0, 30) lies on the wide stroke; near's closest point (10, 10) is √500 ≈ 22.4 away, beyond
    // the reach of 17.
    model.eraseAt({0, 30}, kEraserRadius);
    ASSERT_TRUE(model.finishErasure());
    change = index.sync(model.strokes());
    EXPECT_EQ(change.removed, 1u);
    // The damage is the area the erased stroke covered, the part of the board to repaint.
    EXPECT_EQ(change.damage, wide->bounds);
    EXPECT_EQ(index.query(QRectF(0, 0, 400, 40)), (Found{near, next}));
    model.undo();
    change = index.sync(model.strokes());
    // Undo puts the wide stroke back between the others, so the index counts it inserted rather
    // than appended.
    EXPECT_EQ(change.inserted, 1u);
    EXPECT_EQ(change.appended, 0u);
    EXPECT_EQ(index.query(QRectF(0, 0, 400, 40)), (Found{near, wide, next}));
}
