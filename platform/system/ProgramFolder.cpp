/*
 * Builds and undoes the "<name>.d/<name>" layout: an image at "/opt/x.d/x" maps back to its
 * launcher's folder "/opt".
 */
#include "platform/system/ProgramFolder.h"

#include <string>
#include <system_error>

namespace veltrane::sys {

namespace {
constexpr const char* kImageFolderSuffix = ".d";
}

std::filesystem::path programImage(const std::filesystem::path& launcher) {
    return std::filesystem::path(launcher.string() + kImageFolderSuffix) / launcher.filename();
}

std::optional<std::filesystem::path> programFolder() {
    std::error_code error;
    const auto running = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    const auto folder = running.parent_path();
    // This is an image folder only when its name is the file's name plus ".d".
    if (folder.filename().string() == running.filename().string() + kImageFolderSuffix) return folder.parent_path();
    return folder;
}

}  // namespace veltrane::sys
