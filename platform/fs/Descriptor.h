#pragma once
// Small POSIX pieces shared by the local file-system implementations; the
// descriptors they open are owned by sys::FileDescriptor.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/system/FileDescriptor.h"
#include "platform/system/TrustedFolder.h"

namespace veltrane::fs {

using sys::writeAll;

// A rename lives in its folder; without this a crash of the machine could
// bring back the old name.
inline void syncFolder(const std::filesystem::path& folder) {
    sys::FileDescriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

// A folder of root's that the trust rule refuses only for its owner (a
// program once run with sudo made it) holds the user's data all the same:
// the sentence says so, what is `lost` meanwhile and the command that gives
// it back. nullopt for any other folder, and when the user is root.
inline std::optional<std::string> rootsFolderRefusal(const std::filesystem::path& folder,
                                                     const std::filesystem::path& shown, const std::string& lost) {
    struct stat info {};
    if (::geteuid() == 0 || ::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0 ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::nullopt;
    try {
        // Its way is judged as any folder's; the folder itself need not be readable.
        sys::openTrustedFolder(folder.parent_path(), sys::MissingFolder::refused, ::geteuid(),
                               sys::FolderUse::served);
    } catch (const sys::FolderRefused&) {
        return std::nullopt;
    }
    return shown.string() + " is root's (uid 0), so " + lost + "; run sudo chown -R \"$USER\": " + shown.string() +
           " and start the host again";
}

// A regular file opened for reading, with its size then.
struct RegularFile {
    std::unique_ptr<sys::FileDescriptor> descriptor;
    std::uint64_t size = 0;
};

namespace detail {
inline std::optional<RegularFile> failedWith(std::error_code* error, int code) {
    if (error) *error = std::error_code(code, std::generic_category());
    return std::nullopt;
}

// `fd`, just returned by an open, when it is a regular file; with its size.
inline std::optional<RegularFile> regularFile(int fd, std::error_code* error) {
    if (fd < 0) return failedWith(error, errno);
    auto in = std::make_unique<sys::FileDescriptor>(fd);
    struct stat info {};
    if (::fstat(in->get(), &info) != 0) return failedWith(error, errno);
    if (!S_ISREG(info.st_mode)) return failedWith(error, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    return RegularFile{std::move(in), static_cast<std::uint64_t>(info.st_size)};
}

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
}  // namespace detail

// Opens a regular file for reading; nullopt when it is missing, not a
// regular file (EISDIR for a folder, EINVAL for anything else) or unreadable,
// with the reason in `error` when given. The open does not block, so a FIFO
// put in place of a file cannot hang the caller. Without `followLinks` a
// symbolic link is refused (ELOOP).
inline std::optional<RegularFile> openRegularFile(const std::filesystem::path& file, std::error_code* error = nullptr,
                                                  bool followLinks = true) {
    const int flags = detail::kReadFlags | (followLinks ? 0 : O_NOFOLLOW);
    return detail::regularFile(::open(file.c_str(), flags), error);
}

// Opens the regular file `names` leads to inside the open folder `folder`,
// one name at a time: no link is followed, on the way or at the end (ELOOP or
// ENOTDIR), so nothing outside the folder is reached whatever its names are
// changed to. No names is the folder itself (EISDIR). Otherwise as
// openRegularFile: the open does not block, and only a regular file is kept.
inline std::optional<RegularFile> openRegularFileIn(int folder, const std::vector<std::string>& names,
                                                    std::error_code* error = nullptr) {
    if (names.empty()) return detail::failedWith(error, EISDIR);
    sys::FileDescriptor held;
    int at = folder;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        sys::FileDescriptor next(::openat(at, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return detail::failedWith(error, errno);
        held = std::move(next);
        at = held.get();
    }
    return detail::regularFile(::openat(at, names.back().c_str(), detail::kReadFlags | O_NOFOLLOW), error);
}

// 0 when `opened` may be read as this user's data, else EPERM: the user's
// own file, or root's (root can change any of the user's files anyway), but
// not another user's. Judged on the open file, so the name cannot be swapped
// between the judgement and the use. A second name is no reason to refuse:
// the callers' folders pass the trust rule, so no one else could have made it.
inline int notUsersData(const RegularFile& opened) {
    struct stat info {};
    if (::fstat(opened.descriptor->get(), &info) != 0) return errno;
    if (info.st_uid != ::geteuid() && info.st_uid != 0) return EPERM;
    return 0;
}

// Opens `name` in the open folder `folder` when it is a regular file that
// may be read as this user's data: as openRegularFileIn, and EPERM as
// notUsersData says. `name` is one name: one holding "/" is refused (EINVAL).
inline std::optional<RegularFile> openUsersFileIn(int folder, const std::string& name,
                                                  std::error_code* error = nullptr) {
    if (name.find('/') != std::string::npos) return detail::failedWith(error, EINVAL);
    auto opened = openRegularFileIn(folder, {name}, error);
    if (!opened) return std::nullopt;
    if (int why = notUsersData(*opened)) return detail::failedWith(error, why);
    return opened;
}

// The whole content of a file opened as above, read straight into its final
// buffer; nullopt when it cannot be read, with the reason in `error`. With
// `asOpened` the file is read as its size was when it was opened (fewer
// bytes when it shrank since), which spares the read that finds its end.
inline std::optional<std::string> readOpenedFile(const RegularFile& opened, std::error_code* error = nullptr,
                                                 bool asOpened = false) {
    const sys::FileDescriptor& in = *opened.descriptor;
    std::string out(static_cast<std::size_t>(opened.size), '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == out.size()) {
            if (asOpened) break;
            out.resize(out.size() + 65536);  // the file grew
        }
        ssize_t n = ::read(in.get(), out.data() + filled, out.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (error) *error = std::error_code(errno, std::generic_category());
            return std::nullopt;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    out.resize(filled);
    return out;
}

// The whole content of a regular file; nullopt when it cannot be opened as
// above or read, with the reason in `error` when given.
inline std::optional<std::string> readRegularFile(const std::filesystem::path& file, std::error_code* error = nullptr,
                                                  bool followLinks = true) {
    auto opened = openRegularFile(file, error, followLinks);
    if (!opened) return std::nullopt;
    return readOpenedFile(*opened, error);
}

}  // namespace veltrane::fs
