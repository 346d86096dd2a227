// The whole program on a virtual X display, read and driven through AT-SPI as
// a screen reader would: a private session bus with its own accessibility
// bus, Xvfb, and python3-pyatspi.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process/ChildProcess.h"
#include "platform/process/ExitDescriptor.h"
#include "platform/process/Shell.h"
#include "tests/app/veltrane/DeckPeers.h"
#include "tests/support/Eventually.h"
#include "tests/support/ExitStatuses.h"
#include "tests/support/Files.h"
#include "tests/support/LoopbackHTTP.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/ProgramImage.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/XvfbServer.h"
#include "tools/pulse/PrivatePulseServer.h"

using namespace veltrane;
using namespace std::chrono_literals;
using veltrane::testing::eventually;

namespace {

struct Accessible {
    std::string role;
    std::string name;
    std::string description;
    bool showing = false;
    bool enabled = false;
    std::string text;
    bool checked = false;
};

// Ended by SIGTERM and waited for, however the test leaves.
struct EndedChild {
    std::unique_ptr<process::ChildProcess> child;
    ~EndedChild() { end(); }
    void end() {
        if (!child) return;
        child->sendSignal(SIGTERM);
        eventually([&] { return !child->isRunning(); });
        child.reset();
    }
};

// The registry daemon that the accessibility bus starts detaches; as our
// descendant it comes back to us and is reaped once its buses are gone.
void reapProgramOrphans() {
    eventually([] {
        int status = 0;
        while (::waitpid(-1, &status, WNOHANG) > 0) {
        }
        return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
    });
}

// A desktop of the test's own: session bus, accessibility bus, X display,
// and fresh runtime and configuration folders.
class ProgramDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        ::chmod(runtime_.path().c_str(), 0700);
        std::string error;
        bus_ = veltrane::testing::PrivateBus::start(error);
        ASSERT_TRUE(bus_) << error;
        environment_.set("DBUS_SESSION_BUS_ADDRESS", bus_->address());
        environment_.set("XDG_RUNTIME_DIR", runtime_.path().string());
        environment_.set("XDG_CONFIG_HOME", config_.path().string());
        environment_.set("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        environment_.set("LANG", "C.UTF-8");
        // The program's deck: a port of the test's own on loopback, Fake
        // adapters unless a test asks for the host's, fresh data.
        deckPort_ = veltrane::testing::freeLoopbackPort();
        environment_.set("VELTRANE_DECK_PORT", std::to_string(deckPort_));
        environment_.set("VELTRANE_DECK_LOOPBACK_ONLY", "1");
        environment_.set("VELTRANE_FAKE_ADAPTERS", "1");
        environment_.set("XDG_DATA_HOME", data_.path().string());
        for (const char* name :
             {"AT_SPI_BUS_ADDRESS", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "QT_QPA_PLATFORM", "VELTRANE_RESOURCES"})
            environment_.unset(name);
        launcher_.child = process::ChildProcess::spawn("/usr/libexec/at-spi-bus-launcher", {}, error);
        ASSERT_TRUE(launcher_.child) << error;
        ASSERT_TRUE(eventually([&] {
            auto reply = bus_->send({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"});
            return reply && reply->find("boolean true") != std::string::npos;
        }));
        display_ = veltrane::testing::XvfbDisplay::start(1600, 1000, error);
        ASSERT_TRUE(display_) << error;
    }

    void TearDown() override {
        program_.end();
        display_.reset();
        launcher_.end();
        bus_.reset();
        reapProgramOrphans();
    }

    void writeSettings(const std::string& text) {
        std::filesystem::create_directories(config_.path() / "Veltrane");
        std::ofstream(config_.path() / "Veltrane" / "Veltrane.conf") << text;
    }
    std::string settingsText() const { return veltrane::testing::readFile(config_.path() / "Veltrane/Veltrane.conf"); }

    // A started program that has shown its window to the accessibility tree.
    std::unique_ptr<process::ChildProcess> start(const std::vector<std::string>& arguments = {}) {
        std::string error;
        auto child = process::ChildProcess::spawn(VELTRANE_BINARY, arguments, error);
        EXPECT_TRUE(child) << error;
        if (!child) return nullptr;
        EXPECT_TRUE(readyLine(*child)) << "no ready line";
        EXPECT_TRUE(eventually([&] { return find(dump(), "frame", "Veltrane") != nullptr; }, 30s))
            << "no window in the accessibility tree";
        return child;
    }
    void startProgram() {
        program_.end();
        program_.child = start();
        ASSERT_TRUE(program_.child);
    }

    // Waits for the line "ready", after the deck's log lines.
    static bool readyLine(process::ChildProcess& child) {
        std::string out;
        return eventually(
            [&] {
                child.pump(200ms, [&](process::ChildProcess::Stream stream, const char* data, std::size_t size) {
                    if (stream == process::ChildProcess::Stream::out) out.append(data, size);
                });
                return out.starts_with("ready\n") || out.find("\nready\n") != std::string::npos;
            },
            60s);
    }

    static std::vector<Accessible> dump() {
        const auto result = process::Shell::run("/usr/bin/python3", {ATSPI_WINDOW_SCRIPT, "dump"}, 60.0);
        std::vector<Accessible> found;
        if (result.status != 0) return found;
        std::istringstream lines(result.stdout);
        for (std::string line; std::getline(lines, line);) {
            const auto entry = nlohmann::json::parse(line, nullptr, false);
            if (!entry.is_object()) continue;
            found.push_back({entry.value("role", ""), entry.value("name", ""), entry.value("description", ""),
                             entry.value("showing", false), entry.value("enabled", false), entry.value("text", ""),
                             entry.value("checked", false)});
        }
        return found;
    }
    static const Accessible* find(const std::vector<Accessible>& tree, const std::string& role,
                                  const std::string& name) {
        for (const auto& node : tree)
            if (node.role == role && node.name == name && node.showing) return &node;
        return nullptr;
    }
    static bool press(const std::string& name) {
        return process::Shell::run("/usr/bin/python3", {ATSPI_WINDOW_SCRIPT, "press", name}, 60.0).status == 0;
    }
    static bool setText(const std::string& name, const std::string& text) {
        return process::Shell::run("/usr/bin/python3", {ATSPI_WINDOW_SCRIPT, "settext", name, text}, 60.0).status == 0;
    }
    static int windowsTitledVeltrane() {
        const auto result = process::Shell::run("/usr/bin/xdotool", {"search", "--name", "^Veltrane$"}, 30.0);
        int count = 0;
        std::istringstream lines(result.stdout);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) ++count;
        return count;
    }
    // What an ended child left on its standard error (its tail), to name why
    // it ended as it did: a sanitizer's report, a message.
    static std::string errorsLeft(process::ChildProcess& child) {
        std::string err;
        auto keep = [&](process::ChildProcess::Stream stream, const char* data, std::size_t size) {
            if (stream == process::ChildProcess::Stream::err) err.append(data, size);
        };
        // Until both pipes end, or 5 s when a grandchild still holds one.
        for (int reads = 0; reads < 50 && child.pump(100ms, keep); ++reads) {
        }
        return err.size() > 8000 ? err.substr(err.size() - 8000) : err;
    }
    // Waits for the end of `child`; its exit status, or -1 when it did not end.
    static int exitStatus(process::ChildProcess& child) {
        if (!eventually([&] { return !child.isRunning(); }, 30s)) return -1;
        return child.terminationStatus().value_or(-1);
    }

    veltrane::testing::TempDirectory runtime_;
    veltrane::testing::TempDirectory config_;
    veltrane::testing::TempDirectory data_;
    std::uint16_t deckPort_ = 0;
    veltrane::testing::ScopedEnvironment environment_;
    std::unique_ptr<veltrane::testing::PrivateBus> bus_;
    EndedChild launcher_;
    std::unique_ptr<veltrane::testing::XvfbDisplay> display_;
    EndedChild program_;
};

}  // namespace

namespace {

// A run's whole environment: no display, its files under `home`, and a deck
// that stays on loopback with canned adapters should the program start.
std::vector<std::string> isolatedEnvironment(const std::filesystem::path& home, const std::filesystem::path& runtime,
                                             const std::string& path = "/usr/bin:/bin") {
    return {
        "PATH=" + path,
        "HOME=" + home.string(),
        "LANG=C.UTF-8",
        "XDG_RUNTIME_DIR=" + runtime.string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "VELTRANE_DECK_PORT=" + std::to_string(veltrane::testing::freeLoopbackPort()),
        "VELTRANE_DECK_LOOPBACK_ONLY=1",
        "VELTRANE_FAKE_ADAPTERS=1",
    };
}

}  // namespace

// --help and --version answer before Qt starts: without a display, and
// without starting the program even where Qt could (-platform offscreen). A
// command line the program does not take is named on standard error, as the
// headless host names it. Without a display that answers, and no platform
// chosen, the program says so and names the headless host instead of
// letting Qt abort.
TEST(ProgramCommandLine, AnswersHelpAndVersionAndRefusesWhatItDoesNotTakeBeforeStarting) {
    veltrane::testing::TempDirectory home;
    const std::vector<std::string> environment = isolatedEnvironment(home.path(), home.path());
    const auto run = [&](const std::vector<std::string>& arguments, const std::vector<std::string>& added = {}) {
        process::ShellOptions options;
        options.environment = environment;
        options.environment->insert(options.environment->end(), added.begin(), added.end());
        return process::Shell::run(VELTRANE_BINARY, arguments, 60.0, options);
    };
    const std::string deckVersion = process::Shell::run(CONTROL_DECK_BINARY, {"--version"}, 60.0).stdout;
    ASSERT_TRUE(deckVersion.starts_with("control-deck ")) << deckVersion;

    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> environment;  // beside the common one
        int status;
        std::string out;  // the start of standard output
        std::string err;  // the whole of standard error; with status 3 its start
    };
    const auto refused = [](const std::string& why) {
        return "veltrane: " + why + "\nTry 'veltrane --help' for the options.\n";
    };
    // Why Qt's platform does not start: a display no server holds, a Wayland
    // socket that is not there, or neither named. The line names the
    // platform and the displays, then Qt's reason, then the headless host.
    const std::string unheld = veltrane::testing::unheldDisplay();
    const std::string hostHint = "; run the Control Deck without a display as " +
                                 std::filesystem::canonical(CONTROL_DECK_BINARY).string() +
                                 " (see its --help), which scripts/run.sh starts where the application cannot.\n";
    const auto noDisplay = [](const std::string& platform, const std::string& x, const std::string& wayland) {
        return "veltrane: " + platform + ", with " + x + " and " + wayland + ", does not start: ";
    };
    const std::string qtDefault = "Qt's default platform", noX = "DISPLAY unset", noWayland = "WAYLAND_DISPLAY unset";
    const std::string usage = "Usage: veltrane [OPTION]...\n";
    const std::vector<Case> cases = {
        {{"--help"}, {}, 0, usage, ""},
        {{"-h"}, {}, 0, usage, ""},
        {{"-platform", "offscreen", "--help"}, {}, 0, usage, ""},
        {{"--version"}, {}, 0, "veltrane " + deckVersion.substr(std::string("control-deck ").size()), ""},
        {{"-platform", "offscreen", "--version"}, {}, 0, "veltrane ", ""},
        {{"--loopback"}, {}, 2, "", refused("unknown option --loopback")},
        {{"-platform", "offscreen", "--bogus=1"}, {}, 2, "", refused("unknown option --bogus")},
        {{"-x"}, {}, 2, "", refused("unknown option -x")},
        {{"stray"}, {}, 2, "", refused("unexpected argument 'stray'")},
        {{"-platform=offscreen"}, {}, 2, "", refused("option -platform takes its value as the next argument")},
        {{"-style"}, {}, 2, "", refused("option -style needs a value")},
        {{"-reverse=1"}, {}, 2, "", refused("option -reverse takes no value")},
        {{"--help=me"}, {}, 2, "", refused("option --help takes no value")},
        {{"--display-check", "--help"}, {}, 0, usage, ""},
        {{"--display-check", "-platform", "offscreen", "--version"}, {}, 0, "veltrane ", ""},
        {{"-style", "fusion", "--display-check"}, {}, 2, "", refused("option --display-check comes first")},
        {{}, {}, 3, "", noDisplay(qtDefault, noX, noWayland)},
        {{"-style", "fusion"}, {}, 3, "", noDisplay(qtDefault, noX, noWayland)},
        {{}, {"QT_QPA_PLATFORM="}, 3, "", noDisplay(qtDefault, noX, noWayland)},
        {{}, {"DISPLAY=" + unheld}, 3, "", noDisplay(qtDefault, "DISPLAY " + unheld, noWayland)},
        {{"--display", unheld}, {}, 3, "", noDisplay(qtDefault, "-display " + unheld, noWayland)},
        {{},
         {"DISPLAY=" + unheld, "WAYLAND_DISPLAY=wayland-97"},
         3,
         "",
         noDisplay(qtDefault, "DISPLAY " + unheld, "WAYLAND_DISPLAY wayland-97")},
        {{}, {"QT_QPA_PLATFORM=xcb"}, 3, "", noDisplay("the platform xcb (QT_QPA_PLATFORM)", noX, noWayland)},
        {{}, {"QT_QPA_PLATFORM=wayland"}, 3, "", noDisplay("the platform wayland (QT_QPA_PLATFORM)", noX, noWayland)},
        {{"-platform", "wayland;xcb:nograb"},
         {"DISPLAY=" + unheld, "WAYLAND_DISPLAY=wayland-97", "QT_QPA_PLATFORM=offscreen"},
         3,
         "",
         noDisplay("the platform wayland;xcb:nograb (-platform)", "DISPLAY " + unheld, "WAYLAND_DISPLAY wayland-97")},
    };
    for (const Case& c : cases) {
        std::string named;
        for (const auto& argument : c.arguments) named += argument + " ";
        for (const auto& variable : c.environment) named += "(" + variable + ") ";
        SCOPED_TRACE(named);
        const process::ShellResult result = run(c.arguments, c.environment);
        EXPECT_EQ(result.status, c.status) << result.stdout << result.stderr;
        if (c.out.empty()) {
            EXPECT_EQ(result.stdout, "");
        } else {
            EXPECT_TRUE(result.stdout.starts_with(c.out)) << result.stdout;
        }
        if (c.status == 3) {
            // The start's one line: its beginning, Qt's reason, the host.
            EXPECT_TRUE(result.stderr.starts_with(c.err)) << result.stderr;
            EXPECT_TRUE(result.stderr.ends_with(hostHint)) << result.stderr;
            EXPECT_EQ(std::count(result.stderr.begin(), result.stderr.end(), '\n'), 1) << result.stderr;
        } else {
            EXPECT_EQ(result.stderr, c.err);
        }
        // No instance lock, no settings, no deck data: nothing started.
        EXPECT_TRUE(std::filesystem::is_empty(home.path())) << named;
    }
    const std::string help = run({"--help"}).stdout;
    for (const char* named : {"--version", "--display-check", "8742", "Qt's standard options", "VELTRANE_DECK_PORT",
                              "control-deck", "3    Qt's platform"})
        EXPECT_NE(help.find(named), std::string::npos) << named;
}

// Each status the help lists is one the program ends with, and the cases
// below are every way it ends before its window shows (quitting a running
// window with 0 is its own test).
TEST(ProgramCommandLine, TheHelpListsEveryExitStatusItUses) {
    veltrane::testing::TempDirectory home;
    // The fallback runtime folder, left open to others: not the user's own.
    const std::filesystem::path temporary = home.path() / "tmp";
    const std::filesystem::path fallback = temporary / ("veltrane-" + std::to_string(::getuid()));
    std::filesystem::create_directories(fallback);
    ::chmod(fallback.c_str(), 0777);
    struct Case {
        int status;
        std::filesystem::path program;
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
    };
    const std::vector<std::string> isolated = isolatedEnvironment(home.path(), home.path());
    std::vector<std::string> noRuntimeFolder = {"TMPDIR=" + temporary.string(), "QT_QPA_PLATFORM=offscreen"};
    std::copy_if(isolated.begin(), isolated.end(), std::back_inserter(noRuntimeFolder),
                 [](const std::string& variable) { return !variable.starts_with("XDG_RUNTIME_DIR="); });
    const std::vector<Case> cases = {
        {0, VELTRANE_BINARY, {"--version"}, isolated},
        {1, VELTRANE_BINARY, {}, noRuntimeFolder},
        {2, VELTRANE_BINARY, {"--bogus"}, isolated},
        {3, VELTRANE_BINARY, {}, isolated},
        {126, veltrane::testing::launcherCopy(VELTRANE_BINARY, home.path() / "unrunnable", true), {"--version"}, isolated},
        {127, veltrane::testing::launcherCopy(VELTRANE_BINARY, home.path() / "alone", false), {"--version"}, isolated},
    };
    std::set<int> used;
    for (const Case& c : cases) {
        process::ShellOptions options;
        options.environment = c.environment;
        const process::ShellResult ended = process::Shell::run(c.program.string(), c.arguments, 60.0, options);
        EXPECT_EQ(ended.status, c.status) << c.program << ": " << ended.stderr;
        used.insert(c.status);
    }
    process::ShellOptions options;
    options.environment = isolated;
    const std::string help = process::Shell::run(VELTRANE_BINARY, {"--help"}, 60.0, options).stdout;
    EXPECT_EQ(veltrane::testing::exitStatusesListed(help), used) << help;
}

namespace {

// A Unix socket file at `path`: one the test listens on, as a compositor does,
// or one only bound and closed again, as a compositor that has gone leaves it.
// Nothing accepts, so each connection stays queued: the queue has room for
// every check a test makes, where a full one would leave the next connect
// waiting.
class WaylandSocket {
public:
    WaylandSocket(const std::filesystem::path& path, bool listening)
        : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        made_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                (!listening || ::listen(fd_, SOMAXCONN) == 0);
        if (!listening) close();
    }
    ~WaylandSocket() { close(); }
    WaylandSocket(const WaylandSocket&) = delete;
    WaylandSocket& operator=(const WaylandSocket&) = delete;
    bool made() const { return made_; }
    int fd() const { return fd_; }

private:
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
    bool made_ = false;
};

// A display number for a socket of the test's own that never answers: far
// from the numbers other tests take for a display nobody holds (from :97
// up), which such a socket would stall.
std::string silentDisplayNumber() {
    int number = 600;
    while (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock") ||
           std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)))
        ++number;
    return ":" + std::to_string(number);
}

// An X server's socket of the test's own that takes connections and never
// answers (a stopped server), at a display number from silentDisplayNumber.
class SilentXServer {
public:
    SilentXServer() = default;
    ~SilentXServer() { std::filesystem::remove(path_); }
    SilentXServer(const SilentXServer&) = delete;
    SilentXServer& operator=(const SilentXServer&) = delete;
    bool made() const { return socket_.made(); }
    int fd() const { return socket_.fd(); }
    const std::string& display() const { return display_; }

private:
    static std::filesystem::path socketPath(const std::string& display) {
        std::filesystem::path path = "/tmp/.X11-unix/X" + display.substr(1);
        std::filesystem::create_directories(path.parent_path());
        return path;
    }
    std::string display_ = silentDisplayNumber();
    std::filesystem::path path_ = socketPath(display_);
    WaylandSocket socket_{path_, true};  // an X server's socket is one like it
};

// A copy of run.sh in a tree of stand-ins: installing and building do
// nothing, and the host it starts says so with its arguments.
void makeRunScriptTree(const std::filesystem::path& root) {
    std::filesystem::create_directories(root / "scripts");
    std::filesystem::copy_file(std::filesystem::path(VELTRANE_SOURCE_DIR) / "scripts/run.sh", root / "scripts/run.sh");
    ::chmod((root / "scripts/run.sh").c_str(), 0755);
    veltrane::testing::writeFile(root / "scripts/install-deps.sh", "#!/bin/sh\nexit 0\n", true);
    veltrane::testing::writeFile(root / "bin/cmake", "#!/bin/sh\nexit 0\n", true);
    veltrane::testing::writeFile(root / "build/default/app/control-deck", "#!/bin/sh\necho \"host started $*\"\n",
                                 true);
}

// No X server: a private runtime folder with a Wayland socket file nobody
// listens on (wayland-7) and one the test listens on (wayland-8), and a home
// that stays empty unless the program starts.
class DisplayJudgement : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(runtime_.path().c_str(), 0700);
        ASSERT_TRUE(dead_.made() && live_.made());
    }

    // The environment of a run, DISPLAY and WAYLAND_DISPLAY among `added` only.
    std::vector<std::string> environment(const std::vector<std::string>& added,
                                         const std::string& path = "/usr/bin:/bin") const {
        std::vector<std::string> all = isolatedEnvironment(home_.path(), runtime_.path(), path);
        all.insert(all.end(), added.begin(), added.end());
        return all;
    }
    process::ShellResult runVeltrane(const std::vector<std::string>& arguments,
                                     const std::vector<std::string>& added) const {
        process::ShellOptions options;
        options.environment = environment(added);
        return process::Shell::run(VELTRANE_BINARY, arguments, 60.0, options);
    }
    // No settings, no deck data, no instance lock beside the two sockets.
    bool nothingStarted() const {
        const auto entries =
            std::distance(std::filesystem::directory_iterator(runtime_.path()), std::filesystem::directory_iterator());
        return std::filesystem::is_empty(home_.path()) && entries == 2;
    }

    veltrane::testing::TempDirectory home_;
    veltrane::testing::TempDirectory runtime_;
    WaylandSocket dead_{runtime_.path() / "wayland-7", false};
    WaylandSocket live_{runtime_.path() / "wayland-8", true};
};

}  // namespace

// --display-check reads the rest of the command line as a start would and
// answers what Qt does with it: 0 where Qt's platform starts with a screen,
// printing nothing; 3 where it does not, with one line naming the platform,
// the displays and Qt's reason. A command line the program refuses (the
// host's options, which run.sh passes on) leaves the environment to answer.
TEST_F(DisplayJudgement, TheCheckAnswersWhatQtDoes) {
    std::string error;
    const auto xvfb = veltrane::testing::XvfbDisplay::start(640, 480, error);
    ASSERT_TRUE(xvfb) << error;
    const std::string x = "DISPLAY=" + xvfb->display();
    const std::string unheld = veltrane::testing::unheldDisplay();
    const std::string dead = "WAYLAND_DISPLAY=wayland-7", live = "WAYLAND_DISPLAY=wayland-8";
    const std::string noFramebuffer = (runtime_.path() / "fb0").string();
    struct Case {
        std::vector<std::string> arguments;  // after --display-check
        std::vector<std::string> environment;
        int status;
        std::vector<std::string> why;  // with 3: what its line says
    };
    std::vector<Case> cases = {
        {{}, {dead}, 3, {"Qt's default platform, with DISPLAY unset and WAYLAND_DISPLAY wayland-7, does not start: "}},
        {{}, {dead, "DISPLAY=" + unheld}, 3, {"could not connect to display " + unheld}},
        {{"-display", unheld}, {dead}, 3, {"with -display " + unheld + " and", "could not connect to display"}},
        {{}, {dead, "QT_QPA_PLATFORM="}, 3, {"Qt's default platform"}},
        {{"--loopback"}, {}, 3, {"Qt's default platform"}},
        {{"--loopback"}, {dead, "DISPLAY=" + unheld}, 3, {"could not connect to display " + unheld}},
        {{"-platform", "offscreen"}, {dead}, 0, {}},
        {{"--platform", "offscreen", "-style", "fusion"}, {dead, "DISPLAY=" + unheld}, 0, {}},
        {{}, {dead, "QT_QPA_PLATFORM=offscreen"}, 0, {}},
        {{"--loopback"}, {dead, "QT_QPA_PLATFORM=offscreen"}, 0, {}},
        // Refused, the command line chooses nothing, its -platform included.
        {{"-platform", "offscreen", "--loopback"}, {dead}, 3, {"Qt's default platform"}},
        // An X server that answers, however it is named or chosen.
        {{}, {x}, 0, {}},
        {{"-display", xvfb->display()}, {}, 0, {}},
        {{}, {x, "QT_QPA_PLATFORM=xcb"}, 0, {}},
        {{}, {x, live}, 0, {}},
        {{}, {x, "QT_QPA_PLATFORM=wayland;xcb"}, 0, {}},
        // A Wayland session alone: Qt's Wayland platform is not installed,
        // and xcb needs X.
        {{}, {live}, 3, {"WAYLAND_DISPLAY wayland-8", "does not start"}},
        {{}, {"WAYLAND_DISPLAY=" + (runtime_.path() / "wayland-8").string()}, 3, {"does not start"}},
        {{}, {live, "QT_QPA_PLATFORM=wayland"}, 3, {"the platform wayland (QT_QPA_PLATFORM)"}},
        {{}, {x, "QT_QPA_PLATFORM=wayland"}, 3, {"the platform wayland (QT_QPA_PLATFORM)"}},
        // A platform Qt has no plugin of, and one that finds no device.
        {{}, {x, "QT_QPA_PLATFORM=xbc"}, 3, {"the platform xbc (QT_QPA_PLATFORM)", "plugin \"xbc\""}},
        {{"-platform", "xbc"}, {dead, "QT_QPA_PLATFORM=offscreen"}, 3, {"the platform xbc (-platform)"}},
        {{}, {x, "QT_QPA_PLATFORM=linuxfb:fb=" + noFramebuffer}, 3, {"linuxfb", noFramebuffer}},
        // A chosen platform is that platform alone; Qt tries a list in turn.
        {{}, {"QT_QPA_PLATFORM=xcb"}, 3, {"the platform xcb (QT_QPA_PLATFORM)", "could not connect to display"}},
        {{}, {live, "QT_QPA_PLATFORM=xcb"}, 3, {"could not connect to display"}},
        {{"--loopback"}, {dead, "QT_QPA_PLATFORM=xcb:nograb"}, 3, {"xcb:nograb"}},
        {{}, {dead, "DISPLAY=" + unheld, "QT_QPA_PLATFORM=wayland;xcb"}, 3, {"wayland;xcb"}},
        {{"-platform", "xcb"}, {dead, "QT_QPA_PLATFORM=offscreen"}, 3, {"the platform xcb (-platform)"}},
        {{}, {dead, "QT_QPA_PLATFORM=wayland;offscreen"}, 0, {}},
        {{}, {dead, "QT_QPA_PLATFORM=minimal"}, 0, {}},
        {{"-platform", "offscreen"}, {dead, "QT_QPA_PLATFORM=xcb"}, 0, {}},
    };
    // Where the machine has no framebuffer and no DRM device, as a server
    // or a container has none, the device platforms cannot start.
    if (!std::filesystem::exists("/dev/fb0"))
        cases.push_back({{}, {x, "QT_QPA_PLATFORM=linuxfb"}, 3, {"the platform linuxfb (QT_QPA_PLATFORM)"}});
    if (!std::filesystem::exists("/dev/dri"))
        cases.push_back({{}, {x, "QT_QPA_PLATFORM=eglfs"}, 3, {"the platform eglfs", "Could not find DRM device"}});
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"--display-check"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        std::string named;
        for (const auto& argument : arguments) named += argument + " ";
        for (const auto& variable : c.environment) named += "(" + variable + ") ";
        SCOPED_TRACE(named);
        const process::ShellResult result = runVeltrane(arguments, c.environment);
        EXPECT_EQ(result.status, c.status) << result.stderr;
        EXPECT_EQ(result.stdout, "");
        if (c.status == 0) {
            EXPECT_EQ(result.stderr, "");
        } else {
            EXPECT_TRUE(result.stderr.starts_with("veltrane: ")) << result.stderr;
            EXPECT_EQ(std::count(result.stderr.begin(), result.stderr.end(), '\n'), 1) << result.stderr;
            for (const auto& said : c.why) EXPECT_THAT(result.stderr, ::testing::HasSubstr(said));
        }
        EXPECT_TRUE(nothingStarted());
    }
    // A start judges as the check does, and says the same.
    for (const std::vector<std::string>& environment :
         {std::vector<std::string>{dead}, {x, "QT_QPA_PLATFORM=xbc"}, {x, "QT_QPA_PLATFORM=wayland"}}) {
        std::string named;
        for (const auto& variable : environment) named += "(" + variable + ") ";
        SCOPED_TRACE("start " + named);
        const process::ShellResult check = runVeltrane({"--display-check"}, environment);
        const process::ShellResult start = runVeltrane({}, environment);
        EXPECT_EQ(start.status, 3) << start.stderr;
        ASSERT_TRUE(check.stderr.ends_with("\n")) << check.stderr;
        EXPECT_TRUE(
            start.stderr.starts_with(check.stderr.substr(0, check.stderr.size() - 1) + "; run the Control Deck"))
            << start.stderr << check.stderr;
        EXPECT_TRUE(nothingStarted());
    }
}

// SIGTERM while the program still looks for a display is the stop it asks
// for: status 0, not death by the signal. The display is an X socket of the
// test's that takes the connection and answers nothing until the signal is
// sent, so the signal comes while main asks it, every run.
TEST_F(DisplayJudgement, AStopWhileItLooksForADisplayEndsWithZero) {
    SilentXServer server;
    ASSERT_TRUE(server.made());
    const std::string display = server.display();
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        process::ChildProcess::Options options;
        options.environment = environment({"DISPLAY=" + display});
        std::string error;
        EndedChild program{process::ChildProcess::spawn(VELTRANE_BINARY, {}, options, error)};
        ASSERT_TRUE(program.child) << error;
        pollfd waiting{server.fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&waiting, 1, 60'000), 1) << "the program never asked the display";
        const int connection = ::accept4(server.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(connection, 0);
        program.child->sendSignal(SIGTERM);
        // The display goes away unanswered: without the stop it would be none.
        ::close(connection);
        ASSERT_TRUE(eventually([&] { return !program.child->isRunning(); }, 60s));
        EXPECT_EQ(program.child->terminationStatus(), 0) << "a status of 15 is death by the signal";
        EXPECT_TRUE(nothingStarted());
    }
}

// An X server that takes the connection and never answers its setup (a
// stopped one) is no display: the check answers, and a start says so.
TEST_F(DisplayJudgement, AnXServerThatNeverAnswersIsNoDisplay) {
    SilentXServer server;
    ASSERT_TRUE(server.made());
    const std::string display = server.display();
    EXPECT_EQ(runVeltrane({"--display-check"}, {"DISPLAY=" + display}).status, 3);
    const process::ShellResult start = runVeltrane({}, {"DISPLAY=" + display});
    EXPECT_EQ(start.status, 3);
    EXPECT_THAT(start.stderr, ::testing::HasSubstr("with DISPLAY " + display +
                                                   " and WAYLAND_DISPLAY unset, did not start within 5 s"));
    EXPECT_TRUE(nothingStarted());
}

// The same stop while the program still loads its libraries, before any of
// its code runs: it waits for main, which ends with 0.
TEST_F(DisplayJudgement, AStopWhileItLoadsEndsWithZero) {
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        process::ChildProcess::Options options;
        options.environment = environment({});
        std::string error;
        EndedChild program{process::ChildProcess::spawn(VELTRANE_BINARY, {}, options, error)};
        ASSERT_TRUE(program.child) << error;
        ASSERT_TRUE(veltrane::testing::awaitImage(program.child->pid(), VELTRANE_BINARY));
        program.child->sendSignal(SIGTERM);
        ASSERT_TRUE(eventually([&] { return !program.child->isRunning(); }, 60s));
        EXPECT_EQ(program.child->terminationStatus(), 0) << "a status of 15 is death by the signal";
        EXPECT_TRUE(nothingStarted());
    }
}

// From the exec on, the application bears its own name, also while its
// image still loads its libraries: a script that starts it and at once looks
// it up by name finds it.
TEST_F(DisplayJudgement, BearsItsOwnNameFromItsStart) {
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        process::ChildProcess::Options options;
        options.environment = environment({"QT_QPA_PLATFORM=offscreen"});
        std::string error;
        EndedChild program{process::ChildProcess::spawn(VELTRANE_BINARY, {}, options, error)};
        ASSERT_TRUE(program.child) << error;
        const pid_t pid = program.child->pid();
        ASSERT_TRUE(veltrane::testing::awaitImage(pid, VELTRANE_BINARY));
        EXPECT_EQ(veltrane::testing::commOf(pid), "veltrane");
        EXPECT_THAT(veltrane::testing::lookupsMissing(pid, "veltrane"), ::testing::IsEmpty());
        program.child->sendSignal(SIGTERM);
        ASSERT_TRUE(eventually([&] { return !program.child->isRunning(); }, 60s));
        EXPECT_EQ(program.child->terminationStatus(), 0) << "a status of 15 is death by the signal";
    }
}

// run.sh starts the application where the application's check finds a
// display and the headless host where it finds none, each with run.sh's own
// arguments, and stops on any other answer. A copy of the script runs in a
// tree of stand-ins (installing and building do nothing, the programs it
// starts say which they are); the check is the real program's.
TEST_F(DisplayJudgement, RunScriptStartsWhatTheCheckChooses) {
    veltrane::testing::TempDirectory tree;
    const std::filesystem::path& root = tree.path();
    makeRunScriptTree(root);
    // CHECK_STATUS stands in for a check that fails.
    veltrane::testing::writeFile(root / "build/default/app/veltrane",
                                 "#!/bin/sh\n"
                                 "if [ \"$1\" = --display-check ]; then\n"
                                 "  [ -z \"${CHECK_STATUS:-}\" ] || exit \"$CHECK_STATUS\"\n"
                                 "  exec '" +
                                     std::string(VELTRANE_BINARY) +
                                     "' \"$@\"\n"
                                     "fi\n"
                                     "echo \"veltrane started $*\"\n",
                                 true);

    std::string error;
    const auto xvfb = veltrane::testing::XvfbDisplay::start(640, 480, error);
    ASSERT_TRUE(xvfb) << error;
    const std::string x = "DISPLAY=" + xvfb->display();
    const std::string unheld = veltrane::testing::unheldDisplay();
    const std::string dead = "WAYLAND_DISPLAY=wayland-7", live = "WAYLAND_DISPLAY=wayland-8";
    enum class Started { host, application, nothing };
    struct Case {
        std::vector<std::string> environment;
        int status;
        Started started;
        std::string said;  // with the host: the check's reason, in run.sh's line
    };
    const std::vector<Case> cases = {
        {{dead},
         0,
         Started::host,
         "Qt's default platform, with DISPLAY unset and WAYLAND_DISPLAY wayland-7, does not start: "},
        {{dead, "DISPLAY=" + unheld}, 0, Started::host, "could not connect to display " + unheld},
        {{}, 0, Started::host, "with DISPLAY unset and WAYLAND_DISPLAY unset"},
        {{x}, 0, Started::application, ""},
        {{dead, "QT_QPA_PLATFORM=offscreen"}, 0, Started::application, ""},
        {{dead, "QT_QPA_PLATFORM=xcb"}, 0, Started::host, "the platform xcb (QT_QPA_PLATFORM)"},
        {{dead, "QT_QPA_PLATFORM=wayland"}, 0, Started::host, "the platform wayland (QT_QPA_PLATFORM)"},
        // An X server answers, but the platform chosen is not X's.
        {{x, "QT_QPA_PLATFORM=wayland"},
         0,
         Started::host,
         "the platform wayland (QT_QPA_PLATFORM), with DISPLAY " + xvfb->display() +
             " and WAYLAND_DISPLAY unset, does not start: Could not find the Qt platform plugin \"wayland\""},
        {{x, "CHECK_STATUS=1"}, 1, Started::nothing, ""},
    };
    for (const Case& c : cases) {
        std::string named;
        for (const auto& variable : c.environment) named += "(" + variable + ") ";
        SCOPED_TRACE(named);
        process::ShellOptions options;
        options.environment = environment(c.environment, (root / "bin").string() + ":/usr/bin:/bin");
        const auto result =
            process::Shell::run((root / "scripts/run.sh").string(), {"--loopback", "--port", "47403"}, 60.0, options);
        EXPECT_EQ(result.status, c.status) << result.stdout << result.stderr;
        switch (c.started) {
            case Started::host: {
                // One line with the check's own reason and no port of its
                // own: the host's listening line names the one it takes.
                const std::string line = result.stdout.substr(0, result.stdout.find('\n'));
                EXPECT_TRUE(line.starts_with("run.sh: ")) << result.stdout;
                EXPECT_THAT(line, ::testing::HasSubstr(c.said));
                EXPECT_THAT(line, ::testing::HasSubstr("starting the headless Control Deck host"));
                EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("8741")));
                EXPECT_EQ(result.stdout.substr(line.size()), "\nhost started --loopback --port 47403\n");
                break;
            }
            case Started::application: EXPECT_EQ(result.stdout, "veltrane started --loopback --port 47403\n"); break;
            case Started::nothing:
                EXPECT_EQ(result.stdout, "");
                EXPECT_NE(result.stderr, "");
                break;
        }
    }
}

// Ctrl-C while run.sh's check waits for an X server that never answers ends
// the check at once, by the signal, and run.sh with it: nothing starts. (Had
// the check waited the stop out, it would find no display and run.sh would
// start the host.)
TEST_F(DisplayJudgement, CtrlCDuringRunScriptsCheckStartsNothing) {
    veltrane::testing::TempDirectory tree;
    const std::filesystem::path& root = tree.path();
    makeRunScriptTree(root);
    std::filesystem::create_symlink(VELTRANE_BINARY, root / "build/default/app/veltrane");

    SilentXServer server;
    ASSERT_TRUE(server.made());
    const std::string display = server.display();

    process::ChildProcess::Options options;
    options.group = process::ChildProcess::Group::own;  // the terminal's process group
    options.environment = environment({"DISPLAY=" + display}, (root / "bin").string() + ":/usr/bin:/bin");
    std::string error;
    EndedChild script{process::ChildProcess::spawn((root / "scripts/run.sh").string(), {"--loopback"}, options, error)};
    ASSERT_TRUE(script.child) << error;
    pollfd waiting{server.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 60'000), 1) << "the check never asked the display";
    const int connection = ::accept4(server.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(connection, 0);
    script.child->sendSignal(SIGINT);  // Ctrl-C: the whole group
    std::string out;
    while (script.child->pump(
        60s, [&](process::ChildProcess::Stream, const char* data, std::size_t size) { out.append(data, size); })) {
    }
    ::close(connection);
    ASSERT_TRUE(eventually([&] { return !script.child->isRunning(); }, 60s));
    // Ended by SIGINT (2), or exited with 130.
    EXPECT_THAT(script.child->terminationStatus(),
                ::testing::AnyOf(std::optional<int>(SIGINT), std::optional<int>(130)))
        << out;
    EXPECT_EQ(out.find("host started"), std::string::npos) << out;
    EXPECT_TRUE(nothingStarted());
}

// The running application carries its own name where people look for it
// (ps -C, pgrep -x, killall, top), not its image's.
TEST_F(ProgramDesktop, RunsUnderItsOwnName) {
    ASSERT_NO_FATAL_FAILURE(startProgram());
    EXPECT_THAT(veltrane::testing::lookupsMissing(program_.child->pid(), "veltrane"), ::testing::IsEmpty());
}

TEST_F(ProgramDesktop, ShowsItsControlsThroughAtspi) {
    ASSERT_NO_FATAL_FAILURE(startProgram());
    const auto tree = dump();
    struct Expected {
        const char* role;
        const char* name;
        bool enabled;
    };
    const std::vector<Expected> expected = {
        {"label", "Screen Mirroring to Android, with Control Deck companion controls.", true},
        {"push button", "Control Deck", true},
        {"push button", "New code", true},
        {"push button", "Paired devices…", true},
        {"push button", "Setup Guide…", true},
        // At launch the virtual screen is idle: Start creates it, nothing is listed to refresh.
        {"push button", "Start Streaming", true},
        {"push button", "Stop", false},
        {"push button", "Connect USB", false},
        {"push button", "Refresh", false},
        {"push button", "Review", true},
        {"push button", "Sender log", true},
        {"push button", "Open PDF / Whiteboard", true},
        {"push button", "Install Audio Driver", true},
        {"label", "Pairing code", true},
        {"label", "Ready. Click Start Streaming to create the virtual screen.", true},
        {"label", "Stream settings", true},
        {"label", "Connect tablet", true},
        {"label", "Frames per second", true},
        {"label", "Resolution", true},
        {"label", "Image quality", true},
        {"label", "Port", true},
        {"label", "Virtual screen", true},
        {"label", "Idle", true},
        {"label", "The virtual screen is off until streaming starts.", true},
        {"label", "Start streaming", true},
        {"label", "Local network (Wi-Fi)", true},
        {"label", "USB cable", true},
        {"slider", "Glass intensity", true},
        {"combo box", "System", true},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        const Accessible* node = find(tree, e.role, e.name);
        ASSERT_TRUE(node);
        EXPECT_EQ(node->enabled, e.enabled);
    }
    bool code = false;  // the launch issued one
    for (const auto& node : tree)
        code |= node.role == "label" && node.showing && std::regex_match(node.name, std::regex("[0-9]{3} [0-9]{3}"));
    EXPECT_TRUE(code);
    const Accessible* port = find(tree, "text", "Port");
    ASSERT_TRUE(port);
    EXPECT_EQ(port->text, "5901");
    const Accessible* log = find(tree, "push button", "Sender log");
    EXPECT_EQ(log->description, "Show sender log");
    EXPECT_FALSE(find(tree, "text", "Sender log")) << "the log starts hidden";
    EXPECT_EQ(windowsTitledVeltrane(), 1);
    // A screen reader names the application by its product name, while the
    // window's WM_CLASS keeps the bundle identifier (the audio helper's filter).
    ASSERT_FALSE(tree.empty());
    EXPECT_EQ(tree.front().role, "application");
    EXPECT_EQ(tree.front().name, "Veltrane");
    const auto byClass =
        process::Shell::run("/usr/bin/xdotool", {"search", "--class", "^com\\.tovrik\\.orrisfold$"}, 30.0);
    const auto byTitle = process::Shell::run("/usr/bin/xdotool", {"search", "--name", "^Veltrane$"}, 30.0);
    ASSERT_FALSE(byTitle.stdout.empty());
    EXPECT_NE(byClass.stdout.find(byTitle.stdout), std::string::npos) << byClass.stdout;

    // The window first shows centred on the 1600 × 1000 screen.
    const std::string id = byTitle.stdout.substr(0, byTitle.stdout.find('\n'));
    const auto geometry = process::Shell::run("/usr/bin/xdotool", {"getwindowgeometry", id}, 30.0);
    std::smatch placed;
    ASSERT_TRUE(std::regex_search(geometry.stdout, placed,
                                  std::regex("Position: (-?[0-9]+),(-?[0-9]+)[\\s\\S]*Geometry: ([0-9]+)x([0-9]+)")))
        << geometry.stdout;
    EXPECT_NEAR(std::stoi(placed[1]) + std::stoi(placed[3]) / 2, 800, 1) << geometry.stdout;
    EXPECT_NEAR(std::stoi(placed[2]) + std::stoi(placed[4]) / 2, 500, 1) << geometry.stdout;
}

TEST_F(ProgramDesktop, ControlDeckPageKeepsTheMirroringSettings) {
    ASSERT_NO_FATAL_FAILURE(startProgram());
    ASSERT_TRUE(setText("Port", "6001"));
    ASSERT_TRUE(press("Control Deck"));
    ASSERT_TRUE(eventually([&] { return find(dump(), "push button", "Back to Screen Mirroring") != nullptr; }));
    auto tree = dump();
    EXPECT_FALSE(find(tree, "label", "Stream settings")) << "the mirroring page is hidden";
    EXPECT_FALSE(find(tree, "push button", "Start Streaming"));
    EXPECT_TRUE(find(tree, "label", "Pairing code")) << "the Control Deck card stays";

    ASSERT_TRUE(press("Back to Screen Mirroring"));
    ASSERT_TRUE(eventually([&] { return find(dump(), "label", "Stream settings") != nullptr; }));
    tree = dump();
    ASSERT_TRUE(find(tree, "text", "Port"));
    EXPECT_EQ(find(tree, "text", "Port")->text, "6001");
    EXPECT_TRUE(find(tree, "push button", "Control Deck"));
}

TEST_F(ProgramDesktop, SpeaksTheLanguageOfTheSettingsOrTheLocale) {
    struct Case {
        const char* name;
        const char* settings;  // null: no file
        const char* lang;
        bool chinese;
        const char* popup;
    };
    const std::vector<Case> cases = {
        {"stored zh-Hans", "[General]\nlanguage=zh-Hans\n", "C.UTF-8", true, "简体中文"},
        {"no key, zh_CN locale", nullptr, "zh_CN.UTF-8", true, "跟随系统"},
        {"no key, zh_TW locale", nullptr, "zh_TW.UTF-8", false, "System"},
        {"stored fr", "[General]\nlanguage=fr\n", "C.UTF-8", false, "System"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(config_.path() / "Veltrane");
        if (c.settings) writeSettings(c.settings);
        environment_.set("LANG", c.lang);
        EndedChild program{start()};
        ASSERT_TRUE(program.child);
        const auto tree = dump();
        EXPECT_TRUE(find(tree, "combo box", c.popup));
        if (c.chinese) {
            EXPECT_TRUE(find(tree, "push button", "开始串流"));
            EXPECT_TRUE(find(tree, "push button", "控制台"));
            EXPECT_TRUE(find(tree, "label", "配对码"));
            EXPECT_TRUE(find(tree, "label", "屏幕镜像到 Android，并附带控制台配套控制。"));
            EXPECT_FALSE(find(tree, "push button", "Start Streaming"));
        } else {
            EXPECT_TRUE(find(tree, "push button", "Start Streaming"));
            EXPECT_TRUE(find(tree, "label", "Pairing code"));
        }
        program.child->sendSignal(SIGTERM);
        EXPECT_EQ(exitStatus(*program.child), 0);
    }
}

// A settings file that is no settings text is moved aside with one line on
// standard error, and the program starts on the defaults; a folder in its
// place is said and left there.
TEST_F(ProgramDesktop, ADamagedSettingsFileIsMovedAsideAndTheDefaultsUsed) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::string bytes;  // empty: a folder in the file's place
        std::string said;
    };
    const std::string moved = " is damaged; it was moved to ";
    const std::vector<Case> cases = {
        {"random bytes", veltrane::testing::patternBytes(300, 5), moved},
        {"zeros", std::string(4096, '\0'), moved},
        {"a section the reader finds unclosed", "[General]\nlanguage=zh-Hans\n[Broken\n", moved},
        {"a folder", "", " is a folder, left where it is; the defaults are used, and changed settings are not kept"},
    };
    const fs::path folder = config_.path() / "Veltrane";
    const fs::path file = folder / "Veltrane.conf";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        if (c.bytes.empty())
            fs::create_directories(file / "inside");
        else
            veltrane::testing::writeFile(file, c.bytes);
        std::string error;
        EndedChild program{process::ChildProcess::spawn(VELTRANE_BINARY, {}, error)};
        ASSERT_TRUE(program.child) << error;
        std::string out;
        std::string err;
        ASSERT_TRUE(eventually(
            [&] {
                program.child->pump(200ms, [&](process::ChildProcess::Stream stream, const char* data, std::size_t size) {
                    (stream == process::ChildProcess::Stream::out ? out : err).append(data, size);
                });
                return out.starts_with("ready\n") || out.find("\nready\n") != std::string::npos;
            },
            60s))
            << err;
        std::vector<std::string> said;
        std::istringstream lines(err);
        for (std::string line; std::getline(lines, line);)
            if (line.find("Veltrane.conf") != std::string::npos) said.push_back(line);
        ASSERT_EQ(said.size(), 1u) << err;
        EXPECT_EQ(said[0].rfind("veltrane: " + file.string() + c.said, 0), 0u) << said[0];
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path() != file) aside.push_back(entry.path());
        if (c.bytes.empty()) {
            EXPECT_TRUE(fs::is_directory(file / "inside"));
            EXPECT_TRUE(aside.empty());
        } else {
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_TRUE(std::regex_match(aside[0].filename().string(),
                                         std::regex(R"(Veltrane\.conf\.damaged-\d{8}T\d{6}Z)")))
                << aside[0];
            EXPECT_EQ(veltrane::testing::readFile(aside[0]), c.bytes);
            EXPECT_NE(said[0].find(aside[0].string() + ", and the defaults are used"), std::string::npos) << said[0];
        }
        EXPECT_TRUE(eventually([&] { return find(dump(), "push button", "Start Streaming") != nullptr; }, 30s))
            << "the defaults: English";
        program.child->sendSignal(SIGTERM);
        EXPECT_EQ(exitStatus(*program.child), 0);
    }
}

TEST_F(ProgramDesktop, SetupGuideShowsItsText) {
    ASSERT_NO_FATAL_FAILURE(startProgram());
    ASSERT_TRUE(press("Setup Guide…"));
    ASSERT_TRUE(eventually([&] { return find(dump(), "push button", "Done") != nullptr; }));
    const auto tree = dump();
    EXPECT_TRUE(find(tree, "label", "Set up Veltrane"));
    bool guide = false;
    for (const auto& node : tree) {
        EXPECT_EQ(node.name.find("setup_guide_body"), std::string::npos);
        if (node.showing && node.role == "label" && node.name.find("Start Streaming") != std::string::npos)
            guide = true;
    }
    EXPECT_TRUE(guide) << "the guide's text shows";
    ASSERT_TRUE(press("Done"));
    EXPECT_TRUE(eventually([&] { return find(dump(), "push button", "Done") == nullptr; }));
}

namespace {

// A PDF of `pages` blank letter pages, written by hand: this program links
// no PDF library.
std::string blankPdf(int pages) {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    for (int page = 0; page < pages; ++page) {
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << >> >>");
        kids += std::to_string(objects.size()) + " 0 R ";
    }
    objects[1] = "<< /Type /Pages /Count " + std::to_string(pages) + " /Kids [" + kids + "] >>";
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        char line[24];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

}  // namespace

TEST_F(ProgramDesktop, OpensTheAnnotationWorkspaceAndAPdfThroughItsPanel) {
    ASSERT_NO_FATAL_FAILURE(startProgram());
    ASSERT_TRUE(press("Open PDF / Whiteboard"));
    ASSERT_TRUE(eventually([&] { return find(dump(), "label", "Infinite canvas") != nullptr; }));
    const auto tree = dump();
    EXPECT_TRUE(find(tree, "label", "100%"));
    for (const char* button : {"Open PDF", "New Board", "Clear Ink", "Previous", "Next", "\u2212", "+", "Fit", "1:1",
                               "Sidebar tutorial", "Hide sidebar", "Ink color", "Ink width", "Undo", "Redo"})
        EXPECT_TRUE(find(tree, "push button", button)) << button;
    // The sidebar's tools show whether they are selected; the draw control
    // names its state once the stored pen state is applied.
    for (const char* tool :
         {"Whiteboard", "PDF", "Drawing is on", "Pen", "Pencil", "Highlighter", "Fountain", "Stroke eraser"})
        EXPECT_TRUE(find(tree, "check box", tool)) << tool;
    const Accessible* save = find(tree, "push button", "Save PDF");
    ASSERT_TRUE(save);
    EXPECT_FALSE(save->enabled);
    const auto titled = process::Shell::run("/usr/bin/xdotool",
                                            {"search", "--name", "^Infinite Whiteboard — Veltrane Annotation$"}, 30.0);
    EXPECT_FALSE(titled.stdout.empty());

    // The open panel, as a user fills it in.
    const std::string pdf = (data_.path() / "doc.pdf").string();
    std::ofstream(pdf, std::ios::binary) << blankPdf(10);
    ASSERT_TRUE(press("Open PDF"));
    ASSERT_TRUE(eventually([&] { return setText("File name:", pdf); }));
    ASSERT_TRUE(press("Open"));
    ASSERT_TRUE(eventually([&] { return find(dump(), "label", "Page 1 of 10") != nullptr; }));
    EXPECT_TRUE(find(dump(), "label", "doc.pdf"));
}

// A screen reader's or switch access's press (the first accessible action,
// Qt's "Toggle" for a control that shows its selection) selects the tool as
// a click does.
TEST_F(ProgramDesktop, TheWorkspaceToolsPressedThroughAtspiSelectTheirTool) {
    ASSERT_NO_FATAL_FAILURE(startProgram());
    ASSERT_TRUE(press("Open PDF / Whiteboard"));
    ASSERT_TRUE(eventually([&] { return find(dump(), "check box", "Fountain") != nullptr; }));
    auto checked = [&](const char* name) {
        const auto tree = dump();  // find points into it
        const Accessible* node = find(tree, "check box", name);
        return node && node->checked;
    };
    ASSERT_TRUE(checked("Pen"));
    ASSERT_TRUE(press("Fountain"));
    EXPECT_TRUE(eventually([&] { return checked("Fountain") && !checked("Pen"); }));
    ASSERT_TRUE(press("Stroke eraser"));
    EXPECT_TRUE(eventually([&] { return checked("Stroke eraser is on") && !checked("Fountain"); }));
    ASSERT_TRUE(press("Highlighter"));
    EXPECT_TRUE(eventually([&] { return checked("Highlighter") && find(dump(), "check box", "Stroke eraser"); }));
    EXPECT_FALSE(checked("Stroke eraser"));
    ASSERT_TRUE(press("Drawing is on"));
    EXPECT_TRUE(eventually([&] { return find(dump(), "check box", "Navigate without drawing") != nullptr; }));
    EXPECT_FALSE(checked("Navigate without drawing"));
}

namespace {

// `window`'s WM_NAME and _NET_WM_NAME as xprop shows them in a UTF-8 locale.
std::string windowNames(const std::string& window) {
    return process::Shell::run(
               "/usr/bin/env",
               {"LANG=C.UTF-8", "LC_ALL=C.UTF-8", "/usr/bin/xprop", "-id", window, "WM_NAME", "_NET_WM_NAME"}, 30.0)
        .stdout;
}

std::vector<std::string> windowsNamed(const std::string& pattern) {
    const auto result = process::Shell::run("/usr/bin/xdotool", {"search", "--name", pattern}, 30.0);
    std::vector<std::string> windows;
    std::istringstream lines(result.stdout);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) windows.push_back(line);
    return windows;
}

}  // namespace

// Every window's title reads exactly as set, in the UTF-8 name and in the
// legacy one (no " — Veltrane" appended, no UTF-8 bytes taken for Latin-1).
class WindowTitles : public ProgramDesktop {
protected:
    void expectExactTitles(const char* language, const char* openButton, const std::string& workspaceTitle) {
        writeSettings(std::string("[General]\nlanguage=") + language + "\n");
        ASSERT_NO_FATAL_FAILURE(startProgram());
        ASSERT_TRUE(press(openButton));
        std::vector<std::string> windows;
        ASSERT_TRUE(eventually([&] { return !(windows = windowsNamed("Veltrane (Annotation|批注)")).empty(); }));
        // Beyond Latin-1 (the dash): compound text, which Xlib decodes in any locale.
        const std::string expected = "WM_NAME(COMPOUND_TEXT) = \"" + workspaceTitle +
                                     "\"\n_NET_WM_NAME(UTF8_STRING) = \"" + workspaceTitle + "\"\n";
        for (const auto& window : windows) EXPECT_EQ(windowNames(window), expected) << window;
        // The main window's title is the product's name alone.
        const auto main = windowsNamed("^Veltrane$");
        ASSERT_EQ(main.size(), 1u);
        EXPECT_EQ(windowNames(main[0]), "WM_NAME(STRING) = \"Veltrane\"\n_NET_WM_NAME(UTF8_STRING) = \"Veltrane\"\n");
    }
};

TEST_F(WindowTitles, ReadExactlyInEnglish) {
    expectExactTitles("en", "Open PDF / Whiteboard", "Infinite Whiteboard — Veltrane Annotation");
}

TEST_F(WindowTitles, ReadExactlyInChinese) {
    expectExactTitles("zh-Hans", "打开 PDF / 白板", "无限白板 — Veltrane 批注");
}

// Where the program's locale is C, Xlib takes every byte for a Latin-1 letter.
TEST_F(WindowTitles, ReadExactlyInTheCLocale) {
    environment_.set("LANG", "C");
    environment_.set("LC_ALL", "C");
    expectExactTitles("en", "Open PDF / Whiteboard", "Infinite Whiteboard — Veltrane Annotation");
}

// Qt's own options reach Qt, in the forms Qt reads: without $DISPLAY the
// program starts on the display named by -display, or on no display at all
// where -platform or QT_QPA_PLATFORM chooses the platform.
TEST_F(ProgramDesktop, TakesQtsOwnOptions) {
    veltrane::testing::ScopedVariable noDisplay("DISPLAY", nullptr);
    {
        SCOPED_TRACE("on the test's X display");
        EndedChild program{start({"--display", display_->display(), "-style", "fusion", "-nograb", "-reverse"})};
        ASSERT_TRUE(program.child);
        program.child->sendSignal(SIGTERM);
        EXPECT_EQ(exitStatus(*program.child), 0);
    }
    {
        SCOPED_TRACE("offscreen");
        std::string error;
        EndedChild program{process::ChildProcess::spawn(
            VELTRANE_BINARY,
            {"-platform", "offscreen", "-style=fusion", "--widgetcount", "-qwindowgeometry", "900x700"}, error)};
        ASSERT_TRUE(program.child) << error;
        ASSERT_TRUE(readyLine(*program.child));
        program.child->sendSignal(SIGTERM);
        EXPECT_EQ(exitStatus(*program.child), 0);
    }
    SCOPED_TRACE("offscreen through QT_QPA_PLATFORM");
    veltrane::testing::ScopedVariable platform("QT_QPA_PLATFORM", "offscreen");
    std::string error;
    EndedChild program{process::ChildProcess::spawn(VELTRANE_BINARY, {}, error)};
    ASSERT_TRUE(program.child) << error;
    ASSERT_TRUE(readyLine(*program.child)) << errorsLeft(*program.child);
    program.child->sendSignal(SIGTERM);
    EXPECT_EQ(exitStatus(*program.child), 0);
}

TEST_F(ProgramDesktop, ASecondStartKnocksAndLeaves) {
    ASSERT_NO_FATAL_FAILURE(startProgram());
    std::string error;
    auto second = process::ChildProcess::spawn(VELTRANE_BINARY, {}, error);
    ASSERT_TRUE(second) << error;
    EXPECT_EQ(exitStatus(*second), 0);
    EXPECT_TRUE(program_.child->isRunning());
    EXPECT_EQ(windowsTitledVeltrane(), 1);
}

TEST_F(ProgramDesktop, TwoStartedTogetherShowOneWindow) {
    std::string error;
    EndedChild first{process::ChildProcess::spawn(VELTRANE_BINARY, {}, error)};
    EndedChild second{process::ChildProcess::spawn(VELTRANE_BINARY, {}, error)};
    ASSERT_TRUE(first.child && second.child) << error;
    // One of them leaves with 0 once it has knocked on the other.
    ASSERT_TRUE(eventually([&] { return !first.child->isRunning() || !second.child->isRunning(); }, 30s));
    auto& gone = first.child->isRunning() ? second.child : first.child;
    auto& running = first.child->isRunning() ? first.child : second.child;
    EXPECT_EQ(gone->terminationStatus(), 0);
    ASSERT_TRUE(eventually([&] { return find(dump(), "frame", "Veltrane") != nullptr; }, 30s));
    EXPECT_TRUE(running->isRunning());
    EXPECT_EQ(windowsTitledVeltrane(), 1);
}

TEST_F(ProgramDesktop, QuitsWithZeroFromTheMenuAndOnSigterm) {
    ASSERT_NO_FATAL_FAILURE(startProgram());
    ASSERT_TRUE(press("Quit Veltrane"));
    EXPECT_EQ(exitStatus(*program_.child), 0);

    ASSERT_NO_FATAL_FAILURE(startProgram());
    program_.child->sendSignal(SIGTERM);
    EXPECT_EQ(exitStatus(*program_.child), 0);

    ASSERT_NO_FATAL_FAILURE(startProgram());
    program_.child->sendSignal(SIGINT);
    EXPECT_EQ(exitStatus(*program_.child), 0);
}

namespace {

// Live (not zombie) processes named `name` whose parent is `parent`.
std::vector<pid_t> childrenNamed(pid_t parent, const std::string& name) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (line.substr(open + 1, close - open - 1) == name && ppid == parent && state != 'Z')
            found.push_back(static_cast<pid_t>(std::stol(pid)));
    }
    return found;
}

}  // namespace

TEST_F(ProgramDesktop, TheUserAllowsATabletThroughTheWindowAndQuittingStopsTheDeck) {
    // The host adapters: their media helper must end with the program.
    environment_.unset("VELTRANE_FAKE_ADAPTERS");
    ASSERT_NO_FATAL_FAILURE(startProgram());
    const pid_t program = program_.child->pid();
    std::string code;
    ASSERT_TRUE(eventually([&] {
        for (const auto& node : dump())
            if (node.role == "label" && node.showing && std::regex_match(node.name, std::regex("[0-9]{3} [0-9]{3}")))
                code = node.name;
        return !code.empty();
    }));
    const auto info = veltrane::testing::curl(deckPort_, "GET", "/api/pairing/info");
    ASSERT_EQ(info.status, 200);
    const auto& addresses = info.body["data"]["addresses"];
    const std::string host = addresses.empty() ? "127.0.0.1" : addresses[0].get<std::string>();
    EXPECT_TRUE(find(dump(), "label", "Pair once for both modes • Approve on this computer • " + host));
    EXPECT_EQ(veltrane::testing::curl(deckPort_, "GET", "/api/health").status, 200);

    const auto requested =
        veltrane::testing::requestPairing(deckPort_, veltrane::testing::digitsOf(code), "Study Tablet");
    ASSERT_EQ(requested.status, "pending");
    ASSERT_TRUE(
        eventually([&] { return find(dump(), "label", "Allow this device to control this computer?") != nullptr; }));
    const auto tree = dump();
    EXPECT_TRUE(find(tree, "label", "Study Tablet"));
    EXPECT_TRUE(find(tree, "push button", "Deny"));
    ASSERT_TRUE(press("Allow"));
    EXPECT_TRUE(
        eventually([&] { return find(dump(), "label", "Device paired. Both Veltrane modes are ready.") != nullptr; }));
    EXPECT_TRUE(find(dump(), "label", "— — —  — — —"));
    const auto waited = veltrane::testing::curl(deckPort_, "GET", "/api/pairing/wait?requestId=" + requested.requestId);
    EXPECT_EQ(waited.body["data"].value("status", ""), "approved");

    ASSERT_TRUE(eventually([&] { return !childrenNamed(program, "mirabeck").empty(); })) << "the media helper runs";
    ASSERT_TRUE(press("Quit Veltrane"));
    EXPECT_EQ(exitStatus(*program_.child), 0);
    EXPECT_TRUE(veltrane::testing::loopbackPortFree(deckPort_));
    // A helper left running would now be the test's child: it is a subreaper.
    EXPECT_TRUE(childrenNamed(::getpid(), "mirabeck").empty());
}

namespace {

// The program with what streaming needs: the scripted fake sender in a
// resources folder of the test's own, a private PulseAudio server and a
// writable input device under a system root of the test's own.
class StreamingProgram : public ProgramDesktop {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ProgramDesktop::SetUp());
        pulse_ = std::make_unique<veltrane::testing::PrivatePulseServer>();
        ASSERT_TRUE(pulse_->running()) << pulse_->failure();
        environment_.set("PULSE_SERVER", pulse_->address());
        const std::filesystem::path resources = folder_.path() / "resources";
        std::filesystem::create_directories(resources);
        for (const char* table : {"en.lproj", "zh-Hans.lproj"})
            std::filesystem::create_directory_symlink(std::filesystem::path(VELTRANE_SHIPPED_RESOURCES) / table,
                                                      resources / table);
        std::filesystem::create_symlink(FAKE_SENDER, resources / "VeltraneSender");
        environment_.set("VELTRANE_RESOURCES", resources.string());
        std::filesystem::create_directories(folder_.path() / "root/dev");
        std::ofstream(folder_.path() / "root/dev/uinput");
        environment_.set("VELTRANE_SYSTEM_ROOT", (folder_.path() / "root").string());
        std::filesystem::create_directories(senderFolder());
        std::ofstream(senderFolder() / "displays") << "1: Main\n2: Side\n";
        environment_.set("FAKE_SENDER_DIR", senderFolder().string());
    }
    void TearDown() override {
        ProgramDesktop::TearDown();
        pulse_.reset();
    }
    std::filesystem::path senderFolder() const { return folder_.path() / "sender"; }

    veltrane::testing::TempDirectory folder_;
    std::unique_ptr<veltrane::testing::PrivatePulseServer> pulse_;
};

}  // namespace

// Quitting while the sender streams and the annotation workspace is open
// ends the program once the sender has ended, every time: the workspace's
// window must not keep the event loop running.
TEST_F(StreamingProgram, QuittingWhileStreamingWithTheWorkspaceOpenEndsTheProgram) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::filesystem::remove(senderFolder() / "pid");
        ASSERT_NO_FATAL_FAILURE(startProgram());
        ASSERT_TRUE(press("Open PDF / Whiteboard"));
        ASSERT_TRUE(eventually([&] { return find(dump(), "label", "Infinite canvas") != nullptr; }));
        ASSERT_TRUE(press("Start Streaming"));
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(senderFolder() / "pid"); }, 120s));
        const pid_t sender = std::stoi(veltrane::testing::readFile(senderFolder() / "pid"));
        process::ExitDescriptor senderEnd(sender);
        process::ExitDescriptor programEnd(program_.child->pid());
        ASSERT_TRUE(press("Quit Veltrane"));
        // The bounds only catch a hang: the fake sender ends at SIGINT.
        EXPECT_TRUE(senderEnd.fd() < 0 || senderEnd.wait(15'000)) << "the sender ended";
        ASSERT_TRUE(programEnd.wait(15'000)) << "the program ended after its sender";
        EXPECT_EQ(exitStatus(*program_.child), 0) << errorsLeft(*program_.child);
        program_.child.reset();
    }
}
