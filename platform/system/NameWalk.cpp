/*
 * Shared steps for resolving a path one name at a time: queuing its names ahead of those pending,
 * and reading a link's target through its descriptor.
 */
#include "platform/system/NameWalk.h"

#include <unistd.h>

#include <climits>
#include <vector>

namespace veltrane::sys {

void pushNames(std::deque<std::string>& pending, const std::filesystem::path& path) {
    std::vector<std::string> names;
    // relative_path drops the root, so "/a/./b/" queues "a" and "b"; the empty part a trailing
    // slash gives is skipped.
    for (const auto& part : path.relative_path()) {
        std::string text = part.string();
        if (!text.empty() && text != ".") names.push_back(std::move(text));
    }
    pending.insert(pending.begin(), names.begin(), names.end());
}

std::optional<std::string> linkTarget(int link) {
    std::string target(PATH_MAX, '\0');
    // An empty name reads the link the descriptor itself refers to; the result has no terminator,
    // so it is cut to the returned length.
    const ssize_t length = ::readlinkat(link, "", target.data(), target.size());
    if (length < 0) return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    return target;
}

}  // namespace veltrane::sys
