#include "platform/system/ChosenFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/system/FileDescriptor.h"

namespace veltrane::sys {

namespace {

std::string chosenErrnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

ChosenFileFailure chosenFailure(const std::string& step, int error) {
    const std::string reason = chosenErrnoText(error);
    return {reason, step + ": " + reason};
}

// The owner's login name, or "uid N" when the system knows none.
std::string ownerCalled(uid_t owner) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(owner, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
        *found->pw_name)
        return found->pw_name;
    return "uid " + std::to_string(owner);
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `entry`, read as `temporary`, is a temporary of `name`: its target
// is the name, or, in an entry as long as a folder entry may be, the name as
// temporaryNameFor cut it (up to three bytes short, at a character's start).
bool temporaryOf(std::string_view entry, const TemporaryName& temporary, const std::string& name) {
    if (temporary.target == name) return true;
    return entry.size() + 3 >= NAME_MAX && temporary.target.size() < name.size() &&
           name.compare(0, temporary.target.size(), temporary.target) == 0;
}

// Replaces `name` in `folder` (shown as `shown` in messages) through a
// temporary beside it.
std::optional<ChosenFileFailure> replaceInFolder(int folder, const std::string& name,
                                                 const std::filesystem::path& shown, mode_t mode,
                                                 const FileFiller& fill) {
    removeEndedWritersTemporaries(folder, name);
    const std::string temporary = temporaryNameFor(name);
    const std::optional<FileWriteFailure> failure = replaceFileAt(folder, name, mode, fill, temporary);
    if (!failure) return std::nullopt;
    const std::filesystem::path parent = shown.has_parent_path() ? shown.parent_path() : ".";
    const std::string reason = failure->error.message();
    switch (failure->step) {
    case FileWriteFailure::Step::create:
        return ChosenFileFailure{reason, "cannot create a file in " + parent.string() + ": " + reason};
    case FileWriteFailure::Step::write:
        return ChosenFileFailure{reason, "cannot write " + (parent / temporary).string() + ": " + reason};
    case FileWriteFailure::Step::rename:
        break;
    }
    return ChosenFileFailure{reason, "cannot replace " + shown.string() + ": " + reason};
}

// The user's own link (or root's) at `name` in `folder`: the kernel follows
// it, and the file it reaches is replaced in that file's own folder.
std::optional<ChosenFileFailure> replaceThroughLink(int folder, const std::string& name,
                                                    const std::filesystem::path& chosen, const FileFiller& fill) {
    int opened = ::openat(folder, name.c_str(), O_PATH | O_CLOEXEC);
    bool made = false;
    if (opened < 0 && errno == ENOENT) {
        // The link names a file not made yet: the kernel makes it where the
        // link leads, and the content then replaces it whole.
        opened = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
        made = opened >= 0;
    }
    FileDescriptor reached(opened);
    if (reached.get() < 0) return chosenFailure("cannot follow the link " + chosen.string(), errno);
    struct stat file {};
    if (::fstat(reached.get(), &file) != 0) return chosenFailure("cannot follow the link " + chosen.string(), errno);
    // Where the kernel found the file, read back from the kernel itself.
    const std::string descriptorPath = "/proc/self/fd/" + std::to_string(reached.get());
    std::error_code readError;
    const std::filesystem::path target = std::filesystem::read_symlink(descriptorPath, readError);
    if (readError || !target.is_absolute())
        return chosenFailure("cannot tell where the link " + chosen.string() + " leads",
                             readError ? readError.value() : ENOENT);
    const std::string targetName = target.filename().string();
    FileDescriptor targetFolder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (targetFolder.get() < 0)
        return chosenFailure("cannot create a file in " + target.parent_path().string(), errno);
    // The name must still be the file the kernel reached.
    struct stat named {};
    if (::fstatat(targetFolder.get(), targetName.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(named, file))
        return chosenFailure("cannot replace " + target.string() + ", which moved while it was saved", EAGAIN);
    const mode_t mode = S_ISREG(file.st_mode) && !made ? file.st_mode & 07777 : userFileMode();
    std::optional<ChosenFileFailure> failure = replaceInFolder(targetFolder.get(), targetName, target, mode, fill);
    // What was made for this save goes with it, unless something else has taken its place.
    if (failure && made && ::fstatat(targetFolder.get(), targetName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameFile(named, file) && named.st_size == 0)
        ::unlinkat(targetFolder.get(), targetName.c_str(), 0);
    return failure;
}

}  // namespace

std::optional<ChosenFileFailure> replaceChosenFile(const std::filesystem::path& chosen, const FileFiller& fill) {
    const std::filesystem::path parent = chosen.has_parent_path() ? chosen.parent_path() : ".";
    const std::string name = chosen.filename().string();
    if (name.empty() || name == "." || name == "..") return chosenFailure("cannot replace " + chosen.string(), EISDIR);
    // The kernel follows any links on the way to the folder.
    FileDescriptor folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return chosenFailure("cannot create a file in " + parent.string(), errno);
    struct stat entry {};
    if (::fstatat(folder.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return chosenFailure("cannot replace " + chosen.string(), errno);
        return replaceInFolder(folder.get(), name, chosen, userFileMode(), fill);
    }
    if (!S_ISLNK(entry.st_mode)) {
        const mode_t mode = S_ISREG(entry.st_mode) ? entry.st_mode & 07777 : userFileMode();
        return replaceInFolder(folder.get(), name, chosen, mode, fill);
    }
    // Another user's link may lead anywhere this user may write: a file of
    // theirs they could not reach themselves.
    if (entry.st_uid != ::geteuid() && entry.st_uid != 0) {
        const std::string reason =
            name + " is a link made by another user (" + ownerCalled(entry.st_uid) + "), so it is not followed";
        return ChosenFileFailure{reason, "cannot save " + chosen.string() + ": " + reason};
    }
    return replaceThroughLink(folder.get(), name, chosen, fill);
}

std::size_t removeEndedWritersTemporaries(int folder, const std::string& name) {
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return 0;
    DIR* entries = ::fdopendir(listing);
    if (!entries) {
        ::close(listing);
        return 0;
    }
    const pid_t self = ::getpid();
    const uid_t user = ::geteuid();
    std::vector<std::string> ended;
    while (const dirent* entry = ::readdir(entries)) {
        const std::optional<TemporaryName> temporary = parseTemporaryName(entry->d_name);
        if (!temporary || !temporaryOf(entry->d_name, *temporary, name) || temporary->writer == self) continue;
        // EPERM: a process runs under that id, as another user.
        if (::kill(temporary->writer, 0) == 0 || errno != ESRCH) continue;
        struct stat file {};
        if (::fstatat(folder, entry->d_name, &file, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(file.st_mode) &&
            file.st_uid == user)
            ended.emplace_back(entry->d_name);
    }
    ::closedir(entries);
    std::size_t removed = 0;
    for (const std::string& file : ended)
        if (::unlinkat(folder, file.c_str(), 0) == 0) ++removed;
    return removed;
}

}  // namespace veltrane::sys
