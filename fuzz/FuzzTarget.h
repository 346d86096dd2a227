#pragma once
// A fuzz target's entry point. Under libFuzzer (VELTRANE_LIBFUZZER) each target
// is a program of its own and this is its LLVMFuzzerTestOneInput. In a test
// build the targets share one replay program whose sources are compiled in
// batches, so each entry is registered under its target's name instead.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace veltrane::fuzzing {

// A failed check stops the run as a crash the fuzzer reports.
inline void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace veltrane::fuzzing

#ifdef VELTRANE_LIBFUZZER
#define VELTRANE_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
#else
namespace veltrane::fuzzing {
using Entry = int (*)(const std::uint8_t* data, std::size_t size);
// Called during static initialisation; a name registered twice aborts.
bool registerTarget(const char* name, Entry entry);
}  // namespace veltrane::fuzzing

#define VELTRANE_FUZZ_TARGET(name)                                                                     \
    static int name##_oneInput(const std::uint8_t* data, std::size_t size);                            \
    [[maybe_unused]] static const bool name##_registered = ::veltrane::fuzzing::registerTarget(#name, name##_oneInput); \
    static int name##_oneInput(const std::uint8_t* data, std::size_t size)
#endif
