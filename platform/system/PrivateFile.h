#pragma once
// Files that only this user may read, in folders that only this user may
// enter. For secrets (or hashes of short secrets) that other local users must
// never see, not even for the moment between creating and restricting a file.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace veltrane::sys {

// Creates `directory` (and missing parents, with default permissions) and
// sets it to 0700, also when it already existed with wider permissions. A
// symbolic link in place of `directory` is refused (ENOTDIR), and so is a
// folder another user owns (EPERM).
std::error_code makePrivateDirectory(const std::filesystem::path& directory);

// Why a folder cannot be this user's private one; what() is one sentence
// that names it ("/tmp/deck is owned by another user (uid 65534), …").
class FolderRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether a symbolic link may stand in the folder's place.
enum class FolderLink {
    refused,
    // Followed when this user or root owns the link: one another user owns
    // can be pointed elsewhere at any moment.
    followedWhenTrusted,
};

// Makes `folder` a folder only this user can change, as ssh asks of ~/.ssh:
// a missing one is created 0700 (missing parents with default permissions);
// one that exists must be a folder this user owns, and loses its group and
// other permissions. Throws FolderRefused when it cannot be made, is not a
// folder, is a link `links` refuses, is another user's, or can still be
// written by others afterwards.
void requirePrivateFolder(const std::filesystem::path& folder, FolderLink links);

// Replaces `directory`/`name` with `bytes`: makes the directory private as
// above, writes a temporary file in it that is 0600 from the moment it exists,
// flushes it and renames it over the target, so readers see the old or the
// new content and never a mix. On failure the target is left as it was and
// the temporary file is removed. Temporary files of `name` left by writers
// that were killed (their process is gone) are removed first.
std::error_code writePrivateFile(const std::filesystem::path& directory, const std::string& name,
                                 std::string_view bytes);

}  // namespace veltrane::sys
