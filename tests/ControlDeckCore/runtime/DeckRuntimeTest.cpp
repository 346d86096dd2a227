/*
 * Drives DeckRuntime through its lifecycle: construction from a data directory, options and an
 * adapter set; starting and stopping the listener; saving settings; resetting; writing mirroring
 * grants; revoking devices. The Lifecycle fixture adds helpers on top of RuntimeFixture. build()
 * stores the new runtime in the fixture's runtime member, so the fixture's request helpers talk to
 * it. Tests that must not share files make their own TemporaryDirectory for each case instead of
 * using the fixture's data folder. Where an adapter callback may queue work, a later call to
 * runtime->settings() serves as a barrier before the assertions.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "ControlDeckCore/adapters/FakeMediaAdapter.h"
#include "ControlDeckCore/adapters/FakeVolumeAdapter.h"
#include "ControlDeckCore/data/LayoutDocument.h"
#include "ControlDeckCore/shared/DeckError.h"
#include "tests/ControlDeckCore/runtime/RuntimeFixture.h"
#include "tests/support/LoopbackHTTP.h"

namespace veltrane::deck::testing {
namespace {

class Lifecycle : public RuntimeFixture {
protected:
    void writeData(const std::string& name, const std::string& text) {
        // Binary mode writes the text byte for byte. The temporary stream flushes and closes at
        // the end of the statement, so the file is complete before the next line.
        std::ofstream(data.path() / name, std::ios::binary) << text;
    }
    std::shared_ptr<DeckRuntime> build(RuntimeOptions options) {
        // Assigning to the fixture's runtime member, and not just returning it, is what lets
        // start/stop, request() and authed() in the tests act on this instance.
        runtime = DeckRuntime::create(std::move(options), adapters);
        return runtime;
    }
};

// One row of the construction table. The first pair of numbers and names is the input from the
// file and the options; port and deviceName are what settings() must report afterwards.
struct SettingsCase {
    const char* name;
    const char* file;  // nullptr: no settings.json
    std::uint16_t optionPort;
    const char* optionName;
    // Expected port. With option port 8741 the stored 9000 is kept, while option port 8742
    // replaces it.
    std::uint16_t port;
    const char* deviceName;  // nullptr: the computer's own name
};

TEST_F(Lifecycle, SettingsFileAndOptionsCombineAtConstruction) {
    const SettingsCase cases[] = {
        {"no file takes the options' name", nullptr, 8741, "Opt", 8741, "Opt"},
        {"stored port survives the default option", R"({"port":9000,"deviceName":"Stored"})", 8741, "Opt", 9000,
         "Stored"},
        {"another option port wins", R"({"port":9000,"deviceName":"Stored"})", 8742, "Opt", 8742, "Stored"},
        {"empty stored name takes the options' name", R"({"deviceName":""})", 8741, "Opt", 8741, "Opt"},
        {"empty option name is kept", nullptr, 8741, "", 8741, ""},
        {"undecodable file keeps the computer's name", R"({"mediaEnabled":"yes"})", 8741, "Opt", 8741, nullptr},
    };
    for (const SettingsCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each row, so a settings file or an aside file from one case cannot
        // leak into the next.
        TemporaryDirectory directory;
        if (c.file) std::ofstream(directory.path() / "settings.json") << c.file;
        RuntimeOptions options = optionsFor(directory.path());
        options.port = c.optionPort;
        options.deviceName = c.optionName;
        std::shared_ptr<DeckRuntime> built = DeckRuntime::create(options, AdapterSet::fake());
        EXPECT_EQ(built->settings().port, c.port);
        // A null expected name means the runtime must fall back to
        // DeckSettings::defaultDeviceName().
        EXPECT_EQ(built->settings().deviceName, c.deviceName ? c.deviceName : DeckSettings::defaultDeviceName());
        // Construction writes no data file; an undecodable one is only kept
        // aside under another name.
        const bool decodable = c.deviceName != nullptr;
        // For the rows with no file this is false too, which proves construction does not create
        // settings.json.
        EXPECT_EQ(std::filesystem::exists(directory.path() / "settings.json"), c.file != nullptr && decodable);
        std::size_t aside = 0;
        for (const auto& entry : std::filesystem::directory_iterator(directory.path()))
            aside += entry.path().filename().string().rfind("settings.json.damaged-", 0) == 0;
        EXPECT_EQ(aside, decodable ? 0u : 1u);
        EXPECT_FALSE(std::filesystem::exists(directory.path() / "identity.json"));
    }
}

TEST_F(Lifecycle, DamagedLayoutFilesGiveTheDefaultLayout) {
    // Empty text, text that is not JSON, and valid JSON of the wrong shape (an array) must all
    // give the same fallback.
    for (const char* content : {"", "not json", "[]"}) {
        SCOPED_TRACE(content);
        TemporaryDirectory directory;
        std::ofstream(directory.path() / "layout.json") << content;
        std::shared_ptr<DeckRuntime> built = DeckRuntime::create(optionsFor(directory.path()), AdapterSet::fake());
        EXPECT_EQ(built->layout(), LayoutDocument::makeDefault());
    }
}

TEST_F(Lifecycle, StartLeavesTheDataFoldersAndNoSettingsFile) {
    // Two folder levels that do not exist yet, so start() has to create the intermediate
    // directories as well.
    const std::filesystem::path nested = data.path() / "a" / "b";
    startRuntime(optionsFor(nested));
    EXPECT_TRUE(std::filesystem::is_directory(nested / "screenshots"));
    EXPECT_TRUE(std::filesystem::is_directory(nested / "transfers"));
    EXPECT_FALSE(std::filesystem::exists(nested / "settings.json"));
    // Pairing gives the authed() calls below a session; /api/files needs one.
    pair();
    // The Fake set keeps received files inside the data directory.
    EXPECT_EQ(body(authed("GET", "/api/files"))["data"]["inboxDir"], (nested / "inbox").string());
}

TEST_F(Lifecycle, RunningOnlyWhileListening) {
    build(optionsFor(data.path()));
    // Calling stop() before any start() must not throw.
    runtime->stop();  // before start: no failure
    EXPECT_FALSE(runtime->uiState().isRunning);
    runtime->start();
    EXPECT_TRUE(runtime->uiState().isRunning);
    EXPECT_NE(runtime->uiState().port, 0);
    EXPECT_EQ(request("GET", "/api/health").status, 200);
    const std::uint16_t port = runtime->port();
    // While the runtime listens, the port cannot be bound. After stop() it can, which shows stop()
    // releases the socket and does not just clear the flag.
    EXPECT_FALSE(veltrane::testing::loopbackPortFree(port));
    runtime->stop();
    EXPECT_FALSE(runtime->uiState().isRunning);
    EXPECT_TRUE(veltrane::testing::loopbackPortFree(port));
}

TEST_F(Lifecycle, PortInUseFailsWithTheMessageNamingTheSettingsPort) {
    startRuntime();
    const std::uint16_t taken = runtime->port();
    TemporaryDirectory other;
    RuntimeOptions options = optionsFor(other.path());
    // The first runtime's actual bound port, so the second start() is certain to collide.
    options.port = taken;
    std::shared_ptr<DeckRuntime> second = DeckRuntime::create(options, AdapterSet::fake());
    try {
        second->start();
        // Reached only if start() returns normally; the catch below expects a DeckError.
        FAIL() << "start succeeded on a port in use";
    } catch (const DeckError& error) {
        EXPECT_EQ(error.code(), "invalid_state");
        EXPECT_EQ(error.message(), "Port " + std::to_string(taken) +
                                       " is already in use. Quit the other Veltrane window, then choose New code.");
    }
    // The failed start leaves the second runtime not running.
    EXPECT_FALSE(second->uiState().isRunning);
    // The first runtime is untouched.
    EXPECT_EQ(request("GET", "/api/health").status, 200);
}

TEST_F(Lifecycle, DashboardURLsStartWithLoopback) {
    startRuntime();
    const std::vector<std::string> urls = runtime->dashboardURLs();
    ASSERT_FALSE(urls.empty());
    // The loopback URL always comes first; every further URL must use the same port.
    EXPECT_EQ(urls[0], "http://127.0.0.1:" + std::to_string(runtime->port()) + "/");
    for (const std::string& url : urls) EXPECT_THAT(url, ::testing::EndsWith(":" + std::to_string(runtime->port()) + "/"));
}

TEST_F(Lifecycle, VolumeChangesReachTheApplicationWithoutATabletMediaChangesDoNot) {
    auto volume = fake<FakeVolumeAdapter>();
    auto media = fake<FakeMediaAdapter>();
    // The ASSERT stops the test before the null fakes would be dereferenced.
    ASSERT_TRUE(volume && media);
    // Atomic because the state-change callback may run on another thread than the test.
    std::atomic<int> changes{0};
    build(optionsFor(data.path()));
    runtime->setOnStateChange([&](const DeckState&) { ++changes; });
    runtime->start();

    media->playPause();
    // A barrier: anything the callback queued has run once a later call returns.
    runtime->settings();
    // A media change with no tablet connected must not call back.
    EXPECT_EQ(changes.load(), 0);

    volume->setMuted(true);
    runtime->settings();
    // A single mute change gives exactly one callback.
    EXPECT_EQ(changes.load(), 1);
}

TEST_F(Lifecycle, UpdateSettingsWritesTheFileAndBroadcasts) {
    std::atomic<int> changes{0};
    build(optionsFor(data.path()));
    runtime->setOnStateChange([&](const DeckState&) { ++changes; });
    // Starting from the current settings keeps every field the test does not change.
    DeckSettings settings = runtime->settings();
    settings.clipboardEnabled = true;
    settings.port = 9999;
    runtime->updateSettings(settings);
    // No barrier is used here. The runtime was never started, yet the callback count must already
    // be 1 when updateSettings returns.
    EXPECT_EQ(changes.load(), 1);
    std::ifstream in(data.path() / "settings.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // JSON::parse returns an optional; .value() throws if the file is not valid JSON, which fails
    // the test.
    Json stored = JSON::parse(text).value();
    EXPECT_EQ(stored["clipboardEnabled"], true);
    EXPECT_EQ(stored["port"], 9999);
}

TEST_F(Lifecycle, ResetConfigurationForgetsDevicesAndRewritesTheDefaults) {
    startRuntime();
    pair();
    // Creates state that reset must clear: one custom action and a non-default theme.
    authed("PUT", "/api/actions", R"([{"id":"x","title":"t","type":"lock_mac"}])");
    authed("PUT", "/api/settings", R"({"theme":"dark"})");
    runtime->resetConfiguration();
    EXPECT_TRUE(runtime->devices().empty());
    EXPECT_TRUE(runtime->actions().empty());
    EXPECT_EQ(runtime->settings().theme, "system");
    EXPECT_EQ(runtime->settings().deviceName, "Test Desk");
    // After reset the settings and layout files exist again, but no actions file is written.
    EXPECT_TRUE(std::filesystem::exists(data.path() / "settings.json"));
    EXPECT_TRUE(std::filesystem::exists(data.path() / "layout.json"));
    EXPECT_FALSE(std::filesystem::exists(data.path() / "actions.json"));
    // 401 because reset forgot the paired device, so its session no longer authenticates.
    EXPECT_EQ(authed("GET", "/api/state").status, 401);
}

TEST_F(Lifecycle, MirroringStateWritesTheGrantsFileWithTheDevices) {
    startRuntime();
    const PairedTablet paired = pair();
    // The grants file is written by queued work, hence the settings() barrier on the next line.
    runtime->setMirroringState(5901, false, std::nullopt);
    runtime->settings();  // barrier for the queued write
    // The value returned by mirroringTicketsURL is opened directly as a file path.
    std::ifstream in(runtime->mirroringTicketsURL());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // value_or(Json()) turns a missing or unreadable file into null, so the comparison fails
    // instead of throwing.
    Json grants = JSON::parse(text).value_or(Json());
    EXPECT_EQ(grants["devices"], Json::array({paired.deviceId}));
}

TEST_F(Lifecycle, RevokeFromTheApplicationDropsTheDevice) {
    startRuntime();
    const PairedTablet paired = pair();
    runtime->revokeDevice(paired.deviceId);
    // The revoked device stays in the list, marked revoked rather than removed.
    EXPECT_TRUE(runtime->devices()[0].revoked);
    EXPECT_FALSE(runtime->uiState().devices[0].connected);
    EXPECT_EQ(authed("GET", "/api/state").status, 401);
    // Renaming an id that matches no device throws.
    EXPECT_THROW(runtime->renameDevice("nobody", "x"), DeckError);
}

}  // namespace
}  // namespace veltrane::deck::testing
