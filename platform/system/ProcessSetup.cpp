/*
 * Process-wide setup helpers: waiting until threads of a given name have ended, keeping freed heap
 * memory, ignoring SIGPIPE, and reading or raising the open-descriptor limit. Thread names are
 * read from each task's comm file under /proc/self/task, polled each millisecond until none
 * matches or the time runs out.
 */
#include "platform/system/ProcessSetup.h"

#include <malloc.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace veltrane::sys {

namespace {

// The kernel keeps a thread's name to 15 bytes.
constexpr std::size_t kThreadNameBytes = 15;

bool threadNamed(std::string_view name) {
    // Threads come and go while it is read: errors end the look, never throw.
    std::error_code error;
    for (std::filesystem::directory_iterator task("/proc/self/task", error), end; !error && task != end;
         task.increment(error)) {
        std::ifstream comm(task->path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

}  // namespace

bool awaitThreadsEnded(std::string_view name, std::chrono::milliseconds limit) {
    // A longer name could never match a comm line, which the kernel cuts to 15 bytes.
    name = name.substr(0, kThreadNameBytes);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (threadNamed(name)) {
        // With a zero limit the threads are looked for once; false means some were still there at
        // the deadline.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Freed memory at the heap's top is kept up to 32 MiB rather than handed back to the system.
void keepFreedHeapMemory() { mallopt(M_TRIM_THRESHOLD, 32 << 20); }

void ignoreSigpipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

std::optional<std::size_t> descriptorLimit() {
    rlimit limit{};
    // An unlimited limit gives nullopt, the same as a failed query.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::optional<std::size_t> raiseDescriptorLimit(std::size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    const auto target = static_cast<rlim_t>(wanted);
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= target) return descriptorLimit();
    // The soft limit rises to `wanted`, capped at the hard limit: wanting 65536 under a hard limit
    // of 4096 gives 4096. The limit is read again afterwards, so a refused setrlimit shows in the
    // result.
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? target : std::min(target, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    return descriptorLimit();
}

}  // namespace veltrane::sys
