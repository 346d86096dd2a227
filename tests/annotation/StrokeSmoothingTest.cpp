/*
 * Checks the midpoint smoothing used for strokes: each sample after the first adds a cubic curve
 * from the previous midpoint to the new one, bending at the previous sample, and finishing adds a
 * last curve to the final sample. Every cubic is a quadratic with the sample as its bend, so its
 * controls are A + 2/3 (L − A) and B + 2/3 (L − B). The helper feeds samples as a drawing surface
 * does, so each call sees the earlier accepted points but not the one being added.
 */
#include <gtest/gtest.h>

#include <vector>

#include "annotation/StrokeSmoothing.h"

using namespace veltrane::annotation;

namespace {

// Feeds `points` one by one as a surface does, appending each after the call.
QPainterPath smoothedPath(const std::vector<QPointF>& points, bool finish) {
    QPainterPath path;
    std::vector<QPointF> accepted;
    for (QPointF point : points) {
        // The call must come before push_back: appendSmoothedStrokePoint sees `accepted` without
        // the new point, and uses its last entry as the bend.
        appendSmoothedStrokePoint(point, path, accepted);
        accepted.push_back(point);
    }
    if (finish) finishSmoothedStroke(path, accepted);
    return path;
}

// ASSERT_LT keeps elementAt from reading past the path's end; a failed ASSERT here only returns
// from this helper, so the EXPECTs below are skipped while the test goes on.
void expectElement(const QPainterPath& path, int index, QPainterPath::ElementType type, QPointF at) {
    SCOPED_TRACE(index);
    ASSERT_LT(index, path.elementCount());
    const QPainterPath::Element element = path.elementAt(index);
    EXPECT_EQ(element.type, type);
    EXPECT_NEAR(element.x, at.x(), 1e-9);
    EXPECT_NEAR(element.y, at.y(), 1e-9);
}

}  // namespace

TEST(StrokeSmoothing, OnePointEndsAsATinyLineForADot) {
    const QPainterPath path = smoothedPath({{10, 20}}, true);
    ASSERT_EQ(path.elementCount(), 2);
    expectElement(path, 0, QPainterPath::MoveToElement, {10, 20});
    expectElement(path, 1, QPainterPath::LineToElement, {10.01, 20.01});
    EXPECT_NEAR(path.length(), 0.01414, 1e-4);
}

// With A = L = (0, 0) and B = (15, 30), the controls are (0, 0) and (15, 30) + 2/3 (−15, −30) =
// (5, 10).
TEST(StrokeSmoothing, FirstStepCurvesFromTheFirstPointToTheMidpoint) {
    const QPainterPath path = smoothedPath({{0, 0}, {30, 60}}, false);
    // L = (0, 0) is both the start and the bend; B = (15, 30).
    ASSERT_EQ(path.elementCount(), 4);
    expectElement(path, 0, QPainterPath::MoveToElement, {0, 0});
    expectElement(path, 1, QPainterPath::CurveToElement, {0, 0});
    expectElement(path, 2, QPainterPath::CurveToDataElement, {5, 10});
    expectElement(path, 3, QPainterPath::CurveToDataElement, {15, 30});
}

TEST(StrokeSmoothing, LaterStepsBendAtTheSampleBetweenMidpoints) {
    const QPainterPath path = smoothedPath({{0, 0}, {30, 0}, {30, 30}}, false);
    // Second step: A = (15, 0), L = (30, 0), B = (30, 15).
    ASSERT_EQ(path.elementCount(), 7);
    // A + 2/3 (L − A) = (15, 0) + 2/3 (15, 0) = (25, 0); B + 2/3 (L − B) = (30, 15) + 2/3 (0, −15)
    // = (30, 5).
    expectElement(path, 4, QPainterPath::CurveToElement, {25, 0});
    expectElement(path, 5, QPainterPath::CurveToDataElement, {30, 5});
    expectElement(path, 6, QPainterPath::CurveToDataElement, {30, 15});
}

TEST(StrokeSmoothing, FinishingReachesTheLastPoint) {
    const QPainterPath path = smoothedPath({{0, 0}, {30, 0}, {30, 30}}, true);
    // From M = (30, 15) to L = (30, 30): controls M + 2/3 (L - M) and L.
    ASSERT_EQ(path.elementCount(), 10);
    // Ten elements: one moveTo and three curves of three elements each.
    expectElement(path, 7, QPainterPath::CurveToElement, {30, 25});
    expectElement(path, 8, QPainterPath::CurveToDataElement, {30, 30});
    expectElement(path, 9, QPainterPath::CurveToDataElement, {30, 30});
    EXPECT_EQ(path.currentPosition(), QPointF(30, 30));
}

TEST(StrokeSmoothing, FinishingNothingLeavesThePathAlone) {
    // An empty point list must not add even a moveTo.
    QPainterPath path;
    finishSmoothedStroke(path, {});
    EXPECT_TRUE(path.isEmpty());
}
