// The Ostrevel program on a private Xorg with the dummy driver: what it
// prints, and what the X server shows while it runs and after it ends.
#include <gtest/gtest.h>
// After gtest: Xlib's macros clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/process/ChildProcess.h"
#include "tests/support/SanitizerNotes.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/XvfbServer.h"
#include "tools/xorg/PrivateXorg.h"

using namespace veltrane;
using namespace std::chrono_literals;

namespace {

// Every wait on the child gives up after this long, so a hung helper fails the test instead of
// stalling it.
constexpr auto kPatience = 20s;
// Modes whose names start with this count as the helper's in ourModes; any left after a helper
// ends show that its output was not released.
const std::string kModePrefix = "Veltrane-";

// One Ostrevel child: standard input through a FIFO of the test's (so the
// child is the process we signal), standard output and error on pipes.
class Helper {
public:
    Helper(const veltrane::testing::TempDirectory& folder, const std::string& display, const std::string& args = "") {
        static int count = 0;
        // The static counter gives each Helper in the process its own FIFO, so tests that run up
        // to three helpers in one folder never share a path.
        const std::string fifo = (folder.path() / ("in" + std::to_string(++count))).string();
        if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        // Read and write, so opening never waits; close-on-exec, so only we hold the writing end.
        input_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        // An empty display runs the program with DISPLAY removed, which the missing-server case
        // relies on.
        const std::string environment = display.empty() ? "env -u DISPLAY" : "env DISPLAY=" + display;
        std::string error;
        // exec makes the shell become env, which execs the program, so the pid and signals belong
        // to Ostrevel itself. The shell opens the FIFO for the redirection, and that open does not
        // wait because the test already holds a writing end.
        child_ = process::ChildProcess::spawn(
            "/bin/sh", {"-c", "exec " + environment + " " + VELTRANE_OSTREVEL + " " + args + " <" + fifo}, error);
        if (!child_) throw std::runtime_error(error);
    }
    // Closing the input first gives the child end of input; a child still running is killed and
    // waited for through waitExit, so no helper outlives its test.
    ~Helper() {
        closeInput();
        if (child_ && child_->isRunning()) {
            child_->sendSignal(SIGKILL);
            waitExit();
        }
    }

    pid_t pid() const { return child_->pid(); }
    void send(const std::string& line) {
        // The whole line goes out in one write, and a short write fails the test.
        const std::string text = line + "\n";
        ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Only the test holds a writing end, so closing it is what the child sees as end of input;
    // setting -1 makes a second call do nothing.
    void closeInput() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }
    // The next line of standard output; empty when none came in time.
    std::string line() {
        // Pumping stops at the first full line, at the deadline, or when the child's pipes close.
        // Text after the newline stays in out_ for the next call, so out() later shows only output
        // no call has read.
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (out_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline &&
               child_->pipesOpen())
            pump();
        const auto newline = out_.find('\n');
        if (newline == std::string::npos) return {};
        std::string first = out_.substr(0, newline);
        out_.erase(0, newline + 1);
        return first;
    }
    // Standard error until it holds `count` lines (or the child is gone).
    std::string errorLines(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        // Counts lines across all standard error gathered so far, so earlier unread messages count
        // toward `count`.
        const auto lines = [&] {
            const std::string text = errors_.text();
            return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        };
        while (lines() < count && std::chrono::steady_clock::now() < deadline && child_->pipesOpen()) pump();
        return errors_.take();
    }
    // The exit code, or the signal that ended it.
    int waitExit() {
        // The pipes are drained before waiting, so output written while the child exits is kept;
        // -1 comes back when no status is known by the deadline.
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (child_->pipesOpen() && std::chrono::steady_clock::now() < deadline) pump();
        while (child_->isRunning() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        return child_->terminationStatus().value_or(-1);
    }
    const std::string& out() const { return out_; }
    std::string err() const { return errors_.text(); }
    void signal(int number) { child_->sendSignal(number); }

private:
    void pump() {
        // Each call waits at most 100 ms and sorts what arrives: standard output into out_,
        // everything else into errors_.
        child_->pump(100ms, [&](process::ChildProcess::Stream s, const char* d, std::size_t n) {
            if (s == process::ChildProcess::Stream::out)
                out_.append(d, n);
            else
                errors_.append({d, n});
        });
    }
    int input_ = -1;
    std::unique_ptr<process::ChildProcess> child_;
    std::string out_;
    veltrane::testing::ProgramErrors errors_;
};

// What the X server shows, read the way xrandr reads it.
class ServerView {
public:
    // A connection of the test's own, apart from the helper's; it stays null when the server
    // cannot be opened, which open() reports.
    explicit ServerView(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
    ~ServerView() {
        if (d_ != nullptr) XCloseDisplay(d_);
    }
    bool open() const { return d_ != nullptr; }

    // "WxH" of the output's current mode; "off" when it shows none.
    std::string mode(RROutput output) {
        // The output's CRTC mode id is matched against the resources' mode list, so a helper at
        // 2000 by 1200 reads "2000x1200"; an output without a CRTC stays "off".
        std::string shown = "off";
        XRRScreenResources* r = XRRGetScreenResourcesCurrent(d_, DefaultRootWindow(d_));
        if (XRROutputInfo* info = XRRGetOutputInfo(d_, r, output)) {
            if (info->crtc != None) {
                XRRCrtcInfo* crtc = XRRGetCrtcInfo(d_, r, info->crtc);
                for (int i = 0; i < r->nmode; ++i)
                    if (r->modes[i].id == crtc->mode)
                        shown = std::to_string(r->modes[i].width) + "x" + std::to_string(r->modes[i].height);
                XRRFreeCrtcInfo(crtc);
            }
            XRRFreeOutputInfo(info);
        }
        XRRFreeScreenResources(r);
        return shown;
    }
    RROutput output(const std::string& name) {
        RROutput found = None;
        XRRScreenResources* r = XRRGetScreenResourcesCurrent(d_, DefaultRootWindow(d_));
        // Stops at the first output whose name, taken with its stored length, equals `name`; None
        // comes back when no output has it.
        for (int i = 0; i < r->noutput && found == None; ++i) {
            XRROutputInfo* info = XRRGetOutputInfo(d_, r, r->outputs[i]);
            if (name == std::string(info->name, info->nameLen)) found = r->outputs[i];
            XRRFreeOutputInfo(info);
        }
        XRRFreeScreenResources(r);
        return found;
    }
    // Modes of ours on the server.
    int ourModes() {
        int count = 0;
        XRRScreenResources* r = XRRGetScreenResourcesCurrent(d_, DefaultRootWindow(d_));
        for (int i = 0; i < r->nmode; ++i)
            count += std::string(r->modes[i].name, r->modes[i].nameLength).rfind(kModePrefix, 0) == 0;
        XRRFreeScreenResources(r);
        return count;
    }
    bool hasProperty(RROutput output, const char* name) {
        int count = 0;
        Atom* atoms = XRRListOutputProperties(d_, output, &count);
        const Atom wanted = XInternAtom(d_, name, False);
        bool found = false;
        for (int i = 0; i < count; ++i) found = found || atoms[i] == wanted;
        XFree(atoms);
        return found;
    }
    void switchOff(RROutput output) {
        XRRScreenResources* r = XRRGetScreenResourcesCurrent(d_, DefaultRootWindow(d_));
        XRROutputInfo* info = XRRGetOutputInfo(d_, r, output);
        // A CRTC set to no mode and no outputs switches the output off, as another RandR client
        // would; XSync makes the server do it before the test waits for the helper's report.
        XRRSetCrtcConfig(d_, r, info->crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
        XRRFreeOutputInfo(info);
        XRRFreeScreenResources(r);
        XSync(d_, False);
    }

private:
    Display* d_;
};

class OstrevelProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // Without the private Xorg the tests are skipped, not failed, with the reason it gives.
        if (!xorg_.running()) GTEST_SKIP() << xorg_.failure();
        ASSERT_TRUE(view_.open());
        // DUMMY0 and its current mode are remembered so every test can check that the helper
        // leaves the main output as it was.
        dummy0_ = view_.output("DUMMY0");
        mainMode_ = view_.mode(dummy0_);
    }
    // Starts a helper and reads its first two lines; the display ID.
    RROutput started(Helper& helper, const char* orientationLine = "landscape", const char* size = "2000 1200") {
        const std::string first = helper.line();
        const std::string ready = helper.line();
        EXPECT_EQ(ready.rfind("READY ", 0), 0u) << first << "\n" << helper.err();
        // The ID follows the six characters of "READY "; in the ORIENTATION line it sits between
        // the orientation and the sizes, which repeat for a start at scale 1.
        const std::string id = ready.substr(6);
        EXPECT_EQ(first, std::string("ORIENTATION ") + orientationLine + " " + id + " " + size + " " + size);
        // A missing ID becomes 0, which equals None, so callers' checks fail instead of std::stoul
        // throwing on an empty string.
        return static_cast<RROutput>(std::stoul(id.empty() ? "0" : id));
    }

    veltrane::testing::TempDirectory folder_;
    veltrane::testing::PrivateXorg xorg_;
    // Declared after xorg_, so it connects only once the server is built and its display name is
    // known.
    ServerView view_{xorg_.display()};
    RROutput dummy0_ = None;
    std::string mainMode_;
};

// The README's section that starts an X server with spare outputs, where
// the help and the error send a user.
const std::string kServerSection = "A private X server to try them on";

// `text` with its line breaks read as spaces, as a wrapped help is read.
std::string unwrapped(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// The README's "### `heading`" section up to the next heading; empty when
// there is none.
std::string readmeSection(const std::string& heading) {
    std::ifstream in(VELTRANE_README);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The heading must fill a whole line, so a longer heading starting with the same words does
    // not match; the section starts at its leading newline and runs to the next line that begins
    // with '#'. An unreadable README gives empty text and so an empty section.
    const auto start = text.find("\n### " + heading + "\n");
    if (start == std::string::npos) return {};
    const auto end = text.find("\n#", start + 1);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

TEST(OstrevelCommandLine, RefusesBadArgumentsAndAMissingServer) {
    veltrane::testing::TempDirectory folder;
    // Each refused argument list gives status 2, the usage line and nothing on standard output;
    // "landscape" without dashes is an input command, not an argument.
    for (const char* args : {"--bogus", "--landscape --portrait", "landscape"}) {
        SCOPED_TRACE(args);
        Helper helper(folder, ":0", args);
        EXPECT_EQ(helper.waitExit(), 2);
        EXPECT_EQ(helper.err(), "Usage: Ostrevel [--landscape|--portrait]\n");
        EXPECT_EQ(helper.out(), "");
    }
    // With no DISPLAY at all the program ends with status 3 and two lines on standard error.
    Helper helper(folder, "");
    EXPECT_EQ(helper.waitExit(), 3);
    EXPECT_EQ(helper.err(), "Could not create the virtual display.\nNo X display: DISPLAY is not set.\n");
    EXPECT_EQ(helper.out(), "");
}

// Xvfb's one output shows its screen: nothing is spare, and the helper says so.
TEST(OstrevelCommandLine, NamesTheMissingSpareOutputOnXvfb) {
    std::string error;
    auto xvfb = veltrane::testing::XvfbServer::start(1024, 768, error);
    if (!xvfb) GTEST_SKIP() << error;
    veltrane::testing::TempDirectory folder;
    Helper helper(folder, xvfb->display());
    EXPECT_EQ(helper.waitExit(), 3);
    EXPECT_EQ(helper.err(),
              "Could not create the virtual display.\nNo spare RandR output: every output shows a monitor (Xvfb has "
              "none to spare; run Xorg with tools/xorg/dummy.conf, as the README's \"" +
                  kServerSection + "\" shows).\n");
    EXPECT_EQ(helper.out(), "");
}

TEST(OstrevelCommandLine, HelpNamesItsLinesAndCommandsAndStartsNothing) {
    veltrane::testing::TempDirectory folder;
    Helper helper(folder, "", "--help");
    EXPECT_EQ(helper.waitExit(), 0);
    EXPECT_EQ(helper.err(), "");
    for (const char* part : {"--landscape", "--portrait", "READY ID", "ORIENTATION", "portrait", "landscape",
                             "mode W H SCALE", "quit", "dummy driver"})
        EXPECT_NE(helper.out().find(part), std::string::npos) << part;
    // What it names for a server with spare outputs is a section of the
    // README that runs one: Xorg on the configuration it names.
    EXPECT_NE(unwrapped(helper.out()).find("README's \"" + kServerSection + "\""), std::string::npos) << helper.out();
    // The help is wrapped, so line breaks are read as spaces and a phrase split across two lines
    // is still found.
    EXPECT_NE(unwrapped(helper.out()).find("tools/xorg/dummy.conf"), std::string::npos) << helper.out();
    // The README section the help names must exist and start Xorg on the same configuration file.
    const std::string section = readmeSection(kServerSection);
    EXPECT_NE(section.find("Xorg -noreset"), std::string::npos) << section;
    EXPECT_NE(section.find("tools/xorg/dummy.conf"), std::string::npos) << section;
}

TEST_F(OstrevelProgram, FollowsItsCommandsOnASpareOutput) {
    Helper helper(folder_, xorg_.display());
    const RROutput id = started(helper);
    ASSERT_NE(id, None);
    // The helper takes a spare output, not DUMMY0, shows it at 2000 by 1200 and gives it an EDID.
    EXPECT_NE(id, dummy0_);
    EXPECT_EQ(view_.mode(id), "2000x1200");
    EXPECT_EQ(view_.mode(dummy0_), mainMode_);
    EXPECT_TRUE(view_.hasProperty(id, "EDID"));

    const std::string n = std::to_string(id);
    struct Step {
        const char* command;
        std::string line;
        const char* pixels;
    };
    // Each line gives orientation, ID, the size in points, then in pixels: "mode 2560 1600 2"
    // gives 1280 800 and 2560 1600, and portrait then swaps both pairs. A mode command returns to
    // landscape, 640 and 3840 are both accepted, and on the square 3840 mode "landscape please"
    // still prints a line though nothing changes.
    const Step steps[] = {
        {"portrait", "ORIENTATION portrait " + n + " 1200 2000 1200 2000", "1200x2000"},
        {"mode 2560 1600 2", "ORIENTATION landscape " + n + " 1280 800 2560 1600", "2560x1600"},
        {"portrait", "ORIENTATION portrait " + n + " 800 1280 1600 2560", "1600x2560"},
        {"mode 640 640 1", "ORIENTATION landscape " + n + " 640 640 640 640", "640x640"},
        {"mode 3840 3840 1", "ORIENTATION landscape " + n + " 3840 3840 3840 3840", "3840x3840"},
        {"landscape please", "ORIENTATION landscape " + n + " 3840 3840 3840 3840", "3840x3840"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.command);
        helper.send(step.command);
        EXPECT_EQ(helper.line(), step.line);
        EXPECT_EQ(view_.mode(id), step.pixels);
        EXPECT_EQ(view_.mode(dummy0_), mainMode_);
    }

    // Refused in turn: width above 3840, height below 640, 2561 at scale 2, scale 3, and no scale,
    // each with the same message; "Mode" with a capital is not a command at all.
    for (const char* refused : {"mode 3841 1600 1", "mode 2560 639 1", "mode 2561 1600 2", "mode 2560 1600 3",
                                "mode 2560 1600"})
        helper.send(refused);
    helper.send("Mode 2560 1600 1");
    std::string expected;
    for (int i = 0; i < 5; ++i) expected += "Mode must contain dimensions from 640 to 3840 and scale 1 or 2.\n";
    expected += "Expected mode WIDTH HEIGHT SCALE, portrait, landscape, or quit.\n";
    EXPECT_EQ(helper.errorLines(6), expected);
    // Refusals leave the last accepted mode in place.
    EXPECT_EQ(view_.mode(id), "3840x3840");

    helper.send("quitting");
    // Like "landscape please", "quitting" is taken as its command, here quit with status 0.
    EXPECT_EQ(helper.waitExit(), 0);
    // line() has consumed every earlier line, so out() holds only what came after the last
    // ORIENTATION.
    EXPECT_EQ(helper.out(), "") << "nothing more after the last change";
    EXPECT_EQ(view_.mode(id), "off");
    EXPECT_EQ(view_.ourModes(), 0);
}

TEST_F(OstrevelProgram, ThirtyChangesLeaveOnlyTheModeInUse) {
    Helper helper(folder_, xorg_.display());
    const RROutput id = started(helper);
    // Widths 1000, 1008 and so on up to 1000 + 8 × 29 = 1232, each a new mode 700 high; only the
    // mode in use may stay on the server.
    for (int i = 0; i < 30; ++i) {
        const std::string w = std::to_string(1000 + 8 * i);
        helper.send("mode " + w + " 700 1");
        ASSERT_EQ(helper.line(), "ORIENTATION landscape " + std::to_string(id) + " " + w + " 700 " + w + " 700");
    }
    EXPECT_EQ(view_.ourModes(), 1);
    EXPECT_EQ(view_.mode(id), "1232x700");
    helper.send("quit");
    EXPECT_EQ(helper.waitExit(), 0);
    EXPECT_EQ(helper.err(), "");
}

TEST_F(OstrevelProgram, EveryEndReleasesTheOutput) {
    struct Case {
        const char* name;
        // Captureless lambdas convert to this plain function pointer.
        void (*end)(Helper&);
        int status;
    };
    // Ending by command or by end of input exits 0 and a signal ends it with that signal's number,
    // yet each end must switch the output off, drop its modes and remove the owner and EDID
    // properties.
    const Case cases[] = {
        {"quit", [](Helper& h) { h.send("quit"); }, 0},
        {"end of input after READY", [](Helper& h) { h.closeInput(); }, 0},
        {"SIGTERM", [](Helper& h) { h.signal(SIGTERM); }, SIGTERM},
        {"SIGINT", [](Helper& h) { h.signal(SIGINT); }, SIGINT},
        {"SIGHUP", [](Helper& h) { h.signal(SIGHUP); }, SIGHUP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A portrait start, so the first line reads "ORIENTATION portrait" with 1200 by 2000.
        Helper helper(folder_, xorg_.display(), "--portrait");
        const RROutput id = started(helper, "portrait", "1200 2000");
        EXPECT_EQ(view_.mode(id), "1200x2000");
        c.end(helper);
        EXPECT_EQ(helper.waitExit(), c.status);
        EXPECT_EQ(helper.err(), "");
        EXPECT_EQ(view_.mode(id), "off");
        EXPECT_EQ(view_.ourModes(), 0);
        EXPECT_FALSE(view_.hasProperty(id, "VELTRANE_OWNER_PID"));
        EXPECT_FALSE(view_.hasProperty(id, "EDID"));
        EXPECT_EQ(view_.mode(dummy0_), mainMode_);
    }
}

TEST_F(OstrevelProgram, TwoHelpersTakeTwoOutputsAndTheNextReleasesAKilledOne) {
    Helper first(folder_, xorg_.display());
    const RROutput firstID = started(first);
    Helper second(folder_, xorg_.display());
    const RROutput secondID = started(second);
    EXPECT_NE(firstID, secondID);
    EXPECT_EQ(view_.mode(secondID), "2000x1200");

    // SIGKILL leaves the helper no chance to clean up, so its output and mode stay on the server.
    first.signal(SIGKILL);
    EXPECT_EQ(first.waitExit(), SIGKILL);
    EXPECT_EQ(view_.mode(firstID), "2000x1200") << "nothing on X removes it by itself";
    EXPECT_EQ(view_.ourModes(), 2);

    // The next start releases the stale output before it chooses one.
    Helper third(folder_, xorg_.display());
    // The third helper removes the killed one's mode and adds its own, so the count stays at 2.
    const RROutput thirdID = started(third);
    EXPECT_EQ(view_.ourModes(), 2) << "the killed helper's mode is gone";
    EXPECT_NE(thirdID, secondID);
    // The third helper may take the released output again, in which case it is shown, not off.
    if (thirdID != firstID) {
        EXPECT_EQ(view_.mode(firstID), "off");
    }
    EXPECT_EQ(view_.mode(secondID), "2000x1200");

    for (Helper* h : {&second, &third}) {
        h->send("quit");
        EXPECT_EQ(h->waitExit(), 0);
    }
    EXPECT_EQ(view_.ourModes(), 0);
}

TEST_F(OstrevelProgram, ReportsAnOutputSwitchedOffByAnotherClientAndGoesOn) {
    Helper helper(folder_, xorg_.display());
    const RROutput id = started(helper);
    // When another client switches the output off, the helper writes a line to standard error and
    // keeps running, and the next command turns the output on again.
    view_.switchOff(id);
    EXPECT_EQ(helper.errorLines(1), "Virtual display " + std::to_string(id) + " terminated.\n");
    helper.send("portrait");
    EXPECT_EQ(helper.line(), "ORIENTATION portrait " + std::to_string(id) + " 1200 2000 1200 2000");
    EXPECT_EQ(view_.mode(id), "1200x2000");
    helper.send("quit");
    EXPECT_EQ(helper.waitExit(), 0);
    EXPECT_EQ(view_.ourModes(), 0);
}
