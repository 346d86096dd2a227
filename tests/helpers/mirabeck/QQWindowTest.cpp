#include "helpers/mirabeck/QQWindow.h"

#include <gtest/gtest.h>

#include "tests/support/FakeAccessibilityTree.h"

using namespace veltrane;
using namespace veltrane::mirabeck;
using veltrane::testing::FakeAccessibilityTree;
using veltrane::testing::fakeElement;

TEST(QQParseSong, FindsTitleAndArtistByTheLabelRows) {
    // Each text with the title and artist it should yield, or nullopt when no song is found.
    struct Case {
        const char* text;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    // Full-width and ASCII colons both work, and spaces, newlines and dash separators around
    // values are trimmed, yet a hyphen inside a value stays, as "A-B" shows. An empty artist is
    // accepted but an empty title makes a label row fail, so the three-row case falls through to
    // the 歌名/歌手 row and yields 真 and Y.
    const Case cases[] = {
        {"歌曲名：晴天 - 歌手名：周杰伦", std::pair{"晴天", "周杰伦"}},
        {"歌曲名:晴天 - 歌手名:周杰伦", std::pair{"晴天", "周杰伦"}},
        {"  歌名：晴天—  歌手：  周杰伦 \n", std::pair{"晴天", "周杰伦"}},
        {"歌曲名：晴天", std::nullopt},
        {"歌名：晴天 歌手：", std::pair{"晴天", ""}},
        {"歌曲名：— 歌手名：某人", std::nullopt},  // row 1 trims to empty; rows 2 and 3 do not match
        {"歌曲名：– - — 歌手名：X 歌名：真 歌手：Y", std::pair{"真", "Y"}},
        {"歌手名：A 歌曲名：T", std::nullopt},  // the artist label must follow the title label
        {"Play", std::nullopt},
        {"", std::nullopt},
        {"歌曲名：A-B - 歌手名：C", std::pair{"A-B", "C"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto song = qqParseSong(c.text);
        // Checked before dereferencing; as an ASSERT it ends the test at the first case whose
        // presence differs.
        ASSERT_EQ(song.has_value(), c.expected.has_value());
        if (!song) continue;
        EXPECT_EQ(song->title, c.expected->first);
        EXPECT_EQ(song->artist, c.expected->second);
    }
}

namespace {

constexpr std::int32_t kPid = 321;

// Members are built in declaration order, so tree and now exist before reader takes the tree and a
// clock that reads now; moving now is the only way time passes for the reader.
struct QQWindowRig {
    FakeAccessibilityTree tree;
    double now = 100;
    QQWindowReader reader{tree, [this] { return now; }};

    // One window whose children are `before`, then the bar with `controls`.
    void window(std::vector<std::string> controls, std::vector<std::string> before = {}, bool withBar = true) {
        accessibility::ElementList bar;
        for (const auto& d : controls) bar.push_back(fakeElement(d));
        accessibility::ElementList children;
        for (const auto& d : before) children.push_back(fakeElement(d));
        if (withBar) children.push_back(fakeElement("播放控制栏", bar));
        // The running entry and the window share kPid; each call replaces the window, so a test
        // can change what the reader sees between snapshots.
        tree.running[std::string(kQQMusicBundleId)] = {kPid};
        tree.windows[kPid] = {fakeElement(std::nullopt, children)};
    }
};

}  // namespace

TEST(QQWindowReader, ReadsTheControlBar) {
    struct Case {
        const char* name;
        std::vector<std::string> controls;
        std::vector<std::string> before;
        std::optional<QQReading> expected;
    };
    // Only 暂停 or 播放 after trimming, or English Play, set the state, while Pause alone gives
    // nothing and 播放模式 is skipped though it starts with 播放. The last such control wins, and a song
    // in the bar beats the first one among the window's other children.
    const Case cases[] = {
        {"pause control: playing",
         {"上一首", "暂停", "下一首", "歌曲名：T - 歌手名：A"},
         {},
         QQReading{"T", "A", true, true}},
        {"play control: paused", {"上一首", "播放", "下一首"}, {}, QQReading{std::nullopt, std::nullopt, false, true}},
        {"only English pause: nothing", {"Pause"}, {}, std::nullopt},
        {"English play counts", {" Play "}, {}, QQReading{std::nullopt, std::nullopt, false, true}},
        {"a play-mode control is skipped", {"播放模式", "暂停"}, {}, QQReading{std::nullopt, std::nullopt, true, true}},
        {"only a play-mode control: nothing", {"播放模式"}, {}, std::nullopt},
        {"the last play or pause control decides",
         {"暂停", "播放"},
         {},
         QQReading{std::nullopt, std::nullopt, false, true}},
        {"the window's song when the bar has none",
         {"暂停"},
         {"歌曲名：W - 歌手名：V", "歌曲名：X - 歌手名：Y"},
         QQReading{"W", "V", true, true}},
        {"the bar's song before the window's",
         {"暂停", "歌曲名：B - 歌手名：C"},
         {"歌曲名：W - 歌手名：V"},
         QQReading{"B", "C", true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig per case, so no reading kept from an earlier case can be reused.
        QQWindowRig rig;
        rig.window(c.controls, c.before);
        const auto reading = rig.reader.qqAXSnapshot();
        ASSERT_EQ(reading.has_value(), c.expected.has_value());
        if (!reading) continue;
        EXPECT_EQ(reading->title, c.expected->title);
        EXPECT_EQ(reading->artist, c.expected->artist);
        EXPECT_EQ(reading->playing, c.expected->playing);
        EXPECT_TRUE(reading->sawPlay);
    }
}

TEST(QQWindowReader, ReusesFreshReadingsAndStandsInBriefly) {
    QQWindowRig rig;
    rig.window({"暂停", "歌曲名：T - 歌手名：A"});
    ASSERT_TRUE(rig.reader.qqAXSnapshot());
    // The fake tree's request count shows whether the next snapshot touched the tree at all.
    const int requests = rig.tree.requests;
    rig.now += 0.1;
    ASSERT_TRUE(rig.reader.qqAXSnapshot());
    EXPECT_EQ(rig.tree.requests, requests) << "a reading 0.1 s old is reused";

    // The bar disappears: the last reading stands in while it is recent.
    rig.window({}, {"其他"}, false);
    // With the bar gone and only an unrelated child, reading afresh finds nothing, so the earlier
    // reading of T stands in.
    rig.now += 0.2;
    auto standIn = rig.reader.qqAXSnapshot();
    ASSERT_TRUE(standIn);
    EXPECT_EQ(standIn->title, "T");
    // Three more seconds make the kept reading too old to stand in.
    rig.now += 3.0;
    EXPECT_FALSE(rig.reader.qqAXSnapshot()) << "a reading seconds old no longer stands in";

    // Not running: absent and forgotten; running again reads afresh.
    rig.tree.running.clear();
    rig.now += 0.01;
    EXPECT_FALSE(rig.reader.qqAXSnapshot());
    // Title U and the paused state can only come from this new bar, not from the reading of T kept
    // earlier.
    rig.window({"播放", "歌曲名：U - 歌手名：B"});
    rig.now += 0.01;
    auto fresh = rig.reader.qqAXSnapshot();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->title, "U");
    EXPECT_FALSE(fresh->playing);
}

TEST(QQWindowReader, AttributesOfAnotherTypeReadAsMissing) {
    FakeAccessibilityTree tree;
    auto element = fakeElement(std::nullopt, {fakeElement("x")});
    // The description now holds an element list, so reading it as a string must give nullopt.
    element->description = accessibility::AttributeValue{accessibility::ElementList{}};
    EXPECT_EQ(axStr(tree, element, "AXDescription"), std::nullopt);
    // The children attribute holds the one child given to fakeElement; an attribute holding a
    // string, or a null element, gives an empty list.
    EXPECT_EQ(axKids(tree, element, "AXChildren").size(), 1u);
    EXPECT_TRUE(axKids(tree, fakeElement("leaf"), "AXDescription").empty());
    EXPECT_TRUE(axKids(tree, nullptr, "AXChildren").empty());
}
