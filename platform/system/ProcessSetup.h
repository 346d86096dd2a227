#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace veltrane::sys {

// Every program of ours calls this first: a write to a closed pipe or socket
// must fail with EPIPE, not kill the process.
void ignoreSigpipe();

// Freed memory at the top of the heap is kept (up to 32 MiB) for the next
// allocation instead of going back to the kernel at once: a lookup's answer
// and its parsed JSON free a few hundred KB per request, and returning and
// faulting those pages in again each time cost more than the request itself.
void keepFreedHeapMemory();

// How many descriptors this process may have open (its soft limit); nullopt
// when there is no limit or it cannot be read.
std::optional<std::size_t> descriptorLimit();

// Raises the soft descriptor limit to `wanted`, or as far toward it as the
// hard limit allows; never lowers it. The limit in force afterwards.
std::optional<std::size_t> raiseDescriptorLimit(std::size_t wanted);

// Waits until no thread of this process bears `name` (as the kernel keeps
// it: its first 15 bytes), or until `limit` has passed. True when none is
// left. For a thread another library ends without waiting for its last step.
bool awaitThreadsEnded(std::string_view name, std::chrono::milliseconds limit);

}  // namespace veltrane::sys
