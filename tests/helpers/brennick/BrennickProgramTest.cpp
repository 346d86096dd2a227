#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "helpers/brennick/Brennick.h"
#include "platform/audio/PulseStreamMonitor.h"
#include "platform/audio/TapRecord.h"
#include "platform/process/Shell.h"
#include "platform/system/ProcessStart.h"
#include "platform/x11/WindowList.h"
#include "platform/x11/X11Connection.h"
#include "tests/helpers/brennick/AudioRig.h"
#include "tests/support/Eventually.h"
#include "tests/support/SanitizerNotes.h"

using veltrane::testing::AudioRig;
using veltrane::testing::eventually;
using veltrane::testing::HelperProcess;
using veltrane::testing::toneLevel;
namespace x11 = veltrane::x11;

namespace {

constexpr const char* kTapNotice =
    "Core Audio app tap active for 2 processes; tablet-display apps are muted locally while streamed";
constexpr const char* kOneTapNotice =
    "Core Audio app tap active for 1 processes; tablet-display apps are muted locally while streamed";
constexpr double kPresent = 0.03;  // the tones play at 1/8 of full scale
constexpr double kAbsent = 0.005;

using Samples = std::vector<std::int16_t>;

// Tones that one stretch of sound must carry, and tones it must not.
struct Levels {
    std::vector<int> present;
    std::vector<int> absent;
    bool heardIn(const Samples& samples) const {
        return std::all_of(present.begin(), present.end(), [&](int f) { return toneLevel(samples, f) > kPresent; }) &&
               std::all_of(absent.begin(), absent.end(), [&](int f) { return toneLevel(samples, f) < kAbsent; });
    }
};

std::string describeLevels(const Samples& samples) {
    std::ostringstream text;
    text << samples.size() << " frames;";
    for (int frequency : {440, 550, 660, 880, 1000}) text << " " << frequency << " Hz " << toneLevel(samples, frequency);
    return text.str();
}

std::string readText(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> filesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class BrennickProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!rig.failure().empty()) GTEST_SKIP() << rig.failure();
    }

    // 440 Hz streamed, 1000 Hz on the main output, 660 Hz of the mirroring
    // application streamed, 880 Hz from the child of a streamed window.
    void startApps() {
        streamedApp = rig.startTone(440, "org.tone.a", AudioRig::kStreamedX);
        rig.startTone(1000, "org.tone.main", AudioRig::kMainX);
        rig.startTone(660, "com.tovrik.orrisfold", AudioRig::kStreamedX + 200);
        rig.startWindowWithPlayingChild(880, AudioRig::kStreamedX + 400);
        ASSERT_TRUE(eventually([&] { return rig.sinkInputCount() == 4; }, std::chrono::seconds(20)))
            << rig.sinkInputCount() << " streams";
        waitForWindows(4);
    }

    // Only the 440 Hz window on the streamed display: for the tests of what a
    // killed helper leaves, where one stream shows it and fewer players keep
    // a loaded machine quicker.
    void startStreamedApp() {
        streamedApp = rig.startTone(440, "org.tone.a", AudioRig::kStreamedX);
        ASSERT_TRUE(eventually([&] { return rig.sinkInputCount() == 1; }, std::chrono::seconds(20)))
            << rig.sinkInputCount() << " streams";
        waitForWindows(1);
    }

    // A loaded machine may map a window well after its sound starts: wait
    // until `count` windows stand on the root with their owners known.
    void waitForWindows(std::ptrdiff_t count) {
        auto connection = x11::X11Connection::open();
        ASSERT_TRUE(connection);
        ASSERT_TRUE(eventually(
            [&] {
                auto windows = x11::listTopLevelWindows(*connection);
                if (!windows) return false;
                return std::count_if(windows->begin(), windows->end(),
                                     [](const x11::TopLevelWindow& w) { return w.ownerPID.has_value(); }) >= count;
            },
            std::chrono::seconds(20)))
            << "fewer than " << count << " windows";
    }

    std::unique_ptr<HelperProcess> startHelper() {
        auto helper = std::make_unique<HelperProcess>(
            BRENNICK_PATH, std::vector<std::string>{"--display-id", std::to_string(rig.streamedOutput())});
        EXPECT_TRUE(helper->waitForErrorLines(1)) << "no notice";
        return helper;
    }

    // Everything plays where it did before (on "speakers" unless `moved`
    // names the stream), and nothing of ours is left.
    void expectRestored(const std::map<std::string, std::string>& moved = {}) {
        for (const auto& [input, sink] : rig.sinkInputSinks()) {
            auto expected = moved.count(input) ? moved.at(input) : std::string("speakers");
            EXPECT_EQ(sink, expected) << "stream " << input;
        }
        auto left = rig.sinksAndModules();
        EXPECT_EQ(left.find("com.tovrik.orrisfold.session"), std::string::npos) << left;
        EXPECT_EQ(left.find("module-loopback"), std::string::npos) << left;
    }

    // A moved stream, a loopback just loaded or a busy machine's late start of
    // the listener can leave one stretch short of the state: listen until one
    // stretch shows every level at once (the bound only stops a broken build).
    void expectSpeakers(const Levels& levels) {
        Samples last;
        EXPECT_TRUE(eventually(
            [&] {
                last = rig.listenToSpeakers(std::chrono::milliseconds(500));
                return levels.heardIn(last);
            },
            std::chrono::seconds(30)))
            << "speakers: " << describeLevels(last);
    }
    void expectCaptured(HelperProcess& helper, const Levels& levels) {
        Samples last;
        EXPECT_TRUE(eventually(
            [&] {
                last = helper.collect(std::chrono::milliseconds(500));
                return levels.heardIn(last);
            },
            std::chrono::seconds(30)))
            << "captured: " << describeLevels(last);
    }

    std::filesystem::path recordOf(pid_t helper) { return rig.recordFolder() / (std::to_string(helper) + ".routes"); }

    // The sink a sink input plays on; empty when there is no such input.
    std::string sinkOf(const std::string& input) {
        for (const auto& [index, sink] : rig.sinkInputSinks())
            if (index == input) return sink;
        return {};
    }

    // The module index of the "headphones" sink; empty while there is none.
    std::string headphonesModule() {
        std::istringstream modules(rig.pulse().pactl({"list", "short", "modules"}).stdout);
        for (std::string line; std::getline(modules, line);)
            if (line.find("sink_name=headphones") != std::string::npos) return line.substr(0, line.find('\t'));
        return {};
    }

    AudioRig rig;
    pid_t streamedApp = 0;
};

}  // namespace

TEST_F(BrennickProgramTest, CapturesTheStreamedAppsMutesThemLocallyAndSwitches) {
    startApps();
    auto helper = startHelper();
    ASSERT_EQ(helper->errorLines(), std::vector<std::string>{kTapNotice});

    auto captured = helper->collect(std::chrono::milliseconds(2000));
    EXPECT_NEAR(static_cast<double>(captured.size()), 96000.0, 12000.0);
    expectCaptured(*helper, {{440, 880}, {1000, 660}});
    expectSpeakers({{1000, 660}, {440, 880}});

    // The characters "0" and "1" are not control bytes.
    helper->writeInput("01");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(helper->errorLines().size(), 1u);

    helper->writeInput(std::string(1, '\x01'));
    ASSERT_TRUE(helper->waitForErrorLines(2));
    EXPECT_EQ(helper->errorLines()[1], "Audio output switched to MacBook speakers");
    expectSpeakers({{440}, {}});
    // Still captured as well.
    expectCaptured(*helper, {{440}, {}});

    helper->writeInput(std::string(1, '\x00'));
    ASSERT_TRUE(helper->waitForErrorLines(3));
    EXPECT_EQ(helper->errorLines()[2], "Audio output switched to tablet");
    expectSpeakers({{1000}, {440}});

    // A new window on the display is taken within the refresh.
    rig.startTone(550, "org.tone.late", AudioRig::kStreamedX + 100);
    waitForWindows(5);
    expectCaptured(*helper, {{550}, {}});
    EXPECT_EQ(helper->packetFault(), "");

    helper->signal(SIGTERM);
    int status = helper->wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    expectRestored();
}

TEST_F(BrennickProgramTest, RunsOnIdleAfterItsInputClosesAndPutsBackWhenTheReaderGoes) {
    startApps();
    // One tapped stream plays on the other sink: it must go back there.
    std::string input = rig.sinkInputOf(streamedApp);
    ASSERT_FALSE(input.empty());
    ASSERT_EQ(rig.pulse().pactl({"move-sink-input", input, "headphones"}).status, 0);
    std::map<std::string, std::string> moved{{input, "headphones"}};
    auto helper = startHelper();
    helper->closeInput();
    auto ticks = [&] {
        std::ifstream stat("/proc/" + std::to_string(helper->pid()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string skip;
        long utime = 0, stime = 0;
        for (int i = 0; i < 11; ++i) fields >> skip;
        fields >> utime >> stime;
        return utime + stime;
    };
    long before = ticks();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // A handler spinning on end of input would take the whole second (100 ticks).
    EXPECT_LT(ticks() - before, 50);
    // And it still captures: more frames arrive (a busy machine may hold
    // them back for a while).
    const std::size_t frames = helper->framesReceived();
    EXPECT_TRUE(eventually([&] { return helper->framesReceived() > frames; }, std::chrono::seconds(20)));

    helper->closeOutput();
    int status = helper->wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGPIPE);
    expectRestored(moved);
}

TEST_F(BrennickProgramTest, ASignalWhileStartingStillPutsEverythingBack) {
    startApps();
    for (int delay : {0, 20, 50, 100, 200}) {
        SCOPED_TRACE(delay);
        HelperProcess helper(BRENNICK_PATH, {"--display-id", std::to_string(rig.streamedOutput())});
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        helper.signal(SIGTERM);
        int status = helper.wait();
        // Before its signal thread runs the default action ends it, having made nothing.
        EXPECT_TRUE((WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
                    (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM))
            << status;
        expectRestored();
    }
}

TEST_F(BrennickProgramTest, TheNextHelperUndoesOneThatWasKilled) {
    startApps();
    auto killed = startHelper();
    killed->signal(SIGKILL);
    killed->wait();
    EXPECT_NE(rig.sinksAndModules().find("com.tovrik.orrisfold.session"), std::string::npos);

    auto next = startHelper();
    EXPECT_EQ(next->errorLines(), std::vector<std::string>{kTapNotice});
    next->signal(SIGTERM);
    EXPECT_TRUE(WIFEXITED(next->wait()));
    expectRestored();
}

enum class Meanwhile { nothing, theDefaultChanges, itsSinkGoes, theStreamEnds };

struct KilledSessionCase {
    const char* name;
    const char* playedOn;
    Meanwhile meanwhile;
    const char* expected;  // none: the stream is gone
};

// The test list shows the case's name rather than its bytes.
void PrintTo(const KilledSessionCase& c, std::ostream* out) { *out << c.name; }

// One test each, so that each gets a stage of its own and a loaded machine
// runs them side by side.
class KilledSessionTest : public BrennickProgramTest, public ::testing::WithParamInterface<KilledSessionCase> {};

TEST_P(KilledSessionTest, TheNextStartPutsItsStreamBackWhereItPlayed) {
    const KilledSessionCase& c = GetParam();
    startStreamedApp();
    const std::string input = rig.sinkInputOf(streamedApp);
    ASSERT_FALSE(input.empty());
    ASSERT_EQ(rig.pulse().pactl({"move-sink-input", input, c.playedOn}).status, 0);
    auto killed = startHelper();
    ASSERT_EQ(killed->errorLines(), std::vector<std::string>{kOneTapNotice});
    const auto record = recordOf(killed->pid());
    ASSERT_EQ(rig.sessionSinks().size(), 1u);
    ASSERT_EQ(sinkOf(input), rig.sessionSinks()[0]);
    killed->signal(SIGKILL);
    killed->wait();
    ASSERT_TRUE(std::filesystem::exists(record));

    switch (c.meanwhile) {
        case Meanwhile::nothing:
            break;
        case Meanwhile::theDefaultChanges:
            ASSERT_EQ(rig.pulse().pactl({"set-default-sink", "headphones"}).status, 0);
            break;
        case Meanwhile::itsSinkGoes:
            ASSERT_FALSE(headphonesModule().empty());
            ASSERT_EQ(rig.pulse().pactl({"unload-module", headphonesModule()}).status, 0);
            break;
        case Meanwhile::theStreamEnds:
            ASSERT_EQ(::kill(streamedApp, SIGKILL), 0);
            ASSERT_TRUE(eventually([&] { return sinkOf(input).empty(); }, std::chrono::seconds(20)));
            // Its window goes when the X server has seen the client leave,
            // which a busy machine may show after the stream has gone.
            ASSERT_TRUE(eventually(
                [&] {
                    auto connection = x11::X11Connection::open();
                    auto windows = connection ? x11::listTopLevelWindows(*connection) : std::nullopt;
                    return windows && std::none_of(windows->begin(), windows->end(), [&](const x11::TopLevelWindow& w) {
                               return w.ownerPID == streamedApp;
                           });
                },
                std::chrono::seconds(20)));
            break;
    }

    auto next = startHelper();
    // With the stream gone there is nothing to tap.
    const char* notice = c.meanwhile == Meanwhile::theStreamEnds
                             ? "Core Audio app tap active for 0 processes; tablet-display apps are muted "
                               "locally while streamed"
                             : kOneTapNotice;
    EXPECT_EQ(next->errorLines(), std::vector<std::string>{notice});
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_EQ(rig.sessionSinks().size(), 1u) << rig.sinksAndModules();
    next->signal(SIGTERM);
    EXPECT_TRUE(WIFEXITED(next->wait()));
    if (c.expected) {
        EXPECT_EQ(sinkOf(input), c.expected);
    }
    EXPECT_EQ(rig.sessionSinks(), std::vector<std::string>{});
    EXPECT_EQ(rig.sinksAndModules().find("module-loopback"), std::string::npos) << rig.sinksAndModules();
    EXPECT_EQ(filesIn(rig.recordFolder()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KilledSessionTest,
    ::testing::Values(KilledSessionCase{"OnASinkTheUserChose", "headphones", Meanwhile::nothing, "headphones"},
                      KilledSessionCase{"OnTheDefaultSinkThenTheDefaultChanges", "speakers",
                                        Meanwhile::theDefaultChanges, "speakers"},
                      KilledSessionCase{"OnASinkThatGoesMeanwhile", "headphones", Meanwhile::itsSinkGoes, "speakers"},
                      KilledSessionCase{"AStreamThatEndsMeanwhile", "headphones", Meanwhile::theStreamEnds, nullptr}),
    [](const ::testing::TestParamInfo<KilledSessionCase>& info) { return std::string(info.param.name); });

TEST_F(BrennickProgramTest, KillsWhileStartingLeaveNoSinkOfOursAfterTheNextFullStart) {
    startStreamedApp();
    const std::string input = rig.sinkInputOf(streamedApp);
    ASSERT_FALSE(input.empty());
    ASSERT_EQ(rig.pulse().pactl({"move-sink-input", input, "headphones"}).status, 0);
    // Points of a start, each a state the test can see: at once; connected
    // to the server; its record written; its sink loaded; the stream moved
    // into that sink (the record names it).
    const std::function<bool(pid_t)> reached[] = {
        [](pid_t) { return true; },
        [&](pid_t pid) { return rig.isClient(pid); },
        [&](pid_t pid) { return std::filesystem::exists(recordOf(pid)); },
        [&](pid_t pid) { return rig.ownsASink(pid); },
        [&](pid_t pid) {
            std::string sink;
            auto record = readText(recordOf(pid));
            auto at = record.find("\nsink ");
            if (at != std::string::npos) sink = record.substr(at + 6, record.find('\n', at + 1) - at - 6);
            return !sink.empty() && sinkOf(input) == sink;
        },
    };
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        HelperProcess helper(BRENNICK_PATH, {"--display-id", std::to_string(rig.streamedOutput())});
        ASSERT_TRUE(eventually([&] { return reached[round % 5](helper.pid()); }, std::chrono::seconds(20)));
        helper.signal(SIGKILL);
        ASSERT_NE(helper.wait(), -1);
    }

    auto full = startHelper();
    EXPECT_EQ(full->errorLines(), std::vector<std::string>{kOneTapNotice});
    EXPECT_EQ(rig.sessionSinks().size(), 1u) << rig.sinksAndModules();
    EXPECT_EQ(filesIn(rig.recordFolder()), std::vector<std::string>{recordOf(full->pid()).filename().string()});
    full->signal(SIGTERM);
    EXPECT_TRUE(WIFEXITED(full->wait()));
    expectRestored({{input, "headphones"}});
    EXPECT_EQ(filesIn(rig.recordFolder()), std::vector<std::string>{});
}

TEST_F(BrennickProgramTest, RecordsOfAnotherServerOrMalformedOnesAreLeftAlone) {
    startStreamedApp();
    const std::string input = rig.sinkInputOf(streamedApp);
    ASSERT_FALSE(input.empty());
    ASSERT_EQ(rig.pulse().pactl({"move-sink-input", input, "headphones"}).status, 0);
    auto killed = startHelper();
    killed->signal(SIGKILL);
    killed->wait();
    std::string why;
    auto record = veltrane::audio::TapRecord::parse(readText(recordOf(killed->pid())), why);
    ASSERT_TRUE(record) << why;
    const std::uint32_t thisServer = record->server;
    auto otherServer = *record;
    otherServer.server = thisServer + 1;
    veltrane::audio::TapRecord running{::getpid(), veltrane::sys::processStartTime(::getpid()).value_or(0),
                                       thisServer, "com.tovrik.orrisfold.session.running", {}};
    veltrane::audio::TapRecord misnamed{2147480004, 1, thisServer, "com.tovrik.orrisfold.session.gone", {}};
    std::string cutShort = misnamed.format();
    cutShort.resize(cutShort.size() - 4);

    struct Case {
        const char* name;
        pid_t file;
        std::string text;
        const char* logged;  // none: nothing is said
    };
    const Case cases[] = {
        {"another server's", killed->pid(), otherServer.format(), "it was written for another sound server"},
        {"not a record", 2147480001, "hello\n", "line 1: not a session record"},
        {"cut short", 2147480002, cutShort, "it ends early (no \"end\" line)"},
        {"naming another owner", 2147480003, misnamed.format(), "it names process 2147480004 as its owner"},
        {"a running session's", ::getpid(), running.format(), nullptr},
    };
    for (const auto& c : cases) writeText(recordOf(c.file), c.text);

    HelperProcess next(BRENNICK_PATH, {"--display-id", std::to_string(rig.streamedOutput())});
    ASSERT_TRUE(eventually([&] {
        auto lines = next.errorLines();
        return std::find(lines.begin(), lines.end(), kOneTapNotice) != lines.end();
    }, std::chrono::seconds(20)));
    const auto lines = next.errorLines();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readText(recordOf(c.file)), c.text);
        const std::string about = "Session record " + recordOf(c.file).string() + " left as it is: ";
        const auto said = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line == about + (c.logged ? c.logged : "");
        });
        const auto mentioned = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(recordOf(c.file).string()) != std::string::npos;
        });
        EXPECT_EQ(said, c.logged ? 1 : 0);
        EXPECT_EQ(mentioned, c.logged ? 1 : 0);
    }
    // The killed session's sink is still undone, by the owner it names; with
    // its record unread, its stream goes to the default sink.
    EXPECT_EQ(rig.sessionSinks().size(), 1u) << rig.sinksAndModules();
    next.signal(SIGTERM);
    EXPECT_TRUE(WIFEXITED(next.wait()));
    expectRestored();
}

TEST(BrennickCommandLine, HelpDescribesIdControlBytesAndPackets) {
    const auto result = veltrane::process::Shell::run(BRENNICK_PATH, {"--help"}, 30);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(veltrane::testing::withoutSanitizerNotes(result.stderr), "");
    for (const char* part : {"--display-id", "READY", "Standard input", "0:", "1:", "big-endian", "48 kHz",
                             "little-endian", "WAV"})
        EXPECT_NE(result.stdout.find(part), std::string::npos) << part;
}

TEST(BrennickCommandLine, NamesAMissingSoundServer) {
    veltrane::testing::TempDirectory folder;
    const auto result = veltrane::process::Shell::run(
        "/usr/bin/env", {"PULSE_SERVER=unix:" + (folder.path() / "no-server").string(), BRENNICK_PATH, "--display-id", "7"},
        30);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.stdout, "");
    const std::string reason = "\nNo PulseAudio server answers: start PulseAudio (or pipewire-pulse) for this user, "
                               "or set PULSE_SERVER.\n";
    EXPECT_TRUE(result.stderr.starts_with("pa_context_connect returned ")) << result.stderr;
    EXPECT_TRUE(result.stderr.ends_with(reason)) << result.stderr;
}

TEST_F(BrennickProgramTest, AnUnknownDisplayFailsAtStart) {
    HelperProcess helper(BRENNICK_PATH, {"--display-id", "7"});
    int status = helper.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(helper.errorLines(), std::vector<std::string>{"Display 7 is not available for audio capture"});
    expectRestored();
}

TEST_F(BrennickProgramTest, WithoutAnXDisplayItSaysSoAfterTheUnknownDisplay) {
    HelperProcess helper("/usr/bin/env", {"-u", "DISPLAY", BRENNICK_PATH, "--display-id", "7"});
    int status = helper.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(helper.errorLines(), (std::vector<std::string>{"Display 7 is not available for audio capture",
                                                             "No X display: DISPLAY is not set."}));
    expectRestored();
}

TEST_F(BrennickProgramTest, TheMonitorSessionCopiesTheStreamedAppsAndLeavesThemAudible) {
    startApps();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The session writes to a copy that stays open to the end of the test
    // process: its output queue may still be writing after stop(), as it may
    // in the program, where the process ends right after.
    const int sessionOutput = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 0);
    std::vector<std::string> log;
    std::mutex logMutex;
    veltrane::brennick::SessionEnvironment environment{veltrane::brennick::makeX11DisplayWindows(),
                                                       [&](const std::string& line) {
                                                           std::lock_guard lock(logMutex);
                                                           log.push_back(line);
                                                       },
                                                       sessionOutput, nullptr, std::chrono::milliseconds(2000)};
    auto session =
        veltrane::brennick::Brennick::create(veltrane::brennick::Options{rig.streamedOutput()},
                                             std::make_shared<veltrane::audio::PulseStreamMonitor>(), environment);
    session->start();
    // Read packets until the last half second carries the streamed tone: the
    // copied streams may take a while to start on a loaded machine (the bound
    // only keeps a broken session from hanging the test).
    std::vector<std::int16_t> left;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const Levels streamed{{440}, {1000, 660}};
    const auto carriesTone = [&] {
        if (left.size() < 24000) return false;
        return streamed.heardIn(Samples(left.end() - 24000, left.end()));
    };
    while (std::chrono::steady_clock::now() < deadline && !carriesTone()) {
        std::uint8_t header[4];
        ASSERT_EQ(::read(fds[0], header, 4), 4);
        std::uint32_t length = (std::uint32_t(header[0]) << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
        ASSERT_TRUE(length > 0 && length < 65536 && length % 4 == 0) << length;
        std::vector<std::uint8_t> payload(length);
        std::size_t filled = 0;
        while (filled < length) {
            ssize_t got = ::read(fds[0], payload.data() + filled, length - filled);
            ASSERT_GT(got, 0);
            filled += static_cast<std::size_t>(got);
        }
        for (std::size_t i = 0; i < length; i += 4)
            left.push_back(static_cast<std::int16_t>(payload[i] | (payload[i + 1] << 8)));
    }
    Samples recent(left.end() - std::min<std::size_t>(left.size(), 24000), left.end());
    EXPECT_TRUE(streamed.heardIn(recent)) << describeLevels(recent);
    session->setOutputOnMac(true);
    expectSpeakers({{440, 1000}, {}});
    session->stop();
    {
        std::lock_guard lock(logMutex);
        EXPECT_EQ(log, std::vector<std::string>{"Tablet display application audio active at 48 kHz stereo"});
    }
    session.reset();
    ::close(fds[0]);
    ::close(fds[1]);
}
