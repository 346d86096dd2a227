// libFuzzer's entry for every target of the build:
//   veltrane_fuzz --target=<name> [libFuzzer options] [corpus folders]
//   veltrane_fuzz --targets          (prints the targets' names)
// libFuzzer leaves arguments that begin with "--" to the program.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/FuzzTarget.h"

namespace {

veltrane::fuzzing::Entry selected = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    constexpr std::string_view kTarget = "--target=";
    std::string name;
    for (int i = 1; i < *argc; ++i) {
        const std::string_view argument = (*argv)[i];
        if (argument == "--targets") {
            std::printf("%s\n", veltrane::fuzzing::targetNames().c_str());
            std::exit(0);
        }
        if (argument.substr(0, kTarget.size()) == kTarget) name = argument.substr(kTarget.size());
    }
    selected = name.empty() ? nullptr : veltrane::fuzzing::findTarget(name.c_str());
    if (selected == nullptr) {
        std::fprintf(stderr, "%s: %s\nusage: %s --target=<name> [libFuzzer options] [corpus]\ntargets: %s\n",
                     (*argv)[0], name.empty() ? "no --target=<name> given" : ("no fuzz target named " + name).c_str(),
                     (*argv)[0], veltrane::fuzzing::targetNames().c_str());
        std::exit(2);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return selected(data, size); }
