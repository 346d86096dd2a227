// The window's permission rows, the review and permission alerts and the
// audio-driver button, in process on Qt's offscreen platform, with the grants
// read from an Xvfb display, a private PulseAudio server and a system root of
// the test's own, help links opened by a recording desktop handler and the
// installation run through the fake elevator. GIO reads the XDG folders once
// per process, so these tests have a program of their own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "l10n/Localizer.h"
#include "app/system/AudioDriver.h"
#include "app/system/Permissions.h"
#include "app/veltrane/AppDelegate.h"
#include "app/veltrane/AppSettings.h"
#include "app/veltrane/MainWindow.h"
#include "app/veltrane/SmallViews.h"
#include "app/veltrane/SystemColors.h"
#include "tests/app/veltrane/ScreenGrantPeers.h"
#include "tests/support/LoopbackHTTP.h"
#include "tests/support/RecorderDesktop.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDirectory.h"

using namespace veltrane::app;
using veltrane::testing::ScopedEnvironment;
namespace fs = std::filesystem;

namespace {

// The application, the recording desktop, the display and the sound server,
// set up once before any GIO or Qt call.
class PermissionsDesktop : public ::testing::Environment {
public:
    void SetUp() override {
        // The recording handler is installed first, before QApplication or any GIO call exists.
        desktop = veltrane::testing::RecorderDesktop::install(folder_.path() / "desktop", true);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        fs::create_directory(folder_.path() / "runtime");
        // The runtime folder is limited to the owner (0700), which Qt's QStandardPaths expects of
        // XDG_RUNTIME_DIR and warns about otherwise.
        fs::permissions(folder_.path() / "runtime", fs::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", (folder_.path() / "runtime").c_str(), 1);
        ::setenv("VELTRANE_RESOURCES", VELTRANE_SHIPPED_RESOURCES, 1);
        ::setenv("VELTRANE_ELEVATE", FAKE_ELEVATOR, 1);
        // The deck the window runs listens on loopback, at a free port (each test's).
        ::setenv("VELTRANE_DECK_LOOPBACK_ONLY", "1", 1);
        ::setenv("LANG", "C.UTF-8", 1);
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) ::unsetenv(name);
        // start() returns an empty string on success and the failure text otherwise, so the
        // assertion prints why the peers did not start.
        const std::string failure = peers_.start();
        ASSERT_EQ(failure, "");
        // QApplication is built only after the environment is set, because it reads the platform
        // and the locale when it is constructed.
        application_ = std::make_unique<QApplication>(argc_, argv_);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void TearDown() override {
        // This is the reverse of SetUp: the application goes before the peers it was reading from.
        application_.reset();
        peers_.stop();
    }

    // The handler is static so that tests can reach its marker file without holding the
    // environment object.
    static inline veltrane::testing::RecorderDesktop desktop;
    static veltrane::testing::PrivatePulseServer& pulse() { return instance->peers_.pulse(); }
    // The constructor sets this when the single environment is registered; pulse() dereferences
    // it.
    static inline PermissionsDesktop* instance = nullptr;
    PermissionsDesktop() { instance = this; }

private:
    veltrane::testing::TempDirectory folder_;
    veltrane::testing::ScreenGrantPeers peers_;
    int argc_ = 1;
    char name_[24] = "test_app_permissions";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> application_;
};

[[maybe_unused]] ::testing::Environment* const permissionsDesktop =
    ::testing::AddGlobalTestEnvironment(new PermissionsDesktop);

// This reads the whole file as bytes. A missing file leaves the stream unopened and gives an empty
// string.
std::string readAll(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class PermissionsWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // Clearing and syncing means each test starts with no stored settings on disk.
        appSettings().clear();
        appSettings().sync();
        veltrane::l10n::Localizer::install(makeAppLocalizer());
        root_ = folder_.path() / "root";
        fs::create_directories(root_ / "dev");
        fs::create_directories(root_ / "etc/pulse/default.pa.d");
        // In this system root, an empty dev/uinput stands for the accessibility grant; the tests
        // remove it to withdraw that grant.
        std::ofstream(root_ / "dev/uinput");
        environment_.set("VELTRANE_SYSTEM_ROOT", root_.string());
        environment_.set("VELTRANE_DECK_PORT", std::to_string(veltrane::testing::freeLoopbackPort()));
        // Without FAKE_ELEVATE_STATUS the fake elevator succeeds. Its log file is what the last
        // test checks to tell whether it ran at all.
        environment_.unset("FAKE_ELEVATE_STATUS");
        environment_.set("FAKE_ELEVATE_LOG", (folder_.path() / "elevated").string());
        // Removing the marker means opened() counts only the links this test caused.
        fs::remove(PermissionsDesktop::desktop.marker);
    }

    std::unique_ptr<AppDelegate> launch() {
        auto delegate = std::make_unique<AppDelegate>();
        // Finishing the launch is what builds the main window that the tests inspect.
        delegate->applicationDidFinishLaunching();
        return delegate;
    }

    // The alert the window opened (the newest one still showing).
    static QMessageBox* alert(MainWindow* window) {
        QMessageBox* shown = nullptr;
        (void)QTest::qWaitFor([&] {
            for (auto* box : window->findChildren<QMessageBox*>())
                if (box->isVisible()) shown = box;
            return shown != nullptr;
        });
        return shown;
    }
    // A button's text as drawn: "&&" shows one "&", a lone "&" marks the
    // mnemonic and does not show.
    static QString shown(const QString& text) {
        QString drawn;
        for (qsizetype i = 0; i < text.size(); ++i) {
            // For example, "Screen && System" draws as "Screen & System" and "&Done" as "Done". A
            // lone "&" at the very end is kept, because there is no next character.
            if (text[i] == QLatin1Char('&') && i + 1 < text.size()) ++i;
            drawn += text[i];
        }
        return drawn;
    }
    static QPushButton* button(QMessageBox* box, const QString& text) {
        for (auto* b : box->buttons())
            if (shown(b->text()) == text) return qobject_cast<QPushButton*>(b);
        return nullptr;
    }
    static QStringList buttonTexts(QMessageBox* box) {
        QStringList texts;
        for (auto* b : box->buttons()) texts << shown(b->text());
        // Sorting lets the expected lists ignore the order of the buttons.
        texts.sort();
        return texts;
    }
    // The links the recording handler was started with, once `count` arrived.
    static std::string opened(int count) {
        std::string text;
        (void)QTest::qWaitFor(
            [&] {
                text = readAll(PermissionsDesktop::desktop.marker);
                // Each opened link adds one line to the marker. After the 20 s wait the text is
                // returned as read even if too few lines arrived, so a failing expectation shows
                // what came.
                return std::count(text.begin(), text.end(), '\n') >= count;
            },
            20000);
        return text;
    }
    static std::string helpLink(const char* anchor) {
        // This is the exact marker line expected: a file URL to the shipped help page with the
        // anchor, plus a newline.
        return "file://" + fs::path(VELTRANE_SHIPPED_RESOURCES).string() + "/Permissions.html#" + anchor + "\n";
    }

    veltrane::testing::TempDirectory folder_;
    ScopedEnvironment environment_;
    fs::path root_;
};

}  // namespace

TEST_F(PermissionsWindow, StateLabelsAndTheStepBadgeFollowTheGrants) {
    struct Case {
        const char* name;
        bool uinput;
        bool pulseAnswers;
        const char* screen;
        const char* accessibility;
        StepBadgeView::Style badge;
    };
    for (auto c : {Case{"both granted", true, true, "Granted", "Granted", StepBadgeView::Style::complete},
                   Case{"no uinput", false, true, "Granted", "Required", StepBadgeView::Style::needsAttention},
                   Case{"no sound server", true, false, "Required", "Granted", StepBadgeView::Style::needsAttention}}) {
        SCOPED_TRACE(c.name);
        // A scoped environment per case, so PULSE_SERVER points at a missing socket only for the
        // case that needs it.
        ScopedEnvironment local;
        if (!c.uinput) fs::remove(root_ / "dev/uinput");
        // With no sound server answering, the screen permission reads "Required", while a missing
        // uinput affects only accessibility.
        if (!c.pulseAnswers) local.set("PULSE_SERVER", "unix:" + (folder_.path() / "nowhere").string());
        auto delegate = launch();
        const auto& views = delegate->window()->views();
        for (auto [label, text] : {std::pair{views.screenPermissionStateLabel, c.screen},
                                   std::pair{views.accessibilityPermissionStateLabel, c.accessibility}}) {
            EXPECT_EQ(label->text().toStdString(), text);
            EXPECT_EQ(label->palette().color(QPalette::WindowText),
                      std::string(text) == "Granted" ? SystemColors::green() : SystemColors::red());
            EXPECT_EQ(label->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);
            EXPECT_GE(label->minimumWidth(), 84);
        }
        EXPECT_EQ(views.permissionStepBadge->style(), c.badge);
        // dev/uinput is recreated so that the next case starts with both grants again.
        std::ofstream(root_ / "dev/uinput");
    }
}

TEST_F(PermissionsWindow, ReviewOffersBothHelpSections) {
    auto delegate = launch();
    MainWindow* window = delegate->window();
    QPushButton* review = nullptr;
    for (auto* b : window->findChildren<QPushButton*>())
        if (b->text() == "Review") review = b;
    ASSERT_TRUE(review);
    review->click();
    QMessageBox* box = alert(window);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), "Grant permissions on this computer");
    EXPECT_EQ(box->informativeText(), "After granting both permissions, quit and reopen Veltrane.");
    EXPECT_EQ(buttonTexts(box), (QStringList{"Accessibility", "Done", "Screen & System Audio Recording"}));
    // An empty mnemonic means no button has a keyboard shortcut, so the "&" in the recording label
    // must be doubled, not left as a mnemonic marker.
    for (auto* b : box->buttons())
        EXPECT_TRUE(QKeySequence::mnemonic(b->text()).isEmpty()) << "no mnemonic in " << b->text().toStdString();
    button(box, "Accessibility")->click();
    // Clicking "Accessibility" should open exactly one link, the help page at the accessibility
    // anchor.
    EXPECT_EQ(opened(1), helpLink(Permissions::kAccessibilityAnchor));
}

TEST_F(PermissionsWindow, EnsurePermissionsNamesWhatIsMissingAndRequestsOnce) {
    auto delegate = launch();
    // With both grants present, the call returns true and opens no alert.
    EXPECT_TRUE(delegate->ensurePermissions()) << "both granted: no alert";
    EXPECT_TRUE(delegate->window()->findChildren<QMessageBox*>().isEmpty());

    fs::remove(root_ / "dev/uinput");
    // The counters are read first so that only this test's requests are compared, not earlier ones
    // in the process.
    const int screenRequests = Permissions::screenCaptureRequests();
    const int accessibilityRequests = Permissions::accessibilityRequests();
    EXPECT_FALSE(delegate->ensurePermissions());
    const auto& views = delegate->window()->views();
    EXPECT_EQ(views.statusLabel->text(),
              "Permission required: Accessibility. Grant access, then press Ctrl+Q and reopen Veltrane.");
    EXPECT_EQ(views.accessibilityPermissionStateLabel->text(), "Required");
    QMessageBox* box = alert(delegate->window());
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), "Veltrane needs a permission on this computer");
    EXPECT_EQ(box->informativeText(),
              "Enable Accessibility for Veltrane as the permissions help page describes. Then quit the app with "
              "Ctrl+Q and reopen it.");
    EXPECT_EQ(buttonTexts(box), (QStringList{"Not Now", "Open Permissions Help"}));
    EXPECT_EQ(Permissions::accessibilityRequests(), accessibilityRequests + 1);
    // The screen permission is granted, so it is not requested.
    EXPECT_EQ(Permissions::screenCaptureRequests(), screenRequests);
    // Only accessibility is missing, yet the recording section opens first.
    button(box, "Open Permissions Help")->click();
    EXPECT_EQ(opened(1), helpLink(Permissions::kScreenCaptureAnchor));

    // Again: the alert, but no second request.
    EXPECT_FALSE(delegate->ensurePermissions());
    box = alert(delegate->window());
    ASSERT_TRUE(box);
    button(box, "Not Now")->click();
    // The alert shows again, but the request count does not rise.
    EXPECT_EQ(Permissions::accessibilityRequests(), accessibilityRequests + 1);

    // Both missing: named in order, joined.
    ScopedEnvironment local;
    // Pointing PULSE_SERVER at a missing socket withdraws the screen grant as well. The scoped
    // environment restores it when the test ends.
    local.set("PULSE_SERVER", "unix:" + (folder_.path() / "nowhere").string());
    EXPECT_FALSE(delegate->ensurePermissions());
    EXPECT_EQ(views.statusLabel->text(),
              "Permission required: Screen & System Audio Recording, Accessibility. "
              "Grant access, then press Ctrl+Q and reopen Veltrane.");
    box = alert(delegate->window());
    ASSERT_TRUE(box);
    EXPECT_EQ(box->informativeText(),
              "Enable Screen & System Audio Recording and Accessibility for Veltrane as the permissions help page "
              "describes. Then quit the app with Ctrl+Q and reopen it.");
    // Requests happen only on the first failing call of a launch, so the screen permission that
    // goes missing later is never requested.
    EXPECT_EQ(Permissions::screenCaptureRequests(), screenRequests) << "requested once per launch only";
}

TEST_F(PermissionsWindow, InstallingTheAudioDriver) {
    auto delegate = launch();
    const auto& views = delegate->window()->views();
    EXPECT_EQ(views.audioDriverButton->text(), "Install Audio Driver");

    // A dismissed elevation: the reason, the button back and its title kept.
    environment_.set("FAKE_ELEVATE_STATUS", "126");
    environment_.set("FAKE_ELEVATE_TEXT", "Request dismissed");
    views.audioDriverButton->click();
    EXPECT_EQ(views.statusLabel->text(), "Installing the Veltrane microphone driver…");
    EXPECT_FALSE(views.audioDriverButton->isEnabled());
    // The button is disabled while the installation runs, so its becoming enabled again marks the
    // end of the attempt.
    ASSERT_TRUE(QTest::qWaitFor([&] { return views.audioDriverButton->isEnabled(); }, 60000));
    EXPECT_EQ(views.statusLabel->text(), "Audio driver installation did not finish: Request dismissed");
    EXPECT_EQ(views.audioDriverButton->text(), "Install Audio Driver");

    environment_.unset("FAKE_ELEVATE_STATUS");
    views.audioDriverButton->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return views.audioDriverButton->isEnabled(); }, 60000));
    EXPECT_EQ(views.statusLabel->text(), "Orrisfold Audio installed. Select it as a microphone when needed.");
    EXPECT_EQ(views.audioDriverButton->text(), "Reinstall Audio Driver");
    // On success, the installed file is byte-for-byte the shipped resource, and the private sound
    // server lists the new source.
    EXPECT_EQ(readAll(AudioDriver::destination()),
              readAll(fs::path(VELTRANE_SHIPPED_RESOURCES) / AudioDriver::kResourceName));
    EXPECT_NE(PermissionsDesktop::pulse().pactl({"list", "short", "sources"}).stdout.find(AudioDriver::kSourceName),
              std::string::npos);
    // The next launch knows it is installed.
    EXPECT_EQ(launch()->window()->views().audioDriverButton->text(), "Reinstall Audio Driver");
}

// The window may go while the installation runs (the delegate ends): its
// answer then finds no window and touches nothing.
TEST_F(PermissionsWindow, AnInstallationThatOutlivesTheWindowAnswersNothing) {
    // An elevator that waits for the test's word, then declines.
    const fs::path gate = folder_.path() / "gate";
    // This script creates "asked", polls every 0.02 s until "go" exists, then exits 1. That lets
    // the test decide when the elevation ends.
    std::ofstream(gate) << "#!/bin/sh\n: > '" << (folder_.path() / "asked").string() << "'\nwhile [ ! -e '"
                        << (folder_.path() / "go").string() << "' ]; do sleep 0.02; done\nexit 1\n";
    fs::permissions(gate, fs::perms::owner_all);
    environment_.set("VELTRANE_ELEVATE", gate.string());
    // A thread that ends while it is looked at reads as an error (ESRCH): not that one.
    const auto installing = [] {
        std::error_code ended;
        // Each thread of this process has a "comm" file holding its name plus a newline. A thread
        // whose file cannot be opened is skipped.
        for (const auto& task : fs::directory_iterator("/proc/self/task", ended)) {
            char name[32] = {};
            const int fd = ::open((task.path() / "comm").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            const ssize_t got = ::read(fd, name, sizeof name - 1);
            ::close(fd);
            if (got > 0 && std::string_view(name, static_cast<std::size_t>(got)) == "audio.install\n") return true;
        }
        return false;
    };
    auto delegate = launch();
    delegate->installAudioDriver();
    // Waiting for "asked" means the delegate is destroyed while the elevator is still running.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(folder_.path() / "asked"); }, 60000));
    delegate.reset();
    // "go" is released only after the window is gone, so the installation's answer arrives with no
    // window left.
    std::ofstream(folder_.path() / "go");
    // The installation's thread has posted its answer once it is gone.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !installing(); }, 60000));
    // This delivers the answer the thread posted. The elevator exited 1, so a new launch should
    // still offer "Install Audio Driver".
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(launch()->window()->views().audioDriverButton->text(), "Install Audio Driver");
}

TEST_F(PermissionsWindow, AMissingDriverResourceRunsNothing) {
    veltrane::testing::TempDirectory empty;
    // An empty resource folder means the driver file cannot be found.
    environment_.set("VELTRANE_RESOURCES", empty.path().string());
    auto delegate = launch();
    const auto& views = delegate->window()->views();
    views.audioDriverButton->click();
    // This check happens at once on the click: the status shows the missing file and the button
    // stays enabled.
    EXPECT_EQ(views.statusLabel->text(), "The Veltrane audio driver is missing from this app.");
    EXPECT_TRUE(views.audioDriverButton->isEnabled());
    // No elevator log file proves the elevator was never started.
    EXPECT_FALSE(fs::exists(folder_.path() / "elevated")) << "the elevator was started";
}
