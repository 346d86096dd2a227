#pragma once
// A file at a path the user chose (a save dialog's answer), replaced whole.
// Every name on the way is opened on its own (O_PATH | O_NOFOLLOW) and a
// link among them is judged before it is read, through the
// descriptor judged, so nothing can be put in its place in between. Kept to
// C++17: the PDF writer's sources include it.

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
// the file the path leads to: the file itself, or, through links, the file
// the last link names (made there when it does not exist yet), so every link
// stays. Each link on the way, in the folders of `chosen` and of every link's
// target too, is followed only when untrustedLink (TrustedFolder.h) lets it:
// any other is refused with a sentence naming it and why (its owner), and
// nothing is written. At most 40 links, as the kernel allows (ELOOP). The
// file keeps its permission bits (0777), never a set-id or sticky bit; a new
// one gets userFileMode(). Temporaries that earlier,
// ended processes left for the same file are removed first
// (removeEndedWritersTemporaries).
std::optional<ChosenFileFailure> replaceChosenFile(const std::filesystem::path& chosen, const FileFiller& fill);

// For tests only: when set, called once each name on the way has been
// judged and before it is used (read as a link, entered as a folder or
// written), with the folder it is in and the name, so a test can swap the
// name in between. Null otherwise.
extern void (*chosenNameJudged)(int folder, const std::string& name);

}  // namespace veltrane::sys
