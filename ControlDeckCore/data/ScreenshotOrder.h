#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fs/FileSystem.h"

namespace veltrane::deck {

// The order in which this process took its screenshots. Pruning goes by it
// rather than by file dates, which follow the wall clock: after a step back
// a new picture would be dated before the ones it replaces.
class ScreenshotOrder {
public:
    // `name` is the file's name in the screenshots folder, as saved.
    void taken(const std::string& name);
    // The pictures to delete so that the `count` newest stay. Pictures this
    // process took are newer than any other, in the order taken; the others
    // (from earlier runs) are older, and among themselves only their dates
    // tell (unknown dates count as the distant past, ties keep listing
    // order). Names no longer listed are forgotten.
    std::vector<fs::Path> surplus(std::vector<fs::DirectoryEntry> pictures, std::size_t count);

private:
    std::uint64_t next_ = 0;
    std::unordered_map<std::string, std::uint64_t> sequence_;
};

}  // namespace veltrane::deck
