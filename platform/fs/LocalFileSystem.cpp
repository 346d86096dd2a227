#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/fs/Descriptor.h"
#include "platform/fs/FileSystem.h"
#include "platform/system/AtomicFile.h"

namespace veltrane::fs {

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

FileTime fileTime(const struct timespec& ts) {
    return FileTime(std::chrono::duration_cast<FileTime::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                   std::chrono::nanoseconds(ts.tv_nsec)));
}

class LocalFileSystem final : public FileSystem {
public:
    bool createDirectories(const Path& path) override {
        std::error_code ec;
        std::filesystem::create_directories(path, ec);
        // A link or another user's folder in its place is not ours to write in.
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
    }

    std::error_code write(const Path& path, std::string_view bytes, bool durable) override {
        // Data files hold pairings, clipboard text and screenshots: this user's
        // alone, and never written through a link someone put in their place.
        sys::FileDescriptor file(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
        if (file.get() < 0) return lastError();
        return sys::finishFile(file, 0600, sys::bytesFiller(bytes), durable);
    }

    std::error_code replace(const Path& target, const Path& replacement) override {
        if (::rename(replacement.c_str(), target.c_str()) != 0) return lastError();
        // The rename itself lives in the folder; without this a crash of the
        // machine could bring back the old name.
        syncFolder(target.parent_path());
        return {};
    }

    std::error_code rename(const Path& from, const Path& to) override {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno != EINVAL && errno != ENOSYS) return lastError();
            // A file system without the flag: a second name, which is never
            // made over a taken one, then the first name goes.
            if (::link(from.c_str(), to.c_str()) != 0) return lastError();
            ::unlink(from.c_str());
        }
        syncFolder(to.parent_path());
        return {};
    }

    std::optional<std::string> read(const Path& path, std::error_code& error) override {
        error.clear();
        auto opened = openRegularFile(path, &error, /*followLinks=*/false);
        if (!opened) return std::nullopt;
        // Another user's file (one planted before the folder was the user's
        // alone) is not this user's data, whatever it says; root's is.
        if (int why = notUsersData(*opened)) {
            error = std::error_code(why, std::generic_category());
            return std::nullopt;
        }
        return readOpenedFile(*opened, &error);
    }

    std::optional<uid_t> owner(const Path& path) override {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
        return info.st_uid;
    }

    bool fileExists(const Path& path) override {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0;
    }

    std::optional<std::vector<DirectoryEntry>> listDirectory(const Path& path) override {
        DIR* dir = ::opendir(path.c_str());
        if (!dir) return std::nullopt;
        std::vector<DirectoryEntry> entries;
        while (dirent* entry = ::readdir(dir)) {
            std::string_view name(entry->d_name);
            if (name.empty() || name.front() == '.') continue;
            DirectoryEntry out{path / std::string(name), false, std::nullopt};
            struct stat info {};
            if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
                out.isDirectory = S_ISDIR(info.st_mode);
                out.modified = fileTime(info.st_mtim);
            }
            entries.push_back(std::move(out));
        }
        ::closedir(dir);
        return entries;
    }

    bool removeFile(const Path& path) override { return ::unlink(path.c_str()) == 0; }
};

}  // namespace

std::shared_ptr<FileSystem> FileSystem::local() {
    static const std::shared_ptr<FileSystem> shared = std::make_shared<LocalFileSystem>();
    return shared;
}

}  // namespace veltrane::fs
