#pragma once
// The file operations the Control Deck's data directory needs, behind an
// interface so tests can make any step fail.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace veltrane::fs {

using Path = std::filesystem::path;
using FileTime = std::chrono::system_clock::time_point;

struct DirectoryEntry {
    Path path;
    bool isDirectory = false;
    std::optional<FileTime> modified;  // absent when it could not be read
};

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // The real file system.
    static std::shared_ptr<FileSystem> local();

    // Creates `path` and its missing parents with default permissions; true
    // when it is afterwards a folder (not a link) that this user owns.
    virtual bool createDirectories(const Path& path) = 0;
    // Creates `path` anew and writes `bytes`, leaving it readable by this
    // user only (0600): EEXIST when anything, even a symbolic link, holds the
    // name. With `durable` the bytes are on disk (fsync) before it succeeds.
    // The error says why it did not.
    virtual std::error_code write(const Path& path, std::string_view bytes, bool durable) = 0;
    // Puts `replacement` in place of `target` in one step (a reader sees the
    // old file or the new one, never a mix) and makes the change durable.
    virtual std::error_code replace(const Path& target, const Path& replacement) = 0;
    // Gives `from` the name `to` in one step, never replacing what is at
    // `to` (EEXIST then).
    virtual std::error_code rename(const Path& from, const Path& to) = 0;
    // The whole content of a regular file of this user's or root's (root can
    // change any of the user's files anyway); absent when missing (ENOENT), a
    // symbolic link (ELOOP: never followed), not a regular file (EISDIR for a
    // folder), another user's (EPERM) or unreadable, `error` saying which.
    virtual std::optional<std::string> read(const Path& path, std::error_code& error) = 0;
    // Who owns what holds the name (a symbolic link itself); absent when
    // nothing does or it cannot be looked at.
    virtual std::optional<uid_t> owner(const Path& path) = 0;
    // Whether anything, even a symbolic link, holds the name.
    virtual bool fileExists(const Path& path) = 0;
    // The entries of a folder in listing order, hidden names (leading ".")
    // left out; absent when the folder cannot be listed.
    virtual std::optional<std::vector<DirectoryEntry>> listDirectory(const Path& path) = 0;
    // Removes a file (a symbolic link itself, never its target); not folders.
    virtual bool removeFile(const Path& path) = 0;

    // The same steps where only success matters.
    bool writeFile(const Path& path, std::string_view bytes, bool durable) { return !write(path, bytes, durable); }
    bool replaceFile(const Path& target, const Path& replacement) { return !replace(target, replacement); }
    std::optional<std::string> readFile(const Path& path) {
        std::error_code ignored;
        return read(path, ignored);
    }
};

}  // namespace veltrane::fs
