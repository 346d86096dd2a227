#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/system/TrustedFolder.h"
#include "tests/support/AccessControl.h"
#include "tests/support/Files.h"
#include "tests/support/HardLinksSetting.h"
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

// Makes {t}/<folder>/link (made with `mode` unless it is {t} itself) lead
// to {t}/real, giving it a second name at {t}/<second> unless that is empty;
// returns {t}/<folder>/link/deck, the folder to ask for.
std::function<fs::path(const fs::path& t)> linkWithNames(const char* folder, mode_t mode, const char* second) {
    return [=](const fs::path& t) {
        folderIn(t / "real" / "deck", 0700);
        const fs::path in = std::string(folder).empty() ? t : folderIn(t / folder, mode);
        fs::create_directory_symlink(t / "real", in / "link");
        if (*second) {
            fs::create_directories((t / second).parent_path());
            EXPECT_EQ(::linkat(AT_FDCWD, (in / "link").c_str(), AT_FDCWD, (t / second).c_str(), 0), 0)
                << std::strerror(errno);
        }
        return in / "link" / "deck";
    };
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
        const char* hardLinks = nullptr;  // fs.protected_hardlinks as read; nullptr: the machine's
    };
    const Case cases[] = {
        {"missing, with a missing parent", false, [](const fs::path& t) { return t / "a" / "b"; }, "", {}},
        {"another user's parent", true,
         [](const fs::path& t) {
             folderIn(t / "p" / "deck", 0700);
             giveAway(t / "p", kOtherUser, kOtherGroup);
             return t / "p" / "deck";
         },
         " cannot be trusted: {t}/p on the way is owned by another user (nobody, uid 65534), who could swap what is "
         "in it",
         {}},
        {"a group-writable parent that is not sticky", true,
         [](const fs::path& t) {
             folderIn(t / "p" / "deck", 0700);
             giveAway(t / "p", 0, kOtherGroup);
             ::chmod((t / "p").c_str(), 0775);
             return t / "p" / "deck";
         },
         " cannot be trusted: {t}/p on the way is yours and can be written by its group (gid 65534, mode 0775), "
         "whose members could swap what is in it",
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
         " cannot be trusted: {t}/p on the way is owned by another user (nobody, uid 65534), who could swap what is "
         "in it",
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
         " cannot be trusted: {t}/link is a symbolic link owned by another user (nobody, uid 65534), who can point "
         "it elsewhere at any moment",
         {}},
        // No one else can add a name where the link is: its names are all the
        // user's, whatever the setting, as a `cp -al` snapshot beside it makes.
        {"the user's own link with a second name, where no one else can add names", false,
         linkWithNames("", 0700, "second"), "", "real/deck", "0"},
        // Another user's second name, in a folder of theirs, of the user's
        // own link gives them no say over the name the user walks.
        {"another user's second name of the user's link elsewhere", true,
         [](const fs::path& t) {
             const fs::path asked = linkWithNames("", 0700, "theirs/mine")(t);
             giveAway(t / "theirs", kOtherUser, kOtherGroup);
             return asked;
         },
         "", "real/deck", "0"},
        // In a sticky folder others write, anyone may have given the user's (or
        // root's) link this name when fs.protected_hardlinks is off, leading
        // the walk wherever the link points; with it on, only its owner could.
        {"the user's link with a second name in a sticky folder, hard links unprotected", false,
         linkWithNames("shared", 01777, "shared/second"),
         " cannot be trusted: {t}/shared/link is a symbolic link of yours with 2 names in a folder others can add "
         "names to, and with fs.protected_hardlinks off another user may have made this one",
         {}, "0"},
        {"the user's link with a second name in a sticky folder, hard links protected", false,
         linkWithNames("shared", 01777, "shared/second"), "", "real/deck", "1"},
        {"a link with one name in a sticky folder, hard links unprotected", false, linkWithNames("shared", 01777, ""),
         "", "real/deck", "0"},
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
         " is yours and can be written by others (mode 0777), who could have put files of theirs in it; it is not "
         "used, and it was left as it was",
         {}},
        {"another user's folder", true,
         [](const fs::path& t) {
             folderIn(t / "theirs", 0700);
             giveAway(t / "theirs", kOtherUser, kOtherGroup);
             return t / "theirs";
         },
         " is owned by another user (nobody, uid 65534), who could change its files at will; use a folder of your "
         "own",
         {}},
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
        veltrane::testing::HardLinksSetting hardLinks(c.hardLinks);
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

// An access control list can let others write a folder whose mode shows no
// such thing (its group bits are then the list's mask): a named user or group
// with write left under the mask is someone else who can swap what is in it,
// on the way and in the folder itself.
TEST(TrustedFolder, CountsWhoElseItsAccessControlListLetsWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "the folders' owners and groups are root's and other accounts' (needs root)";
    veltrane::testing::TempDirectory probe;
    if (int error = veltrane::testing::setAccessList(probe.path(), "u::rwx,u:65534:r-x,g::r-x,m::r-x,o::r-x"))
        GTEST_SKIP() << "the file system of " << probe.path()
                     << " keeps no access control lists: " << std::strerror(error);
    const std::string otherUserOnTheWay =
        " cannot be trusted: {t}/p on the way is yours and can be written by another user (nobody, uid 65534) "
        "through its access control list, who could swap what is in it";
    const std::string kept = ", who could have put files of theirs in it; it is not used, and it was left as it was";
    struct Case {
        const char* what;
        bool onTheWay;  // the list is on the parent {t}/p, else on the folder {t}/p/deck
        mode_t mode;    // set before the list, whose mask then stands in its group bits
        gid_t group;    // the folder's owning group
        const char* list;
        std::string refusal;  // after the folder's name; empty: accepted
    };
    // Both folders are root's; root's group has no other member on Debian.
    const Case cases[] = {
        {"another user may write, on the way", true, 0755, 0, "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x",
         otherUserOnTheWay},
        {"another user may write the folder itself", false, 0700, 0, "u::rwx,u:65534:rwx,g::---,m::rwx,o::---",
         " is yours and can be written by another user (nobody, uid 65534) through its access control list" + kept},
        {"a named group may write, on the way", true, 0755, 0, "u::rwx,g::r-x,g:65534:rwx,m::rwx,o::r-x",
         " cannot be trusted: {t}/p on the way is yours and can be written by the group nogroup (gid 65534) "
         "through its access control list, whose members could swap what is in it"},
        {"a named group may write the folder itself", false, 0700, 0, "u::rwx,g::---,g:65534:rwx,m::rwx,o::---",
         " is yours and can be written by the group nogroup (gid 65534) through its access control list, whose "
         "members could have put files of theirs in it; it is not used, and it was left as it was"},
        {"a named entry without write", true, 0755, 0, "u::rwx,u:65534:r-x,g::r-x,m::r-x,o::r-x", ""},
        {"another user's write masked out", true, 0755, 0, "u::rwx,u:65534:rwx,g::r-x,m::r-x,o::r-x", ""},
        {"the owner's private group writes, as owning and as named group", true, 0755, 0,
         "u::rwx,g::rwx,g:0:rwx,m::rwx,o::r-x", ""},
        // The mask shows write, the owning group has none: root's entry gives
        // no one new the right to write.
        {"a shared owning group that may only read", true, 0755, 65534, "u::rwx,u:0:rwx,g::r-x,m::rwx,o::r-x", ""},
        {"a shared owning group that may write", true, 0755, 65534, "u::rwx,g::rwx,m::rwx,o::r-x",
         " cannot be trusted: {t}/p on the way is yours and can be written by its group (gid 65534, mode 0775), "
         "whose members could swap what is in it"},
        // Only an entry's owner can move or remove it from a sticky folder.
        {"another user may write a sticky folder on the way", true, 01755, 0, "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        veltrane::testing::TempDirectory temp;
        const fs::path parent = folderIn(temp.path() / "p", 0755);
        const fs::path folder = folderIn(parent / "deck", 0700);
        const fs::path listed = c.onTheWay ? parent : folder;
        ::chmod(listed.c_str(), c.mode);
        ASSERT_TRUE(giveAway(listed, 0, c.group));
        ASSERT_EQ(veltrane::testing::setAccessList(listed, c.list), 0);
        std::string refusal = c.refusal;
        if (auto at = refusal.find("{t}"); at != std::string::npos) refusal.replace(at, 3, temp.path().string());
        try {
            veltrane::sys::FileDescriptor opened = openTrustedFolder(folder);
            EXPECT_EQ(refusal, "") << "not refused";
        } catch (const FolderRefused& refused) {
            EXPECT_EQ(std::string(refused.what()), folder.string() + refusal);
        }
    }
}

// Below a trusted folder, a folder is judged as the folder itself of the walk
// and a file by the file rule, each on its open descriptor; another account
// plays the user, so that root's folders and files are someone else's.
TEST(TrustedFolder, JudgesWhatIsBelowAFolderOnItsDescriptor) {
    if (::geteuid() != 0) GTEST_SKIP() << "the places belong to other accounts (needs root)";
    using veltrane::sys::FolderUse;
    constexpr uid_t kUser = kOtherUser;
    constexpr uid_t kThirdUser = 65533;
    struct Case {
        const char* what;
        std::function<void(const fs::path& place)> make;  // `place` is made a folder, or a file when this writes it
        FolderUse use;
        std::string refusal;  // empty: passes
    };
    auto owned = [](uid_t user, gid_t group, mode_t mode) {
        return [=](const fs::path& place) {
            if (!fs::exists(place)) folderIn(place, mode);
            ::chmod(place.c_str(), mode);
            ASSERT_TRUE(giveAway(place, user, group));
        };
    };
    auto file = [](uid_t user, gid_t group, mode_t mode) {
        return [=](const fs::path& place) {
            veltrane::testing::writeFile(place, "x");
            ::chmod(place.c_str(), mode);
            ASSERT_TRUE(giveAway(place, user, group));
        };
    };
    const Case cases[] = {
        {"the user's folder", owned(kUser, kOtherGroup, 0755), FolderUse::kept, ""},
        {"root's folder, only read", owned(0, 0, 0755), FolderUse::served, ""},
        {"root's folder, kept in", owned(0, 0, 0755), FolderUse::kept,
         "is owned by root, who could change its files at will"},
        {"a third user's folder", owned(kThirdUser, kOtherGroup, 0755), FolderUse::served,
         "is owned by another user (uid 65533), who could change its files at will"},
        {"the user's folder open to all", owned(kUser, kOtherGroup, 0777), FolderUse::served,
         "is yours and can be written by others (mode 0777), who could have put files of theirs in it"},
        {"root's file", file(0, 0, 0644), FolderUse::served, ""},
        {"the user's file", file(kUser, kOtherGroup, 0644), FolderUse::served, ""},
        {"root's file its private group may write", file(0, 0, 0664), FolderUse::served, ""},
        {"a third user's file", file(kThirdUser, kOtherGroup, 0644), FolderUse::served,
         "is owned by another user (uid 65533), who could change it at will"},
        {"a file a shared group may write", file(kUser, kOtherGroup, 0664), FolderUse::served,
         "is yours and can be written by its group (gid 65534, mode 0664), whose members could change what it "
         "says"},
        // No one else can add a name in a trusted folder.
        {"a file with a second name",
         [](const fs::path& place) {
             veltrane::testing::writeFile(place, "x");
             fs::create_hard_link(place, place.parent_path() / "other name");
         },
         FolderUse::served, ""},
        {"a FIFO", [](const fs::path& place) { ASSERT_EQ(::mkfifo(place.c_str(), 0644), 0); }, FolderUse::served,
         "is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        veltrane::testing::TempDirectory temp;
        const fs::path place = temp.path() / "place";
        c.make(place);
        veltrane::sys::FileDescriptor opened(::open(place.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        ASSERT_GE(opened.get(), 0);
        struct stat info {};
        ASSERT_EQ(::fstat(opened.get(), &info), 0);
        const std::optional<std::string> why = S_ISDIR(info.st_mode)
                                                   ? veltrane::sys::untrustedFolder(opened.get(), kUser, c.use)
                                                   : veltrane::sys::untrustedFile(opened.get(), info, kUser);
        EXPECT_EQ(why.value_or(""), c.refusal);
    }
}

// A folder the walk makes is the user's alone even where the folder above
// hands new entries a list that lets another user write: made 0700, the
// inherited entry is left under a mask that allows nothing.
TEST(TrustedFolder, AFolderItMakesIgnoresTheListItWouldInherit) {
    veltrane::testing::TempDirectory temp;
    const fs::path parent = folderIn(temp.path() / "p", 0755);
    if (int error =
            veltrane::testing::setAccessList(parent, "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x", ACL_TYPE_DEFAULT))
        GTEST_SKIP() << "the file system of " << parent << " keeps no access control lists: " << std::strerror(error);
    const fs::path folder = parent / "deck";
    veltrane::sys::FileDescriptor opened = openTrustedFolder(folder);
    EXPECT_EQ(fileMode(folder), 0700u);
    acl_t list = ::acl_get_file(folder.c_str(), ACL_TYPE_ACCESS);
    ASSERT_NE(list, nullptr);
    char* text = ::acl_to_any_text(list, nullptr, ',', TEXT_NUMERIC_IDS);
    EXPECT_STREQ(text, "user::rwx,user:65534:rwx,group::r-x,mask::---,other::---");
    ::acl_free(text);
    ::acl_free(list);
    // Nor does what is made in it later inherit the parent's list.
    acl_t inherited = ::acl_get_file(folder.c_str(), ACL_TYPE_DEFAULT);
    ASSERT_NE(inherited, nullptr);
    EXPECT_EQ(::acl_entries(inherited), 0);
    ::acl_free(inherited);
    // A second walk trusts what the first one made.
    EXPECT_NO_THROW(openTrustedFolder(folder, veltrane::sys::MissingFolder::refused));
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
         "/usr/share is owned by root, who could change its files at will; use a folder of your own"},
        {"the user's and open to all, only read", open, me, FolderUse::served,
         open.string() + " is yours and can be written by others (mode 0777), who could have put files of theirs "
                         "in it; it is not used, and it was left as it was"},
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

// A folder on the way need only be searchable, as the kernel asks: a root
// folder of mode 0711 (a hardened /home) stands on the way of the user's
// folders, its access control list still read. Only the folder itself is
// read. Root may search and read anything, so the walk runs as another user.
TEST(TrustedFolder, AFolderOnTheWayNeedOnlyBeSearchable) {
    if (::geteuid() != 0) GTEST_SKIP() << "the walk runs as another user, which needs root to arrange";
    using veltrane::sys::FolderUse;
    using veltrane::sys::MissingFolder;
    constexpr uid_t kUser = kOtherUser;
    struct Case {
        const char* what;
        mode_t wayMode;    // of {t}/hard, root's
        const char* list;  // set on {t}/hard when not null
        const char* asked;  // under {t}
        MissingFolder missing;
        FolderUse use;
        std::string refusal;  // after the folder's name; empty: accepted
    };
    const Case cases[] = {
        {"a data folder below root's 0711", 0711, nullptr, "hard/home/deck", MissingFolder::made, FolderUse::kept,
         ""},
        {"a dashboard folder below root's 0711", 0711, nullptr, "hard/home/www", MissingFolder::refused,
         FolderUse::served, ""},
        {"a folder below root's 0700", 0700, nullptr, "hard/home/deck", MissingFolder::made, FolderUse::kept,
         " cannot be opened: {t}/hard on the way is root's (mode 0700), which you may not search (Permission "
         "denied)"},
        {"root's 0711 folder itself, only read", 0711, nullptr, "hard", MissingFolder::refused, FolderUse::served,
         " cannot be read (Permission denied): it is root's, mode 0711"},
        {"another user may write root's 0711 folder through its list", 0711,
         "u::rwx,u:65533:rwx,g::--x,m::rwx,o::--x", "hard/home/deck", MissingFolder::made, FolderUse::kept,
         " cannot be trusted: {t}/hard on the way is root's and can be written by another user (uid 65533) through "
         "its access control list, who could swap what is in it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        veltrane::testing::TempDirectory temp;
        ASSERT_EQ(::chmod(temp.path().c_str(), 0711), 0);
        const fs::path hard = folderIn(temp.path() / "hard", 0711);
        for (const char* mine : {"home", "home/www"}) {
            folderIn(hard / mine, 0700);
            ASSERT_TRUE(giveAway(hard / mine, kUser, kOtherGroup));
        }
        ASSERT_EQ(::chmod(hard.c_str(), c.wayMode), 0);
        if (c.list) {
            if (int error = veltrane::testing::setAccessList(hard, c.list)) {
                std::printf("[  SKIPPED ] %s: no access control lists here: %s\n", c.what, std::strerror(error));
                continue;
            }
        }
        const fs::path folder = temp.path() / c.asked;
        int answer[2];
        ASSERT_EQ(::pipe(answer), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(answer[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherGroup) != 0 || ::setuid(kUser) != 0) ::_exit(3);
            std::string said;
            try {
                veltrane::sys::FileDescriptor opened = openTrustedFolder(folder, c.missing, kUser, c.use);
            } catch (const FolderRefused& refused) {
                said = refused.what();
            }
            const bool written = ::write(answer[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
            ::_exit(written ? 0 : 4);
        }
        ::close(answer[1]);
        std::string said;
        char buffer[512];
        for (ssize_t got; (got = ::read(answer[0], buffer, sizeof buffer)) > 0;) said.append(buffer, got);
        ::close(answer[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not run as another user";
        std::string refusal = c.refusal;
        if (auto at = refusal.find("{t}"); at != std::string::npos) refusal.replace(at, 3, temp.path().string());
        EXPECT_EQ(said, refusal.empty() ? "" : folder.string() + refusal);
        if (refusal.empty()) {
            EXPECT_TRUE(fs::is_directory(folder));
        }
    }
}

// fs.protected_hardlinks as the file says it; a file that cannot be read or
// says nothing counts as off, the side that refuses more.
TEST(TrustedFolder, ReadsTheHardLinksSetting) {
    struct Case {
        const char* says;  // nullptr: no such file
        bool on;
    };
    const Case cases[] = {{"1", true}, {"0", false}, {"2", true}, {"", false}, {nullptr, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says ? c.says : "no file");
        veltrane::testing::HardLinksSetting setting(c.says ? c.says : "1");
        if (!c.says) fs::remove(veltrane::sys::hardLinksSetting);
        EXPECT_EQ(veltrane::sys::hardLinksProtected(), c.on);
    }
}
