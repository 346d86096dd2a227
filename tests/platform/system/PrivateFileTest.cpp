/*
 * Tests for makePrivateDirectory and writePrivateFile, run in a fresh temporary directory per
 * test. They check that made folders end up owner-only whatever the umask, and that an existing
 * readable folder and file are narrowed to 0700 and 0600. They check that a folder others can
 * write, or another user's link in its place, is refused with operation_not_permitted and left
 * untouched. They also check that content is replaced whole, that a failed write leaves the target
 * as it was, and that only a killed writer's temporary file is cleared. An error code that
 * converts to false means success throughout.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <fstream>
#include <functional>

#include "platform/system/PrivateFile.h"
#include "tests/support/Files.h"
#include "tests/support/TempDirectory.h"

namespace fs = std::filesystem;
using veltrane::testing::fileMode;
using veltrane::testing::readFile;
using namespace veltrane::sys;

namespace {

// Sorted so that comparisons with expected name lists do not depend on the order the directory
// yields entries.
std::vector<std::string> entries(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(directory)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Sets the process umask for one test and restores it.
struct Umask {
    // ::umask returns the previous mask; the destructor puts it back so later tests run with the
    // process's own mask.
    explicit Umask(mode_t mask) : old(::umask(mask)) {}
    ~Umask() { ::umask(old); }
    mode_t old;
};

}  // namespace

TEST(PrivateFile, CreatesFolderAndParentsOwnerOnly) {
    veltrane::testing::TempDirectory temp;
    Umask mask(0);  // an owner-only result must not depend on the umask
    fs::path folder = temp.path() / "data" / "Connection";
    ASSERT_FALSE(makePrivateDirectory(folder));
    EXPECT_EQ(fileMode(folder), 0700u);
    EXPECT_FALSE(makePrivateDirectory(folder)) << "an existing folder is no error";
}

// With umask 0 the chmod calls below set exactly 0755 and 0666, so the narrowing to 0700 and 0600
// is seen.
TEST(PrivateFile, WriteRestrictsAnExistingReadableFolderAndFile) {
    veltrane::testing::TempDirectory temp;
    Umask mask(0);
    fs::path folder = temp.path() / "Connection";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    std::ofstream(folder / "grants.json") << "old";
    ::chmod((folder / "grants.json").c_str(), 0666);

    ASSERT_FALSE(writePrivateFile(folder, "grants.json", "new"));
    EXPECT_EQ(fileMode(folder), 0700u);
    EXPECT_EQ(fileMode(folder / "grants.json"), 0600u);
    EXPECT_EQ(readFile(folder / "grants.json"), "new");
    EXPECT_EQ(entries(folder), std::vector<std::string>{"grants.json"}) << "no temporary file is left";
}

// Others could have planted the file already: the folder is refused, not
// narrowed, and nothing in it is touched.
TEST(PrivateFile, RefusesAFolderOthersCanWrite) {
    veltrane::testing::TempDirectory temp;
    fs::path folder = temp.path() / "Connection";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0777);
    std::ofstream(folder / "grants.json") << "planted";

    // Both calls must fail alike, and the checks after them show the mode stays 0777 and the
    // planted content is not overwritten.
    EXPECT_EQ(writePrivateFile(folder, "grants.json", "new"), std::errc::operation_not_permitted);
    EXPECT_EQ(makePrivateDirectory(folder), std::errc::operation_not_permitted);
    EXPECT_EQ(fileMode(folder), 0777u);
    EXPECT_EQ(readFile(folder / "grants.json"), "planted");
}

TEST(PrivateFile, ReplacesContentWhole) {
    veltrane::testing::TempDirectory temp;
    // Writing 200000 bytes and then "short" shows the old tail is not kept; the empty write then
    // must leave a zero-length file.
    std::string big(200'000, 'x');
    ASSERT_FALSE(writePrivateFile(temp.path(), "f", big));
    ASSERT_FALSE(writePrivateFile(temp.path(), "f", "short"));
    EXPECT_EQ(readFile(temp.path() / "f"), "short");
    ASSERT_FALSE(writePrivateFile(temp.path(), "f", ""));
    EXPECT_EQ(readFile(temp.path() / "f"), "");
}

// Another user's link in the folder's place could be pointed anywhere.
TEST(PrivateFile, RefusesAnotherUsersLinkInPlaceOfTheFolder) {
    // Changing a link's owner to uid 65534 with lchown needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "a link of another user's needs root";
    veltrane::testing::TempDirectory temp;
    fs::create_directory(temp.path() / "elsewhere");
    ::chmod((temp.path() / "elsewhere").c_str(), 0755);
    fs::create_directory_symlink(temp.path() / "elsewhere", temp.path() / "Connection");
    ASSERT_EQ(::lchown((temp.path() / "Connection").c_str(), 65534, 65534), 0);

    EXPECT_EQ(writePrivateFile(temp.path() / "Connection", "f", "secret"), std::errc::operation_not_permitted);
    EXPECT_EQ(fileMode(temp.path() / "elsewhere"), 0755u) << "the link's target is not touched";
    EXPECT_TRUE(entries(temp.path() / "elsewhere").empty());
}

TEST(PrivateFile, FailureLeavesTheTargetAsItWas) {
    veltrane::testing::TempDirectory temp;
    // A regular file where a parent folder should be.
    std::ofstream(temp.path() / "blocker") << "x";
    // "blocker" is a regular file, so no folder can be made below it and both calls return an
    // error.
    EXPECT_TRUE(makePrivateDirectory(temp.path() / "blocker" / "Connection"));
    EXPECT_TRUE(writePrivateFile(temp.path() / "blocker" / "Connection", "f", "data"));

    // A folder where the file should be: the rename fails.
    fs::create_directory(temp.path() / "target");
    // The non-empty folder named "f" makes renaming the temporary file onto it fail, and its own
    // content must survive.
    fs::create_directory(temp.path() / "target" / "f");
    std::ofstream(temp.path() / "target" / "f" / "inside") << "kept";
    EXPECT_TRUE(writePrivateFile(temp.path() / "target", "f", "data"));
    EXPECT_EQ(readFile(temp.path() / "target" / "f" / "inside"), "kept");
    EXPECT_EQ(entries(temp.path() / "target"), std::vector<std::string>{"f"}) << "the temporary file is removed";
}

TEST(PrivateFile, RemovesTemporariesOfKilledWritersOnly) {
    veltrane::testing::TempDirectory temp;
    const fs::path folder = temp.path() / "Connection";
    ASSERT_FALSE(makePrivateDirectory(folder));
    // A process id that is certainly gone: a child that has ended and been reaped.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string gone = std::to_string(child);
    const std::string self = std::to_string(::getpid());
    const std::string parent = std::to_string(::getppid());
    // None of these is removed: the pid is this process or its live parent, the name is another
    // file's, the counter is not a number, the pid is empty, or the name lacks the leading dot.
    const std::vector<std::string> kept{
        ".grants.json." + self + ".900.tmp",    // this process may be writing it
        ".grants.json." + parent + ".0.tmp",    // so may a live one
        ".other.json." + gone + ".0.tmp",       // another file's
        ".grants.json." + gone + ".x.tmp", std::string(".grants.json..0.tmp"), std::string("grants.json.tmp")};
    // Only this name has a dead pid and a numeric counter for grants.json, so it alone is expected
    // to go.
    const std::string killed = ".grants.json." + gone + ".3.tmp";
    for (const std::string& name : kept) std::ofstream(folder / name) << "partial";
    std::ofstream(folder / killed) << "partial";

    ASSERT_FALSE(writePrivateFile(folder, "grants.json", "{}"));
    // Afterwards the folder should hold every kept name plus grants.json, sorted to match
    // entries().
    std::vector<std::string> left = kept;
    left.push_back("grants.json");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(entries(folder), left);
    EXPECT_EQ(readFile(folder / "grants.json"), "{}");
}
