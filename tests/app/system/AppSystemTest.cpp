// The permissions as Linux has them and the virtual microphone's
// installation, on an Xvfb display and a private PulseAudio server, with a
// fake elevator in place of pkexec.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/system/AudioDriver.h"
#include "app/system/Permissions.h"
#include "platform/process/ChildProcess.h"
#include "platform/process/Shell.h"
#include "tests/support/Files.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/XvfbServer.h"
#include "tools/pulse/PrivatePulseServer.h"

using veltrane::app::AudioDriver;
using veltrane::app::Permissions;
using veltrane::process::ChildProcess;
using veltrane::testing::PrivatePulseServer;
using veltrane::testing::ScopedEnvironment;
using veltrane::testing::TempDirectory;

namespace fs = std::filesystem;

namespace {

// Binary mode makes the comparisons below byte for byte, with no newline translation.
std::string readAll(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// A system root with /dev/uinput (or not) and the folder default.pa includes.
fs::path makeSystemRoot(const fs::path& root, bool uinput) {
    fs::create_directories(root / "dev");
    fs::create_directories(root / "etc/pulse/default.pa.d");
    // An empty ordinary file stands in for the device node. In the permission cases, only its
    // absence turns accessibility off.
    if (uinput) std::ofstream(root / "dev/uinput");
    return root;
}

// Lines of "pactl list short" start with an index and then a name. The second whitespace-separated
// field must equal the name exactly, so a name that only begins the same way does not match.
bool listed(const PrivatePulseServer& server, const char* kind, const std::string& name) {
    std::istringstream lines(server.pactl({"list", "short", kind}).stdout);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string index, found;
        if (fields >> index >> found && found == name) return true;
    }
    return false;
}

// A device of that kind with exactly that description.
bool described(const PrivatePulseServer& server, const char* kind, const std::string& description) {
    // The text after the first "Description: " must equal the description exactly. For example,
    // "Description: Orrisfold Audio Microphone" contains "Orrisfold Audio", but the tail after the
    // 13-character label differs, so searching for "Orrisfold Audio" does not match the
    // microphone.
    std::istringstream lines(server.pactl({"list", kind}).stdout);
    for (std::string line; std::getline(lines, line);)
        if (line.find("Description: " + description) != std::string::npos &&
            line.substr(line.find("Description: ") + 13) == description)
            return true;
    return false;
}

// The members are built before SetUp runs, so the private sound server is already running, or has
// failed, when SetUp checks it. Each test gets its own temporary folder, display and server.
class AppSystem : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        display_ = veltrane::testing::XvfbDisplay::start(640, 480, error);
        ASSERT_TRUE(display_) << error;
        ASSERT_TRUE(pulse_.running()) << pulse_.failure();
        environment_.set("PULSE_SERVER", pulse_.address());
        environment_.set("VELTRANE_ELEVATE", FAKE_ELEVATOR);
        environment_.set("FAKE_ELEVATE_LOG", (folder_.path() / "elevated").string());
        // A FAKE_ELEVATE_STATUS inherited from the environment would otherwise make every
        // elevation in these tests fail.
        environment_.unset("FAKE_ELEVATE_STATUS");
        root_ = makeSystemRoot(folder_.path() / "root", true);
        environment_.set("VELTRANE_SYSTEM_ROOT", root_.string());
    }

    // The shipped script that the install tests copy and compare against.
    const fs::path source_ = fs::path(VELTRANE_SHIPPED_RESOURCES) / AudioDriver::kResourceName;
    TempDirectory folder_;
    std::unique_ptr<veltrane::testing::XvfbDisplay> display_;
    PrivatePulseServer pulse_;
    ScopedEnvironment environment_;
    fs::path root_;
};

}  // namespace

TEST_F(AppSystem, PermissionStatesFollowTheDisplayTheSoundServerAndUinput) {
    struct Case {
        const char* name;
        bool uinput;
        bool pulseAnswers;
        bool display;
        bool screen;
        bool accessibility;
    };
    // Screen capture needs both the display and an answering sound server. Accessibility depends
    // only on uinput, staying true even with no display or sound server.
    for (auto c : {Case{"all there", true, true, true, true, true}, Case{"no uinput", false, true, true, true, false},
                   Case{"no sound server", true, false, true, false, true},
                   Case{"no display", true, true, false, false, true}}) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment local;
        // Each case gets its own root, named after the case, so uinput present in one case cannot
        // leak into another.
        local.set("VELTRANE_SYSTEM_ROOT", makeSystemRoot(folder_.path() / c.name, c.uinput).string());
        // The socket path is never created, so connecting to the sound server fails.
        if (!c.pulseAnswers) local.set("PULSE_SERVER", "unix:" + (folder_.path() / "nowhere").string());
        if (!c.display) local.set("DISPLAY", ":9999");
        EXPECT_EQ(Permissions::screenCaptureGranted(), c.screen);
        EXPECT_EQ(Permissions::accessibilityGranted(), c.accessibility);
    }
}

TEST_F(AppSystem, TheHelpLinkNamesThePageSection) {
    const fs::path resources = folder_.path() / "Veltrane resources";
    EXPECT_EQ(Permissions::settingsURI(resources, Permissions::kAccessibilityAnchor),
              "file://" + folder_.path().string() + "/Veltrane%20resources/Permissions.html#Privacy_Accessibility");
    const std::string page = readAll(fs::path(VELTRANE_SHIPPED_RESOURCES) / Permissions::kHelpPage);
    // The shipped help page must carry an id for each anchor, or the link would open the page
    // without jumping to the section.
    for (const char* anchor : {Permissions::kScreenCaptureAnchor, Permissions::kAccessibilityAnchor})
        EXPECT_NE(page.find(std::string("id=\"") + anchor + "\""), std::string::npos) << anchor;
}

TEST_F(AppSystem, InstallsTheScriptAndLoadsItIntoTheRunningServer) {
    // A quote in the root reaches the shell intact.
    const fs::path root = makeSystemRoot(folder_.path() / "it's root", false);
    environment_.set("VELTRANE_SYSTEM_ROOT", root.string());
    ASSERT_FALSE(AudioDriver::installed());
    auto result = AudioDriver::install(source_);
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(AudioDriver::installed());
    // The script lands under the system root in the folder that default.pa includes, with the same
    // bytes and mode 0644.
    EXPECT_EQ(AudioDriver::destination(), root / "etc/pulse/default.pa.d/OrrisfoldAudio.pa");
    EXPECT_EQ(readAll(AudioDriver::destination()), readAll(source_));
    EXPECT_EQ(fs::status(AudioDriver::destination()).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // The sink and source appear in the already running server, so install also loads the script
    // there, not only on disk.
    EXPECT_TRUE(listed(pulse_, "sinks", AudioDriver::kSinkName));
    EXPECT_TRUE(listed(pulse_, "sources", AudioDriver::kSourceName));
    EXPECT_TRUE(described(pulse_, "sinks", "Orrisfold Audio"));
    EXPECT_TRUE(described(pulse_, "sources", "Orrisfold Audio Microphone"));

    // Again: replaced, and loaded once only.
    ASSERT_EQ(AudioDriver::install(source_).status, 0);
    std::string modules = pulse_.pactl({"list", "short", "modules"}).stdout;
    // find equals rfind only when the module appears at most once, because both return npos when
    // it is absent.
    EXPECT_EQ(modules.find("module-remap-source"), modules.rfind("module-remap-source")) << modules;

    // A server started later reads the installed script from the folder.
    PrivatePulseServer fresh({".include " + AudioDriver::destination().parent_path().string()});
    ASSERT_TRUE(fresh.running()) << fresh.failure();
    EXPECT_TRUE(listed(fresh, "sources", AudioDriver::kSourceName));
    EXPECT_TRUE(described(fresh, "sources", "Orrisfold Audio Microphone"));
}

TEST_F(AppSystem, ADismissedElevationInstallsNothing) {
    // The fake elevator is made to exit with status 126 and print the dismissal text. install
    // returns both as they are, and neither the file nor the sink appears.
    environment_.set("FAKE_ELEVATE_STATUS", "126");
    environment_.set("FAKE_ELEVATE_TEXT", "Request dismissed");
    auto result = AudioDriver::install(source_);
    EXPECT_EQ(result.status, 126);
    EXPECT_EQ(result.output, "Request dismissed");
    EXPECT_FALSE(AudioDriver::installed());
    EXPECT_FALSE(listed(pulse_, "sinks", AudioDriver::kSinkName));
}

TEST_F(AppSystem, TheElevatorGetsTheCommandAsOneShellArgument) {
    const std::string command = AudioDriver::installCommand("/res/a'b", "/etc/x y");
    // Each path is single-quoted, and an embedded quote becomes '\'' so /res/a'b turns into
    // '/res/a'\''b'. The three steps are joined by && so a failing step stops the later ones.
    EXPECT_EQ(command,
              "/bin/rm -f '/etc/x y' && /usr/bin/install -m 0644 '/res/a'\\''b' '/etc/x y' && "
              "/bin/chown root:root '/etc/x y'");
    auto faked = AudioDriver::elevated(command);
    EXPECT_EQ(faked.program, FAKE_ELEVATOR);
    // With VELTRANE_ELEVATE set, that program runs "/bin/sh -c" with the whole command as a single
    // argument.
    EXPECT_EQ(faked.arguments, (std::vector<std::string>{"/bin/sh", "-c", command}));
    environment_.unset("VELTRANE_ELEVATE");
    auto real = AudioDriver::elevated(command);
    // Without the override, root runs the shell directly and other users go through pkexec. In
    // both cases the command is the last argument.
    if (::geteuid() == 0)
        EXPECT_EQ(real.program, "/bin/sh");
    else
        EXPECT_EQ(real.program, "/usr/bin/pkexec");
    EXPECT_EQ(real.arguments.back(), command);
}

TEST_F(AppSystem, TheVirtualMicrophoneCarriesWhatIsPlayedIntoTheSink) {
    ASSERT_EQ(AudioDriver::install(source_).status, 0);
    // Half a second of noise from a fixed seed, mono 16-bit at 48 kHz, kept
    // below 6 kHz (a moving sum of 8), so the server's resampling to the
    // sink's rate and back leaves it whole.
    constexpr int kRate = 48000;
    std::vector<std::int16_t> played(kRate / 2);
    std::uint32_t seed = 12345;
    std::int32_t window[8] = {}, sum = 0;
    for (std::size_t i = 0; i < played.size(); ++i) {
        // A linear congruential step from a fixed seed, so every run plays the same noise.
        seed = seed * 1664525u + 1013904223u;
        // The top 16 bits minus 32768 give a white sample in the range -32768 to 32767.
        const std::int32_t white = static_cast<std::int32_t>(seed >> 16) - 32768;
        // The running sum of the last eight white samples: the one leaving the window is
        // subtracted and the new one added. Its magnitude is at most 8 × 32768 = 262144, and
        // dividing by 16 keeps it within ±16384, well inside 16 bits.
        sum += white - window[i % 8];
        window[i % 8] = white;
        played[i] = static_cast<std::int16_t>(sum / 16);
    }
    const fs::path wav = folder_.path() / "noise.wav";
    {
        std::ofstream file(wav, std::ios::binary);
        auto u32 = [&](std::uint32_t v) { file.write(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&](std::uint16_t v) { file.write(reinterpret_cast<const char*>(&v), 2); };
        const std::uint32_t bytes = static_cast<std::uint32_t>(played.size() * 2);
        // This is a 44-byte PCM header: mono, 48 kHz, byte rate 96000, block size 2 and 16 bits.
        // For 24000 samples the data is 48000 bytes, and the RIFF size is 36 + 48000 = 48036.
        file.write("RIFF", 4), u32(36 + bytes), file.write("WAVEfmt ", 8), u32(16), u16(1), u16(1), u32(kRate),
            u32(kRate * 2), u16(2), u16(16), file.write("data", 4), u32(bytes);
        file.write(reinterpret_cast<const char*>(played.data()), bytes);
    }

    std::string error;
    // parec records the virtual microphone in the same raw mono 16-bit 48 kHz format as the file,
    // so recorded bytes map directly onto samples.
    auto recorder = ChildProcess::spawn("/usr/bin/parec",
                                        {"--device=" + std::string(AudioDriver::kSourceName), "--raw", "--format=s16le",
                                         "--rate=48000", "--channels=1", "--latency-msec=20"},
                                        error, ChildProcess::Group::own);
    ASSERT_TRUE(recorder) << error;
    std::string recorded;
    auto sink = [&](ChildProcess::Stream stream, const char* data, std::size_t size) {
        if (stream == ChildProcess::Stream::out) recorded.append(data, size);
    };
    // Recording runs once the silence of the idle sink arrives.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // 4800 bytes are 2400 samples, 50 ms at 48 kHz mono. A false return from pump means parec has
    // ended, which fails the test.
    while (recorded.size() < 4800 && std::chrono::steady_clock::now() < deadline)
        ASSERT_TRUE(recorder->pump(std::chrono::milliseconds(100), sink)) << "parec ended";
    ASSERT_GE(recorded.size(), 4800u) << "parec recorded nothing";
    const std::size_t before = recorded.size();

    auto player = ChildProcess::spawn("/usr/bin/paplay",
                                      {"--device=" + std::string(AudioDriver::kSinkName), wav.string()}, error);
    ASSERT_TRUE(player) << error;
    // The recorder keeps being pumped while the player runs, so the played sound is collected as
    // it arrives.
    while (player->isRunning() && std::chrono::steady_clock::now() < deadline)
        recorder->pump(std::chrono::milliseconds(50), sink);
    ASSERT_EQ(player->terminationStatus(), 0);
    // A little more than the sound itself, then the recorder stops.
    const std::size_t wanted = before + played.size() * 2 + kRate / 2 * 2;
    while (recorded.size() < wanted && std::chrono::steady_clock::now() < deadline)
        recorder->pump(std::chrono::milliseconds(50), sink);
    recorder->sendSignal(SIGTERM);
    // After SIGTERM, pumping continues until it returns false, collecting whatever parec still
    // writes.
    while (recorder->pump(std::chrono::milliseconds(100), sink)) {
    }

    // An odd trailing byte is dropped by the division by two.
    std::vector<std::int16_t> samples(recorded.size() / 2);
    std::memcpy(samples.data(), recorded.data(), samples.size() * 2);
    std::size_t onset = 0;
    while (onset < samples.size() && std::abs(samples[onset]) < 64) ++onset;
    // At least half the played length, 12000 samples, must follow the onset for the correlation
    // window.
    ASSERT_LT(onset + played.size() / 2, samples.size()) << "the played sound never arrived";
    // The best normalised correlation near the onset (resampling and the
    // null sink keep the samples, so it is close to 1).
    double best = 0;
    const std::size_t span = played.size() / 2;
    // Lags run from 64 samples before the onset to 64 after, clamped at zero and at the end of the
    // recording. Each lag compares a window of 12000 samples.
    for (std::size_t lag = onset > 64 ? onset - 64 : 0; lag <= onset + 64 && lag + span <= samples.size(); ++lag) {
        double dot = 0, a = 0, b = 0;
        for (std::size_t i = 0; i < span; ++i) {
            dot += double(samples[lag + i]) * played[i];
            a += double(samples[lag + i]) * samples[lag + i];
            b += double(played[i]) * played[i];
        }
        // dot / sqrt(a·b) is 1 for any scaled copy of the played noise, so a volume change in the
        // server does not matter. The a > 0 guard skips silent windows, which would divide by
        // zero.
        if (a > 0) best = std::max(best, dot / std::sqrt(a * b));
    }
    EXPECT_GT(best, 0.9) << "onset at sample " << onset;
}
