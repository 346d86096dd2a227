/*
 * Creates a uniquely named private folder with mkdtemp and removes it with its contents when the
 * owning object is destroyed. A moved-from object holds an empty path, so its destructor does
 * nothing.
 */
#include "platform/system/TemporaryFolder.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace veltrane::sys {

std::optional<TemporaryFolder> TemporaryFolder::create(const std::string& prefix) {
    std::error_code ignored;
    return create(prefix, ignored);
}

std::optional<TemporaryFolder> TemporaryFolder::create(const std::string& prefix, std::error_code& error) {
    error.clear();
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
    std::string pattern = (base / (prefix + "XXXXXX")).string();
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable copy that ends in NUL.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {  // mode 0700
        error.assign(errno, std::generic_category());
        return std::nullopt;
    }
    return TemporaryFolder(std::filesystem::path(buffer.data()));
}

TemporaryFolder::~TemporaryFolder() {
    if (path_.empty()) return;
    std::error_code error;
    // Failures are reported only through `error`, so a folder that cannot be removed stays behind
    // without a throw.
    std::filesystem::remove_all(path_, error);
}

}  // namespace veltrane::sys
