/*
 * Checks the volume adapter against a scripted audio system and a scripted pactl. The audio system
 * holds two devices: speakers, the default at 0.6, and headphones at 0.3. The adapter's command
 * runner calls the scripted pactl when a device refuses a write. make() wires the runner to record
 * each command before ScriptedPactl answers it, the logger to collect lines, and the change
 * callback to a counter. The runner and logger share one mutex, so the test can read the records
 * while the adapter may still be calling them. The cases cover reading and clamping levels, when
 * pactl is used and when its answer counts, setter errors, listeners, and refreshes racing writes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <stdexcept>

#include "ControlDeckCore/adapters/MacVolumeAdapter.h"
#include "ControlDeckCore/shared/DeckError.h"
#include "tests/ControlDeckCore/adapters/ScriptedAudioSystem.h"
#include "tests/support/Eventually.h"

using namespace veltrane::deck;
using veltrane::audio::DeviceID;
using veltrane::audio::Property;
using veltrane::testing::eventually;
using veltrane::testing::ScriptedAudioSystem;
using Device = ScriptedAudioSystem::Device;

namespace {

// Device numbers for the speakers and headphones; a device without a uid is listed under its
// number.
constexpr DeviceID kSpeakers = 7, kHeadphones = 9;

// Builds a device whose main level and both channels share one level; nullopt makes all three
// unreadable.
Device device(std::string uid, std::string name, std::optional<float> level) {
    Device d;
    d.uid = std::move(uid);
    d.name = std::move(name);
    d.main = d.channel1 = d.channel2 = level;
    return d;
}

// One recorded run of the command runner: program path, arguments, and the time it was given.
struct Command {
    std::string path;
    std::vector<std::string> arguments;
    double timeout;
};

// pactl as the adapter's fallback meets it: a sink's level and mute that its
// changes set and its reads print as pactl does.
struct ScriptedPactl {
    std::optional<std::string> failure;  // every run fails so
    bool timesOut = false;               // every run is ended by its deadline
    bool applies = true;                 // a change it reports done shows in a read
    // The level as pactl prints it, percent sign included; set-sink-volume stores its last
    // argument here verbatim.
    std::string level = "60%";
    bool muted = false;

    // A timeout or failure is answered before anything else. A leading --server= argument is
    // dropped so the verb comes first. Set verbs change the state only when applies is true, get
    // verbs print the state in pactl's format, and any other verb returns an empty result.
    MacVolumeAdapter::CommandResult run(std::vector<std::string> args) {
        if (timesOut) return {"/usr/bin/pactl: no answer within its time", true, {}};
        if (failure) return {failure, false, {}};
        if (!args.empty() && args[0].starts_with("--server=")) args.erase(args.begin());
        const std::string verb = args.at(0);
        if (verb == "set-sink-volume" && applies) level = args.back();
        if (verb == "set-sink-mute" && applies) muted = args.back() == "1";
        if (verb == "get-sink-volume")
            return {std::nullopt, false,
                    "Volume: front-left: 39322 /  " + level + " / -13.31 dB,   front-right: 39322 /  " + level +
                        " / -13.31 dB\n        balance 0.00\n"};
        if (verb == "get-sink-mute") return {std::nullopt, false, muted ? "Mute: yes\n" : "Mute: no\n"};
        return {};
    }
};

class MacVolumeAdapterTest : public ::testing::Test {
protected:
    // Speakers read 0.6 and headphones 0.3 on the main level and both channels, with speakers as
    // the default.
    MacVolumeAdapterTest() {
        audio->setDevice(kSpeakers, device("speakers", "Speakers", 0.6f));
        audio->setDevice(kHeadphones, device("headphones", "Headphones", 0.3f));
        audio->setDefault(kSpeakers);
    }

    // Every lambda captures the fixture's shared_ptrs by copy, so they stay valid for as long as
    // the adapter keeps the runner, logger and callback.
    std::shared_ptr<MacVolumeAdapter> make(double poll = MacVolumeAdapter::kPollInterval) {
        auto adapter = MacVolumeAdapter::create(
            audio,
            [commands = commands, pactl = pactl, mutex = commandMutex](
                const std::string& path, const std::vector<std::string>& args, double timeout) {
                std::lock_guard lock(*mutex);
                commands->push_back({path, args, timeout});
                return pactl->run(args);
            },
            poll, DeckLogger([lines = logLines, mutex = commandMutex](const std::string& line) {
                std::lock_guard lock(*mutex);
                lines->push_back(line);
            }));
        adapter->setOnChange([count = changes] { ++*count; });
        return adapter;
    }

    // Copies are taken under the mutex, so a test can inspect them while the adapter may still be
    // running commands or logging.
    std::vector<Command> ranCommands() const {
        std::lock_guard lock(*commandMutex);
        return *commands;
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(*commandMutex);
        return *logLines;
    }
    // Makes every fallback command fail with `failure` (or succeed with none).
    void failCommands(std::optional<std::string> failure) {
        std::lock_guard lock(*commandMutex);
        pactl->failure = std::move(failure);
    }
    // Edits the scripted pactl under the same mutex the runner takes, so an edit never lands in
    // the middle of a run.
    template <class Edit>
    void editPactl(Edit edit) {
        std::lock_guard lock(*commandMutex);
        edit(*pactl);
    }

    static std::optional<AudioOutput> find(const std::vector<AudioOutput>& outputs, const std::string& id) {
        for (const auto& o : outputs)
            if (o.id == id) return o;
        return std::nullopt;
    }

    std::shared_ptr<ScriptedAudioSystem> audio = std::make_shared<ScriptedAudioSystem>();
    std::shared_ptr<std::vector<Command>> commands = std::make_shared<std::vector<Command>>();
    std::shared_ptr<ScriptedPactl> pactl = std::make_shared<ScriptedPactl>();
    std::shared_ptr<std::vector<std::string>> logLines = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::mutex> commandMutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::atomic<int>> changes = std::make_shared<std::atomic<int>>(0);
};

TEST_F(MacVolumeAdapterTest, ReadsTheMainVolumeUnlessTheChannelsDisagree) {
    struct Case {
        const char* name;
        std::optional<float> main, channel1, channel2;
        double expected;
    };
    // The main level is used while the channels' mean stays within 0.02 of it. In the first case,
    // 0.51 and 0.53 average 0.52, just 0.02 away, so 0.50 stands. At 0.60 the mean is 0.10 away,
    // so it wins. A negative main level counts as unreadable, giving the mean of 0.40 and 0.20,
    // which is 0.30. With one channel that channel is used, and with nothing readable the level is
    // 0.5.
    const Case cases[] = {
        {"channels' mean within 0.02", 0.50f, 0.51f, 0.53f, 0.50},
        {"channels further away", 0.50f, 0.60f, 0.60f, 0.60},
        {"only channel 2", std::nullopt, std::nullopt, 0.70f, 0.70},
        {"only channel 1", std::nullopt, 0.30f, std::nullopt, 0.30},
        {"only the main volume", 0.45f, std::nullopt, std::nullopt, 0.45},
        {"negative main volume", -1.0f, 0.40f, 0.20f, 0.30},
        {"nothing readable: the last known level", std::nullopt, std::nullopt, std::nullopt, 0.5},
    };
    for (const auto& c : cases) {
        audio->editDevice(kSpeakers, [&](Device& d) {
            d.main = c.main;
            d.channel1 = c.channel1;
            d.channel2 = c.channel2;
        });
        // A new adapter is made per case, so each reading comes from its first refresh and not
        // from a cached level.
        auto adapter = make();
        auto speakers = find(adapter->outputs(), "speakers");
        ASSERT_TRUE(speakers) << c.name;
        EXPECT_NEAR(speakers->volume, c.expected, 1e-6) << c.name;
        EXPECT_NEAR(adapter->volume(), c.expected, 1e-6) << c.name;
    }
}

// With nothing readable, the default output falls back to level 0.5 and another output to 0.0,
// both unmuted, and an empty name is listed as "Output".
TEST_F(MacVolumeAdapterTest, UnreadableValuesFallBackByRole) {
    for (DeviceID id : {kSpeakers, kHeadphones})
        audio->editDevice(id, [](Device& d) { d.main = d.channel1 = d.channel2 = std::nullopt, d.muted = std::nullopt; });
    audio->editDevice(kHeadphones, [](Device& d) { d.name = ""; });
    auto adapter = make();
    auto outputs = adapter->outputs();
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0], (AudioOutput{"speakers", "Speakers", 0.5, false, true}));
    EXPECT_EQ(outputs[1], (AudioOutput{"headphones", "Output", 0.0, false, false}));
}

TEST_F(MacVolumeAdapterTest, ListsTheDefaultOutputEvenWhenItCannotPlay) {
    constexpr DeviceID kMicrophone = 3;
    // A device with no uid and no channels is still listed because it is the default, after the
    // two playable outputs.
    Device microphone = device("", "Mic", std::nullopt);
    microphone.channels = 0;
    microphone.main = 0.8f;
    microphone.muted = true;
    audio->setDevice(kMicrophone, microphone);
    audio->setDefault(kMicrophone);
    auto adapter = make();
    auto outputs = adapter->outputs();
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_EQ(outputs[0].id, "speakers");
    EXPECT_EQ(outputs[1].id, "headphones");
    // No uid: the device number stands in.
    EXPECT_EQ(outputs[2], (AudioOutput{"3", "Mic", 0.8f, true, true}));
    // Neither playable output is current, and isMuted follows the microphone's mute.
    EXPECT_FALSE(outputs[0].current || outputs[1].current);
    EXPECT_TRUE(adapter->isMuted());
}

TEST_F(MacVolumeAdapterTest, IdenticalRefreshesAnnounceOnce) {
    auto adapter = make();
    adapter->refreshCache(true);
    adapter->refreshCache(true);
    // The poll may have run too: with nothing changed it announces nothing more.
    EXPECT_EQ(*changes, 1);
    // Changing only a non-default output's level makes the next refresh announce once more;
    // repeating the refresh adds nothing.
    audio->editDevice(kHeadphones, [](Device& d) { d.main = d.channel1 = d.channel2 = 0.9f; });
    adapter->refreshCache(true);
    EXPECT_EQ(*changes, 2) << "another output's volume is a change";
    adapter->refreshCache(true);
    EXPECT_EQ(*changes, 2);
}

TEST_F(MacVolumeAdapterTest, RefusedDefaultVolumeFallsBackToPactl) {
    // The speakers refuse writes, so changes to the default output go through pactl; setServer
    // makes each command start with --server= and that address.
    audio->editDevice(kSpeakers, [](Device& d) { d.refusesWrites = true; });
    audio->setServer("unix:/run/a/native");
    auto adapter = make();
    int before = *changes;
    // 0.404 becomes "40%" in the set command, and a get-sink-volume follows to read it back;
    // ScriptedPactl then prints 40%, which confirms the change.
    adapter->setVolume(0.404);
    EXPECT_GE(*changes - before, 1);
    auto ran = ranCommands();
    ASSERT_EQ(ran.size(), 2u) << "the change, then the level read back";
    EXPECT_EQ(ran[0].path, "/usr/bin/pactl");
    EXPECT_EQ(ran[0].arguments,
              (std::vector<std::string>{"--server=unix:/run/a/native", "set-sink-volume", "@DEFAULT_SINK@", "40%"}));
    EXPECT_EQ(ran[1].arguments,
              (std::vector<std::string>{"--server=unix:/run/a/native", "get-sink-volume", "@DEFAULT_SINK@"}));
    // Each run gets what is left of the change's time, at most 2 s.
    for (const Command& command : ran) {
        EXPECT_LE(command.timeout, 2.0);
        EXPECT_GT(command.timeout, 0.0);
    }

    // Without a server address the arguments start with the verb. The mute change, the empty id
    // and the named default "speakers" each take two runs, set then get, bringing the total from
    // two to eight.
    audio->setServer(std::nullopt);
    adapter->setMuted(true);
    adapter->setVolume(0.5, std::optional<std::string>(""));  // empty id: the default output
    ran = ranCommands();
    ASSERT_EQ(ran.size(), 6u);
    EXPECT_EQ(ran[2].arguments, (std::vector<std::string>{"set-sink-mute", "@DEFAULT_SINK@", "1"}));
    EXPECT_EQ(ran[3].arguments, (std::vector<std::string>{"get-sink-mute", "@DEFAULT_SINK@"}));
    EXPECT_EQ(ran[4].arguments, (std::vector<std::string>{"set-sink-volume", "@DEFAULT_SINK@", "50%"}));
    adapter->setVolume(0.7, std::optional<std::string>("speakers"));  // named default output
    ASSERT_EQ(ranCommands().size(), 8u);
    // The confirmed values stand until a refresh reads what the device says.
    adapter->refreshCache(true);
    EXPECT_FLOAT_EQ(adapter->volume(), 0.6f);
    EXPECT_FALSE(adapter->isMuted());
}

// pactl's word is not enough: a fallback ended by its deadline (pactl then
// still exits 0) or whose level does not read back is no change.
TEST_F(MacVolumeAdapterTest, AFallbackTheServerDidNotConfirmThrows) {
    audio->editDevice(kSpeakers, [](Device& d) { d.refusesWrites = true; });
    struct Case {
        const char* name;
        std::function<void(ScriptedPactl&)> pactl;
        const char* volumeMessage;
        const char* muteMessage;
        std::size_t runs;  // per change
    };
    // A timeout stops after the single set run. An unapplied change runs set and then get, and its
    // message quotes only the first line of the reading, without the balance line or trailing
    // newline.
    const Case cases[] = {
        {"ended by its deadline", [](ScriptedPactl& p) { p.timesOut = true; },
         "No sound server answers (Timeout), so the volume was not changed.",
         "No sound server answers (Timeout), so the mute state was not changed.", 1},
        {"done, but the server shows no change", [](ScriptedPactl& p) { p.applies = false; },
         "The sound server did not change the volume (it reads back \"Volume: front-left: 39322 /  60% / -13.31 dB,   "
         "front-right: 39322 /  60% / -13.31 dB\").",
         "The sound server did not change the mute state (it reads back \"Mute: no\").", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh ScriptedPactl and then applies its own setting.
        editPactl([&](ScriptedPactl& p) { p = ScriptedPactl(); c.pactl(p); });
        // The hour-long poll leaves only the forced refreshes to run.
        auto adapter = make(3600);
        adapter->refreshCache(true);
        const int before = *changes;
        const std::size_t ranBefore = ranCommands().size();
        const std::pair<const char*, std::function<void()>> attempts[] = {
            {c.volumeMessage, [&] { adapter->setVolume(0.2); }},
            {c.volumeMessage, [&] { adapter->setVolume(0.3, std::optional<std::string>("speakers")); }},
            {c.muteMessage, [&] { adapter->setMuted(true); }},
        };
        for (const auto& [message, attempt] : attempts) {
            try {
                attempt();
                ADD_FAILURE() << "an unconfirmed change did not throw";
            } catch (const DeckError& error) {
                ADD_FAILURE() << "a DeckError (" << error.code() << ") is not an unexpected failure";
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), message);
            }
        }
        // Three attempts, each taking the case's runs: 3 for a timeout and 6 for an unapplied
        // change. The setVolume naming "speakers" takes the same fallback as the default output.
        EXPECT_EQ(ranCommands().size() - ranBefore, 3 * c.runs);
        EXPECT_FLOAT_EQ(adapter->volume(), 0.6f) << "the level the device reported stands";
        EXPECT_FALSE(adapter->isMuted());
        adapter->refreshCache(true);
        EXPECT_EQ(*changes, before) << "nothing changed, so nothing is announced";
    }
}

// The real runner: a program ended by the deadline counts as timed out even
// when it exits 0 on the signal, as pactl does.
TEST(MacVolumeAdapterShellRunner, ADeadlineIsAFailureWhateverTheStatus) {
    const auto run = MacVolumeAdapter::shellRunner();
    // The shell traps TERM and INT, echoes, and exits 0, but never finishes on its own, so the 0.3
    // s deadline ends it and the result must count as timed out and failed despite status 0.
    const MacVolumeAdapter::CommandResult ended =
        run("/bin/sh", {"-c", "trap 'echo Got SIGINT, exiting.; exit 0' TERM INT; while :; do sleep 0.05; done"}, 0.3);
    EXPECT_TRUE(ended.timedOut);
    EXPECT_TRUE(ended.failure);
    // The output comes back without echo's trailing newline.
    const MacVolumeAdapter::CommandResult done = run("/bin/sh", {"-c", "echo 'Mute: yes'"}, 5.0);
    EXPECT_FALSE(done.failure) << *done.failure;
    EXPECT_FALSE(done.timedOut);
    EXPECT_EQ(done.output, "Mute: yes");
    // A non-zero exit turns stderr into the failure, prefixed with the program path.
    const MacVolumeAdapter::CommandResult failed = run("/bin/sh", {"-c", "echo 'Connection refused' >&2; exit 1"}, 5.0);
    EXPECT_EQ(failed.failure, std::optional<std::string>("/bin/sh: Connection refused"));
    EXPECT_FALSE(failed.timedOut);
}

// A change nobody applied is an error, not a level the state would show.
TEST_F(MacVolumeAdapterTest, AChangeNeitherTheServerNorPactlAppliedThrows) {
    audio->editDevice(kSpeakers, [](Device& d) { d.refusesWrites = true; });
    // Every pactl run fails with this text and the speakers refuse writes, so no path can apply a
    // change.
    failCommands("/usr/bin/pactl: Connection failure: Connection refused");
    struct Case {
        const char* name;
        std::optional<std::string> unreachable;
        const char* volumeMessage;
        const char* muteMessage;
    };
    // When the audio system reports the server unreachable, the message names that reason; when
    // the server answers but the change fails, the message quotes pactl's failure instead.
    const Case cases[] = {
        {"no server answers", "Connection refused",
         "No sound server answers (Connection refused), so the volume was not changed.",
         "No sound server answers (Connection refused), so the mute state was not changed."},
        {"the server answers but refuses", std::nullopt,
         "The sound server did not change the volume (/usr/bin/pactl: Connection failure: Connection refused).",
         "The sound server did not change the mute state (/usr/bin/pactl: Connection failure: Connection refused)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        audio->setUnreachable(c.unreachable);
        auto adapter = make(3600);
        adapter->refreshCache(true);
        const int before = *changes;
        const double volume = adapter->volume();
        const bool muted = adapter->isMuted();
        const std::pair<const char*, std::function<void()>> attempts[] = {
            {c.volumeMessage, [&] { adapter->setVolume(0.2); }},
            {c.volumeMessage, [&] { adapter->setVolume(0.3, std::optional<std::string>("")); }},
            {c.volumeMessage, [&] { adapter->setVolume(0.4, std::optional<std::string>("speakers")); }},
            {c.muteMessage, [&] { adapter->setMuted(!muted); }},
        };
        for (const auto& [message, attempt] : attempts) {
            try {
                attempt();
                ADD_FAILURE() << "did not throw";
            } catch (const DeckError& error) {
                ADD_FAILURE() << "a DeckError (" << error.code() << ") is not an unexpected failure";
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), message);
            }
        }
        EXPECT_EQ(adapter->volume(), volume);
        EXPECT_EQ(adapter->isMuted(), muted);
        adapter->refreshCache(true);
        EXPECT_EQ(*changes, before) << "nothing changed, so nothing is announced";
    }
    // Eight runs in all: four attempts in each of the two cases, one failing run each, since a
    // failed set leaves nothing to read back.
    EXPECT_EQ(ranCommands().size(), 8u) << "pactl was tried each time";
}

TEST_F(MacVolumeAdapterTest, TheServerGoingAndComingBackIsSaidOnceEach) {
    auto adapter = make(3600);
    // The log stays silent while the server answers from the start.
    EXPECT_TRUE(lines().empty()) << "a server that answers from the start is not news";
    audio->setUnreachable("Connection terminated");
    failCommands("pactl failed");
    audio->editDevice(kSpeakers, [](Device& d) { d.refusesWrites = true; });
    // Three rounds of unreachable refreshes and failing setters log the loss once only.
    for (int i = 0; i < 3; ++i) {
        adapter->refreshCache(true);
        EXPECT_THROW(adapter->setVolume(0.1), std::runtime_error);
    }
    EXPECT_EQ(lines(), (std::vector<std::string>{"[deck] no sound server answers (Connection terminated); volume and "
                                                 "mute commands fail until one does"}));
    audio->setUnreachable(std::nullopt);
    audio->editDevice(kSpeakers, [](Device& d) { d.refusesWrites = false; });
    // Once the server is reachable again, two refreshes and a successful write add just one
    // "answers again" line.
    adapter->refreshCache(true);
    adapter->refreshCache(true);
    adapter->setVolume(0.1);
    auto said = lines();
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[1], "[deck] the sound server answers again");
}

TEST_F(MacVolumeAdapterTest, NoServerAtTheStartIsSaid) {
    // A server unreachable at creation is logged at once, in the same words as one lost later.
    audio->setUnreachable("Connection refused");
    auto adapter = make(3600);
    EXPECT_EQ(lines(), (std::vector<std::string>{"[deck] no sound server answers (Connection refused); volume and "
                                                 "mute commands fail until one does"}));
}

TEST_F(MacVolumeAdapterTest, AcceptedWritesRunNoScript) {
    auto adapter = make();
    // Writes the devices accept go straight to the audio system, so no command runs. Setting the
    // headphones leaves the adapter's volume at the default's 0.25.
    adapter->setVolume(0.25);
    adapter->setMuted(true);
    adapter->setVolume(0.75, std::optional<std::string>("headphones"));
    EXPECT_TRUE(ranCommands().empty());
    EXPECT_FLOAT_EQ(audio->mainVolume(kSpeakers).value(), 0.25f);
    EXPECT_EQ(audio->mute(kSpeakers), true);
    EXPECT_FLOAT_EQ(audio->mainVolume(kHeadphones).value(), 0.75f);
    // Another device's level is not the default output's.
    EXPECT_FLOAT_EQ(adapter->volume(), 0.25f);
    adapter->refreshCache(true);
    EXPECT_NEAR(find(adapter->outputs(), "headphones")->volume, 0.75, 1e-6);
}

TEST_F(MacVolumeAdapterTest, LevelsAreClamped) {
    auto adapter = make();
    struct Case {
        double level;
        float written;
    };
    // Levels above 1 become 1, levels below 0 become 0, and NaN becomes 0; in-range levels are
    // written as given.
    const Case cases[] = {{1.7, 1.0f}, {-0.2, 0.0f}, {std::numeric_limits<double>::quiet_NaN(), 0.0f}, {0.33, 0.33f}};
    for (const auto& c : cases) {
        adapter->setVolume(c.level);
        EXPECT_FLOAT_EQ(audio->mainVolume(kSpeakers).value(), c.written) << c.level;
        EXPECT_FLOAT_EQ(adapter->volume(), c.written) << c.level;
    }
}

TEST_F(MacVolumeAdapterTest, ARefreshThatReadBeforeAWriteDoesNotUndoIt) {
    auto adapter = make(3600);
    // The first refresh after the hook is set stops right after reading the
    // old level and mute; the write lands meanwhile; the next refresh stops on entry,
    // which is after the first one has stored what it read.
    std::promise<void> firstRead, secondRead, releaseFirst, releaseSecond;
    auto first = releaseFirst.get_future().share(), second = releaseSecond.get_future().share();
    std::atomic<int> reads{0};
    // The hook runs after each mute read of the speakers. Its first call holds the first refresh
    // after it read the old level and mute, while the test writes 0.2. Its second call holds the
    // next refresh, which runs only after the first has stored its reading.
    audio->afterMuteRead = [&, first, second](DeviceID device) {
        if (device != kSpeakers) return;
        int n = ++reads;
        if (n == 1) {
            firstRead.set_value();
            first.wait();
        } else if (n == 2) {
            secondRead.set_value();
            second.wait();
        }
    };
    // Announcing the speakers' level starts the refresh that the hook then holds.
    audio->announce(Property::mainVolume, kSpeakers);
    firstRead.get_future().wait();
    adapter->setVolume(0.2);
    releaseFirst.set_value();
    secondRead.get_future().wait();
    // The stale reading stored by the first refresh must not have replaced the written 0.2.
    EXPECT_FLOAT_EQ(adapter->volume(), 0.2f) << "the older reading replaced the written level";
    releaseSecond.set_value();
    // After release the listed level still shows 0.2, since the device itself now holds it.
    EXPECT_TRUE(eventually([&] { return find(adapter->outputs(), "speakers")->volume == 0.2f; }));
    // The hook captures locals by reference, so it is cleared before they go out of scope.
    audio->afterMuteRead = nullptr;
}

TEST_F(MacVolumeAdapterTest, ErrorsOfTheThrowingOperations) {
    audio->editDevice(kHeadphones, [](Device& d) { d.refusesWrites = true; });
    auto adapter = make();
    struct Row {
        const char* name;
        std::function<void()> action;
        DeckError expected;
    };
    // Unknown ids are notFound. A refused write on a non-default output is a permission error on
    // "Volume" and runs no pactl; only changes of the default output fall back to it.
    const Row rows[] = {
        {"select unknown", [&] { adapter->selectOutput("nope"); }, DeckError::notFound()},
        {"volume of unknown", [&] { adapter->setVolume(0.5, std::optional<std::string>("nope")); },
         DeckError::notFound()},
        {"refused level on another device", [&] { adapter->setVolume(0.5, std::optional<std::string>("headphones")); },
         DeckError::permissionDenied("Volume")},
    };
    for (const auto& row : rows) {
        try {
            row.action();
            ADD_FAILURE() << row.name << " did not throw";
        } catch (const DeckError& error) {
            EXPECT_EQ(error, row.expected) << row.name;
        }
    }
    EXPECT_TRUE(ranCommands().empty()) << "a refused level on another device runs no script";

    // A refused change of the default is a permission error on "Audio output", and the default
    // stays on the speakers.
    audio->refuseDefaultChange(true);
    try {
        adapter->selectOutput("headphones");
        ADD_FAILURE() << "a refused switch did not throw";
    } catch (const DeckError& error) {
        EXPECT_EQ(error, DeckError::permissionDenied("Audio output"));
    }
    EXPECT_EQ(audio->defaultOutput(), kSpeakers);
}

// While no server answers no output is known: naming one is the same
// failure as a change of the default output, not an unknown id.
TEST_F(MacVolumeAdapterTest, NamingAnOutputWhileNoServerAnswersFailsAsAChangeDoes) {
    auto adapter = make(3600);
    // A lost server's outputs are gone from what the system lists.
    audio->setUnreachable("Connection refused");
    // With zero channels both devices drop out of the listing, as a lost server's outputs do.
    for (DeviceID id : {kSpeakers, kHeadphones}) audio->editDevice(id, [](Device& d) { d.channels = 0; });
    adapter->refreshCache(true);
    ASSERT_FALSE(find(adapter->outputs(), "headphones"));
    // While no server answers, naming an output throws the no-server runtime_error rather than
    // notFound, and no pactl runs.
    const std::pair<const char*, std::function<void()>> attempts[] = {
        {"No sound server answers (Connection refused), so the volume was not changed.",
         [&] { adapter->setVolume(0.4, std::optional<std::string>("headphones")); }},
        {"No sound server answers (Connection refused), so the audio output was not changed.",
         [&] { adapter->selectOutput("headphones"); }},
    };
    for (const auto& [message, attempt] : attempts) {
        try {
            attempt();
            ADD_FAILURE() << message << ": did not throw";
        } catch (const DeckError& error) {
            ADD_FAILURE() << message << ": " << error.code();
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), message);
        }
    }
    EXPECT_TRUE(ranCommands().empty());
}

TEST_F(MacVolumeAdapterTest, SelectingAnOutputMovesTheListeners) {
    auto adapter = make();
    using R = ScriptedAudioSystem::Registration;
    auto registrations = audio->registrations();
    // After creation there is one listener each for the default output and for the device list,
    // both on object 0, plus one volume and one mute listener per output.
    for (const R& r : {R{Property::defaultOutput, 0}, R{Property::devices, 0}, R{Property::mainVolume, kSpeakers},
                       R{Property::mute, kSpeakers}, R{Property::mainVolume, kHeadphones}, R{Property::mute, kHeadphones}})
        EXPECT_EQ(std::count(registrations.begin(), registrations.end(), r), 1);

    int before = *changes;
    adapter->selectOutput("headphones");
    EXPECT_GE(*changes - before, 1);
    EXPECT_EQ(audio->defaultOutput(), kHeadphones);
    auto outputs = adapter->outputs();
    EXPECT_TRUE(find(outputs, "headphones")->current);
    EXPECT_FALSE(find(outputs, "speakers")->current);
    EXPECT_FLOAT_EQ(adapter->volume(), 0.3f);

    // Every output keeps its one pair of listeners; one that goes loses them.
    registrations = audio->registrations();
    for (DeviceID id : {kSpeakers, kHeadphones})
        for (Property property : {Property::mainVolume, Property::mute})
            EXPECT_EQ(std::count(registrations.begin(), registrations.end(), R{property, id}), 1);
    // An output that loses its channels leaves the listing on the next refresh, and both of its
    // listeners are removed.
    audio->editDevice(kSpeakers, [](Device& d) { d.channels = 0; });
    adapter->refreshCache(true);
    registrations = audio->registrations();
    EXPECT_EQ(std::count(registrations.begin(), registrations.end(), R{Property::mainVolume, kSpeakers}), 0);
    EXPECT_EQ(std::count(registrations.begin(), registrations.end(), R{Property::mute, kSpeakers}), 0);
}

// With the poll slowed to an hour only the listeners can bring the change.
TEST_F(MacVolumeAdapterTest, ListenersBringChangesMadeElsewhere) {
    auto adapter = make(3600);
    // Another output's level is followed as the default's is.
    audio->editDevice(kHeadphones, [](Device& d) { d.main = d.channel1 = d.channel2 = 0.15f; });
    audio->announce(Property::mainVolume, kHeadphones);
    ASSERT_TRUE(eventually([&] { return std::abs(find(adapter->outputs(), "headphones")->volume - 0.15) < 1e-6; }));

    audio->editDevice(kSpeakers, [](Device& d) { d.muted = true; });
    audio->announce(Property::mute, kSpeakers);
    ASSERT_TRUE(eventually([&] { return adapter->isMuted(); }));
    // The change is told after the cache takes it, from another queue.
    EXPECT_TRUE(eventually([&] { return *changes >= 1; }));

    // Announcing the new default makes the headphones current, and isMuted then reads their mute,
    // which is false.
    audio->setDefault(kHeadphones);
    audio->announce(Property::defaultOutput, 0);
    ASSERT_TRUE(eventually([&] { return find(adapter->outputs(), "headphones")->current; }));
    EXPECT_TRUE(eventually([&] { return !adapter->isMuted(); })) << "the headphones' own mute state";
}

TEST_F(MacVolumeAdapterTest, SettersAndRefreshesRaceSafely) {
    // The 1 ms poll keeps refreshes running while the loop writes, re-sets the callback and
    // switches outputs, and a second thread reads throughout.
    auto adapter = make(0.001);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) (void)adapter->outputs(), (void)adapter->volume(), (void)adapter->isMuted();
    });
    // The last round writes 199/200 and, since 199 is odd, unmuted. The last switch, at i = 150,
    // selects the speakers, so the final refresh must show exactly those values.
    for (int i = 0; i < 200; ++i) {
        adapter->setVolume(i / 200.0);
        adapter->setMuted(i % 2 == 0);
        adapter->setOnChange([count = changes] { ++*count; });
        if (i % 50 == 0) adapter->selectOutput(i % 100 == 0 ? "headphones" : "speakers");
    }
    stop = true;
    reader.join();
    adapter->refreshCache(true);
    EXPECT_FALSE(adapter->isMuted());
    EXPECT_NEAR(adapter->volume(), 199 / 200.0, 1e-6);
}

}  // namespace
