#pragma once
// The accessibility grant as Linux has it. Synthesised input (pen strokes,
// keys) goes through the kernel's uinput device, so the grant is write
// access to that device, which a udev "uaccess" rule or the input group
// gives. Read afresh at each call (nothing is cached); any thread.

#include <filesystem>

namespace veltrane::sys {

inline constexpr const char* kUinputDevice = "/dev/uinput";

// Whether this process may write to `device`, the uinput device (tests name
// a file of their own).
bool mayInjectInput(const std::filesystem::path& device = kUinputDevice);

}  // namespace veltrane::sys
