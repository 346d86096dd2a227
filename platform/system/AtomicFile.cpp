#include "platform/system/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/system/FileDescriptor.h"

namespace veltrane::sys {

namespace {

std::error_code currentError() { return {errno, std::generic_category()}; }

bool allDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The kernel's random bytes, which another user cannot foresee.
std::uint64_t unforeseeableNumber() {
    std::uint64_t value = 0;
    ssize_t got = 0;
    do {
        got = ::getrandom(&value, sizeof value, 0);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof value)) return value;
    // A kernel without getrandom(2) (before 3.17): at least a name this process has not used.
    static std::atomic<std::uint64_t> sequence{0};
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (sequence.fetch_add(1) << 48);
}

}  // namespace

std::string temporaryNameFor(const std::string& name) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about
    // a literal added to a temporary string.
    std::string tail(".");
    tail += std::to_string(::getpid());
    tail += '.';
    tail += std::to_string(unforeseeableNumber());
    tail += ".tmp";
    std::size_t kept = name.size();
    if (1 + kept + tail.size() > NAME_MAX) {
        const std::size_t cut = NAME_MAX - 1 - tail.size();
        kept = cut;
        while (kept > 0 && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80) --kept;
        if (kept == 0) kept = cut;
    }
    std::string temporary(".");
    temporary.append(name, 0, kept);
    temporary += tail;
    return temporary;
}

std::optional<TemporaryName> parseTemporaryName(std::string_view entry) {
    constexpr std::string_view suffix = ".tmp";
    if (entry.size() < 1 + 1 + 4 + suffix.size() || entry.front() != '.' ||
        entry.substr(entry.size() - suffix.size()) != suffix)
        return std::nullopt;
    std::string_view rest = entry.substr(1, entry.size() - 1 - suffix.size());
    const std::size_t sequenceDot = rest.rfind('.');
    if (sequenceDot == std::string_view::npos || !allDigits(rest.substr(sequenceDot + 1))) return std::nullopt;
    rest = rest.substr(0, sequenceDot);
    const std::size_t pidDot = rest.rfind('.');
    if (pidDot == std::string_view::npos || pidDot == 0) return std::nullopt;
    const std::string_view pid = rest.substr(pidDot + 1);
    if (!allDigits(pid) || pid.size() > 9) return std::nullopt;
    const auto writer = static_cast<pid_t>(std::strtol(std::string(pid).c_str(), nullptr, 10));
    if (writer == 0) return std::nullopt;  // no process has id 0: not a name of ours
    return TemporaryName{std::string(rest.substr(0, pidDot)), writer};
}

namespace {

// Whether `entry`, read as `temporary`, is a temporary of `name`: its target
// is the name, or, in an entry as long as a folder entry may be, the name as
// temporaryNameFor cut it (up to three bytes short, at a character's start).
bool temporaryOf(std::string_view entry, const TemporaryName& temporary, const std::string& name) {
    if (name.empty() || temporary.target == name) return true;
    return entry.size() + 3 >= NAME_MAX && temporary.target.size() < name.size() &&
           name.compare(0, temporary.target.size(), temporary.target) == 0;
}

}  // namespace

std::size_t removeEndedWritersTemporaries(int folder, const std::string& name,
                                          const std::function<bool(const std::string& entry)>& ownEnded) {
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
        if (!temporary || !temporaryOf(entry->d_name, *temporary, name)) continue;
        if (temporary->writer == self ? !ownEnded || !ownEnded(entry->d_name)
                                      : ::kill(temporary->writer, 0) == 0 || errno != ESRCH)
            continue;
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

std::error_code finishFile(FileDescriptor& file, mode_t mode, const FileFiller& fill, bool durable) {
    std::error_code error = fill(file.get());
    // The creation mode passes through the umask; this makes it exact.
    if (!error && ::fchmod(file.get(), mode) != 0) error = currentError();
    if (!error && durable && ::fsync(file.get()) != 0) error = currentError();
    if (int closed = file.close(); !error && closed != 0) error = std::error_code(closed, std::generic_category());
    return error;
}

namespace {

// Creates `name` exclusively and fills it as writeNewFileAt says; a leftover
// of that name is replaced when `replaceLeftover`.
std::optional<FileWriteFailure> writeNew(int folder, const std::string& name, mode_t mode, const FileFiller& fill,
                                         bool replaceLeftover) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    int raw = ::openat(folder, name.c_str(), flags, 0600);
    if (raw < 0 && errno == EEXIST && replaceLeftover) {
        ::unlinkat(folder, name.c_str(), 0);
        raw = ::openat(folder, name.c_str(), flags, 0600);
    }
    if (raw < 0) return FileWriteFailure{FileWriteFailure::Step::create, currentError(), name};
    FileDescriptor file(raw);
    const std::error_code error = finishFile(file, mode, fill);
    if (!error) return std::nullopt;
    ::unlinkat(folder, name.c_str(), 0);
    return FileWriteFailure{FileWriteFailure::Step::write, error, name};
}

}  // namespace

std::optional<FileWriteFailure> writeNewFileAt(int folder, const std::string& name, mode_t mode,
                                               const FileFiller& fill) {
    if (auto failure = writeNew(folder, name, mode, fill, /*replaceLeftover=*/false)) return failure;
    ::fsync(folder);
    return std::nullopt;
}

std::optional<FileWriteFailure> replaceFileAt(int folder, const std::string& name, mode_t mode, const FileFiller& fill,
                                              std::string temporary) {
    if (temporary.empty()) temporary = temporaryNameFor(name);
    // A temporary of this name was left by an earlier process with this id.
    if (auto failure = writeNew(folder, temporary, mode, fill, /*replaceLeftover=*/true)) return failure;
    if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
        const std::error_code error = currentError();
        ::unlinkat(folder, temporary.c_str(), 0);
        return FileWriteFailure{FileWriteFailure::Step::rename, error, temporary};
    }
    // The rename itself lives in the folder; without this a crash of the
    // machine could bring back the old name.
    ::fsync(folder);
    return std::nullopt;
}

namespace {

// Runs `write` in the folder of `path` ("." for a bare name), opened for the call.
template <class Write>
std::optional<FileWriteFailure> inFolderOf(const std::filesystem::path& path, Write write) {
    const std::filesystem::path folderPath = path.has_parent_path() ? path.parent_path() : ".";
    FileDescriptor folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return FileWriteFailure{FileWriteFailure::Step::create, currentError(), {}};
    return write(folder.get(), path.filename().string());
}

}  // namespace

std::optional<FileWriteFailure> replaceFile(const std::filesystem::path& target, mode_t mode, const FileFiller& fill,
                                            std::string temporary) {
    return inFolderOf(target, [&](int folder, const std::string& name) {
        return replaceFileAt(folder, name, mode, fill, std::move(temporary));
    });
}

std::optional<FileWriteFailure> writeNewFile(const std::filesystem::path& file, mode_t mode, const FileFiller& fill) {
    return inFolderOf(file,
                      [&](int folder, const std::string& name) { return writeNewFileAt(folder, name, mode, fill); });
}

FileFiller bytesFiller(std::string_view bytes) {
    return [bytes](int fd) { return std::error_code(writeAll(fd, bytes), std::generic_category()); };
}

mode_t userFileMode() {
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(status);
        if (found) return static_cast<mode_t>(0666 & ~mask);
    }
    const mode_t mask = ::umask(022);  // kernels before 4.7
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

}  // namespace veltrane::sys
