#pragma once
// The steps the two walkers of a path share, a name at a time: the trusted
// folder's walk (TrustedFolder) and the chosen file's (ChosenFile).

#include <deque>
#include <filesystem>
#include <optional>
#include <string>

namespace veltrane::sys {

// Links followed on one walk at most, as the kernel allows when it resolves
// a path (ELOOP beyond).
constexpr int kMostLinksOnTheWay = 40;

// Puts the names of `path` ("." left out) before those still to walk, in order.
void pushNames(std::deque<std::string>& pending, const std::filesystem::path& path);

// What the link held by `link` (opened O_PATH | O_NOFOLLOW) holds, read
// through that descriptor and not its name; nullopt with errno set.
std::optional<std::string> linkTarget(int link);

}  // namespace veltrane::sys
