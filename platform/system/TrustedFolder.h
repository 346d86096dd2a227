#pragma once
// The one rule for every folder this system keeps files in or serves them
// from: checked from "/" down, one name at a time, and then used through the
// descriptor that was checked, never through its name again.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/system/FileDescriptor.h"

namespace veltrane::sys {

// Why a folder cannot be trusted; what() is one sentence that names it, the
// name on the way at fault and why ("/tmp/shared/deck cannot be trusted:
// /tmp/shared is owned by another user (uid 1001), …").
class FolderRefused : public std::runtime_error {
public:
    explicit FolderRefused(const std::string& sentence,
                           std::error_code code = std::make_error_code(std::errc::operation_not_permitted))
        : std::runtime_error(sentence), code_(code) {}
    const std::error_code& code() const noexcept { return code_; }

private:
    std::error_code code_;
};

enum class MissingFolder {
    made,     // a missing folder, and missing ones on the way, are made 0700
    refused,  // a missing folder is refused (ENOENT)
};

enum class FolderUse {
    kept,    // files are kept in it: it is the user's
    served,  // its files are only read: root's (an installed copy) or the user's
};

// Opens `folder` walking from "/" with openat(O_NOFOLLOW), as ssh's strict
// modes and systemd's path checks do:
// - every folder on the way is root's or `user`'s and writable by no one
//   else, unless it is sticky (as /tmp is: only an entry's owner can move
//   it) or writable only by its owner's private group (no other members);
//   "writable" by its mode and by its access control list, whose named
//   user and group entries with write left under its mask are others; it
//   need only be searchable (held O_PATH), as the kernel asks;
// - a symbolic link on the way is read and followed only when untrustedLink
//   lets it;
// - `folder` itself is `user`'s (or, when only read, root's too), readable
//   and writable by no one else (its private group aside).
// An existing folder others can write is refused, never narrowed: what they
// planted in it would be trusted afterwards. A relative `folder` starts from
// the current folder; one inside a TrustedFolder's path() starts from that
// folder's descriptor. Throws FolderRefused.
FileDescriptor openTrustedFolder(const std::filesystem::path& folder, MissingFolder missing = MissingFolder::made,
                                 uid_t user = ::geteuid(), FolderUse use = FolderUse::kept);

// The rule for a folder reached below a trusted one through a held
// descriptor, without another walk from "/": as for the folder that
// openTrustedFolder opens (whose it is, and no one else can write it, by its
// mode or its access control list). Why `fd` fails it, as the rest of a
// sentence after its name ("can be written by others (mode 0777), who could
// have put files of theirs in it"); nullopt when it passes.
std::optional<std::string> untrustedFolder(int fd, uid_t user = ::geteuid(), FolderUse use = FolderUse::served);
// The same, judged on `info`, the fstat of `fd` the caller already made.
std::optional<std::string> untrustedFolder(int fd, const struct stat& info, uid_t user = ::geteuid(),
                                           FolderUse use = FolderUse::served);

// The rule for a file read from a trusted folder, judged on the open file
// `fd` (`info` is its fstat, so nothing is looked up by name again): a
// regular file, the user's or root's, that no one else can write. A second
// name is no reason to refuse it: no one else can add a name in a trusted
// folder. Why it fails, after its name; nullopt when it passes.
std::optional<std::string> untrustedFile(int fd, const struct stat& info, uid_t user = ::geteuid());

// The one rule for a symbolic link met on the way to a file or a folder,
// `link` its lstat and `folder` the open folder it is in (O_PATH will do):
// followed only when root or `user` owns it, since another user's may lead
// anywhere the user may write. A second name counts only where another user
// could have made it, in a folder others can add names to: there, with
// fs.protected_hardlinks off, anyone who may write it can give root's or
// the user's link a name; with it on, only the link's owner or root can, so
// the link is judged by its owner. Why it is not followed, after its name
// ("is a symbolic link owned by another user (nobody, uid 65534), …");
// nullopt when it is.
std::optional<std::string> untrustedLink(const struct stat& link, int folder, uid_t user = ::geteuid());

// Whether fs.protected_hardlinks is on, read at each call from the file
// hardLinksSetting names; one that cannot be read counts as off.
bool hardLinksProtected();

// The setting's file, /proc/sys/fs/protected_hardlinks; tests point it at a
// file of theirs, as the setting itself is the whole machine's.
extern const char* hardLinksSetting;

// A folder opened by the rule above and kept open. path() reaches that very
// folder through the descriptor, whatever is later put at its name, so calls
// that take paths still never leave it.
class TrustedFolder {
public:
    static std::shared_ptr<const TrustedFolder> open(const std::filesystem::path& folder,
                                                     MissingFolder missing = MissingFolder::made,
                                                     FolderUse use = FolderUse::kept);
    ~TrustedFolder();
    TrustedFolder(const TrustedFolder&) = delete;
    TrustedFolder& operator=(const TrustedFolder&) = delete;

    int descriptor() const { return descriptor_.get(); }
    // Through the descriptor: for opening what is inside.
    const std::filesystem::path& path() const { return path_; }
    // The name the folder was opened by: for sentences.
    const std::filesystem::path& shown() const { return shown_; }

private:
    TrustedFolder(FileDescriptor descriptor, std::filesystem::path shown);

    FileDescriptor descriptor_;
    std::filesystem::path path_;
    std::filesystem::path shown_;
};

// `path` as the user named it: one inside a TrustedFolder's path() is told by
// the folder's shown() name; any other is returned as it is.
std::filesystem::path shownPath(const std::filesystem::path& path);

}  // namespace veltrane::sys
