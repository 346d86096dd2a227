#include "platform/system/ChosenFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <system_error>

#include "platform/system/FileDescriptor.h"
#include "platform/system/NameWalk.h"
#include "platform/system/TrustedFolder.h"

namespace veltrane::sys {

void (*chosenNameJudged)(int folder, const std::string& name) = nullptr;

namespace {

std::string chosenErrnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

ChosenFileFailure chosenFailure(const std::string& step, int error) {
    const std::string reason = chosenErrnoText(error);
    return {reason, step + ": " + reason};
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
        case FileWriteFailure::Step::rename: break;
    }
    return ChosenFileFailure{reason, "cannot replace " + shown.string() + ": " + reason};
}

// Where the walk is: the folder the next name is in, opened O_PATH, and
// that folder as the user would name it.
struct Walk {
    FileDescriptor folder;
    std::filesystem::path shown;
};

// Moves the walk to the folder `name` in `at`, opened without following a link.
std::optional<ChosenFileFailure> enter(Walk& walk, int at, const char* name, const std::filesystem::path& shown) {
    FileDescriptor opened(::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (opened.get() < 0) return chosenFailure("cannot create a file in " + shown.string(), errno);
    walk = Walk{std::move(opened), shown};
    return std::nullopt;
}

std::filesystem::path parentShown(const std::filesystem::path& folder) {
    if (folder.empty() || folder.filename() == "..") return folder / "..";
    return folder.has_relative_path() ? folder.parent_path() : folder;
}

void judged(int folder, const std::string& name) {
    if (chosenNameJudged) chosenNameJudged(folder, name);
}

}  // namespace

std::optional<ChosenFileFailure> replaceChosenFile(const std::filesystem::path& chosen, const FileFiller& fill) {
    const std::string chosenName = chosen.filename().string();
    if (chosenName.empty() || chosenName == "." || chosenName == "..")
        return chosenFailure("cannot replace " + chosen.string(), EISDIR);
    const std::filesystem::path chosenParent = chosen.has_parent_path() ? chosen.parent_path() : ".";
    Walk walk;
    if (auto failure = enter(walk, AT_FDCWD, chosen.is_absolute() ? "/" : ".", chosen.is_absolute() ? "/" : ""))
        return failure;
    std::deque<std::string> pending;
    pushNames(pending, chosen);
    int links = 0;
    auto refused = [&](const std::string& reason) {
        return ChosenFileFailure{reason, "cannot save " + chosen.string() + ": " + reason};
    };
    while (!pending.empty()) {
        const std::string name = std::move(pending.front());
        pending.pop_front();
        const bool last = pending.empty();
        // Before any link is followed, the chosen path's own names, in its words.
        const std::filesystem::path shown = links == 0 && last ? chosen : walk.shown / name;
        if (name == "..") {
            if (last) return chosenFailure("cannot replace " + shown.string(), EISDIR);
            if (auto failure = enter(walk, walk.folder.get(), "..", parentShown(walk.shown))) return failure;
            continue;
        }
        FileDescriptor entry(::openat(walk.folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (entry.get() >= 0 && ::fstat(entry.get(), &info) != 0)
            return chosenFailure("cannot open " + shown.string(), errno);
        if (entry.get() < 0) {
            const int error = errno;
            if (error != ENOENT || !last)
                return chosenFailure(last ? "cannot replace " + shown.string()
                                          : "cannot create a file in " + (links == 0 ? chosenParent : shown).string(),
                                     error);
            // Nothing at the name (where the last link leads, when the name
            // came through links): the file is made in this folder.
            judged(walk.folder.get(), name);
            FileDescriptor folder(::openat(walk.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (folder.get() < 0) return chosenFailure("cannot create a file in " + walk.shown.string(), errno);
            return replaceInFolder(folder.get(), name, shown, userFileMode(), fill);
        }
        if (S_ISLNK(info.st_mode)) {
            // The chosen name's own link keeps its name as the dialog gave it.
            if (auto why = untrustedLink(info, walk.folder.get()))
                return refused((links == 0 && last ? chosenName : shown.string()) + " " + *why);
            if (++links > kMostLinksOnTheWay)
                return chosenFailure("cannot follow the links to " + chosen.string(), ELOOP);
            judged(walk.folder.get(), name);
            // Read through the descriptor judged, not the name, which may hold another link by now.
            const std::optional<std::string> target = linkTarget(entry.get());
            if (!target) return chosenFailure("cannot read the link " + shown.string(), errno);
            const std::filesystem::path leads(*target);
            if (leads.is_absolute())
                if (auto failure = enter(walk, AT_FDCWD, "/", "/")) return failure;
            if (last && (leads.filename().empty() || leads.filename() == "."))
                return chosenFailure("cannot replace " + (walk.shown / leads).string(), EISDIR);
            pushNames(pending, leads);
            continue;
        }
        judged(walk.folder.get(), name);
        if (S_ISDIR(info.st_mode)) {
            if (last) return chosenFailure("cannot replace " + shown.string(), EISDIR);
            walk = Walk{std::move(entry), shown};
            continue;
        }
        if (!last) return chosenFailure("cannot create a file in " + shown.string(), ENOTDIR);
        FileDescriptor folder(::openat(walk.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() < 0) return chosenFailure("cannot create a file in " + walk.shown.string(), errno);
        // The replaced file's permissions, never its set-id or sticky bits: the
        // file written is the user's, and another user's set-uid file would
        // become a program that runs as the user.
        const mode_t mode = S_ISREG(info.st_mode) ? info.st_mode & 0777 : userFileMode();
        return replaceInFolder(folder.get(), name, shown, mode, fill);
    }
    return chosenFailure("cannot replace " + chosen.string(), EISDIR);
}

}  // namespace veltrane::sys
