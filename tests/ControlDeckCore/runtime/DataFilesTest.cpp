// The runtime's data files when the disk is full or a file is damaged: what
// was saved before stays, the log says what happened, and a save that failed
// is made once there is room.

#include <sys/mount.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include "tests/ControlDeckCore/runtime/RuntimeFixture.h"
#include "tests/support/Eventually.h"
#include "tests/support/Files.h"
#include "tests/support/SmallDisk.h"

namespace veltrane::deck::testing {
namespace {

using ::testing::HasSubstr;
using veltrane::testing::readFile;
using veltrane::testing::writeFile;
namespace stdfs = std::filesystem;

constexpr std::size_t kDiskBytes = 1 << 20;

struct DataFile;

class DataFiles : public RuntimeFixture {
public:
    // For the table of files below.
    using RuntimeFixture::authed;
    using RuntimeFixture::body;
    using RuntimeFixture::request;
    using RuntimeFixture::runtime;
    using RuntimeFixture::tablet;
    HTTPReply command(const Json& object) { return authed("POST", "/api/command", JSON::text(object)); }

protected:
    void TearDown() override {
        RuntimeFixture::TearDown();  // the runtime goes before its disk
        disk.reset();
    }

    // Starts a runtime on `folder`; its log lines are collected.
    void boot(const stdfs::path& folder) {
        runtime = DeckRuntime::create(optionsFor(folder), adapters);
        runtime->setOnLog([this](const std::string& line) {
            std::lock_guard lock(logLock);
            log.push_back(line);
        });
        runtime->start();
    }
    // A new runtime on `folder`, and a new session for the tablet paired
    // before: its token must still open one.
    void restart(const stdfs::path& folder) {
        runtime->stop();
        runtime.reset();
        {
            std::lock_guard lock(logLock);
            log.clear();
        }
        boot(folder);
        HTTPReply session =
            request("POST", "/api/session",
                    JSON::text(Json{{"deviceId", tablet.deviceId}, {"deviceToken", tablet.deviceToken}}));
        ASSERT_EQ(session.status, 200) << session.body;
        tablet.session = body(session)["data"]["session"];
    }
    std::vector<std::string> linesWith(const std::string& text) {
        std::lock_guard lock(logLock);
        std::vector<std::string> found;
        std::copy_if(log.begin(), log.end(), std::back_inserter(found),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
        return found;
    }
    // Fills the disk to its last byte.
    void fill() { ASSERT_TRUE(disk->fill()); }
    // A host started on a fresh `folder` saves `file` holding "saved"; then
    // the disk is full, and two changes that outgrow the file by more than a
    // block cannot be saved, the last holding 9000 'b's. The file's bytes
    // before them.
    std::string failSavesOf(const DataFile& file, const stdfs::path& folder);

    std::unique_ptr<veltrane::testing::SmallDisk> disk = std::make_unique<veltrane::testing::SmallDisk>(kDiskBytes);
    std::mutex logLock;
    std::vector<std::string> log;
};

// How each file of the data directory is changed by a tablet or the desktop,
// and how its saved value is read back.
struct DataFile {
    const char* name;
    std::function<void(DataFiles&, const std::string& text)> change;
    std::function<std::string(DataFiles&)> shown;
};

const DataFile kFiles[] = {
    {"settings.json",
     [](DataFiles& t, const std::string& text) {
         DeckSettings settings = t.runtime->settings();
         settings.deviceName = text;
         t.runtime->updateSettings(settings);
     },
     [](DataFiles& t) { return t.runtime->settings().deviceName; }},
    {"layout.json",
     [](DataFiles& t, const std::string& text) {
         const Json widget{{"id", "v"},
                           {"type", "volume"},
                           {"x", 0},
                           {"y", 0},
                           {"w", 4},
                           {"h", 2},
                           {"settings", Json{{"note", text}}}};
         const Json page{{"id", "home"}, {"name", "Home"}, {"widgets", Json::array({widget})}};
         HTTPReply put = t.authed("PUT", "/api/layout", JSON::text(Json{{"pages", Json::array({page})}}));
         EXPECT_EQ(put.status, 200) << put.body;
     },
     [](DataFiles& t) {
         const Json layout = t.body(t.authed("GET", "/api/layout"))["data"];
         for (const Json& widget : layout["pages"][0]["widgets"])
             if (widget["id"] == "v") return widget["settings"]["note"].get<std::string>();
         return std::string("widget gone");
     }},
    {"actions.json",
     [](DataFiles& t, const std::string& text) {
         Json actions = Json::array();
         for (int i = 0; i < 60; ++i)
             actions.push_back(Json{{"id", std::to_string(i)}, {"title", text}, {"commandType", "lock_mac"}});
         HTTPReply put = t.authed("PUT", "/api/actions", JSON::text(Json{{"actions", actions}}));
         EXPECT_EQ(put.status, 200) << put.body;
     },
     [](DataFiles& t) {
         Json actions = t.body(t.authed("GET", "/api/actions"))["data"];
         return actions.empty() ? std::string() : actions[0]["title"].get<std::string>();
     }},
    {"identity.json",
     [](DataFiles& t, const std::string& text) {
         HTTPReply renamed = t.authed("PATCH", "/api/devices/" + t.tablet.deviceId, JSON::text(Json{{"name", text}}));
         EXPECT_EQ(renamed.status, 200) << renamed.body;
     },
     [](DataFiles& t) {
         const Json devices = t.body(t.authed("GET", "/api/devices"))["data"];
         for (const Json& device : devices)
             if (device["id"] == t.tablet.deviceId) return device["name"].get<std::string>();
         return std::string("device gone");
     }},
    {"clipboard-history.json",
     [](DataFiles& t, const std::string& text) {
         HTTPReply copied = t.command({{"type", "copy_text"}, {"text", text}});
         EXPECT_EQ(copied.status, 200) << copied.body;
     },
     [](DataFiles& t) {
         Json history = t.body(t.authed("GET", "/api/state"))["data"]["clipboard"]["history"];
         return history.empty() ? std::string() : history[0]["text"].get<std::string>();
     }},
};

std::string DataFiles::failSavesOf(const DataFile& file, const stdfs::path& folder) {
    stdfs::remove_all(folder);
    disk->empty();
    boot(folder);
    pair();
    DeckSettings settings = runtime->settings();
    settings.clipboardEnabled = settings.clipboardHistoryEnabled = true;
    runtime->updateSettings(settings);

    file.change(*this, "saved");
    const std::string before = readFile(folder / file.name);
    EXPECT_THAT(before, HasSubstr("saved"));
    fill();
    file.change(*this, std::string(6000, 'a'));
    file.change(*this, std::string(9000, 'b'));
    return before;
}

TEST_F(DataFiles, AFullDiskKeepsEverySavedFileWholeAndSaysSoOnce) {
    if (!disk->mounted()) GTEST_SKIP() << disk->reason();
    const stdfs::path folder = disk->path() / "data";
    for (const DataFile& file : kFiles) {
        SCOPED_TRACE(file.name);
        const std::string before = failSavesOf(file, folder);
        EXPECT_TRUE(file.shown(*this) == std::string(9000, 'b')) << "the change lives in memory";
        EXPECT_EQ(readFile(folder / file.name), before);
        const std::vector<std::string> said = linesWith("could not save " + (folder / file.name).string() + ":");
        ASSERT_EQ(said.size(), 1u) << "once, not per request";
        EXPECT_THAT(said[0], HasSubstr(": No space left on device; the file keeps its previous content"));
        for (const auto& entry : stdfs::directory_iterator(folder))
            EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();

        // Stopped first: a running host would save the change once there is room.
        runtime->stop();
        stdfs::remove(disk->path() / "filler");
        restart(folder);
        EXPECT_EQ(file.shown(*this), "saved");
        EXPECT_THAT(linesWith("damaged"), ::testing::IsEmpty());
        runtime->stop();
        runtime.reset();
    }
}

// A tablet paired while the disk is full got its token: once there is room
// the host saves the pairing by itself, so a restart still knows the tablet.
TEST_F(DataFiles, APairingAnsweredOnAFullDiskIsSavedOnceThereIsRoom) {
    if (!disk->mounted()) GTEST_SKIP() << disk->reason();
    const stdfs::path folder = disk->path() / "data";
    const stdfs::path identity = folder / "identity.json";
    const stdfs::path grants = folder / "Connection/stream-grants.json";
    boot(folder);
    pair("Earlier");

    fill();
    const PairedTablet late = pair("Late");
    ASSERT_THAT(linesWith("could not save " + identity.string() + ": No space left on device"), ::testing::SizeIs(1));
    EXPECT_THAT(readFile(identity), ::testing::Not(HasSubstr(late.deviceId)));

    disk->empty();
    for (const stdfs::path& file : {identity, grants})
        ASSERT_TRUE(veltrane::testing::eventually([&] { return !linesWith("saved " + file.string() + " again").empty(); }))
            << file << " was not saved again";
    EXPECT_THAT(readFile(identity), HasSubstr(late.deviceId));
    EXPECT_THAT(readFile(grants), HasSubstr(late.deviceId));

    restart(folder);  // opens a session for the late tablet
    EXPECT_EQ(authed("GET", "/api/devices").status, 200);
}

// Every data file: what memory holds last is saved once there is room, with
// no further change, and is what a restart reads.
TEST_F(DataFiles, EveryFailedSaveIsMadeWithItsLatestValueOnceThereIsRoom) {
    if (!disk->mounted()) GTEST_SKIP() << disk->reason();
    const stdfs::path folder = disk->path() / "data";
    for (const DataFile& file : kFiles) {
        SCOPED_TRACE(file.name);
        failSavesOf(file, folder);
        ASSERT_THAT(linesWith("could not save " + (folder / file.name).string() + ":"), ::testing::SizeIs(1));
        disk->empty();
        ASSERT_TRUE(veltrane::testing::eventually(
            [&] { return !linesWith("saved " + (folder / file.name).string() + " again").empty(); }));

        restart(folder);
        EXPECT_TRUE(file.shown(*this) == std::string(9000, 'b'));
        runtime->stop();
        runtime.reset();
        std::lock_guard lock(logLock);
        log.clear();
    }
}

// A save that succeeds is the sign there is room again: the saves that wait
// are made then, even on a stopped host whose retry timer has ended.
TEST_F(DataFiles, ASaveThatSucceedsMakesTheWaitingSavesToo) {
    if (!disk->mounted()) GTEST_SKIP() << disk->reason();
    const stdfs::path folder = disk->path() / "data";
    boot(folder);
    pair();
    fill();
    DeckSettings settings = runtime->settings();
    settings.deviceName = "Waited";
    runtime->updateSettings(settings);
    ASSERT_THAT(linesWith("could not save " + (folder / "settings.json").string()), ::testing::SizeIs(1));
    runtime->stop();

    disk->empty();
    runtime->renameDevice(tablet.deviceId, "Renamed");
    ASSERT_TRUE(veltrane::testing::eventually(
        [&] { return !linesWith("saved " + (folder / "settings.json").string() + " again").empty(); }));
    EXPECT_THAT(readFile(folder / "settings.json"), HasSubstr("Waited"));
}

// Bytes no loader takes, for each data file the host reads at start.
struct Damage {
    const char* file;
    std::string bytes;
};

TEST_F(DataFiles, ADamagedFileIsKeptAsideAndTheHostStartsFromDefaults) {
    const Damage cases[] = {
        {"identity.json", R"({"serverId":"6C1F2E4A-0B7D-4C55-9A0E-3F1B2C3D4E5F","devices":[{"id":"A","na)"},
        {"settings.json", ""},
        {"settings.json", R"({"theme":"dark","port":87)"},
        {"settings.json", "not json"},
        {"layout.json", R"({"pages":[{"id":"a"}]})"},
        {"actions.json", R"([{"id":"a","title":"Lock"}])"},
        {"clipboard-history.json", R"([{"id":"a","text":"x","createdAt":"yesterday"}])"},
        {"transfers/index.json", R"({"inbox":[{"id":)"},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " holding " + c.bytes);
        veltrane::testing::TempDirectory folder;
        stdfs::create_directories(folder.path() / "transfers");
        writeFile(folder.path() / c.file, c.bytes);
        boot(folder.path());

        const stdfs::path place = folder.path() / c.file;
        std::vector<stdfs::path> kept;
        for (const auto& entry : stdfs::directory_iterator(place.parent_path()))
            if (entry.path().filename().string().rfind(place.filename().string() + ".damaged-", 0) == 0)
                kept.push_back(entry.path());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(readFile(kept[0]), c.bytes);
        EXPECT_FALSE(stdfs::exists(place));
        const std::vector<std::string> said = linesWith(place.string());
        ASSERT_EQ(said.size(), 1u);
        EXPECT_THAT(said[0], HasSubstr("[deck] " + place.string() + (c.bytes.empty() ? " is empty" : " is damaged") +
                                       "; it was moved to " + kept[0].string()));

        // The host goes on from defaults, and its saves leave the copy alone.
        pair();
        EXPECT_EQ(authed("PUT", "/api/settings", R"({"theme":"light"})").status, 200);
        EXPECT_EQ(readFile(kept[0]), c.bytes);
        runtime->stop();
        runtime.reset();
        {
            std::lock_guard lock(logLock);
            log.clear();
        }
    }
}

TEST_F(DataFiles, AnUnwritableDataDirectoryIsSaidAndChangesLastInMemory) {
    if (!disk->mounted()) GTEST_SKIP() << disk->reason();
    const stdfs::path folder = disk->path() / "data";
    boot(folder);
    pair();
    ASSERT_EQ(authed("PUT", "/api/settings", R"({"theme":"dark"})").status, 200);
    const std::string before = readFile(folder / "settings.json");
    // Read-only, as a folder of mode 500 is to anyone but root.
    ASSERT_EQ(::mount(nullptr, disk->path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);

    EXPECT_EQ(authed("PUT", "/api/settings", R"({"theme":"light"})").status, 200);
    EXPECT_EQ(authed("PUT", "/api/settings", R"({"theme":"system"})").status, 200);
    EXPECT_EQ(body(authed("GET", "/api/settings"))["data"]["theme"], "system");
    EXPECT_THAT(linesWith("could not save " + (folder / "settings.json").string() + ": Read-only file system"),
                ::testing::SizeIs(1));
    EXPECT_EQ(readFile(folder / "settings.json"), before);
    ASSERT_EQ(::mount(nullptr, disk->path().c_str(), nullptr, MS_REMOUNT, nullptr), 0) << std::strerror(errno);

    EXPECT_EQ(authed("PUT", "/api/settings", R"({"theme":"light"})").status, 200);
    EXPECT_THAT(linesWith("saved " + (folder / "settings.json").string() + " again"), ::testing::SizeIs(1));
}

}  // namespace
}  // namespace veltrane::deck::testing
