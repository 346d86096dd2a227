#pragma once
// The ways a small disk of a test's own refuses a write, as a table: made
// read-only, and filled to its last byte. Each case is made and undone by the
// test around the write, and names the reason the system gives.

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/SmallDisk.h"

namespace veltrane::testing {

// Writes a file named "filler" into `folder` until the disk takes no more.
inline void fillDisk(const std::filesystem::path& folder) {
    std::ofstream filler(folder / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
}

struct DiskFault {
    const char* name;
    std::function<void()> make;
    std::function<void()> undo;
    std::string reason;
};

inline std::vector<DiskFault> diskFaults(const SmallDisk& disk) {
    const std::filesystem::path root = disk.path();
    return {
        {"a read-only file system",
         [root] {
             ASSERT_EQ(::mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
                 << std::strerror(errno);
         },
         [root] { ASSERT_EQ(::mount(nullptr, root.c_str(), nullptr, MS_REMOUNT, nullptr), 0) << std::strerror(errno); },
         "Read-only file system"},
        {"a full disk", [root] { fillDisk(root); }, [root] { std::filesystem::remove(root / "filler"); },
         "No space left on device"},
    };
}

}  // namespace veltrane::testing
