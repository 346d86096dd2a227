#pragma once
// The file operations of file transfer, behind an interface so tests can
// make any step fail. Failures that the caller must report are thrown as
// std::system_error whose text names the operation, the path and the
// system's reason ("writing /…/staging/….part: No space left on device").

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/system/FileDescriptor.h"

namespace veltrane::fs {

// Why a file written in place cannot take bytes at an offset: nothing a
// retry could mend. what() names the file and says why.
class CannotContinue : public std::system_error {
public:
    using std::system_error::system_error;
};

class TransferStorage {
public:
    using Path = std::filesystem::path;

    struct Item {
        bool isDirectory = false;
        std::uint64_t size = 0;
    };
    // A regular file opened for reading, and its size when it was opened.
    struct OpenFile {
        std::shared_ptr<const sys::FileDescriptor> descriptor;
        std::uint64_t size = 0;
    };

    virtual ~TransferStorage() = default;

    // The real file system.
    static std::shared_ptr<TransferStorage> local();

    // A folder as checked: `path` reaches that very folder (not whatever is
    // later put at its name) for as long as `held` is kept.
    struct HeldFolder {
        Path path;
        std::shared_ptr<const void> held;
    };

    // Opens `folder` by the trusted-folder rule (sys::openTrustedFolder),
    // making it and missing parents 0700, and returns it held: what goes
    // into it afterwards goes through `path`, never its name again. Throws,
    // with the refusal's sentence, when it cannot be trusted.
    virtual HeldFolder createDirectories(const Path& folder) = 0;
    // Replaces `file` with `bytes` in one durable step: a reader sees the old
    // content or the new, never a mix, and nothing is left behind on failure.
    virtual void writeWhole(const Path& file, std::string_view bytes) = 0;
    // Cuts an existing `file` to `offset` bytes, writes `bytes` there and
    // flushes them to disk. Cutting first means a retry after a short write
    // replaces whatever the failed attempt left beyond `offset`. Throws
    // CannotContinue when `file` is missing, a symbolic link (never
    // followed), not a regular file, not this user's, cannot be opened for
    // writing or holds fewer than `offset` bytes; std::system_error when a
    // write fails.
    virtual void writeAt(const Path& file, std::uint64_t offset, std::string_view bytes) = 0;
    // What `path` names, following symbolic links; nullopt when nothing is there.
    virtual std::optional<Item> inspect(const Path& path) = 0;
    // Whether anything, even a dangling symbolic link, holds this name.
    virtual bool nameTaken(const Path& path) = 0;
    // The whole content of a regular file of this user's or root's; nullopt
    // when it cannot be read, is a symbolic link (never followed) or another
    // user's.
    virtual std::optional<std::string> readWhole(const Path& file) = 0;
    // Opens a regular file for reading; nullopt when it is missing, not a
    // regular file or unreadable. What is read through the descriptor stays
    // the same after the name is removed.
    virtual std::optional<OpenFile> openRegular(const Path& file) = 0;
    // Moves the file `from` to `to` without ever replacing an entry at `to`:
    // false when `to` is taken. Across file systems it copies and then removes
    // `from`; a failed copy leaves nothing at `to`. Other failures throw.
    virtual bool moveWithoutReplacing(const Path& from, const Path& to) = 0;
    // Copies the regular file `from` to the new file `to` durably; a failed
    // copy leaves nothing at `to`.
    virtual void copyFile(const Path& from, const Path& to) = 0;
    // Staged and copied files are this user's alone (0600); a file delivered
    // to the user's own folder gets the mode any new file of theirs gets
    // (0666 less the umask), set through the open file, never through a
    // link in its place. Failures are ignored: the file is there.
    virtual void giveUserFileMode(const Path& file) { static_cast<void>(file); }
    // Removes a file, or a folder with everything in it; false when something
    // is still there.
    virtual bool removeAll(const Path& path) = 0;
    // The names of the entries of `folder`; none when it cannot be read.
    virtual std::vector<std::string> entries(const Path& folder) = 0;
    // Removes the temporary files that writeWhole left in `folder` when its
    // process was killed before the rename: those of processes that are gone,
    // and those under this process's id that no write of this process owns (an
    // earlier process with the same id). Returns how many were removed.
    virtual std::size_t removeAbandonedTemporaries(const Path& folder) = 0;
};

}  // namespace veltrane::fs
