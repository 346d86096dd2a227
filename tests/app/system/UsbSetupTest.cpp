// The USB setup against tools/fake-adb (devices, mappings and packages in a
// state file, scripted failures and hangs, every call logged), and once
// against Debian's adb with its server on a private port.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/system/UsbSetup.h"
#include "platform/dispatch/ConcurrentQueue.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/process/Shell.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDirectory.h"

using veltrane::app::ReverseMappingStatus;
using veltrane::app::UsbReceiver;
using veltrane::app::UsbSetup;
using veltrane::app::UsbTimeouts;
using veltrane::testing::ScopedEnvironment;
using veltrane::testing::TempDirectory;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace fs = std::filesystem;

namespace {

constexpr const char* kStart =
    "shell am start --activity-clear-top --activity-single-top -n %s --es veltraneHost 127.0.0.1 --ei veltranePort "
    "8742";
constexpr const char* kAppConnect = "com.marlowfen.app/com.example.quillmarsh.ConnectActivity";
constexpr const char* kNoDevice =
    "Connect exactly one authorized Android device, then use its existing LAN connection.";
constexpr const char* kNotConfigured = "USB forwarding could not be configured; keeping the existing LAN connection.";
constexpr const char* kNotLaunched = "Could not launch the tablet app over USB; keeping the existing LAN connection.";
constexpr const char* kLaunchedVeltrane = "USB setup launched the Veltrane at 127.0.0.1; confirm the tablet stream.";

// Replaces the single %s with the component, giving the exact line the fake logs.
std::string startOf(const std::string& component) {
    std::string line = kStart;
    return line.replace(line.find("%s"), 2, component);
}

// A missing file, such as the log before any call, yields an empty string.
std::string readAll(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// Builds a mapping as the fake's state stores it: a [from, to] pair, each with the "tcp:" prefix.
json mapping(int from, int to) { return json::array({"tcp:" + std::to_string(from), "tcp:" + std::to_string(to)}); }
json same(int port) { return mapping(port, port); }

// A tablet "S" in state device beside an unauthorized one, with the app
// installed and nothing mapped.
json tablet() {
    return {{"devices", json::array({json::array({"S", "device"}), json::array({"U", "unauthorized"})})},
            {"reverse", {{"S", json::array()}}},
            {"installed", {{"S", json::array({"com.marlowfen.app"})}}}};
}

// A scripted failure is matched by its command line and returns the given status and output. skip
// lets that many matching calls pass first: the verification cases use 1 to let the first "reverse
// --list" through and fail the second.
json failing(std::string command, int status, std::string output, int skip = 0) {
    return {{"command", std::move(command)}, {"status", status}, {"output", std::move(output)}, {"skip", skip}};
}

// The fixture points the setup's adb variable at the fake and gives the fake a state file and a
// call log in a temp folder. It also points VELTRANE_INFO_FILE at a keys file, which starts empty.
class UsbSetupFake : public ::testing::Test {
protected:
    void SetUp() override {
        environment_.set(UsbSetup::kAdbVariable, FAKE_ADB);
        environment_.set("FAKE_ADB_STATE", (folder_.path() / "state.json").string());
        environment_.set("FAKE_ADB_LOG", log_.string());
        environment_.set("VELTRANE_INFO_FILE", (folder_.path() / "Info.json").string());
        info(json::object());
    }

    // Replacing the state also removes the log, so calls() sees only what the next run does.
    void write(const json& state) {
        std::ofstream(folder_.path() / "state.json") << state.dump();
        fs::remove(log_);
    }
    void info(const json& keys) { std::ofstream(folder_.path() / "Info.json") << keys.dump(); }
    json state() const { return json::parse(readAll(folder_.path() / "state.json")); }
    // Returns the reverse mappings the fake holds for device "S".
    json mappings() const { return state()["reverse"]["S"]; }

    // Each call's arguments, "-s S" dropped, as one line.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::istringstream text(readAll(log_));
        for (std::string line; std::getline(text, line);) {
            for (auto& c : line)
                if (c == '\t') c = ' ';
            // Tabs become spaces and the "-s S " prefix is dropped, so each log line compares with
            // a plain command string.
            if (line.rfind("-s S ", 0) == 0) line.erase(0, 5);
            lines.push_back(line);
        }
        return lines;
    }
    // Runs the whole setup synchronously against the fake, with optional timeouts.
    std::string connect(const UsbTimeouts& timeouts = {}) { return UsbSetup::connect(FAKE_ADB, timeouts); }

    TempDirectory folder_;
    // log_ must be declared after folder_, because its initializer reads folder_.
    fs::path log_ = folder_.path() / "calls.log";
    // Declared last, so it is destroyed first: the environment is restored before the temp folder
    // is removed.
    ScopedEnvironment environment_;
};

}  // namespace

// A serial is returned only when exactly one line has the state word exactly "device" in its
// second whitespace-separated field. Header and server-start lines never count, and fields after
// the state are allowed. A single word alone on a line is not a device.
TEST(UsbSetupReading, AuthorizedDeviceSerial) {
    struct Case {
        const char* name;
        std::string output;
        std::optional<std::string> serial;
    };
    const std::vector<Case> cases = {
        {"one device beside an unauthorized one", "List of devices attached\nS1\tdevice\nS2\tunauthorized\n\n", "S1"},
        {"the server's start notes never count",
         "* daemon not running; starting now at tcp:5037\n* daemon started successfully\nList of devices "
         "attached\nR58M\tdevice",
         "R58M"},
        {"fields apart by spaces, more after the state", "List of devices attached\n  emu-1   device product:x\n",
         "emu-1"},
        {"two authorised", "List of devices attached\nA\tdevice\nB\tdevice\n", std::nullopt},
        {"unauthorized alone", "List of devices attached\nA\tunauthorized\n", std::nullopt},
        {"offline alone", "List of devices attached\nA\toffline\n", std::nullopt},
        {"none", "List of devices attached", std::nullopt},
        {"the state word must be exact", "List of devices attached\nA\tdevices\nB\tDevice\n", std::nullopt},
        {"a state word alone is no device", "device\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UsbSetup::authorizedDeviceSerialIn(c.output), c.serial);
    }
}

// The result is {exact, conflict}. exact means some line maps tcp:port to the same tcp:port.
// conflict means a line has tcp:port on one side and a different port on the other. Tokens match
// whole, so tcp:59010 and tcp:5901x are other ports. Both flags can be true at once.
TEST(UsbSetupReading, ReverseMappingStatus) {
    struct Case {
        const char* name;
        std::string output;
        int port;
        ReverseMappingStatus status;
    };
    const std::vector<Case> cases = {
        {"exact", "host-5 tcp:5901 tcp:5901", 5901, {true, false}},
        {"absent", "host-5 tcp:5902 tcp:5902", 5901, {false, false}},
        {"to another port", "host-5 tcp:5901 tcp:6000", 5901, {false, true}},
        {"from another port", "host-5 tcp:7000 tcp:8742", 8742, {false, true}},
        {"exact and conflicting on two lines",
         "host-5 tcp:5901 tcp:5901\nhost-5 tcp:5901 tcp:6000",
         5901,
         {true, true}},
        {"a longer port is another token",
         "host-5 tcp:59010 tcp:59010\nhost-5 tcp:590 tcp:5901x",
         5901,
         {false, false}},
        {"an empty listing", "", 5902, {false, false}},
        {"blank lines and tabs", "\n\nhost-5\ttcp:5902\t tcp:5902\n\n", 5902, {true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UsbSetup::reverseMappingStatus(c.output, c.port), c.status);
    }
}

// The expected log fixes the exact order of the success path: devices, list, three adds in the
// order 5901, 5902, 8742, list again to verify, the package query, the start, and pidof.
TEST_F(UsbSetupFake, MapsStartsAndChecksTheReceiver) {
    write(tablet());
    EXPECT_EQ(connect(), kLaunchedVeltrane);
    const std::vector<std::string> expected = {"devices",
                                               "reverse --list",
                                               "reverse tcp:5901 tcp:5901",
                                               "reverse tcp:5902 tcp:5902",
                                               "reverse tcp:8742 tcp:8742",
                                               "reverse --list",
                                               "shell pm path com.marlowfen.app",
                                               startOf(kAppConnect),
                                               "shell pidof com.marlowfen.app"};
    EXPECT_EQ(calls(), expected);
    // After a success all three mappings remain on the device.
    EXPECT_EQ(mappings(), json::array({same(5901), same(5902), same(8742)}));
}

// The setup runs on its queue, which its starter may let go at once, and
// answers on the main queue while its listener lives.
TEST_F(UsbSetupFake, InTheBackgroundTheAnswerComesOnTheMainQueue) {
    // The test drops its queue reference at once. The work must go on without the caller holding
    // the queue.
    write(tablet());
    auto queue = veltrane::dispatch::ConcurrentQueue::create("test.usb-setup");
    auto listener = std::make_shared<int>(0);
    std::optional<std::string> message;
    std::thread::id answeredOn;
    UsbSetup::connectInBackground(queue, FAKE_ADB, listener, [&](const std::string& text) {
        message = text;
        answeredOn = std::this_thread::get_id();
    });
    queue.reset();
    // runUntil runs the main queue on this thread until a message arrives, or for up to 120 s.
    ASSERT_TRUE(veltrane::dispatch::MainQueue::shared().runUntil([&] { return message.has_value(); }, 120s));
    EXPECT_EQ(*message, kLaunchedVeltrane);
    // The answer must run on the thread that ran the main queue, which is this test's thread.
    EXPECT_EQ(answeredOn, std::this_thread::get_id());
    // Nine calls is the full success path, the same as the synchronous run above.
    EXPECT_EQ(calls().size(), 9u);
}

// The listener is reset before the answer can run, so the answer must be dropped without its
// callback running.
TEST_F(UsbSetupFake, AnAnswerForAListenerThatWentIsDropped) {
    write(tablet());
    auto listener = std::make_shared<int>(0);
    // The answer's closure holds `token` until it has run or been dropped.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> pending = token;
    bool answered = false;
    UsbSetup::connectInBackground(veltrane::dispatch::ConcurrentQueue::create("test.usb-setup"), FAKE_ADB,
                                  listener, [&answered, token](const std::string&) { answered = true; });
    // After this reset, the closure's captured copy is the only owner of token. pending expires
    // only once that closure has run or been destroyed.
    token.reset();
    listener.reset();
    ASSERT_TRUE(veltrane::dispatch::MainQueue::shared().runUntil([&] { return pending.expired(); }, 120s));
    EXPECT_FALSE(answered);
    // The setup itself ran to its end: the mappings stay, as after any success.
    EXPECT_EQ(mappings().size(), 3u);
}

// Each case edits a fresh tablet state, runs the setup, and checks the message and the mappings
// left afterwards. Every failure after mapping leaves no mappings added. A device that failed
// "devices" is not used even when the output lists it. An "Error:" in the start output, or a pidof
// with blank output, counts as a failed launch despite status 0.
TEST_F(UsbSetupFake, FailuresAndWhatTheyUndo) {
    struct Case {
        const char* name;
        std::function<void(json&)> arrange;
        std::string message;
        json mappingsAfter;
        UsbTimeouts timeouts = {};
    };
    // fail adds a scripted failure. hang makes the command never return, so only the timeouts end
    // it.
    const auto fail = [](std::string command, int status, std::string output, int skip = 0) {
        return [=](json& s) { s["failures"].push_back(failing(command, status, output, skip)); };
    };
    const auto hang = [](std::string command) {
        return [=](json& s) { s["failures"].push_back({{"command", command}, {"hang", true}}); };
    };
    // Short enough for a test, far longer than any answering call takes.
    const UsbTimeouts quick{5s, 5s};
    const std::vector<Case> cases = {
        {"two authorised devices",
         [](json& s) {
             s["devices"].push_back(json::array({"T", "device"}));
         },
         kNoDevice, json::array()},
        {"an unauthorized device alone",
         [](json& s) {
             s["devices"] = json::array({json::array({"U", "unauthorized"})});
         },
         kNoDevice, json::array()},
        {"devices failing", fail("devices", 1, "List of devices attached\nS\tdevice"), kNoDevice, json::array()},
        {"listing failing", fail("reverse --list", 1, "error: closed"), "USB setup failed: error: closed",
         json::array()},
        {"a conflicting mapping",
         [](json& s) {
             s["reverse"]["S"] = json::array({same(5902), mapping(5901, 6000)});
         },
         "USB setup stopped because an existing reverse mapping conflicts; keeping the LAN connection.",
         json::array({same(5902), mapping(5901, 6000)})},
        {"mapping 5901 failing", fail("reverse tcp:5901 tcp:5901", 1, "error: closed"), kNotConfigured, json::array()},
        {"mapping 5902 failing", fail("reverse tcp:5902 tcp:5902", 1, "error: closed"), kNotConfigured, json::array()},
        {"mapping 8742 failing", fail("reverse tcp:8742 tcp:8742", 1, "error: closed"),
         "Veltrane connection forwarding failed.", json::array()},
        {"verification lacking 8742",
         fail("reverse --list", 0, "host-7 tcp:5901 tcp:5901\nhost-7 tcp:5902 tcp:5902", 1),
         "USB forwarding could not be verified; keeping the existing LAN connection.", json::array()},
        {"verification failing", fail("reverse --list", 1, "error: closed", 1),
         "USB forwarding could not be verified; keeping the existing LAN connection.", json::array()},
        {"a start reporting an error with status 0",
         fail(startOf(kAppConnect), 0, "Error: Activity class {" + std::string(kAppConnect) + "} does not exist."),
         kNotLaunched, json::array()},
        {"a start failing", fail(startOf(kAppConnect), 255, "Exception occurred"), kNotLaunched, json::array()},
        {"the receiver not running", fail("shell pidof com.marlowfen.app", 1, ""), kNotLaunched, json::array()},
        {"the receiver running without a pid", fail("shell pidof com.marlowfen.app", 0, "  "), kNotLaunched,
         json::array()},
        {"the start hanging", hang(startOf(kAppConnect)), kNotLaunched, json::array(), quick},
        {"mapping 5902 hanging", hang("reverse tcp:5902 tcp:5902"), kNotConfigured, json::array(), quick},
        {"the listing hanging", hang("reverse --list"), "USB setup failed: ", json::array(), quick},
        {"devices hanging", hang("devices"), kNoDevice, json::array(), quick},
    };
    // Each case starts from the tablet state with an empty failures list, so no script carries
    // over from the case before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json s = tablet();
        s["failures"] = json::array();
        c.arrange(s);
        write(s);
        EXPECT_EQ(connect(c.timeouts), c.message);
        EXPECT_EQ(mappings(), c.mappingsAfter);
    }
}

// Only mappings that were absent before the run are removed, in the reverse of the order they were
// added. Where 5902 was already there and the start fails, 8742 is removed, then 5901. The state
// after the run equals the state before.
TEST_F(UsbSetupFake, RollBackRemovesOnlyWhatThisRunAdded) {
    struct Case {
        const char* name;
        json before;
        std::string failingCommand;
        std::vector<std::string> removals;
    };
    const std::vector<Case> cases = {
        {"nothing before, mapping 8742 fails",
         json::array(),
         "reverse tcp:8742 tcp:8742",
         {"reverse --remove tcp:5902", "reverse --remove tcp:5901"}},
        {"5901 there before, mapping 8742 fails",
         json::array({same(5901)}),
         "reverse tcp:8742 tcp:8742",
         {"reverse --remove tcp:5902"}},
        {"5902 there before, the start fails",
         json::array({same(5902)}),
         startOf(kAppConnect),
         {"reverse --remove tcp:8742", "reverse --remove tcp:5901"}},
        {"all three there before, the start fails",
         json::array({same(5901), same(5902), same(8742)}),
         startOf(kAppConnect),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json s = tablet();
        s["reverse"]["S"] = c.before;
        s["failures"] = json::array({failing(c.failingCommand, 1, "error: closed")});
        write(s);
        connect();
        std::vector<std::string> removals;
        for (const auto& line : calls())
            if (line.rfind("reverse --remove", 0) == 0) removals.push_back(line);
        EXPECT_EQ(removals, c.removals);
        EXPECT_EQ(mappings(), c.before);
    }
}

// When all three exact mappings are already there, no "reverse tcp:" add is issued, and the
// existing order is kept.
TEST_F(UsbSetupFake, ExactMappingsAreKeptAndNotAddedAgain) {
    json s = tablet();
    s["reverse"]["S"] = json::array({same(8742), same(5902), same(5901)});
    write(s);
    EXPECT_EQ(connect(), kLaunchedVeltrane);
    for (const auto& line : calls()) EXPECT_NE(line.rfind("reverse tcp:", 0), 0u) << line;
    EXPECT_EQ(mappings(), json::array({same(8742), same(5902), same(5901)}));
}

// The info keys decide which packages are asked about, in a fixed row order, and the first
// installed package is started. The app and the verification packages start ConnectActivity, and
// the others start MainActivity. A licensed flag that is a true Boolean puts verification first,
// so it alone is asked about. A receiver whose key is off is skipped even when installed.
TEST_F(UsbSetupFake, TheReceiverTable) {
    struct Case {
        const char* name;
        json info;
        std::vector<std::string> installed;
        std::vector<std::string> queries;  // packages asked about, in order
        std::string started;
        std::string message;
    };
    const std::string connect = "/com.example.quillmarsh.ConnectActivity";
    const std::string main = "/com.example.quillmarsh.MainActivity";
    const std::string app = "com.marlowfen.app", verification = "com.marlowfen.app.verification";
    const std::string hidpi = "com.marlowfen.app.hidpilanlive", latency = "com.marlowfen.app.latencytest";
    const std::vector<Case> cases = {
        {"licensed: the verification package first",
         {{"VeltraneLicensedMusicContent", true}},
         {app, verification},
         {verification},
         verification + connect,
         kLaunchedVeltrane},
        {"not licensed: the app first",
         {{"VeltraneLicensedMusicContent", false}},
         {app, verification},
         {app},
         app + connect,
         kLaunchedVeltrane},
        {"a flag that is not a Boolean counts as false",
         {{"VeltraneLicensedMusicContent", "true"}},
         {app, verification},
         {app},
         app + connect,
         kLaunchedVeltrane},
        {"nothing installed: the last row, not asked about",
         json::object(),
         {},
         {app, verification, latency},
         app + main,
         kNotLaunched},
        {"HEVC with only its receiver",
         {{"VeltraneHEVC", true}},
         {hidpi},
         {app, verification, hidpi},
         hidpi + main,
         "USB setup launched the HiDPI LAN Live receiver at 127.0.0.1; confirm the tablet stream."},
        {"a receiver whose key is off is not asked about",
         {{"VeltraneRetinaV2", false}},
         {"com.marlowfen.app.retinav2", latency},
         {app, verification, latency},
         latency + main,
         "USB setup launched the latency test receiver at 127.0.0.1; confirm the tablet stream."},
        {"every key on, only the tiled receiver",
         {{"VeltraneTiledHEVC", true}, {"VeltraneHEVC", true}, {"VeltraneRetinaV2", true}},
         {"com.marlowfen.app.nativehidpilanlive"},
         {app, verification, "com.marlowfen.app.nativehidpilanlive"},
         "com.marlowfen.app.nativehidpilanlive" + main,
         "USB setup launched the Veltrane Native HiDPI LAN Live at 127.0.0.1; confirm the tablet stream."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        info(c.info);
        json s = tablet();
        s["installed"]["S"] = c.installed;
        write(s);
        EXPECT_EQ(this->connect(), c.message);
        std::vector<std::string> queries, starts;
        for (const auto& line : calls()) {
            if (line.rfind("shell pm path ", 0) == 0) queries.push_back(line.substr(14));
            if (line.rfind("shell am start", 0) == 0) starts.push_back(line);
        }
        EXPECT_EQ(queries, c.queries);
        // Exactly one start is issued per run, whatever the outcome.
        EXPECT_EQ(starts, std::vector<std::string>{startOf(c.started)});
        // A failed launch left nothing mapped; a started one all three.
        EXPECT_EQ(mappings().size(), c.message == kNotLaunched ? 0u : 3u);
    }
}

// The click goes ahead only while the sender is running and the port text parses to 5901. A
// leading plus is accepted. Spaces, letters, empty text and a number too large for an int are
// refused. An adb path comes back only with the connecting message.
TEST_F(UsbSetupFake, TheClickNeedsTheSenderOnItsPortAndAnAdb) {
    const std::string notStreaming = "Start streaming on port 5901 before connecting USB.";
    struct Case {
        const char* name;
        bool running;
        std::string port;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"streaming on 5901", true, "5901", "Connecting the tablet over USB…"},
        {"a sign is a number's", true, "+5901", "Connecting the tablet over USB…"},
        {"not streaming", false, "5901", notStreaming},
        {"another port", true, "5902", notStreaming},
        {"spaces", true, " 5901", notStreaming},
        {"not a number", true, "59o1", notStreaming},
        {"empty", true, "", notStreaming},
        {"huge", true, "59010000000000000000005901", notStreaming},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto click = UsbSetup::checkClick(c.running, c.port);
        EXPECT_EQ(click.message, c.message);
        EXPECT_EQ(click.adb.has_value(), c.message != notStreaming);
    }
}

// PATH is an empty temp folder, so at first only the adb variable can supply adb. Once it is
// unset, nothing is found and the click reports that adb is missing.
TEST_F(UsbSetupFake, WhereAdbIsFound) {
    TempDirectory path;
    environment_.set("PATH", path.path().string());
    EXPECT_EQ(UsbSetup::adbURL(), std::optional<std::string>(FAKE_ADB));
    environment_.unset(UsbSetup::kAdbVariable);
    EXPECT_EQ(UsbSetup::adbURL(), std::nullopt);
    const auto click = UsbSetup::checkClick(true, "5901");
    EXPECT_EQ(click.message, "ADB was not found. Install Android platform-tools first.");
    EXPECT_FALSE(click.adb);

    // A file that cannot be run is passed over for one on the PATH.
    std::ofstream(path.path() / "adb") << "#!/bin/sh\n";
    // The script on PATH is not executable yet, so it is not taken. After the permission change it
    // is found, even though the variable names a file that does not exist.
    EXPECT_EQ(UsbSetup::adbURL(), std::nullopt);
    fs::permissions(path.path() / "adb", fs::perms::owner_all);
    environment_.set(UsbSetup::kAdbVariable, (path.path() / "missing").string());
    EXPECT_EQ(UsbSetup::adbURL(), std::optional<std::string>((path.path() / "adb").string()));
}

// Debian's adb with no device attached: its first call starts the server and
// says so on the same pipe; that must never count as a device.
TEST(UsbSetupRealAdb, NoDeviceGivesTheDeviceMessage) {
    ASSERT_TRUE(fs::exists(DEBIAN_ADB)) << "adb is one of scripts/debian-packages.txt";
    TempDirectory home;
    ScopedEnvironment environment;
    // A free loopback port for the server (the kernel's choice).
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(probe);
    const auto port = std::to_string(ntohs(address.sin_port));
    // A private server port and HOME keep this run away from any other adb server and from the
    // user's adb files.
    environment.set("ANDROID_ADB_SERVER_PORT", port);
    environment.set("HOME", home.path().string());
    environment.set(UsbSetup::kAdbVariable, DEBIAN_ADB);
    ASSERT_EQ(UsbSetup::adbURL(), std::optional<std::string>(DEBIAN_ADB));

    // The first call starts the server and prints its start notes in the same output. The parser
    // must not read those notes as a device.
    const auto first = veltrane::process::runExecutable(DEBIAN_ADB, {"devices"}, 60s);
    EXPECT_NE(first.output.find("daemon started successfully"), std::string::npos) << first.output;
    EXPECT_EQ(UsbSetup::authorizedDeviceSerialIn(first.output), std::nullopt);
    EXPECT_EQ(UsbSetup::connect(DEBIAN_ADB), kNoDevice);
    // An unknown serial makes adb exit with status 1 and this exact text.
    const auto unknown = veltrane::process::runExecutable(DEBIAN_ADB, {"-s", "X", "reverse", "--list"}, 60s);
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.output, "error: device 'X' not found");
    // The server this test started, on its own port.
    EXPECT_EQ(veltrane::process::runExecutable(DEBIAN_ADB, {"kill-server"}, 60s).status, 0);
}
