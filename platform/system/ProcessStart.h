#pragma once
// Which process a process id names: the id alone may be reused once its
// process is gone, the id with the moment the process started may not.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::sys {

struct ProcessStat {
    char state = '?';             // R, S, D, Z, X, ...
    std::uint64_t startTime = 0;  // clock ticks after boot
};

// The state (field 3) and start time (field 22) of a /proc/<pid>/stat text.
// The command name in parentheses may itself hold ") ", so the fields are
// read after the last ')'.
std::optional<ProcessStat> processStatFrom(std::string_view stat);

// The text of a stat file such as /proc/<pid>/stat, its first 4 KiB; empty
// when it cannot be read.
std::string readStatText(const std::string& path);

// When `pid` started; none when no such process runs (a zombie has ended and
// counts as gone).
std::optional<std::uint64_t> processStartTime(pid_t pid);

}  // namespace veltrane::sys
