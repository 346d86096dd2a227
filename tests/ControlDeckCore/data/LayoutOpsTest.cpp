/*
 * Checks the pure edits of LayoutOps on a small two-page document: each edit takes a document by
 * value, and each test compares the returned copy with the expected layout through a one-line
 * geometry string. Widget edits settle collisions by pushing overlapped widgets down and clamp
 * positions and sizes to the grid. They return the input unchanged when the editing flag is false
 * or an id is unknown. Page edits create, rename, delete, reorder and duplicate pages while
 * keeping the version and some active page. Several cases drive rows, heights and columns to the
 * int64 limit to pin saturation instead of wraparound.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <regex>

#include "ControlDeckCore/data/LayoutOps.h"
#include "tests/support/UUIDShape.h"

using namespace veltrane::deck;
using Ops = LayoutOps;

using veltrane::testing::isUUID;

namespace {

// The defaults give a 4-wide, 2-tall "timer" widget, so most cases need only an id and a cell.
WidgetInstance widget(std::string id, std::int64_t x, std::int64_t y, std::int64_t w = 4, std::int64_t h = 2,
                      std::string type = "timer") {
    return {std::move(id), std::move(type), x, y, w, h, {}};
}

// Page "p":  A B D on row 0, C under B.   Page "q": one widget Q.
//   A A A A B B B B D D D D
//   A A A A B B B B D D D D
//           C C C C
//           C C C C
LayoutDocument sample() {
    // The fields are version 1, the two pages and active page "p"; every case starts from a fresh
    // copy, so edits never leak from one row into the next.
    return {1,
            {DeckPage{"p", "P", {widget("A", 0, 0), widget("B", 4, 0), widget("C", 4, 2), widget("D", 8, 0)}},
             DeckPage{"q", "Q", {widget("Q", 0, 0)}}},
            "p"};
}

// "id x,y wxh" for each widget of a page, in order.
std::string geometry(const LayoutDocument& document, const std::string& pageId) {
    // Only the first page with a matching id is used; "no page" makes a missing page fail any
    // expected layout instead of matching an empty one.
    for (const auto& page : document.pages) {
        if (page.id != pageId) continue;
        std::string out;
        for (const auto& w : page.widgets) {
            if (!out.empty()) out += " | ";
            out += w.id + " " + std::to_string(w.x) + "," + std::to_string(w.y) + " " + std::to_string(w.w) + "x" +
                   std::to_string(w.h);
        }
        return out;
    }
    return "no page";
}

// Pushes rows, heights and columns to the int64 edge, where a plain y + h would overflow.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

}  // namespace

TEST(LayoutOps, Overlaps) {
    EXPECT_FALSE(Ops::overlaps(widget("a", 0, 0), widget("b", 4, 0))) << "side by side";
    EXPECT_FALSE(Ops::overlaps(widget("a", 0, 0), widget("b", 0, 2))) << "one above the other";
    // Two widgets with the same id count as one and never overlap, even on the same cells.
    EXPECT_FALSE(Ops::overlaps(widget("a", 0, 0), widget("a", 0, 0))) << "same id";
    EXPECT_TRUE(Ops::overlaps(widget("a", 0, 0, 12, 8), widget("b", 3, 3, 2, 2))) << "inside";
    // a spans columns 3-6 and rows 1-2, and b spans columns 0-3 and rows 0-1, so they share only
    // cell (3,1).
    EXPECT_TRUE(Ops::overlaps(widget("a", 3, 1), widget("b", 0, 0))) << "one shared corner cell";
    // Both bottom edges, kMax-1 + kMax and kMax-1 + 8, lie past the int64 range; the expected
    // overlap shows they are computed without wrapping.
    EXPECT_TRUE(Ops::overlaps(widget("a", 0, kMax - 1, 4, kMax), widget("b", 0, kMax - 1, 4, 8))) << "near the limit";
    // a ends at -kMax + kMax = 0, exactly where b begins, so edges that only meet do not overlap.
    EXPECT_FALSE(Ops::overlaps(widget("a", 0, -kMax, 4, kMax), widget("b", 0, 0, 4, 8)));
}

TEST(LayoutOps, WidgetEdits) {
    struct Case {
        const char* what;
        std::function<LayoutDocument(LayoutDocument)> edit;
        const char* expectedP;
    };
    // First row: A lands on B's cells at 4,0, so B drops to row 2, lands on C, and C drops to row
    // 4. Second row: column 10 clamps to 8 (12 columns minus width 4) and row -5 to 0, and B then
    // pushes D under it. Row kMax clamps to 10000. Resize turns 1x20 into 2x8. D widened to 6 at
    // column 8 would reach 14, so it shifts to column 6 and covers B. Add keeps column 20 and
    // drops type "clock".
    const Case cases[] = {
        {"move onto a neighbour pushes it down, which pushes a third below it",
         [](LayoutDocument d) { return Ops::move(d, "p", "A", 4, 0, true); },
         "A 4,0 4x2 | B 4,2 4x2 | C 4,4 4x2 | D 8,0 4x2"},
        {"move clamps the column to the grid and the row to 0",
         [](LayoutDocument d) { return Ops::move(d, "p", "B", 10, -5, true); },
         "A 0,0 4x2 | B 8,0 4x2 | C 4,2 4x2 | D 8,2 4x2"},
        {"move clamps a far row so nothing below can overflow",
         [](LayoutDocument d) { return Ops::move(d, "p", "C", -3, kMax, true); },
         "A 0,0 4x2 | B 4,0 4x2 | C 0,10000 4x2 | D 8,0 4x2"},
        {"resize clamps width and height",
         [](LayoutDocument d) { return Ops::resize(d, "p", "A", 1, 20, true); },
         "A 0,0 2x8 | B 4,0 4x2 | C 4,2 4x2 | D 8,0 4x2"},
        {"resize pulls a widget left to stay on the grid, then pushes what it covers",
         [](LayoutDocument d) { return Ops::resize(d, "p", "D", 6, 2, true); },
         "A 0,0 4x2 | B 4,2 4x2 | C 4,4 4x2 | D 6,0 6x2"},
        {"add places the widget as given and pushes the others",
         [](LayoutDocument d) { return Ops::add(d, "p", widget("N", 0, 0, 12, 3, "connection"), true); },
         "A 0,3 4x2 | B 4,3 4x2 | C 4,5 4x2 | D 8,3 4x2 | N 0,0 12x3"},
        {"add does not clamp",
         [](LayoutDocument d) { return Ops::add(d, "p", widget("N", 20, 0, 1, 1, "media"), true); },
         "A 0,0 4x2 | B 4,0 4x2 | C 4,2 4x2 | D 8,0 4x2 | N 20,0 1x1"},
        {"add ignores unknown types", [](LayoutDocument d) { return Ops::add(d, "p", widget("N", 0, 9, 2, 2, "clock"), true); },
         "A 0,0 4x2 | B 4,0 4x2 | C 4,2 4x2 | D 8,0 4x2"},
        {"remove takes every widget with the id",
         [](LayoutDocument d) {
             // A second widget with id B at row 6 gives the page a duplicate id, and remove must
             // drop that one too.
             d.pages[0].widgets.push_back(widget("B", 0, 6));
             return Ops::remove(d, "p", "B", true);
         },
         "A 0,0 4x2 | C 4,2 4x2 | D 8,0 4x2"},
        {"an unknown widget or page changes nothing",
         [](LayoutDocument d) { return Ops::move(Ops::resize(d, "x", "A", 6, 6, true), "p", "Z", 0, 5, true); },
         "A 0,0 4x2 | B 4,0 4x2 | C 4,2 4x2 | D 8,0 4x2"},
        {"widget moved away to another page",
         [](LayoutDocument d) { return Ops::moveWidgetToPage(d, "p", "q", "C", true); },
         "A 0,0 4x2 | B 4,0 4x2 | D 8,0 4x2"},
    };
    for (const auto& c : cases) {
        // Each row edits its own fresh sample, so the rows stay independent.
        auto edited = c.edit(sample());
        EXPECT_EQ(geometry(edited, "p"), c.expectedP) << c.what;
        // No widget edit changes which page is active.
        EXPECT_EQ(edited.activePageId, "p") << c.what;
    }
}

TEST(LayoutOps, MoveWidgetToPageKeepsItAsItWas) {
    auto doc = sample();
    doc.pages[0].widgets.push_back(widget("C", 0, 9));  // every C leaves; the first arrives
    auto moved = Ops::moveWidgetToPage(doc, "p", "q", "C", true);
    EXPECT_EQ(geometry(moved, "p"), "A 0,0 4x2 | B 4,0 4x2 | D 8,0 4x2");
    EXPECT_EQ(geometry(moved, "q"), "Q 0,0 4x2 | C 4,2 4x2") << "appended unchanged, no collisions resolved";
    // Moving to the same page or to an unknown page, or from a page without the widget, returns a
    // document equal to the input.
    EXPECT_EQ(Ops::moveWidgetToPage(doc, "p", "p", "C", true), doc);
    EXPECT_EQ(Ops::moveWidgetToPage(doc, "p", "nowhere", "C", true), doc);
    EXPECT_EQ(Ops::moveWidgetToPage(doc, "q", "p", "C", true), doc);
}

TEST(LayoutOps, NothingChangesWhenNotEditing) {
    const auto doc = sample();
    // With editing false every edit returns its input, even one that would otherwise push, resize
    // or add.
    EXPECT_EQ(Ops::move(doc, "p", "A", 4, 0, false), doc);
    EXPECT_EQ(Ops::resize(doc, "p", "A", 12, 8, false), doc);
    EXPECT_EQ(Ops::add(doc, "p", widget("N", 0, 0, 12, 3, "media"), false), doc);
    EXPECT_EQ(Ops::remove(doc, "p", "A", false), doc);
    EXPECT_EQ(Ops::moveWidgetToPage(doc, "p", "q", "A", false), doc);
}

TEST(LayoutOps, AddedWidgetWithoutIdGetsAUUID) {
    // The empty id is replaced by a generated one, and the widget is appended after Q at index 1.
    auto doc = Ops::add(sample(), "q", widget("", 0, 4, 12, 3, "connection"), true);
    ASSERT_EQ(doc.pages[1].widgets.size(), 2u);
    EXPECT_TRUE(isUUID(doc.pages[1].widgets[1].id));
}

TEST(LayoutOps, PushesNearTheRowLimitDoNotOverflow) {
    // A widget parked at the lowest row a move allows can still push another below it.
    auto doc = Ops::move(sample(), "p", "A", 4, kMax, true);
    // B is clamped to row 10000 and lands on A, already at 4,10000, so A is pushed to 10002 =
    // 10000 + B's height 2, past the row a move itself allows.
    doc = Ops::move(doc, "p", "B", 4, kMax, true);
    EXPECT_EQ(geometry(doc, "p"), "A 4,10002 4x2 | B 4,10000 4x2 | C 4,2 4x2 | D 8,0 4x2");

    // Documents given to these edits need not be sanitised: rows and heights
    // at the integer limit saturate instead of wrapping around.
    LayoutDocument raw{1, {DeckPage{"p", "P", {widget("far", 0, kMax - 4, 4, kMax)}}}, "p"};
    // new spans rows from kMax-6 and covers far at kMax-4, so far is pushed to new's bottom edge;
    // kMax-6 + kMax saturates to kMax instead of wrapping negative.
    raw = Ops::add(raw, "p", widget("new", 0, kMax - 6, 4, kMax, "media"), true);
    EXPECT_EQ(geometry(raw, "p"), "far 0," + std::to_string(kMax) + " 4x" + std::to_string(kMax) + " | new 0," +
                                      std::to_string(kMax - 6) + " 4x" + std::to_string(kMax));
    LayoutDocument wide{1, {DeckPage{"p", "P", {widget("w", kMax, 0, std::numeric_limits<std::int64_t>::min(), 2)}}}, "p"};
    // Move here keeps the out-of-range column and the negative width exactly as given.
    EXPECT_EQ(geometry(Ops::move(wide, "p", "w", kMax, 0, true), "p"), "w " + std::to_string(kMax) + ",0 " +
                                                                            std::to_string(std::numeric_limits<std::int64_t>::min()) + "x2");
    // Resize to 4x2 brings the widget back onto the grid at column 8, that is 12 minus 4.
    EXPECT_EQ(geometry(Ops::resize(wide, "p", "w", 4, 2, true), "p"), "w 8,0 4x2");
}

TEST(LayoutOps, PageEdits) {
    struct Case {
        const char* what;
        std::function<LayoutDocument(LayoutDocument)> edit;
        std::vector<std::string> expectedNames;  // page names in order
        std::string expectedActive;
    };
    // An empty name on create becomes "Page" while a name of spaces is kept; rename to only
    // whitespace also gives "Page". Deleting the active page makes the first remaining page
    // active.
    const Case cases[] = {
        {"create with an empty name", [](LayoutDocument d) { return Ops::createPage(d, ""); }, {"P", "Q", "Page"}, "p"},
        {"create keeps a name of spaces", [](LayoutDocument d) { return Ops::createPage(d, "  "); }, {"P", "Q", "  "}, "p"},
        {"rename to blank", [](LayoutDocument d) { return Ops::renamePage(d, "q", " \n\t"); }, {"P", "Page"}, "p"},
        {"rename keeps spaces around a name", [](LayoutDocument d) { return Ops::renamePage(d, "q", " New "); },
         {"P", " New "}, "p"},
        {"delete the active page: the first remaining becomes active",
         [](LayoutDocument d) { return Ops::deletePage(d, "p"); }, {"Q"}, "q"},
        {"delete another page", [](LayoutDocument d) { return Ops::deletePage(d, "q"); }, {"P"}, "p"},
        {"delete the only page does nothing",
         [](LayoutDocument d) { return Ops::deletePage(Ops::deletePage(d, "q"), "p"); }, {"P"}, "p"},
        {"delete when every page has the id does nothing",
         [](LayoutDocument d) {
             // Both pages now share id "p", so the delete would leave no page and is refused.
             d.pages[1].id = "p";
             return Ops::deletePage(d, "p");
         },
         {"P", "Q"}, "p"},
        {"reorder: named pages once each in the given order, then the rest",
         [](LayoutDocument d) {
             d = Ops::createPage(Ops::createPage(d, "R"), "S");
             std::string r = d.pages[2].id;
             // R sits at index 2 and S at 3. The repeated R and the unknown id are skipped, which
             // gives R, Q, then the unnamed P and S in their old order.
             return Ops::reorderPages(d, {r, "unknown", "q", r});
         },
         {"R", "Q", "P", "S"}, "p"},
        {"reorder with pages sharing an id loses none",
         [](LayoutDocument d) {
             // Two pages with id "p" must both survive, not one per id.
             d.pages[1].id = "p";
             return Ops::reorderPages(d, {"p"});
         },
         {"P", "Q"}, "p"},
    };
    for (const auto& c : cases) {
        auto edited = c.edit(sample());
        std::vector<std::string> names;
        for (const auto& page : edited.pages) names.push_back(page.name);
        EXPECT_EQ(names, c.expectedNames) << c.what;
        EXPECT_EQ(edited.activePageId, c.expectedActive) << c.what;
        // Page edits leave the document version at 1.
        EXPECT_EQ(edited.version, 1) << c.what;
    }
}

TEST(LayoutOps, CreatedPagesAreEmptyWithFreshIds) {
    // Two pages with the same name still get distinct ids.
    auto doc = Ops::createPage(Ops::createPage(sample(), "R"), "R");
    ASSERT_EQ(doc.pages.size(), 4u);
    EXPECT_TRUE(isUUID(doc.pages[2].id));
    EXPECT_NE(doc.pages[2].id, doc.pages[3].id);
    EXPECT_TRUE(doc.pages[2].widgets.empty());
}

TEST(LayoutOps, DuplicatePageCopiesWidgetsWithNewIds) {
    auto doc = LayoutDocument::makeDefault();
    // The copy is appended after the three default pages, and the first default page is the
    // original.
    auto copied = Ops::duplicatePage(doc, "media");
    ASSERT_EQ(copied.pages.size(), 4u);
    const auto& original = copied.pages[0];
    const auto& copy = copied.pages[3];
    EXPECT_EQ(copy.name, "MEDIA copy");
    EXPECT_TRUE(isUUID(copy.id));
    ASSERT_EQ(copy.widgets.size(), original.widgets.size());
    for (std::size_t i = 0; i < copy.widgets.size(); ++i) {
        auto expected = original.widgets[i];
        EXPECT_TRUE(isUUID(copy.widgets[i].id));
        // Only the id may differ, so it is copied into the expectation before the whole widget is
        // compared.
        expected.id = copy.widgets[i].id;
        EXPECT_EQ(copy.widgets[i], expected);
    }
    EXPECT_EQ(copied.activePageId, "system");
    // An unknown page id returns the document unchanged.
    EXPECT_EQ(Ops::duplicatePage(doc, "nope"), doc);
}
