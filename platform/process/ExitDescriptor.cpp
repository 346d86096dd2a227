#include "platform/process/ExitDescriptor.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace veltrane::process {

// A pidfd is always close-on-exec: no other child inherits it.
ExitDescriptor::ExitDescriptor(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

ExitDescriptor::~ExitDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

bool ExitDescriptor::wait(int milliseconds) const {
    if (fd_ < 0) return false;
    pollfd entry{fd_, POLLIN, 0};
    int ready;
    do ready = ::poll(&entry, 1, milliseconds);
    while (ready < 0 && errno == EINTR);
    return ready > 0;
}

}  // namespace veltrane::process
