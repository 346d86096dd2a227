/*
 * Tests for TransferStorage::local(), together with TrustedFolder and the owner-only and
 * chosen-file writers. They check that writeAt cuts the file after what it writes, and that
 * writeWhole replaces a file without leaving a temporary. They check that moves and copies never
 * replace an existing name, including across file systems on a SmallDisk. Folders others can
 * change and links are refused, and a refused continuation throws CannotContinue with a message
 * naming the file. Every sweep removes only the user's own regular temporaries of ended processes.
 * Failures show up either as std::system_error throws or as false or empty returns, and each check
 * pins which one a call uses.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>

#include "platform/fs/TransferStorage.h"
#include "platform/system/ChosenFile.h"
#include "platform/system/PrivateFile.h"
#include "platform/system/TrustedFolder.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/Files.h"
#include "tests/support/TempDirectory.h"

using veltrane::fs::TransferStorage;
using Path = std::filesystem::path;
using veltrane::testing::readFile;
using veltrane::testing::writeFile;

namespace {

// Counts every entry, dot-files included, so a hidden temporary left beside a target is counted
// too.
std::size_t entryCount(const Path& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}

// Each test gets a fresh temporary directory and its own local storage, destroyed at the end of
// the test.
class TransferStorageTest : public ::testing::Test {
protected:
    veltrane::testing::TempDirectory temp;
    std::shared_ptr<TransferStorage> storage = TransferStorage::local();
};

}  // namespace

TEST_F(TransferStorageTest, WriteAtCutsTheFileFirst) {
    Path file = temp.path() / "upload.part";
    // Writing an empty whole file creates the part file; writeAt needs it to exist, as the last
    // check shows.
    storage->writeWhole(file, "");
    storage->writeAt(file, 0, "hello");
    // Offset 5 is the length of "hello", so this continues right after it.
    storage->writeAt(file, 5, " world, and stray bytes");
    EXPECT_EQ(readFile(file), "hello world, and stray bytes");
    // A rewrite at 11 drops everything after it.
    storage->writeAt(file, 11, "!");
    // Offset 11 is just past "hello world", so "!" lands there and the file is cut to 12 bytes.
    EXPECT_EQ(readFile(file), "hello world!");
    // writeAt does not create a missing file; it throws.
    EXPECT_THROW(storage->writeAt(temp.path() / "missing.part", 0, "x"), std::system_error);
}

TEST_F(TransferStorageTest, WriteWholeReplacesAndLeavesNothingBehind) {
    Path file = temp.path() / "index.json";
    storage->writeWhole(file, "old");
    storage->writeWhole(file, "new");
    EXPECT_EQ(readFile(file), "new");
    // One entry, the target itself, shows the temporary used for the replace was removed or
    // renamed away.
    EXPECT_EQ(entryCount(temp.path()), 1u);
    try {
        storage->writeWhole(temp.path() / "no-folder" / "index.json", "x");
        FAIL() << "no error";
    } catch (const std::system_error& error) {
        // The message carries the failing path, so the relative tail is searched for wherever the
        // temporary directory lies.
        EXPECT_NE(std::string(error.what()).find("no-folder/index.json"), std::string::npos) << error.what();
    }
}

TEST_F(TransferStorageTest, MovingNeverReplacesAnEntry) {
    Path from = temp.path() / "a.part";
    Path to = temp.path() / "a.txt";
    writeFile(from, "upload");
    writeFile(to, "the user's own file");
    // A taken name returns false and leaves both files as they were.
    EXPECT_FALSE(storage->moveWithoutReplacing(from, to));
    EXPECT_EQ(readFile(to), "the user's own file");
    EXPECT_EQ(readFile(from), "upload");

    std::filesystem::create_symlink(temp.path() / "nowhere", temp.path() / "dangling");
    // A dangling link counts as a taken name, though inspect finds nothing there.
    EXPECT_TRUE(storage->nameTaken(temp.path() / "dangling"));
    EXPECT_FALSE(storage->inspect(temp.path() / "dangling"));
    EXPECT_FALSE(storage->moveWithoutReplacing(from, temp.path() / "dangling"));
    // The refused move must not create the link's target by writing through it.
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "nowhere"));

    ASSERT_TRUE(storage->moveWithoutReplacing(from, temp.path() / "b.txt"));
    EXPECT_EQ(readFile(temp.path() / "b.txt"), "upload");
    EXPECT_FALSE(storage->nameTaken(from));
    // With the source gone the move throws instead of returning false, so false is kept for a
    // taken name.
    EXPECT_THROW(storage->moveWithoutReplacing(from, temp.path() / "c.txt"), std::system_error);
}

TEST_F(TransferStorageTest, MovingAcrossFileSystemsCopies) {
    // 64 KiB of room: the 40 KiB file fits once but not twice.
    veltrane::testing::SmallDisk disk(64 * 1024);
    // Mounting a small disk may not be possible here; the test is skipped with the reason.
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    Path from = temp.path() / "a.part";
    std::string bytes(40 * 1024, 'x');
    writeFile(from, bytes);
    writeFile(disk.path() / "taken.txt", "mine");
    // Across file systems the move must still refuse a taken name and leave it untouched.
    EXPECT_FALSE(storage->moveWithoutReplacing(from, disk.path() / "taken.txt"));
    EXPECT_EQ(readFile(disk.path() / "taken.txt"), "mine");

    ASSERT_TRUE(storage->moveWithoutReplacing(from, disk.path() / "a.txt"));
    EXPECT_EQ(readFile(disk.path() / "a.txt"), bytes);
    // A move across file systems copies and then removes the source name.
    EXPECT_FALSE(storage->nameTaken(from));

    // No room for a second copy: nothing half-written stays, the source does.
    writeFile(from, bytes);
    // 40 KiB more does not fit beside the first 40 KiB in 64 KiB, so the copy fails part way.
    EXPECT_THROW(storage->moveWithoutReplacing(from, disk.path() / "b.txt"), std::system_error);
    // The partial copy was removed, and the source is kept whole.
    EXPECT_FALSE(storage->nameTaken(disk.path() / "b.txt"));
    EXPECT_EQ(readFile(from), bytes);
}

TEST_F(TransferStorageTest, CopiesOnlyRegularFilesToNewNames) {
    Path source = temp.path() / "offered.txt";
    writeFile(source, "content");
    storage->copyFile(source, temp.path() / "copy.txt");
    EXPECT_EQ(readFile(temp.path() / "copy.txt"), "content");
    // A second copy to the same name throws rather than overwriting.
    EXPECT_THROW(storage->copyFile(source, temp.path() / "copy.txt"), std::system_error);  // never overwrites

    Path fifo = temp.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO with no writer would block; the copy is refused at once and leaves no name
    // behind.
    EXPECT_THROW(storage->copyFile(fifo, temp.path() / "from-pipe"), std::system_error);  // and does not hang
    EXPECT_FALSE(storage->nameTaken(temp.path() / "from-pipe"));
    // readWhole refuses the FIFO too, returning no value.
    EXPECT_FALSE(storage->readWhole(fifo));
}

TEST_F(TransferStorageTest, InspectsAndRemoves) {
    Path folder = temp.path() / "outbox" / "id";
    storage->createDirectories(folder);
    writeFile(folder / "f", "12345");
    // size is the byte count: "12345" holds 5.
    EXPECT_EQ(storage->inspect(folder / "f")->size, 5u);
    EXPECT_FALSE(storage->inspect(folder / "f")->isDirectory);
    EXPECT_TRUE(storage->inspect(folder)->isDirectory);
    EXPECT_FALSE(storage->inspect(folder / "none"));
    EXPECT_EQ(storage->readWhole(folder / "f"), "12345");
    // removeAll takes the folder and its file; on a name already gone it still returns true.
    EXPECT_TRUE(storage->removeAll(folder));
    EXPECT_FALSE(storage->nameTaken(folder));
    EXPECT_TRUE(storage->removeAll(folder));  // already gone
    writeFile(temp.path() / "plain", "x");
    // A regular file in the way makes createDirectories throw.
    EXPECT_THROW(storage->createDirectories(temp.path() / "plain"), std::system_error);
}

// Received files and staged chunks go only into folders another user cannot
// change, and a chunk is never written through a link put in its place.
TEST_F(TransferStorageTest, FoldersOthersCanChangeAndLinksAreRefused) {
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;  // 0: the test's own user
    };
    const Case cases[] = {
        {"anyone can write it", 0777, 0},
        {"another user owns it", 0755, 65534},
    };
    // The folder is made, given the case's mode, and given away if the case names another owner.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Path folder = temp.path() / c.what;
        std::filesystem::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        // chown to another user fails unless the test runs as root; then the case is skipped.
        if (c.owner != 0 && ::chown(folder.c_str(), c.owner, c.owner) != 0) {
            // A root run must never fail to chown, so that failure is a real error.
            ASSERT_NE(::geteuid(), 0u);
            std::printf("[  SKIPPED ] %s: giving a folder to another user needs root\n", c.what);
            continue;
        }
        // The unsafe folder is refused, and so is any folder asked for inside it.
        EXPECT_THROW(storage->createDirectories(folder), std::system_error);
        EXPECT_THROW(storage->createDirectories(folder / "inbox"), std::system_error) << "made inside it, still inside it";
    }
    // A folder of the test's own with the default mode is accepted.
    storage->createDirectories(temp.path() / "mine" / "staging");

    writeFile(temp.path() / "precious", "mine");
    std::filesystem::create_symlink(temp.path() / "precious", temp.path() / "mine" / "upload.part");
    // A link put at the part name is not written through; the file it points at keeps its bytes.
    EXPECT_THROW(storage->writeAt(temp.path() / "mine" / "upload.part", 0, "theirs"), std::system_error);
    EXPECT_EQ(readFile(temp.path() / "precious"), "mine");
    // Reading through the link is refused as well, returning nullopt.
    EXPECT_EQ(storage->readWhole(temp.path() / "mine" / "upload.part"), std::nullopt);
}

// A second name for a chunk file could be any file of the user's: writing in
// place would cut it. Refused whether or not the kernel guards hard links.
// In the held staging folder no one else can add a name, so a second name
// is no reason to refuse the file: it is written in place.
TEST_F(TransferStorageTest, WriteAtWritesAFileWithASecondName) {
    const Path staging = temp.path() / "staging";
    // The test relies on open leaving the staging folder in place, since the file is written
    // inside it next.
    auto folder = veltrane::sys::TrustedFolder::open(staging);
    writeFile(staging / "upload.part", "ab");
    // A hard link gives the part file a second name outside the staging folder.
    ASSERT_EQ(::link((staging / "upload.part").c_str(), (temp.path() / "snapshot").c_str()), 0);
    // Offset 2 continues after "ab", so the file reads "abcd" and shows the write went in place.
    storage->writeAt(folder->path() / "upload.part", 2, "cd");
    EXPECT_EQ(readFile(staging / "upload.part"), "abcd");
}

// What cannot take bytes at the offset is refused as CannotContinue, without
// anything written through it, and named as the user knows the folder.
TEST_F(TransferStorageTest, WriteAtRefusesWhatCannotBeContinued) {
    // Picks a uid that differs from the test's own, so a chown really gives the file to someone
    // else.
    const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
    struct Case {
        const char* what;
        std::function<bool(const Path& part)> make;  // false: cannot be made here
        std::uint64_t offset;
        std::string said;  // after the file's name
    };
    const Path precious = temp.path() / "precious";
    const Case cases[] = {
        {"missing", [](const Path&) { return true; }, 0, " is missing"},
        {"a symbolic link", [&](const Path& part) { return ::symlink(precious.c_str(), part.c_str()) == 0; }, 0,
         " is a symbolic link, which is not followed"},
        {"a FIFO", [](const Path& part) { return ::mkfifo(part.c_str(), 0600) == 0; }, 0,
         " cannot be opened for writing (No such device or address)"},
        {"cut short", [](const Path& part) { return writeFile(part, "ab"), true; }, 3,
         " holds 2 of the 3 bytes received"},
        {"another user's", [&](const Path& part) { return writeFile(part, "ab"), ::chown(part.c_str(), other, other) == 0; },
         2, " is owned by another user (uid " + std::to_string(other) + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        veltrane::testing::TempDirectory place;
        const Path staging = place.path() / "staging";
        auto folder = veltrane::sys::TrustedFolder::open(staging);
        writeFile(precious, "mine");
        // chown to another user needs root; without it the case cannot be made and is skipped.
        if (!c.make(staging / "upload.part")) {
            std::printf("[  SKIPPED ] %s: cannot be made by this user\n", c.what);
            continue;
        }
        try {
            // The path goes through the folder's own path, but the message must name the staging
            // path the user knows.
            storage->writeAt(folder->path() / "upload.part", c.offset, "theirs");
            ADD_FAILURE() << "written";
        } catch (const veltrane::fs::CannotContinue& cannot) {
            // Only the part before the first ": " is compared, so details after it do not matter.
            EXPECT_EQ(std::string(cannot.what()).substr(0, std::string(cannot.what()).find(": ")),
                      (staging / "upload.part").string() + c.said);
        }
        // Whatever the refusal, nothing reached the file the link points at.
        EXPECT_EQ(readFile(precious), "mine");
    }
}

// The three writers that sweep what killed writers left (the transfer
// service's storage, owner-only files, chosen files) remove one thing only:
// the user's own regular file under a dead writer's temporary name. Another
// user's file, a link or a FIFO under such a name stays, whichever sweeps.
TEST_F(TransferStorageTest, EverySweepRemovesOnlyTheUsersOwnFilesOfEndedWriters) {
    // A child that exits at once and is reaped gives a process id known to have ended.
    const pid_t ended = ::fork();
    ASSERT_GE(ended, 0);
    if (ended == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    // A temporary name carrying the ended child's id, placed where each sweep looks.
    const std::string left = ".doc.json." + std::to_string(ended) + ".42.tmp";
    const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
    struct Sweep {
        const char* name;
        std::function<void(const Path& folder)> run;
    };
    // Each writer sweeps while writing doc.json; a false return from the two writers means
    // success.
    const Sweep sweeps[] = {
        {"the transfer storage's", [&](const Path& folder) { storage->removeAbandonedTemporaries(folder); }},
        {"an owner-only file's",
         [](const Path& folder) { ASSERT_FALSE(veltrane::sys::writePrivateFile(folder, "doc.json", "{}")); }},
        {"a chosen file's",
         [](const Path& folder) {
             ASSERT_FALSE(veltrane::sys::replaceChosenFile(folder / "doc.json", veltrane::sys::bytesFiller("{}")));
         }},
    };
    struct Entry {
        const char* name;
        std::function<bool(const Path& at)> make;  // false: this system cannot make it here
        bool removed;
    };
    // Only the user's own regular file is marked for removal.
    const Entry entries[] = {
        {"the user's own file", [](const Path& at) { writeFile(at, "half"); return true; }, true},
        {"another user's file",
         [&](const Path& at) { writeFile(at, "half"); return ::chown(at.c_str(), other, other) == 0; }, false},
        {"a link to the user's file",
         [](const Path& at) {
             // A relative target, so the link resolves to kept.txt in the same folder.
             std::filesystem::create_symlink("kept.txt", at);
             return true;
         },
         false},
        {"a FIFO", [](const Path& at) { return ::mkfifo(at.c_str(), 0600) == 0; }, false},
    };
    for (const Sweep& sweep : sweeps) {
        for (const Entry& entry : entries) {
            SCOPED_TRACE(std::string(sweep.name) + " sweep, " + entry.name);
            veltrane::testing::TempDirectory folder;
            writeFile(folder.path() / "kept.txt", "mine");
            // Making another user's file or a FIFO may need root or a system that allows it; such
            // a case is skipped.
            if (!entry.make(folder.path() / left)) {
                std::printf("skipped: %s needs root to make: %s\n", entry.name, std::strerror(errno));
                continue;
            }
            sweep.run(folder.path());
            // symlink_status looks at the entry itself, so a link or FIFO left in place is seen,
            // not what it points at.
            EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(folder.path() / left)), !entry.removed);
            // kept.txt keeps its bytes even when the left entry was a link to it.
            EXPECT_EQ(readFile(folder.path() / "kept.txt"), "mine");
        }
    }
}
