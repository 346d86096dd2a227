/*
 * Checks FileStore against a real temporary folder: data files are written through a ".tmp" file
 * and a replace, failures are said once per reason through a DataFileLog sink and may wait for a
 * retry, and damaged, linked or foreign files are moved aside instead of read. Roots and
 * screenshot folders that others can write or own are refused, and the screenshots folder is held
 * from construction even if its name is later reused. ScriptedFileSystem wraps the local file
 * system and fails chosen steps, picked by the path's extension, so a test can flip a flag between
 * saves. Each test then inspects the folder directly with std::filesystem and compares the
 * collected log lines.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "ControlDeckCore/data/ClipboardHistoryItem.h"
#include "ControlDeckCore/data/DeckSettings.h"
#include "ControlDeckCore/data/FileStore.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDirectory.h"

using namespace veltrane::deck;
using veltrane::testing::ScopedEnvironment;
using veltrane::testing::TempDirectory;
namespace vfs = veltrane::fs;
namespace stdfs = std::filesystem;

namespace {

// A missing file gives an empty string: the stream fails to open, and its iterator compares equal
// to the end at once.
std::string slurp(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates any existing file; if the parent folder is missing nothing is written and no error is
// raised.
void put(const stdfs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The real file system with steps that can be made to fail.
class ScriptedFileSystem : public vfs::FileSystem {
public:
    // Each flag is read on every call, so a test may set or clear it between two saves of the same
    // store.
    bool failTemporaryWrites = false;
    bool failDirectWrites = false;
    bool failReplace = false;
    // Writes half of the bytes, then fails as a full disk does.
    bool cutTemporaryWrites = false;
    bool cutDirectWrites = false;

    bool createDirectories(const vfs::Path& p) override { return real_->createDirectories(p); }
    std::error_code write(const vfs::Path& p, std::string_view bytes, bool durable) override {
        // Temporary versus direct is decided only by the ".tmp" extension: layout.json.tmp is
        // temporary, while layout.json or screenshots/A.png are direct. A failing flag wins over a
        // cutting one.
        const bool temporary = p.extension() == ".tmp";
        if (temporary ? failTemporaryWrites : failDirectWrites)
            return std::make_error_code(std::errc::permission_denied);
        // The first half really reaches the disk before the error, e.g. 64 bytes leave a 32-byte
        // file, so the store must clean up a partial file itself.
        if (temporary ? cutTemporaryWrites : cutDirectWrites) {
            real_->write(p, bytes.substr(0, bytes.size() / 2), durable);
            return std::make_error_code(std::errc::no_space_on_device);
        }
        return real_->write(p, bytes, durable);
    }
    std::error_code replace(const vfs::Path& target, const vfs::Path& replacement) override {
        // Nothing is moved; the error is the one a rename across volumes reports.
        if (failReplace) return std::make_error_code(std::errc::cross_device_link);
        return real_->replace(target, replacement);
    }
    std::error_code rename(const vfs::Path& from, const vfs::Path& to) override { return real_->rename(from, to); }
    std::optional<std::string> read(const vfs::Path& p, std::error_code& error) override {
        return real_->read(p, error);
    }
    std::optional<uid_t> owner(const vfs::Path& p) override { return real_->owner(p); }
    bool fileExists(const vfs::Path& p) override { return real_->fileExists(p); }
    std::optional<std::vector<vfs::DirectoryEntry>> listDirectory(const vfs::Path& p) override {
        return real_->listDirectory(p);
    }
    bool removeFile(const vfs::Path& p) override { return real_->removeFile(p); }

private:
    // Every step not scripted above goes straight to the local file system.
    std::shared_ptr<vfs::FileSystem> real_ = vfs::FileSystem::local();
};

// The lines a store's log says, as they come.
std::shared_ptr<DataFileLog> collecting(std::vector<std::string>& lines) {
    auto log = std::make_shared<DataFileLog>();
    // The sink holds lines by reference, so the vector must outlive every store that writes to
    // this log.
    log->setSink([&lines](const std::string& line) { lines.push_back(line); });
    return log;
}

// Sorted, so expectations do not depend on directory order; folders and temporaries are listed
// too.
std::vector<std::string> folderNames(const stdfs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The settings key "a/b" checks the escaped slash in the saved JSON, and name lets tests make
// saves of different sizes and tell them apart on load.
LayoutDocument smallLayout(std::string name = "P") {
    return {
        1,
        {DeckPage{
            "p", std::move(name), {WidgetInstance{"w", "connection", 0, 0, 12, 3, {{"a/b", JSONValue::Array{true}}}}}}},
        "p"};
}

}  // namespace

TEST(FileStore, CreatesItsFoldersAndKeepsAnExistingDirectory) {
    TempDirectory dir;
    auto root = dir.path() / "deep" / "data";
    FileStore store(root);
    EXPECT_EQ(store.root(), root);
    // Both subfolders exist right after construction, even under a root made several levels deep.
    EXPECT_TRUE(stdfs::is_directory(root / "screenshots"));
    EXPECT_TRUE(stdfs::is_directory(root / "transfers"));
    EXPECT_FALSE(stdfs::exists(root / "Connection")) << "its owner creates it";

    // A second store on the same root must leave existing files untouched.
    put(root / "settings.json", "{}");
    put(root / "transfers" / "index.json", "[]");
    FileStore again(root);
    EXPECT_EQ(slurp(root / "settings.json"), "{}");
    EXPECT_EQ(slurp(root / "transfers" / "index.json"), "[]");
}

TEST(FileStore, FolderThatCannotBeCreatedIsSkipped) {
    TempDirectory dir;
    put(dir.path() / "file", "x");
    // Creating the folders fails here, yet the store is still built and its later save only leaves
    // the blocking file alone.
    FileStore store(dir.path() / "file" / "data");  // a file stands where a folder should be
    store.saveLayout(smallLayout());
    EXPECT_EQ(slurp(dir.path() / "file"), "x");
}

TEST(FileStore, SavesLayoutAsPrettySortedJSON) {
    TempDirectory dir;
    FileStore store(dir.path());
    ASSERT_FALSE(stdfs::exists(dir.path() / "layout.json"));
    store.saveLayout(smallLayout());
    // Keys come out sorted, indented by two spaces, with " : " between key and value and "/"
    // written as "\/".
    EXPECT_EQ(slurp(dir.path() / "layout.json"), R"({
  "activePageId" : "p",
  "pages" : [
    {
      "id" : "p",
      "name" : "P",
      "widgets" : [
        {
          "h" : 3,
          "id" : "w",
          "settings" : {
            "a\/b" : [
              true
            ]
          },
          "type" : "connection",
          "w" : 12,
          "x" : 0,
          "y" : 0
        }
      ]
    }
  ],
  "version" : 1
})");
    // A successful save leaves no temporary behind.
    EXPECT_FALSE(stdfs::exists(dir.path() / "layout.json.tmp"));
    EXPECT_EQ(store.loadLayout(), smallLayout());
}

TEST(FileStore, AFailedSaveKeepsThePreviousFileAndSaysSoOncePerReason) {
    struct Case {
        const char* what;
        // A pointer to member lets each case switch on a different failure flag of the same file
        // system.
        bool ScriptedFileSystem::*step;
        const char* reason;
    };
    const Case cases[] = {
        {"temporary file cut short by a full disk", &ScriptedFileSystem::cutTemporaryWrites, "No space left on device"},
        {"temporary file cannot be made", &ScriptedFileSystem::failTemporaryWrites, "Permission denied"},
        {"temporary file cannot replace the target", &ScriptedFileSystem::failReplace, "Invalid cross-device link"},
    };
    for (const auto& c : cases) {
        TempDirectory dir;
        auto files = std::make_shared<ScriptedFileSystem>();
        std::vector<std::string> lines;
        FileStore store(dir.path(), files, collecting(lines));
        store.saveLayout(smallLayout("old"));
        const std::string before = slurp(dir.path() / "layout.json");
        EXPECT_TRUE(lines.empty()) << c.what;

        (*files).*c.step = true;
        // If the store fell back to writing layout.json directly, this cut would shorten the file
        // and the comparison with before would fail.
        files->cutDirectWrites = true;  // a direct write over the file would cut it
        // Two failing saves with the same reason; their sizes differ so a half-written file would
        // show.
        store.saveLayout(smallLayout(std::string(10000, 'n')));
        store.saveLayout(smallLayout(std::string(20000, 'n')));
        EXPECT_EQ(slurp(dir.path() / "layout.json"), before) << c.what;
        EXPECT_EQ(folderNames(dir.path()), (std::vector<std::string>{"layout.json", "screenshots", "transfers"}))
            << c.what << ": no temporary stays";
        const std::string said =
            "could not save " + (dir.path() / "layout.json").string() + ": " + c.reason +
            "; the file keeps its previous content, and the host saves the change once it can (a stop before then "
            "loses it)";
        // However often the save fails with one reason, exactly one line is said.
        EXPECT_EQ(lines, std::vector<std::string>{said}) << c.what << ": once, however often it fails";

        (*files).*c.step = false;
        // After a good save, the store says the file was saved again; a new failure after that is
        // said once more.
        store.saveLayout(smallLayout("new"));
        EXPECT_EQ(store.loadLayout(), smallLayout("new")) << c.what;
        (*files).*c.step = true;
        store.saveLayout(smallLayout("lost"));
        EXPECT_EQ(lines,
                  (std::vector<std::string>{said, "saved " + (dir.path() / "layout.json").string() + " again", said}))
            << c.what << ": a failure after a good save is news again";
    }
}

// A failed save waits in the log; its retry makes the latest value saved,
// and the owner of the savers is cued once when it begins to wait and once
// when another save succeeds (there may be room again).
TEST(FileStore, AFailedSaveIsMadeByItsRetryWithTheLatestValue) {
    TempDirectory dir;
    auto files = std::make_shared<ScriptedFileSystem>();
    std::vector<std::string> lines;
    auto log = collecting(lines);
    std::vector<DataFileLog::RetryCue> cues;
    log->setOnRetryWanted([&cues](DataFileLog::RetryCue cue) { cues.push_back(cue); });
    FileStore store(dir.path(), files, log);
    store.saveLayout(smallLayout("old"));
    const std::string before = slurp(dir.path() / "layout.json");
    const std::string layout = (dir.path() / "layout.json").string();
    EXPECT_TRUE(cues.empty()) << "nothing waits";

    files->cutTemporaryWrites = true;
    store.saveLayout(smallLayout("first"));
    store.saveLayout(smallLayout("latest"));
    // Two failed saves of the same file raise only one waiting cue.
    EXPECT_EQ(cues, std::vector<DataFileLog::RetryCue>{DataFileLog::RetryCue::waiting});
    EXPECT_TRUE(log->waiting());
    // The retry still meets a full disk: the file stays whole and no new line is said.
    log->retryFailed();
    EXPECT_EQ(slurp(dir.path() / "layout.json"), before) << "still full: the file stays whole";
    EXPECT_EQ(lines.size(), 1u) << "a retry that fails again is no news";

    files->cutTemporaryWrites = false;
    // A save of another file that succeeds cues roomAgain, telling the owner to retry what waits.
    store.write(FileStore::settingsFile, DeckSettings::makeDefault("Studio", 8742).encode());
    EXPECT_EQ(cues, (std::vector<DataFileLog::RetryCue>{DataFileLog::RetryCue::waiting,
                                                        DataFileLog::RetryCue::roomAgain}));
    // The retry writes the value given last, "latest", not the first one that failed.
    log->retryFailed();
    EXPECT_EQ(store.loadLayout(), smallLayout("latest"));
    EXPECT_EQ(lines.back(), "saved " + layout + " again");
    EXPECT_FALSE(log->waiting());
    EXPECT_EQ(folderNames(dir.path()),
              (std::vector<std::string>{"layout.json", "screenshots", "settings.json", "transfers"}));
    store.write(FileStore::settingsFile, DeckSettings::makeDefault("Desk", 8742).encode());
    // Once nothing waits, further good saves add no cues, so the count stays at two.
    EXPECT_EQ(cues.size(), 2u) << "a save with nothing waiting cues nothing";
}

// What cannot succeed as it is does not wait; a reset drops what waits, so a
// cleared clipboard history never comes back from a save that failed before.
TEST(FileStore, OnlySavesThatMaySucceedWaitAndAResetDropsThem) {
    TempDirectory dir;
    auto files = std::make_shared<ScriptedFileSystem>();
    std::vector<std::string> lines;
    auto log = collecting(lines);
    FileStore store(dir.path(), files, log);

    auto unwritable = smallLayout("never");
    // Infinity cannot be written as JSON, so the same value would fail again and is not kept
    // waiting.
    unwritable.pages[0].widgets[0].settings["n"] = std::numeric_limits<double>::infinity();
    store.saveLayout(unwritable);
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_FALSE(log->waiting()) << "the same value cannot be written later either";

    files->failTemporaryWrites = true;
    // This save fails only because temporaries are refused, so it waits for a retry.
    store.write(FileStore::clipboardHistoryFile,
                Json::array({ClipboardHistoryItem{"A", "secret", std::chrono::system_clock::now()}.encode()}));
    ASSERT_TRUE(log->waiting());
    // The reset drops the waiting history save; the retry below must not bring back the cleared
    // file.
    store.resetConfiguration();
    EXPECT_FALSE(log->waiting());
    files->failTemporaryWrites = false;
    log->retryFailed();
    EXPECT_FALSE(stdfs::exists(dir.path() / "clipboard-history.json"));

    TempDirectory parent;
    put(parent.path() / "file", "x");
    std::vector<std::string> refusedLines;
    auto refusedLog = collecting(refusedLines);
    // The root lies under a plain file, so the save is refused by the folder and said once, not
    // kept waiting.
    FileStore refused(parent.path() / "file" / "data", vfs::FileSystem::local(), refusedLog);
    refused.saveLayout(smallLayout());
    EXPECT_EQ(refusedLines.size(), 1u);
    EXPECT_FALSE(refusedLog->waiting()) << "a refused folder stays refused";
}

// A file that never existed is written through its temporary too: a direct
// write that a kill cut would leave an empty file for the next start to call
// damaged. Its failed save says that no file was made.
TEST(FileStore, AMissingFileIsNeverWrittenDirectly) {
    // Both a refused temporary and a cut one must leave no layout.json and no leftover temporary.
    for (bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "temporary cut short" : "temporary cannot be made");
        TempDirectory dir;
        auto files = std::make_shared<ScriptedFileSystem>();
        std::vector<std::string> lines;
        FileStore store(dir.path(), files, collecting(lines));
        (cut ? files->cutTemporaryWrites : files->failTemporaryWrites) = true;
        store.saveLayout(smallLayout("never"));
        // Neither the target nor its temporary is left; the line says the file was not made.
        EXPECT_EQ(folderNames(dir.path()), (std::vector<std::string>{"screenshots", "transfers"}));
        EXPECT_EQ(lines, std::vector<std::string>{"could not save " + (dir.path() / "layout.json").string() + ": " +
                                                  (cut ? "No space left on device" : "Permission denied") +
                                                  "; the file was not made, and the host saves the change once it "
                                                  "can (a stop before then loses it)"});
    }
}

// A link planted where the temporary goes is removed, never written through;
// a data file that is a link is not followed but kept aside.
TEST(FileStore, LinksInTheFolderAreNeverFollowed) {
    TempDirectory dir;
    TempDirectory elsewhere;
    const stdfs::path precious = elsewhere.path() / "precious.txt";
    put(precious, "mine");
    // A link planted at the temporary's path, pointing outside the data folder.
    stdfs::create_symlink(precious, dir.path() / "layout.json.tmp");
    std::vector<std::string> lines;
    FileStore store(dir.path(), vfs::FileSystem::local(), collecting(lines));
    store.saveLayout(smallLayout("saved"));
    // The link target keeps its bytes: the store replaced the link instead of writing through it.
    EXPECT_EQ(slurp(precious), "mine");
    // symlink_status shows layout.json is now a regular file, not a link.
    EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(dir.path() / "layout.json")));
    EXPECT_EQ(store.loadLayout(), smallLayout("saved"));

    // FileStore::encode returns an optional, dereferenced here; the planted file is valid
    // settings, so only its being a link can refuse it.
    put(elsewhere.path() / "settings.json", *FileStore::encode(DeckSettings::makeDefault("Planted", 8742).encode()));
    stdfs::create_symlink(elsewhere.path() / "settings.json", dir.path() / "settings.json");
    // Valid content behind a link still loads as nothing.
    EXPECT_EQ(store.loadKeepingDamaged<DeckSettings>(FileStore::settingsFile), std::nullopt);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::StartsWith((dir.path() / "settings.json").string() +
                                                " is a symbolic link, which is not followed; it was moved to "));
    // The link itself was moved aside, so nothing stands at settings.json any more.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir.path() / "settings.json")));
    EXPECT_TRUE(stdfs::exists(elsewhere.path() / "settings.json")) << "only the link moved";
}

// A root that cannot be made private is refused whole: nothing is read from
// it or said about its files, nothing is written, and the refusal is one
// sentence naming it.
TEST(FileStore, ARefusedRootIsNeitherReadNorWritten) {
    struct Case {
        const char* what;
        std::function<stdfs::path(const stdfs::path&)> make;
        std::string said;  // after the root's name, or the whole sentence with "{}" for it
    };
    // Running as root decides whether handing a folder to another user can succeed.
    const bool root = ::geteuid() == 0;
    const Case cases[] = {
        {"a file stands where a folder should be",
         [](const stdfs::path& dir) {
             put(dir / "file", "x");
             return dir / "file" / "data";
         },
         "{} cannot be used: " + std::string("{t}/file") + " is not a folder"},
        {"a folder others can write, holding a planted identity",
         [](const stdfs::path& dir) {
             stdfs::create_directory(dir / "shared");
             put(dir / "shared" / "identity.json", R"({"serverId":"planted","devices":[]})");
             ::chmod((dir / "shared").c_str(), 0777);
             return dir / "shared";
         },
         "{} is yours and can be written by others (mode 0777), who could have put files of theirs in it; it is not "
         "used, and "
         "it was left as it was"},
        {"a folder another group can write, holding a planted identity",
         [](const stdfs::path& dir) {
             stdfs::create_directory(dir / "shared");
             put(dir / "shared" / "identity.json", R"({"serverId":"planted","devices":[]})");
             // Changing the group can fail without root; an empty path tells the loop to skip this
             // case.
             if (::chown((dir / "shared").c_str(), ::geteuid(), 65534) != 0) return stdfs::path();
             ::chmod((dir / "shared").c_str(), 02770);
             return dir / "shared";
         },
         "{} is yours and can be written by others (mode 2770), who could have put files of theirs in it; it is not "
         "used, and "
         "it was left as it was"},
        {"another user's folder",
         [](const stdfs::path& dir) {
             stdfs::create_directory(dir / "theirs");
             put(dir / "theirs" / "settings.json", "damaged");
             // Giving a folder to another user needs root; failure returns an empty path to skip
             // the case.
             if (::chown((dir / "theirs").c_str(), 65534, 65534) != 0) return stdfs::path();
             return dir / "theirs";
         },
         "{} is owned by another user (nobody, uid 65534), who could change its files at will; use a folder of your "
         "own"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDirectory dir;
        const stdfs::path place = c.make(dir.path());
        // As root every chown must succeed, so an empty path is only acceptable when not root.
        if (place.empty()) {
            EXPECT_FALSE(root);
            std::printf("[  SKIPPED ] %s: giving a folder to another user needs root\n", c.what);
            continue;
        }
        // Recorded to check below that the store never changes the mode of a refused folder.
        const auto modeBefore = stdfs::status(place).permissions();
        std::vector<std::string> lines;
        FileStore store(place, vfs::FileSystem::local(), collecting(lines));
        EXPECT_EQ(store.loadKeepingDamaged<DeckSettings>(FileStore::settingsFile), std::nullopt);
        EXPECT_FALSE(store.exists(FileStore::settingsFile));
        // Loading and checking a refused root say nothing; lines.front() is only evaluated when
        // the expectation fails, so it is never read on an empty vector.
        EXPECT_TRUE(lines.empty()) << lines.front();
        std::string said = c.said;
        // "{}" becomes the root's path and "{t}" the temporary folder, e.g. "{t}/file" names the
        // plain file in the first case.
        said.replace(said.find("{}"), 2, place.string());
        if (auto at = said.find("{t}"); at != std::string::npos) said.replace(at, 3, dir.path().string());
        EXPECT_EQ(store.read(FileStore::identityFile), std::nullopt) << "a planted identity is never read";
        try {
            // requireUsableRoot throws the refusal sentence; reaching the next line means no
            // refusal happened.
            store.requireUsableRoot();
            ADD_FAILURE() << "not refused";
        } catch (const std::exception& refused) {
            EXPECT_EQ(std::string(refused.what()), said);
        }
        // A save on a refused root writes nothing and makes no subfolder.
        store.saveLayout(smallLayout());
        EXPECT_FALSE(stdfs::exists(place / "layout.json"));
        EXPECT_FALSE(stdfs::exists(place / "screenshots"));
        EXPECT_EQ(stdfs::status(place).permissions(), modeBefore) << "a refused folder is not narrowed";
    }
}

TEST(FileStore, FailuresLeaveTheFileAndAreSaid) {
    TempDirectory dir;
    std::vector<std::string> lines;
    FileStore store(dir.path(), vfs::FileSystem::local(), collecting(lines));
    store.saveLayout(smallLayout("kept"));
    const auto before = slurp(dir.path() / "layout.json");

    // A value JSON cannot hold: nothing is written at all.
    auto unwritable = smallLayout("lost");
    unwritable.pages[0].widgets[0].settings["n"] = std::numeric_limits<double>::infinity();
    store.saveLayout(unwritable);
    EXPECT_EQ(slurp(dir.path() / "layout.json"), before);

    // A folder where the file should be takes no rename, nor a direct write.
    stdfs::create_directory(dir.path() / "settings.json");
    // A folder stands at settings.json: the temporary cannot replace it and no direct write is
    // tried.
    store.write(FileStore::settingsFile, DeckSettings::makeDefault("Studio", 8742).encode());
    EXPECT_TRUE(stdfs::is_directory(dir.path() / "settings.json"));
    // The temporary made for the failed replace is removed.
    EXPECT_FALSE(stdfs::exists(dir.path() / "settings.json.tmp"));

    // The JSON failure says the change lasts only until the host stops, since no retry could
    // succeed; the folder failure says it will be saved later.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "could not save " + (dir.path() / "layout.json").string() +
                             ": its content cannot be written as JSON; the file keeps its previous content, and the "
                             "change lasts only until the host stops",
                         "could not save " + (dir.path() / "settings.json").string() +
                             ": Is a directory; the file keeps its previous content, and the host saves the change "
                             "once it can (a stop before then loses it)"}));
}

TEST(FileStore, AFileThatCannotBeLoadedIsKeptAside) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* said;
    };
    const Case cases[] = {
        {"empty", "", "is empty"},
        {"cut short", R"({"port": 87)", "is damaged"},
        {"not the record", R"({"port": "eighty"})", "is damaged"},
    };
    for (const auto& c : cases) {
        TempDirectory dir;
        std::vector<std::string> lines;
        FileStore store(dir.path(), vfs::FileSystem::local(), collecting(lines));
        put(dir.path() / "settings.json", c.bytes);
        EXPECT_EQ(store.loadKeepingDamaged<DeckSettings>(FileStore::settingsFile), std::nullopt) << c.what;
        EXPECT_FALSE(stdfs::exists(dir.path() / "settings.json")) << c.what;
        const std::vector<std::string> names = folderNames(dir.path());
        // Sorted names are screenshots, the aside copy, then transfers, so the copy is always at
        // index 1.
        ASSERT_EQ(names.size(), 3u) << c.what;
        ASSERT_EQ(names[0], "screenshots") << c.what;
        const stdfs::path aside = dir.path() / names[1];
        // The aside name appends a compact UTC timestamp to the file's name.
        EXPECT_THAT(names[1], ::testing::MatchesRegex(R"(settings\.json\.damaged-[0-9]{8}T[0-9]{6}Z)")) << c.what;
        EXPECT_EQ(slurp(aside), c.bytes) << c.what;
        EXPECT_EQ(lines,
                  std::vector<std::string>{(dir.path() / "settings.json").string() + " " + c.said +
                                           "; it was moved to " + aside.string() + ", and the defaults are used"})
            << c.what;

        // A second damaged file within the same second takes the next name.
        put(dir.path() / "settings.json", c.bytes);
        // The same bytes put back within the same second must take a new aside name, leaving four
        // entries and the first copy unchanged.
        store.loadKeepingDamaged<DeckSettings>(FileStore::settingsFile);
        EXPECT_EQ(folderNames(dir.path()).size(), 4u) << c.what;
        EXPECT_EQ(slurp(aside), c.bytes) << c.what << ": the first copy stays";
    }

    TempDirectory dir;
    std::vector<std::string> lines;
    FileStore store(dir.path(), vfs::FileSystem::local(), collecting(lines));
    // A file that does not exist loads as nothing and is not said.
    EXPECT_EQ(store.loadKeepingDamaged<DeckSettings>(FileStore::settingsFile), std::nullopt);
    EXPECT_TRUE(lines.empty()) << "a missing file is no news";
    const auto good = DeckSettings::makeDefault("Studio", 8742);
    store.write(FileStore::settingsFile, good.encode());
    EXPECT_EQ(store.loadKeepingDamaged<DeckSettings>(FileStore::settingsFile), good);
    EXPECT_TRUE(lines.empty());
}

TEST(FileStore, WritesAnyDataFileTheSameWay) {
    TempDirectory dir;
    FileStore store(dir.path());
    auto settings = DeckSettings::makeDefault("Studio", 8742);
    store.write(FileStore::settingsFile, settings.encode());
    EXPECT_EQ(store.load<DeckSettings>(FileStore::settingsFile), settings);
    EXPECT_FALSE(stdfs::exists(dir.path() / "settings.json.tmp"));

    // The timestamp is parsed from ISO 8601 text and must round-trip unchanged.
    std::vector<ClipboardHistoryItem> history{{"A", "one", *iso8601::parse("2025-01-31T12:00:00Z")}};
    store.write(FileStore::clipboardHistoryFile, coding::encodeArray(history));
    EXPECT_EQ(store.load<std::vector<ClipboardHistoryItem>>(FileStore::clipboardHistoryFile), history);
    // Dates are saved as ISO 8601 strings under "createdAt", not as numbers.
    EXPECT_NE(slurp(dir.path() / "clipboard-history.json").find("\"createdAt\" : \"2025-01-31T12:00:00Z\""),
              std::string::npos);
}

TEST(FileStore, LoadGivesNothingForMissingOrBadFiles) {
    TempDirectory dir;
    FileStore store(dir.path());
    EXPECT_FALSE(store.exists(FileStore::settingsFile));
    EXPECT_EQ(store.load<DeckSettings>(FileStore::settingsFile), std::nullopt);
    // Empty, cut short, a port value the record refuses, and an array where an object belongs:
    // each exists yet loads as nothing, and load() leaves it in place.
    for (const char* bad : {"", "{", R"({"port":70000})", "[]"}) {
        put(dir.path() / "settings.json", bad);
        EXPECT_TRUE(store.exists(FileStore::settingsFile));
        EXPECT_EQ(store.load<DeckSettings>(FileStore::settingsFile), std::nullopt) << bad;
    }
}

TEST(FileStore, DamagedOrEmptyLayoutLoadsAsDefault) {
    TempDirectory dir;
    FileStore store(dir.path());
    EXPECT_EQ(store.loadLayout(), LayoutDocument::makeDefault()) << "missing";
    // Empty, cut short, an array, and a page missing its fields all load as the default layout.
    for (const char* bad : {"", "{\"pages\":", "[1]", R"({"pages":[{"id":"a"}]})"}) {
        put(dir.path() / "layout.json", bad);
        EXPECT_EQ(store.loadLayout(), LayoutDocument::makeDefault()) << bad;
        // loadLayout leaves the damaged file as it is; only a save replaces it.
        EXPECT_EQ(slurp(dir.path() / "layout.json"), bad) << "the damaged file stays until the next save";
    }
}

TEST(FileStore, PruningKeepsTheNewestPictures) {
    TempDirectory dir;
    FileStore store(dir.path());
    auto shots = dir.path() / "screenshots";
    const auto now = stdfs::file_time_type::clock::now();
    auto make = [&](const char* name, int hoursAgo) {
        put(shots / name, name);
        stdfs::last_write_time(shots / name, now - std::chrono::hours(hoursAgo));
    };
    // Four ".png" files, one with an upper-case extension, are what pruning counts; the jpg, the
    // name without an extension, the file named "png" and the folder named folder.png are never
    // touched.
    make("newest.png", 1);
    make("UPPER.PNG", 2);
    make("third.png", 3);
    make("oldest.png", 4);
    make("older.jpg", 9);
    make("noextension", 9);
    make("png", 9);
    stdfs::create_directory(shots / "folder.png");
    stdfs::last_write_time(shots / "folder.png", now - std::chrono::hours(9));

    // Keeping 3 of the 4 pictures removes only oldest.png.
    store.pruneScreenshots(3);

    std::set<std::string> left;
    for (const auto& entry : stdfs::directory_iterator(shots)) left.insert(entry.path().filename());
    EXPECT_EQ(left, (std::set<std::string>{"newest.png", "UPPER.PNG", "third.png", "older.jpg", "noextension", "png",
                                           "folder.png"}));

    // Keeping 0 removes every remaining picture but leaves the other entries.
    store.pruneScreenshots(0);
    left.clear();
    for (const auto& entry : stdfs::directory_iterator(shots)) left.insert(entry.path().filename());
    EXPECT_EQ(left, (std::set<std::string>{"older.jpg", "noextension", "png", "folder.png"}));
}

TEST(FileStore, PruningGoesByTheOrderTakenNotByFileDates) {
    struct Picture {
        const char* id;
        bool taken;  // saved by this store; otherwise left by an earlier run
        int hoursAhead;  // its file date against now, as a stepped wall clock leaves it
    };
    struct Case {
        const char* what;
        // Case one: after NEW the folder holds four, and A, the earliest of those left by an
        // earlier run, goes. Case two: the dates run backwards, yet A, taken first, goes. Case
        // three: OLD goes although its date is the newest, because pictures taken by this store
        // outrank ones left before.
        std::vector<Picture> pictures;  // in the order they came
        std::set<std::string> left;
    } cases[] = {
        {"a new picture among older ones dated an hour ahead",
         {{"A", false, 1}, {"B", false, 2}, {"C", false, 3}, {"NEW", true, 0}},
         {"B.png", "C.png", "NEW.png"}},
        {"the clock stepped back between pictures",
         {{"A", true, 3}, {"B", true, 2}, {"C", true, 1}, {"D", true, 0}},
         {"B.png", "C.png", "D.png"}},
        {"an earlier run's picture dated ahead goes before any taken now",
         {{"OLD", false, 5}, {"X", true, -1}, {"Y", true, -1}, {"Z", true, -1}},
         {"X.png", "Y.png", "Z.png"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDirectory dir;
        FileStore store(dir.path());
        const auto shots = dir.path() / "screenshots";
        const auto now = stdfs::file_time_type::clock::now();
        for (const Picture& picture : c.pictures) {
            const std::string name = std::string(picture.id) + ".png";
            if (picture.taken)
                store.saveScreenshot(picture.id, "png");
            else
                put(shots / name, "png");
            // The file date is set after the save, as a stepped wall clock would leave it, so
            // dates and taking order disagree.
            stdfs::last_write_time(shots / name, now + std::chrono::hours(picture.hoursAhead));
            // Pruning runs after each arrival, so at most one picture goes per step once three are
            // kept.
            store.pruneScreenshots(3);
        }
        std::set<std::string> left;
        for (const auto& entry : stdfs::directory_iterator(shots)) left.insert(entry.path().filename());
        EXPECT_EQ(left, c.left);
    }
}

TEST(FileStore, PruningWithoutTheFolderDoesNothing) {
    TempDirectory dir;
    FileStore store(dir.path());
    // The empty screenshots folder is removed; pruning must not make it again.
    stdfs::remove(dir.path() / "screenshots");
    store.pruneScreenshots(3);
    EXPECT_FALSE(stdfs::exists(dir.path() / "screenshots"));
}

TEST(FileStore, ResetRemovesTheConfigurationOnly) {
    TempDirectory dir;
    FileStore store(dir.path());
    const auto& root = dir.path();
    for (const char* name : {"settings.json", "identity.json", "clipboard-history.json", "layout.json.tmp"})
        put(root / name, "{}");
    put(root / "screenshots" / "A.png", "png");
    put(root / "transfers" / "index.json", "[]");
    stdfs::create_directory(root / "Connection");
    put(root / "Connection" / "stream-grants.json", "{}");

    // layout.json.tmp is not among the configuration files, so it stays, as do screenshots,
    // transfers and the Connection folder.
    store.resetConfiguration();  // layout.json and actions.json do not exist: no matter

    for (const char* name : {"settings.json", "layout.json", "identity.json", "actions.json", "clipboard-history.json"})
        EXPECT_FALSE(stdfs::exists(root / name)) << name;
    for (const char* kept :
         {"layout.json.tmp", "screenshots/A.png", "transfers/index.json", "Connection/stream-grants.json"})
        EXPECT_TRUE(stdfs::exists(root / kept)) << kept;
}

TEST(FileStore, ScreenshotURLStaysInItsFolder) {
    // The root cannot be made here, and the scripted file system lets construction go on without
    // it.
    FileStore store("/nonexistent/data", std::make_shared<ScriptedFileSystem>());
    EXPECT_EQ(store.screenshotURL("ABC-1"), stdfs::path("/nonexistent/data/screenshots/ABC-1.png"));
    // The id is appended as text after the screenshots folder, so "/etc/x" gives
    // "screenshots//etc/x.png"; joining it with std::filesystem's operator/ would have replaced
    // the whole path.
    EXPECT_EQ(store.screenshotURL("/etc/x"), stdfs::path("/nonexistent/data/screenshots//etc/x.png"));
}

TEST(FileStore, InboxIsInTheDownloadsFolderUnlessFake) {
    TempDirectory dir;
    ScopedEnvironment environment;
    auto home = dir.path() / "home";
    auto config = dir.path() / "config";
    stdfs::create_directories(config);
    environment.set("HOME", home.c_str());
    environment.set("XDG_CONFIG_HOME", config.c_str());
    FileStore store(dir.path() / "data");

    // With true the inbox is inside the data folder; with false it lives in the user's downloads
    // folder.
    EXPECT_EQ(store.inboxDirectory(true), dir.path() / "data" / "inbox");
    EXPECT_EQ(store.inboxDirectory(false), home / "Downloads" / "Veltrane Control Deck");
    put(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n");
    // XDG_DOWNLOAD_DIR from user-dirs.dirs, with $HOME expanded, replaces the Downloads default.
    EXPECT_EQ(store.inboxDirectory(false), home / "Incoming" / "Veltrane Control Deck");
}

TEST(FileStore, ScreenshotsAreWrittenWholeOrNotAtAll) {
    TempDirectory dir;
    auto files = std::make_shared<ScriptedFileSystem>();
    FileStore store(dir.path(), files);
    const std::string png(64, 'p');
    store.saveScreenshot("A", png);
    EXPECT_EQ(slurp(dir.path() / "screenshots" / "A.png"), png);

    for (bool cut : {false, true}) {
        // Only the direct flags are set and the save still fails, so screenshots are not written
        // through a ".tmp" path; the cut case also leaves half the bytes, which must not remain as
        // B.png.
        files->failDirectWrites = !cut;
        files->cutDirectWrites = cut;
        EXPECT_THROW(store.saveScreenshot("B", png), std::runtime_error);
        EXPECT_FALSE(stdfs::exists(dir.path() / "screenshots" / "B.png"));
    }
    EXPECT_EQ(slurp(dir.path() / "screenshots" / "A.png"), png);
}

// The folders above the data folder are the user's; should the user (or
// root) move one and put a link in its place, saves stay in the folder that
// was checked at the start.
TEST(FileStore, SavesStayInTheCheckedFolderWhenAParentIsSwappedForALink) {
    TempDirectory dir;
    const stdfs::path root = dir.path() / "parent" / "deck";
    FileStore store(root);
    // The root is checked while its parent is still a real folder.
    store.requireUsableRoot();
    stdfs::rename(dir.path() / "parent", dir.path() / "parent.real");
    stdfs::create_directories(dir.path() / "elsewhere" / "deck");
    stdfs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "parent");

    // The write lands in the folder checked above, now named parent.real, not through the link at
    // the old name.
    store.write(FileStore::settingsFile, Json{{"port", 1}});
    EXPECT_TRUE(stdfs::exists(dir.path() / "parent.real" / "deck" / "settings.json"));
    EXPECT_FALSE(stdfs::exists(dir.path() / "elsewhere" / "deck" / "settings.json"));
    EXPECT_EQ(store.read(FileStore::settingsFile), slurp(dir.path() / "parent.real" / "deck" / "settings.json"));
}

// A data file is judged on the file opened, not its name: one another user
// owns was planted before the folder was the user's alone, and is kept aside
// unread, as a damaged one is.
TEST(FileStore, ADataFileOfAnotherUserIsKeptAsideAndNotRead) {
    // Giving a file to another user needs root, so the test skips otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user (uid 65534) needs root";
    constexpr uid_t kOtherUser = 65534;
    for (const std::string_view name : {FileStore::settingsFile, FileStore::layoutFile, FileStore::actionsFile,
                                        FileStore::clipboardHistoryFile, FileStore::identityFile}) {
        SCOPED_TRACE(name);
        TempDirectory dir;
        std::vector<std::string> lines;
        FileStore store(dir.path(), vfs::FileSystem::local(), collecting(lines));
        const stdfs::path planted = dir.path() / std::string(name);
        put(planted, "{}");
        ASSERT_EQ(::chown(planted.c_str(), kOtherUser, kOtherUser), 0);

        // A file owned by another user is not read, whichever data file it is.
        EXPECT_EQ(store.read(name), std::nullopt) << "read as the user's data";
        bool offered = false;
        // The check callback never runs: the file is moved aside before its bytes are looked at.
        // The assignment both records the call and accepts the bytes.
        EXPECT_EQ(store.readKeepingDamaged(name, [&](std::string_view) { return offered = true; }), std::nullopt);
        EXPECT_FALSE(offered) << "its bytes were looked at";
        EXPECT_FALSE(stdfs::exists(planted));
        std::vector<std::string> names = folderNames(dir.path());
        // Only the aside copy of this file is kept from the listing.
        std::erase_if(names, [&](const std::string& n) { return !n.starts_with(std::string(name) + ".damaged-"); });
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(slurp(dir.path() / names[0]), "{}") << "kept whole";
        EXPECT_EQ(lines, std::vector<std::string>{planted.string() +
                                                  " is owned by another user, so it is not read as yours; it was "
                                                  "moved to " +
                                                  (dir.path() / names[0]).string() + ", and the defaults are used"});

        // The user's own file in its place is read as before.
        put(planted, "{}");
        // The user's own file at the same name is read normally and says nothing new.
        EXPECT_EQ(store.read(name), "{}");
        EXPECT_EQ(store.readKeepingDamaged(name, [](std::string_view) { return true; }), "{}");
        EXPECT_EQ(lines.size(), 1u);
    }
}

// The screenshots folder is held from the start: saving, serving, deleting
// and pruning stay in it when it is moved and another is put at its name.
TEST(FileStore, ScreenshotsStayInTheFolderCheckedAtTheStart) {
    TempDirectory dir;
    FileStore store(dir.path());
    store.saveScreenshot("A", "held A");
    store.saveScreenshot("B", "held B");
    const stdfs::path shots = dir.path() / "screenshots";
    const stdfs::path moved = dir.path() / "screenshots.moved";
    stdfs::rename(shots, moved);
    stdfs::create_directory(shots);
    for (const char* name : {"A.png", "B.png", "C.png"}) put(shots / name, std::string("planted ") + name);

    // Served from the folder held at start, not the planted file now at its name.
    EXPECT_EQ(store.screenshot("A"), "held A");
    store.deleteScreenshot("A");
    store.saveScreenshot("D", "held D");
    // Prune and delete act in the moved folder: A was deleted, and keeping 1 leaves only D, the
    // newest picture taken.
    store.pruneScreenshots(1);
    EXPECT_EQ(folderNames(moved), std::vector<std::string>{"D.png"});
    EXPECT_EQ(folderNames(shots), (std::vector<std::string>{"A.png", "B.png", "C.png"}));
    EXPECT_EQ(slurp(shots / "A.png"), "planted A.png");
    // C exists only in the folder put at the name, so it is not served.
    EXPECT_EQ(store.screenshot("C"), std::nullopt) << "served from the folder put at its name";
}

// A screenshots folder that others can write may hold their files: it is
// said once, by the name the user gave, and nothing is saved, served or
// deleted in it.
TEST(FileStore, AScreenshotsFolderOthersCanWriteIsNotUsed) {
    TempDirectory dir;
    const stdfs::path shots = dir.path() / "screenshots";
    stdfs::create_directory(shots);
    // perms::all opens the folder to writes by every user.
    stdfs::permissions(shots, stdfs::perms::all);
    put(shots / "A.png", "planted");
    std::vector<std::string> lines;
    FileStore store(dir.path(), vfs::FileSystem::local(), collecting(lines));

    // The refusal is said once, at construction, adding that screenshots are not kept.
    EXPECT_EQ(lines,
              std::vector<std::string>{
                  shots.string() + " is yours and can be written by others (mode 0777), who could have put files of "
                                   "theirs in it; it is not used, and it was left as it was; screenshots "
                                   "are not kept"});
    // Saving into a refused screenshots folder throws, and reads, deletes and pruning do nothing
    // there.
    EXPECT_THROW(store.saveScreenshot("B", "png"), std::runtime_error);
    EXPECT_EQ(store.screenshot("A"), std::nullopt);
    store.deleteScreenshot("A");
    store.pruneScreenshots(0);
    EXPECT_EQ(folderNames(shots), std::vector<std::string>{"A.png"});
}
