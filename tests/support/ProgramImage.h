#pragma once
// The moment a launched program's image has replaced its launcher: the
// process runs the image in the folder beside the launcher, whose shared
// libraries are still loading and none of whose code has run.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process/Shell.h"
#include "platform/system/ProgramFolder.h"
#include "tests/support/Eventually.h"

namespace veltrane::testing {

inline bool runsImageOf(pid_t pid, const std::filesystem::path& launcher) {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return !error && exe == sys::programImage(launcher);
}

// Waits, polling, for `pid` to run the image of `launcher`; false when it
// never does (it ended first, or the patience ran out).
inline bool awaitImage(pid_t pid, const std::filesystem::path& launcher) {
    return eventually([&] { return runsImageOf(pid, launcher); }, std::chrono::seconds(60));
}

// The name the kernel keeps for `pid` (its first 15 bytes), which pgrep -x,
// ps -C, killall and top read.
inline std::string commOf(pid_t pid) {
    std::string comm;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), comm);
    return comm;
}

// The usual ways of finding a process by its name that miss `pid` under
// `name`: its comm (top's column), ps -C, pgrep -x and pidof. Empty when all
// find it. Only looked up, never signalled: killall reads the same comm.
inline std::vector<std::string> lookupsMissing(pid_t pid, const std::string& name) {
    std::vector<std::string> missing;
    if (const std::string comm = commOf(pid); comm != name) missing.push_back("comm is '" + comm + "'");
    const auto lists = [&](const std::string& tool, const std::vector<std::string>& arguments) {
        std::istringstream found(process::Shell::run(tool, arguments, 30.0).stdout);
        for (pid_t listed = 0; found >> listed;)
            if (listed == pid) return;
        missing.push_back(tool);
    };
    lists("/usr/bin/ps", {"-C", name, "-o", "pid="});
    lists("/usr/bin/pgrep", {"-x", name});
    lists("/usr/bin/pidof", {name});
    return missing;
}

}  // namespace veltrane::testing
