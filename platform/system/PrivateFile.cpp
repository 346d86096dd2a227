#include "platform/system/PrivateFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string_view>
#include <vector>
#include <cerrno>
#include <cstdlib>
#include <cstdio>

#include "platform/system/AtomicFile.h"
#include "platform/system/FileDescriptor.h"

namespace veltrane::sys {

namespace {

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;

std::error_code lastError() { return {errno, std::generic_category()}; }

// Opens the private directory; on success `fd` holds it, made 0700.
std::error_code openPrivateDirectory(const std::filesystem::path& directory, int& fd) {
    fd = -1;
    if (directory.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(directory.parent_path(), ec);
        if (ec) return ec;
    }
    if (::mkdir(directory.c_str(), kDirectoryMode) != 0 && errno != EEXIST) return lastError();
    int opened = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0) return lastError();
    // Another user's folder stays theirs: they could swap its files at will.
    struct stat info {};
    std::error_code refused;
    if (::fstat(opened, &info) != 0)
        refused = lastError();
    else if (info.st_uid != ::geteuid())
        refused = std::make_error_code(std::errc::operation_not_permitted);
    if (refused) {
        ::close(opened);
        return refused;
    }
    // Through the open descriptor, so the folder restricted is the one used.
    if (::fchmod(opened, kDirectoryMode) != 0) {
        auto ec = lastError();
        ::close(opened);
        return ec;
    }
    fd = opened;
    return {};
}

// A process killed between creating its temporary file and renaming it
// leaves the file behind under a name no later process uses: remove those of
// writers that are gone, so repeated crashes cannot pile them up.
void removeAbandonedTemporaries(int directory, const std::string& name) {
    const int listing = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* entries = ::fdopendir(listing);
    if (!entries) {
        ::close(listing);
        return;
    }
    std::vector<std::string> abandoned;
    while (const dirent* entry = ::readdir(entries)) {
        const std::optional<TemporaryName> temporary = parseTemporaryName(entry->d_name);
        if (temporary && temporary->target == name && temporary->writer != ::getpid() &&
            ::kill(temporary->writer, 0) != 0 && errno == ESRCH)
            abandoned.emplace_back(entry->d_name);
    }
    ::closedir(entries);
    for (const std::string& file : abandoned) ::unlinkat(directory, file.c_str(), 0);
}

[[noreturn]] void refuse(std::string sentence) { throw FolderRefused(std::move(sentence)); }

std::string systemReason(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

void requirePrivateFolder(const std::filesystem::path& folder, FolderLink links) {
    const std::string name = folder.string();
    if (folder.has_parent_path()) {
        // A parent that cannot be made shows in the folder's own mkdir.
        std::error_code ignored;
        std::filesystem::create_directories(folder.parent_path(), ignored);
    }
    if (::mkdir(folder.c_str(), kDirectoryMode) != 0 && errno != EEXIST)
        refuse("Could not create " + name + ": " + systemReason(errno));
    struct stat entry {};
    if (::lstat(folder.c_str(), &entry) != 0) refuse("Could not create " + name + ": " + systemReason(errno));
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (!S_ISLNK(entry.st_mode)) {
        flags |= O_NOFOLLOW;
    } else if (links == FolderLink::refused) {
        refuse(name + " is a symbolic link, not a folder");
    } else if (entry.st_uid != ::geteuid() && entry.st_uid != 0) {
        refuse(name + " is a symbolic link owned by another user (uid " + std::to_string(entry.st_uid) +
               "), who can point it elsewhere at any moment");
    }
    FileDescriptor opened(::open(folder.c_str(), flags));
    if (opened.get() < 0) {
        if (errno == ENOTDIR || errno == ELOOP) refuse(name + " is not a folder");
        refuse("Could not open " + name + ": " + systemReason(errno));
    }
    // Checked and narrowed through the descriptor, so the folder judged is the one used.
    struct stat info {};
    if (::fstat(opened.get(), &info) != 0) refuse("Could not open " + name + ": " + systemReason(errno));
    if (info.st_uid != ::geteuid())
        refuse(name + " is owned by another user (uid " + std::to_string(info.st_uid) +
               "), who could change its files at will; use a folder of your own");
    if ((info.st_mode & 07777) != kDirectoryMode && ::fchmod(opened.get(), kDirectoryMode) != 0) {
        const int error = errno;
        if (::fstat(opened.get(), &info) != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
            refuse(name + " can be written by others (mode " + mode + "), and narrowing it failed: " +
                   systemReason(error));
        }
    }
}

std::error_code makePrivateDirectory(const std::filesystem::path& directory) {
    int fd = -1;
    auto ec = openPrivateDirectory(directory, fd);
    if (!ec) ::close(fd);
    return ec;
}

std::error_code writePrivateFile(const std::filesystem::path& directory, const std::string& name,
                                 std::string_view bytes) {
    int rawDirectory = -1;
    if (auto ec = openPrivateDirectory(directory, rawDirectory)) return ec;
    FileDescriptor dir(rawDirectory);

    removeAbandonedTemporaries(dir.get(), name);
    if (std::optional<FileWriteFailure> failure = replaceFileAt(dir.get(), name, kFileMode, bytesFiller(bytes)))
        return failure->error;
    return {};
}

}  // namespace veltrane::sys
