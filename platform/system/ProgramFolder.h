#pragma once
// Where a program's own files are. A program that runs until it is stopped
// is two files: a launcher of its name and, in a folder of its own beside
// it, the program's image under the same name ("<name>.d/<name>"), which
// the launcher execs; exec names the process after that file, so the
// process bears the program's name from its start.

#include <filesystem>
#include <optional>

namespace veltrane::sys {

// The image the launcher at `launcher` starts.
std::filesystem::path programImage(const std::filesystem::path& launcher);

// The folder the running program was placed in, where what it finds beside
// itself lies: for an image, its launcher's folder; else its own file's.
// None when the running file cannot be named.
std::optional<std::filesystem::path> programFolder();

}  // namespace veltrane::sys
