#include "platform/system/PrivateFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string_view>
#include <cerrno>

#include "platform/system/AtomicFile.h"
#include "platform/system/FileDescriptor.h"

namespace veltrane::sys {

namespace {

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;

std::error_code lastError() { return {errno, std::generic_category()}; }

// Opens the private directory by the trusted-folder rule; on success `fd`
// holds it, made 0700: a folder no one else can write loses only what
// others could read.
std::error_code openPrivateDirectory(const std::filesystem::path& directory, int& fd) {
    fd = -1;
    try {
        fd = openPrivateFolder(directory).release();
        return {};
    } catch (const FolderRefused& refused) {
        return refused.code();
    }
}

}  // namespace

FileDescriptor openPrivateFolder(const std::filesystem::path& directory) {
    FileDescriptor opened = openTrustedFolder(directory);
    if (::fchmod(opened.get(), kDirectoryMode) != 0) {
        const std::error_code error = lastError();
        throw FolderRefused("Could not make " + directory.string() + " private: " + error.message(), error);
    }
    return opened;
}

std::error_code makePrivateDirectory(const std::filesystem::path& directory) {
    int fd = -1;
    auto ec = openPrivateDirectory(directory, fd);
    if (!ec) ::close(fd);
    return ec;
}

std::error_code writePrivateFile(const std::filesystem::path& directory, const std::string& name,
                                 std::string_view bytes) {
    int rawDirectory = -1;
    if (auto ec = openPrivateDirectory(directory, rawDirectory)) return ec;
    FileDescriptor dir(rawDirectory);

    // A writer killed between making its temporary and renaming it left it under
    // a name no later process uses: repeated crashes must not pile them up.
    removeEndedWritersTemporaries(dir.get(), name);
    if (std::optional<FileWriteFailure> failure = replaceFileAt(dir.get(), name, kFileMode, bytesFiller(bytes)))
        return failure->error;
    return {};
}

}  // namespace veltrane::sys
