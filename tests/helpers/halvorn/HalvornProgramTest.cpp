// The built Halvorn against a private Xorg: a dummy output switched on with
// RandR, pictures put on it, the stream checked with ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "platform/process/ChildProcess.h"
#include "platform/system/TemporaryFolder.h"
#include "tests/support/SanitizerNotes.h"
#include "tests/support/ScopedEnvironment.h"
#include "tools/xorg/PrivateXorg.h"

using namespace veltrane;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Bounds for waits that end on a state (units streamed, the pipes closed):
// a healthy run ends them early, so they are set for an encoder under a
// sanitizer on a machine whose every processor is busy.
constexpr auto kProgress = 180s;
// Bound on how long a child gets to close its pipes and report a status once it has been signalled
// or has run to its own end; run and every finish call in the tests use it.
constexpr auto kEnd = 120s;

// A child that is ended (SIGKILL) and reaped however the test leaves.
class Child {
public:
    // Spawns command.front() with the remaining words as its arguments, so the command must not be
    // empty. A failed spawn adds a test failure but does not throw; it leaves the object false, so
    // callers check it with operator bool before dereferencing.
    explicit Child(const std::vector<std::string>& command) {
        std::string error;
        process_ = process::ChildProcess::spawn(command.front(), {command.begin() + 1, command.end()}, error);
        if (!process_) ADD_FAILURE() << command.front() << ": " << error;
    }
    // SIGKILL is sent even to a child that already exited, and the wait below has no deadline; it
    // depends on SIGKILL not being ignorable.
    ~Child() {
        if (!process_) return;
        process_->sendSignal(SIGKILL);
        while (process_->isRunning()) std::this_thread::sleep_for(10ms);
    }
    // Only this operator checks process_; the two below dereference it unconditionally, so they
    // are used only after the check.
    explicit operator bool() const { return process_ != nullptr; }
    process::ChildProcess& operator*() { return *process_; }
    process::ChildProcess* operator->() { return process_.get(); }

    // Reads until `done` says so or `timeout` passes.
    template <class Done>
    void pumpUntil(std::chrono::milliseconds timeout, Done&& done) {
        // The deadline is taken once, so a pump that is still waiting can run past it by up to its
        // own 50 ms.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The loop stops on the first of three conditions: done is true, the deadline has passed,
        // or the child's pipes are closed. Because done is tested before each pump, a condition
        // that already holds returns without reading anything more.
        while (!done() && std::chrono::steady_clock::now() < deadline && process_->pipesOpen())
            process_->pump(50ms, [&](process::ChildProcess::Stream s, const char* d, std::size_t n) {
                // Standard output is kept raw in `out` because it carries binary video. Standard
                // error goes to ProgramErrors and is read back as text through err().
                if (s == process::ChildProcess::Stream::out)
                    out.append(d, n);
                else
                    errors_.append({d, n});
            });
    }
    // Reads to the end and waits for the status.
    std::optional<int> finish(std::chrono::milliseconds timeout) {
        // A condition that never holds reads until the pipes close or the timeout passes.
        pumpUntil(timeout, [] { return false; });
        // A separate 30 s bound applies to the exit itself, since the pipes can close a little
        // before the process ends.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (process_->isRunning() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        return process_->terminationStatus();
    }

    // Everything the child has written to standard output since it was spawned. Tests parse it
    // while it is still growing, so each parser must tolerate a last unit that is cut short.
    std::string out;
    std::string err() const { return errors_.text(); }

private:
    veltrane::testing::ProgramErrors errors_;
    std::unique_ptr<process::ChildProcess> process_;
};

// Runs a command to its end and returns its standard output. The result is empty both when the
// spawn failed and when the program printed nothing. On a failed spawn `status` is left untouched,
// so SetUp's empty optional then fails its comparison with 0.
std::string run(const std::vector<std::string>& command, std::optional<int>* status = nullptr) {
    Child child(command);
    if (!child) return "";
    auto result = child.finish(kEnd);
    if (status) *status = result;
    return child.out;
}

// Whether the root window shows something other than black at (x, y).
bool shown(int x, int y) {
    // Each call opens its own connection through DISPLAY, so every poll in show reads the screen
    // as it is at that moment.
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    bool lit = false;
    if (XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap)) {
        // The mask keeps the 24 colour bits, so any non-zero channel counts as lit. A failed
        // XGetImage leaves lit false, which treats the pixel as black.
        lit = (XGetPixel(image, 0, 0) & 0xFFFFFF) != 0;
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return lit;
}

// Looks up the RandR output XID by its name. It returns 0 when the display cannot be opened, when
// there are no resources, or when no output has that name; if several outputs share the name, the
// last match wins.
std::uint32_t outputID(const std::string& name) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 0;
    std::uint32_t id = 0;
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
    for (int i = 0; resources && i < resources->noutput; ++i) {
        XRROutputInfo* info = XRRGetOutputInfo(display, resources, resources->outputs[i]);
        if (info && name == info->name) id = static_cast<std::uint32_t>(resources->outputs[i]);
        if (info) XRRFreeOutputInfo(info);
    }
    if (resources) XRRFreeScreenResources(resources);
    XCloseDisplay(display);
    return id;
}

// The Access units of a plain stream: split at each start code followed by a
// delimiter. NAL types per unit.
struct Unit {
    // Byte offset in the stream of the start code of the unit's delimiter.
    std::size_t offset;
    // The NAL type of every start code from this delimiter up to the next one, with the
    // delimiter's 9 first.
    std::vector<int> types;
};

// Only 4-byte start codes are found. Start codes before the first delimiter are dropped because
// result is still empty. Example: header bytes 0x09 and then 0x67 give 0x09 & 0x1F = 9, which
// opens a unit, and 0x67 & 0x1F = 7, which is appended to it.
std::vector<Unit> units(const std::string& stream) {
    std::vector<Unit> result;
    std::size_t at = 0;
    while ((at = stream.find(std::string("\0\0\0\1", 4), at)) != std::string::npos) {
        // A start code with no header byte after it is the cut end of a growing stream, so the
        // scan stops there.
        if (at + 4 >= stream.size()) break;
        int type = stream[at + 4] & 0x1F;
        if (type == 9) result.push_back({at, {}});
        if (!result.empty()) result.back().types.push_back(type);
        // Stepping past the whole start code keeps find from returning the same position again.
        at += 4;
    }
    return result;
}

std::map<std::string, std::string> probe(const std::string& file) {
    // -count_frames makes ffprobe decode the stream, so nb_read_frames is the number of pictures
    // actually decoded. default=nw=1 prints bare key=value lines.
    std::string text = run({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                            "-show_entries",
                            "stream=codec_name,profile,width,height,r_frame_rate,color_range,color_space,"
                            "color_primaries,nb_read_frames",
                            "-of", "default=nw=1", file});
    std::map<std::string, std::string> fields;
    std::istringstream lines(text);
    // Each line is split at its first '=', and lines without one are ignored.
    for (std::string line; std::getline(lines, line);)
        if (auto eq = line.find('='); eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    return fields;
}

void expectFields(const std::map<std::string, std::string>& fields,
                  const std::map<std::string, std::string>& expected) {
    // Only the expected keys are checked and extra fields are ignored. A field ffprobe did not
    // print compares as "(none)", so the failure names what was missing.
    for (const auto& [key, value] : expected) {
        auto found = fields.find(key);
        EXPECT_EQ(found == fields.end() ? "(none)" : found->second, value) << key;
    }
}

// What ffprobe reads of a 1280 x 720 stream at 30 fps, full range BT.709,
// with `frames` pictures.
std::map<std::string, std::string> stream720(const std::string& codec, const std::string& profile, std::size_t frames) {
    // "pc" is ffprobe's name for full range.
    return {{"codec_name", codec},    {"profile", profile},         {"width", "1280"},
            {"height", "720"},        {"r_frame_rate", "30/1"},     {"color_range", "pc"},
            {"color_space", "bt709"}, {"color_primaries", "bt709"}, {"nb_read_frames", std::to_string(frames)}};
}

// The luma plane of picture `index` of a stream, at its coded size.
Bytes lumaOf(const std::string& file, int index, int width, int height) {
    // The select filter keeps only picture number `index`; its comma is escaped as "\," so the
    // filter-graph parser does not split on it. Rawvideo with no pixel format keeps the decoder's
    // planar YUV, whose luma plane comes first, so its first width × height bytes are the luma.
    std::string raw = run({"/usr/bin/ffmpeg", "-v", "error", "-i", file, "-vf",
                           "select=eq(n\\," + std::to_string(index) + ")", "-frames:v", "1", "-f", "rawvideo", "-"});
    std::size_t size = static_cast<std::size_t>(width) * height;
    // A short or failed decode returns an empty plane, which every caller rejects with an
    // assertion on the size.
    if (raw.size() < size) return {};
    return Bytes(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(size));
}

// The first line Halvorn writes to standard error for an unrotated 1280 x 720 run at 30 fps; tests
// compare the start of err() with it.
const std::string kStartLine = "ScreenCaptureKit active at 1280x720@30; encoding 1280x720\n";

// Standard error without the statistics lines, which come on their own clock: a slow run may print one
// before the line a test waits for.
std::string withoutStatistics(const std::string& text) {
    // regex_match must cover the whole line, and each number has exactly one decimal digit, e.g.
    // "Encoder 29.8 fps; capture-to-encode 4.1 ms mean, 7.9 ms p95".
    const std::regex statistics(R"(Encoder \d+\.\d fps; capture-to-encode \d+\.\d ms mean, \d+\.\d ms p95)");
    std::istringstream lines(text);
    std::string kept;
    for (std::string line; std::getline(lines, line);)
        if (!std::regex_match(line, statistics)) kept += line + "\n";
    return kept;
}

// A --length-prefix stream cut at its prefixes; nothing when a count does not
// end exactly on the next prefix or the end.
std::optional<std::vector<std::string>> prefixedUnits(const std::string& stream) {
    std::vector<std::string> result;
    std::size_t at = 0;
    // Widened through unsigned char so that bytes of 0x80 and above do not sign-extend before the
    // shifts.
    auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(stream[i])); };
    while (at + 4 <= stream.size()) {
        // Big-endian 32-bit count, e.g. bytes 00 00 01 2C give 300.
        std::size_t length = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
        // While the stream is still growing, its last unit is usually cut short, so this returns
        // nothing. The HEVC test's wait condition therefore only holds when the output happens to
        // end on a unit boundary.
        if (at + 4 + length > stream.size()) return std::nullopt;
        result.push_back(stream.substr(at + 4, length));
        at += 4 + length;
    }
    // One to three bytes left after the last whole unit also fail. An empty stream gives an empty
    // list, not nothing.
    if (at != stream.size()) return std::nullopt;
    return result;
}

// The HEVC NAL types of one unit, in order, and whether it starts with a
// start code.
std::vector<int> hevcTypes(const std::string& unit) {
    // Bytes before the first start code are skipped, and only 4-byte start codes are found.
    std::vector<int> types;
    const std::string startCode("\0\0\0\1", 4);
    // A start code with no header byte after it ends the loop.
    for (std::size_t at = unit.find(startCode); at != std::string::npos && at + 4 < unit.size();
         at = unit.find(startCode, at + 4))
        types.push_back((static_cast<unsigned char>(unit[at + 4]) >> 1) & 0x3F);
    return types;
}

// The peak resident memory of a running process, in kB.
long peakMemoryKB(pid_t pid) {
    // VmHWM in /proc/<pid>/status is Linux's peak resident set size. stol skips the leading blanks
    // and stops at " kB". If the process is gone, the file or the line is missing and the result
    // is -1.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Each test gets its own server, environment and folder. Members are built in declaration order
// and destroyed in reverse. Children created in a test body are destroyed when the body returns,
// so they are killed before the fixture stops the server.
class HalvornProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal assertion here stops SetUp, and gtest then skips the test body.
        ASSERT_TRUE(xorg_.running()) << xorg_.failure();
        // XOpenDisplay(nullptr) in shown and outputID reads DISPLAY, and the children inherit it,
        // so it is set before either is used.
        environment_.set("DISPLAY", xorg_.display());
        // ffplay plays through SDL, and the dummy driver lets it run without an audio device.
        environment_.set("SDL_AUDIODRIVER", "dummy");
        // DUMMY1, off until now, shows 1280 x 720 right of DUMMY0 on a black root.
        std::optional<int> status;
        // The mode's timing totals, 1650 × 750 at 74.25 MHz, give 74,250,000 / 1,237,500 = 60 Hz.
        // The two xrandr calls whose status is ignored only prepare the mode; the switch below is
        // the one that is checked.
        run({"/usr/bin/xrandr", "--newmode", "veltrane720", "74.25", "1280", "1390", "1430", "1650", "720", "725",
             "730", "750", "+hsync", "+vsync"});
        run({"/usr/bin/xrandr", "--addmode", "DUMMY1", "veltrane720"});
        // DUMMY1's origin is root x 1920, so root coordinates used against it add 1920, e.g.
        // xdotool's 2560 is DUMMY1's x 640.
        run({"/usr/bin/xrandr", "--output", "DUMMY1", "--mode", "veltrane720", "--pos", "1920x0"}, &status);
        ASSERT_EQ(status, 0) << "xrandr could not switch DUMMY1 on";
        // A black root lets shown() and the luma checks tell the picture apart from the
        // background.
        run({"/usr/bin/xsetroot", "-solid", "black"});
        // This RandR output XID is the value passed as --display-id.
        id_ = outputID("DUMMY1");
        ASSERT_NE(id_, 0u);
    }

    // A picture of ffplay's on DUMMY1's left edge.
    std::unique_ptr<Child> show(const std::string& source) {
        // -left and -top put the borderless window at DUMMY1's top-left, and lavfi turns `source`
        // into the picture. The returned Child keeps ffplay running, and dropping it kills ffplay.
        auto player = std::make_unique<Child>(std::vector<std::string>{
            "/usr/bin/ffplay", "-loglevel", "quiet", "-an", "-noborder", "-left", "1920", "-top", "0", "-f", "lavfi",
            "-i", source});
        // Mapped and drawn: its top-left area is no longer the black root.
        // A loaded machine may take seconds.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // Root point (2020, 100) lies inside both the 640 x 720 and the 1280 x 720 sources used by
        // the tests.
        while (!shown(1920 + 100, 100) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(shown(1920 + 100, 100)) << "ffplay's picture did not appear";
        // A further pause after the first lit pixel, before any capture begins.
        std::this_thread::sleep_for(300ms);
        return player;
    }

    std::unique_ptr<Child> halvorn(std::vector<std::string> extra) {
        // Every run names DUMMY1 first, and the test's own options follow.
        std::vector<std::string> command = {VELTRANE_HALVORN, "--display-id", std::to_string(id_)};
        command.insert(command.end(), extra.begin(), extra.end());
        return std::make_unique<Child>(command);
    }

    std::string save(const std::string& stream, const std::string& name = "stream.h264") {
        // A name that is reused overwrites the earlier file; cases in one loop that share the
        // default name each replace the last case's file.
        std::string file = folder_.path() / name;
        // The temporary stream is flushed and closed at the end of this statement, so ffprobe and
        // ffmpeg read the whole file.
        std::ofstream(file, std::ios::binary) << stream;
        return file;
    }

    veltrane::testing::PrivateXorg xorg_;
    veltrane::testing::ScopedEnvironment environment_;
    // Created per fixture, so each test's files are its own.
    sys::TemporaryFolder folder_ = *sys::TemporaryFolder::create("halvorn-test-");
    // Stays 0 until SetUp finds DUMMY1, and SetUp refuses to go on with 0.
    std::uint32_t id_ = 0;
};

}  // namespace

// These runs use no fixture and therefore no X server; each bad command line must be rejected
// before any display is needed.
TEST(HalvornCommandLine, OptionErrorsAndAMissingDisplay) {
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
        int status;
    };
    // Cases, in order: no options at all; --fps given last with no value; --fps 0; and 4294967296,
    // which is 2^32 and one past the range of a 32-bit id. Each expects status 2 and the exact
    // message.
    const std::vector<Case> cases = {
        {{}, "Missing or invalid --display-id\n", 2},
        {{"--display-id", "1", "--width", "2", "--height", "2", "--bitrate", "9", "--fps"}, "Missing or invalid --fps\n", 2},
        {{"--display-id", "1", "--width", "2", "--height", "2", "--fps", "0", "--bitrate", "9"}, "Missing or invalid --fps\n", 2},
        {{"--display-id", "4294967296", "--width", "2"}, "Missing or invalid --display-id\n", 2},
    };
    for (const auto& c : cases) {
        std::vector<std::string> command = {VELTRANE_HALVORN};
        command.insert(command.end(), c.arguments.begin(), c.arguments.end());
        Child child(command);
        ASSERT_TRUE(child);
        // finish's optional status is compared directly with the expected int.
        EXPECT_EQ(child.finish(kEnd), c.status) << c.err;
        EXPECT_EQ(child.err(), c.err);
        EXPECT_TRUE(child.out.empty());
    }
}

// "x" is an invalid id, yet help still exits 0 with nothing on standard error. The text is checked
// for substrings only.
TEST(HalvornCommandLine, HelpDescribesTheOptionsTheIdAndTheStream) {
    // Help wins over a bad option given with it, and starts nothing.
    for (const char* help : {"--help", "-h"}) {
        Child child({VELTRANE_HALVORN, "--display-id", "x", help});
        ASSERT_TRUE(child);
        EXPECT_EQ(child.finish(kEnd), 0) << help;
        EXPECT_EQ(child.err(), "");
        for (const char* part : {"--display-id", "--width", "--height", "--fps", "--bitrate", "--hevc",
                                 "--length-prefix", "--rotate-clockwise", "xrandr --verbose", "READY", "Annex-B",
                                 "big-endian", "ffplay",
                                 // the conversion on one line, as it is typed
                                 "with: printf '%d\\n' 0x42)"})
            EXPECT_NE(child.out.find(part), std::string::npos) << part;
    }
}

TEST_F(HalvornProgram, NoSuchDisplay) {
    Child child({VELTRANE_HALVORN, "--display-id", "7", "--width", "64", "--height", "64", "--fps", "30", "--bitrate",
                 "100000"});
    // Status 1 is expected here, apart from the 2 given for command-line errors.
    EXPECT_EQ(child.finish(kEnd), 1);
    EXPECT_EQ(child.err(), "Display 7 is not available\n");
}

TEST_F(HalvornProgram, EndsOnASignalWithAStreamAnyDecoderTakes) {
    // One ffplay picture serves both runs, which start a fresh Halvorn for each signal.
    auto player = show("testsrc2=size=1280x720:rate=30");
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        auto child = halvorn({"--width", "1280", "--height", "720", "--fps", "30", "--bitrate", "4000000"});
        // More than 35 delimiters means at least 35 units are complete, however the last one was
        // cut.
        child->pumpUntil(kProgress, [&] { return units(child->out).size() > 35; });
        ASSERT_EQ(child->err().substr(0, kStartLine.size()), kStartLine);
        (*child)->sendSignal(signal);
        EXPECT_EQ(child->finish(kEnd), 0);

        const std::string& stream = child->out;
        auto list = units(stream);
        ASSERT_GE(list.size(), 35u);
        // The stream begins with a delimiter, with nothing before it.
        EXPECT_EQ(list.front().offset, 0u);
        EXPECT_EQ(stream.substr(0, 6), std::string("\0\0\0\1\x09\xF0", 6));
        ASSERT_GE(list.front().types.size(), 4u);
        // The first unit is delimiter (9), SPS (7), PPS (8), then IDR slice (5).
        EXPECT_EQ(std::vector<int>(list.front().types.begin(), list.front().types.begin() + 4),
                  (std::vector<int>{9, 7, 8, 5}));
        std::size_t lastKey = 0;
        // lastKey starts at 0, which the checks above show is a key unit.
        for (std::size_t i = 0; i < list.size(); ++i) {
            const auto& types = list[i].types;
            bool key = std::find(types.begin(), types.end(), 5) != types.end();
            // The loop starts at 1, which skips the delimiter at index 0.
            for (std::size_t t = 1; t < types.size(); ++t) {
                if (types[t] == 7 || types[t] == 8) {
                    EXPECT_TRUE(key) << "parameter sets only in key units, unit " << i;
                    EXPECT_TRUE(t <= 2) << "parameter sets right after the delimiter, unit " << i;
                } else {
                    // Any other NAL type, such as SEI (6), fails here: key units may hold only IDR
                    // slices and the rest only non-IDR slices (1).
                    EXPECT_EQ(types[t], key ? 5 : 1) << "unit " << i;
                }
            }
            if (key) {
                EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + 3), (std::vector<int>{9, 7, 8}));
                // Example: key units at 0 and 15 pass, while 0 and 16 fail.
                EXPECT_LE(i - lastKey, 15u) << "key units at most 15 frames apart";
                lastKey = i;
            }
        }
        // One picture per unit, the last whole.
        expectFields(probe(save(stream)), stream720("h264", "Constrained Baseline", list.size()));
    }
}

TEST_F(HalvornProgram, LengthPrefixesCountTheirUnitsAndStatisticsFollow) {
    auto child = halvorn({"--width", "1280", "--height", "720", "--fps", "30", "--bitrate", "4000000",
                          "--length-prefix"});
    // A statistics line, and (on a slow machine perhaps later) 30 whole units.
    child->pumpUntil(kProgress, [&] {
        // Counts units whose declared end lies within the bytes read so far: a cut last unit
        // breaks out before ++whole runs, and fewer than 4 leftover bytes end the loop.
        std::size_t whole = 0;
        for (std::size_t at = 0; at + 4 <= child->out.size(); ++whole) {
            auto byte = [&](std::size_t i) { return std::size_t{static_cast<unsigned char>(child->out[i])}; };
            at += 4 + (byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3));
            if (at > child->out.size()) break;
        }
        const auto statistics = child->err().find("Encoder ");
        // A whole statistics line is required, from "Encoder " through its closing "p95\n", not
        // just its start.
        return statistics != std::string::npos && child->err().find("p95\n", statistics) != std::string::npos &&
               whole >= 30;
    });
    (*child)->sendSignal(SIGTERM);
    EXPECT_EQ(child->finish(kEnd), 0);

    const std::string& stream = child->out;
    std::size_t at = 0, count = 0;
    // Every prefix is read; a count that runs past the end stops the test before substr is called.
    while (at + 4 <= stream.size()) {
        auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(stream[i])); };
        std::size_t length = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
        ASSERT_LE(at + 4 + length, stream.size()) << "unit " << count;
        // In H.264 mode a prefixed unit still begins with its own start code and delimiter.
        EXPECT_EQ(stream.substr(at + 4, 6), std::string("\0\0\0\1\x09\xF0", 6)) << "unit " << count;
        // The next prefix sits exactly where this unit ends.
        at += 4 + length;
        ++count;
    }
    // The last unit ends exactly at the end of the stream, with no stray bytes.
    EXPECT_EQ(at, stream.size());
    EXPECT_GE(count, 30u);

    ASSERT_EQ(child->err().substr(0, kStartLine.size()), kStartLine);
    // After the start line, standard error may hold only statistics lines, and at least one of
    // them.
    std::istringstream lines(child->err().substr(kStartLine.size()));
    const std::regex statistics(R"(Encoder \d+\.\d fps; capture-to-encode \d+\.\d ms mean, \d+\.\d ms p95)");
    int seen = 0;
    for (std::string line; std::getline(lines, line); ++seen) EXPECT_TRUE(std::regex_match(line, statistics)) << line;
    EXPECT_GE(seen, 1);
}

TEST_F(HalvornProgram, AReaderThatGoesAwayEndsItQuietly) {
    // head takes a little and leaves; Halvorn's next write fails.
    Child child({"/bin/bash", "-c",
                 "\"$0\" \"$@\" | head -c 1000 >/dev/null; s=${PIPESTATUS[0]}; echo \"status $s\" >&2", VELTRANE_HALVORN,
                 "--display-id", std::to_string(id_), "--width", "1280", "--height", "720", "--fps", "30", "--bitrate",
                 "4000000"});
    // It ends by itself (without the failed write it would capture for ever), with no message.
    EXPECT_EQ(child.finish(kEnd), 0);
    // Under bash -c, "$0" is the word after the script, Halvorn's path, and "$@" is its options.
    // PIPESTATUS[0] is Halvorn's status once head has left. The echoed line is the only text
    // allowed besides the start line and statistics.
    EXPECT_EQ(withoutStatistics(child.err()), kStartLine + "status 0\n");
}

TEST_F(HalvornProgram, AnOutputSwitchedOffStopsTheCapture) {
    auto child = halvorn({"--width", "1280", "--height", "720", "--fps", "30", "--bitrate", "4000000"});
    // One byte of output shows the capture is under way before the output is switched off.
    child->pumpUntil(kProgress, [&] { return !child->out.empty(); });
    run({"/usr/bin/xrandr", "--output", "DUMMY1", "--off"});
    EXPECT_EQ(child->finish(kEnd), 1);
    // The message names the id passed with --display-id.
    EXPECT_EQ(withoutStatistics(child->err()), kStartLine + "Capture stopped: display " + std::to_string(id_) + " was switched off\n");
}

TEST_F(HalvornProgram, ALostServerStopsTheCapture) {
    auto child = halvorn({"--width", "640", "--height", "360", "--fps", "30", "--bitrate", "1000000"});
    child->pumpUntil(kProgress, [&] { return !child->out.empty(); });
    // Stops the fixture's server while Halvorn is still streaming from it.
    xorg_.stop();
    EXPECT_EQ(child->finish(kEnd), 1);
    EXPECT_EQ(withoutStatistics(child->err()), "ScreenCaptureKit active at 640x360@30; encoding 640x360\n"
                                             "Capture stopped: the connection to the X server was lost\n");
}

TEST_F(HalvornProgram, AnotherShapeIsFittedBetweenBlackBars) {
    // The left half of the 1280 x 720 output white, the rest black.
    auto player = show("color=c=white:size=640x720:rate=30");
    // Fitting 1280 x 720 into 640 x 720 scales it by 0.5 to 640 x 360, and centres it at (720 -
    // 360) / 2 = 180, filling rows 180 to 539. The display's white left half lands in columns 0 to
    // 319.
    auto child = halvorn({"--width", "640", "--height", "720", "--fps", "30", "--bitrate", "2000000"});
    child->pumpUntil(kProgress, [&] { return units(child->out).size() > 10; });
    (*child)->sendSignal(SIGTERM);
    ASSERT_EQ(child->finish(kEnd), 0);
    // These 48 characters end just after "encoding ", so the encoded size that follows is not
    // compared.
    ASSERT_EQ(child->err().substr(0, 48), "ScreenCaptureKit active at 640x720@30; encoding ");
    auto luma = lumaOf(save(child->out), 5, 640, 720);
    ASSERT_EQ(luma.size(), 640u * 720u);
    auto at = [&](int x, int y) { return static_cast<int>(luma[static_cast<std::size_t>(y) * 640 + x]); };
    // The display lands at 640 x 360 from row 180.
    for (int x : {20, 300, 620}) {
        // Rows 100 and 620 lie outside rows 180 to 539, so they must be bar.
        EXPECT_LE(at(x, 100), 10) << "bar above, x " << x;
        EXPECT_LE(at(x, 620), 10) << "bar below, x " << x;
    }
    EXPECT_GE(at(100, 360), 240) << "left half white";
    EXPECT_GE(at(300, 200), 240);
    // Column 340 falls past 319, in the display's black right half.
    EXPECT_LE(at(340, 360), 10) << "right half black";
    EXPECT_LE(at(600, 500), 10);
}

TEST_F(HalvornProgram, ThePointerIsDrawnIn) {
    // No ffplay runs here, so apart from the pointer the whole capture is the black root.
    run({"/usr/bin/xdotool", "mousemove", "2560", "360"});  // the middle of DUMMY1
    auto child = halvorn({"--width", "1280", "--height", "720", "--fps", "30", "--bitrate", "4000000"});
    child->pumpUntil(kProgress, [&] { return units(child->out).size() > 10; });
    (*child)->sendSignal(SIGTERM);
    ASSERT_EQ(child->finish(kEnd), 0);
    auto luma = lumaOf(save(child->out), 5, 1280, 720);
    ASSERT_EQ(luma.size(), 1280u * 720u);
    // near is the brightest luma within 39 pixels of (640, 360), and far is the brightest
    // everywhere else, so the whole pointer must fit inside that box.
    int near = 0, far = 0;
    for (int y = 0; y < 720; ++y)
        for (int x = 0; x < 1280; ++x) {
            int v = luma[static_cast<std::size_t>(y) * 1280 + x];
            bool close = std::abs(x - 640) < 40 && std::abs(y - 360) < 40;
            (close ? near : far) = std::max(close ? near : far, v);
        }
    EXPECT_GE(near, 200) << "the pointer's light outline";
    EXPECT_LE(far, 20) << "the rest of the black root";
}

TEST_F(HalvornProgram, HEVCUnitsCarryParameterSetsOnlyOnKeyPictures) {
    auto player = show("testsrc2=size=1280x720:rate=30");
    auto child = halvorn(
        {"--hevc", "--length-prefix", "--width", "1280", "--height", "720", "--fps", "30", "--bitrate", "4000000"});
    // This only holds when the output read so far ends on a unit boundary, since prefixedUnits
    // rejects a cut last unit.
    child->pumpUntil(kProgress, [&] {
        auto list = prefixedUnits(child->out);
        return list && list->size() > 35;
    });
    ASSERT_EQ(child->err().substr(0, kStartLine.size()), kStartLine);
    (*child)->sendSignal(SIGTERM);
    EXPECT_EQ(child->finish(kEnd), 0);

    auto list = prefixedUnits(child->out);
    ASSERT_TRUE(list) << "every count exact to the end";
    ASSERT_GE(list->size(), 35u);
    // The payloads joined without their prefixes form the start-code stream that ffprobe reads.
    std::string stripped;
    std::size_t lastKey = 0;
    for (std::size_t i = 0; i < list->size(); ++i) {
        SCOPED_TRACE("unit " + std::to_string(i));
        const std::string& unit = (*list)[i];
        stripped += unit;
        ASSERT_EQ(unit.substr(0, 4), std::string("\0\0\0\1", 4));
        // Unlike H.264 mode, HEVC units carry no delimiter: these bytes must not open the unit,
        // and type 35 must not appear.
        EXPECT_NE(unit.substr(0, 6), std::string("\0\0\0\1\x09\xF0", 6)) << "no delimiter";
        auto types = hevcTypes(unit);
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(std::count(types.begin(), types.end(), 35), 0) << "no delimiter";
        // Types 16 to 23 are the HEVC random-access picture types; any one of them makes the unit
        // a key unit.
        bool key = std::any_of(types.begin(), types.end(), [](int t) { return t >= 16 && t <= 23; });
        if (i == 0) {
            EXPECT_TRUE(key) << "the first unit is a key unit";
        }
        if (key) {
            ASSERT_GT(types.size(), 3u);
            // A key unit opens with VPS (32), SPS (33), then PPS (34), and after them only slice
            // types 16 to 21.
            EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + 3), (std::vector<int>{32, 33, 34}));
            for (std::size_t t = 3; t < types.size(); ++t) EXPECT_TRUE(types[t] >= 16 && types[t] <= 21) << types[t];
            EXPECT_LE(i - lastKey, 15u) << "key units at most 15 frames apart";
            lastKey = i;
        } else {
            // Types below 16 are the non-random-access slices.
            for (int type : types) EXPECT_TRUE(type < 16) << "a non-key unit holds only slices, not " << type;
        }
    }
    // One picture per unit.
    expectFields(probe(save(stripped, "stream.hevc")), stream720("hevc", "Main", list->size()));
}

TEST_F(HalvornProgram, APlainHEVCStreamDecodesAsWritten) {
    auto child = halvorn({"--hevc", "--width", "640", "--height", "360", "--fps", "30", "--bitrate", "1000000"});
    child->pumpUntil(kProgress, [&] { return child->out.size() > 2000; });
    (*child)->sendSignal(SIGTERM);
    EXPECT_EQ(child->finish(kEnd), 0);
    auto fields = probe(save(child->out, "plain.hevc"));
    EXPECT_EQ(fields["codec_name"], "hevc");
    EXPECT_EQ(fields["width"], "640");
    EXPECT_GE(std::atoi(fields["nb_read_frames"].c_str()), 1);
    // A plain stream opens with its parameter sets: header byte 0x40 gives (0x40 >> 1) & 0x3F =
    // 32.
    EXPECT_EQ(child->out.substr(0, 5), std::string("\0\0\0\1\x40", 5)) << "a VPS first";
}

TEST_F(HalvornProgram, TurnedClockwiseTheLeftSideIsOnTop) {
    auto player = show("color=c=white:size=640x720:rate=30");
    // One ffplay picture serves both codecs, and each codec writes to its own file.
    for (bool hevc : {false, true}) {
        SCOPED_TRACE(hevc ? "HEVC" : "H.264");
        std::vector<std::string> arguments = {"--rotate-clockwise", "--width", "1280", "--height", "720", "--fps", "30",
                                              "--bitrate",          "4000000"};
        if (hevc) arguments.push_back("--hevc");
        auto child = halvorn(arguments);
        // A byte count is used instead of units, since units() only parses H.264; the extra pause
        // below lets more pictures follow.
        child->pumpUntil(kProgress, [&] { return child->out.size() > 20000; });
        std::this_thread::sleep_for(500ms);
        (*child)->sendSignal(SIGTERM);
        // The encoder drains its look-ahead first: slow under TSan on a busy machine.
        ASSERT_EQ(child->finish(kEnd), 0);
        // Turned, the encoded picture is 720 wide and 1280 high.
        const std::string startLine = "ScreenCaptureKit active at 1280x720@30; encoding 720x1280\n";
        EXPECT_EQ(child->err().substr(0, startLine.size()), startLine);
        std::string file = save(child->out, hevc ? "turned.hevc" : "turned.h264");
        auto fields = probe(file);
        EXPECT_EQ(fields["width"], "720");
        EXPECT_EQ(fields["height"], "1280");
        auto luma = lumaOf(file, 3, 720, 1280);
        ASSERT_EQ(luma.size(), 720u * 1280u);
        auto at = [&](int x, int y) { return static_cast<int>(luma[static_cast<std::size_t>(y) * 720 + x]); };
        // Display column 0 becomes the top row, so the white left half, columns 0 to 639, fills
        // rows 0 to 639, and rows 640 and below are black.
        for (int x : {10, 360, 710}) {
            EXPECT_GE(at(x, 40), 235) << "top half white, x " << x;
            EXPECT_GE(at(x, 600), 235) << "top half white, x " << x;
            EXPECT_LE(at(x, 680), 20) << "bottom half black, x " << x;
            EXPECT_LE(at(x, 1240), 20) << "bottom half black, x " << x;
        }
    }
}

TEST_F(HalvornProgram, TheSourceRectangleIsFittedLikeTheWholeDisplay) {
    // The left half of the 1280 x 720 output white, the rest black.
    auto player = show("color=c=white:size=640x720:rate=30");
    struct Probe {
        int x, y;
        bool white;
    };
    struct Case {
        const char* name;
        std::vector<std::string> source;
        std::vector<Probe> probes;
    };
    const std::vector<Probe> wholeDisplay = {{100, 360, true}, {600, 100, true}, {700, 360, false}, {1200, 600, false}};
    // Cases: a 640 x 360 top-left quarter, which is all white and scaled by 2 to fill the picture;
    // only three of the four options; a zero width; and a rectangle starting 10 pixels left of the
    // display.
    const std::vector<Case> cases = {
        {"the top-left quarter, white all over",
         {"--source-x", "0", "--source-y", "0", "--source-width", "640", "--source-height", "360"},
         {{4, 4, true}, {640, 360, true}, {1275, 715, true}, {1275, 4, true}}},
        {"three of four: the whole display",
         {"--source-x", "0", "--source-y", "0", "--source-width", "640"},
         wholeDisplay},
        {"zero width: the whole display",
         {"--source-x", "0", "--source-y", "0", "--source-width", "0", "--source-height", "360"},
         wholeDisplay},
        // 800 x 600 fitted at 960 x 720 from x 160; the 10 pixels left of the
        // display are a black strip 12 wide, then 640 white pixels at 1.2.
        {"reaching past the left edge",
         {"--source-x", "-10", "--source-y", "0", "--source-width", "800", "--source-height", "600"},
         {{100, 360, false},
          {166, 360, false},
          {180, 360, true},
          {900, 600, true},
          {960, 360, false},
          {1200, 360, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = {"--width", "1280", "--height",  "720",
                                              "--fps",   "30",   "--bitrate", "4000000"};
        arguments.insert(arguments.end(), c.source.begin(), c.source.end());
        auto child = halvorn(arguments);
        child->pumpUntil(kProgress, [&] { return units(child->out).size() > 8; });
        (*child)->sendSignal(SIGTERM);
        ASSERT_EQ(child->finish(kEnd), 0);
        EXPECT_EQ(child->err().substr(0, kStartLine.size()), kStartLine);
        // std::min stops substr from throwing when standard error is shorter than the start line.
        std::istringstream lines(child->err().substr(std::min(kStartLine.size(), child->err().size())));
        for (std::string line; std::getline(lines, line);)
            EXPECT_EQ(line.rfind("Encoder ", 0), 0u) << "no message but statistics: " << line;
        auto luma = lumaOf(save(child->out), 5, 1280, 720);
        ASSERT_EQ(luma.size(), 1280u * 720u);
        for (const auto& p : c.probes) {
            int value = luma[static_cast<std::size_t>(p.y) * 1280 + p.x];
            if (p.white) {
                EXPECT_GE(value, 235) << "white at " << p.x << "," << p.y;
            } else {
                EXPECT_LE(value, 20) << "black at " << p.x << "," << p.y;
            }
        }
    }
}

TEST_F(HalvornProgram, AHugeSourceRectangleTakesTheUsualMemory) {
    // Reads the peak memory while Halvorn is still running, before the signal, since its /proc
    // entry goes away once it has ended and been reaped.
    auto peak = [&](std::vector<std::string> source) {
        std::vector<std::string> arguments = {"--width", "1280", "--height",  "720",
                                              "--fps",   "30",   "--bitrate", "4000000"};
        arguments.insert(arguments.end(), source.begin(), source.end());
        auto child = halvorn(arguments);
        child->pumpUntil(kProgress, [&] { return units(child->out).size() > 20; });
        long kb = peakMemoryKB((*child)->pid());
        (*child)->sendSignal(SIGTERM);
        EXPECT_EQ(child->finish(kEnd), 0);
        EXPECT_GE(units(child->out).size(), 20u) << "it streams";
        return kb;
    };
    // The peak with no source options is the baseline.
    const long usual = peak({});
    ASSERT_GT(usual, 0);
    const std::string huge = "1099511627776";  // 2^40
    // The three rectangles are: a huge size alone, a huge size with an origin, and a huge width
    // reaching 2^40 pixels left of the display.
    for (auto source : {std::vector<std::string>{"--source-width", huge, "--source-height", huge},
                        std::vector<std::string>{"--source-x", "0", "--source-y", "0", "--source-width", huge,
                                                 "--source-height", huge},
                        std::vector<std::string>{"--source-x", "-" + huge, "--source-y", "0", "--source-width", huge,
                                                 "--source-height", "720"}}) {
        SCOPED_TRACE(source.back());
        // Integer arithmetic: a usual peak of 200000 kB allows up to 299999 kB.
        EXPECT_LT(peak(source), usual * 3 / 2) << "usual peak " << usual << " kB";
    }
}
