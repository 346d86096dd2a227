/*
 * Reads a process's parent pid from the stat text under a configurable proc root, then walks
 * parent links upward to test membership in a set of owners. parentOf joins root, pid and "stat"
 * and passes the text to parentFromStat; belongsTo calls parentOf once per step, with a visited
 * set and a depth cap ending any cycle.
 */
#include "helpers/brennick/ProcessAncestry.h"

#include <climits>

#include "platform/system/ProcessStart.h"

namespace veltrane::brennick {

std::optional<pid_t> parentFromStat(std::string_view stat) {
    auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    // " <state> <ppid> ..."
    if (rest.size() < 4 || rest[0] != ' ' || rest[1] == ' ' || rest[2] != ' ') return std::nullopt;
    // Drops the space, the one-character state and the space after it, so "12 (a) b) S 45 0"
    // leaves "45 0" and reads 45.
    rest.remove_prefix(3);
    long long parent = 0;
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
        parent = parent * 10 + (rest[digits] - '0');
        // Checked on every digit, so the long long never overflows and the cast below always fits
        // pid_t.
        if (parent > INT_MAX) return std::nullopt;
        ++digits;
    }
    if (digits == 0) return std::nullopt;
    // The number must end at a space, a newline or the end of the text; "45x" is refused.
    if (digits < rest.size() && rest[digits] != ' ' && rest[digits] != '\n') return std::nullopt;
    return static_cast<pid_t>(parent);
}

std::optional<pid_t> ProcessAncestry::parentOf(pid_t pid) const {
    return parentFromStat(sys::readStatText(root_ + "/" + std::to_string(pid) + "/stat"));
}

bool ProcessAncestry::belongsTo(pid_t pid, const std::set<pid_t>& owners) const {
    std::set<pid_t> visited;
    pid_t current = pid;
    for (int depth = 0; current > 1 && depth < kMaxDepth; ++depth) {
        if (!visited.insert(current).second) break;
        if (owners.count(current)) return true;
        auto parent = parentOf(current);
        if (!parent) return false;
        current = *parent;
    }
    // Covers the pid the loop stopped on (1, a repeat, or the depth cap), so an owners set holding
    // 1 matches every walk that reaches it.
    return owners.count(current) > 0;
}

}  // namespace veltrane::brennick
