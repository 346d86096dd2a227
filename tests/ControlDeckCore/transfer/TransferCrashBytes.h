#pragma once

#include <cstddef>
#include <string>

#include "tests/support/Files.h"

namespace veltrane::testing {

constexpr std::size_t kTransferCrashChunk = 8'000;

// The bytes of the crash test's n-th upload: sizes vary so chunk counts do.
inline std::string transferCrashBytes(unsigned n) { return patternBytes(12'000 + (n % 7) * 3'001, 1000 + n); }

}  // namespace veltrane::testing
