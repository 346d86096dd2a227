#pragma once
// A descriptor that becomes readable once a child process has ended (a Linux
// pidfd), so an event loop learns of the end even while something the child
// started still holds its output pipe open.

#include <sys/types.h>

namespace veltrane::process {

class ExitDescriptor {
public:
    // -1 from fd() when the descriptor cannot be opened (a kernel before 5.3).
    explicit ExitDescriptor(pid_t pid);
    ~ExitDescriptor();
    ExitDescriptor(const ExitDescriptor&) = delete;
    ExitDescriptor& operator=(const ExitDescriptor&) = delete;

    int fd() const { return fd_; }
    // Waits up to `milliseconds` (negative: without a bound) for the end;
    // true once it has come.
    bool wait(int milliseconds) const;

private:
    int fd_;
};

}  // namespace veltrane::process
