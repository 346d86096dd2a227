// The fuzz targets of the build, registered by name as their sources'
// statics are initialised.
#include <cstdio>
#include <map>
#include <string>

#include "fuzz/FuzzTarget.h"

namespace veltrane::fuzzing {
namespace {

std::map<std::string, Entry>& targets() {
    static std::map<std::string, Entry> registered;
    return registered;
}

}  // namespace

bool registerTarget(const char* name, Entry entry) {
    if (!targets().emplace(name, entry).second) {
        std::fprintf(stderr, "fuzz target %s registered twice\n", name);
        std::abort();
    }
    return true;
}

Entry findTarget(const char* name) {
    const auto found = targets().find(name);
    return found == targets().end() ? nullptr : found->second;
}

std::string targetNames() {
    std::string names;
    for (const auto& [name, entry] : targets()) names += (names.empty() ? "" : " ") + name;
    return names;
}

}  // namespace veltrane::fuzzing
