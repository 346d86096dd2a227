/*
 * Checks the fakes that AdapterSet::fake() assembles. A fresh set holds consistent canned values,
 * and each recording fake starts empty and logs its calls. Each call builds a separate set, while
 * copies share their shared_ptr slots. The tests also cover the clamping, not-found and
 * change-notification rules of the volume, brightness, media, launcher and network fakes. as<>
 * downcasts a slot to its fake type, and EXPECT_NOT_FOUND requires a DeckError equal to notFound.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "ControlDeckCore/adapters/AdapterSet.h"
#include "ControlDeckCore/adapters/FakeAppLauncher.h"
#include "ControlDeckCore/adapters/FakeBrightnessAdapter.h"
#include "ControlDeckCore/adapters/FakeClipboard.h"
#include "ControlDeckCore/adapters/FakeLinks.h"
#include "ControlDeckCore/adapters/FakeLock.h"
#include "ControlDeckCore/adapters/FakeMediaAdapter.h"
#include "ControlDeckCore/adapters/FakeNetworkSampler.h"
#include "ControlDeckCore/adapters/FakeNotifier.h"
#include "ControlDeckCore/adapters/FakeScreenshot.h"
#include "ControlDeckCore/adapters/FakeShortcuts.h"
#include "ControlDeckCore/adapters/FakeSystemSampler.h"
#include "ControlDeckCore/adapters/FakeVolumeAdapter.h"
#include "ControlDeckCore/shared/DeckError.h"

using namespace veltrane::deck;
using veltrane::lyrics::LyricsLine;
using veltrane::lyrics::LyricsSnapshot;

namespace {

template <class Fake, class Protocol>
std::shared_ptr<Fake> as(const std::shared_ptr<Protocol>& slot) {
    // A slot holding another type casts to null; EXPECT_TRUE records the failure and the empty
    // pointer is still returned.
    auto fake = std::dynamic_pointer_cast<Fake>(slot);
    EXPECT_TRUE(fake);
    return fake;
}

bool isNotFound(const DeckError& error) { return error == DeckError::notFound(); }

// The inner catch checks the code and rethrows, so EXPECT_THROW still sees a DeckError. Any other
// exception type, or no throw, fails the check.
#define EXPECT_NOT_FOUND(statement) \
    EXPECT_THROW(                   \
        try { statement; } catch (const DeckError& e) { \
            EXPECT_TRUE(isNotFound(e)) << e.code();     \
            throw;                                      \
        },                                              \
        DeckError)

struct VolumeFixture : ::testing::Test {
    FakeVolumeAdapter volume;
    int changes = 0;
    // Counts every onChange call; tests reset changes to 0 to measure one step at a time.
    void SetUp() override { volume.setOnChange([this] { ++changes; }); }
};

}  // namespace

// What a dashboard relies on from a fresh Fake set, whatever the canned values.
TEST(FakeAdapterSet, StartsInAStateADashboardCanShow) {
    auto set = AdapterSet::fake();

    // One current output, and the overall volume is its volume.
    const std::vector<AudioOutput> outputs = set.volume->outputs();
    ASSERT_GE(outputs.size(), 2u) << "switching outputs needs a second one";
    const auto current = std::count_if(outputs.begin(), outputs.end(), [](const AudioOutput& o) { return o.current; });
    EXPECT_EQ(current, 1);
    for (const AudioOutput& output : outputs) {
        SCOPED_TRACE(output.id);
        EXPECT_FALSE(output.id.empty() || output.name.empty());
        EXPECT_TRUE(output.volume >= 0 && output.volume <= 1);
        if (output.current) {
            // Exact equality: the overall volume is the current output's stored level.
            EXPECT_EQ(output.volume, set.volume->volume());
        }
    }
    EXPECT_FALSE(set.volume->isMuted());

    // One built-in display among at least two, each level in range.
    const std::vector<DisplayOutput> displays = set.brightness->displays();
    ASSERT_GE(displays.size(), 2u);
    EXPECT_EQ(std::count_if(displays.begin(), displays.end(), [](const DisplayOutput& d) { return d.builtin; }), 1);
    for (const DisplayOutput& display : displays) EXPECT_TRUE(display.brightness >= 0 && display.brightness <= 1);

    // A paused track with a coherent position and synced lyrics in time order.
    auto& media = *set.media;
    EXPECT_TRUE(media.available());
    EXPECT_TRUE(media.title() && media.artist() && media.album() && media.source());
    EXPECT_FALSE(media.isPlaying());
    EXPECT_TRUE(media.elapsedKnown());
    EXPECT_GT(media.duration(), 0.0);
    EXPECT_TRUE(media.elapsed() >= 0 && media.elapsed() <= media.duration());
    EXPECT_EQ(media.playbackRate(), 1.0);
    EXPECT_EQ(media.artworkPNG(), std::nullopt);
    const std::optional<LyricsSnapshot> lyrics = media.lyrics();
    ASSERT_TRUE(lyrics);
    EXPECT_TRUE(lyrics->synced);
    ASSERT_GE(lyrics->lines.size(), 2u);
    EXPECT_TRUE(std::is_sorted(lyrics->lines.begin(), lyrics->lines.end(),
                               [](const LyricsLine& a, const LyricsLine& b) { return a.time < b.time; }));
    EXPECT_EQ(media.karaokeLine(), std::nullopt);
    EXPECT_TRUE(media.likeSupported());
    EXPECT_EQ(media.liked(), false);
    EXPECT_FALSE(media.onChange());
    EXPECT_FALSE(media.onLyricClock());

    // Applications with distinct ids and no icons; fractions in range; an
    // empty clipboard and an unlocked screen.
    const std::vector<AppRecord> apps = set.apps->listApplications();
    ASSERT_FALSE(apps.empty());
    std::set<std::string> ids;
    for (const AppRecord& app : apps) {
        EXPECT_TRUE(ids.insert(app.bundleId).second) << app.bundleId;
        EXPECT_FALSE(app.name.empty() || app.path.empty());
        EXPECT_EQ(set.apps->iconPNG(app.bundleId), std::nullopt);
    }
    const SystemSample sample = set.system->sample();
    // A missing battery counts as 0, which lies inside the range.
    for (double fraction : {sample.cpu, sample.memory, sample.battery.value_or(0)})
        EXPECT_TRUE(fraction >= 0 && fraction <= 1) << fraction;
    EXPECT_GT(sample.uptime, 0.0);
    const NetworkSample network = set.network->sample(8741, true);
    ASSERT_TRUE(network.ip);
    // The address list must be exactly the one ip that the sample reports.
    EXPECT_EQ(set.network->ipv4Addresses(), std::vector<std::string>{*network.ip});
    EXPECT_EQ(set.clipboard->readString(), "");
    EXPECT_FALSE(as<FakeLock>(set.lock)->locked);
}

TEST(FakeAdapterSet, RecordersStartEmptyAndRecordCalls) {
    auto set = AdapterSet::fake();
    auto screenshot = as<FakeScreenshot>(set.screenshot);
    auto shortcuts = as<FakeShortcuts>(set.shortcuts);
    auto links = as<FakeLinks>(set.links);
    auto notifier = as<FakeNotifier>(set.notifier);
    auto apps = as<FakeAppLauncher>(set.apps);
    EXPECT_TRUE(screenshot->shots.empty() && shortcuts->ran.empty() && links->urls.empty() && links->paths.empty() &&
                notifier->finished.empty() && apps->opened.empty());

    // capture returns eight fixed bytes and records its argument in shots.
    EXPECT_EQ(set.screenshot->capture("window"), std::string("\x89\x50\x4E\x47\x0D\x0A\x1A\x0A", 8));
    set.screenshot->capture("screen");
    set.lock->lock();
    set.clipboard->writeString("copied");
    set.shortcuts->run("Morning");
    // Arguments are recorded verbatim, even ones that are not a URL or an existing path.
    set.links->openURL("not a url");
    set.links->openPath("/nowhere");
    set.notifier->timerFinished("T1", "Tea");
    // Both the name and the bundle id of a canned application are accepted, and each is logged as
    // given.
    set.apps->open("Safari");
    set.apps->open("com.apple.Safari");

    EXPECT_THAT(screenshot->shots, ::testing::ElementsAre("window", "screen"));
    EXPECT_TRUE(as<FakeLock>(set.lock)->locked);
    EXPECT_EQ(set.clipboard->readString(), "copied");
    EXPECT_THAT(shortcuts->ran, ::testing::ElementsAre("Morning"));
    EXPECT_THAT(links->urls, ::testing::ElementsAre("not a url"));
    EXPECT_THAT(links->paths, ::testing::ElementsAre("/nowhere"));
    EXPECT_THAT(notifier->finished, ::testing::ElementsAre(std::pair<std::string, std::string>("T1", "Tea")));
    EXPECT_THAT(apps->opened, ::testing::ElementsAre("Safari", "com.apple.Safari"));
}

TEST(FakeAdapterSet, EachCallBuildsNewObjects) {
    auto first = AdapterSet::fake();
    auto second = AdapterSet::fake();
    // Distinct pointers first, then distinct state: changes to the first set must not show in the
    // second, whose volume stays at the canned 0.72.
    EXPECT_NE(first.volume, second.volume);
    EXPECT_NE(first.media, second.media);
    EXPECT_NE(first.notifier, second.notifier);

    first.volume->setVolume(0.1);
    first.media->playPause();
    first.shortcuts->run("x");
    first.clipboard->writeString("y");
    EXPECT_EQ(second.volume->volume(), 0.72);
    EXPECT_FALSE(second.media->isPlaying());
    EXPECT_TRUE(as<FakeShortcuts>(second.shortcuts)->ran.empty());
    EXPECT_EQ(second.clipboard->readString(), "");
}

TEST(FakeAdapterSet, ReplacingOneSlotKeepsTheOthersAndCopiesShare) {
    auto set = AdapterSet::fake();
    // Copying an AdapterSet copies its shared_ptrs, so both sets use the same adapters until a
    // slot is reassigned.
    auto copy = set;
    auto media = set.media;
    set.volume = std::make_shared<FakeVolumeAdapter>();
    EXPECT_NE(set.volume, copy.volume);
    EXPECT_EQ(set.media, media);
    EXPECT_EQ(set.media, copy.media);
    EXPECT_EQ(set.brightness, copy.brightness);
}

TEST(FakeAdapterSet, UnknownIdsThrowNotFoundAndChangeNothing) {
    auto set = AdapterSet::fake();
    int changes = 0;
    set.volume->setOnChange([&] { ++changes; });

    EXPECT_NOT_FOUND(set.volume->selectOutput("hdmi"));
    EXPECT_NOT_FOUND(set.volume->setVolume(0.2, std::optional<std::string>("hdmi")));
    EXPECT_NOT_FOUND(set.brightness->setBrightness(0.1, "missing"));
    // Names match exactly: the lowercase name and the name with ".app" both miss.
    EXPECT_NOT_FOUND(set.apps->open("safari"));
    EXPECT_NOT_FOUND(set.apps->open("Safari.app"));
    FakeBrightnessAdapter noDisplays;
    // With an empty display list, even the default id misses.
    noDisplays.items.clear();
    EXPECT_NOT_FOUND(noDisplays.setBrightness(0.5, "built-in"));

    // Failed calls fire no onChange and leave the levels, the current output, the displays and the
    // launch log as they were.
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(set.volume->volume(), 0.72);
    EXPECT_TRUE(set.volume->outputs()[0].current);
    EXPECT_EQ(set.brightness->displays(), FakeBrightnessAdapter{}.items);
    EXPECT_TRUE(as<FakeAppLauncher>(set.apps)->opened.empty());
}

TEST_F(VolumeFixture, SetVolumeClampsAndUnmutes) {
    struct Row {
        bool mutedBefore;
        double level;
        double stored;
        bool mutedAfter;
        int changes;
    };
    // Columns: muted before, requested level, stored level, muted after, onChange calls. A level
    // above zero also unmutes, firing twice even when already unmuted. A level of zero, or one
    // clamped to zero, keeps the mute state and fires once. Example: {true, -3} clamps to 0.0,
    // stays muted and fires once; NaN is stored as 0.0 in the same way.
    const Row rows[] = {
        {true, 0.5, 0.5, false, 2},  {true, 0.0, 0.0, true, 1},  {false, 0.0, 0.0, false, 1},
        {false, 0.4, 0.4, false, 2}, {false, 1.7, 1.0, false, 2}, {true, -3, 0.0, true, 1},
        {true, std::nan(""), 0.0, true, 1},
    };
    for (const auto& row : rows) {
        volume.setMuted(row.mutedBefore);
        changes = 0;
        volume.setVolume(row.level);
        EXPECT_EQ(volume.volume(), row.stored) << row.level;
        EXPECT_EQ(volume.isMuted(), row.mutedAfter) << row.level;
        EXPECT_EQ(changes, row.changes) << row.level;
    }
}

TEST_F(VolumeFixture, SetVolumeOnADeviceSelectsItFirst) {
    // Reselecting the current output still notifies, and the level makes it 2. An empty id neither
    // throws nor differs, adding two more calls.
    volume.setVolume(0.3, std::optional<std::string>("speakers"));
    EXPECT_EQ(changes, 2);
    volume.setVolume(0.3, std::optional<std::string>(""));
    EXPECT_EQ(changes, 4);

    changes = 0;
    // Switching to another output costs three calls, one more than reselecting the current one.
    volume.setVolume(0.3, std::optional<std::string>("headphones"));
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(volume.outputs(), (std::vector<AudioOutput>{{"speakers", "Mac Speakers", 0.3, false, false},
                                                          {"headphones", "Headphones", 0.35, false, true}}));
    EXPECT_EQ(volume.outputId(), "headphones");
}

TEST_F(VolumeFixture, AssignmentsAndMuteCallOnChangeOnce) {
    volume.assignVolume(1.5);  // a plain assignment is not clamped
    EXPECT_EQ(volume.volume(), 1.5);
    volume.setMuted(true);
    EXPECT_TRUE(volume.outputs()[0].muted);
    volume.selectOutput("speakers");
    // The assignment, the mute and reselecting the current output fire once each.
    EXPECT_EQ(changes, 3);
}

TEST(FakeVolumeAdapter, WorksWithoutOnChange) {
    FakeVolumeAdapter volume;
    // With no onChange set, the change still applies.
    volume.setVolume(0.2, std::optional<std::string>("headphones"));
    EXPECT_EQ(volume.volume(), 0.2);
}

TEST(FakeBrightnessAdapter, ClampsTheLevelOfTheNamedDisplay) {
    FakeBrightnessAdapter brightness;
    // Each named display clamps on its own to 0..1: the built-in one at index 0 and the external
    // one at index 1.
    brightness.setBrightness(2.0, "external");
    brightness.setBrightness(-1, "built-in");
    EXPECT_EQ(brightness.displays()[0].brightness, 0.0);
    EXPECT_EQ(brightness.displays()[1].brightness, 1.0);
}

TEST(FakeMediaAdapter, OperationsChangeTheModelAndCallOnChange) {
    FakeMediaAdapter media;
    int changes = 0;
    media.setOnChange([&] { ++changes; });
    bool lyricClockCalled = false;
    media.setOnLyricClock([&](const veltrane::lyrics::LyricClockTick&) { lyricClockCalled = true; });

    media.playPause();
    EXPECT_TRUE(media.isPlaying());
    media.playPause();
    EXPECT_FALSE(media.isPlaying());
    media.nextTrack();
    media.previousTrack();
    media.refresh();
    // Next and previous leave the canned title in place, and the five calls produce four
    // notifications.
    EXPECT_EQ(media.title(), FakeMediaAdapter::Fields{}.title);
    EXPECT_EQ(changes, 4);

    // setLiked(nullopt) toggles and setLiked(true) sets. An unknown liked counts as false, so the
    // toggle makes it true; changes rises from 4 to 8 over these steps.
    media.setLiked(std::nullopt);
    EXPECT_EQ(media.liked(), true);
    media.setLiked(std::nullopt);
    EXPECT_EQ(media.liked(), false);
    media.setLiked(true);
    EXPECT_EQ(media.liked(), true);
    media.fields.modify([](auto& f) { f.liked = std::nullopt; });
    media.setLiked(std::nullopt);  // unknown counts as not liked
    EXPECT_EQ(media.liked(), true);
    EXPECT_EQ(changes, 8);
    EXPECT_FALSE(lyricClockCalled);
}

TEST(FakeMediaAdapter, SeekClampsToTheTrack) {
    struct Row {
        double duration;
        double position;
        double stored;
    };
    // Positions clamp to 0..duration. A zero duration sets no upper bound, and NaN is stored as 0.
    // Example: duration 200 with seek 500 gives 200; duration 0 with seek 500 keeps 500.
    const Row rows[] = {{200, -5, 0}, {200, 500, 200}, {200, 33.5, 33.5}, {0, 500, 500}, {200, std::nan(""), 0}};
    for (const auto& row : rows) {
        FakeMediaAdapter media;
        // Elapsed starts unknown with a default Date as its capture time, so the checks below show
        // that seek itself marks it known and stamps the current time.
        media.fields.modify([&](auto& f) {
            f.duration = row.duration;
            f.elapsedKnown = false;
            f.elapsedCapturedAt = Date{};
        });
        int changes = 0;
        media.setOnChange([&] { ++changes; });
        auto before = std::chrono::system_clock::now();
        media.seek(row.position);
        EXPECT_EQ(media.elapsed(), row.stored) << row.position;
        EXPECT_TRUE(media.elapsedKnown());
        EXPECT_GE(media.elapsedCapturedAt(), before);
        EXPECT_EQ(changes, 1);
    }
}

TEST(FakeAppLauncher, TakesItsListAtConstruction) {
    // A launcher given its own list knows only that list; the default canned applications are not
    // included.
    FakeAppLauncher launcher({{"org.example.Edit", "Edit", "/opt/Edit.app"}});
    launcher.open("Edit");
    EXPECT_THAT(launcher.opened, ::testing::ElementsAre("Edit"));
    EXPECT_NOT_FOUND(launcher.open("Safari"));
}

TEST(FakeNetworkSampler, CarriesThePortAndListeningFlagBack) {
    FakeNetworkSampler network;
    network.ip = std::nullopt;
    // Clearing ip yields a sample without one; the other fields are the fake's fixed values plus
    // the port and flag passed in.
    EXPECT_EQ(network.sample(0, false), (NetworkSample{"Wi-Fi", std::nullopt, true, false, false, 0}));
    // The largest port, 65535, comes back unchanged.
    EXPECT_EQ(network.sample(65535, true).port, 65535);
}
