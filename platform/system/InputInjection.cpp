/*
 * Checks write access with access(2), which judges by the real IDs.
 */
#include "platform/system/InputInjection.h"

#include <unistd.h>

namespace veltrane::sys {

bool mayInjectInput(const std::filesystem::path& device) { return ::access(device.c_str(), W_OK) == 0; }

}  // namespace veltrane::sys
