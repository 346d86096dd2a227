#pragma once
// A file at a path the user chose (a save dialog's answer), replaced whole.
// Links are followed by the kernel, never read and joined by hand, so its
// own protections (fs.protected_symlinks) see them; a link the user chose by
// name is followed only when the user or root made it. Kept to C++17: the
// PDF writer's sources include it.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/system/AtomicFile.h"

namespace veltrane::sys {

// Why a chosen file was not written: `reason` alone (the system's word, as
// "No space left on device", or the sentence of a refused link), and
// `detail`, the same naming the step and the file.
struct ChosenFileFailure {
    std::string reason;
    std::string detail;
};

// Writes `fill`'s content to `chosen` as replaceFileAt does, in the folder of
// the file the path names: the file itself, or, when the name is a link of
// the user's or root's, the file the kernel reaches through it (made there
// when it does not exist yet), so the link stays. The file keeps its
// permissions; a new one gets userFileMode(). A link of any other owner is
// refused with a sentence naming that owner, and nothing is written.
// Temporaries that earlier, ended processes left for the same file are
// removed first (removeEndedWritersTemporaries).
std::optional<ChosenFileFailure> replaceChosenFile(const std::filesystem::path& chosen, const FileFiller& fill);

// Removes from the open folder `folder` the temporaries (temporaryNameFor) of
// `name` that a process now gone left: the user's own regular files whose
// writer's id no longer runs. This process's own, and those of a writer
// that runs (even as another program, as a reused id may), are kept. The
// number removed.
std::size_t removeEndedWritersTemporaries(int folder, const std::string& name);

}  // namespace veltrane::sys
