#pragma once
// Files replaced whole or not at all: a temporary beside the target, filled,
// flushed and renamed over it, so a reader (or the next start after a crash)
// sees the old content or the new, never a mix. Kept to C++17: the PDF
// writer's sources include it.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/system/FileDescriptor.h"

namespace veltrane::sys {

// Writes a new file's content through its descriptor; a failure's error.
using FileFiller = std::function<std::error_code(int fd)>;

// Where a write stopped: the file (or temporary) could not be made, its
// content not written (filled, given its mode, flushed, closed), or the
// temporary not renamed.
struct FileWriteFailure {
    enum class Step { create, write, rename };
    Step step;
    std::error_code error;
    std::string file;  // the name made within the folder (the temporary for a replacement)
};

// A new name for a temporary of `name`: ".<name>.<pid>.<n>.tmp", so a later
// sweep can tell a dead writer's. <n> is a fresh random 64-bit number in
// decimal (it was a counter): another user of a shared sticky folder cannot
// take the name first and block the save. Older versions' parseTemporaryName
// still reads the writer from it, but their sweep of audio tap records
// (recordTemporaryWriter) took <n> only up to UINT32_MAX, so it leaves almost
// every such temporary of a killed writer in place; this version's sweep
// removes it. A name too long for the folder entry (255 bytes) is cut, at a
// character's start, in the temporary's name.
std::string temporaryNameFor(const std::string& name);

// A folder entry read back as a name temporaryNameFor gave, or an earlier
// version's counter form: the target's name (as cut) and the writer's
// process id.
struct TemporaryName {
    std::string target;
    pid_t writer = 0;
};
std::optional<TemporaryName> parseTemporaryName(std::string_view entry);

// The one sweep of temporaries that killed writers left: removes from the
// open folder `folder` those (temporaryNameFor) of `name`, its cut form too,
// or of any name when `name` is empty, whose writer's id no longer runs
// (ESRCH: EPERM is another user's process) and that are this user's own
// regular files; another user's file, a link, a FIFO or a folder under such
// a name stays. This process's own are kept, unless `ownEnded` says of one
// (by its entry's name) that no write of this process holds it. A writer
// that runs (even as another program, as a reused id may) keeps its own.
// The number removed.
std::size_t removeEndedWritersTemporaries(int folder, const std::string& name,
                                          const std::function<bool(const std::string& entry)>& ownEnded = {});

// Fills the open file `file`, gives it exactly `mode` (the umask does not
// apply), flushes it (fsync) when `durable` and closes it; the first
// failure's error. The steps every write below takes, for a caller that opens
// the file its own way.
std::error_code finishFile(FileDescriptor& file, mode_t mode, const FileFiller& fill, bool durable = true);

// Creates `name` in the open folder `folder`, exclusively and never through a
// link, 0600 from the moment it exists; `fill` writes it, it then gets exactly
// `mode`, is flushed (fsync) and closed, and the folder is flushed so the
// name lasts. On failure nothing is left under `name`; EEXIST (step create)
// when the name is taken.
std::optional<FileWriteFailure> writeNewFileAt(int folder, const std::string& name, mode_t mode,
                                               const FileFiller& fill);

// Replaces `name` in the open folder `folder`: the new content is written as
// above into the temporary `temporary` beside it (by default a new
// temporaryNameFor(name); a leftover of that name is replaced where this
// user may remove it), renamed over `name`, and the folder flushed so the
// rename lasts. On any failure the temporary is removed and `name` is left
// as it was.
std::optional<FileWriteFailure> replaceFileAt(int folder, const std::string& name, mode_t mode, const FileFiller& fill,
                                              std::string temporary = {});

// The same two for a path, through its folder ("." for a bare name).
std::optional<FileWriteFailure> replaceFile(const std::filesystem::path& target, mode_t mode, const FileFiller& fill,
                                            std::string temporary = {});
std::optional<FileWriteFailure> writeNewFile(const std::filesystem::path& file, mode_t mode, const FileFiller& fill);

// A filler that writes `bytes` whole (the view must outlive the call).
FileFiller bytesFiller(std::string_view bytes);

// The mode a new file of this user gets (0666 less the umask), read from
// /proc, since umask(2) cannot be read without changing it for all threads.
mode_t userFileMode();

}  // namespace veltrane::sys
