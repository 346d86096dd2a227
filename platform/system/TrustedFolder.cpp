#include "platform/system/TrustedFolder.h"

#include "platform/system/NameWalk.h"
#include "platform/system/OtherWriters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace veltrane::sys {

namespace {

constexpr mode_t kMadeMode = 0700;
constexpr std::string_view kDescriptorFolder = "/proc/self/fd/";

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string reasonOf(int error) { return std::error_code(error, std::generic_category()).message(); }

[[noreturn]] void refuse(const std::string& sentence, int error = EPERM) {
    throw FolderRefused(sentence, std::error_code(error, std::generic_category()));
}

std::string modeOf(const struct stat& info) { return "mode " + modeText(info.st_mode); }

// "owned by another user (nobody, uid 65534)", for a place someone else owns.
std::string ownedBy(uid_t owner) {
    return owner == 0 ? "owned by root" : "owned by another user (" + accountCalled(owner) + ")";
}

// Whose a place is, for a sentence: "yours", "root's", "nobody's (uid 65534)".
std::string whose(uid_t owner, uid_t user) {
    if (owner == user) return "yours";
    if (owner == 0) return "root's";
    const std::string called = accountCalled(owner);
    const std::size_t comma = called.find(", ");
    if (comma == std::string::npos) return "the account " + called + "'s";
    return called.substr(0, comma) + "'s (" + called.substr(comma + 2) + ")";
}

// "can be written by …, who could <harm>" for a writer other than the owner.
std::string writtenBy(const OtherWriter& writer, const struct stat& info, const std::string& harm) {
    switch (writer.kind) {
        case OtherWriter::Kind::anyone: return "can be written by anyone (" + modeOf(info) + "), who could " + harm;
        case OtherWriter::Kind::group:
            return "can be written by its group (gid " + std::to_string(writer.id) + ", " + modeOf(info) +
                   "), whose members could " + harm;
        case OtherWriter::Kind::namedUser:
        case OtherWriter::Kind::namedGroup: return "can be written by " + namedWriterText(writer) + " could " + harm;
        case OtherWriter::Kind::unknown: break;
    }
    return "has an access control list that could not be read (" + reasonOf(static_cast<int>(writer.id)) +
           "), so who else can write it is not known";
}

// Why a folder on the way cannot be trusted; nullopt when it can.
std::optional<std::string> untrustedOnTheWay(int fd, const struct stat& info, uid_t user) {
    if (info.st_uid != 0 && info.st_uid != user) return "is " + ownedBy(info.st_uid) + ", who could swap what is in it";
    // Sticky: no one else can move or remove what the user keeps there,
    // whoever its mode or its access control list lets write.
    if ((info.st_mode & S_ISVTX) != 0) return std::nullopt;
    if (std::optional<OtherWriter> writer = otherWriter(fd, info, user))
        return "is " + whose(info.st_uid, user) + " and " + writtenBy(*writer, info, "swap what is in it");
    return std::nullopt;
}

// A folder only read may be root's, as an installed copy is.
bool ownedByAnother(const struct stat& info, uid_t user, FolderUse use) {
    return info.st_uid != user && !(use == FolderUse::served && info.st_uid == 0);
}

// Why the folder itself cannot be trusted, after its name; nullopt when it can.
std::optional<std::string> untrustedItself(int fd, const struct stat& info, uid_t user, FolderUse use) {
    if (ownedByAnother(info, user, use)) return "is " + ownedBy(info.st_uid) + ", who could change its files at will";
    const std::optional<OtherWriter> writer = otherWriter(fd, info, user);
    if (!writer) return std::nullopt;
    const std::string harm = "have put files of theirs in it";
    const std::string owner = "is " + whose(info.st_uid, user) + " and ";
    if (writer->kind == OtherWriter::Kind::anyone || writer->kind == OtherWriter::Kind::group)
        return owner + "can be written by others (" + modeOf(info) + "), who could " + harm;
    return owner + writtenBy(*writer, info, harm);
}

// The folders trusted and kept open, by descriptor, with their names.
struct OpenFolders {
    std::mutex lock;
    std::map<int, std::filesystem::path> shown;
};

OpenFolders& openFolders() {
    static OpenFolders* folders = new OpenFolders;  // never destroyed: folders may close during exit
    return *folders;
}

std::filesystem::path descriptorPath(int fd) { return std::string(kDescriptorFolder) + std::to_string(fd); }

// A walk's place: the folders opened so far, each with the name it is shown by.
struct Place {
    FileDescriptor fd;
    std::string shown;
};

// Refuses the walk at a name in `folder` that `user` may not search (errno EACCES).
[[noreturn]] void refuseUnsearchable(const std::string& name, const Place& folder, uid_t user) {
    const int error = errno;
    struct stat info {};
    if (::fstat(folder.fd.get(), &info) != 0) refuse(name + " cannot be opened: " + reasonOf(error), error);
    refuse(name + " cannot be opened: " + folder.shown + " on the way is " + whose(info.st_uid, user) + " (" +
               modeOf(info) + "), which you may not search (" + reasonOf(error) + ")",
           error);
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Folders on the way are held O_PATH: searching them is all the walk needs.
constexpr int kOnTheWay = O_PATH | O_DIRECTORY | O_CLOEXEC;

Place openRoot(const std::string& name) {
    FileDescriptor root(::open("/", kOnTheWay));
    if (root.get() < 0) refuse("Could not open / for " + name + ": " + reasonOf(errno), errno);
    return Place{std::move(root), "/"};
}

// The open folder `path` is inside, its number, and the rest of `path`.
struct Inside {
    int fd = -1;
    std::string rest;  // empty, or the names after the folder's, without a leading "/"
};

std::optional<Inside> insideOpenFolder(const std::string& path) {
    if (path.rfind(kDescriptorFolder, 0) != 0) return std::nullopt;
    const std::string rest = path.substr(kDescriptorFolder.size());
    const std::size_t slash = rest.find('/');
    const std::string number = rest.substr(0, slash);
    if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return Inside{std::stoi(number), slash == std::string::npos ? std::string() : rest.substr(slash + 1)};
}

// The walk starts at a trusted folder when `folder` names a path inside one.
std::optional<Place> startInside(const std::string& folder, std::deque<std::string>& pending) {
    const std::optional<Inside> inside = insideOpenFolder(folder);
    if (!inside) return std::nullopt;
    OpenFolders& folders = openFolders();
    std::lock_guard hold(folders.lock);
    const auto found = folders.shown.find(inside->fd);
    if (found == folders.shown.end()) return std::nullopt;
    FileDescriptor copy(::fcntl(found->first, F_DUPFD_CLOEXEC, 0));
    if (copy.get() < 0) refuse("Could not open " + found->second.string() + ": " + reasonOf(errno), errno);
    pushNames(pending, inside->rest);
    return Place{std::move(copy), found->second.string()};
}

}  // namespace

FileDescriptor openTrustedFolder(const std::filesystem::path& folder, MissingFolder missing, uid_t user,
                                 FolderUse use) {
    // Sentences name the folder as the user did, even when it is opened inside another.
    const std::string name = shownPath(folder).string();
    std::deque<std::string> pending;
    std::vector<Place> way;
    std::size_t floor = 0;  // ".." never leaves a trusted folder the walk started in
    if (std::optional<Place> inside = startInside(folder.string(), pending)) {
        way.push_back(std::move(*inside));
        floor = 1;
    } else {
        std::error_code ignored;
        pushNames(pending, folder.is_absolute() ? folder : std::filesystem::absolute(folder, ignored));
        way.push_back(openRoot(name));
    }
    auto checkOnTheWay = [&](const Place& place) {
        struct stat info {};
        if (::fstat(place.fd.get(), &info) != 0) refuse("Could not open " + place.shown + ": " + reasonOf(errno), errno);
        if (std::optional<std::string> why = untrustedOnTheWay(place.fd.get(), info, user))
            refuse(name + " cannot be trusted: " + place.shown + " on the way " + *why);
    };
    if (floor == 0 && !pending.empty()) checkOnTheWay(way.back());

    int links = 0;
    while (!pending.empty()) {
        const std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == "..") {
            if (way.size() > std::max<std::size_t>(floor, 1)) way.pop_back();
            else if (floor) refuse(name + " leaves the folder " + way.back().shown + " it is in", EPERM);
            continue;
        }
        const int parent = way.back().fd.get();
        const std::string here = joined(way.back().shown, part);
        // Each name is opened once, without following it, and that one object
        // is judged and then used: the name may hold something else by then.
        FileDescriptor at(::openat(parent, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        bool made = false;
        if (at.get() < 0) {
            if (errno == EACCES) refuseUnsearchable(name, way.back(), user);
            if (errno != ENOENT) refuse(name + " cannot be opened: " + here + ": " + reasonOf(errno), errno);
            if (missing == MissingFolder::refused) refuse(name + " does not exist", ENOENT);
            made = ::mkdirat(parent, part.c_str(), kMadeMode) == 0;
            if (!made && errno != EEXIST) refuse("Could not create " + here + ": " + reasonOf(errno), errno);
            at = FileDescriptor(::openat(parent, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (at.get() < 0) refuse("Could not create " + here + ": " + reasonOf(errno), errno);
        }
        struct stat entry {};
        if (::fstat(at.get(), &entry) != 0) refuse("Could not open " + here + ": " + reasonOf(errno), errno);
        if (S_ISLNK(entry.st_mode)) {
            if (std::optional<std::string> why = untrustedLink(entry, parent, user))
                refuse(name + " cannot be trusted: " + here + " " + *why);
            if (++links > kMostLinksOnTheWay)
                refuse(name + " cannot be opened: too many symbolic links on the way", ELOOP);
            const std::optional<std::string> target = linkTarget(at.get());
            if (!target) refuse("Could not read the link " + here + ": " + reasonOf(errno), errno);
            if (!target->empty() && target->front() == '/') {
                // An absolute target is walked from "/" again, checked as any other way.
                if (floor) refuse(name + " leaves the folder " + way.front().shown + " it is in", EPERM);
                way.clear();
                way.push_back(openRoot(name));
                checkOnTheWay(way.back());
            }
            pushNames(pending, *target);
            continue;
        }
        if (!S_ISDIR(entry.st_mode))
            refuse(here == name ? name + " is not a folder" : name + " cannot be used: " + here + " is not a folder",
                   ENOTDIR);
        // Made here, by this process: the user's alone, whatever the umask,
        // and without the default access list it inherited, which would open
        // what is made in it later to the users that list names.
        if (made) {
            FileDescriptor child(::openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (child.get() < 0) refuse("Could not create " + here + ": " + reasonOf(errno), errno);
            ::fchmod(child.get(), kMadeMode);
            if (::fremovexattr(child.get(), "system.posix_acl_default") != 0 && errno != ENODATA &&
                errno != ENOTSUP)
                refuse("Could not make " + here + " private: " + reasonOf(errno), errno);
        }
        way.push_back(Place{std::move(at), here});
        if (!pending.empty()) checkOnTheWay(way.back());
    }

    Place& last = way.back();
    struct stat info {};
    if (::fstat(last.fd.get(), &info) != 0) refuse("Could not open " + name + ": " + reasonOf(errno), errno);
    if (std::optional<std::string> why = untrustedItself(last.fd.get(), info, user, use))
        refuse(name + " " + *why +
               (ownedByAnother(info, user, use) ? "; use a folder of your own"
                                                : "; it is not used, and it was left as it was"));
    // Only the folder itself is read: held now as the one judged.
    FileDescriptor opened(::openat(last.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (opened.get() < 0) {
        const int error = errno;
        refuse(
            name + " cannot be read (" + reasonOf(error) + "): it is " + whose(info.st_uid, user) + ", " + modeOf(info),
            error);
    }
    return opened;
}

std::optional<std::string> untrustedFolder(int fd, uid_t user, FolderUse use) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return "could not be examined (" + reasonOf(errno) + ")";
    return untrustedFolder(fd, info, user, use);
}

std::optional<std::string> untrustedFolder(int fd, const struct stat& info, uid_t user, FolderUse use) {
    if (!S_ISDIR(info.st_mode)) return std::string("is not a folder");
    return untrustedItself(fd, info, user, use);
}

std::optional<std::string> untrustedFile(int fd, const struct stat& info, uid_t user) {
    if (!S_ISREG(info.st_mode)) return std::string("is not a regular file");
    if (info.st_uid != user && info.st_uid != 0) return "is " + ownedBy(info.st_uid) + ", who could change it at will";
    if (std::optional<OtherWriter> writer = otherWriter(fd, info, user))
        return "is " + whose(info.st_uid, user) + " and " + writtenBy(*writer, info, "change what it says");
    return std::nullopt;
}

const char* hardLinksSetting = "/proc/sys/fs/protected_hardlinks";

bool hardLinksProtected() {
    FileDescriptor setting(::open(hardLinksSetting, O_RDONLY | O_CLOEXEC));
    if (setting.get() < 0) return false;
    char text[16] = {};
    const ssize_t length = ::read(setting.get(), text, sizeof text - 1);
    return length > 0 && std::strtol(text, nullptr, 10) != 0;
}

std::optional<std::string> untrustedLink(const struct stat& link, int folder, uid_t user) {
    if (link.st_uid != 0 && link.st_uid != user)
        return "is a symbolic link " + ownedBy(link.st_uid) + ", who can point it elsewhere at any moment";
    if (link.st_nlink <= 1) return std::nullopt;
    // Where no one else can add a name, every name is its owner's or root's.
    struct stat in {};
    if (::fstat(folder, &in) != 0)
        return "is a symbolic link with " + std::to_string(link.st_nlink) +
               " names in a folder that could not be examined (" + reasonOf(errno) + ")";
    const bool othersAddNames = (in.st_uid != 0 && in.st_uid != user) || otherWriter(folder, in, user);
    if (!othersAddNames || hardLinksProtected()) return std::nullopt;
    return "is a symbolic link of " + whose(link.st_uid, user) + " with " + std::to_string(link.st_nlink) +
           " names in a folder others can add names to, and with fs.protected_hardlinks off another user may have "
           "made this one";
}

TrustedFolder::TrustedFolder(FileDescriptor descriptor, std::filesystem::path shown)
    : descriptor_(std::move(descriptor)), path_(descriptorPath(descriptor_.get())), shown_(std::move(shown)) {
    OpenFolders& folders = openFolders();
    std::lock_guard hold(folders.lock);
    folders.shown[descriptor_.get()] = shown_;
}

TrustedFolder::~TrustedFolder() {
    OpenFolders& folders = openFolders();
    std::lock_guard hold(folders.lock);
    folders.shown.erase(descriptor_.get());
    descriptor_.close();  // under the lock: the number is not reused while it is still listed
}

std::shared_ptr<const TrustedFolder> TrustedFolder::open(const std::filesystem::path& folder, MissingFolder missing,
                                                         FolderUse use) {
    FileDescriptor opened = openTrustedFolder(folder, missing, ::geteuid(), use);
    return std::shared_ptr<const TrustedFolder>(new TrustedFolder(std::move(opened), shownPath(folder)));
}

}  // namespace veltrane::sys

namespace veltrane::sys {

std::filesystem::path shownPath(const std::filesystem::path& path) {
    const std::optional<Inside> inside = insideOpenFolder(path.string());
    if (!inside) return path;
    OpenFolders& folders = openFolders();
    std::lock_guard hold(folders.lock);
    const auto found = folders.shown.find(inside->fd);
    if (found == folders.shown.end()) return path;
    return inside->rest.empty() ? found->second : found->second / inside->rest;
}

}  // namespace veltrane::sys
