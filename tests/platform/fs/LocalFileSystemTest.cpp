/*
 * Tests for the local FileSystem from FileSystem::local(), each run in a fresh TempDirectory. They
 * cover reading and writing whole files and putting a temporary file in place of a target. They
 * check that writes only create new names and refuse any existing entry, links included. They
 * check that reads accept only regular files and report a precise errc, and that rename never
 * overwrites. They also cover directory creation, listing and removal. slurp reads results back
 * through std::ifstream, so a check does not rest on the code it tests.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "platform/fs/FileSystem.h"
#include "tests/support/TempDirectory.h"

using veltrane::fs::FileSystem;
using veltrane::testing::TempDirectory;

namespace {
// Reads in binary so NUL bytes survive; a missing file gives an empty string, because the failed
// stream yields no characters.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

TEST(LocalFileSystem, WritesReadsAndReplaces) {
    TempDirectory dir;
    auto files = FileSystem::local();
    auto target = dir.path() / "data.json";
    auto temporary = dir.path() / "data.json.tmp";

    // Before any write, reading gives no value and the name does not exist.
    EXPECT_FALSE(files->readFile(target).has_value());
    EXPECT_FALSE(files->fileExists(target));
    // The old text is longer than the new, so the later equality also shows the replace left no
    // tail of old bytes.
    ASSERT_TRUE(files->writeFile(target, "old, and longer than the new text", false));
    // The explicit length of 9 keeps the NUL inside; the plain char pointer constructor would stop
    // after "new", at 3 bytes.
    ASSERT_TRUE(files->writeFile(temporary, std::string("new\0bytes", 9), true));
    ASSERT_TRUE(files->replaceFile(target, temporary));

    EXPECT_EQ(files->readFile(target), std::string("new\0bytes", 9));
    EXPECT_TRUE(files->fileExists(target));
    // The replace moved the temporary into place, so its name is gone, and a second replace with
    // nothing to move fails.
    EXPECT_FALSE(std::filesystem::exists(temporary));
    EXPECT_FALSE(files->replaceFile(target, temporary)) << "nothing left to put in place";
}

// A write makes a new file: a name already taken, even by a link, is
// refused and what the link points at stays as it was.
TEST(LocalFileSystem, WritesOnlyNewFilesAndNeverThroughALink) {
    TempDirectory dir;
    auto files = FileSystem::local();
    ASSERT_TRUE(files->writeFile(dir.path() / "precious", "mine", false));
    // One link points at a real file and the other at nothing; both must count as taken names.
    std::filesystem::create_symlink(dir.path() / "precious", dir.path() / "data.json.tmp");
    std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling.tmp");
    EXPECT_EQ(files->write(dir.path() / "data.json.tmp", "theirs", true), std::errc::file_exists);
    EXPECT_EQ(files->write(dir.path() / "dangling.tmp", "theirs", true), std::errc::file_exists);
    // Writing through the dangling link would have created "nowhere"; it must still not exist.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));
    EXPECT_EQ(files->write(dir.path() / "precious", "again", true), std::errc::file_exists);
    EXPECT_EQ(slurp(dir.path() / "precious"), "mine");
    // fileExists counts the link itself, even though its target is missing.
    EXPECT_TRUE(files->fileExists(dir.path() / "dangling.tmp")) << "a link holds its name";
}

TEST(LocalFileSystem, WriteIntoMissingFolderFails) {
    TempDirectory dir;
    EXPECT_FALSE(FileSystem::local()->writeFile(dir.path() / "missing" / "f", "x", true));
}

TEST(LocalFileSystem, ReadsOnlyRegularFilesAndSaysWhy) {
    TempDirectory dir;
    auto fifo = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(FileSystem::local()->writeFile(dir.path() / "file", "x", false));
    // A link to a regular file of the test's own, used to show that read refuses links whatever
    // they point at.
    std::filesystem::create_symlink(dir.path() / "file", dir.path() / "link");
    const struct {
        std::filesystem::path path;
        std::errc error;
    } cases[] = {
        // Opening a FIFO for reading would wait for a writer; it must not.
        {fifo, std::errc::invalid_argument},
        {dir.path(), std::errc::is_a_directory},
        {dir.path() / "missing", std::errc::no_such_file_or_directory},
        // A link another user put there is never followed, even to a file.
        {dir.path() / "link", std::errc::too_many_symbolic_link_levels},
    };
    for (const auto& c : cases) {
        std::error_code error;
        // read signals failure with an empty optional and puts the reason in error; comparing the
        // errc shows which check refused each path.
        EXPECT_FALSE(FileSystem::local()->read(c.path, error).has_value()) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
    }
}

TEST(LocalFileSystem, RenameNeverReplaces) {
    TempDirectory dir;
    auto files = FileSystem::local();
    ASSERT_TRUE(files->writeFile(dir.path() / "a", "a", false));
    ASSERT_TRUE(files->writeFile(dir.path() / "b", "b", false));
    // An existing target gives file_exists and keeps its bytes, as the slurp below shows.
    EXPECT_EQ(files->rename(dir.path() / "a", dir.path() / "b"), std::errc::file_exists);
    EXPECT_EQ(slurp(dir.path() / "b"), "b");
    // A false error_code means success; the source name is then gone and its bytes are under the
    // new name.
    EXPECT_FALSE(files->rename(dir.path() / "a", dir.path() / "c"));
    EXPECT_EQ(slurp(dir.path() / "c"), "a");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "a"));
}

TEST(LocalFileSystem, CreatesNestedFolders) {
    TempDirectory dir;
    auto nested = dir.path() / "a" / "b" / "c";
    // All three missing levels are made at once; an existing folder also returns true, but a
    // regular file under the name returns false.
    EXPECT_TRUE(FileSystem::local()->createDirectories(nested));
    EXPECT_TRUE(std::filesystem::is_directory(nested));
    EXPECT_TRUE(FileSystem::local()->createDirectories(nested)) << "an existing folder is fine";
    FileSystem::local()->writeFile(dir.path() / "file", "x", false);
    EXPECT_FALSE(FileSystem::local()->createDirectories(dir.path() / "file"));
}

TEST(LocalFileSystem, ListsVisibleEntriesWithKindAndDate) {
    TempDirectory dir;
    auto files = FileSystem::local();
    files->writeFile(dir.path() / "a.png", "a", false);
    files->writeFile(dir.path() / ".hidden", "h", false);
    std::filesystem::create_directory(dir.path() / "sub");

    auto entries = files->listDirectory(dir.path());
    ASSERT_TRUE(entries.has_value());
    // Two entries of three: the dot-file is left out of the listing.
    ASSERT_EQ(entries->size(), 2u);
    // Listing order is not relied on, so the entries are sorted by path before being checked.
    std::sort(entries->begin(), entries->end(), [](auto& a, auto& b) { return a.path < b.path; });
    EXPECT_EQ((*entries)[0].path, dir.path() / "a.png");
    EXPECT_FALSE((*entries)[0].isDirectory);
    // modified is optional; a regular file is expected to carry one.
    EXPECT_TRUE((*entries)[0].modified.has_value());
    EXPECT_EQ((*entries)[1].path, dir.path() / "sub");
    EXPECT_TRUE((*entries)[1].isDirectory);

    // A missing folder gives no value rather than an empty list.
    EXPECT_FALSE(files->listDirectory(dir.path() / "missing").has_value());
}

TEST(LocalFileSystem, RemovesFilesAndLinksButNotFolders) {
    TempDirectory dir;
    auto files = FileSystem::local();
    files->writeFile(dir.path() / "kept", "still here", false);
    std::filesystem::create_symlink(dir.path() / "kept", dir.path() / "link");
    std::filesystem::create_directory(dir.path() / "folder");

    // Removing the link removes only the link: the file it pointed at still reads the same.
    EXPECT_TRUE(files->removeFile(dir.path() / "link"));
    EXPECT_EQ(slurp(dir.path() / "kept"), "still here");
    // A folder and a missing name both return false, and the folder stays.
    EXPECT_FALSE(files->removeFile(dir.path() / "folder"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "folder"));
    EXPECT_FALSE(files->removeFile(dir.path() / "missing"));
}
