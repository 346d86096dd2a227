// The stored pen state's line for the sender and the private folder tablet
// photos are taken from.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/system/AnnotationBridge.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDirectory.h"

using veltrane::app::AnnotationPenState;
using veltrane::app::annotationStateLine;
using veltrane::app::isImportableTabletFile;
using veltrane::app::tabletImportDirectory;
using veltrane::testing::ScopedEnvironment;
using veltrane::testing::TempDirectory;

namespace fs = std::filesystem;

namespace {

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask 07777 keeps
// the permission, setuid, setgid and sticky bits and drops the file-type bits, so a private folder
// compares equal to 0700. A failed lstat is recorded as a test failure naming the path, and the
// zeroed struct then yields 0.
unsigned modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

}  // namespace

TEST(AnnotationStateLine, FieldsAsTheSenderReadsThem) {
    struct Case {
        AnnotationPenState state;
        bool key;
        const char* line;
    };
    // The cases show the line format. With the default state, key true writes 0 in the first field
    // and key false writes 2; inkEnabled false also writes 2. Then come the tool, the eraser as 0
    // or 1, the colour as six uppercase hex digits, and the width in tenths, rounded: 12.0 gives
    // 120, 0.55 gives 6, 0.5 gives 5 and 3.14 gives 31.
    const Case cases[] = {
        {{}, true, "ANNOTATION_STATE 0 0 0 FF3B30 30\n"},
        {{}, false, "ANNOTATION_STATE 2 0 0 FF3B30 30\n"},
        {{.inkEnabled = false}, true, "ANNOTATION_STATE 2 0 0 FF3B30 30\n"},
        {{.color = 0x00FF00, .width = 12.0, .tool = 2, .eraserEnabled = true}, false,
         "ANNOTATION_STATE 2 2 1 00FF00 120\n"},
        {{.color = 0x000001, .width = 0.55, .tool = 3}, true, "ANNOTATION_STATE 0 3 0 000001 6\n"},
        {{.width = 0.5}, true, "ANNOTATION_STATE 0 0 0 FF3B30 5\n"},
        {{.width = 3.14}, true, "ANNOTATION_STATE 0 0 0 FF3B30 31\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(annotationStateLine(c.state, c.key), c.line);
}

TEST(TabletImportDirectory, PrivateFolderInTheRuntimeDirectoryElseTheDataFolder) {
    TempDirectory temp;
    ScopedEnvironment environment;
    // Both XDG variables point into the temporary folder, so the function never reaches the user's
    // real runtime or data folders.
    environment.set("XDG_RUNTIME_DIR", (temp.path() / "run").string());
    environment.set("XDG_DATA_HOME", (temp.path() / "data").string());
    // Only the runtime parent is created. The data folder is left absent, so the fallback at the
    // end also shows that the function creates it with mode 0700.
    fs::create_directories(temp.path() / "run");

    const auto folder = tabletImportDirectory();
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, temp.path() / "run/veltrane/imports");
    // The application's folder is expected at 0700, as well as the imports folder inside it, so
    // every level the function creates is private.
    EXPECT_EQ(modeOf(temp.path() / "run/veltrane"), 0700u);
    EXPECT_EQ(modeOf(*folder), 0700u);

    // A folder others can write is refused and left as it was: what they put
    // in it would be imported. One they can only read is narrowed.
    ::chmod(folder->c_str(), 0777);
    EXPECT_FALSE(tabletImportDirectory());
    EXPECT_EQ(modeOf(*folder), 0777u);
    ::chmod(folder->c_str(), 0755);
    ASSERT_TRUE(tabletImportDirectory());
    EXPECT_EQ(modeOf(*folder), 0700u);
    // A link in its place is followed only when the user or root owns it.
    fs::remove(*folder);
    fs::create_directories(temp.path() / "elsewhere");
    // The imports folder is replaced by a link to another folder that the current user owns.
    fs::create_directory_symlink(temp.path() / "elsewhere", *folder);
    if (::geteuid() == 0) {
        // Only root may change a link's owner, and lchown changes the link itself rather than its
        // target.
        ASSERT_EQ(::lchown(folder->c_str(), 65534, 65534), 0);  // nobody's
        EXPECT_FALSE(tabletImportDirectory());
    } else {
        // Printing a skip line instead of calling GTEST_SKIP keeps the test running, so the
        // fallback checks below still happen for non-root users.
        std::printf("[  SKIPPED ] another user's link: giving a link away needs root\n");
    }

    // A relative runtime directory is not used. The result comes from XDG_DATA_HOME with the
    // capitalised Veltrane/Imports path, which differs from the runtime layout.
    environment.set("XDG_RUNTIME_DIR", "relative/run");
    const auto fallback = tabletImportDirectory();
    ASSERT_TRUE(fallback);
    EXPECT_EQ(*fallback, temp.path() / "data/Veltrane/Imports");
    EXPECT_EQ(modeOf(*fallback), 0700u);
}

TEST(TabletImportDirectory, OnlyRegularFilesDirectlyInsideTheFolderAreImportable) {
    TempDirectory temp;
    const fs::path imports = temp.path() / "imports";
    // The setup provides a nested file, a file outside the folder, a file link inside that points
    // out, and a folder link named alias that points at the imports folder itself.
    fs::create_directories(imports / "sub");
    std::ofstream(imports / "p.png") << "x";
    std::ofstream(imports / "sub/q.png") << "x";
    std::ofstream(temp.path() / "outside.png") << "x";
    fs::create_symlink(temp.path() / "outside.png", imports / "link.png");
    fs::create_directory_symlink(imports, temp.path() / "alias");

    struct Case {
        fs::path file;
        bool importable;
    };
    // Paths are judged after resolving. An alias or a ".." that stays inside the folder is
    // accepted. A file link is refused even though its target is a regular file. Nested files,
    // directories, missing files, escapes through ".." and a bare relative name are all refused.
    const Case cases[] = {
        {imports / "p.png", true},
        {temp.path() / "alias/p.png", true},  // the same folder by another name
        {imports / "sub/../p.png", true},
        {imports / "link.png", false},
        {imports / "sub/q.png", false},
        {imports / "sub", false},
        {imports / "missing.png", false},
        {temp.path() / "outside.png", false},
        {imports / "../outside.png", false},
        {imports / "..", false},
        {imports / ".", false},
        {"p.png", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isImportableTabletFile(c.file, imports), c.importable) << c.file;
}
