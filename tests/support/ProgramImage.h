#pragma once
// The moment a launched program's image has replaced its launcher: the
// process runs "<launcher>.bin", whose shared libraries are still loading
// and none of whose code has run.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "tests/support/Eventually.h"

namespace veltrane::testing {

inline bool runsImageOf(pid_t pid, const std::filesystem::path& launcher) {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return !error && exe == std::filesystem::path(launcher.string() + ".bin");
}

// Waits, polling, for `pid` to run the image of `launcher`; false when it
// never does (it ended first, or the patience ran out).
inline bool awaitImage(pid_t pid, const std::filesystem::path& launcher) {
    return eventually([&] { return runsImageOf(pid, launcher); }, std::chrono::seconds(60));
}

}  // namespace veltrane::testing
