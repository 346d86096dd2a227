// The window code in process, on Qt's offscreen platform: glass, badges,
// pages, the language rebuild, the setup guide, the main-queue waker and the
// single-instance lock.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QLocalSocket>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QShortcut>
#include <QSignalSpy>
#include <QTest>

#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "app/veltrane/AppDelegate.h"
#include "app/veltrane/AppSettings.h"
#include "app/veltrane/DisplayOptions.h"
#include "app/veltrane/GlassAppearance.h"
#include "app/veltrane/GlassSurfaceView.h"
#include "app/veltrane/MainQueueWaker.h"
#include "app/veltrane/MainWindow.h"
#include "app/veltrane/SingleInstance.h"
#include "app/veltrane/SmallViews.h"
#include "app/veltrane/SystemColors.h"
#include "l10n/Localizer.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/process/Shell.h"
#include "tests/support/LoopbackHTTP.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/DiskFaults.h"
#include "tests/support/StandardErrorCapture.h"
#include "tests/support/TempDirectory.h"

using namespace veltrane::app;

namespace {

// One application for the process, on the offscreen platform, with its
// settings and runtime folders in temporary folders (set before first use).
// It ends before main returns: Qt's font caches go with the application, and
// a QApplication left to static destruction leaks them.
class OffscreenApplication : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
        ::setenv("VELTRANE_RESOURCES", VELTRANE_SHIPPED_RESOURCES, 1);
        ::setenv("LANG", "C.UTF-8", 1);
        // Every launch hosts a deck: on loopback, with the Fake adapters and
        // its data in a temporary folder; the port is each test's own.
        ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
        ::setenv("VELTRANE_FAKE_ADAPTERS", "1", 1);
        ::setenv("VELTRANE_DECK_LOOPBACK_ONLY", "1", 1);
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) ::unsetenv(name);
        application_ = std::make_unique<QApplication>(argc_, argv_);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void TearDown() override { application_.reset(); }

private:
    veltrane::testing::TempDirectory config_;
    veltrane::testing::TempDirectory runtime_;
    veltrane::testing::TempDirectory data_;
    int argc_ = 1;
    char name_[16] = "test_app_window";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> application_;
};

[[maybe_unused]] ::testing::Environment* const offscreenApplication =
    ::testing::AddGlobalTestEnvironment(new OffscreenApplication);

class OffscreenWindow : public ::testing::Test {
protected:
    void SetUp() override {
        appSettings().clear();
        appSettings().sync();
        // Reads the (now absent) language setting afresh.
        veltrane::l10n::Localizer::install(makeAppLocalizer());
        // No fades unless a test asks for them; the offscreen desktop has no wishes.
        DisplayOptions::override(true, false);
        ::setenv("VELTRANE_DECK_PORT", std::to_string(veltrane::testing::freeLoopbackPort()).c_str(), 1);
    }
    void TearDown() override { DisplayOptions::override(std::nullopt, std::nullopt); }

    // Runs the event loop until `condition` holds; false when it never does.
    template <class Condition>
    static bool eventuallyOnLoop(Condition condition) {
        return QTest::qWaitFor(condition, 30000);
    }
};

}  // namespace

TEST_F(OffscreenWindow, GlassIntensityDefaultsAndIsClamped) {
    struct Case {
        const char* name;
        QVariant stored;  // invalid: nothing stored
        double expected;
    };
    const std::vector<Case> cases = {
        {"nothing stored", QVariant(), 0.65},
        {"above one", 1.7, 1.0},
        {"below zero", -0.2, 0.0},
        {"inside", 0.3, 0.3},
        {"not a number", QStringLiteral("bright"), 0.65},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        appSettings().remove(QLatin1String(GlassAppearance::kIntensityKey));
        if (c.stored.isValid()) appSettings().setValue(QLatin1String(GlassAppearance::kIntensityKey), c.stored);
        EXPECT_DOUBLE_EQ(GlassAppearance::intensity(), c.expected);
    }

    QSignalSpy changes(&GlassAppearance::notifier(), &GlassAppearance::didChange);
    GlassAppearance::setIntensity(4.0);
    EXPECT_EQ(changes.count(), 1);
    EXPECT_DOUBLE_EQ(GlassAppearance::intensity(), 1.0);
    appSettings().sync();
    std::ifstream file(settingsFilePath().toStdString());
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    EXPECT_NE(text.find("[General]"), std::string::npos) << text;
    EXPECT_NE(text.find("veltraneGlassIntensity=1"), std::string::npos) << text;
}

TEST_F(OffscreenWindow, GlassCardShowsTheIntensityUnlessTransparencyIsReduced) {
    GlassSurfaceView card(new QLabel(QStringLiteral("x")), 18, QMargins(16, 12, 16, 12));
    card.resize(240, 120);
    GlassAppearance::setIntensity(0.0);
    const QImage clear0 = card.grab().toImage();
    GlassAppearance::setIntensity(1.0);
    const QImage clear1 = card.grab().toImage();
    EXPECT_NE(clear0, clear1) << "the host's tint follows the intensity";
    const QColor window = card.palette().color(QPalette::Window);
    EXPECT_EQ(QColor(clear0.pixel(clear0.width() / 2, 6)).rgb(), window.rgb()) << "intensity 0 is the window colour";

    DisplayOptions::override(true, true);
    card.updateSurface();
    const QImage opaque1 = card.grab().toImage();
    GlassAppearance::setIntensity(0.0);
    const QImage opaque0 = card.grab().toImage();
    EXPECT_EQ(opaque0, opaque1) << "the intensity no longer counts";
    EXPECT_EQ(card.hostColor().alpha(), 255);
    EXPECT_EQ(QColor(opaque1.pixel(opaque1.width() / 2, 6)).rgb(), window.rgb());
}

TEST_F(OffscreenWindow, GlassFadesOnlyWithoutReducedMotion) {
    GlassSurfaceView card(new QLabel, 18, QMargins());
    card.resize(100, 60);
    GlassAppearance::setIntensity(0.0);
    DisplayOptions::override(false, false);
    GlassAppearance::setIntensity(1.0);
    EXPECT_EQ(card.hostColor().alpha(), 0);
    // The fade runs on the event loop and ends at the new colour.
    const QImage before = card.grab().toImage();
    EXPECT_TRUE(eventuallyOnLoop([&] { return card.grab().toImage() != before; }));
}

TEST_F(OffscreenWindow, CentredCellRectangles) {
    struct Case {
        const char* name;
        QRect inherited;
        int textHeight;
        QRect expected;
    };
    const std::vector<Case> cases = {
        {"spare room split", QRect(0, 0, 80, 22), 14, QRect(0, 4, 80, 14)},
        {"odd spare", QRect(5, 10, 80, 21), 14, QRect(5, 13, 80, 14)},
        {"text as tall", QRect(0, 0, 80, 14), 14, QRect(0, 0, 80, 14)},
        {"text taller keeps the rectangle", QRect(0, 0, 80, 10), 14, QRect(0, 0, 80, 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VerticallyCenteredTextFieldCell::drawingRect(c.inherited, c.textHeight), c.expected);
    }
}

TEST_F(OffscreenWindow, BuildsTheMirroringPageAndSwitchesPages) {
    AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    MainWindow* window = delegate.window();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowTitle(), "Veltrane");
    const MainWindowViews& views = window->views();
    EXPECT_EQ(views.startButton->text(), "Start Streaming");
    // The virtual screen is idle at launch: Start creates it, Refresh has nothing to list.
    EXPECT_TRUE(views.startButton->isEnabled());
    EXPECT_FALSE(views.refreshButton->isEnabled());
    EXPECT_EQ(views.statusLabel->text(), "Ready. Click Start Streaming to create the virtual screen.");
    EXPECT_FALSE(views.stopButton->isEnabled());
    EXPECT_FALSE(views.usbButton->isEnabled());
    EXPECT_EQ(views.portField->text(), "5901");
    EXPECT_EQ(views.fpsPopup->currentText(), "60");
    EXPECT_EQ(views.qualityPopup->currentText(), "2 — Retina");
    // The launch issued the first code.
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^[0-9]{3} [0-9]{3}$")).match(views.sharedCodeLabel->text()).hasMatch())
        << views.sharedCodeLabel->text().toStdString();
    EXPECT_TRUE(views.sharedStatusLabel->text().startsWith(QStringLiteral("Pair once for both modes")));
    EXPECT_TRUE(views.returnKey->isEnabled());

    views.fpsPopup->setCurrentIndex(1);
    views.portField->setText(QStringLiteral("6100"));
    delegate.showControlDeck();
    EXPECT_TRUE(views.mirroringModeView->isHidden());
    EXPECT_FALSE(views.controlModeView->isHidden());
    EXPECT_EQ(views.homeButton->text(), "Back to Screen Mirroring");
    EXPECT_FALSE(views.returnKey->isEnabled()) << "Return does nothing on the Control Deck page";
    views.homeButton->click();
    EXPECT_TRUE(delegate.state().showingMirroring);
    EXPECT_FALSE(views.mirroringModeView->isHidden());
    EXPECT_EQ(views.fpsPopup->currentText(), "20");
    EXPECT_EQ(views.portField->text(), "6100");

    // Closing hides; a knock from a second start shows the same window again.
    window->close();
    EXPECT_FALSE(window->isVisible());
    delegate.applicationShouldHandleReopen();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(delegate.window(), window);
}

// Start Streaming's bezel is the accent colour whether or not it can be
// clicked, as drawn.
TEST_F(OffscreenWindow, StartStreamingCarriesTheAccentColourInBothStates) {
    AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    QPushButton* start = delegate.window()->views().startButton;
    const QColor accent = start->palette().color(QPalette::Active, QPalette::Highlight);
    ASSERT_GT(accent.hsvSaturationF(), 0.3) << "the accent is a colour, not a grey";
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "enabled" : "disabled");
        start->setEnabled(enabled);
        const QImage image = start->grab().toImage();
        // Inside the bezel, right of the title, clear of its edge.
        const QColor seen = image.pixelColor(image.width() - 10, image.height() / 2);
        EXPECT_GT(seen.hsvSaturationF(), 0.3) << seen.name().toStdString();
        EXPECT_NEAR(seen.hsvHueF(), accent.hsvHueF(), 0.05) << seen.name().toStdString();
    }
}

// The sender log is at least 72 high, takes the height the window gains,
// and is drawn in the secondary text colour.
TEST_F(OffscreenWindow, TheSenderLogGrowsWithTheWindowInTheSecondaryColour) {
    AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    MainWindow* window = delegate.window();
    window->toggleLog();
    QPlainTextEdit* log = window->views().logTextView;
    EXPECT_GE(log->minimumHeight(), 72);
    EXPECT_EQ(log->sizeHint().height(), 150);
    EXPECT_EQ(log->palette().color(QPalette::Active, QPalette::Text),
              log->palette().color(QPalette::Active, QPalette::PlaceholderText));
    window->resize(1180, 1500);
    int before = 0;
    ASSERT_TRUE(eventuallyOnLoop([&] {
        before = log->height();
        return log->isVisible() && before >= 72;
    }));
    window->resize(1180, 1900);
    EXPECT_TRUE(eventuallyOnLoop([&] { return log->height() >= before + 300; })) << before << " then " << log->height();
}

// The pairing code's digits are of one width, so the code does not shift
// as it changes. Measured in the label's own font (its size and weight), as
// drawn: the font database's pitch flag is false for monospaced families
// whose other glyphs vary (Noto Sans Mono), while their digits are equal.
TEST_F(OffscreenWindow, ThePairingCodeHasDigitsOfEqualWidth) {
    AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    const QLabel* code = delegate.window()->views().sharedCodeLabel;
    const QFontMetricsF metrics(code->font());
    SCOPED_TRACE(QFontInfo(code->font()).family().toStdString());
    const qreal zero = metrics.horizontalAdvance(QLatin1Char('0'));
    ASSERT_GT(zero, 0);
    for (char digit = '1'; digit <= '9'; ++digit)
        EXPECT_EQ(metrics.horizontalAdvance(QLatin1Char(digit)), zero) << digit;
    // Whole codes too, as shown ("474 566"): no pair of digits is kerned.
    const QString shown = code->text();
    ASSERT_TRUE(shown.contains(QRegularExpression("^[0-9]{3} [0-9]{3}$"))) << shown.toStdString();
    for (const QString& text : {shown, QStringLiteral("012 345"), QStringLiteral("678 910")}) {
        QString zeros = text;
        zeros.replace(QRegularExpression("[0-9]"), QStringLiteral("0"));
        EXPECT_EQ(metrics.horizontalAdvance(text), metrics.horizontalAdvance(zeros)) << text.toStdString();
    }
}

TEST_F(OffscreenWindow, StatusBadgeColourSetsTheVirtualScreenStep) {
    AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    MainWindow* window = delegate.window();
    const auto& views = window->views();
    using Style = StepBadgeView::Style;
    EXPECT_EQ(views.virtualStepBadge->style(), Style::upcoming);
    struct Case {
        const char* name;
        QColor color;
        Style style;
    };
    const std::vector<Case> cases = {
        {"green", SystemColors::green(), Style::complete},   {"red", SystemColors::red(), Style::needsAttention},
        {"orange", SystemColors::orange(), Style::upcoming}, {"green again", SystemColors::green(), Style::complete},
        {"grey", QColor(Qt::gray), Style::upcoming},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        window->setStatusBadge(views.virtualDisplayStateLabel, QStringLiteral("x"), c.color);
        EXPECT_EQ(views.virtualStepBadge->style(), c.style);
        EXPECT_EQ(views.virtualDisplayStateLabel->badgeColor(), c.color);
    }
}

TEST_F(OffscreenWindow, LanguageChangeRebuildsInPlace) {
    AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    MainWindow* window = delegate.window();
    window->toggleLog();
    window->views().logTextView->setPlainText(QStringLiteral("line one\nline two"));
    delegate.showControlDeck();
    window->setGeometry(QRect(40, 50, 1200, 820));
    const QRect frame = window->geometry();
    EXPECT_EQ(window->views().languagePopup->currentIndex(), 0);

    window->views().languagePopup->setCurrentIndex(2);
    emit window->views().languagePopup->activated(2);
    ASSERT_TRUE(
        eventuallyOnLoop([&] { return window->views().homeButton->text() == QString::fromUtf8("返回屏幕镜像"); }));
    const auto& views = window->views();
    EXPECT_EQ(delegate.window(), window);
    EXPECT_EQ(window->geometry(), frame);
    EXPECT_FALSE(views.logTextView->isHidden());
    EXPECT_EQ(views.logTextView->toPlainText(), "line one\nline two");
    EXPECT_TRUE(views.mirroringModeView->isHidden()) << "the page shown carries over";
    EXPECT_EQ(views.startButton->text(), QString::fromUtf8("开始串流"));
    EXPECT_EQ(views.languagePopup->currentIndex(), 2);
    EXPECT_EQ(views.logDisclosureButton->accessibleDescription(), QString::fromUtf8("隐藏发送端日志"));
    // The card's status line speaks the new language too.
    const std::string pairing = veltrane::l10n::L("Pair once for both modes • Approve on this Mac");
    EXPECT_NE(pairing, "Pair once for both modes • Approve on this Mac") << "the table translates it";
    EXPECT_TRUE(views.sharedStatusLabel->text().startsWith(QString::fromStdString(pairing)))
        << views.sharedStatusLabel->text().toStdString();
    const QList<QAction*> menus = window->menuBar()->actions();
    ASSERT_EQ(menus.size(), 1);
    EXPECT_EQ(menus[0]->text(), "Veltrane");
    EXPECT_EQ(menus[0]->menu()->actions().first()->text(), QString::fromUtf8("关于 Veltrane"));
    EXPECT_TRUE(eventuallyOnLoop([&] {
        return window->menuBar()->findChildren<QMenu*>(Qt::FindDirectChildrenOnly).size() == 1;
    })) << "the old menu goes";
    appSettings().sync();
    EXPECT_EQ(QSettings(settingsFilePath(), QSettings::IniFormat).value("language").toString(), "zh-Hans");

    // English again: the same window, English texts.
    emit window->views().languagePopup->activated(1);
    ASSERT_TRUE(eventuallyOnLoop([&] { return window->views().homeButton->text() == "Back to Screen Mirroring"; }));
    EXPECT_EQ(appSettings().value("language").toString(), "en");
}

// A save that fails is said once per reason on standard error and in the
// window's status, also after the language rebuild; the change holds for the
// run, and the next save that succeeds writes it and says so.
TEST_F(OffscreenWindow, ASettingThatCannotBeSavedIsSaidAndHoldsForTheRun) {
    namespace fs = std::filesystem;
    AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    GlassAppearance::setIntensity(0.4);
    appSettings().sync();
    const fs::path file = settingsFilePath().toStdString();
    const fs::path folder = file.parent_path();
    ASSERT_TRUE(fs::is_regular_file(file));
    auto mountOver = [&](unsigned long flags, const char* options) {
        if (::mount("tmpfs", folder.c_str(), "tmpfs", flags, options) != 0)
            return std::string("cannot mount a tmpfs here (") + std::strerror(errno) + ")";
        return std::string();
    };
    auto unmount = [&] { ASSERT_EQ(::umount2(folder.c_str(), 0), 0) << std::strerror(errno); };
    struct Case {
        const char* name;
        std::function<std::string()> fail;  // an empty answer, or why the case cannot be made here
        std::function<void()> heal;
        std::string reason;
    };
    // The case without a mount first: it runs where mounting is refused.
    const Case cases[] = {
        {"a folder in the file's place",
         [&] {
             fs::rename(file, folder / "kept");
             fs::create_directories(file / "inside");
             return std::string();
         },
         [&] {
             fs::remove_all(file);
             fs::rename(folder / "kept", file);
         },
         "Is a directory"},
        {"a read-only file system", [&] { return mountOver(MS_RDONLY, "size=64k"); }, unmount,
         "Read-only file system"},
        {"a full disk",
         [&] {
             std::string refused = mountOver(0, "size=64k");
             if (refused.empty()) veltrane::testing::fillDisk(folder);
             return refused;
         },
         unmount, "No space left on device"},
    };
    const std::string prefix = "veltrane: could not save " + file.string() + ": ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MainWindow* window = delegate.window();
        // English, in a window built anew.
        QComboBox* popup = window->views().languagePopup;
        popup->setCurrentIndex(1);
        emit popup->activated(1);
        ASSERT_TRUE(eventuallyOnLoop([&] { return delegate.window()->views().languagePopup != popup; }));
        veltrane::testing::StandardErrorCapture errors;
        if (const std::string refused = c.fail(); !refused.empty()) GTEST_SKIP() << refused;

        window->views().glassSlider->setValue(80);
        window->views().glassSlider->setValue(85);
        EXPECT_DOUBLE_EQ(GlassAppearance::intensity(), 0.85) << "the change holds for this run";
        EXPECT_EQ(window->views().statusLabel->text().toStdString(),
                  "This change will not be kept after Veltrane quits: " + c.reason);
        const auto said = errors.linesWith("could not save");
        ASSERT_EQ(said.size(), 1u) << "once per reason";
        EXPECT_EQ(said[0], prefix + c.reason + "; the change lasts only until Veltrane quits");

        // The language changes the window at once, and the rebuilt window says it too.
        popup = window->views().languagePopup;
        popup->setCurrentIndex(2);
        emit popup->activated(2);
        ASSERT_TRUE(eventuallyOnLoop([&] { return delegate.window()->views().languagePopup != popup; }));
        EXPECT_EQ(delegate.window()->views().statusLabel->text(),
                  QString::fromUtf8("此更改在 Veltrane 退出后不会保留：") + QString::fromStdString(c.reason));
        EXPECT_EQ(errors.linesWith("could not save").size(), 1u);

        c.heal();
        delegate.window()->views().glassSlider->setValue(30);
        EXPECT_EQ(errors.linesWith("veltrane: saved " + file.string() + " again").size(), 1u);
        const QSettings written(settingsFilePath(), QSettings::IniFormat);
        EXPECT_EQ(written.value("language").toString(), "zh-Hans");
        EXPECT_DOUBLE_EQ(written.value(GlassAppearance::kIntensityKey).toDouble(), 0.3);
    }
}

TEST_F(OffscreenWindow, RevealsAtOnceWithReducedMotion) {
    AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    const auto& views = delegate.window()->views();
    delegate.showControlDeck();
    EXPECT_EQ(views.controlModeView->graphicsEffect(), nullptr);
    DisplayOptions::override(false, false);
    delegate.showMirroring();
    auto* fade = qobject_cast<QGraphicsOpacityEffect*>(views.mirroringModeView->graphicsEffect());
    ASSERT_TRUE(fade);
    EXPECT_NEAR(fade->opacity(), 0.86, 0.05);
    // Dropped once the fade is over.
    EXPECT_TRUE(eventuallyOnLoop([&] { return views.mirroringModeView->graphicsEffect() == nullptr; }));
}

TEST_F(OffscreenWindow, SetupGuideShowsTheGuideText) {
    AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    delegate.window()->showSetupGuide();
    QMessageBox* guide = nullptr;
    ASSERT_TRUE(eventuallyOnLoop([&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) guide = box;
        return guide != nullptr;
    }));
    EXPECT_EQ(guide->text(), "Set up Veltrane");
    EXPECT_NE(guide->informativeText(), "setup_guide_body");
    EXPECT_TRUE(guide->informativeText().contains(QStringLiteral("Start Streaming")));
    ASSERT_EQ(guide->buttons().size(), 1);
    EXPECT_EQ(guide->buttons()[0]->text(), "Done");
    guide->buttons()[0]->click();
}

TEST_F(OffscreenWindow, MainQueueWorkRunsOnTheEventLoop) {
    installMainQueueWaker(qApp);
    std::thread::id ranOn;
    int runs = 0;
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i)
            veltrane::dispatch::MainQueue::shared().async([&] {
                ranOn = std::this_thread::get_id();
                ++runs;
            });
    });
    worker.join();
    EXPECT_TRUE(eventuallyOnLoop([&] { return runs == 3; }));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(OffscreenWindow, OneInstanceAndAKnock) {
    SingleInstance first(QStringLiteral("test.instance"));
    // A socket file left by a copy that died is replaced.
    { std::ofstream(first.socketPath().toStdString()) << "stale"; }
    QString error;
    ASSERT_EQ(first.acquireOrActivate(error), SingleInstance::Outcome::first) << error.toStdString();
    QSignalSpy knocks(&first, &SingleInstance::activationRequested);

    SingleInstance second(QStringLiteral("test.instance"));
    EXPECT_EQ(second.acquireOrActivate(error), SingleInstance::Outcome::activatedOther) << error.toStdString();
    EXPECT_TRUE(eventuallyOnLoop([&] { return knocks.count() == 1; }));

    // Anything else on the socket is no knock.
    QLocalSocket stranger;
    stranger.connectToServer(first.socketPath());
    ASSERT_TRUE(stranger.waitForConnected(5000));
    stranger.write("hello\n");
    ASSERT_TRUE(stranger.waitForBytesWritten(5000));
    SingleInstance third(QStringLiteral("test.instance"));
    EXPECT_EQ(third.acquireOrActivate(error), SingleInstance::Outcome::activatedOther);
    EXPECT_TRUE(eventuallyOnLoop([&] { return knocks.count() == 2; }));
}

namespace {

// The USB button against tools/fake-adb: a tablet "S" with the app installed;
// `held` names a call that waits until the file `release` exists.
class UsbWindow : public OffscreenWindow {
protected:
    void SetUp() override {
        OffscreenWindow::SetUp();
        environment_.set("VELTRANE_ADB", FAKE_ADB);
        environment_.set("FAKE_ADB_STATE", (folder_.path() / "state.json").string());
        environment_.set("FAKE_ADB_LOG", (folder_.path() / "calls.log").string());
        environment_.set("VELTRANE_INFO_FILE", (folder_.path() / "Info.json").string());
        std::ofstream(folder_.path() / "Info.json") << "{}";
        installMainQueueWaker(qApp);
    }
    void writeTablet(const std::string& held) {
        std::ofstream(folder_.path() / "state.json")
            << R"({"devices": [["S", "device"], ["U", "unauthorized"]], "installed": {"S": ["com.marlowfen.app"]},)"
            << R"( "holds": [{"command": ")" << held << R"(", "until": ")" << release().string() << R"("}]})";
    }
    std::filesystem::path release() const { return folder_.path() / "release"; }
    std::string calls() const {
        std::ifstream file(folder_.path() / "calls.log");
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    veltrane::testing::TempDirectory folder_;
    veltrane::testing::ScopedEnvironment environment_;
};

constexpr const char* kUsbLaunched = "USB setup launched the Veltrane at 127.0.0.1; confirm the tablet stream.";

}  // namespace

TEST_F(UsbWindow, TheButtonFollowsTheSenderAndTheClickChecksFirst) {
    AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    const MainWindowViews& views = delegate.window()->views();
    EXPECT_FALSE(views.usbButton->isEnabled());
    delegate.setRunning(true);
    EXPECT_TRUE(views.usbButton->isEnabled());

    writeTablet("none");
    views.portField->setText("5902");
    views.usbButton->click();
    EXPECT_EQ(views.statusLabel->text(), "Start streaming on port 5901 before connecting USB.");
    EXPECT_TRUE(views.usbButton->isEnabled());

    veltrane::testing::TempDirectory emptyPath;
    environment_.unset("VELTRANE_ADB");
    environment_.set("PATH", emptyPath.path().string());
    views.portField->setText("5901");
    views.usbButton->click();
    EXPECT_EQ(views.statusLabel->text(), "ADB was not found. Install Android platform-tools first.");
    EXPECT_TRUE(views.usbButton->isEnabled());
    EXPECT_EQ(calls(), "");  // adb was never run

    delegate.setRunning(false);
    EXPECT_FALSE(views.usbButton->isEnabled());
}

TEST_F(UsbWindow, TheSetupRunsOffTheMainThreadWithTheButtonDisabled) {
    AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    const MainWindowViews& views = delegate.window()->views();
    delegate.setRunning(true);
    // The first call waits for the test: the click must have returned, and
    // the window must show the setup under way.
    writeTablet("devices");
    views.usbButton->click();
    EXPECT_EQ(views.statusLabel->text(), "Connecting the tablet over USB…");
    EXPECT_FALSE(views.usbButton->isEnabled());
    EXPECT_TRUE(eventuallyOnLoop([&] { return calls() == "devices\n"; }));
    // A sender that starts again meanwhile does not free the button early,
    // and a second click starts nothing.
    delegate.updateUsbButton();
    EXPECT_FALSE(views.usbButton->isEnabled());
    delegate.connectUSB();
    EXPECT_EQ(views.statusLabel->text(), "Connecting the tablet over USB…");
    std::ofstream(release()) << "";
    EXPECT_TRUE(eventuallyOnLoop([&] { return views.statusLabel->text() == kUsbLaunched; }));
    EXPECT_TRUE(views.usbButton->isEnabled());
    const std::string log = calls();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 9) << log;
}

TEST_F(UsbWindow, TheResultReachesARebuiltWindow) {
    AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    delegate.setRunning(true);
    writeTablet("shell pidof com.marlowfen.app");
    QPushButton* clicked = delegate.window()->views().usbButton;
    clicked->click();
    EXPECT_TRUE(eventuallyOnLoop([&] { return calls().find("pidof") != std::string::npos; }));
    // The sender stopped and the language changed while adb worked.
    delegate.setRunning(false);
    delegate.changeLanguage(1);
    EXPECT_TRUE(eventuallyOnLoop([&] { return delegate.window()->views().usbButton != clicked; }));
    std::ofstream(release()) << "";
    const MainWindowViews& views = delegate.window()->views();
    EXPECT_TRUE(eventuallyOnLoop([&] { return views.statusLabel->text() == kUsbLaunched; }));
    // No sender: the button stays off after the result.
    EXPECT_FALSE(views.usbButton->isEnabled());
    EXPECT_FALSE(delegate.usbSetupRunning());
}

// Debian's adb, its server on a private port and no device attached: the
// click reads the real program's output, the server's start notes included.
TEST_F(UsbWindow, DebiansAdbWithoutADeviceGivesTheDeviceMessage) {
    environment_.set("VELTRANE_ADB", "/usr/bin/adb");
    environment_.set("ANDROID_ADB_SERVER_PORT", std::to_string(veltrane::testing::freeLoopbackPort()));
    environment_.set("HOME", folder_.path().string());
    AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    const MainWindowViews& views = delegate.window()->views();
    delegate.setRunning(true);
    views.usbButton->click();
    EXPECT_TRUE(eventuallyOnLoop([&] {
        return views.statusLabel->text() ==
               "Connect exactly one authorized Android device, then use its existing LAN connection.";
    })) << views.statusLabel->text().toStdString();
    EXPECT_TRUE(views.usbButton->isEnabled());
    // The server the click started, on the test's port.
    EXPECT_EQ(veltrane::process::runExecutable("/usr/bin/adb", {"kill-server"}, std::chrono::seconds(60)).status, 0);
}
