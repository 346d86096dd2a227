/*
 * Reads a process's /proc stat file and extracts its state and start time, so a pid can be paired
 * with the moment it began. processStartTime reads the text with readStatText, parses it with
 * processStatFrom, and drops zombies and dead processes. Any failure to read or parse yields
 * nullopt.
 */
#include "platform/system/ProcessStart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace veltrane::sys {

namespace {
constexpr std::size_t kMaxStatBytes = 4096;
constexpr int kStartTimeField = 22;  // counted from 1, the pid being 1
}  // namespace

std::optional<ProcessStat> processStatFrom(std::string_view stat) {
    // The last ')' is used so that parentheses in the command name are skipped; in "12 (a) b) S 1
    // …" the fields start after "b)".
    auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    // " <state> <ppid> ...": the state is field 3.
    if (rest.size() < 3 || rest[0] != ' ' || rest[1] == ' ' || rest[2] != ' ') return std::nullopt;
    ProcessStat result;
    result.state = rest[1];
    rest.remove_prefix(3);
    // Each pass drops one field, so after fields 4 to 21 the text begins at field 22. A doubled
    // space or too few fields fails.
    for (int field = 4; field < kStartTimeField; ++field) {
        auto space = rest.find(' ');
        if (space == 0 || space == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(space + 1);
    }
    std::size_t digits = 0;
    std::uint64_t value = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
        const auto digit = static_cast<std::uint64_t>(rest[digits] - '0');
        // A value that would overflow 64 bits is refused rather than wrapped.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
        ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (digits < rest.size() && rest[digits] != ' ' && rest[digits] != '\n') return std::nullopt;
    result.startTime = value;
    return result;
}

std::string readStatText(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text(kMaxStatBytes, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
        // A read interrupted by a signal is retried; end of file or an error keeps what was read.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    text.resize(filled);
    return text;
}

std::optional<std::uint64_t> processStartTime(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string text = readStatText("/proc/" + std::to_string(pid) + "/stat");
    auto stat = processStatFrom(text);
    if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
    return stat->startTime;
}

}  // namespace veltrane::sys
