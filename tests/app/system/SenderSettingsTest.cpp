// What the sender is started with and what its display listing gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/system/SenderSettings.h"

using namespace veltrane::app;
using Strings = std::vector<std::string>;
using Message = ListingOutcome::Message;

// Each row gives the port text, the value portForRuntime must return, and the value portForStart
// must return. For the runtime value, empty, non-numeric or space-led text falls back to 5901, and
// numbers are clamped into 0–65535: "70000" gives 65535 and "-3" gives 0. The start value exists
// only for a number from 1 to 65535, and a leading plus is accepted, so "0" and "-3" give nothing.
TEST(SenderPort, RuntimeGetsAClampedDefaultStartNeedsAValidPort) {
    struct Case {
        const char* text;
        int runtime;
        std::optional<int> start;
    };
    const Case cases[] = {
        {"5901", 5901, 5901},        {"", 5901, std::nullopt},
        {"abc", 5901, std::nullopt}, {"70000", 65535, std::nullopt},
        {"-3", 0, std::nullopt},     {"0", 0, std::nullopt},
        {"+65535", 65535, 65535},    {"1", 1, 1},
        {" 80", 5901, std::nullopt},
    };
    for (const auto& c : cases) {
        // The trace names the input text, so a failure points to the row among the nine that
        // broke.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(portForRuntime(c.text), c.runtime);
        EXPECT_EQ(portForStart(c.text), c.start);
    }
}

// framesPerSecondFromTitle accepts only a bare number, so a unit after it gives nothing.
// qualityFromTitle reads the number before the dash and ignores the spaces around it. It gives 5
// for an empty or blank title and nothing when the title starts with a word.
TEST(SenderPopupTitles, NumbersFromTheTitles) {
    EXPECT_EQ(framesPerSecondFromTitle("60"), 60);
    EXPECT_EQ(framesPerSecondFromTitle(""), std::nullopt);
    EXPECT_EQ(framesPerSecondFromTitle("60 fps"), std::nullopt);
    EXPECT_EQ(qualityFromTitle("8 — Low bandwidth"), 8);
    EXPECT_EQ(qualityFromTitle("  3   — Sharp"), 3);
    EXPECT_EQ(qualityFromTitle(""), 5);
    EXPECT_EQ(qualityFromTitle("   "), 5);
    EXPECT_EQ(qualityFromTitle("Retina 2"), std::nullopt);
}

// The expected order is the five value pairs, then the profile flags in a fixed order, then the
// grants file and the parent pid last. A flag that is false adds no argument at all. shortEdge is
// passed as "--height".
TEST(SenderCommandLine, PairsThenProfileFlagsThenGrantsAndParent) {
    SenderStreamSettings settings{.displayNumber = 2,
                                  .port = 5901,
                                  .framesPerSecond = 60,
                                  .shortEdge = 1080,
                                  .quality = 2,
                                  .grantsFile = "/d/Connection/stream-grants.json",
                                  .parentPid = 42};
    const Strings plain{"--display",    "2",  "--port",          "5901",
                        "--fps",        "60", "--height",        "1080",
                        "--quality",    "2",  "--stream-grants", "/d/Connection/stream-grants.json",
                        "--parent-pid", "42"};
    EXPECT_EQ(senderArguments(settings), plain);
    // The chained assignment turns on all four profile flags at once. "--lan-profile" is the only
    // flag that carries a value ("optimized").
    settings.lanProfileOptimized = settings.retinaV2 = settings.hevc = settings.tiledHEVC = true;
    const Strings flagged{"--display",
                          "2",
                          "--port",
                          "5901",
                          "--fps",
                          "60",
                          "--height",
                          "1080",
                          "--quality",
                          "2",
                          "--lan-profile",
                          "optimized",
                          "--retina-v2",
                          "--hevc",
                          "--tiled-hevc",
                          "--stream-grants",
                          "/d/Connection/stream-grants.json",
                          "--parent-pid",
                          "42"};
    EXPECT_EQ(senderArguments(settings), flagged);
    settings.lanProfileOptimized = settings.retinaV2 = settings.tiledHEVC = false;
    const auto hevcOnly = senderArguments(settings);
    // Only hevc is left on, so index 10 comes right after the ten strings of the five value pairs.
    // It must be "--hevc", which shows that a flag's position does not depend on the flags before
    // it being on.
    EXPECT_EQ(Strings(hevcOnly.begin() + 10, hevcOnly.begin() + 11), Strings{"--hevc"});
}

// The five base entries appear in every case. The helper paths join the resource directory with
// fixed names. The managed entries appear only when streamedDisplay equals managedDisplayNumber.
// The "listing" case sets a managed number and id but streams nothing, and gets no extras.
TEST(SenderEnvironment, HelpersAlwaysManagedEntriesOnlyForTheManagedDisplay) {
    using Entries = std::vector<std::pair<std::string, std::string>>;
    const Entries base{
        {"PATH", "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
        {"PYTHONUNBUFFERED", "1"},
        {"TABLET_CAPTURE_HELPER", "/r/Halvorn"},
        {"TABLET_CAPTURE_HELPER_RIGHT", "/r/HalvornRight"},
        {"TABLET_AUDIO_HELPER", "/r/Brennick"},
    };
    struct Case {
        const char* name;
        SenderEnvironmentInputs inputs;
        Entries extra;
    };
    const Case cases[] = {
        {"listing", {.resourceDirectory = "/r", .managedDisplayNumber = 3, .managedDisplayID = 7}, {}},
        {"other display", {.resourceDirectory = "/r", .streamedDisplay = 1, .managedDisplayNumber = 3}, {}},
        {"managed",
         {.resourceDirectory = "/r", .streamedDisplay = 3, .managedDisplayNumber = 3, .managedDisplayID = 7},
         {{"TABLET_DISPLAY_MANAGED", "1"}, {"TABLET_DISPLAY_ID", "7"}}},
        {"managed without id",
         {.resourceDirectory = "/r", .streamedDisplay = 3, .managedDisplayNumber = 3},
         {{"TABLET_DISPLAY_MANAGED", "1"}}},
        {"import folder", {.resourceDirectory = "/r", .importDirectory = "/run/i"}, {{"TABLET_IMPORT_DIR", "/run/i"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The extras are appended after the base, so the comparison also fixes the order of the
        // entries, not just their set.
        Entries expected = base;
        expected.insert(expected.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(senderEnvironmentEntries(c.inputs), expected);
    }
}

// parseDisplays needs the number at the very start of a line, and a minus sign may lead it. The
// colon may be followed by no space. The label is rebuilt as "N: name" with one space, and the
// spaces and tabs around the name are trimmed. Form feed and U+2028 also split lines. "9999999999"
// is dropped, being too large for an int. Duplicates stay in order.
TEST(DisplayListing, NumberColonNameLinesOnly) {
    struct Case {
        const char* name;
        const char* output;
        std::vector<DisplayEntry> entries;
    };
    const Case cases[] = {
        {"two lines", "1: Built-in\n2: Side\n", {{1, "1: Built-in"}, {2, "2: Side"}}},
        {"windows line ends", "1: Built-in\r\n2: Side\r\n", {{1, "1: Built-in"}, {2, "2: Side"}}},
        {"no space after the colon", "3:Main", {{3, "3: Main"}}},
        {"colons in the name, tabs trimmed", "+4:\t a:b \t\n", {{4, "4: a:b"}}},
        {"space before the number", " 1: x\n", {}},
        {"not a number", "one: x\nx\n:5\n1.5: y\n", {}},
        {"duplicates kept, other text ignored",
         "Listing…\n-1: a\n-1: a\f9999999999: big\u20282: b",
         {{-1, "-1: a"}, {-1, "-1: a"}, {2, "2: b"}}},
        {"empty name", "7:", {{7, "7: "}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole vectors are compared, so the count, the order and every label must match.
        EXPECT_EQ(parseDisplays(c.output), c.entries);
    }
}

// In the cases shown, a nonzero status gives listingFailed with index -1. An empty listing gives
// noDisplays, and both of these ask for the output to be logged. When the virtual display is
// ready, the managed number is the last entry's number (2, or 1 with one entry). The sender starts
// where a start was pending and either two displays and a ready virtual display, or an unavailable
// virtual display. It does not start for a single display that is still being made.
TEST(DisplayListing, OutcomeOfAFinishedListing) {
    const std::vector<DisplayEntry> two{{1, "1: a"}, {2, "2: b"}}, one{{1, "1: a"}};
    struct Case {
        const char* name;
        std::vector<DisplayEntry> entries;
        int status;
        ListingContext context;
        std::optional<int> managed;
        int selected;
        Message message;
        bool start;
        bool log;
    };
    const Case cases[] = {
        {"managed display ready, start waited",
         two,
         0,
         {.virtualDisplayReady = true, .startWasPending = true},
         2,
         1,
         Message::managedDisplayReady,
         true,
         false},
        {"managed display ready, nothing waited",
         two,
         0,
         {.virtualDisplayReady = true},
         2,
         1,
         Message::managedDisplayReady,
         false,
         false},
        {"no virtual display",
         two,
         0,
         {.startWasPending = true},
         std::nullopt,
         1,
         Message::lastDisplaySelected,
         false,
         false},
        {"virtual display cannot be made",
         two,
         0,
         {.startWasPending = true, .virtualDisplayUnavailable = true},
         std::nullopt,
         1,
         Message::lastDisplaySelected,
         true,
         false},
        {"one display while it starts",
         one,
         0,
         {.virtualDisplayReady = true, .startWasPending = true},
         1,
         0,
         Message::oneDisplay,
         false,
         false},
        {"one display, none can be made",
         one,
         0,
         {.startWasPending = true, .virtualDisplayUnavailable = true},
         std::nullopt,
         0,
         Message::oneDisplay,
         true,
         false},
        {"failed",
         {},
         -1,
         {.startWasPending = true, .virtualDisplayUnavailable = true},
         std::nullopt,
         -1,
         Message::listingFailed,
         false,
         true},
        {"none found", {}, 0, {.virtualDisplayReady = true}, std::nullopt, -1, Message::noDisplays, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = listingOutcome(c.entries, c.status, c.context);
        // outcome.numbers has one element for each parsed entry, in every case including the empty
        // ones.
        EXPECT_EQ(outcome.numbers.size(), c.entries.size());
        EXPECT_EQ(outcome.managedDisplayNumber, c.managed);
        EXPECT_EQ(outcome.selectedIndex, c.selected);
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_EQ(outcome.startSender, c.start);
        EXPECT_EQ(outcome.appendOutputToLog, c.log);
    }
}
