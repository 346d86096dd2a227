// The managed display made by the real helper on a private Xorg with the dummy
// driver: its READY names a spare output whose screen Qt shows, the pulse sits
// on that screen and follows it when a sender's mode line changes the output,
// and the stop brings the windows on it back to the main screen and switches
// it off again; the delegate's end takes the display down while the
// annotation workspace still stands. The listing comes from the scripted fake
// sender. Each step waits for a state, never for a time.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QSettings>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>

#include "annotation/AnnotationWorkspace.h"
#include "app/veltrane/AppDelegate.h"
#include "app/veltrane/AppSettings.h"
#include "l10n/Localizer.h"
#include "platform/display/OutputBounds.h"
#include "platform/x11/WindowList.h"
#include "platform/x11/X11Connection.h"
#include "tests/support/LoopbackHTTP.h"
#include "tests/support/TempDirectory.h"
#include "tools/xorg/PrivateXorg.h"

namespace fs = std::filesystem;

namespace {

class XorgApplication : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ::setenv("LANG", "C.UTF-8", 1);
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "QT_SCALE_FACTOR"}) ::unsetenv(name);
        for (const char* folder : {"config", "data", "runtime", "resources", "sender"})
            fs::create_directories(folder_.path() / folder);
        fs::permissions(folder_.path() / "runtime", fs::perms::owner_all);
        ::setenv("XDG_CONFIG_HOME", (folder_.path() / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (folder_.path() / "data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (folder_.path() / "runtime").c_str(), 1);
        ::setenv("VELTRANE_FAKE_ADAPTERS", "1", 1);
        ::setenv("VELTRANE_DECK_LOOPBACK_ONLY", "1", 1);
        const fs::path resources = folder_.path() / "resources";
        for (const char* table : {"en.lproj", "zh-Hans.lproj"})
            fs::create_directory_symlink(fs::path(VELTRANE_SHIPPED_RESOURCES) / table, resources / table);
        fs::create_symlink(FAKE_SENDER, resources / "VeltraneSender");
        fs::create_symlink(VELTRANE_OSTREVEL, resources / "Ostrevel");
        ::setenv("VELTRANE_RESOURCES", resources.c_str(), 1);
        ::setenv("FAKE_SENDER_DIR", (folder_.path() / "sender").c_str(), 1);
        std::ofstream(folder_.path() / "sender" / "displays") << "1: Main\n2: Tablet\n";
        xorg_ = std::make_unique<veltrane::testing::PrivateXorg>();
        ASSERT_TRUE(xorg_->running()) << xorg_->failure();
        ::setenv("DISPLAY", xorg_->display().c_str(), 1);
        application_ = std::make_unique<QApplication>(argc_, argv_);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void TearDown() override {
        application_.reset();
        xorg_.reset();
    }

private:
    veltrane::testing::TempDirectory folder_;
    std::unique_ptr<veltrane::testing::PrivateXorg> xorg_;
    int argc_ = 1;
    char name_[32] = "test_app_managed_display";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> application_;
};

[[maybe_unused]] ::testing::Environment* const xorgApplication =
    ::testing::AddGlobalTestEnvironment(new XorgApplication);

bool eventually(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 60000); }

QScreen* screenNamed(const QString& name) {
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->name() == name) return screen;
    return nullptr;
}

// Another program's window (xmessage), ended by its PID with the test.
class Program {
public:
    explicit Program(const QStringList& arguments) {
        process_.start("xmessage", arguments);
        process_.waitForStarted();
    }
    ~Program() {
        process_.kill();
        process_.waitForFinished();
    }
    // Its window's frame on the root, once it shows.
    std::optional<veltrane::x11::Rect> frame() const {
        const auto connection = veltrane::x11::X11Connection::open();
        const auto windows = connection ? veltrane::x11::listTopLevelWindows(*connection) : std::nullopt;
        if (!windows) return std::nullopt;
        for (const auto& window : *windows)
            if (window.ownerPID == process_.processId()) return window.frame;
        return std::nullopt;
    }

private:
    QProcess process_;
};

// A delegate launched afresh (its deck on a free port) that has asked for the managed display.
std::unique_ptr<veltrane::app::AppDelegate> launchWithTheDisplay() {
    veltrane::app::appSettings().clear();
    veltrane::l10n::Localizer::install(veltrane::app::makeAppLocalizer());
    ::setenv("VELTRANE_DECK_PORT", std::to_string(veltrane::testing::freeLoopbackPort()).c_str(), 1);
    auto delegate = std::make_unique<veltrane::app::AppDelegate>();
    delegate->applicationDidFinishLaunching();
    delegate->startVirtualDisplay();
    return delegate;
}

}  // namespace

TEST(ManagedDisplayOnXorg, TheHelpersOutputBecomesTheManagedScreenAndFollowsTheSenderLines) {
    auto delegate = launchWithTheDisplay();
    ASSERT_TRUE(eventually([&] { return delegate->state().virtualDisplayReady; }));
    ASSERT_TRUE(delegate->state().managedDisplayID.has_value());
    ASSERT_TRUE(eventually([&] { return delegate->managedScreen() != nullptr; })) << [&] {
        std::string seen = "id " + std::to_string(*delegate->state().managedDisplayID) + "; screens:";
        for (QScreen* screen : QGuiApplication::screens()) seen += " " + screen->name().toStdString();
        return seen;
    }();
    QScreen* managed = delegate->managedScreen();
    const QString name = managed->name();
    EXPECT_TRUE(name.startsWith("DUMMY") && name != "DUMMY0") << name.toStdString();

    // READY may come before Qt sees the new screen; the pulse starts once it does.
    ASSERT_TRUE(eventually([&] { return delegate->compositorPulseWindow() != nullptr; }));
    QWidget* pulse = delegate->compositorPulseWindow();
    const QRect frame = managed->geometry();
    EXPECT_EQ(pulse->geometry(), QRect(frame.right() - 1, frame.bottom() - 1, 2, 2));

    // A sender line asks for a mode (the helper keeps the landscape
    // orientation it was started with); an odd size at scale 2 is dropped.
    const auto size = [&] {
        QScreen* screen = screenNamed(name);
        return screen ? screen->geometry().size() : QSize();
    };
    delegate->appendLog("TABLET_DISPLAY_MODE 1921 1080 2\nTABLET_DISPLAY_MODE 1200 2000 1\n");
    ASSERT_TRUE(eventually([&] { return size() == QSize(2000, 1200) || size() == QSize(1200, 2000); }))
        << size().width() << "x" << size().height();
    // The helper's ORIENTATION line after the change moves the pulse to the
    // output's new corner, as the server has it (the toolkit's screen may
    // keep a rotated output's sides unswapped).
    const auto outputFrame = [&]() -> QRect {
        const auto connection = veltrane::x11::X11Connection::open();
        const auto bounds = connection
                                ? veltrane::display::outputBounds(*connection, *delegate->state().managedDisplayID)
                                : std::nullopt;
        return bounds ? QRect(bounds->x, bounds->y, bounds->width, bounds->height) : QRect();
    };
    ASSERT_TRUE(eventually([&] {
        const QRect turned = outputFrame();
        return pulse->geometry() == QRect(turned.right() - 1, turned.bottom() - 1, 2, 2);
    })) << outputFrame().width()
        << "x" << outputFrame().height();

    // Orientation lines swap the output's sides, and the pulse follows.
    const QRect moded = outputFrame();
    for (const auto& [line, turnedSize] : {std::pair{"TABLET_DISPLAY_ORIENTATION landscape\n", QSize(2000, 1200)},
                                           std::pair{"TABLET_DISPLAY_ORIENTATION portrait\n", QSize(1200, 2000)}}) {
        const QSize size = turnedSize;  // a plain variable: clang 14 lets no lambda name a structured binding
        SCOPED_TRACE(line);
        delegate->appendLog(line);
        ASSERT_TRUE(eventually([&] { return outputFrame().size() == size; }))
            << outputFrame().width() << "x" << outputFrame().height() << " from " << moded.width() << "x"
            << moded.height();
        ASSERT_TRUE(eventually([&] {
            const QRect turned = outputFrame();
            return pulse->geometry() == QRect(turned.right() - 1, turned.bottom() - 1, 2, 2);
        }));
    }

    // Windows on the tablet's screen go back to the main screen before it
    // goes, at the same offset; one whose centre is on the main screen stays.
    QScreen* mainScreen = QGuiApplication::primaryScreen();
    ASSERT_NE(mainScreen, nullptr);
    ASSERT_NE(mainScreen, screenNamed(name));
    const QRect tablet = outputFrame();
    const QRect mainArea = mainScreen->availableGeometry();
    Program onTablet({"-geometry", QString("+%1+%2").arg(tablet.x() + 100).arg(tablet.y() + 50), "on the tablet"});
    Program onMain(
        {"-geometry", QString("+%1+%2").arg(mainArea.x() + 40).arg(mainArea.y() + 30), "on the main screen"});
    ASSERT_TRUE(eventually([&] { return onTablet.frame() && onMain.frame(); }));
    const veltrane::x11::Rect mainBefore = *onMain.frame();
    QWidget ours;
    ours.setGeometry(tablet.x() + 300, tablet.y() + 200, 240, 120);
    ours.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&ours));

    delegate->stopVirtualDisplay();
    const auto returned = *onTablet.frame();
    EXPECT_TRUE(mainScreen->geometry().contains(QRect(returned.x, returned.y, returned.width, returned.height)));
    EXPECT_EQ(QPoint(returned.x, returned.y), mainArea.topLeft() + QPoint(100, 50));
    const auto stayed = *onMain.frame();
    EXPECT_EQ(QRect(stayed.x, stayed.y, stayed.width, stayed.height),
              QRect(mainBefore.x, mainBefore.y, mainBefore.width, mainBefore.height));
    EXPECT_TRUE(eventually([&] { return ours.frameGeometry().topLeft() == mainArea.topLeft() + QPoint(300, 200); }))
        << ours.frameGeometry().x() << "," << ours.frameGeometry().y();
    EXPECT_EQ(delegate->compositorPulseWindow(), nullptr);
    ASSERT_TRUE(eventually([&] { return !delegate->state().virtualDisplayRunning; }));
    EXPECT_TRUE(eventually([&] { return screenNamed(name) == nullptr; }));
}

// ~AppDelegate ends the sender's session, then the display with its pulse
// window, and the annotation workspace goes last: a pen report of the
// workspace in between (here as the pulse window goes) finds no sender, and
// does not reach the session that is gone.
TEST(ManagedDisplayOnXorg, AWorkspaceReportWhileTheDelegateEndsFindsNoSender) {
    auto delegate = launchWithTheDisplay();
    ASSERT_TRUE(eventually([&] { return delegate->compositorPulseWindow() != nullptr; }));
    delegate->openAnnotationWorkspace(false);
    veltrane::annotation::AnnotationWorkspace* workspace = delegate->annotationWorkspace();
    ASSERT_NE(workspace, nullptr);
    bool reported = false;
    QObject::connect(delegate->compositorPulseWindow(), &QObject::destroyed, [&] {
        workspace->setPenWidth(7);
        reported = true;
    });
    delegate.reset();
    EXPECT_TRUE(reported);
}
