#pragma once
// A fuzz target's entry point. The targets' sources are compiled together and
// each entry registers under its target's name; fuzz_replay and the libFuzzer
// program (veltrane_fuzz --target=<name>) look them up by name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace veltrane::fuzzing {

// A failed check stops the run as a crash the fuzzer reports.
inline void require(bool condition) {
    if (!condition) std::abort();
}

using Entry = int (*)(const std::uint8_t* data, std::size_t size);
// Called during static initialisation; a name registered twice aborts.
bool registerTarget(const char* name, Entry entry);
// Every registered target; nullptr where none has the name.
Entry findTarget(const char* name);
// The registered names, sorted, separated by spaces.
std::string targetNames();
}  // namespace veltrane::fuzzing

#define VELTRANE_FUZZ_TARGET(name)                                                                     \
    static int name##_oneInput(const std::uint8_t* data, std::size_t size);                            \
    [[maybe_unused]] static const bool name##_registered = ::veltrane::fuzzing::registerTarget(#name, name##_oneInput); \
    static int name##_oneInput(const std::uint8_t* data, std::size_t size)
