#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "platform/fs/Descriptor.h"
#include "platform/fs/TransferStorage.h"
#include "platform/system/AtomicFile.h"
#include "platform/system/TrustedFolder.h"

namespace veltrane::fs {

namespace {

using Path = TransferStorage::Path;

// Named as the user named it, not through the descriptor that reaches it.
[[noreturn]] void fail(int error, const std::string& operation, const Path& path) {
    throw std::system_error(error, std::generic_category(), operation + " " + sys::shownPath(path).string());
}

// 0 or the errno of the first failing write.
int writeAllAt(int fd, std::string_view bytes, off_t offset) {
    while (!bytes.empty()) {
        ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += n;
    }
    return 0;
}

Path temporaryBeside(const Path& file) { return file.parent_path() / sys::temporaryNameFor(file.filename().string()); }

// The temporaries this process is writing now: a sweep leaves them alone
// even though they carry this process's id.
struct LiveTemporaries {
    std::mutex lock;
    std::set<Path> paths;
};

LiveTemporaries& liveTemporaries() {
    static LiveTemporaries* live = new LiveTemporaries;  // never destroyed: writes may run during exit
    return *live;
}

// Registers a temporary for the lifetime of one write.
class LiveTemporary {
public:
    explicit LiveTemporary(Path path) : path_(std::move(path)) {
        std::lock_guard lock(liveTemporaries().lock);
        liveTemporaries().paths.insert(path_);
    }
    ~LiveTemporary() {
        std::lock_guard lock(liveTemporaries().lock);
        liveTemporaries().paths.erase(path_);
    }
    LiveTemporary(const LiveTemporary&) = delete;
    LiveTemporary& operator=(const LiveTemporary&) = delete;
    const Path& path() const { return path_; }

private:
    Path path_;
};

// Copies the whole of `in` into `out`; 0 or the errno of the failure.
int copyContent(int in, int out) {
    constexpr std::size_t kStep = 1 << 20;
    for (;;) {
        ssize_t n = ::sendfile(out, in, nullptr, kStep);
        if (n == 0) return 0;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if (errno != EINVAL && errno != ENOSYS) return errno;
        break;  // this pair of files cannot use sendfile: copy through a buffer
    }
    std::vector<char> buffer(kStep);
    for (;;) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        if (int error = writeAll(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return error;
    }
}

// Copies the regular file `from` to the new file `to` (which must not
// exist) and flushes it; 0 or the errno of the failure, with nothing left
// at `to` then. EEXIST when `to` is taken.
int copyToNewFile(const Path& from, const Path& to) {
    sys::FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (in.get() < 0) return errno;
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) return errno;
    if (!S_ISREG(info.st_mode)) return S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    const std::optional<sys::FileWriteFailure> failure = sys::writeNewFile(
        to, 0600, [&](int out) { return std::error_code(copyContent(in.get(), out), std::generic_category()); });
    return failure ? failure->error.value() : 0;
}

class LocalTransferStorage final : public TransferStorage {
public:
    // Through the open file, never its name: a link put in its place
    // cannot pass the mode on to what it points at.
    void giveUserFileMode(const Path& file) override {
        sys::FileDescriptor opened(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat info {};
        if (opened.get() < 0 || ::fstat(opened.get(), &info) != 0) return;
        if (S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) ::fchmod(opened.get(), sys::userFileMode());
    }

    // Another user who can change the folder, or one on the way to it,
    // could swap a received file there or read it.
    HeldFolder createDirectories(const Path& folder) override {
        try {
            std::shared_ptr<const sys::TrustedFolder> opened = sys::TrustedFolder::open(folder);
            return HeldFolder{opened->path(), opened};
        } catch (const sys::FolderRefused& refused) {
            // One a host once run with sudo made is the user's all the same.
            throw std::system_error(refused.code(),
                                    rootsFolderRefusal(folder, sys::shownPath(folder), "nothing is kept in it")
                                        .value_or(refused.what()));
        }
    }

    void writeWhole(const Path& file, std::string_view bytes) override {
        LiveTemporary live(temporaryBeside(file));
        if (auto failure = sys::replaceFile(file, 0600, sys::bytesFiller(bytes), live.path().filename().string()))
            fail(failure->error.value(), "writing", file);
    }

    void writeAt(const Path& file, std::uint64_t offset, std::string_view bytes) override {
        auto cannot = [&](int error, const std::string& why) {
            throw CannotContinue(error, std::generic_category(), sys::shownPath(file).string() + " " + why);
        };
        sys::FileDescriptor out(::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (out.get() < 0) {
            const int error = errno;
            if (error == ELOOP) cannot(error, "is a symbolic link, which is not followed");
            if (error == ENOENT) cannot(error, "is missing");
            cannot(error, "cannot be opened for writing (" + std::generic_category().message(error) + ")");
        }
        struct stat info {};
        if (::fstat(out.get(), &info) != 0) fail(errno, "opening", file);
        if (!S_ISREG(info.st_mode)) cannot(EINVAL, "is not a regular file");
        // The staging folder passes the trust rule, so no one else can have
        // given this file a second name; but a file of theirs is not ours to
        // cut, whatever its mode lets us do.
        if (info.st_uid != ::geteuid())
            cannot(EPERM, "is owned by another user (uid " + std::to_string(info.st_uid) + ")");
        const auto at = static_cast<off_t>(offset);
        // Cut short (by a crash of the machine): cutting "to" the offset would add zeros.
        if (info.st_size < at)
            cannot(ERANGE, "holds " + std::to_string(info.st_size) + " of the " + std::to_string(offset) +
                               " bytes received");
        if (::ftruncate(out.get(), at) != 0) fail(errno, "writing", file);
        if (int error = writeAllAt(out.get(), bytes, at)) fail(error, "writing", file);
        // The bytes are on disk before the caller records them as received.
        if (::fdatasync(out.get()) != 0) fail(errno, "writing", file);
        out.close();  // nothing is left to flush
    }

    std::optional<Item> inspect(const Path& path) override {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return std::nullopt;
        return Item{S_ISDIR(info.st_mode), static_cast<std::uint64_t>(info.st_size)};
    }

    bool nameTaken(const Path& path) override {
        struct stat info {};
        // ENOTDIR: a file where a folder on the way should be, so nothing holds the name.
        return ::lstat(path.c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR);
    }

    // The service's own records: a link in their place is not followed,
    // and another user's file is not taken for one (root's is the user's).
    std::optional<std::string> readWhole(const Path& file) override {
        auto opened = openRegularFile(file, nullptr, /*followLinks=*/false);
        if (!opened || notUsersData(*opened)) return std::nullopt;
        return readOpenedFile(*opened);
    }

    std::optional<OpenFile> openRegular(const Path& file) override {
        auto opened = openRegularFile(file);
        if (!opened) return std::nullopt;
        return OpenFile{std::move(opened->descriptor), opened->size};
    }

    bool moveWithoutReplacing(const Path& from, const Path& to) override {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
            syncFolder(to.parent_path());
            return true;
        }
        int error = errno;
        if (error == EEXIST) return false;
        if (error == EINVAL) {
            // The file system cannot refuse to replace: a hard link can.
            if (::link(from.c_str(), to.c_str()) == 0) {
                ::unlink(from.c_str());
                syncFolder(to.parent_path());
                return true;
            }
            error = errno;
            if (error == EEXIST) return false;
        }
        if (error != EXDEV && error != EPERM && error != EINVAL) fail(error, "moving to", to);
        error = copyToNewFile(from, to);
        if (error == EEXIST) return false;
        if (error) fail(error, "moving to", to);
        ::unlink(from.c_str());
        return true;
    }

    void copyFile(const Path& from, const Path& to) override {
        if (int error = copyToNewFile(from, to)) fail(error, "copying to", to);
    }

    bool removeAll(const Path& path) override {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        return !ec && !nameTaken(path);
    }

    std::vector<std::string> entries(const Path& folder) override {
        std::vector<std::string> names;
        DIR* listing = ::opendir(folder.c_str());
        if (!listing) return names;
        while (const dirent* entry = ::readdir(listing)) {
            std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
        ::closedir(listing);
        return names;
    }

    std::size_t removeAbandonedTemporaries(const Path& folder) override {
        sys::FileDescriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (opened.get() < 0) return 0;
        // Under the lock: no write of this process can take a name meanwhile.
        // This process's own are removed too when no write holds them: an
        // earlier process may have run under the same id (a container's).
        std::lock_guard lock(liveTemporaries().lock);
        const std::size_t removed = sys::removeEndedWritersTemporaries(opened.get(), {}, [&](const std::string& entry) {
            return liveTemporaries().paths.count(folder / entry) == 0;
        });
        if (removed) ::fsync(opened.get());
        return removed;
    }
};

}  // namespace

std::shared_ptr<TransferStorage> TransferStorage::local() {
    static const std::shared_ptr<TransferStorage> shared = std::make_shared<LocalTransferStorage>();
    return shared;
}

}  // namespace veltrane::fs
