// The streaming sender as the window runs it, in process on Qt's offscreen
// platform with the grants read from an Xvfb display, a private PulseAudio
// server and a system root of the test's own, a Control Deck on loopback, a
// logind mock on a private bus, and the scripted fake sender in a resources
// folder of the test's own. Each test waits for states (a file, a label, a
// process's end), never for a time.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTest>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "annotation/AnnotationWorkspace.h"
#include "app/system/AnnotationBridge.h"
#include "app/veltrane/AnnotationHost.h"
#include "app/veltrane/AppDelegate.h"
#include "app/veltrane/AppSettings.h"
#include "app/veltrane/MainQueueWaker.h"
#include "app/veltrane/MainWindow.h"
#include "app/veltrane/SenderSession.h"
#include "app/veltrane/SmallViews.h"
#include "l10n/Localizer.h"
#include "tests/app/veltrane/DeckPeers.h"
#include "tests/app/veltrane/ScreenGrantPeers.h"
#include "tests/support/LoopbackHTTP.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDirectory.h"

using namespace veltrane::app;
using veltrane::testing::ScopedEnvironment;
namespace fs = std::filesystem;

namespace {

// A global gtest environment that gives every test in the binary one desktop of peers, folders and
// variables. It is set up before the first test and torn down after the last.
class SenderDesktop : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // GIO's dconf backend watches the system bus, and its end at tear-down
        // would end the program (GDBus exits on a closed connection).
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        // resources stands in for the application's resources folder, and root/dev for /dev under
        // the system root set below.
        for (const char* folder : {"runtime", "config", "data", "resources", "root/dev"})
            fs::create_directories(folder_.path() / folder);
        // Owner only (0700), as a private runtime folder would be.
        fs::permissions(folder_.path() / "runtime", fs::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", (folder_.path() / "runtime").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (folder_.path() / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (folder_.path() / "data").c_str(), 1);
        // The shipped texts beside the fake sender, as the application's resources.
        for (const char* table : {"en.lproj", "zh-Hans.lproj"})
            fs::create_directory_symlink(fs::path(VELTRANE_SHIPPED_RESOURCES) / table,
                                         folder_.path() / "resources" / table);
        // The fake sender is linked under the name the application runs, VeltraneSender. Removing
        // this link is how a test takes the sender away.
        fs::create_symlink(FAKE_SENDER, folder_.path() / "resources" / "VeltraneSender");
        ::setenv("VELTRANE_RESOURCES", (folder_.path() / "resources").c_str(), 1);
        ::setenv("VELTRANE_INFO_FILE", (folder_.path() / "Info.json").c_str(), 1);
        // An empty file is enough to make dev/uinput exist under the system root.
        std::ofstream(folder_.path() / "root/dev/uinput");
        ::setenv("VELTRANE_SYSTEM_ROOT", (folder_.path() / "root").c_str(), 1);
        ::setenv("VELTRANE_FAKE_ADAPTERS", "1", 1);
        ::setenv("VELTRANE_DECK_LOOPBACK_ONLY", "1", 1);
        ::setenv("LANG", "C.UTF-8", 1);
        // With these gone, LANG alone (C.UTF-8) picks the language, so the English texts the tests
        // compare with are the ones shown.
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) ::unsetenv(name);
        // Xvfb and PulseAudio start first. PULSE_SERVER is set inside start.
        const std::string failure = peers_.start();
        // An empty string means both peers are running; anything else is what failed.
        ASSERT_EQ(failure, "");
        std::string error;
        bus_ = veltrane::testing::PrivateBus::start(error);
        ASSERT_TRUE(bus_) << error;
        // The logind mock runs on the private bus as the system bus and logs its calls to
        // logind.log. DBUS_SYSTEM_BUS_ADDRESS is set only once that bus exists.
        ASSERT_TRUE(bus_->startMock({"--system", "--template", "logind"}, "org.freedesktop.login1",
                                    folder_.path() / "logind.log"));
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
        // Made last, after every variable it or the application reads has been set.
        // QT_QPA_PLATFORM must be set before this constructor for the offscreen platform to be
        // used.
        application_ = std::make_unique<QApplication>(argc_, argv_);
        // Closing the window in a test must not quit the event loop that later tests wait in.
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void TearDown() override {
        // Taken down in the reverse order of SetUp, so the application goes before the bus and
        // peers it may be connected to.
        application_.reset();
        bus_.reset();
        peers_.stop();
    }

private:
    // Lives for the whole run, since the variables set in SetUp point into it.
    veltrane::testing::TempDirectory folder_;
    veltrane::testing::ScreenGrantPeers peers_;
    std::unique_ptr<veltrane::testing::PrivateBus> bus_;
    // QApplication keeps argc by reference and uses argv, so both are members that outlive it.
    // name_ is a writable array because argv needs char*.
    int argc_ = 1;
    char name_[24] = "test_app_sender";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> application_;

public:
    // Valid only between SetUp and TearDown.
    veltrane::testing::PrivateBus& privateBus() { return *bus_; }
};

// Set in the same expression that registers the environment, so tests can reach its private bus.
// gtest owns the object.
SenderDesktop* desktop = nullptr;
[[maybe_unused]] ::testing::Environment* const senderDesktop =
    ::testing::AddGlobalTestEnvironment(desktop = new SenderDesktop);

// Reads a file whole, as bytes. A file that cannot be opened reads as an empty string.
std::string readAll(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// kill with signal 0 only probes, and ESRCH means there is no such process. A child that has ended
// but has not yet been reaped still exists, so it reads as not gone.
bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Each test gets cleared settings, a fresh folder for the fake sender, and its own environment
// changes held in environment_.
class SenderWindow : public ::testing::Test {
protected:
    void SetUp() override {
        appSettings().clear();
        // sync writes the cleared settings out before the delegate reads them.
        appSettings().sync();
        veltrane::l10n::Localizer::install(makeAppLocalizer());
        // The fake sender takes its script and trigger files from this folder. It writes pid,
        // argv.json, environment.json and input here, where the tests read them.
        environment_.set("FAKE_SENDER_DIR", sender_.path().string());
        // Two displays are listed by default. With no managed display, the last one, 2, is the one
        // streamed.
        write("displays", "1: Main\n2: Side\n");
        // No profile flags apply unless a test writes the info file itself.
        fs::remove(getenv("VELTRANE_INFO_FILE"));
    }
    void TearDown() override {
        // A sender still running after the test is killed outright. The session is then waited on
        // to see it end before the delegate is deleted.
        if (delegate_ && delegate_->senderSession().pid()) {
            const pid_t pid = *delegate_->senderSession().pid();
            ::kill(pid, SIGKILL);
            EXPECT_TRUE(eventually([&] { return !delegate_->senderSession().pid(); }));
        }
        delegate_.reset();
    }

    template <class Condition>
    static bool eventually(Condition condition) {
        // qWaitFor keeps the event loop running while it polls. The 60 s is only a ceiling, and
        // the result says whether the state was reached.
        return QTest::qWaitFor(condition, 60000);
    }
    void write(const std::string& name, const std::string& text) {
        // Written under a .part name and then renamed, so the fake sender never reads a
        // half-written file.
        std::ofstream(sender_.path() / (name + ".part"), std::ios::binary) << text;
        fs::rename(sender_.path() / (name + ".part"), sender_.path() / name);
    }
    // An empty file. The fake sender's await lines wait for such a name to appear.
    void touch(const std::string& name) { write(name, ""); }
    fs::path file(const std::string& name) const { return sender_.path() / name; }

    // A port of its own for each launch: between a test's launches another
    // test's connection may take the one the last launch let go.
    AppDelegate& launch() {
        deckPort_ = veltrane::testing::freeLoopbackPort();
        environment_.set("VELTRANE_DECK_PORT", std::to_string(deckPort_));
        delegate_ = std::make_unique<AppDelegate>();
        delegate_->applicationDidFinishLaunching();
        // Without its deck no sender starts: say why here, not at a wait's end.
        EXPECT_NE(delegate_->controlDeckPanel().runtime(), nullptr) << text(views().sharedStatusLabel);
        return *delegate_;
    }
    const MainWindowViews& views() const { return delegate_->window()->views(); }
    static std::string text(const QLabel* label) { return label->text().toStdString(); }

    // Start Streaming until the fake sender has recorded its start.
    pid_t startStreaming() {
        EXPECT_TRUE(eventually([&] { return views().startButton->isEnabled(); }));
        views().startButton->click();
        // Both the pid file and the session's own pid are needed, so the fake process has really
        // begun. The result is 0 if the session never got a pid.
        EXPECT_TRUE(eventually([&] { return fs::exists(file("pid")) && delegate_->senderSession().pid(); }));
        return delegate_->senderSession().pid().value_or(0);
    }
    // What the application has written to the sender, as the fake sender recorded it in input, one
    // entry per line.
    std::vector<std::string> inputLines() const {
        std::vector<std::string> lines;
        std::istringstream in(readAll(file("input")));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    bool inhibitorListed() {
        // Asks the logind mock for its inhibitors and looks for the application's reason text
        // among them.
        const auto reply = desktop->privateBus().send({"--dest=org.freedesktop.login1", "/org/freedesktop/login1",
                                                       "org.freedesktop.login1.Manager.ListInhibitors"});
        return reply && reply->find("Streaming a display to an Android tablet") != std::string::npos;
    }

    // A tablet paired through the deck's API, the test allowing it.
    struct Tablet {
        std::string deviceId;
        std::string session;
    };
    Tablet pairedTablet(const std::string& name) {
        using veltrane::testing::curl;
        // The pairing code is the digits of the shared code label.
        const auto requested = veltrane::testing::requestPairing(
            deckPort_, veltrane::testing::digitsOf(views().sharedCodeLabel->text().toStdString()), name);
        QMessageBox* alert = nullptr;
        // Waits for a visible message box, the deck's question whether to allow the tablet. If
        // several are visible, the last one found is used.
        eventually([&] {
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) alert = box;
            return alert != nullptr;
        });
        // If no question was shown, an empty Tablet is returned, which callers reject by asserting
        // on its fields.
        if (!alert) return {};
        // Only the button labelled Allow is clicked.
        for (auto* button : alert->buttons())
            if (button->text() == "Allow") button->click();
        nlohmann::json approved;
        // Polls the wait endpoint until the request reads approved. approved stays null if the
        // reply holds no object.
        eventually([&] {
            const auto waited = curl(deckPort_, "GET", "/api/pairing/wait?requestId=" + requested.requestId);
            approved = waited.body.is_object() ? waited.body["data"] : nlohmann::json();
            return approved.value("status", "") == "approved";
        });
        // The approved device id and token buy a session for the later API calls.
        const auto session = curl(deckPort_, "POST", "/api/session",
                                  nlohmann::json{{"deviceId", approved.value("deviceId", "")},
                                                 {"deviceToken", approved.value("deviceToken", "")}}
                                      .dump());
        // Either field is empty if its step failed.
        return {approved.value("deviceId", ""),
                session.body.is_object() ? session.body["data"].value("session", "") : std::string()};
    }
    nlohmann::json askToMirror(const std::string& session) {
        // The mirroring request, sent with the tablet's session. Its data object holds status and,
        // once the stream is ready, port and ticket.
        const auto reply = veltrane::testing::curl(deckPort_, "POST", "/api/veltrane/mirroring", "{}", session);
        return reply.body.is_object() ? reply.body["data"] : nlohmann::json();
    }

    // Set by each launch; the deck listens on this port.
    std::uint16_t deckPort_ = 0;
    veltrane::testing::TempDirectory sender_;
    ScopedEnvironment environment_;
    std::unique_ptr<AppDelegate> delegate_;
};

TEST_F(SenderWindow, StartWithoutTheDisplayHelperStreamsTheLastListedDisplay) {
    // The fake sender stops at each await until the test touches that file, so each step below is
    // reached in order.
    write("script",
          "await go-ready\nsay VELTRANE_STREAM_READY\nsay Local network: connect to 192.168.1.20:5901\n"
          "await go-connect\nsay Streaming to tablet at 192.168.1.30\n"
          "await go-disconnect\nsay Tablet disconnected from 192.168.1.30\n");
    launch();
    const pid_t pid = startStreaming();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(text(views().virtualDisplayDetailLabel),
              "Ready. The last display is selected as the likely tablet screen.");
    const auto grants = fs::path(getenv("XDG_DATA_HOME")) / "Veltrane/Control Deck/Connection/stream-grants.json";
    // The full argument list: the default port 5901, 60 fps, height 1080 and quality 2, then the
    // grants file under XDG_DATA_HOME and this process's pid as parent.
    EXPECT_EQ(nlohmann::json::parse(readAll(file("argv.json"))),
              nlohmann::json({"--display", "2", "--port", "5901", "--fps", "60", "--height", "1080", "--quality", "2",
                              "--stream-grants", grants.string(), "--parent-pid", std::to_string(::getpid())}));
    const auto environment = nlohmann::json::parse(readAll(file("environment.json")));
    const fs::path resources = getenv("VELTRANE_RESOURCES");
    EXPECT_EQ(environment["PYTHONUNBUFFERED"], "1");
    // The helpers are named by their paths inside the resources folder.
    EXPECT_EQ(environment["TABLET_CAPTURE_HELPER"], (resources / "Halvorn").string());
    EXPECT_EQ(environment["TABLET_CAPTURE_HELPER_RIGHT"], (resources / "HalvornRight").string());
    EXPECT_EQ(environment["TABLET_AUDIO_HELPER"], (resources / "Brennick").string());
    EXPECT_TRUE(environment.contains("TABLET_IMPORT_DIR"));
    // Without the display helper, which this fixture does not link, no managed display is offered.
    EXPECT_FALSE(environment.contains("TABLET_DISPLAY_MANAGED"));
    EXPECT_EQ(text(views().statusLabel),
              "Streaming in background. You can minimize this window or switch applications.");
    ASSERT_TRUE(eventually([&] { return !inputLines().empty(); }));
    // The first thing written to the sender is the pen state, before any pen line has come.
    EXPECT_EQ(inputLines().front(), "ANNOTATION_STATE 2 0 0 FF3B30 30");
    EXPECT_TRUE(views().stopButton->isEnabled());
    // Start and every setting stay off while a stream runs.
    for (QWidget* idle : std::initializer_list<QWidget*>{views().startButton, views().refreshButton, views().portField,
                                                         views().fpsPopup, views().qualityPopup, views().languagePopup})
        EXPECT_FALSE(idle->isEnabled());
    EXPECT_TRUE(inhibitorListed());

    // go-ready releases the ready line and the address line, and the network label shows host:port
    // from the latter.
    touch("go-ready");
    ASSERT_TRUE(eventually([&] { return text(views().networkValueLabel) == "192.168.1.20:5901"; }));
    EXPECT_EQ(text(views().pairingValueLabel), "Already paired in Veltrane");
    touch("go-connect");
    ASSERT_TRUE(eventually([&] { return text(views().connectionLabel) == "Tablet connected."; }));
    // Connecting marks the tablet step complete; disconnecting puts it back to upcoming while the
    // sender keeps running.
    EXPECT_EQ(views().tabletStepBadge->style(), StepBadgeView::Style::complete);
    touch("go-disconnect");
    ASSERT_TRUE(
        eventually([&] { return text(views().connectionLabel) == "Tablet disconnected. The sender is still ready."; }));
    EXPECT_EQ(views().tabletStepBadge->style(), StepBadgeView::Style::upcoming);

    // Stop ends the process and lets go of logind's inhibitor.
    views().stopButton->click();
    ASSERT_TRUE(eventually([&] { return !delegate_->senderSession().pid(); }));
    EXPECT_EQ(text(views().statusLabel), "Sender stopped.");
    EXPECT_TRUE(processGone(pid));
    EXPECT_FALSE(inhibitorListed());
    EXPECT_TRUE(views().startButton->isEnabled());
}

// Desktops' screen savers and lockers do not read logind's idle lock: the
// session's ScreenSaver service is inhibited while the stream runs.
TEST_F(SenderWindow, StreamingHoldsTheSessionsScreenSaverOff) {
    // A ScreenSaver mock on the private bus as a session bus, logging each call to saver.log.
    auto& bus = desktop->privateBus();
    const fs::path log = sender_.path() / "saver.log";
    ASSERT_TRUE(bus.startMock(
        {"--session", "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"},
        "org.freedesktop.ScreenSaver", log));
    // Inhibit takes two strings and returns cookie 7; UnInhibit takes the cookie and returns
    // nothing. The last field is the code the mock runs.
    for (const std::vector<std::string>& method : {std::vector<std::string>{"Inhibit", "ss", "u", "ret = 7"},
                                                   std::vector<std::string>{"UnInhibit", "u", "", ""}})
        ASSERT_TRUE(
            bus.send({"--dest=org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                      "org.freedesktop.DBus.Mock.AddMethod", "string:org.freedesktop.ScreenSaver",
                      "string:" + method[0], "string:" + method[1], "string:" + method[2], "string:" + method[3]}));
    // Only this test's launch sees the session bus.
    environment_.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    launch();
    startStreaming();
    // The inhibit call carries the application's name and the same reason text as logind's
    // inhibitor.
    ASSERT_TRUE(eventually([&] {
        return readAll(log).find("Inhibit \"Veltrane\" \"Streaming a display to an Android tablet\"") !=
               std::string::npos;
    })) << readAll(log);
    // Nothing is released while the stream runs.
    EXPECT_EQ(readAll(log).find("UnInhibit"), std::string::npos);
    views().stopButton->click();
    ASSERT_TRUE(eventually([&] { return !delegate_->senderSession().pid(); }));
    // The cookie handed back at release is the 7 that Inhibit returned.
    EXPECT_TRUE(eventually([&] { return readAll(log).find("UnInhibit 7") != std::string::npos; })) << readAll(log);
}

TEST_F(SenderWindow, PenLinesReachTheSenderAndACutCharacterArrivesWhole) {
    // The two raw writes, 0.2 s apart, end and start inside one character. The log must still hold
    // the whole line checked below.
    write("script",
          "say TABLET_DISPLAY_PEN_COLOR #00ff00\nsay TABLET_DISPLAY_PEN_WIDTH 120\n"
          "say TABLET_DISPLAY_PEN_TOOL 2\nsay TABLET_DISPLAY_ERASER on\nsay TABLET_DISPLAY_PEN_TOOL 4\n"
          "raw 636166c3\nsleep 0.2\nraw a920616c6f6e650a\n");
    launch();
    startStreaming();
    ASSERT_TRUE(eventually([&] { return views().logTextView->toPlainText().contains("alone"); }));
    const std::string log = views().logTextView->toPlainText().toStdString();
    EXPECT_NE(log.find("caf\u00e9 alone\n"), std::string::npos) << log;
    EXPECT_NE(log.find("TABLET_DISPLAY_PEN_TOOL 4"), std::string::npos) << log;
    // The colour, width, eraser and tool 2 lines are taken in and kept out of the log, while tool
    // 4 is logged as it came.
    for (const char* gone : {"PEN_COLOR", "PEN_WIDTH", "PEN_TOOL 2", "ERASER"})
        EXPECT_EQ(log.find(gone), std::string::npos) << gone;
    ASSERT_TRUE(eventually([&] { return inputLines().size() >= 5; }));
    EXPECT_EQ(inputLines().back(), "ANNOTATION_STATE 2 2 1 00FF00 120");
    // Exactly five input lines, so no report follows the last one, which carries colour 00FF00 and
    // width 120 from the pen lines.
    EXPECT_EQ(inputLines().size(), 5u);
}

TEST_F(SenderWindow, PhotoAndPenLinesReachTheWorkspace) {
    // The tablet import folder; only a photo inside it is opened.
    const auto imports = tabletImportDirectory();
    ASSERT_TRUE(imports);
    const fs::path photo = *imports / "p.png", outside = sender_.path() / "outside.png";
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::green);
    // The same green image is saved both inside and outside that folder.
    for (const fs::path& path : {photo, outside}) ASSERT_TRUE(image.save(QString::fromStdString(path.string())));
    // The outside path is named first, so the inside one must still be opened after a line that is
    // not acted on.
    write("script", "say TABLET_DISPLAY_IMAGE " + outside.string() + "\nsay TABLET_DISPLAY_IMAGE " + photo.string() +
                        "\nsay TABLET_DISPLAY_PEN_COLOR #00ff00\nsay TABLET_DISPLAY_PEN_WIDTH 55\n");
    launch();
    startStreaming();
    // A photo taken into the workspace is removed from the import folder.
    ASSERT_TRUE(eventually([&] { return !fs::exists(photo); }));
    const veltrane::annotation::AnnotationWorkspace* workspace = delegate_->annotationWorkspace();
    ASSERT_NE(workspace, nullptr);
    EXPECT_EQ(workspace->window()->windowTitle(), QStringLiteral("Tablet Photo \u2014 Veltrane Annotation"));
    EXPECT_TRUE(fs::exists(outside)) << "a photo outside the import folder is neither read nor deleted";
    // The workspace applies the pen lines and reports; the report reaches the sender.
    ASSERT_TRUE(eventually([&] {
        const auto lines = inputLines();
        return !lines.empty() && lines.back().ends_with(" 00FF00 55");
    }));
    EXPECT_EQ(delegate_->annotationHost().storedPen().color, 0x00FF00);
    // Width 55 in the pen line is stored as 5.5, in tenths. The colour is stored as the number
    // 0x00FF00.
    EXPECT_DOUBLE_EQ(delegate_->annotationHost().storedPen().width, 5.5);
}

TEST_F(SenderWindow, ProfileFlagsComeBeforeTheGrants) {
    // The LAN profile and Retina flags are read. The string "yes" for HEVC is not the boolean true
    // and adds no flag.
    std::ofstream(getenv("VELTRANE_INFO_FILE"))
        << R"({"VeltraneLANProfile": "optimized", "VeltraneRetinaV2": true, "VeltraneHEVC": "yes"})";
    launch();
    startStreaming();
    const auto argv = nlohmann::json::parse(readAll(file("argv.json")));
    // The 14 usual arguments plus --lan-profile optimized and --retina-v2 make 17.
    ASSERT_EQ(argv.size(), 17u) << argv;
    // Index 9 is the quality's value, 2. The profile flags follow it and come before
    // --stream-grants at index 13.
    EXPECT_EQ(argv[9], "2");
    EXPECT_EQ(argv[10], "--lan-profile");
    EXPECT_EQ(argv[11], "optimized");
    EXPECT_EQ(argv[12], "--retina-v2");
    EXPECT_EQ(argv[13], "--stream-grants");
}

TEST_F(SenderWindow, StopEscalatesAndTheEndIsNamed) {
    struct Case {
        const char* name;
        const char* script;
        bool clickStop;
        const char* status;
    };
    const Case cases[] = {
        {"SIGINT ignored: SIGTERM", "ignore INT\n", true, "Sender stopped."},
        {"both ignored: SIGKILL", "ignore INT\nignore TERM\n", true, "Sender stopped."},
        {"exit 1 by itself", "await go-exit\nexit 1\n", false, "Sender stopped unexpectedly. Review the sender log."},
        {"exit 0 by itself", "await go-exit\nexit 0\n", false, "Sender stopped."},
    };
    launch();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One delegate serves all four cases, so the files left by the previous case are removed
        // first.
        for (const char* stale : {"pid", "go-exit", "ignoring-INT", "ignoring-TERM"}) fs::remove(file(stale));
        write("script", c.script);
        const pid_t pid = startStreaming();
        if (c.clickStop) {
            // The fake sender marks each signal it ignores with a file, and Stop is clicked only
            // once it has.
            ASSERT_TRUE(eventually([&] { return fs::exists(file("ignoring-INT")); }));
            if (std::string(c.script).find("TERM") != std::string::npos) {
                ASSERT_TRUE(eventually([&] { return fs::exists(file("ignoring-TERM")); }));
            }
            views().stopButton->click();
            // Both change at the click itself, before any signal is answered.
            EXPECT_EQ(text(views().statusLabel), "Stopping…");
            EXPECT_FALSE(views().stopButton->isEnabled());
        } else {
            // The sender then exits by itself with the script's status.
            touch("go-exit");
        }
        ASSERT_TRUE(eventually([&] { return !delegate_->senderSession().pid(); }));
        // Exit 1 without Stop is named as unexpected. Exit 0, or any end after Stop, is a plain
        // stop.
        EXPECT_EQ(text(views().statusLabel), c.status);
        EXPECT_TRUE(eventually([&] { return processGone(pid); }));
        EXPECT_EQ(text(views().connectionLabel), "Sender stopped. Click Start Streaming to begin a new session.");
    }
}

// SIGTERM is checked for once, counted from the first request: Stop then
// Quit, or a second Quit, leave that check where it was.
TEST_F(SenderWindow, ALaterStopOrQuitKeepsTheFirstRequestsSigtermCheck) {
    write("script", "ignore INT\n");
    launch();
    const pid_t pid = startStreaming();
    ASSERT_TRUE(eventually([&] { return fs::exists(file("ignoring-INT")); }));
    // No SIGTERM check is due before any stop request.
    EXPECT_FALSE(delegate_->senderSession().termDue());
    views().stopButton->click();
    // Stop sets when the SIGTERM check is due.
    const auto due = delegate_->senderSession().termDue();
    ASSERT_TRUE(due);
    // Neither Quit, nor a second Quit, nor a Stop during the quit moves that point.
    delegate_->terminate();
    EXPECT_EQ(delegate_->senderSession().termDue(), due) << "Quit after Stop";
    delegate_->terminate();
    EXPECT_EQ(delegate_->senderSession().termDue(), due) << "a second Quit";
    delegate_->stopSender();
    EXPECT_EQ(delegate_->senderSession().termDue(), due) << "Stop during the quit";
    // The check itself still comes: the sender ends at its SIGTERM.
    ASSERT_TRUE(eventually([&] { return !delegate_->senderSession().pid(); }));
    EXPECT_TRUE(eventually([&] { return processGone(pid); }));
}

TEST_F(SenderWindow, BadPortsAreRefused) {
    launch();
    // Not a number, above 65535, and empty: each is refused before any sender starts.
    for (const char* port : {"abc", "70000", ""}) {
        SCOPED_TRACE(port);
        ASSERT_TRUE(eventually([&] { return views().startButton->isEnabled(); }));
        views().portField->setText(port);
        views().startButton->click();
        ASSERT_TRUE(eventually([&] { return text(views().statusLabel) == "Check the port and streaming settings."; }));
        EXPECT_FALSE(delegate_->senderSession().pid());
        // No pid file means the fake sender was never run.
        EXPECT_FALSE(fs::exists(file("pid")));
    }
}

// The application's own messages in the log each end their line: a
// listing that cannot start says why, twice, on two lines.
TEST_F(SenderWindow, TheApplicationsOwnLogMessagesEndTheirLines) {
    // A resources folder with no sender in it, so the display listing cannot start.
    veltrane::testing::TempDirectory withoutSender;
    environment_.set("VELTRANE_RESOURCES", withoutSender.path().string());
    launch();
    ASSERT_TRUE(eventually([&] { return views().startButton->isEnabled(); }));
    views().startButton->click();
    const QString failed = QStringLiteral("Could not list displays. Check the sender log.");
    ASSERT_TRUE(eventually([&] { return views().statusLabel->text() == failed; })) << text(views().statusLabel);
    // The log after one failed listing.
    const QString once = views().logTextView->toPlainText();
    ASSERT_FALSE(once.isEmpty());
    EXPECT_TRUE(once.endsWith(QLatin1Char('\n'))) << once.toStdString();
    ASSERT_TRUE(eventually([&] { return views().refreshButton->isEnabled(); }));
    // Refresh stays disabled until the listing's end has been logged.
    views().refreshButton->click();
    // Checked right after the click, before the event loop has run.
    ASSERT_FALSE(views().refreshButton->isEnabled());
    ASSERT_TRUE(eventually([&] { return views().refreshButton->isEnabled(); }));
    // The second failed listing logs exactly the same text again, each message on its own line.
    EXPECT_EQ(views().logTextView->toPlainText(), once + once);
}

TEST_F(SenderWindow, AHungListingFailsAfterItsLimit) {
    // The fake sender's listing hangs while this file exists.
    touch("list-hang");
    launch();
    // Either button may become usable first.
    ASSERT_TRUE(eventually([&] { return views().refreshButton->isEnabled() || views().startButton->isEnabled(); }));
    views().startButton->click();
    ASSERT_TRUE(eventually([&] { return text(views().statusLabel) == "Finding displays…"; }));
    ASSERT_TRUE(
        eventually([&] { return text(views().statusLabel) == "Could not list displays. Check the sender log."; }));
    EXPECT_TRUE(views().refreshButton->isEnabled());
    // After a failed listing, Start stays off and only Refresh can be used.
    EXPECT_FALSE(views().startButton->isEnabled());
    EXPECT_FALSE(delegate_->senderSession().pid());
}

// The delegate, and the sender session with it, may go while a one-shot run of
// the sender is under way, and the run's worker may be about to post its
// answer just then. The worker must not test whether the session is still
// there: the main thread may be deleting it at that moment. So the answer
// always reaches the main thread, which calls nothing there and lets go of
// what the answer holds. An answer the worker drops itself (what it holds let
// go of on that thread) shows the worker read whether the session was there.
TEST_F(SenderWindow, TheAnswerOfARunThatOutlivesTheDelegateCallsNothing) {
    // The run stays alive until go-end, then exits with status 3.
    write("script", "await go-end\nexit 3\n");
    launch();
    bool answered = false;
    enum Released { notYet, onTheMainThread, onAnotherThread };
    // Shared, so the deleter can store into it from whichever thread drops the last copy.
    const auto released = std::make_shared<std::atomic<int>>(notYet);
    // A null shared_ptr with a deleter still runs that deleter when its last copy goes, and the
    // deleter records which thread that was.
    std::shared_ptr<void> held(nullptr, [released, mainThread = std::this_thread::get_id()](void*) {
        released->store(std::this_thread::get_id() == mainThread ? onTheMainThread : onAnotherThread);
    });
    // The callback owns the only copy of held, so letting go of the callback is what runs the
    // deleter.
    delegate_->runUtility({"--once"},
                          [&answered, held = std::move(held)](const std::string&, int) { answered = true; });
    ASSERT_TRUE(eventually([&] { return fs::exists(file("pid")); }));
    const pid_t pid = std::stoi(readAll(file("pid")));
    // The delegate goes while the run waits for the word; then the run ends
    // and its worker posts.
    delegate_.reset();
    touch("go-end");
    // Waits until the callback has been let go of, on either thread.
    ASSERT_TRUE(eventually([&] { return released->load() != notYet; }));
    EXPECT_EQ(released->load(), onTheMainThread) << "the worker dropped the answer itself";
    EXPECT_TRUE(processGone(pid));
    // The callback was never called once the delegate had gone.
    EXPECT_FALSE(answered);
}

TEST_F(SenderWindow, QuittingWhileStreamingWaitsForTheSender) {
    launch();
    const pid_t pid = startStreaming();
    // Quitting with a stream running marks the delegate as terminating, then waits for the sender
    // to end.
    delegate_->terminate();
    EXPECT_TRUE(delegate_->state().isTerminating);
    ASSERT_TRUE(eventually([&] { return !delegate_->senderSession().pid(); }));
    EXPECT_TRUE(eventually([&] { return processGone(pid); }));
    EXPECT_EQ(text(views().statusLabel), "Sender stopped.");
}

TEST_F(SenderWindow, APairedTabletStartsTheSenderAndGetsATicketOnlyWhileItRuns) {
    installMainQueueWaker(qApp);
    // The fake sender says it is ready, then waits for go-exit.
    write("script", "say VELTRANE_STREAM_READY\nawait go-exit\nexit 0\n");
    launch();
    const Tablet tablet = pairedTablet("Study Tablet");
    const std::string& session = tablet.session;
    ASSERT_FALSE(session.empty());
    ASSERT_FALSE(tablet.deviceId.empty());
    ASSERT_TRUE(eventually([&] { return views().startButton->isEnabled(); }));

    // Asked while idle, the request starts the sender and answers starting.
    EXPECT_EQ(askToMirror(session).value("status", ""), "starting");
    ASSERT_TRUE(eventually([&] { return fs::exists(file("pid")) && delegate_->senderSession().pid(); }));
    nlohmann::json ready;
    // Polled until the sender's ready line turns the answer into ready, with a port and a ticket.
    ASSERT_TRUE(eventually([&] {
        ready = askToMirror(session);
        return ready.value("status", "") == "ready";
    }));
    EXPECT_EQ(ready.value("port", 0), 5901);
    EXPECT_FALSE(ready.value("ticket", "").empty());
    const auto grants = fs::path(getenv("XDG_DATA_HOME")) / "Veltrane/Control Deck/Connection/stream-grants.json";
    // The paired device is written into the grants file that the sender is given.
    EXPECT_NE(readAll(grants).find(tablet.deviceId), std::string::npos);

    // The ready line stays in the log after the sender ends, and a failed
    // listing adds to that log: still no ticket for a dead stream.
    fs::remove(file("pid"));
    touch("go-exit");
    ASSERT_TRUE(eventually([&] { return !delegate_->senderSession().pid(); }));
    fs::remove(file("go-exit"));
    write("displays", "no displays here\n");
    // The listing now fails: a list with no displays and status 1.
    write("list-status", "1");
    ASSERT_TRUE(eventually([&] { return views().startButton->isEnabled(); }));
    views().startButton->click();
    ASSERT_TRUE(
        eventually([&] { return text(views().statusLabel) == "Could not list displays. Check the sender log."; }));
    // The old ready line is still in the log.
    ASSERT_TRUE(views().logTextView->toPlainText().contains("VELTRANE_STREAM_READY"));
    write("displays", "1: Main\n2: Side\n");
    write("list-status", "0");
    // The listing is working again, and the answer must be starting, not ready, even with the old
    // ready line in the log.
    EXPECT_EQ(askToMirror(session).value("status", ""), "starting");
    // Asked while idle, the request started the sender again.
    ASSERT_TRUE(eventually([&] { return fs::exists(file("pid")) && delegate_->senderSession().pid(); }));

    // Revoking the paired devices stops it.
    delegate_->controlDeckPanel().onDevicesRevoked();
    // The session has let go of the sender's pid once the devices are revoked.
    ASSERT_TRUE(eventually([&] { return !delegate_->senderSession().pid(); }));
    EXPECT_EQ(text(views().statusLabel), "Sender stopped.");
}

// Without a sender to run, a tablet's request is not "starting" for ever:
// once the start it asked for has failed, it is refused with the reason the
// window shows, and it stays refused (no new start each time it asks) until
// a start from the computer.
TEST_F(SenderWindow, ATabletWhoseStartCannotRunIsToldWhy) {
    installMainQueueWaker(qApp);
    const fs::path installed = fs::path(getenv("VELTRANE_RESOURCES")) / "VeltraneSender";
    // The sender link is removed for this test. Reinstall puts it back at scope end and ignores
    // the error if the test has already put it back.
    fs::remove(installed);
    struct Reinstall {
        fs::path path;
        ~Reinstall() {
            std::error_code ignored;
            fs::create_symlink(FAKE_SENDER, path, ignored);
        }
    } reinstall{installed};
    write("script", "say VELTRANE_STREAM_READY\nawait go-exit\nexit 0\n");
    launch();
    const Tablet tablet = pairedTablet("Study Tablet");
    ASSERT_FALSE(tablet.session.empty());
    // Keeps the whole reply, both status and body.
    auto ask = [&] {
        return veltrane::testing::curl(deckPort_, "POST", "/api/veltrane/mirroring", "{}", tablet.session);
    };

    EXPECT_EQ(askToMirror(tablet.session).value("status", ""), "starting");
    veltrane::testing::CurlReply refused;
    // Polled until the answer is no longer 200, which happens once the start it asked for has
    // failed.
    ASSERT_TRUE(eventually([&] {
        refused = ask();
        return refused.status != 200;
    })) << refused.body;
    // 422, with code invalid_state and the window's own status text as the message.
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(
        refused.body,
        nlohmann::json(
            {{"ok", false},
             {"error", {{"code", "invalid_state"}, {"message", "Could not list displays. Check the sender log."}}}}));
    EXPECT_EQ(text(views().statusLabel), "Could not list displays. Check the sender log.");
    // Asked again, it gets the same refusal, and no new start is made.
    EXPECT_EQ(ask().body, refused.body) << "refused again, not started again";

    // Installed again and started on the computer, the stream hands out tickets.
    fs::create_symlink(FAKE_SENDER, installed);
    // Refresh lists the displays again now that the sender is back, so Start can be used.
    views().refreshButton->click();
    startStreaming();
    nlohmann::json ready;
    ASSERT_TRUE(eventually([&] {
        ready = askToMirror(tablet.session);
        return ready.value("status", "") == "ready";
    })) << ready;
    EXPECT_FALSE(ready.value("ticket", "").empty());
}

TEST_F(SenderWindow, ClosingTheWindowStopsTheSender) {
    launch();
    const pid_t pid = startStreaming();
    delegate_->window()->close();
    // Closing the window ends the sender's process as well.
    ASSERT_TRUE(eventually([&] { return !delegate_->senderSession().pid(); }));
    EXPECT_TRUE(processGone(pid));
    EXPECT_EQ(text(views().statusLabel), "Sender stopped.");
}

}  // namespace

// The tablet's resolutions fill the pop-up, the line and the choice are kept
// per stream profile, and the sender's --height follows the choice.
TEST_F(SenderWindow, ResolutionsLineFillsThePopupAndIsKeptForTheNextLaunch) {
    // Three entries are offered. The first two become the items below, and 900:1920x1080 does not
    // add one.
    const std::string offered = "TABLET_DISPLAY_RESOLUTIONS 720:1280x720 1080:1920x1080 900:1920x1080";
    // The second line has only bad entries: a zero edge, no edge, no height, and a non-numeric
    // edge. It leaves the items and the saved marker from the first line.
    write("script", "say " + offered +
                        "\nsay TABLET_DISPLAY_RESOLUTIONS 0:640x480 :1920x1080 1080:1920 abc:1920x1080\n"
                        "say resolutions-sent\n");
    launch();
    // Before any line there is one Automatic item, whose data, 1080, is the default height.
    ASSERT_EQ(views().heightPopup->count(), 1);
    EXPECT_EQ(views().heightPopup->itemText(0), "Automatic");
    EXPECT_EQ(views().heightPopup->itemData(0).toInt(), 1080);
    startStreaming();
    // resolutions-sent is logged after both lines, so both have been handled.
    ASSERT_TRUE(eventually([&] { return views().logTextView->toPlainText().contains("resolutions-sent"); }));
    const auto items = [&] {
        std::vector<std::pair<std::string, int>> list;
        for (int i = 0; i < views().heightPopup->count(); ++i)
            list.emplace_back(views().heightPopup->itemText(i).toStdString(), views().heightPopup->itemData(i).toInt());
        return list;
    };
    const std::vector<std::pair<std::string, int>> expected{{"1280 \u00D7 720", 720}, {"1920 \u00D7 1080", 1080}};
    EXPECT_EQ(items(), expected) << "the line of only bad entries changes nothing";
    // Index 1, the 1080 item, because that height was already in use.
    EXPECT_EQ(views().heightPopup->currentIndex(), 1);
    // The offered line is saved as it came, as the marker for the next launch.
    EXPECT_EQ(appSettings().value("orrisfoldResolutionMarker").toString().toStdString(), offered);
    EXPECT_EQ(appSettings().value("orrisfoldResolutionShortEdge").toInt(), 1080);
    views().heightPopup->setCurrentIndex(0);
    // setCurrentIndex alone does not emit activated, so the signal is emitted by hand, as a user's
    // choice would emit it.
    emit views().heightPopup->activated(0);
    EXPECT_EQ(appSettings().value("orrisfoldResolutionShortEdge").toInt(), 720);
    views().stopButton->click();
    ASSERT_TRUE(eventually([&] { return !delegate_->senderSession().pid(); }));

    // A new launch with an empty script, so the items come from the saved marker and not from the
    // sender.
    delegate_.reset();
    fs::remove(file("pid"));
    write("script", "");
    launch();
    EXPECT_EQ(items(), expected);
    EXPECT_EQ(views().heightPopup->currentIndex(), 0);
    startStreaming();
    // argv[7] is the --height value, since --display 2 --port 5901 --fps 60 --height fill indices
    // 0 to 6.
    EXPECT_EQ(nlohmann::json::parse(readAll(file("argv.json")))[7], "720");
}

TEST_F(SenderWindow, SavedEdgeChoosesTheNearestItemAndOutsideEdgesAreNotSent) {
    struct Case {
        const char* info;
        const char* markerKey;
        const char* edgeKey;
        // 0 means no edge is saved for the case.
        int saved;
        const char* marker;
        // -1 means the popup is expected to still show Automatic.
        int index;
        // The value expected after --height.
        const char* height;
    };
    const Case cases[] = {
        // Equally near 720 and 1080: the earlier entry.
        {"{}", "orrisfoldResolutionMarker", "orrisfoldResolutionShortEdge", 900,
         "TABLET_DISPLAY_RESOLUTIONS 720:1280x720 1080:1920x1080", 0, "720"},
        // A shown edge outside the profile: the sender gets the saved one.
        {"{}", "orrisfoldResolutionMarker", "orrisfoldResolutionShortEdge", 900,
         "TABLET_DISPLAY_RESOLUTIONS 1440:2560x1440", 0, "900"},
        {R"({"VeltraneTiledHEVC": true})", "orrisfoldNativeResolutionMarker", "orrisfoldNativeResolutionShortEdge", 0,
         "TABLET_DISPLAY_RESOLUTIONS 600:1024x600 1080:1920x1080", 0, "600"},
        // The plain profile's keys are not read by the tiled one.
        {R"({"VeltraneTiledHEVC": true})", "orrisfoldResolutionMarker", "orrisfoldResolutionShortEdge", 1080,
         "TABLET_DISPLAY_RESOLUTIONS 1080:1920x1080", -1, "600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.marker);
        appSettings().clear();
        if (c.saved) appSettings().setValue(c.edgeKey, c.saved);
        appSettings().setValue(c.markerKey, c.marker);
        std::ofstream(getenv("VELTRANE_INFO_FILE")) << c.info;
        // Removed so that a fresh argv.json is waited for, not the previous case's.
        fs::remove(file("argv.json"));
        launch();
        if (c.index < 0) {
            EXPECT_EQ(views().heightPopup->itemText(0), "Automatic");
        } else {
            EXPECT_EQ(views().heightPopup->currentIndex(), c.index);
            EXPECT_NE(views().heightPopup->itemText(0), "Automatic");
        }
        startStreaming();
        ASSERT_TRUE(eventually([&] { return fs::exists(file("argv.json")); }));
        EXPECT_EQ(nlohmann::json::parse(readAll(file("argv.json")))[7], c.height);
        const pid_t pid = *delegate_->senderSession().pid();
        views().stopButton->click();
        ASSERT_TRUE(eventually([&] { return !delegate_->senderSession().pid(); }));
        EXPECT_TRUE(processGone(pid));
        delegate_.reset();
        fs::remove(file("pid"));
    }
}

// The managed display through the scripted stand-in for its helper, linked
// into the resources folder for the test's length.
class ManagedDisplayWindow : public SenderWindow {
protected:
    // The helper link is made after the base SetUp, and removed only after the base TearDown has
    // stopped the sender.
    void SetUp() override {
        SenderWindow::SetUp();
        fs::create_symlink(FAKE_OSTREVEL, helper());
    }
    void TearDown() override {
        SenderWindow::TearDown();
        fs::remove(helper());
    }
    // The display helper's place in the resources folder, linked to FAKE_OSTREVEL.
    static fs::path helper() { return fs::path(getenv("VELTRANE_RESOURCES")) / "Ostrevel"; }
    // What the application sent to the helper, one command per line, as the fake helper recorded
    // it.
    std::vector<std::string> helperInput() const {
        std::vector<std::string> lines;
        std::istringstream in(readAll(file("ostrevel-input")));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::string badge() const { return views().virtualDisplayStateLabel->text().toStdString(); }
};

TEST_F(ManagedDisplayWindow, StartStreamsTheManagedDisplayAndTheSenderEndStopsIt) {
    // 1921 at scale 2 gives 960.5, not a whole number.
    write("script",
          "say TABLET_DISPLAY_MODE 1921 1080 2\nsay TABLET_DISPLAY_MODE 1200 2000 2\n"
          "say TABLET_DISPLAY_ORIENTATION portrait\nsay TABLET_DISPLAY_ORIENTATION landscape\n"
          "await go-end\nexit 0\n");
    launch();
    EXPECT_EQ(badge(), "Idle");
    startStreaming();
    // The helper is started in landscape.
    EXPECT_EQ(readAll(file("ostrevel-args")), "--landscape\n");
    EXPECT_EQ(badge(), "Ready");
    EXPECT_EQ(text(views().virtualDisplayDetailLabel),
              "Veltrane Virtual Screen is ready. This computer's desktop can now be streamed to a tablet.");
    // The managed display is added as the last item in the popup and is the one chosen.
    const int last = views().displayPopup->count() - 1;
    EXPECT_EQ(views().displayPopup->itemText(last), "2: Veltrane Virtual Screen (managed)");
    EXPECT_EQ(views().displayPopup->currentIndex(), last);
    const auto environment = nlohmann::json::parse(readAll(file("environment.json")));
    EXPECT_EQ(environment["TABLET_DISPLAY_MANAGED"], "1");
    EXPECT_EQ(environment["TABLET_DISPLAY_ID"], "4242");

    // The odd size at scale 2 is dropped; the rest reach the helper in order.
    const std::vector<std::string> commands{"mode 1200 2000 2", "portrait", "landscape"};
    ASSERT_TRUE(eventually([&] { return helperInput().size() >= 3; }));
    EXPECT_EQ(helperInput(), commands);

    const pid_t helperPid = std::stoi(readAll(file("ostrevel-pid")));
    touch("go-end");
    // When the sender ends, the helper is told quit and ends too, and the badge goes back to Idle.
    ASSERT_TRUE(eventually([&] { return badge() == "Idle"; }));
    EXPECT_TRUE(fs::exists(file("ostrevel-ended")));
    EXPECT_EQ(helperInput().back(), "quit");
    EXPECT_TRUE(eventually([&] { return processGone(helperPid); }));
    EXPECT_EQ(text(views().virtualDisplayDetailLabel), "The virtual screen is off until streaming starts.");
    EXPECT_EQ(text(views().statusLabel), "Ready. Click Start Streaming to create the virtual screen.");
    // Afterwards the popup holds only the Virtual screen placeholder, disabled.
    EXPECT_EQ(views().displayPopup->count(), 1);
    EXPECT_EQ(views().displayPopup->itemText(0), "Virtual screen");
    EXPECT_FALSE(views().displayPopup->isEnabled());
    EXPECT_TRUE(views().startButton->isEnabled());
}

TEST_F(ManagedDisplayWindow, AHelperThatGivesUpBeforeReadyLetsTheStartGoOn) {
    // "silent" never says READY and is stopped after its limit; "exit3" ends at once.
    for (const char* mode : {"exit3", "silent"}) {
        SCOPED_TRACE(mode);
        // Picks the fake helper's behaviour for this pass.
        write("ostrevel-mode", mode);
        // Files from the previous pass are removed, so each check reads only what this pass made.
        for (const char* stale : {"ostrevel-ended", "ostrevel-input", "pid", "environment.json"})
            fs::remove(file(stale));
        launch();
        views().startButton->click();
        if (std::string(mode) == "silent") {
            ASSERT_TRUE(eventually([&] { return fs::exists(file("ostrevel-pid")); }));
            EXPECT_EQ(badge(), "Starting…");
            EXPECT_EQ(text(views().virtualDisplayDetailLabel), "Creating the managed tablet display…");
            EXPECT_FALSE(views().startButton->isEnabled());
        }
        // The sender starts anyway once the helper has given up.
        ASSERT_TRUE(eventually([&] { return fs::exists(file("pid")) && delegate_->senderSession().pid(); }));
        EXPECT_TRUE(fs::exists(file("ostrevel-ended")));
        if (std::string(mode) == "silent") {
            // The silent helper is sent quit when its limit runs out.
            EXPECT_EQ(helperInput(), std::vector<std::string>{"quit"});
        }
        const auto environment = nlohmann::json::parse(readAll(file("environment.json")));
        EXPECT_FALSE(environment.contains("TABLET_DISPLAY_MANAGED"));
        // argv[1] is the --display value: the listed display 2, not a managed one.
        EXPECT_EQ(nlohmann::json::parse(readAll(file("argv.json")))[1], "2");
        const pid_t pid = *delegate_->senderSession().pid();
        views().stopButton->click();
        ASSERT_TRUE(eventually([&] { return !delegate_->senderSession().pid(); }));
        EXPECT_TRUE(processGone(pid));
        delegate_.reset();
        // Removed so the next pass waits for its own helper's pid.
        fs::remove(file("ostrevel-pid"));
    }
}
