/*
 * Checks the settings file before it is read, moves a file that is not settings text aside under a
 * timestamped name, and probes whether a save into its place can be written. checkSettingsFile
 * calls isSettingsText and then moveSettingsAside, which names its candidates through
 * damagedSettingsName. Every outcome is said through SettingsFileLog, which remembers failing
 * files so that a repeated save failure is said only once.
 */
#include "app/system/SettingsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>

#include "platform/fs/Descriptor.h"
#include "platform/text/UTF8.h"

namespace veltrane::app {

namespace {

// Reads errno, so it must run right after the failing call, before anything else can change it.
std::error_code lastError() { return {errno, std::generic_category()}; }

}  // namespace

void SettingsFileLog::saveFailed(const std::string& file, const std::string& reason) {
    // A first failure is recorded and said; the same reason again is silent, and a new reason
    // replaces the stored one and is said.
    auto [at, added] = failing_.try_emplace(file, reason);
    if (!added) {
        if (at->second == reason) return;
        at->second = reason;
    }
    sink_("could not save " + file + ": " + reason + "; the change lasts only until Veltrane quits");
}

void SettingsFileLog::saved(const std::string& file) {
    // Says something only for a file that has a recorded failure.
    if (failing_.erase(file) != 0) sink_("saved " + file + " again");
}

bool isSettingsText(std::string_view bytes) {
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t' && c != '\r' && c != '\n') || byte == 0x7F) return false;
    }
    return text::utf8::isValid(bytes);
}

std::string damagedSettingsName(const std::string& name, std::chrono::system_clock::time_point at, int attempt) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    // The 16-character stamp and its terminator fit in 24 bytes; attempt 2 turns "settings" into
    // "settings.damaged-<stamp>-2", and attempt 1 adds no suffix.
    char stamp[24];
    const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    return name + ".damaged-" + std::string(stamp, length) + (attempt > 1 ? "-" + std::to_string(attempt) : "");
}

SettingsFileState checkSettingsFile(const std::filesystem::path& file, SettingsFileLog& log) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        if (errno == ENOENT) return SettingsFileState::missing;
        log.said("cannot read " + file.string() + ": " + lastError().message() + "; the defaults are used");
        return SettingsFileState::unreadable;
    }
    if (!S_ISREG(info.st_mode)) {
        log.said(file.string() + (S_ISDIR(info.st_mode) ? " is a folder" : " is not a file") +
                 ", left where it is; the defaults are used, and changed settings are not kept");
        return SettingsFileState::folder;
    }
    std::error_code error;
    const std::optional<std::string> bytes = fs::readRegularFile(file, &error);
    if (!bytes) {
        log.said("cannot read " + file.string() + ": " + error.message() + "; the defaults are used");
        return SettingsFileState::unreadable;
    }
    if (isSettingsText(*bytes)) return SettingsFileState::text;
    // movedAside is answered even when the move failed; moveSettingsAside says that failure
    // itself.
    moveSettingsAside(file, "is damaged", log);
    return SettingsFileState::movedAside;
}

bool moveSettingsAside(const std::filesystem::path& file, const std::string& what, SettingsFileLog& log) {
    // One time serves every attempt, so the candidate names differ only in their suffix.
    const auto now = std::chrono::system_clock::now();
    std::error_code error;
    // Two starts within a second take the next free name; none is replaced.
    for (int attempt = 1; attempt <= 20; ++attempt) {
        const std::filesystem::path aside =
            file.parent_path() / damagedSettingsName(file.filename().string(), now, attempt);
        int moved = ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
        // When renameat2 rejects RENAME_NOREPLACE with EINVAL, a plain rename is tried, but only
        // if access finds no file under the new name.
        if (moved != 0 && errno == EINVAL && ::access(aside.c_str(), F_OK) != 0)  // no RENAME_NOREPLACE here
            moved = ::rename(file.c_str(), aside.c_str());
        if (moved == 0) {
            log.said(file.string() + " " + what + "; it was moved to " + aside.string() +
                     ", and the defaults are used");
            return true;
        }
        error = lastError();
        // Only an existing target moves on to the next name; any other error ends the loop.
        if (errno != EEXIST) break;
    }
    log.said(file.string() + " " + what + " and could not be moved aside (" + error.message() +
             "); the defaults are used");
    return false;
}

std::error_code settingsWriteProblem(const std::filesystem::path& file) {
    struct stat info {};
    // When stat fails, info stays zeroed, so a missing file still gets its folder made and a
    // 4096-byte probe.
    if (::stat(file.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::is_a_directory);
        // A file that may not be written is not replaced either.
        if (::access(file.c_str(), W_OK) != 0) return lastError();
    }
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) return error;
    const std::filesystem::path probe =
        file.parent_path() / ("." + file.filename().string() + ".probe-" + std::to_string(::getpid()));
    // O_EXCL on a hidden, pid-named probe keeps it from overwriting any existing file.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return lastError();
    // A settings file's size, and a page at least: a full disk refuses it.
    const std::string bytes(std::max<std::size_t>(4096, static_cast<std::size_t>(info.st_size)), '\n');
    std::size_t written = 0;
    while (!error && written < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (wrote < 0 && errno != EINTR) error = lastError();
        if (wrote > 0) written += static_cast<std::size_t>(wrote);
    }
    if (!error && ::fsync(fd) != 0) error = lastError();
    // The first error among writing, fsync and close is kept, and the probe is removed in every
    // case.
    if (::close(fd) != 0 && !error) error = lastError();
    ::unlink(probe.c_str());
    return error;
}

}  // namespace veltrane::app
