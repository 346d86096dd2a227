// The MPRIS binding against python-dbusmock players on a private bus.
#include "platform/mpris/MprisNowPlaying.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "platform/process/Shell.h"
#include "tests/support/Eventually.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestPlayer.h"

using namespace veltrane;
using namespace std::chrono_literals;
using mpris::MprisNowPlaying;
namespace info = mpris::info;

namespace {

class MprisBus : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        bus_ = veltrane::testing::PrivateBus::start(error);
        ASSERT_TRUE(bus_) << error;
        environment_.set("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    }

    // A player named org.mpris.MediaPlayer2.<name> with that status and title.
    void addPlayer(const std::string& name, const std::string& status, const std::string& title) {
        const std::string bus = "org.mpris.MediaPlayer2." + name;
        ASSERT_TRUE(bus_->startMock({"--session", bus, "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player"}, bus,
                                    logs_.path() / (name + ".log")));
        ASSERT_EQ(busctl(bus, "AddProperties 'sa{sv}' org.mpris.MediaPlayer2.Player 3 PlaybackStatus s " + status +
                                  " Position x 2000000 Metadata 'a{sv}' 1 xesam:title s '" + title + "'"),
                  0);
    }
    void setStatus(const std::string& name, const std::string& status) {
        ASSERT_EQ(busctl("org.mpris.MediaPlayer2." + name,
                         "UpdateProperties 'sa{sv}' org.mpris.MediaPlayer2.Player 1 PlaybackStatus s " + status),
                  0);
    }
    int busctl(const std::string& destination, const std::string& call) {
        return process::Shell::run("/bin/sh",
                                   {"-c", "busctl --address='" + bus_->address() + "' call " + destination +
                                              " /org/mpris/MediaPlayer2 org.freedesktop.DBus.Mock " + call},
                                   30)
            .status;
    }
    // The unique names on the bus of this process's connections, asked of the
    // bus itself (busctl's listing has named none on a fresh system).
    std::set<std::string> ourConnections() {
        std::set<std::string> names;
        const auto listed =
            bus_->send({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"});
        if (!listed) return names;
        std::istringstream lines(*listed);
        for (std::string line; std::getline(lines, line);) {
            const auto at = line.find("string \":");
            if (at == std::string::npos) continue;
            const std::string name = line.substr(at + 8, line.rfind('"') - at - 8);
            const auto owner = bus_->send({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:" + name});
            const auto value = owner ? owner->find("uint32 ") : std::string::npos;
            if (value != std::string::npos && std::atol(owner->c_str() + value + 7) == ::getpid()) names.insert(name);
        }
        return names;
    }
    // A service that has read "first" playing "One" and hears the signals;
    // the player's pid in firstPid_.
    std::unique_ptr<MprisNowPlaying> serviceReadingOne() {
        addPlayer("first", "Playing", "One");
        auto service = MprisNowPlaying::connect();
        if (!service) return nullptr;
        service->registerForNotifications([this] { ++changes_; });
        EXPECT_EQ(title(service->read(350ms)), "One");
        firstPid_ = service->nowPlayingPID(350ms);
        EXPECT_TRUE(firstPid_ && *firstPid_ > 0);
        return service;
    }
    // A player that comes, once the service heard it: its next reading
    // asks the bus for the names again.
    void addPlayerHeard(const std::string& name, const std::string& status, const std::string& title) {
        const int heard = changes_;
        addPlayer(name, status, title);
        ASSERT_TRUE(veltrane::testing::eventually([&] { return changes_ > heard; }));
    }
    static std::string title(const mpris::NowPlayingReading& reading) {
        if (!reading.info) return "";
        auto it = reading.info->find(info::kTitle);
        return it == reading.info->end() ? "" : std::get<std::string>(it->second);
    }

    std::unique_ptr<veltrane::testing::PrivateBus> bus_;
    veltrane::testing::ScopedEnvironment environment_;
    veltrane::testing::TempDirectory logs_;
    std::atomic<int> changes_{0};
    std::optional<std::int32_t> firstPid_;
};

}  // namespace

TEST_F(MprisBus, NothingWithoutPlayers) {
    auto service = MprisNowPlaying::connect();
    ASSERT_TRUE(service);
    const auto reading = service->read(350ms);
    EXPECT_FALSE(reading.info);
    EXPECT_FALSE(reading.playing);
    EXPECT_EQ(service->nowPlayingPID(350ms), 0);
}

TEST_F(MprisBus, ThePlayerThatLastStartedPlayingIsNowPlaying) {
    addPlayer("first", "Playing", "One");
    addPlayer("second", "Paused", "Two");
    addPlayer("playerctld", "Playing", "Mirror");  // the proxy never counts
    auto service = MprisNowPlaying::connect();
    ASSERT_TRUE(service);
    std::atomic<int> changes{0};
    service->registerForNotifications([&] { ++changes; });

    auto reading = service->read(350ms);
    EXPECT_EQ(title(reading), "One");
    EXPECT_TRUE(reading.playing);
    EXPECT_EQ(reading.info->count(info::kElapsedTime), 1u);

    setStatus("second", "Playing");
    ASSERT_TRUE(veltrane::testing::eventually([&] { return changes > 0; }));
    // The notice may be an earlier signal's: the choice follows once the
    // change itself has come in.
    EXPECT_TRUE(veltrane::testing::eventually([&] { return title(service->read(350ms)) == "Two"; }))
        << "the one that most recently became Playing";

    setStatus("second", "Paused");
    EXPECT_TRUE(veltrane::testing::eventually([&] { return title(service->read(350ms)) == "One"; }));

    setStatus("first", "Stopped");
    EXPECT_TRUE(veltrane::testing::eventually([&] {
        auto now = service->read(350ms);
        return title(now) == "Two" && !now.playing;
    })) << "then the paused one";

    // The pid of the now-playing player, and the application behind it.
    const auto pid = service->nowPlayingPID(350ms);
    ASSERT_TRUE(pid && *pid > 0);
    const auto application = service->runningApplication(*pid);
    ASSERT_TRUE(application);
    EXPECT_EQ(application->bundleId, "second");
    EXPECT_FALSE(service->runningApplication(*pid + 100000));
}

// The pid is asked for once per player; a player that ends and comes back
// under the same name is a new process, asked for again.
TEST_F(MprisBus, APlayerBackUnderItsNameIsAskedForItsNewPid) {
    addPlayer("again", "Playing", "One");
    auto service = MprisNowPlaying::connect();
    ASSERT_TRUE(service);
    service->registerForNotifications([] {});
    const auto first = service->nowPlayingPID(350ms);
    ASSERT_TRUE(first && *first > 0);
    EXPECT_EQ(service->nowPlayingPID(350ms), first);

    ASSERT_EQ(::kill(*first, SIGTERM), 0);  // the mock this test started
    ASSERT_TRUE(veltrane::testing::eventually([&] { return service->nowPlayingPID(350ms) == 0; }));
    addPlayer("again", "Playing", "Two");
    std::optional<std::int32_t> second;
    ASSERT_TRUE(veltrane::testing::eventually([&] {
        second = service->nowPlayingPID(350ms);
        return second && *second > 0;
    }));
    EXPECT_NE(second, first);
    EXPECT_EQ(title(service->read(350ms)), "Two");
}

// A bus that answers later than a reading's deadline (a busy machine) is slow,
// not gone: that reading gives the playing player's last reading, not
// nothing, and the next ones go on over the same connections instead of
// opening new ones under the same deadline.
TEST_F(MprisBus, ABusSlowerThanTheDeadlineKeepsItsConnections) {
    auto service = serviceReadingOne();
    ASSERT_TRUE(service && firstPid_);
    const auto before = ourConnections();
    ASSERT_FALSE(before.empty());

    addPlayerHeard("second", "Paused", "Two");
    bus_->pauseDaemon(true);
    const auto late = service->read(100ms);
    const auto latePid = service->nowPlayingPID(100ms);
    bus_->pauseDaemon(false);
    EXPECT_EQ(title(late), "One") << late.absence;
    EXPECT_TRUE(late.playing);
    EXPECT_EQ(latePid, firstPid_);

    ASSERT_TRUE(veltrane::testing::eventually([&] { return title(service->read(350ms)) == "One"; }));
    const auto after = ourConnections();
    for (const auto& name : before) EXPECT_EQ(after.count(name), 1u) << name << " was closed";
}

// Only the bus's word that a name has no owner takes a listed player out:
// a scan that gets no answer for a player's owner (late, or refused as here)
// keeps the player that plays, and a new name waits for a later scan.
TEST_F(MprisBus, APlayerNotSeenToGoStaysWhenItsOwnerIsNotAnswered) {
    auto service = serviceReadingOne();
    ASSERT_TRUE(service && firstPid_);
    ASSERT_TRUE(bus_->refuseBusMethod("GetNameOwner"));
    addPlayerHeard("second", "Playing", "Two");
    const auto reading = service->read(350ms);
    EXPECT_EQ(title(reading), "One") << reading.absence;
    EXPECT_TRUE(reading.playing);
    EXPECT_EQ(service->nowPlayingPID(350ms), firstPid_);
}

// A new reader asked while a listed player has not yet said whether it plays
// (slow to answer) does not answer that nothing plays; once the player
// answers, it is the one that plays.
TEST_F(MprisBus, NothingPlaysIsNotSaidBeforeAListedPlayerAnswers) {
    const double started = veltrane::testing::TestPlayer::monotonicSeconds();
    std::string error;
    auto player =
        veltrane::testing::TestPlayer::start("slow", {"--delay", "0.3", "--started", std::to_string(started)}, error);
    ASSERT_TRUE(player) << error;
    ASSERT_EQ(::kill(player->pid(), SIGSTOP), 0);  // it answers nothing until told
    auto service = MprisNowPlaying::connect();
    ASSERT_TRUE(service);
    service->registerForNotifications([] {});
    const auto unanswered = service->read(100ms);
    EXPECT_FALSE(unanswered.info);
    EXPECT_EQ(unanswered.absence, "a player has not said yet whether it plays");
    EXPECT_EQ(service->nowPlayingPID(100ms), std::nullopt);
    ASSERT_EQ(::kill(player->pid(), SIGCONT), 0);
    EXPECT_TRUE(veltrane::testing::eventually([&] {
        const auto pid = service->nowPlayingPID(350ms);
        return pid && *pid == player->pid();
    }));
    EXPECT_TRUE(veltrane::testing::eventually([&] { return title(service->read(2s)) == "Test Song"; }));
}

// A player whose status was asked for over a link that was then lost (the
// bus refused a scan) is asked again over the new one: one that never
// answers is taken for silent, and that nothing plays can be said again.
TEST_F(MprisBus, APlayerAskedOverALostLinkIsAskedAgain) {
    std::string error;
    auto silent = veltrane::testing::TestPlayer::start("silent", {"--silent"}, error);
    ASSERT_TRUE(silent) << error;
    auto service = MprisNowPlaying::connect();
    ASSERT_TRUE(service);
    service->registerForNotifications([this] { ++changes_; });
    EXPECT_EQ(service->read(100ms).absence, "a player has not said yet whether it plays");

    ASSERT_TRUE(bus_->refuseBusMethod("ListNames"));
    addPlayerHeard("stopped", "Stopped", "Other");
    const auto refused = service->read(100ms);
    EXPECT_TRUE(refused.absence.starts_with("the bus failed")) << refused.absence;
    ASSERT_TRUE(bus_->allowBusMethods());

    std::string absence;
    EXPECT_TRUE(veltrane::testing::eventually([&] {
        absence = service->read(100ms).absence;
        return absence == "no player plays or pauses";
    })) << absence;
    EXPECT_EQ(service->nowPlayingPID(100ms), 0);
}

// A player listed while it cannot answer (busy, or still starting) is asked
// again later, although no signal comes to say so.
TEST_F(MprisBus, APlayerThatDidNotAnswerWhenListedIsAskedAgain) {
    auto service = MprisNowPlaying::connect();
    ASSERT_TRUE(service);
    std::atomic<int> changes{0};
    service->registerForNotifications([&] { ++changes; });
    EXPECT_FALSE(service->read(350ms).info);

    addPlayer("late", "Playing", "Late");
    ASSERT_TRUE(veltrane::testing::eventually([&] { return changes > 0; }));
    const auto owner =
        bus_->send({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.mpris.MediaPlayer2.late"});
    ASSERT_TRUE(owner);
    const auto at = owner->find("uint32 ");  // the reply's one value
    ASSERT_NE(at, std::string::npos) << *owner;
    const pid_t pid = static_cast<pid_t>(std::atoi(owner->c_str() + at + 7));
    ASSERT_GT(pid, 0) << *owner;
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    EXPECT_FALSE(service->read(100ms).info);
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    EXPECT_TRUE(veltrane::testing::eventually([&] { return title(service->read(350ms)) == "Late"; }));
}

// How a reader reads a slow player: the Control Deck every 1.5 s within
// 450 ms, the watcher every 70 ms within 350 ms.
struct Pace {
    const char* name;
    double answerDelay;  // seconds the player takes to answer a read
    std::chrono::milliseconds interval;
    std::chrono::milliseconds deadline;
    int readings;
};

void PrintTo(const Pace& pace, std::ostream* out) { *out << pace.name; }

class SlowPlayerReadings : public MprisBus, public ::testing::WithParamInterface<Pace> {};

// The position a reading puts the playhead at `wall`: its position brought
// forward at its rate from its timestamp.
std::optional<double> impliedPosition(const mpris::NowPlayingReading& reading,
                                      std::chrono::system_clock::time_point wall) {
    if (!reading.info) return std::nullopt;
    const auto& dict = *reading.info;
    const auto elapsed = dict.find(info::kElapsedTime), stamp = dict.find(info::kTimestamp),
               rate = dict.find(info::kPlaybackRate);
    if (elapsed == dict.end() || stamp == dict.end() || rate == dict.end()) return std::nullopt;
    const double now = std::chrono::duration<double>(wall.time_since_epoch()).count();
    return std::get<double>(elapsed->second) +
           std::get<double>(rate->second) * (now - std::get<mpris::InfoDate>(stamp->second).secondsSince1970);
}

// An answer handed over a reading after it came describes the moment it was
// asked for, not the moment it was looked at: brought forward to the moment
// of reading, each position is the player's own within its answer time, and
// the playhead never steps back.
TEST_P(SlowPlayerReadings, APositionIsTheOneOfItsAnswersTime) {
    const Pace& pace = GetParam();
    const double started = veltrane::testing::TestPlayer::monotonicSeconds();
    std::string error;
    auto player = veltrane::testing::TestPlayer::start(
        "slow", {"--delay", std::to_string(pace.answerDelay), "--started", std::to_string(started)}, error);
    ASSERT_TRUE(player) << error;
    auto service = MprisNowPlaying::connect();
    ASSERT_TRUE(service);
    service->registerForNotifications([] {});
    // The first reading waits for the player's first answer.
    ASSERT_TRUE(veltrane::testing::eventually([&] { return service->read(2s).info.has_value(); }));

    const double bound = pace.answerDelay + 0.04;
    std::optional<double> previous;
    for (int i = 0; i < pace.readings; ++i) {
        std::this_thread::sleep_for(pace.interval);  // the reader's own pace
        const auto reading = service->read(pace.deadline);
        const auto wall = std::chrono::system_clock::now();
        const double truth = veltrane::testing::TestPlayer::monotonicSeconds() - started;
        const auto implied = impliedPosition(reading, wall);
        ASSERT_TRUE(implied && reading.playing) << "reading " << i;
        EXPECT_NEAR(*implied, truth, bound) << "reading " << i;
        if (previous) {
            EXPECT_GE(*implied, *previous - 0.04) << "reading " << i << " stepped back";
        }
        previous = implied;
    }
}

INSTANTIATE_TEST_SUITE_P(Paces, SlowPlayerReadings,
                         ::testing::Values(Pace{"Deck50ms", 0.05, 1500ms, 450ms, 7},
                                           Pace{"Deck300ms", 0.3, 1500ms, 450ms, 7},
                                           Pace{"Watcher50ms", 0.05, 70ms, 350ms, 60},
                                           Pace{"Watcher300ms", 0.3, 70ms, 350ms, 60}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a player announces shows in the very next reading, however late the
// player answers: its play state, its rate, a seek and a new track. The
// answers that follow keep it, also one asked for before the announcement.
class AnnouncingPlayer : public MprisBus, public ::testing::WithParamInterface<double> {};

TEST_P(AnnouncingPlayer, ItsAnnouncementShowsInTheNextReading) {
    const double delay = GetParam();
    const auto log = logs_.path() / "player.log";
    const double started = veltrane::testing::TestPlayer::monotonicSeconds();
    std::string error;
    auto player = veltrane::testing::TestPlayer::start(
        "announcing",
        {"--delay", std::to_string(delay), "--started", std::to_string(started), "--commands", "--log", log.string()},
        error);
    ASSERT_TRUE(player) << error;
    auto service = MprisNowPlaying::connect();
    ASSERT_TRUE(service);
    service->registerForNotifications([this] { ++changes_; });
    ASSERT_TRUE(veltrane::testing::eventually([&] { return service->read(2s).info.has_value(); }));
    const auto answers = [&] {
        std::istringstream lines(veltrane::testing::readFile(log));
        int count = 0;
        for (std::string line; std::getline(lines, line);) count += line == "GetAll org.mpris.MediaPlayer2.Player";
        return count;
    };
    // The player's last "applied POSITION SINCE" line: where a command left
    // the track, by the player's clock, which a busy machine may delay.
    const auto applied = [&]() -> std::optional<std::pair<double, double>> {
        std::istringstream lines(veltrane::testing::readFile(log));
        std::optional<std::pair<double, double>> last;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string word;
            double at = 0, when = 0;
            if (words >> word >> at >> when && word == "applied") last = std::make_pair(at, when);
        }
        return last;
    };

    // The player's position as the test moves it, the way player.py does.
    double position = 0, since = started, rate = 1;
    bool playing = true;
    const auto now = [&] {
        return position + (playing ? rate : 0) * (veltrane::testing::TestPlayer::monotonicSeconds() - since);
    };
    // Each step moves the model as the command moves the player.
    struct Step {
        const char* command;
        std::optional<bool> playing;
        std::optional<double> rate;
        const char* title;
        bool positionKnown;  // a new track's position is the player's next answer's
    };
    const Step steps[] = {
        {"pause", false, {}, "Test Song", true},
        {"play", true, {}, "Test Song", true},
        {"rate 2", {}, 2, "Test Song", true},
        {"seek 100", {}, {}, "Test Song", true},
        {"track Next Song", {}, {}, "Next Song", false},
        {"pause", false, {}, "Next Song", true},
    };
    const auto shows = [&](const mpris::NowPlayingReading& reading, const Step& step, bool positionKnown) {
        const auto wall = std::chrono::system_clock::now();
        const double truth = now();
        ASSERT_TRUE(reading.info) << reading.absence;
        EXPECT_EQ(title(reading), step.title);
        EXPECT_EQ(reading.playing, playing);
        const auto shownRate = reading.info->find(info::kPlaybackRate);
        ASSERT_NE(shownRate, reading.info->end());
        EXPECT_EQ(std::get<double>(shownRate->second), playing ? rate : 0);
        if (!positionKnown) return;
        const auto implied = impliedPosition(reading, wall);
        ASSERT_TRUE(implied) << "no position";
        EXPECT_NEAR(*implied, truth, 0.15);
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.command);
        const int heard = changes_;
        const auto before = applied();
        ASSERT_TRUE(player->tell(step.command));
        // Each command is announced with one signal, after the player logs
        // where it left the track.
        ASSERT_TRUE(veltrane::testing::eventually([&] { return changes_ > heard && applied() != before; }));
        std::tie(position, since) = *applied();
        playing = step.playing.value_or(playing);
        rate = step.rate.value_or(rate);
        shows(service->read(350ms), step, step.positionKnown);
        // Read at the watcher's pace until two more answers came: the one
        // on its way at the announcement, and one asked for after it.
        const int answered = answers();
        bool known = step.positionKnown;
        while (answers() < answered + 2 && !::testing::Test::HasFailure()) {
            std::this_thread::sleep_for(70ms);
            const auto reading = service->read(350ms);
            known = known || impliedPosition(reading, std::chrono::system_clock::now()).has_value();
            shows(reading, step, known);
        }
        if (::testing::Test::HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(AnswerDelays, AnnouncingPlayer, ::testing::Values(0.03, 0.1, 0.5),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param * 1000)) + "ms"; });

// A reading stands in only for the owner it was read from: a new owner of
// the name, slow to answer, is never shown the old one's track.
TEST_F(MprisBus, ANewOwnerOfANameIsNeverShownTheOldOnesTrack) {
    std::string error;
    auto old = veltrane::testing::TestPlayer::start("taken", {"--title", "Old Track"}, error);
    ASSERT_TRUE(old) << error;
    auto service = MprisNowPlaying::connect();
    ASSERT_TRUE(service);
    service->registerForNotifications([] {});
    ASSERT_TRUE(veltrane::testing::eventually([&] { return title(service->read(350ms)) == "Old Track"; }));
    old.reset();  // ended and awaited
    ASSERT_TRUE(
        veltrane::testing::eventually([&] { return service->read(350ms).absence == "no player plays or pauses"; }));

    auto next = veltrane::testing::TestPlayer::start("taken", {"--title", "New Track", "--delay", "0.5"}, error);
    ASSERT_TRUE(next) << error;
    std::vector<std::string> shown;
    ASSERT_TRUE(veltrane::testing::eventually([&] {
        shown.push_back(title(service->read(350ms)));
        return shown.back() == "New Track";
    }));
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "Old Track"), 0) << shown.size() << " readings";
}

// Whether thread `tid` of this process is blocked in poll(): where a
// reading waits for a player's answer.
bool blockedInPoll(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    file >> number;  // a running thread reads "running"
#ifdef SYS_poll
    if (number == SYS_poll) return true;
#endif
    return number == SYS_ppoll;
}

// A service following the players that has chosen the one with `pid`; none
// when it could not connect or never chose it.
std::unique_ptr<MprisNowPlaying> serviceChoosing(pid_t pid) {
    auto service = MprisNowPlaying::connect();
    if (!service) return nullptr;
    service->registerForNotifications([] {});
    if (!veltrane::testing::eventually([&] { return service->nowPlayingPID(350ms) == pid; })) return nullptr;
    return service;
}

// Two readings ask for a player's application while its identity is on its
// way, and it comes while both wait for it: each of them, and every later
// one, names the player. Neither is left with what the other took.
TEST_F(MprisBus, ReadingsWaitingOnOneAnswerAllNameThePlayer) {
    // A reading waits for the answer a while from when it was asked for; an
    // attempt whose answer came later than that shows nothing, and is made
    // again with a new player.
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        const std::string name = "held" + std::to_string(attempt);
        std::string error;
        auto player = veltrane::testing::TestPlayer::start(name, {"--commands", "--hold-root"}, error);
        ASSERT_TRUE(player) << error;
        const pid_t pid = player->pid();
        auto service = serviceChoosing(pid);
        ASSERT_TRUE(service);

        struct Caller {
            std::atomic<pid_t> tid{0};
            std::atomic<bool> done{false};
            std::optional<mpris::RunningApplication> application;
            std::thread thread;
        };
        Caller callers[2];
        for (auto& caller : callers)
            caller.thread = std::thread([&caller, &service, pid] {
                caller.tid = ::gettid();
                caller.application = service->runningApplication(pid);
                caller.done = true;
            });
        // The player holds its answer until both wait for it (or one has
        // given up waiting before the other came).
        bool bothWait = false;
        veltrane::testing::eventually([&] {
            bothWait = std::all_of(std::begin(callers), std::end(callers),
                                   [](const Caller& c) { return c.tid && blockedInPoll(c.tid); });
            return bothWait ||
                   std::any_of(std::begin(callers), std::end(callers), [](const Caller& c) { return c.done.load(); });
        });
        ASSERT_TRUE(player->tell("release"));
        for (auto& caller : callers) caller.thread.join();

        const auto namesThePlayer = [&](const std::optional<mpris::RunningApplication>& application) {
            return application && application->localizedName == name && application->bundleId == name &&
                   application->pid == pid;
        };
        const auto named = std::count_if(std::begin(callers), std::end(callers),
                                         [&](const Caller& c) { return namesThePlayer(c.application); });
        if (!bothWait || named == 0) continue;
        EXPECT_EQ(named, 2) << "a reading that waited for the answer was given no name";
        EXPECT_TRUE(namesThePlayer(service->runningApplication(pid)));
        const auto applications = service->runningApplications();
        ASSERT_EQ(applications.size(), 1u);
        EXPECT_TRUE(namesThePlayer(applications.front()));
        return;
    }
    FAIL() << "no answer came while both readings waited for it";
}

// A player busy while it starts lets its first identity read run out of
// time: that says nothing of it, and once it answers it is named.
TEST_F(MprisBus, APlayerWhoseFirstNameReadRanOutOfTimeIsNamedOnceItAnswers) {
    // How long the reader waits for a player's answer before it takes it
    // for hung, and a margin past it.
    constexpr auto kAnswerTime = 3s;
    constexpr auto kMargin = 300ms;
    std::string error;
    auto player = veltrane::testing::TestPlayer::start("busy", {"--commands", "--hold-root"}, error);
    ASSERT_TRUE(player) << error;
    const pid_t pid = player->pid();
    auto service = serviceChoosing(pid);
    ASSERT_TRUE(service);
    // Its identity has been asked for by the time this returns, unanswered.
    const auto unnamed = service->runningApplication(pid);
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->localizedName, std::nullopt);
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + kAnswerTime + kMargin);

    ASSERT_TRUE(player->tell("release"));
    std::optional<mpris::RunningApplication> application;
    EXPECT_TRUE(veltrane::testing::eventually([&] {
        application = service->runningApplication(pid);
        return application && application->localizedName == "busy";
    })) << "the player was never named";
    ASSERT_TRUE(application);
    EXPECT_EQ(application->bundleId, "busy");
    EXPECT_EQ(application->pid, pid);
}

TEST(MprisNowPlaying, NoSessionBus) {
    veltrane::testing::TempDirectory runtime;
    veltrane::testing::ScopedEnvironment environment;
    environment.unset("DBUS_SESSION_BUS_ADDRESS");
    environment.set("XDG_RUNTIME_DIR", runtime.path().string());
    EXPECT_EQ(MprisNowPlaying::sessionBusAddress(), std::nullopt);
    EXPECT_FALSE(MprisNowPlaying::connect());
    environment.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime.path() / "none").string());
    EXPECT_FALSE(MprisNowPlaying::connect());
}
