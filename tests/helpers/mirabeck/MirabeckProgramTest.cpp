// The built mirabeck against real players on a private session bus: mpv with
// its MPRIS plugin playing generated files, python-dbusmock as a second
// player, playerctl and busctl as the readers we compare with.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include "platform/process/ChildProcess.h"
#include "platform/process/Shell.h"
#include "tests/helpers/mirabeck/LineChecks.h"
#include "tests/support/Eventually.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/SanitizerNotes.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestPlayer.h"

using namespace veltrane;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

namespace {

const std::string kMirabeck = MIRABECK_PATH;

// Whether this build runs under a sanitizer, whose shadow memory and
// quarantine make resident memory no measure of the program's own.
constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

// The peak resident memory of a running process in KiB; -1 when unknown.
long peakResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

process::ShellResult sh(const std::string& command, double timeout = 30) {
    return process::Shell::run("/bin/sh", {"-c", command}, timeout);
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// mirabeck --watch with its lines collected, each with when it arrived.
class Watcher {
public:
    struct Line {
        SteadyClock::time_point at;
        Json json;
    };
    Watcher() {
        std::string error;
        child_ = process::ChildProcess::spawn(kMirabeck, {"--watch"}, error);
        if (!child_) {
            ADD_FAILURE() << error;
            return;
        }
        reader_ = std::thread([this] {
            std::string pending;
            while (!stop_ && child_->pipesOpen())
                child_->pump(20ms, [&](process::ChildProcess::Stream s, const char* d, std::size_t n) {
                    if (s != process::ChildProcess::Stream::out) {
                        std::lock_guard lock(mutex_);
                        stderr_.append(d, n);
                        return;
                    }
                    pending.append(d, n);
                    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                        Line line{SteadyClock::now(), Json::parse(pending.substr(0, end), nullptr, false)};
                        pending.erase(0, end + 1);
                        std::lock_guard lock(mutex_);
                        lines_.push_back(std::move(line));
                    }
                });
        });
    }
    ~Watcher() {
        if (!child_) return;
        child_->sendSignal(SIGKILL);
        stop_ = true;
        reader_.join();
        veltrane::testing::eventually([&] { return !child_->isRunning(); });
    }
    std::vector<Line> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    pid_t pid() const { return child_ ? child_->pid() : -1; }
    std::string standardError() {
        std::lock_guard lock(mutex_);
        return veltrane::testing::withoutSanitizerNotes(stderr_);
    }
    // For a failure's message: what it said last and whether it still runs.
    std::string lastSeen() {
        std::lock_guard lock(mutex_);
        return std::to_string(lines_.size()) + " lines, the last " +
               (lines_.empty() ? std::string("none") : lines_.back().json.dump().substr(0, 300)) +
               (child_ && child_->isRunning() ? "; running" : "; ended") + "; stderr: " + stderr_;
    }
    // The first line after `since` that `match` accepts.
    template <class Match>
    std::optional<Line> waitFor(SteadyClock::time_point since, Match match) {
        std::optional<Line> found;
        veltrane::testing::eventually(
            [&] {
                for (const auto& line : lines())
                    if (line.at >= since && match(line.json)) {
                        found = line;
                        return true;
                    }
                return false;
            },
            30s);  // a new bus, mpv and the watcher's reconnection under sanitizers on a busy machine
        return found;
    }

private:
    std::unique_ptr<process::ChildProcess> child_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Line> lines_;
    std::string stderr_;
};

// A bus, two generated tracks with a large cover beside them, and mpv
// looping them; shared by the suite (making the files takes seconds).
class MirabeckProgram : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new veltrane::testing::TempDirectory();
        const std::string dir = folder_->path().string();
        const std::string tone =
            "ffmpeg -loglevel error -y -f lavfi -i sine=frequency=%s:duration=60 -metadata title='%s' "
            "-metadata artist='%s' -metadata album='Generated Album' '" +
            dir + "/%s.mp3'";
        for (const auto& [f, title, artist, name] :
             {std::tuple{"440", "First Tone", "A & B", "1"}, std::tuple{"660", "Second Tone", "C", "2"}}) {
            char command[512];
            std::snprintf(command, sizeof command, tone.c_str(), f, title, artist, name);
            ASSERT_EQ(sh(command, 60).status, 0) << command;
        }
        ASSERT_EQ(sh("ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=2400x1600,noise=alls=60:allf=t "
                     "-frames:v 1 -q:v 2 '" +
                         dir + "/cover.jpg'",
                     60)
                      .status,
                  0);

        std::string error;
        bus_ = veltrane::testing::PrivateBus::start(error).release();
        ASSERT_TRUE(bus_) << error;
        environment_ = new veltrane::testing::ScopedEnvironment();
        environment_->set("DBUS_SESSION_BUS_ADDRESS", bus_->address());
        mpv_ = process::ChildProcess::spawn(
                   "/bin/sh",
                   {"-c",
                    "exec mpv --no-config --script=/usr/lib/mpv-mpris/mpris.so --ao=null --vo=null "
                    "--loop-playlist=inf '" +
                        dir + "/1.mp3' '" + dir + "/2.mp3' >/dev/null 2>&1"},
                   error)
                   .release();
        ASSERT_TRUE(mpv_) << error;
        // Playing comes before the first track's tags are read (the title is the
        // file name until then; only tags give an album).
        ASSERT_TRUE(veltrane::testing::eventually(
            [] { return playerctl("status") == "Playing" && !playerctl("metadata xesam:album").empty(); }));
    }
    static void TearDownTestSuite() {
        if (mpv_) {
            mpv_->sendSignal(SIGTERM);
            veltrane::testing::eventually([] { return !mpv_->isRunning(); });
            delete mpv_;
        }
        delete environment_;
        delete bus_;
        delete folder_;
    }
    void SetUp() override {
        ASSERT_TRUE(mpv_ && bus_);
        if (playerctl("status") != "Playing") playerctl("play");
        ASSERT_TRUE(veltrane::testing::eventually([] { return playerctl("status") == "Playing"; }));
    }

    static std::string playerctl(const std::string& arguments) {
        return trimmed(sh("playerctl -p mpv " + arguments).stdout);
    }
    static Json oneShot() {
        // The bound only guards against a hang: a sanitizer build on a busy
        // machine has taken over 10 s to start, read the bus and answer.
        auto result = process::Shell::run(kMirabeck, {}, 60);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(veltrane::testing::withoutSanitizerNotes(result.stderr), "");
        EXPECT_EQ(std::count(result.stdout.begin(), result.stdout.end(), '\n'), 1) << result.stdout;
        return Json::parse(result.stdout, nullptr, false);
    }

    static veltrane::testing::TempDirectory* folder_;
    static veltrane::testing::PrivateBus* bus_;
    static veltrane::testing::ScopedEnvironment* environment_;
    static process::ChildProcess* mpv_;
};

veltrane::testing::TempDirectory* MirabeckProgram::folder_ = nullptr;
veltrane::testing::PrivateBus* MirabeckProgram::bus_ = nullptr;
veltrane::testing::ScopedEnvironment* MirabeckProgram::environment_ = nullptr;
process::ChildProcess* MirabeckProgram::mpv_ = nullptr;

}  // namespace

TEST(MirabeckWithoutBus, PrintsOnlyOkFalse) {
    veltrane::testing::TempDirectory runtime;
    struct Case {
        const char* name;
        std::optional<std::string> address;
    };
    const Case cases[] = {
        {"no address and no runtime socket", std::nullopt},
        {"an address nobody listens on", "unix:path=" + (runtime.path() / "nobody").string()},
    };
    for (const auto& c : cases) {
        for (const bool watch : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (watch ? " --watch" : ""));
            veltrane::testing::ScopedEnvironment environment;
            environment.set("XDG_RUNTIME_DIR", runtime.path().string());
            if (c.address)
                environment.set("DBUS_SESSION_BUS_ADDRESS", *c.address);
            else
                environment.unset("DBUS_SESSION_BUS_ADDRESS");
            const auto result = process::Shell::run(
                kMirabeck, watch ? std::vector<std::string>{"--watch"} : std::vector<std::string>{}, 10);
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.stdout, "{\"ok\":false}\n");
            EXPECT_EQ(veltrane::testing::withoutSanitizerNotes(result.stderr), "");
        }
    }
}

// A session bus daemon that is stopped accepts the connection and answers
// nothing: that is no bus, said as promptly as a missing one (sd-bus alone
// waited 90 s for its handshake).
TEST(MirabeckOnStoppedBus, PrintsOnlyOkFalse) {
    std::string error;
    auto bus = veltrane::testing::PrivateBus::start(error);
    ASSERT_TRUE(bus) << error;
    bus->pauseDaemon(true);
    veltrane::testing::ScopedEnvironment environment;
    environment.set("DBUS_SESSION_BUS_ADDRESS", bus->address());
    for (const bool watch : {false, true}) {
        SCOPED_TRACE(watch ? "--watch" : "one-shot");
        // The bound only stops a hang; the one-shot's own time is the README's.
        const auto result = process::Shell::run(
            kMirabeck, watch ? std::vector<std::string>{"--watch"} : std::vector<std::string>{}, 10);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.stdout, "{\"ok\":false}\n");
        EXPECT_EQ(veltrane::testing::withoutSanitizerNotes(result.stderr), "");
    }
    bus->pauseDaemon(false);
}

TEST(MirabeckCommandLine, HelpDescribesTheLinesAndReadsNoBus) {
    veltrane::testing::ScopedEnvironment environment;
    environment.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    const auto result = process::Shell::run(kMirabeck, {"--help"}, 10);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(veltrane::testing::withoutSanitizerNotes(result.stderr), "");
    for (const char* part :
         {"--watch", "\"title\"", "\"elapsedAt\" (milliseconds since 1970", "{\"ok\":false}", "MPRIS"})
        EXPECT_NE(result.stdout.find(part), std::string::npos) << part;
    EXPECT_FALSE(result.stdout.starts_with("{")) << result.stdout;
}

TEST(MirabeckOnEmptyBus, SaysNothingPlays) {
    std::string error;
    auto bus = veltrane::testing::PrivateBus::start(error);
    ASSERT_TRUE(bus) << error;
    veltrane::testing::ScopedEnvironment environment;
    environment.set("DBUS_SESSION_BUS_ADDRESS", bus->address());
    const auto result = process::Shell::run(kMirabeck, {}, 10);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(veltrane::testing::withoutSanitizerNotes(result.stderr), "");
    veltrane::testing::expectNothingPlaying(Json::parse(result.stdout, nullptr, false));
}

// The session bus going away under --watch: the watcher says nothing plays
// (the shape of an empty bus) and keeps running, then follows a player on a
// bus started again at the same address.
TEST(MirabeckOnLostBus, SaysNothingPlaysThenFollowsTheNextBus) {
    veltrane::testing::TempDirectory folder;
    const std::string dir = folder.path().string();
    for (const char* title : {"Before", "After"})
        ASSERT_EQ(sh(std::string("ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:duration=60 -metadata "
                                 "title=") +
                         title + " '" + dir + "/" + title + ".mp3'",
                     60)
                      .status,
                  0);
    std::string error;
    auto bus = veltrane::testing::PrivateBus::start(error);
    ASSERT_TRUE(bus) << error;
    veltrane::testing::ScopedEnvironment environment;
    environment.set("DBUS_SESSION_BUS_ADDRESS", bus->listenAddress());
    const auto play = [&](const std::string& title) {
        return process::ChildProcess::spawn(
            "/bin/sh",
            {"-c", "exec mpv --no-config --script=/usr/lib/mpv-mpris/mpris.so --ao=null --vo=null --loop-file=inf '" +
                       dir + "/" + title + ".mp3' >/dev/null 2>&1"},
            error);
    };
    const auto titled = [](const std::string& title) {
        return [title](const Json& line) { return line.value("title", "") == title && line["ok"] == true; };
    };
    auto before = play("Before");
    ASSERT_TRUE(before) << error;
    Watcher watcher;
    ASSERT_TRUE(watcher.waitFor(SteadyClock::time_point{}, titled("Before")))
        << watcher.lastSeen() << "; mpv " << (before->isRunning() ? "running" : "ended");

    const auto lost = SteadyClock::now();
    bus->killDaemon();
    const auto nothing =
        watcher.waitFor(lost, [](const Json& line) { return line["ok"] == false && line["pid"] == 0; });
    ASSERT_TRUE(nothing) << watcher.standardError();
    veltrane::testing::expectNothingPlaying(nothing->json);
    before->sendSignal(SIGTERM);
    ASSERT_TRUE(veltrane::testing::eventually([&] { return !before->isRunning(); }));

    ASSERT_TRUE(bus->restartDaemon(error)) << error;
    const auto back = SteadyClock::now();
    auto after = play("After");
    ASSERT_TRUE(after) << error;
    EXPECT_TRUE(watcher.waitFor(back, titled("After")))
        << watcher.lastSeen() << "; mpv " << (after->isRunning() ? "running" : "ended");
    EXPECT_EQ(watcher.standardError(), "");
    after->sendSignal(SIGTERM);
    EXPECT_TRUE(veltrane::testing::eventually([&] { return !after->isRunning(); }));
}

TEST_F(MirabeckProgram, OneShotAgreesWithPlayerctlAndTheBus) {
    // A reading gets 350 ms for all its answers; on a busy machine the
    // process id may miss them and stay 0, so a complete one is awaited.
    double before = 0, after = 0;
    Json line;
    ASSERT_TRUE(veltrane::testing::eventually(
        [&] {
            before = std::stod(playerctl("position"));
            line = oneShot();
            after = std::stod(playerctl("position"));
            return line.is_object() && line.value("pid", 0) != 0;
        },
        60s))
        << line.dump();
    EXPECT_EQ(line["ok"], true);
    EXPECT_EQ(line["title"], playerctl("metadata xesam:title"));
    EXPECT_EQ(line["artist"], playerctl("metadata xesam:artist"));
    EXPECT_EQ(line["album"], playerctl("metadata xesam:album"));
    EXPECT_DOUBLE_EQ(line["duration"].get<double>(), std::stod(playerctl("metadata mpris:length")) / 1e6);
    EXPECT_GE(line["rawElapsed"].get<double>(), before - 0.3);
    EXPECT_LE(line["rawElapsed"].get<double>(), after + 0.3);
    const auto busPid = sh("busctl --address='" + bus_->address() +
                           "' call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus "
                           "GetConnectionUnixProcessID s org.mpris.MediaPlayer2.mpv");
    EXPECT_EQ("u " + std::to_string(line["pid"].get<int>()), trimmed(busPid.stdout));
    EXPECT_EQ(line.value("bundleId", ""), "mpv");
    EXPECT_EQ(line.value("source", ""), "mpv");
    EXPECT_EQ(line["playing"], true);
    EXPECT_EQ(line["playbackRate"], 1);
    EXPECT_EQ(line["elapsedKnown"], true);

    // The cover, fitted and re-encoded, read back by ffprobe.
    ASSERT_TRUE(line.contains("artwork"));
    const auto dir = folder_->path().string();
    { std::ofstream(dir + "/artwork.b64") << line["artwork"].get<std::string>(); }
    ASSERT_EQ(sh("base64 -d '" + dir + "/artwork.b64' > '" + dir + "/artwork.jpg'").status, 0);
    EXPECT_LT(std::filesystem::file_size(dir + "/artwork.jpg"), 220'000u);
    EXPECT_EQ(trimmed(sh("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + dir +
                         "/artwork.jpg'")
                          .stdout),
              "mjpeg,600,400");
}

TEST_F(MirabeckProgram, OneShotOfAPausedPlayer) {
    playerctl("pause");
    ASSERT_TRUE(veltrane::testing::eventually([] { return playerctl("status") == "Paused"; }));
    const Json line = oneShot();
    EXPECT_NEAR(line["rawElapsed"].get<double>(), std::stod(playerctl("position")), 0.3);
    EXPECT_EQ(line["elapsed"], line["rawElapsed"]);
    EXPECT_EQ(line["playing"], false);
    EXPECT_EQ(line["playbackRate"], 0);
    EXPECT_EQ(line["ok"], true);
}

TEST_F(MirabeckProgram, WatchFollowsThePlayer) {
    Watcher watcher;
    ASSERT_TRUE(watcher.waitFor(SteadyClock::now() - 1h, [](const Json&) { return true; }));
    // Lines keep coming while nothing changes; how many a second is the benchmark's to measure.
    ASSERT_TRUE(veltrane::testing::eventually([&] { return watcher.lines().size() >= 30; }, 20s));
    const auto lines = watcher.lines();
    const double seconds = std::chrono::duration<double>(lines.back().at - lines.front().at).count();
    const double rate = (static_cast<double>(lines.size()) - 1) / seconds;
    std::cout << "lines per second: " << rate << "\n";
    // Paced by its 70 ms timer, not a loop (a loaded machine can only lower this).
    EXPECT_LT(rate, 18);
    for (const auto& line : lines) ASSERT_TRUE(line.json.is_object());
    int withArtwork = 0;
    for (const auto& line : lines) withArtwork += line.json.contains("artwork");
    EXPECT_EQ(withArtwork, 1) << "the cover goes out once per track";

    struct Step {
        const char* command;
        std::function<bool(const Json&)> shows;
    };
    const std::string title = lines.back().json.value("title", "");
    const Step steps[] = {
        {"pause", [](const Json& j) { return j["playing"] == false && j["playbackRate"] == 0; }},
        {"position 20", [](const Json& j) { return std::abs(j["rawElapsed"].get<double>() - 20) <= 0.2; }},
        {"play", [](const Json& j) { return j["playing"] == true && j["playbackRate"] == 1; }},
        {"next", [title](const Json& j) { return j.value("title", "") != title; }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.command);
        playerctl(step.command);
        const auto after = SteadyClock::now();
        const auto shown = watcher.waitFor(after, step.shows);
        ASSERT_TRUE(shown);
        if (std::string(step.command) == "next") {
            // The player may announce the cover a moment after the title; it still goes out for the new track.
            EXPECT_TRUE(watcher.waitFor(after, [&title](const Json& j) {
                return j.value("title", "") != title && j.contains("artwork");
            })) << "the new track's cover";
        }
        std::cout << step.command << " shown after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(shown->at - after).count() << " ms\n";
    }
    EXPECT_EQ(watcher.standardError(), "");
}

TEST_F(MirabeckProgram, WatchEndsWhenItsReaderGoes) {
    const auto dir = folder_->path().string();
    const auto result = sh("( '" + kMirabeck + "' --watch & echo $! > '" + dir + "/pid'; wait ) | head -3", 20);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(std::count(result.stdout.begin(), result.stdout.end(), '\n'), 3);
    // The subshell waited for mirabeck, so it has ended by now.
    const auto pid = std::stoi(veltrane::testing::readFile(dir + "/pid"));
    std::this_thread::sleep_for(1s);
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(MirabeckProgram, APlayingPlayerWinsOverAPausedOne) {
    playerctl("pause");
    ASSERT_TRUE(veltrane::testing::eventually([] { return playerctl("status") == "Paused"; }));
    veltrane::testing::TempDirectory logs;
    ASSERT_TRUE(bus_->startMock(
        {"--session", "org.mpris.MediaPlayer2.mockplayer", "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player"},
        "org.mpris.MediaPlayer2.mockplayer", logs.path() / "mock.log"));
    const auto added = sh("busctl --address='" + bus_->address() +
                          "' call org.mpris.MediaPlayer2.mockplayer /org/mpris/MediaPlayer2 "
                          "org.freedesktop.DBus.Mock AddProperties 'sa{sv}' org.mpris.MediaPlayer2.Player 4 "
                          "PlaybackStatus s Playing Rate d 1 Position x 5000000 "
                          "Metadata 'a{sv}' 3 xesam:title s 'Mock Song' xesam:artist as 2 Alpha Beta "
                          "mpris:length x 200000000");
    ASSERT_EQ(added.status, 0) << added.stderr;
    const Json line = oneShot();
    EXPECT_EQ(line["title"], "Mock Song");
    EXPECT_EQ(line["artist"], "Alpha, Beta");
    EXPECT_EQ(line["playing"], true);
    EXPECT_EQ(line["bundleId"], "mockplayer");
    EXPECT_DOUBLE_EQ(line["duration"].get<double>(), 200);
    EXPECT_DOUBLE_EQ(line["rawElapsed"].get<double>(), 5);
}

// A player whose title is 10 MB, announced again every second: its answers
// are refused before they are copied, lines keep coming, and the watcher's
// peak resident memory stays below what a few copies of the title cost.
TEST(MirabeckWithAHugePlayer, RefusesTheTitleBeforeCopyingIt) {
    std::string error;
    auto bus = veltrane::testing::PrivateBus::start(error);
    ASSERT_TRUE(bus) << error;
    veltrane::testing::ScopedEnvironment environment;
    environment.set("DBUS_SESSION_BUS_ADDRESS", bus->address());
    veltrane::testing::TempDirectory folder;
    const auto log = folder.path() / "player.log";
    // Under a sanitizer the bus library's reading of each answer is quadratic
    // in its size (every chunk copies the whole buffer): 2 MB, still eight
    // times what a reply may be, keeps a loaded machine within the bound.
    const std::string titleBytes = kSanitized ? "2000000" : "10000000";
    auto player = veltrane::testing::TestPlayer::start(
        "huge", {"--title-bytes", titleBytes, "--announce", "1", "--log", log.string()}, error);
    ASSERT_TRUE(player) << error;

    Watcher watcher;
    // Whole answers have gone out, 10 MB each, and about ten seconds of
    // lines at the watcher's pace: time for every reading the title causes.
    const auto answers = [&] {
        std::istringstream lines(veltrane::testing::readFile(log));
        int count = 0;
        for (std::string line; std::getline(lines, line);) count += line == "GetAll org.mpris.MediaPlayer2.Player";
        return count;
    };
    // Under a sanitizer peak memory is not checked: the answers are enough.
    const std::size_t lines = kSanitized ? 1 : 140;
    ASSERT_TRUE(veltrane::testing::eventually([&] { return answers() >= 2 && watcher.lines().size() >= lines; }, 240s))
        << watcher.lastSeen();
    const auto line = watcher.waitFor(SteadyClock::now(), [](const Json& j) { return j.is_object(); });
    ASSERT_TRUE(line) << watcher.lastSeen();
    const long peak = peakResidentKiB(watcher.pid());
    ASSERT_GT(peak, 0);
    if (kSanitized)
        std::cout << "peak resident memory " << peak << " KiB, not bounded under a sanitizer\n";
    else
        EXPECT_LT(peak, 64 * 1024) << "KiB at the peak";

    // The player is the one seen, and its answer reads as none.
    EXPECT_EQ(line->json["pid"], player->pid());
    for (const auto& each : watcher.lines()) {
        ASSERT_TRUE(each.json.is_object());
        EXPECT_FALSE(each.json.contains("title"));
        EXPECT_EQ(each.json["ok"], false);
    }
    EXPECT_EQ(watcher.standardError(), "");
}

// A player that answers late plays while its answers are on their way: no
// line calls it not playing. The one-shot read waits for it within its 2 s:
// a player taking 0.5 s a call (its status, then its properties) is printed
// (a busy machine may run a read out: it is run until one prints), one
// taking 1.0 s does not fit and gets no line. --watch prints nothing for it
// until it answers, then its track.
TEST(MirabeckWithASlowPlayer, NeverCallsItNotPlaying) {
    std::string error;
    auto bus = veltrane::testing::PrivateBus::start(error);
    ASSERT_TRUE(bus) << error;
    veltrane::testing::ScopedEnvironment environment;
    environment.set("DBUS_SESSION_BUS_ADDRESS", bus->address());
    const auto itsTrack = [](const Json& line, pid_t pid) {
        return line.is_object() && line["ok"] == true && line["playing"] == true && line["pid"] == pid &&
               line.value("title", "") == "Test Song";
    };
    for (const auto& pace : {std::pair{"0.5", true}, std::pair{"1.0", false}}) {
        const char* delay = pace.first;
        const bool fits = pace.second;  // both calls within the one-shot read's 2 s
        SCOPED_TRACE(std::string("answers after ") + delay + " s");
        auto player = veltrane::testing::TestPlayer::start("slow", {"--delay", delay}, error);
        ASSERT_TRUE(player) << error;

        std::string printed;
        const bool oneShotPrinted = veltrane::testing::eventually(
            [&] {
                const auto result = process::Shell::run(kMirabeck, {}, 60);
                EXPECT_EQ(result.status, 0);
                printed = result.stdout;
                return !fits || !printed.empty();
            },
            60s);
        EXPECT_TRUE(oneShotPrinted);
        if (!printed.empty()) {
            EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
            EXPECT_TRUE(itsTrack(Json::parse(printed, nullptr, false), player->pid())) << printed;
        }

        Watcher watcher;
        const auto first =
            watcher.waitFor(SteadyClock::time_point{}, [&](const Json& line) { return itsTrack(line, player->pid()); });
        ASSERT_TRUE(first) << watcher.lastSeen();
        // Some lines on from its first, with readings asked for again
        // meanwhile (each stands for a second).
        ASSERT_TRUE(veltrane::testing::eventually(
            [&] {
                const auto lines = watcher.lines();
                return lines.size() > 30 && lines.back().at - first->at > 1500ms;
            },
            60s))
            << watcher.lastSeen();
        for (const auto& line : watcher.lines()) EXPECT_TRUE(itsTrack(line.json, player->pid())) << line.json;
        EXPECT_EQ(watcher.standardError(), "");
    }
}

// A player that never answers, alone on the bus: once it counts as silent,
// lines come at the pace of an empty bus, also while it is asked again (3 s
// for its answer, 1 s after that, over and over). A watcher of an empty bus
// runs beside it over the same window, so a busy machine slows both.
TEST(MirabeckWithASilentPlayer, PrintsAtThePaceOfAnEmptyBus) {
    std::string error;
    auto silentBus = veltrane::testing::PrivateBus::start(error);
    ASSERT_TRUE(silentBus) << error;
    auto emptyBus = veltrane::testing::PrivateBus::start(error);
    ASSERT_TRUE(emptyBus) << error;
    veltrane::testing::ScopedEnvironment environment;
    environment.set("DBUS_SESSION_BUS_ADDRESS", silentBus->address());
    auto silent = veltrane::testing::TestPlayer::start("silent", {"--silent"}, error);
    ASSERT_TRUE(silent) << error;
    Watcher beside;
    environment.set("DBUS_SESSION_BUS_ADDRESS", emptyBus->address());
    Watcher reference;

    // No line comes until the player counts as silent.
    const auto first = beside.waitFor(SteadyClock::time_point{}, [](const Json& line) { return line.is_object(); });
    ASSERT_TRUE(first) << beside.lastSeen();
    // Two rounds of asking it again.
    const auto from = SteadyClock::now(), until = from + 8s;
    std::this_thread::sleep_until(until);
    const auto within = [&](Watcher& watcher) {
        std::size_t count = 0;
        for (const auto& line : watcher.lines()) {
            count += line.at >= from && line.at < until;
            if (line.at >= from) veltrane::testing::expectNothingPlaying(line.json);
        }
        return count;
    };
    const auto besideCount = within(beside), referenceCount = within(reference);
    std::cout << "lines in 8 s: " << besideCount << " beside the silent player, " << referenceCount
              << " on an empty bus\n";
    ASSERT_GE(referenceCount, 20u) << reference.lastSeen();
    EXPECT_GE(static_cast<double>(besideCount), 0.75 * static_cast<double>(referenceCount));
    EXPECT_EQ(beside.standardError(), "");
}
