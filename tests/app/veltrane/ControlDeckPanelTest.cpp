// The Control Deck inside the application, in process on the offscreen
// platform: a real deck (Fake adapters, loopback) reached with curl and a
// python3-websockets tablet while the test answers the panel's dialogs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QHostAddress>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>

#include "l10n/Localizer.h"
#include "app/veltrane/AppDelegate.h"
#include "app/veltrane/AppSettings.h"
#include "app/veltrane/DeckPanelModel.h"
#include "app/veltrane/DisplayOptions.h"
#include "app/veltrane/MainQueueWaker.h"
#include "app/veltrane/MainWindow.h"
#include "platform/dispatch/MainQueue.h"
#include "tests/app/veltrane/DeckPeers.h"
#include "tests/support/LoopbackHTTP.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDirectory.h"

using namespace veltrane::app;
using nlohmann::json;
using veltrane::testing::curl;
using veltrane::testing::digitsOf;
using veltrane::testing::requestPairing;
using veltrane::testing::SocketPeer;

namespace {

// This is the panel's text for "no code", held as a std::string so it compares directly with label
// text.
const std::string kNoCodeText = ControlDeckPanel::kNoCode;

TEST(DeckPanelModel, ShowsTheCodeInTwoGroupsAndTheFirstNetworkHost) {
    // Six digits are split into two groups of three; any other length is shown unchanged.
    EXPECT_EQ(deckpanel::shownCode("123456"), "123 456");
    EXPECT_EQ(deckpanel::shownCode("12345"), "12345");
    struct Case {
        const char* name;
        std::vector<std::string> urls;
        const char* host;
    };
    const std::vector<Case> cases = {
        {"loopback only", {"http://127.0.0.1:8742/"}, "127.0.0.1"},
        {"none", {}, "127.0.0.1"},
        {"first network address",
         {"http://127.0.0.1:8742/", "http://10.0.0.7:8742/", "http://10.0.0.8:8742/"},
         "10.0.0.7"},
        {"an entry without a host", {"http://127.0.0.1:8742/", "http://:8742/"}, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(deckpanel::pairingHost(c.urls), c.host);
    }
}

TEST(DeckPanelModel, ClipboardHistoryNeedsBothBoxesAndOtherSettingsStay) {
    veltrane::deck::DeckSettings current;
    current.deviceName = "Desk";
    current.port = 9000;
    struct Case {
        const char* name;
        std::array<bool, 6> boxes;
        bool clipboard;
        bool history;
    };
    // The six boxes come in the dialog's order: media, clipboard, clipboard history, screenshots,
    // file transfer, system statistics. History is stored only when the clipboard box is also
    // ticked, so the first case saves both off.
    const std::vector<Case> cases = {
        {"history without clipboard", {true, false, true, true, true, true}, false, false},
        {"both", {true, true, true, true, true, true}, true, true},
        {"clipboard alone", {false, true, false, false, false, false}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto saved = deckpanel::settingsFromBoxes(current, c.boxes);
        EXPECT_EQ(saved.clipboardEnabled, c.clipboard);
        EXPECT_EQ(saved.clipboardHistoryEnabled, c.history);
        EXPECT_EQ(saved.mediaEnabled, c.boxes[0]);
        EXPECT_EQ(saved.systemStatsEnabled, c.boxes[5]);
        // Fields that no box stands for are copied from the current settings unchanged.
        EXPECT_EQ(saved.deviceName, "Desk");
        EXPECT_EQ(saved.port, 9000);
        // boxesFor reads the six boxes back from saved settings, so a history box ticked without
        // clipboard comes back unticked.
        EXPECT_EQ(deckpanel::boxesFor(saved)[2], c.history);
    }
}

TEST(DeckPanelModel, OptionsTakeOnlyAPortOtherThanTheRuntimesOwn) {
    deckpanel::DeckEnvironment environment;
    environment.applicationSupport = "/home/u/.local/share";
    environment.resources = "/opt/v/resources";
    // With only the two folders given, the deck gets port 8742 and a data folder at
    // Veltrane/Control Deck under the application-support folder. It also gets a Dashboard folder
    // in the resources, real adapters, no loopback-only binding and the name "Mac", and no problem
    // is reported.
    auto launch = deckpanel::deckOptions(environment);
    EXPECT_EQ(launch.options.port, 8742);
    EXPECT_EQ(launch.options.dataDirectory, "/home/u/.local/share/Veltrane/Control Deck");
    EXPECT_EQ(launch.options.staticDirectory, std::filesystem::path("/opt/v/resources/Dashboard"));
    EXPECT_EQ(launch.options.deviceName, "Mac");
    EXPECT_FALSE(launch.options.useFakeAdapters);
    EXPECT_FALSE(launch.options.bindLoopbackOnly);
    EXPECT_TRUE(launch.problems.empty());

    struct Case {
        const char* text;
        std::uint16_t port;
        bool problem;
    };
    // The ports 8741 and 0, an out-of-range 70000 and non-numeric text each keep 8742 and add
    // exactly one problem, while 9123 is taken. Either way the fake-adapters flag and the host
    // name still apply.
    for (const Case& c : std::vector<Case>{{"9123", 9123, false},
                                           {"8741", 8742, true},
                                           {"0", 8742, true},
                                           {"70000", 8742, true},
                                           {"port", 8742, true}}) {
        SCOPED_TRACE(c.text);
        environment.port = c.text;
        environment.fakeAdapters = "1";
        environment.hostName = "Study";
        launch = deckpanel::deckOptions(environment);
        EXPECT_EQ(launch.options.port, c.port);
        EXPECT_EQ(launch.problems.size(), c.problem ? 1u : 0u);
        EXPECT_TRUE(launch.options.useFakeAdapters);
        EXPECT_EQ(launch.options.deviceName, "Study");
    }
}

// A launched application whose deck listens on a port of the test's own,
// with its data in a fresh folder.
class DeckInWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // Settings are wiped and synced so nothing from an earlier test reaches the window. The
        // app's localizer is installed so the panel shows the texts compared below.
        appSettings().clear();
        appSettings().sync();
        veltrane::l10n::Localizer::install(makeAppLocalizer());
        DisplayOptions::override(true, false);
        // The waker is installed before launch, since the deck hands its pairing requests to the
        // panel through the main queue.
        installMainQueueWaker(qApp);
        // Each test gets its own free port, fake adapters, loopback-only binding and a data folder
        // through XDG_DATA_HOME. All are set before launch() creates the delegate, and deckData()
        // points into that folder.
        port_ = veltrane::testing::freeLoopbackPort();
        environment_.set("VELTRANE_DECK_PORT", std::to_string(port_));
        environment_.set("VELTRANE_FAKE_ADAPTERS", "1");
        environment_.set("VELTRANE_DECK_LOOPBACK_ONLY", "1");
        environment_.set("XDG_DATA_HOME", data_.path().string());
    }
    void TearDown() override {
        // Resetting the delegate stops the deck before the display override is lifted, and before
        // the environment and temporary folder are restored by their destructors.
        delegate_.reset();
        DisplayOptions::override(std::nullopt, std::nullopt);
    }

    void launch(std::chrono::milliseconds codeLifetime = ControlDeckPanel::kCodeLifetime) {
        delegate_ = std::make_unique<AppDelegate>();
        // The code lifetime is set between creating the delegate and finishing the launch, so the
        // first code shown already uses it.
        panel().setCodeLifetime(codeLifetime);
        delegate_->applicationDidFinishLaunching();
    }
    ControlDeckPanel& panel() { return delegate_->controlDeckPanel(); }
    const MainWindowViews& views() { return delegate_->window()->views(); }
    std::string cardCode() { return views().sharedCodeLabel->text().toStdString(); }
    std::string cardStatus() { return views().sharedStatusLabel->text().toStdString(); }
    std::filesystem::path deckData() const { return data_.path() / "Veltrane" / "Control Deck"; }

    template <class Condition>
    static bool onLoopUntil(Condition condition) {
        // qWaitFor keeps spinning the Qt event loop, where the deck's and the panel's callbacks
        // run, and returns false after 30 seconds.
        return QTest::qWaitFor(condition, 30000);
    }
    // The shown alert with `text`, once it shows.
    static QMessageBox* alertSaying(const QString& text) {
        // The helper polls every top-level widget until a visible message box has exactly this
        // text. It returns nullptr on timeout, which each caller checks.
        QMessageBox* found = nullptr;
        onLoopUntil([&] {
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible() && box->text() == text)
                    found = box;
            return found != nullptr;
        });
        return found;
    }
    static std::set<std::string> buttonsOf(QMessageBox* box) {
        std::set<std::string> texts;
        for (auto* button : box->buttons()) texts.insert(button->text().toStdString());
        return texts;
    }
    static void answer(QMessageBox* box, const QString& button) {
        // This clicks the first button with the exact text; a missing button is recorded as a
        // failure without stopping the test.
        for (auto* candidate : box->buttons())
            if (candidate->text() == button) return candidate->click();
        ADD_FAILURE() << "no button " << button.toStdString();
    }

    struct Tablet {
        std::string deviceId;
        std::string deviceToken;
        std::string session;
    };
    // Pairs `name` with the code on the card, the test allowing it.
    Tablet pairAllowed(const std::string& name) {
        // The helper sends a pairing request with the card's digits and expects an alert naming
        // the tablet with only Allow and Deny. It allows the request and waits for the paired
        // status with the code cleared. The wait endpoint then hands over the device credentials,
        // which open a session. Without an alert it returns an empty Tablet.
        const auto requested = requestPairing(port_, digitsOf(cardCode()), name);
        EXPECT_EQ(requested.status, "pending");
        QMessageBox* alert = alertSaying("Allow this device to control this computer?");
        if (!alert) {
            ADD_FAILURE() << "no pairing alert";
            return {};
        }
        EXPECT_EQ(alert->informativeText().toStdString(), name);
        EXPECT_EQ(buttonsOf(alert), (std::set<std::string>{"Allow", "Deny"}));
        answer(alert, "Allow");
        EXPECT_TRUE(onLoopUntil([&] { return cardStatus() == "Device paired. Both Veltrane modes are ready."; }));
        EXPECT_EQ(cardCode(), kNoCodeText);
        const auto waited = curl(port_, "GET", "/api/pairing/wait?requestId=" + requested.requestId);
        // A body that is not an object leaves data empty, so the lookups below give their defaults
        // instead of throwing.
        const json data = waited.body.is_object() ? waited.body["data"] : json();
        EXPECT_EQ(data.value("status", ""), "approved") << waited.body;
        Tablet tablet{data.value("deviceId", ""), data.value("deviceToken", ""), ""};
        const auto session = curl(port_, "POST", "/api/session",
                                  json{{"deviceId", tablet.deviceId}, {"deviceToken", tablet.deviceToken}}.dump());
        EXPECT_EQ(session.status, 200) << session.body;
        if (session.body.is_object()) tablet.session = session.body["data"].value("session", "");
        EXPECT_FALSE(tablet.session.empty());
        return tablet;
    }
    json settingsSeenBy(const Tablet& tablet) {
        // These are the settings the running deck serves to the tablet's session, as opposed to
        // the file on disk.
        const auto reply = curl(port_, "GET", "/api/settings", {}, tablet.session);
        EXPECT_EQ(reply.status, 200);
        return reply.body.is_object() ? reply.body["data"] : json();
    }
    QPushButton* pageButton(const QString& text) {
        // Returns nullptr when the Control Deck page has no button with that text.
        for (auto* button : views().controlModeView->findChildren<QPushButton*>())
            if (button->text() == text) return button;
        return nullptr;
    }

    std::uint16_t port_ = 0;
    veltrane::testing::TempDirectory data_;
    veltrane::testing::ScopedEnvironment environment_;
    std::unique_ptr<AppDelegate> delegate_;
};

TEST_F(DeckInWindow, LaunchShowsACodeAndAllowPairsATabletThroughTheApi) {
    launch();
    // A fresh code is shown as three digits, a space and three digits.
    EXPECT_TRUE(std::regex_match(cardCode(), std::regex("[0-9]{3} [0-9]{3}"))) << cardCode();
    const auto info = curl(port_, "GET", "/api/pairing/info");
    ASSERT_EQ(info.status, 200);
    const auto& addresses = info.body["data"]["addresses"];
    const std::string host = addresses.empty() ? "127.0.0.1" : addresses[0].get<std::string>();
    EXPECT_EQ(cardStatus(), "Pair once for both modes • Approve on this computer • " + host);
    EXPECT_EQ(curl(port_, "GET", "/api/health").status, 200);

    const Tablet tablet = pairAllowed("Study Tablet");
    EXPECT_FALSE(tablet.deviceToken.empty());

    // Quitting stops the deck.
    delegate_->applicationWillTerminate();
    // After termination the panel holds no runtime and the port can be bound again.
    EXPECT_EQ(panel().runtime(), nullptr);
    EXPECT_TRUE(veltrane::testing::loopbackPortFree(port_));
}

// The window's accessibility label and the state a tablet reads are one
// check of the same device, so they never disagree.
TEST_F(DeckInWindow, TabletsSeeTheAccessibilityGrantTheWindowShows) {
    // The tests use a fake system root. Whether dev/uinput exists under it decides the grant that
    // both the window and the tablet's state report.
    const std::filesystem::path root = data_.path() / "root";
    std::filesystem::create_directories(root / "dev");
    environment_.set("VELTRANE_SYSTEM_ROOT", root.string());
    launch();
    const Tablet tablet = pairAllowed("Study Tablet");
    // Going false, true, false checks the grant both appearing and disappearing in both places.
    for (bool granted : {false, true, false}) {
        SCOPED_TRACE(granted ? "device writable" : "no device");
        if (granted)
            std::ofstream(root / "dev/uinput").flush();
        else
            std::filesystem::remove(root / "dev/uinput");
        delegate_->refreshPermissionState();
        // The window's label changes right after the refresh, while the tablet's view is polled
        // because it may lag.
        EXPECT_EQ(views().accessibilityPermissionStateLabel->text().toStdString(), granted ? "Granted" : "Required");
        // The state reads the device again once its last reading is a second old.
        EXPECT_TRUE(onLoopUntil([&] {
            const auto state = curl(port_, "GET", "/api/state", {}, tablet.session);
            return state.status == 200 && state.body["data"]["permissions"]["accessibility"] == granted;
        }));
    }
}

TEST_F(DeckInWindow, NewCodeKeepsTheRuntimeAndItsSocketsAndDenyDeclines) {
    launch();
    // The server id is kept to show later that a new code reuses the same runtime.
    const std::string serverId = curl(port_, "GET", "/api/pairing/info").body["data"].value("serverId", "");
    const Tablet first = pairAllowed("Study Tablet");
    // The first tablet's socket hears the second tablet arrive in a state,
    // so it stayed open through the new code.
    SocketPeer socket(WS_PEER_SCRIPT, port_, {"open:A:" + first.session, "A:until:Kitchen Tablet"});
    ASSERT_TRUE(socket.started()) << socket.error();
    ASSERT_TRUE(onLoopUntil([&] { return socket.saw("open"); }));

    // The label is cleared first, so a matching code afterwards proves that newCode wrote one.
    views().sharedCodeLabel->clear();
    panel().newCode();
    EXPECT_TRUE(std::regex_match(cardCode(), std::regex("[0-9]{3} [0-9]{3}"))) << cardCode();
    EXPECT_EQ(curl(port_, "GET", "/api/pairing/info").body["data"].value("serverId", ""), serverId);
    pairAllowed("Kitchen Tablet");
    EXPECT_TRUE(onLoopUntil([&] {
        for (const auto& event : socket.events())
            if (event.value("text", "").find("Kitchen Tablet") != std::string::npos) return true;
        return false;
    }));
    // -1 means the first tablet's socket never closed.
    EXPECT_EQ(socket.closeCode(), -1);

    // A third code is denied this time: the card drops its code, and the deck reports the request
    // as denied.
    panel().newCode();
    const std::string code = cardCode();
    const auto requested = requestPairing(port_, digitsOf(code), "Hall Tablet");
    ASSERT_EQ(requested.status, "pending");
    QMessageBox* alert = alertSaying("Allow this device to control this computer?");
    ASSERT_TRUE(alert);
    answer(alert, "Deny");
    EXPECT_TRUE(onLoopUntil([&] { return cardStatus() == "Pairing declined. Choose New code to try again."; }));
    EXPECT_EQ(cardCode(), kNoCodeText);
    EXPECT_EQ(curl(port_, "GET", "/api/pairing/wait?requestId=" + requested.requestId).body["data"]["status"],
              "denied");
}

TEST_F(DeckInWindow, TheCodeExpiresOnTheWindowAlone) {
    // A 300 ms lifetime lets the code expire well within the wait.
    launch(std::chrono::milliseconds(300));
    ASSERT_NE(cardCode(), kNoCodeText);
    EXPECT_TRUE(onLoopUntil([&] {
        return cardStatus() == "Paired devices stay connected. Choose New code to add a device.";
    })) << cardStatus();
    EXPECT_EQ(cardCode(), kNoCodeText);
    // The deck keeps serving after the expiry; only the card dropped the code.
    EXPECT_EQ(curl(port_, "GET", "/api/health").status, 200);
}

TEST_F(DeckInWindow, RevokingAllDevicesClosesTheirSocketsWith4001) {
    launch();
    int revoked = 0;
    // Revocations are counted so that pressing Done later can be shown to revoke nothing.
    panel().onDevicesRevoked = [&] { ++revoked; };
    const Tablet tablet = pairAllowed("Study Tablet");
    SocketPeer socket(WS_PEER_SCRIPT, port_, {"open:A:" + tablet.session, "A:close"});
    ASSERT_TRUE(socket.started()) << socket.error();
    ASSERT_TRUE(onLoopUntil([&] { return socket.saw("open"); }));

    views().devicesButton->click();
    QMessageBox* list = alertSaying("Paired devices");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->informativeText(), "Study Tablet");
    EXPECT_EQ(buttonsOf(list), (std::set<std::string>{"Done", "Revoke all devices"}));
    answer(list, "Revoke all devices");
    EXPECT_TRUE(onLoopUntil([&] { return socket.closeCode() != -1; }));
    // The revoked tablet's socket must close with 4001, and its old token must no longer open a
    // session.
    EXPECT_EQ(socket.closeCode(), 4001);
    EXPECT_EQ(revoked, 1);
    EXPECT_NE(curl(port_, "POST", "/api/session",
                   json{{"deviceId", tablet.deviceId}, {"deviceToken", tablet.deviceToken}}.dump())
                  .status,
              200);

    // Reopened with no devices left, the list offers only Done.
    views().devicesButton->click();
    QMessageBox* empty = alertSaying("Paired devices");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->informativeText(), "No devices paired yet.");
    EXPECT_EQ(buttonsOf(empty), (std::set<std::string>{"Done"}));
    answer(empty, "Done");
    EXPECT_EQ(revoked, 1);
}

// An answer the deck refuses reaches the card at once, the code staying.
TEST_F(DeckInWindow, AnAnswerTheDeckRefusesShowsItsReason) {
    launch();
    pairAllowed("Study Tablet");
    // A new code after pairing; its request stays pending while the question is open.
    panel().newCode();
    const std::string code = cardCode();
    ASSERT_EQ(requestPairing(port_, digitsOf(code), "Hall Tablet").status, "pending");
    QMessageBox* question = alertSaying("Allow this device to control this computer?");
    ASSERT_TRUE(question);
    // Revoking everything meanwhile forgets the pending request too.
    views().devicesButton->click();
    QMessageBox* list = alertSaying("Paired devices");
    ASSERT_TRUE(list);
    answer(list, "Revoke all devices");
    // Allowing after the revoke is refused by the deck. The card shows the reason and keeps the
    // code.
    answer(question, "Allow");
    EXPECT_TRUE(onLoopUntil([&] { return cardStatus() == "Not found."; })) << cardStatus();
    EXPECT_EQ(cardCode(), code);
}

// A tablet that asks twice with one code gets one request and the user one
// alert; allowing a request the deck denied meanwhile pairs nothing, and the
// card says so.
TEST_F(DeckInWindow, OneAlertPerPendingRequestAndAnAllowThatApprovesNothingIsNoSuccess) {
    launch();
    const Tablet first = pairAllowed("Study Tablet");
    panel().newCode();
    const std::string code = digitsOf(cardCode());
    const auto requested = requestPairing(port_, code, "Hall Tablet");
    ASSERT_EQ(requested.status, "pending");
    const auto again = requestPairing(port_, code, "Hall Tablet");
    // A second request with the same code and name gets the first request's id.
    EXPECT_EQ(again.requestId, requested.requestId);
    // The deck hands each request over through the main queue, and the panel
    // on through the Qt loop: a marker sent the same way after the second
    // request runs after its alert would have opened.
    bool delivered = false;
    veltrane::dispatch::MainQueue::shared().async(
        [&delivered] { QTimer::singleShot(0, qApp, [&delivered] { delivered = true; }); });
    ASSERT_TRUE(onLoopUntil([&] { return delivered; }));
    int alerts = 0;
    QMessageBox* question = nullptr;
    // Visible pairing alerts are counted once the marker shows the queues have drained.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget);
            box && box->isVisible() && box->text() == "Allow this device to control this computer?") {
            ++alerts;
            question = box;
        }
    EXPECT_EQ(alerts, 1);
    ASSERT_TRUE(question);

    // The paired tablet denies the request while the alert waits.
    const auto denied =
        curl(port_, "POST", "/api/pairing/deny", json{{"id", requested.requestId}}.dump(), first.session);
    ASSERT_EQ(denied.status, 200) << denied.body;
    answer(question, "Allow");
    EXPECT_TRUE(onLoopUntil([&] { return cardStatus() == "Pairing declined. Choose New code to try again."; }))
        << cardStatus();
    EXPECT_EQ(curl(port_, "GET", "/api/pairing/wait?requestId=" + requested.requestId).body["data"]["status"],
              "denied");
    // No device with the denied tablet's name was added.
    for (const auto& device : panel().runtime()->devices()) EXPECT_NE(device.name, "Hall Tablet");
}

TEST_F(DeckInWindow, SettingsDialogSavesTheBoxesAndCancelKeepsThem) {
    launch();
    const Tablet tablet = pairAllowed("Study Tablet");
    // This opens the Control Deck page, whose labels and settings button are checked below.
    delegate_->showControlDeck();
    QPushButton* settingsButton = pageButton("Control Deck settings…");
    ASSERT_TRUE(settingsButton);
    for (const char* text : {"Control Deck", "Everyday controls for this computer come built into Veltrane.",
                             "Use a trusted local network. Connections stay on your network; the local transport "
                             "is not encrypted."}) {
        bool shown = false;
        for (auto* label : views().controlModeView->findChildren<QLabel*>()) shown |= label->text() == text;
        EXPECT_TRUE(shown) << text;
    }

    // Opens the dialog, sets the named boxes and presses `button`.
    auto edit = [&](const std::map<QString, bool>& changes, const QString& button) {
        // Boxes not named in `changes` are left as the dialog showed them. The titles are checked
        // in order, so a reordered dialog fails here.
        settingsButton->click();
        QMessageBox* dialog = alertSaying("Control Deck settings");
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->informativeText(), "Choose what paired devices can access.");
        EXPECT_EQ(buttonsOf(dialog), (std::set<std::string>{"Save", "Cancel"}));
        QStringList titles;
        for (auto* box : dialog->findChildren<QCheckBox*>()) {
            titles << box->text();
            if (auto change = changes.find(box->text()); change != changes.end()) box->setChecked(change->second);
        }
        EXPECT_EQ(titles, (QStringList{"Media controls", "Share clipboard", "Share clipboard history", "Screenshots",
                                       "File transfer", "System statistics"}));
        answer(dialog, button);
    };
    auto stored = [&] {
        // The deck's settings file is parsed with exceptions turned off, so a missing or broken
        // file gives a value that compares unequal instead of throwing.
        std::ifstream file(deckData() / "settings.json");
        return json::parse(file, nullptr, false);
    };

    // Clipboard sharing starts off, so the first Save must turn it on both in the tablet's view
    // and in the file.
    ASSERT_FALSE(settingsSeenBy(tablet).value("clipboardEnabled", true));
    edit({{"Share clipboard", true}}, "Save");
    EXPECT_TRUE(settingsSeenBy(tablet).value("clipboardEnabled", false));
    EXPECT_TRUE(stored().value("clipboardEnabled", false));

    // History ticked while clipboard is cleared is saved as off, and untouched boxes such as
    // Screenshots keep their value.
    edit({{"Media controls", false}, {"Share clipboard", false}, {"Share clipboard history", true}}, "Save");
    json seen = settingsSeenBy(tablet);
    EXPECT_FALSE(seen.value("mediaEnabled", true));
    EXPECT_FALSE(seen.value("clipboardEnabled", true));
    EXPECT_FALSE(seen.value("clipboardHistoryEnabled", true));
    EXPECT_TRUE(seen.value("screenshotsEnabled", false));
    const json before = stored();
    EXPECT_FALSE(before.value("mediaEnabled", true));
    EXPECT_FALSE(before.value("clipboardHistoryEnabled", true));

    // Cancel must leave both the running deck's settings and the file as they were.
    edit({{"Media controls", true}, {"Screenshots", false}, {"System statistics", false}}, "Cancel");
    EXPECT_EQ(settingsSeenBy(tablet), seen);
    EXPECT_EQ(stored(), before);
}

TEST_F(DeckInWindow, AnOccupiedPortIsExplainedAndNewCodeStartsOnceItIsFree) {
    QTcpServer other;
    // Another listener holds the port before launch, so the deck cannot start.
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, port_)) << other.errorString().toStdString();
    launch();
    EXPECT_EQ(cardStatus(), "Could not start Veltrane connection. Try New code again.\nPort " + std::to_string(port_) +
                                " is already in use. Quit the other Veltrane window, then choose New code.");
    EXPECT_EQ(cardCode(), kNoCodeText);
    EXPECT_EQ(panel().runtime(), nullptr);
    // Without a deck the dialogs stay shut.
    panel().showDevices();
    QApplication::processEvents();
    for (QWidget* widget : QApplication::topLevelWidgets())
        EXPECT_FALSE(qobject_cast<QMessageBox*>(widget) && widget->isVisible());

    other.close();
    // Once the port is free, New code starts the deck and shows a code.
    views().newCodeButton->click();
    EXPECT_TRUE(std::regex_match(cardCode(), std::regex("[0-9]{3} [0-9]{3}"))) << cardStatus();
    EXPECT_EQ(curl(port_, "GET", "/api/health").status, 200);
}

}  // namespace
