// The sender's output as the application reads it: line assembly, the
// command rules, the log with its removals and bound, the connection summary,
// the status and pen-mode words, and decoding across reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/system/SenderLines.h"
#include "tests/app/system/RecordingSenderTarget.h"

using veltrane::app::ConnectionSummary;
using veltrane::app::kLogKeptCharacters;
using veltrane::app::kLogTrimThreshold;
using veltrane::app::kPendingLineLimit;
using veltrane::app::parseInteger;
using veltrane::app::SenderLineProcessor;
using veltrane::app::SenderTextDecoder;
using veltrane::app::withoutCommandLines;
using veltrane::testing::RecordingSenderTarget;
using Actions = std::vector<std::string>;

TEST(SenderIntegers, SignAndDigitsWithinSixtyFourBits) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    };
    // Only an optional sign followed by ASCII decimal digits is accepted, and leading zeros are
    // allowed. INT64_MIN is accepted although its magnitude is one more than INT64_MAX, and one
    // past either end gives nullopt. Any space, point, hex prefix, doubled sign or non-ASCII digit
    // is refused, as is empty text or a sign alone.
    const Case cases[] = {
        {"0", 0},
        {"+12", 12},
        {"-3", -3},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.0", std::nullopt},
        {"0x10", std::nullopt},
        {"+-1", std::nullopt},
        {"١", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseInteger(c.text), c.value);
    }
}

TEST(SenderLineRules, EachCommandLineActsAsItsRuleSays) {
    struct Case {
        const char* line;
        bool workspace;
        Actions actions;
    };
    // As the cases show, resolution lines are passed on whole, and MODE needs exactly three
    // integers, tolerating extra spaces and a plus sign. PAN, ZOOM and the second step of
    // WORKSPACE or IMAGE need the workspace query to answer true. The colour needs # and exactly
    // six hex digits in either case. The width is in tenths from 5 to 120, and tools 4 and -1 are
    // refused. A zoom too large for 64 bits does nothing.
    const Case cases[] = {
        {"TABLET_DISPLAY_RESOLUTIONS 1920x1080 2560x1600",
         false,
         {"resolutions TABLET_DISPLAY_RESOLUTIONS 1920x1080 2560x1600"}},
        {"TABLET_DISPLAY_RESOLUTIONS", false, {"resolutions TABLET_DISPLAY_RESOLUTIONS"}},
        {"TABLET_DISPLAY_MODE 2560 1600 2", false, {"mode 2560 1600 2"}},
        {"TABLET_DISPLAY_MODE  2560   1600 +2", false, {"mode 2560 1600 2"}},
        {"TABLET_DISPLAY_MODE 2560 1600", false, {}},
        {"TABLET_DISPLAY_MODE 2560 1600 2 1", false, {}},
        {"TABLET_DISPLAY_MODE 2560 1600 x", false, {}},
        {"TABLET_DISPLAY_ORIENTATION portrait", false, {"portrait"}},
        {"TABLET_DISPLAY_ORIENTATION landscape", false, {"landscape"}},
        {"TABLET_DISPLAY_ORIENTATION portrait ", false, {}},
        {"TABLET_DISPLAY_PAN 10 -20", true, {"pan 10 -20"}},
        {"TABLET_DISPLAY_PAN 10 -20", false, {}},
        {"TABLET_DISPLAY_PAN 10", true, {}},
        {"TABLET_DISPLAY_PAN 10 2.5", true, {}},
        {"TABLET_DISPLAY_WORKSPACE whiteboard", true, {"open workspace", "mode whiteboard"}},
        {"TABLET_DISPLAY_WORKSPACE whiteboard", false, {"open workspace"}},
        {"TABLET_DISPLAY_WORKSPACE pdf", true, {"open workspace", "open pdf panel"}},
        {"TABLET_DISPLAY_WORKSPACE pdf", false, {"open workspace"}},
        {"TABLET_DISPLAY_WORKSPACE pdfx", true, {}},
        {"TABLET_DISPLAY_IMAGE /tmp/a b.png", true, {"open workspace", "import /tmp/a b.png"}},
        {"TABLET_DISPLAY_IMAGE /tmp/a.png", false, {"open workspace"}},
        {"TABLET_DISPLAY_IMAGE ", true, {}},
        {"TABLET_DISPLAY_PEN_COLOR #00ff00", false, {"color 00FF00"}},
        {"TABLET_DISPLAY_PEN_COLOR #ABCDEF", false, {"color ABCDEF"}},
        {"TABLET_DISPLAY_PEN_COLOR #00ff0", false, {}},
        {"TABLET_DISPLAY_PEN_COLOR #00ff000", false, {}},
        {"TABLET_DISPLAY_PEN_COLOR 00ff00", false, {}},
        {"TABLET_DISPLAY_PEN_COLOR #-FFFFF", false, {}},
        {"TABLET_DISPLAY_PEN_COLOR #00gg00", false, {}},
        {"TABLET_DISPLAY_PEN_WIDTH 120", false, {"width 12.0"}},
        {"TABLET_DISPLAY_PEN_WIDTH 5", false, {"width 0.5"}},
        {"TABLET_DISPLAY_PEN_WIDTH 4", false, {}},
        {"TABLET_DISPLAY_PEN_WIDTH 121", false, {}},
        {"TABLET_DISPLAY_PEN_TOOL 2", false, {"tool 2"}},
        {"TABLET_DISPLAY_PEN_TOOL 4", false, {}},
        {"TABLET_DISPLAY_PEN_TOOL -1", false, {}},
        {"TABLET_DISPLAY_ERASER on", false, {"eraser on"}},
        {"TABLET_DISPLAY_ERASER off", false, {"eraser off"}},
        {"TABLET_DISPLAY_ERASER maybe", false, {}},
        {"TABLET_DISPLAY_ZOOM 250", true, {"zoom 250"}},
        {"TABLET_DISPLAY_ZOOM 250", false, {}},
        {"TABLET_DISPLAY_ZOOM 99999999999999999999", true, {}},
        // The rules read words: spaces before the first word hide nothing;
        // after a whole-line form they still count.
        {"  TABLET_DISPLAY_ERASER on", false, {"eraser on"}},
        {"TABLET_DISPLAY_ERASER on ", false, {}},
        {"   TABLET_DISPLAY_ORIENTATION portrait", false, {"portrait"}},
        {" TABLET_DISPLAY_ORIENTATION landscape ", false, {}},
        {"  TABLET_DISPLAY_WORKSPACE whiteboard", true, {"open workspace", "mode whiteboard"}},
        {"   TABLET_DISPLAY_PEN_TOOL 2", false, {"tool 2"}},
        {" TABLET_DISPLAY_PEN_COLOR #00ff00", false, {"color 00FF00"}},
        {"  TABLET_DISPLAY_PEN_WIDTH 120", false, {"width 12.0"}},
        {"  TABLET_DISPLAY_IMAGE /tmp/a b.png", true, {"open workspace", "import /tmp/a b.png"}},
        {"  TABLET_DISPLAY_MODE 2560 1600 2", false, {"mode 2560 1600 2"}},
        {"   TABLET_DISPLAY_PAN 10 -20", true, {"pan 10 -20"}},
        {" TABLET_DISPLAY_RESOLUTIONS 720:1280x720", false, {"resolutions  TABLET_DISPLAY_RESOLUTIONS 720:1280x720"}},
        {"TABLET_DISPLAY_PEN_TOOL  2", false, {}},
        {"\tTABLET_DISPLAY_PEN_TOOL 2", false, {}},
        {"x TABLET_DISPLAY_PEN_TOOL 2", false, {}},
        {"x TABLET_DISPLAY_MODE 2560 1600 2", false, {}},
        {"Hello TABLET_DISPLAY_ZOOM -40 in a line", true, {"zoom -40"}},
    };
    // Each case gets a fresh target and processor, and a line feed is appended because a line acts
    // only once it ends.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        RecordingSenderTarget target;
        target.workspace = c.workspace;
        target.pdfDocument = false;
        SenderLineProcessor processor(target, target, target);
        processor.appendLog(std::string(c.line) + "\n");
        EXPECT_EQ(target.actions, c.actions);
    }
}

TEST(SenderLineRules, AnOpenDocumentSwitchesToPDFModeInsteadOfThePanel) {
    RecordingSenderTarget target;
    // With both flags true, the pdf word switches the mode instead of opening the panel.
    target.workspace = target.pdfDocument = true;
    SenderLineProcessor processor(target, target, target);
    processor.appendLog("TABLET_DISPLAY_WORKSPACE pdf\n");
    EXPECT_EQ(target.actions, (Actions{"open workspace", "mode pdf"}));
}

TEST(SenderLineRules, ZoomsActBeforeOtherCommandsOfThePiece) {
    RecordingSenderTarget target;
    target.workspace = true;
    SenderLineProcessor processor(target, target, target);
    processor.appendLog(
        "TABLET_DISPLAY_PEN_TOOL 1\nTABLET_DISPLAY_ZOOM 5\nTABLET_DISPLAY_PAN 1 2\nTABLET_DISPLAY_ZOOM -6\n");
    // The zooms act first, in their own order, and the other commands then follow in line order:
    // tool 1 comes before pan 1 2 although the zoom 5 line sat between them.
    EXPECT_EQ(target.actions, (Actions{"zoom 5", "zoom -6", "tool 1", "pan 1 2"}));
}

TEST(SenderLineAssembly, ALineActsOnceItsLineFeedArrivesAndEveryLineEndCounts) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        Actions actions;
    };
    // A carriage return alone, U+2028 and U+0085 each end a line inside a piece. A piece ending in
    // CR LF leaves its last line waiting, and that line acts only when a later piece brings
    // another line feed.
    const Case cases[] = {
        {"split command", {"TABLET_DISPLAY_ERA", "SER on"}, {}},
        {"split then ended", {"TABLET_DISPLAY_ERA", "SER on\n"}, {"eraser on"}},
        {"line feed alone", {"TABLET_DISPLAY_PEN_TOOL 3", "\n"}, {"tool 3"}},
        {"carriage return ends a line inside",
         {"TABLET_DISPLAY_PEN_TOOL 3\rTABLET_DISPLAY_ERASER on\n"},
         {"tool 3", "eraser on"}},
        {"CR LF does not end the part", {"TABLET_DISPLAY_PEN_TOOL 3\r\n"}, {}},
        {"CR LF across pieces does not either", {"TABLET_DISPLAY_PEN_TOOL 3\r", "\n"}, {}},
        {"CR LF then a line feed",
         {"TABLET_DISPLAY_PEN_TOOL 3\r\n", "TABLET_DISPLAY_ERASER off\n"},
         {"tool 3", "eraser off"}},
        {"unicode line separators",
         {"TABLET_DISPLAY_PEN_TOOL 1\u2028TABLET_DISPLAY_PEN_TOOL 2\u0085x\n"},
         {"tool 1", "tool 2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSenderTarget target;
        SenderLineProcessor processor(target, target, target);
        for (const auto& piece : c.pieces) processor.appendLog(piece);
        EXPECT_EQ(target.actions, c.actions);
    }
}

TEST(SenderLineAssembly, AnEndlessLineIsDroppedAtTheLimitWithItsRestButLogged) {
    RecordingSenderTarget target;
    SenderLineProcessor processor(target, target, target);
    const std::string chunk(4096, 'a');
    // Twenty 4096-byte chunks make 81920 bytes with no line feed. The pending line is capped at
    // the limit, so the buffer stays bounded.
    for (int i = 0; i < 20; ++i) {
        processor.appendLog(chunk);
        ASSERT_LE(processor.pendingSize(), kPendingLineLimit);
    }
    // The end of the over-long line looks like a command but is part of it.
    processor.appendLog("TABLET_DISPLAY_MODE 1 2 3\nTABLET_DISPLAY_PEN_TOOL 2\n");
    EXPECT_EQ(target.actions, Actions{"tool 2"});
    EXPECT_EQ(processor.pendingSize(), 0u);
    // The log keeps everything: 81920 bytes plus the 26 characters of the MODE line. The PEN_TOOL
    // line, which acted, is removed from it.
    EXPECT_EQ(target.shownLog.size(), 20 * chunk.size() + 26);
    EXPECT_TRUE(target.shownLog.ends_with("aTABLET_DISPLAY_MODE 1 2 3\n"));
    processor.appendLog("TABLET_DISPLAY_ERASER on\n");
    EXPECT_EQ(target.actions, (Actions{"tool 2", "eraser on"}));
}

TEST(SenderLineAssembly, AnOverLongLineInOnePieceDoesNotActEither) {
    RecordingSenderTarget target;
    SenderLineProcessor processor(target, target, target);
    processor.appendLog("TABLET_DISPLAY_PEN_TOOL 1 " + std::string(kPendingLineLimit, 'x') +
                        "\nTABLET_DISPLAY_PEN_TOOL 2\n");
    // The line after the over-long one still acts.
    EXPECT_EQ(target.actions, Actions{"tool 2"});
}

TEST(SenderLog, CommandLinesLeaveOnlyWithTheirLineFeed) {
    struct Case {
        const char* text;
        const char* shown;
    };
    // Removal does not follow acting. A width of 121, refused by the rules, is still removed,
    // while tool 4, a one-number PAN, a five-digit colour and an empty IMAGE stay. MODE,
    // ORIENTATION and PEN_MODE lines stay even when valid. A line ended by CR LF or left unended
    // also stays.
    const Case cases[] = {
        {"Hello\nTABLET_DISPLAY_ZOOM -12\nBye\n", "Hello\nBye\n"},
        {"TABLET_DISPLAY_ZOOM 12", "TABLET_DISPLAY_ZOOM 12"},
        {"in TABLET_DISPLAY_ZOOM 3 line\n", "in TABLET_DISPLAY_ZOOM 3 line\n"},
        {"TABLET_DISPLAY_WORKSPACE pdf\nTABLET_DISPLAY_WORKSPACE whiteboard\n", ""},
        {"TABLET_DISPLAY_IMAGE /x y.png\nTABLET_DISPLAY_IMAGE \n", "TABLET_DISPLAY_IMAGE \n"},
        {"TABLET_DISPLAY_PAN -1 2\nTABLET_DISPLAY_PAN 1\n", "TABLET_DISPLAY_PAN 1\n"},
        {"TABLET_DISPLAY_PEN_COLOR #00ff00\nTABLET_DISPLAY_PEN_COLOR #00ff0\n", "TABLET_DISPLAY_PEN_COLOR #00ff0\n"},
        {"TABLET_DISPLAY_PEN_WIDTH 121\n", ""},
        {"TABLET_DISPLAY_PEN_TOOL 3\nTABLET_DISPLAY_PEN_TOOL 4\n", "TABLET_DISPLAY_PEN_TOOL 4\n"},
        {"TABLET_DISPLAY_ERASER on\nTABLET_DISPLAY_ERASER off\r\n", "TABLET_DISPLAY_ERASER off\r\n"},
        {"TABLET_DISPLAY_DISCONNECTED\nTABLET_DISPLAY_DISCONNECTED", "TABLET_DISPLAY_DISCONNECTED"},
        {"TABLET_DISPLAY_MODE 1 2 3\nTABLET_DISPLAY_ORIENTATION portrait\nTABLET_DISPLAY_PEN_MODE on\n",
         "TABLET_DISPLAY_MODE 1 2 3\nTABLET_DISPLAY_ORIENTATION portrait\nTABLET_DISPLAY_PEN_MODE on\n"},
        // One removal joins what a later one removes.
        {"TABLET_DISPLAY_PEN_TOOL 1TABLET_DISPLAY_ZOOM 5\n\n", ""},
        {"TABLET_DISPLAY_IMAGE a\u00e9\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(withoutCommandLines(c.text), c.shown);
        RecordingSenderTarget target;
        SenderLineProcessor processor(target, target, target);
        processor.appendLog(c.text);
        EXPECT_EQ(target.shownLog, c.shown);
        // withoutCommandLines and the processor must agree, both in what the target is shown and
        // in the processor's own text.
        EXPECT_EQ(processor.logText(), c.shown);
    }
}

TEST(SenderLog, SplitCommandStaysVisibleInBothPieces) {
    RecordingSenderTarget target;
    SenderLineProcessor processor(target, target, target);
    processor.appendLog("TABLET_DISPLAY_PEN_");
    processor.appendLog("TOOL 2\n");
    // The first piece was already shown before the rest arrived, so the command acts once but its
    // text cannot be taken back out of the log.
    EXPECT_EQ(target.actions, Actions{"tool 2"});
    EXPECT_EQ(target.shownLog, "TABLET_DISPLAY_PEN_TOOL 2\n");
}

TEST(SenderLog, CutToItsLastHundredThousandCharactersAboveTheBound) {
    RecordingSenderTarget target;
    SenderLineProcessor processor(target, target, target);
    // Two-byte characters: the bound counts characters, not bytes.
    const std::string line = std::string(99, 'a') + "\u00e9\n";  // 101 characters
    std::size_t characters = 0;
    // The loop fills the log to as close to the bound as whole lines allow without passing it, so
    // no cut happens yet.
    while (characters + 101 <= kLogTrimThreshold) {
        processor.appendLog(line);
        characters += 101;
    }
    EXPECT_EQ(processor.logCharacters(), characters);
    // This append crosses the bound, and the log is cut back to exactly kLogKeptCharacters,
    // counted as characters. The ready line near the end survives the cut, and the summary marks
    // the stream ready.
    processor.appendLog("VELTRANE_STREAM_READY 1\n" + line);
    EXPECT_EQ(processor.logCharacters(), kLogKeptCharacters);
    EXPECT_EQ(target.shownLog, processor.logText());
    EXPECT_TRUE(processor.logText().ends_with("VELTRANE_STREAM_READY 1\n" + line));
    EXPECT_TRUE(target.lastSummary.ready);
    // Whole characters are kept at the cut.
    EXPECT_NE(static_cast<unsigned char>(processor.logText()[0]) & 0xC0, 0x80);
}

TEST(SenderConnectionSummary, LastLineOfEachKindAcrossAppends) {
    RecordingSenderTarget target;
    SenderLineProcessor processor(target, target, target);
    processor.appendLog("Starting\nLocal network: connect to 10.0.0.1:5901\n");
    // Only a line that begins with the summary prefix counts; the later indented one does not
    // replace it.
    EXPECT_EQ(target.lastSummary, (ConnectionSummary{false, "Local network: connect to 10.0.0.1:5901", std::nullopt}));
    processor.appendLog("VELTRANE_STREAM_");
    EXPECT_FALSE(target.lastSummary.ready);
    // The ready line counts only once its rest arrives. An unended last line already counts, and
    // it is replaced when its rest arrives, with the CR LF stripped.
    processor.appendLog("READY port=5901\nLocal network: connect to 192.168.1.20");
    EXPECT_EQ(target.lastSummary, (ConnectionSummary{true, "Local network: connect to 192.168.1.20", std::nullopt}));
    processor.appendLog(":5901\r\nUSB cable: adb reverse\n  Local network: indented\n");
    EXPECT_EQ(target.lastSummary,
              (ConnectionSummary{true, "Local network: connect to 192.168.1.20:5901", "USB cable: adb reverse"}));
    processor.clearLog();
    processor.appendLog("x\n");
    // After clearLog and a new append, every field is back to empty.
    EXPECT_EQ(target.lastSummary, ConnectionSummary{});
}

TEST(SenderConnectionSummary, LinesCutFromTheLogNoLongerCount) {
    RecordingSenderTarget target;
    SenderLineProcessor processor(target, target, target);
    processor.appendLog("VELTRANE_STREAM_READY\nUSB cable: connect to usb\n");
    const std::string filler = std::string(99, 'x') + "\n";
    // Up to the bound the lines stay; past it the cut takes them.
    while (processor.logCharacters() + filler.size() <= kLogTrimThreshold) processor.appendLog(filler);
    EXPECT_EQ(target.lastSummary, (ConnectionSummary{true, std::nullopt, "USB cable: connect to usb"}));
    // Crossing the bound cuts off the ready and USB lines. Ready goes back to false, USB to none,
    // and only the new local line remains.
    processor.appendLog("Local network: connect to 10.0.0.9:5901\n" + filler);
    EXPECT_EQ(target.lastSummary, (ConnectionSummary{false, "Local network: connect to 10.0.0.9:5901", std::nullopt}));
    // A line cut so that what is left begins like a summary line counts.
    processor.clearLog();
    // This text is the bound minus 10 characters in all. The USB words sit mid-line, so they do
    // not count yet.
    const std::string longLine = std::string(kLogTrimThreshold - 30, 'y') + "USB cable: cut here\n";
    processor.appendLog(longLine);
    EXPECT_FALSE(target.lastSummary.usbLine);  // inside a line, not at its start
    // The cut lands right before "USB cable:".
    processor.appendLog(std::string(kLogKeptCharacters - 21, 'z') + "\n");
    EXPECT_EQ(processor.logCharacters(), kLogKeptCharacters);
    EXPECT_TRUE(processor.logText().starts_with("USB cable: cut here\n"));
    EXPECT_EQ(target.lastSummary.usbLine, "USB cable: cut here");
}

TEST(SenderConnectionSummary, ValueAfterTheLastConnectToTrimmed) {
    // The value is the text after the last "connect to", trimmed of spaces and tabs. A line
    // without that phrase is trimmed whole.
    EXPECT_EQ(veltrane::app::connectionValue("Local network: connect to 192.168.1.20:5901"), "192.168.1.20:5901");
    EXPECT_EQ(veltrane::app::connectionValue("Local network: connect to a, or connect to \tb \t"), "b");
    EXPECT_EQ(veltrane::app::connectionValue("  USB cable: plug in\t"), "USB cable: plug in");
}

TEST(SenderStatusWords, FirstMatchingStatusThenPenMode) {
    struct Case {
        const char* text;
        Actions actions;
    };
    // The cases with both phrases show only connected, although capture comes first in the text,
    // and "Streaming to tablet" without " at" counts as nothing. The pen-mode word acts without a
    // line end: auto and on both turn ink on, the last occurrence wins, and an unknown word does
    // nothing. The status is reported before the pen mode.
    const Case cases[] = {
        {"Streaming to tablet at 10.0.0.2\n", {"tablet connected"}},
        {"Capture active: 60 fps\n", {"capture active"}},
        {"Tablet disconnected from 10.0.0.2\n", {"tablet disconnected"}},
        {"Capture active: x\nStreaming to tablet at y\n", {"tablet connected"}},
        {"Streaming to tablet", {}},
        {"TABLET_DISPLAY_PEN_MODE auto", {"ink on"}},
        {"TABLET_DISPLAY_PEN_MODE on\n", {"ink on"}},
        {"TABLET_DISPLAY_PEN_MODE on TABLET_DISPLAY_PEN_MODE off", {"ink off"}},
        {"TABLET_DISPLAY_PEN_MODE maybe", {}},
        {"Tablet disconnected from z TABLET_DISPLAY_PEN_MODE off", {"tablet disconnected", "ink off"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        RecordingSenderTarget target;
        SenderLineProcessor processor(target, target, target);
        processor.appendLog(c.text);
        EXPECT_EQ(target.actions, c.actions);
    }
}

TEST(SenderTextDecoding, CharactersSplitAcrossReadsArriveWholeAndBadBytesAreMarked) {
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::string text;
    };
    // Incomplete UTF-8 sequences are held between decode calls until they complete. An invalid
    // byte becomes U+FFFD. finish marks each byte of an unfinished tail, so two bytes of a
    // three-byte character give two replacement characters.
    const Case cases[] = {
        {"split inside é", {"caf\xC3", "\xA9\n"}, "caf\u00e9\n"},
        {"split inside a four-byte character", {"\xF0\x9F", "\x98", "\x80!"}, "\U0001F600!"},
        {"invalid byte",
         {"a\xFF"
          "b"},
         "a\uFFFDb"},
        {"cut at the end", {"a\xE2\x82"}, "a\uFFFD\uFFFD"},
        {"lone continuation", {"\x80", "x"}, "\uFFFDx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SenderTextDecoder decoder;
        std::string text;
        for (const auto& read : c.reads) text += decoder.decode(read);
        text += decoder.finish();
        EXPECT_EQ(text, c.text);
    }
}
