/*
 * Checks PdfInkIndex against a plain scan of the page: each test builds a PageInk, syncs an index
 * with it and compares index.query for a set of areas with everyMeeting, which tests every
 * annotation's bounds in drawing order. The first test keeps one index through a chain of page
 * changes, so each step starts from the state the step before left. Some changes are announced
 * through announce before sync, and some are left for sync to find by comparing. The other tests
 * cover the stroke still being drawn and, through testedCount, how much of the page a small query
 * looks at.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "annotation/PdfInkIndex.h"

using namespace veltrane::annotation;

namespace {

// A horizontal stroke from (x, y) to (x + length, y); segment(20, 30) ends at (24, 30), so
// neighbours in gridPage, 18 apart across and 24 down, stay well clear of each other.
InkAnnotationPtr segment(double x, double y, double length = 4, double width = 1) {
    auto ink = std::make_shared<InkAnnotation>();
    ink->width = width;
    ink->paths.push_back({{InkElement::Kind::move, {x, y}, {}, {}}, {InkElement::Kind::line, {x + length, y}, {}, {}}});
    return ink;
}

// What a look through every annotation of the page finds, in its order.
std::vector<const InkAnnotation*> everyMeeting(const PageInk& ink, const QRectF& area,
                                               const InkAnnotation* unfinished = nullptr) {
    std::vector<const InkAnnotation*> found;
    for (const InkAnnotationPtr& annotation : ink) {
        const QRectF box = inkBounds(*annotation);
        // Bounds with zero width and height are skipped as well as the unfinished stroke, so such
        // an annotation is never expected in a result.
        if (annotation.get() == unfinished || box.isNull()) continue;
        // Every comparison is inclusive, so an area that only touches a box's edge still counts as
        // meeting it.
        if (box.left() <= area.right() && area.left() <= box.right() && box.top() <= area.bottom() &&
            area.top() <= box.bottom())
            found.push_back(annotation.get());
    }
    return found;
}

// A page of short segments on a grid, with one long stroke across it.
PageInk gridPage() {
    PageInk ink;
    // 30 by 30 segments, starting at x 20 to 542 and y 30 to 726, so 900 in all before the long
    // stroke.
    for (int row = 0; row < 30; ++row)
        for (int column = 0; column < 30; ++column) ink.push_back(segment(20.0 + 18 * column, 30.0 + 24 * row));
    auto across = std::make_shared<InkAnnotation>();
    across->width = 6;
    // The control points lie above and below the page (y 900 and -100), so the curve sweeps across
    // much of the grid on its way from (10, 10) to (600, 760).
    across->paths.push_back(
        {{InkElement::Kind::move, {10, 10}, {}, {}}, {InkElement::Kind::cubic, {600, 760}, {200, 900}, {400, -100}}});
    // Placed at position 400 rather than at the end, so the order of results is checked with one
    // wide stroke among the grid's entries.
    ink.insert(ink.begin() + 400, across);
    return ink;
}

// A small square, the whole page, a thin band where the first step's segments land, an area off
// the page, a corner where the unannounced segment lands, a tenth-of-a-point square at the first
// segment's start and a strip crossing every row.
const std::vector<QRectF> kAreas = {
    {100, 100, 10, 10}, {0, 0, 612, 792},       {300, 400, 60, 3}, {-50, -50, 40, 40},
    {595, 740, 30, 30}, {19.5, 29.5, 0.1, 0.1}, {250, 0, 2, 792},
};

// However the page's ink changed, and whether the change was announced or
// found by comparing, what the index finds is what a look through the whole
// page finds, in the page's drawing order.
TEST(PdfInkIndex, FindsWhatALookThroughThePageFindsAfterEachChange) {
    struct Step {
        std::string name;
        // Changes the page; returns what it announces.
        std::function<std::vector<InkAnnotationPtr>(PageInk&)> change;
    };
    // Each change returns its announcement; some return nothing and one returns far more than the
    // page keeps, so sync must find out what is really on the page.
    const std::vector<Step> steps = {
        {"segments added at the end",
         [](PageInk& ink) {
             std::vector<InkAnnotationPtr> added;
             for (int i = 0; i < 5; ++i) added.push_back(segment(300 + 3 * i, 402));
             ink.insert(ink.end(), added.begin(), added.end());
             return added;
         }},
        {"one erased from the middle",
         [](PageInk& ink) {
             // Index 123 is a grid segment, ahead of the long stroke at 400.
             const InkAnnotationPtr taken = ink[123];
             ink.erase(ink.begin() + 123);
             return std::vector{taken};
         }},
        {"the long stroke erased and restored at the end",
         [](PageInk& ink) {
             // The long stroke is the only annotation ending in a cubic, so this finds it wherever
             // earlier steps have moved it.
             const auto long_ = std::find_if(ink.begin(), ink.end(), [](const InkAnnotationPtr& a) {
                 return a->paths.front().back().kind == InkElement::Kind::cubic;
             });
             const InkAnnotationPtr taken = *long_;
             ink.erase(long_);
             ink.push_back(taken);
             return std::vector{taken};
         }},
        {"an erasure and a new stroke between two looks",
         [](PageInk& ink) {
             const InkAnnotationPtr taken = ink[10];
             ink.erase(ink.begin() + 10);
             ink.push_back(segment(101, 104));
             ink.push_back(segment(103, 106));
             // One announcement holds the erased segment and both new ones; the new ones lie
             // inside the area {100, 100, 10, 10}.
             return std::vector{taken, ink[ink.size() - 2], ink.back()};
         }},
        {"two taken and restored in another order",
         [](PageInk& ink) {
             const InkAnnotationPtr a = ink[0], c = ink[2];
             // Index 2 goes first so that erasing index 0 afterwards does not shift it; c and a
             // then come back in reversed order, which the results must follow.
             ink.erase(ink.begin() + 2);
             ink.erase(ink.begin());
             ink.push_back(c);
             ink.push_back(a);
             return std::vector{c, a};
         }},
        {"a page replaced unannounced with fewer",
         [](PageInk& ink) {
             // At this point the page holds 906 annotations, so 302 are kept; the long stroke,
             // pushed to the end two steps earlier, is among those dropped.
             ink.resize(ink.size() / 3);
             return std::vector<InkAnnotationPtr>{};
         }},
        {"ink added unannounced",
         [](PageInk& ink) {
             ink.push_back(segment(596, 745));
             return std::vector<InkAnnotationPtr>{};
         }},
        {"the page cleared",
         [](PageInk& ink) {
             std::vector<InkAnnotationPtr> taken = std::move(ink);
             // A moved-from vector is valid but unspecified, so clear() is what makes the page
             // surely empty.
             ink.clear();
             return taken;
         }},
        {"the clearing undone",
         [](PageInk& ink) {
             // A new grid of new objects, not the ones cleared, all of them announced.
             ink = gridPage();
             return ink;
         }},
        {"the page replaced thrice before a look, more announced than is kept",
         [](PageInk& ink) {
             std::vector<InkAnnotationPtr> changed;
             // Each of three rounds announces the page's 901 old annotations and 901 new ones,
             // 5406 entries with repeats, while only the last round's 901 stay.
             for (int round = 0; round < 3; ++round) {
                 const std::size_t count = ink.size();
                 changed.insert(changed.end(), ink.begin(), ink.end());
                 ink.clear();
                 for (std::size_t i = 0; i < count; ++i) {
                     // Rows of 100 segments 6 apart, each round one point lower than the one
                     // before, so the rounds never sit exactly on each other.
                     ink.push_back(segment(5.0 + (i % 100) * 6, 5.0 + round + (i / 100) * 15));
                     changed.push_back(ink.back());
                 }
             }
             return changed;
         }},
        {"a segment added after that",
         [](PageInk& ink) {
             // Lands in the area {300, 400, 60, 3}, showing the index still takes announcements
             // after the large replacement.
             ink.push_back(segment(301, 401));
             return std::vector{ink.back()};
         }},
    };
    PageInk ink = gridPage();
    PdfInkIndex index;
    index.sync(ink);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // The announcement has to come before sync, and what it holds must describe the change
        // made since the last sync.
        index.announce(step.change(ink));
        index.sync(ink);
        EXPECT_EQ(index.size(), ink.size());
        for (const QRectF& area : kAreas) EXPECT_EQ(index.query(area), everyMeeting(ink, area));
    }
}

// The stroke still being drawn is the page's last annotation and is left
// out until it is finished and announced.
TEST(PdfInkIndex, TheUnfinishedStrokeIsLeftOutUntilAnnounced) {
    PageInk ink = gridPage();
    PdfInkIndex index;
    index.sync(ink);
    const InkAnnotationPtr live = segment(100, 100, 30, 8);
    ink.push_back(live);
    const QRectF area(110, 98, 4, 4);
    // live is already the page's last annotation; passing it tells sync to leave it out.
    index.sync(ink, live.get());
    EXPECT_EQ(index.query(area), everyMeeting(ink, area, live.get()));
    // Extending the stroke moves its bounds after the index last saw it; announcing it is what
    // lets the next sync take the new shape in.
    live->paths.front().push_back({InkElement::Kind::line, {140, 130}, {}, {}});
    index.announce({live});
    index.sync(ink);
    EXPECT_EQ(index.query(area), everyMeeting(ink, area));
    // The live stroke runs through the area, so this shows the comparison before it would really
    // catch its absence.
    EXPECT_NE(std::find(index.query(area).begin(), index.query(area).end(), live.get()), index.query(area).end());
}

// Finding the ink of a small area tests the ink near it, not the page's.
TEST(PdfInkIndex, ASmallAreaTestsOnlyTheInkNearIt) {
    PageInk ink;
    // 150 segments of length 3 per row, 4 apart across and rows 5.5 apart, so the 20,000 reach
    // from y 10 to 741.5.
    for (int i = 0; i < 20000; ++i) ink.push_back(segment(10.0 + (i % 150) * 4, 10.0 + (i / 150) * 5.5, 3));
    PdfInkIndex index;
    index.sync(ink);
    // testedCount accumulates, so only the difference across the one query is measured.
    const std::uint64_t before = index.testedCount();
    const QRectF area(300, 300, 8, 8);
    EXPECT_EQ(index.query(area), everyMeeting(ink, area));
    // The 8 by 8 area meets only a handful of segments; fewer than 200 tests out of 20,000 rules
    // out a scan of the whole page.
    EXPECT_LT(index.testedCount() - before, 200u) << "of " << ink.size();
}

}  // namespace
