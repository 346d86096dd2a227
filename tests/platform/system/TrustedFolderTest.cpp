#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/system/TrustedFolder.h"
#include "tests/support/Files.h"
#include "tests/support/TempDirectory.h"

namespace fs = std::filesystem;
using veltrane::sys::FolderRefused;
using veltrane::sys::openTrustedFolder;
using veltrane::testing::fileMode;

namespace {

// An account other than root and this user; chown to it needs root.
constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;  // nogroup: shared by several accounts

fs::path folderIn(const fs::path& place, mode_t mode) {
    fs::create_directories(place);
    ::chmod(place.c_str(), mode);
    return place;
}

bool giveAway(const fs::path& path, uid_t user, gid_t group) {
    return ::lchown(path.c_str(), user, group) == 0;
}

}  // namespace

// The folder rule, from "/" down: whose folders and links may stand on the
// way, and what the folder itself must be. A refused folder is left as it
// was; an accepted one is the folder the descriptor holds.
TEST(TrustedFolder, ChecksEveryFolderAndLinkOnTheWay) {
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* what;
        bool needsRoot;
        // Builds the place under `t`; returns the folder asked for.
        std::function<fs::path(const fs::path& t)> make;
        std::string refusal;  // what the sentence says after the folder's name; empty: accepted
        fs::path realFolder;  // under `t`, where an accepted folder really is; empty: the one asked for
    };
    const Case cases[] = {
        {"missing, with a missing parent", false, [](const fs::path& t) { return t / "a" / "b"; }, "", {}},
        {"another user's parent", true,
         [](const fs::path& t) {
             folderIn(t / "p" / "deck", 0700);
             giveAway(t / "p", kOtherUser, kOtherGroup);
             return t / "p" / "deck";
         },
         " cannot be trusted: {t}/p on the way is owned by another user (uid 65534), who could swap what is in it",
         {}},
        {"a group-writable parent that is not sticky", true,
         [](const fs::path& t) {
             folderIn(t / "p" / "deck", 0700);
             giveAway(t / "p", 0, kOtherGroup);
             ::chmod((t / "p").c_str(), 0775);
             return t / "p" / "deck";
         },
         " cannot be trusted: {t}/p on the way can be written by its group (gid 65534, mode 0775), whose members "
         "could swap what is in it",
         {}},
        {"a sticky parent open to all, as /tmp", false,
         [](const fs::path& t) {
             folderIn(t / "p", 01777);
             return t / "p" / "deck";
         },
         "", {}},
        {"a sticky parent of another user's", true,
         [](const fs::path& t) {
             folderIn(t / "p", 01777);
             giveAway(t / "p", kOtherUser, kOtherGroup);
             return t / "p" / "deck";
         },
         " cannot be trusted: {t}/p on the way is owned by another user (uid 65534), who could swap what is in it",
         {}},
        // root's group has no other member on Debian: root's private group.
        {"a parent writable by the owner's private group", true,
         [](const fs::path& t) {
             folderIn(t / "p", 0775);
             giveAway(t / "p", 0, 0);
             return t / "p" / "deck";
         },
         "", {}},
        {"a link on the way owned by another user", true,
         [](const fs::path& t) {
             folderIn(t / "real" / "deck", 0700);
             fs::create_directory_symlink(t / "real", t / "link");
             giveAway(t / "link", kOtherUser, kOtherGroup);
             return t / "link" / "deck";
         },
         " cannot be trusted: {t}/link is a symbolic link owned by another user (uid 65534), who can point it "
         "elsewhere at any moment",
         {}},
        {"the user's own link on the way, relative", false,
         [](const fs::path& t) {
             folderIn(t / "real", 0755);
             fs::create_directory_symlink("real", t / "link");
             return t / "link" / "deck";
         },
         "", "real/deck"},
        {"the user's own link in the folder's place", false,
         [](const fs::path& t) {
             folderIn(t / "real", 0700);
             fs::create_directory_symlink(t / "real", t / "link");
             return t / "link";
         },
         "", "real"},
        {"a folder of the user's that others can write", false,
         [](const fs::path& t) {
             folderIn(t / "open", 0777);
             veltrane::testing::writeFile(t / "open" / "identity.json", "planted");
             return t / "open";
         },
         " can be written by others (mode 0777), who could have put files of theirs in it; it is not used, and it "
         "was left as it was",
         {}},
        {"another user's folder", true,
         [](const fs::path& t) {
             folderIn(t / "theirs", 0700);
             giveAway(t / "theirs", kOtherUser, kOtherGroup);
             return t / "theirs";
         },
         " is owned by another user (uid 65534), who could change its files at will; use a folder of your own", {}},
        {"a file on the way", false,
         [](const fs::path& t) {
             veltrane::testing::writeFile(t / "file", "x");
             return t / "file" / "deck";
         },
         " cannot be used: {t}/file is not a folder", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !root) {
            std::printf("[  SKIPPED ] %s: other owners need root\n", c.what);
            continue;
        }
        veltrane::testing::TempDirectory temp;
        const fs::path folder = c.make(temp.path());
        std::string refusal = c.refusal;
        if (auto at = refusal.find("{t}"); at != std::string::npos) refusal.replace(at, 3, temp.path().string());
        const auto before = fs::status(folder);
        try {
            veltrane::sys::FileDescriptor opened = openTrustedFolder(folder);
            EXPECT_EQ(refusal, "") << "not refused";
            const fs::path real = c.realFolder.empty() ? folder : temp.path() / c.realFolder;
            struct stat held {}, expected {};
            ASSERT_EQ(::fstat(opened.get(), &held), 0);
            ASSERT_EQ(::stat(real.c_str(), &expected), 0);
            EXPECT_EQ(held.st_ino, expected.st_ino) << "the descriptor holds " << real;
        } catch (const FolderRefused& refused) {
            EXPECT_EQ(std::string(refused.what()), folder.string() + refusal);
            EXPECT_EQ(fs::status(folder).permissions(), before.permissions()) << "a refused folder is not narrowed";
        }
    }
}

TEST(TrustedFolder, MakesMissingFoldersForTheUserAlone) {
    veltrane::testing::TempDirectory temp;
    const mode_t old = ::umask(0);
    const fs::path folder = temp.path() / "a" / "b";
    veltrane::sys::FileDescriptor opened = openTrustedFolder(folder);
    ::umask(old);
    EXPECT_EQ(fileMode(temp.path() / "a"), 0700u);
    EXPECT_EQ(fileMode(folder), 0700u);
    try {
        openTrustedFolder(temp.path() / "missing", veltrane::sys::MissingFolder::refused);
        ADD_FAILURE() << "a missing folder was made";
    } catch (const FolderRefused& refused) {
        EXPECT_EQ(refused.code(), std::errc::no_such_file_or_directory);
    }
    EXPECT_FALSE(fs::exists(temp.path() / "missing"));
}

// Links that lead back to themselves end the walk with a sentence, not a hang.
TEST(TrustedFolder, RefusesALoopOfLinks) {
    veltrane::testing::TempDirectory temp;
    fs::create_directory_symlink(temp.path() / "b", temp.path() / "a");
    fs::create_directory_symlink(temp.path() / "a", temp.path() / "b");
    try {
        openTrustedFolder(temp.path() / "a" / "deck");
        ADD_FAILURE() << "not refused";
    } catch (const FolderRefused& refused) {
        EXPECT_EQ(refused.code(), std::errc::too_many_symbolic_link_levels);
    }
}

// Inside a folder kept open, the walk starts from its descriptor: the
// folder's old name, now another place, is not looked at again.
TEST(TrustedFolder, WalksOnFromAFolderKeptOpen) {
    veltrane::testing::TempDirectory temp;
    const fs::path data = temp.path() / "data";
    auto folder = veltrane::sys::TrustedFolder::open(data);
    EXPECT_EQ(folder->shown(), data);
    fs::rename(data, temp.path() / "moved");
    fs::create_directory(data);
    veltrane::sys::FileDescriptor inner = openTrustedFolder(folder->path() / "inner");
    EXPECT_TRUE(fs::is_directory(temp.path() / "moved" / "inner"));
    EXPECT_FALSE(fs::exists(data / "inner"));
    EXPECT_THROW(openTrustedFolder(folder->path() / ".." / "escape"), FolderRefused);
}

// A folder whose files are only read may be root's, as an installed copy is;
// one kept in must be the user's, and neither may be writable by others.
TEST(TrustedFolder, AFolderOnlyReadMayBeRoots) {
    using veltrane::sys::FolderUse;
    using veltrane::sys::MissingFolder;
    veltrane::testing::TempDirectory temp;
    const fs::path open = folderIn(temp.path() / "open", 0777);
    const uid_t me = ::geteuid();
    struct Case {
        const char* what;
        fs::path folder;
        uid_t user;
        FolderUse use;
        std::string refusal;  // empty: accepted
    };
    // Everything from "/" to /usr/share is root's and written by root alone.
    const Case cases[] = {
        {"root's, only read", "/usr/share", kOtherUser, FolderUse::served, ""},
        {"root's, kept in", "/usr/share", kOtherUser, FolderUse::kept,
         "/usr/share is owned by another user (uid 0), who could change its files at will; use a folder of your own"},
        {"the user's and open to all, only read", open, me, FolderUse::served,
         open.string() + " can be written by others (mode 0777), who could have put files of theirs in it; it is "
                         "not used, and it was left as it was"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            veltrane::sys::FileDescriptor opened = openTrustedFolder(c.folder, MissingFolder::refused, c.user, c.use);
            EXPECT_EQ(c.refusal, "") << "not refused";
        } catch (const FolderRefused& refused) {
            EXPECT_EQ(std::string(refused.what()), c.refusal);
        }
    }
}
