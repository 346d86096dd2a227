// The resolution choice, the helper's output as the application reads it, the
// mode commands it accepts and where windows go when the managed screen goes.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "app/system/VirtualDisplay.h"

using namespace veltrane::app;
using Entries = std::vector<ResolutionEntry>;

// resolutionProfileFor's first flag picks the 600-based profile whatever the second flag says, as
// the tiled profile built from (true, false) below shows. The second flag alone picks the
// 720-based profile. Each profile keeps its marker and short edge under keys of its own, so
// different profiles store their choices apart.
TEST(ResolutionProfile, FlagsPickEdgesDefaultAndKeys) {
    const auto tiled = resolutionProfileFor(true, true);
    EXPECT_EQ(tiled.shortEdges, (std::vector<int>{600, 720, 900, 1080}));
    EXPECT_EQ(tiled.defaultShortEdge, 600);
    EXPECT_STREQ(tiled.markerKey, "orrisfoldNativeResolutionMarker");
    EXPECT_STREQ(tiled.shortEdgeKey, "orrisfoldNativeResolutionShortEdge");
    const auto hevc = resolutionProfileFor(false, true);
    EXPECT_EQ(hevc.shortEdges, (std::vector<int>{720, 900, 1080}));
    EXPECT_EQ(hevc.defaultShortEdge, 720);
    EXPECT_STREQ(hevc.markerKey, "orrisfoldPixelPerfectResolutionMarker");
    EXPECT_STREQ(hevc.shortEdgeKey, "orrisfoldPixelPerfectResolutionShortEdge");
    const auto plain = resolutionProfileFor(false, false);
    EXPECT_EQ(plain.defaultShortEdge, 1080);
    EXPECT_STREQ(plain.markerKey, "orrisfoldResolutionMarker");
    EXPECT_STREQ(plain.shortEdgeKey, "orrisfoldResolutionShortEdge");
}

TEST(ResolutionProfile, SavedAndSelectedShortEdgesStayInTheProfile) {
    const auto plain = resolutionProfileFor(false, false), hevc = resolutionProfileFor(false, true),
               tiled = resolutionProfileFor(true, false);
    // With nothing saved, the profile default is used: 1080 for plain and 600 for tiled.
    EXPECT_EQ(savedResolutionShortEdge(plain, std::nullopt), 1080);
    EXPECT_EQ(savedResolutionShortEdge(tiled, std::nullopt), 600);
    // A saved edge outside the profile falls back to the profile's default. So 600 gives 1080 for
    // plain and 720 for hevc, but stays 600 for tiled, whose list holds it.
    EXPECT_EQ(savedResolutionShortEdge(plain, 600), 1080);
    EXPECT_EQ(savedResolutionShortEdge(hevc, 600), 720);
    EXPECT_EQ(savedResolutionShortEdge(tiled, 600), 600);
    EXPECT_EQ(savedResolutionShortEdge(plain, 900), 900);
    // The saved value is 64-bit. 900 + 2^32 would read as 900 if cut to 32 bits, so the expected
    // 1080 shows the whole value is checked against the list.
    EXPECT_EQ(savedResolutionShortEdge(plain, 900 + (std::int64_t{1} << 32)), 1080);
    // An item outside the profile (1440) is shown, but the sender gets the saved edge.
    EXPECT_EQ(selectedResolutionShortEdge(plain, 1440, 900), 900);
    // An item inside the profile wins over the saved edge. No item, or one such as 0 that is not
    // in the list, leaves the saved edge.
    EXPECT_EQ(selectedResolutionShortEdge(plain, 720, 900), 720);
    EXPECT_EQ(selectedResolutionShortEdge(plain, std::nullopt, 900), 900);
    EXPECT_EQ(selectedResolutionShortEdge(plain, 0, 1080), 1080);
}

TEST(ResolutionMarker, EntriesParsedInOrderFirstOfEachSizeKept) {
    struct Case {
        const char* line;
        Entries entries;
    };
    // The first line's third entry repeats 1920x1080 and is dropped. Zero or missing edges,
    // missing sides and non-numbers give nothing, while leading and trailing spaces and a leading
    // plus are accepted. Doubled or trailing separators and negative numbers reject an entry. A
    // trailing tab, a number too large to hold, and a prefix that differs by a letter, by case or
    // by an extra character all yield no entries.
    const Case cases[] = {
        {"TABLET_DISPLAY_RESOLUTIONS 720:1280x720 1080:1920x1080 900:1920x1080",
         {{720, 1280, 720}, {1080, 1920, 1080}}},
        {"TABLET_DISPLAY_RESOLUTIONS 0:640x480 :1920x1080 1080:1920 1080:x1080 abc:1920x1080", {}},
        {"  TABLET_DISPLAY_RESOLUTIONS   +1440:2560x1440  ", {{1440, 2560, 1440}}},
        {"TABLET_DISPLAY_RESOLUTIONS 1080::1920x1080 1080:1920x1080: 1080:1920xx1080 -5:10x10 5:-10x10", {}},
        // Empty pieces before a separator are dropped, so the first one is skipped.
        {"TABLET_DISPLAY_RESOLUTIONS :720:1280x720 720:x1280x720", {{720, 1280, 720}}},
        {"TABLET_DISPLAY_RESOLUTIONS 720:1280x720\t", {}},
        {"TABLET_DISPLAY_RESOLUTIONS 720:1280x99999999999999999999", {}},
        {"TABLET_DISPLAY_RESOLUTIONSX 720:1280x720", {}},
        {"tablet_display_resolutions 720:1280x720", {}},
        {"", {}},
        {"TABLET_DISPLAY_RESOLUTIONS", {}},
    };
    for (const auto& c : cases) {
        // The trace prints the input line with any failure, since every case shares one loop.
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parseResolutionMarker(c.line), c.entries);
    }
}

TEST(ResolutionMarker, TitlesAndNearestChoice) {
    // A title puts the width first, then a spaced multiplication sign (U+00D7), then the height.
    EXPECT_EQ(resolutionTitle({1080, 1920, 1080}), "1920 \u00D7 1080");
    struct Case {
        Entries entries;
        int saved;
        int index;
    };
    // The chosen entry is the one whose short edge is nearest the saved edge by absolute
    // difference. For 700 against 600, 720 and 900 the distances are 100, 20 and 200, so the index
    // is 1. An entry holding the largest int64 edge must not disturb the comparison, and an empty
    // list gives -1.
    const Case cases[] = {
        {{{720, 1280, 720}, {1080, 1920, 1080}}, 900, 0},  // a tie goes to the earlier entry
        {{{1080, 1920, 1080}, {720, 1280, 720}}, 900, 0},
        {{{720, 1280, 720}, {1080, 1920, 1080}}, 1000, 1},
        {{{1440, 2560, 1440}}, 600, 0},
        {{{600, 1, 1}, {720, 2, 2}, {900, 3, 3}}, 700, 1},
        {{{std::numeric_limits<std::int64_t>::max(), 1, 1}, {1, 2, 2}}, 1080, 1},
        {{}, 1080, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(chosenResolutionIndex(c.entries, c.saved), c.index);
}

TEST(HelperOutput, ReadyOnceWithItsIdAndOrientationSeen) {
    struct Case {
        const char* text;
        bool ready;
        bool becameReady;
        std::optional<std::uint32_t> id;
        bool orientation;
    };
    // helperOutputEffect(text, alreadyReady) reports becameReady only when not ready before. The
    // id is the unsigned 32-bit number after "READY ": 4294967295 fits, a trailing CR is ignored,
    // and 4294967296 or "abc" give readiness without an id. Only the first READY line counts, an
    // ORIENTATION line sets orientationChanged on its own, and "READY9" is not taken as READY.
    const Case cases[] = {
        {"READY 1234\n", false, true, 1234, false},
        {"ORIENTATION landscape 77 1920 1080\nREADY 77\n", false, true, 77, true},
        {"ORIENTATION landscape 77 1920 1080\n", false, false, std::nullopt, true},
        {"READY 77\n", true, false, std::nullopt, false},  // a second READY
        {"READY abc\n", false, true, std::nullopt, false},
        {"READY 4294967296\n", false, true, std::nullopt, false},
        {"READY 4294967295\r\n", false, true, 4294967295u, false},
        {"note: READY soon\nREADY 9\nREADY 10\n", false, true, 9, false},
        {"xREADY 9", false, true, std::nullopt, false},
        {"READY9\n", false, false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto effect = helperOutputEffect(c.text, c.ready);
        // ASSERT stops the case before an empty result is dereferenced.
        ASSERT_TRUE(effect);
        EXPECT_EQ(effect->becameReady, c.becameReady);
        EXPECT_EQ(effect->displayID, c.id);
        EXPECT_EQ(effect->orientationChanged, c.orientation);
    }
}

TEST(HelperOutput, EmptyOrInvalidChunksAreDroppedWhole) {
    // A chunk that is empty, or is not valid UTF-8 anywhere, yields no effect at all, even if it
    // also holds a READY line. Valid non-ASCII text is accepted.
    EXPECT_EQ(helperOutputEffect("", false), std::nullopt);
    EXPECT_EQ(helperOutputEffect("ORIENTATION landscape 7 1 1\nREADY 7\n\xff", false), std::nullopt);
    EXPECT_EQ(helperOutputEffect("READY 7\n\xe2\x80", false), std::nullopt);  // a cut character
    EXPECT_TRUE(helperOutputEffect("READY 7 \u00e9\n", false));
}

TEST(HelperMode, OnlyValidModesWhileReadyAreWritten) {
    struct Case {
        bool ready;
        std::int64_t w, h, s;
        std::optional<std::string> command;
    };
    // A command is produced only while ready, with a width from 640 to 3840 and a scale of 1 or 2.
    // At scale 2 both sides must be even, so 1921x1080 and 1920x1081 are refused there, while
    // 1921x1081 passes at scale 1.
    const Case cases[] = {
        {true, 1920, 1080, 1, "mode 1920 1080 1\n"}, {true, 1200, 2000, 2, "mode 1200 2000 2\n"},
        {true, 1921, 1080, 2, std::nullopt},         {true, 1921, 1081, 1, "mode 1921 1081 1\n"},
        {false, 1920, 1080, 1, std::nullopt},        {true, 639, 1080, 1, std::nullopt},
        {true, 640, 3840, 1, "mode 640 3840 1\n"},   {true, 3841, 1080, 1, std::nullopt},
        {true, 1920, 1080, 3, std::nullopt},         {true, 1920, 1080, 0, std::nullopt},
        {true, 1920, 1081, 2, std::nullopt},         {true, 1920, 1080, -1, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(modeCommand(c.ready, c.w, c.h, c.s), c.command) << c.w << " " << c.s;
}

TEST(WindowReturn, CentredOnTheManagedScreenMovesInsideTheMainArea) {
    // In the first case the window's centre (2220, 250) lies on the managed screen at x 1920. Its
    // offset (100, 100) from that screen's corner is added to the visible area's corner (0, 30),
    // giving (100, 130). The result is then kept inside the area: a 1600-wide, 300-high window at
    // offset (350, 1500) ends at x 1920 − 1600 = 320 and y 30 + 1050 − 300 = 780.
    const ScreenRect managed{1920, 0, 1200, 1920}, visible{0, 30, 1920, 1050};
    struct Case {
        ScreenRect window;
        std::optional<ScreenPoint> origin;
    };
    // A window whose centre is not on the managed screen returns nothing. That covers centre x
    // 1900 on the main screen, centre y 1925 below the screen, and centre x 3120 at its right
    // edge. Centre 3119 still counts and maps to x 1189.
    const Case cases[] = {
        {{2020, 100, 400, 300}, ScreenPoint{100, 130}},
        {{1800, 100, 400, 300}, ScreenPoint{0, 130}},  // centre 2000: on the managed screen
        {{1700, 100, 400, 300}, std::nullopt},          // centre 1900: the main screen
        {{2270, 1500, 1600, 300}, ScreenPoint{320, 780}},  // kept inside the area
        {{2000, 100, 1000, 1500}, ScreenPoint{80, 30}},    // taller than the area: its top
        {{1020, -40, 3000, 2000}, ScreenPoint{0, 30}},     // larger than the area: its corner
        {{1920, 1920, 10, 10}, std::nullopt},
        {{3110, 100, 20, 20}, std::nullopt},          // centre 3120 is just off the right edge
        {{3109, 100, 20, 20}, ScreenPoint{1189, 130}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window.x);
        EXPECT_EQ(returnedWindowOrigin(c.window, managed, visible), c.origin);
    }
}
