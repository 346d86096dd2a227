#pragma once
// A long-running child whose standard output is handed over as it arrives.
// One reader thread per child pumps both pipes: standard error is read and
// dropped (or, merged on request, handed over with the output), so a chatty
// child never blocks on it, and the end of the child is reported once, after
// its last output.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process/ChildProcess.h"

namespace veltrane::process {


class StreamingChild {
public:
    struct Handlers {
        // Called on the reader thread with each piece of standard output.
        std::function<void(std::string bytes)> output;
        // Called on the reader thread once the child has ended (not when it
        // was ended by the destructor).
        std::function<void()> ended;
    };

    // Null with a readable reason in `error` when the child cannot start.
    static std::unique_ptr<StreamingChild> start(const std::string& path, const std::vector<std::string>& arguments,
                                                 Handlers handlers, std::string& error);
    // With the child's options (an input pipe, merged standard error, its
    // environment, its own process group).
    static std::unique_ptr<StreamingChild> start(const std::string& path, const std::vector<std::string>& arguments,
                                                 const ChildProcess::Options& options, Handlers handlers,
                                                 std::string& error);
    // Ends a child still running (SIGTERM, then SIGKILL when it lingers) and
    // the reader; never calls `ended`, and `output` no more once it returns.
    // May be called from one of the handlers, on the reader thread.
    ~StreamingChild();
    StreamingChild(const StreamingChild&) = delete;
    StreamingChild& operator=(const StreamingChild&) = delete;

    pid_t pid() const { return pid_; }
    // False once the child's end has been seen.
    bool isRunning() const;
    // Writes to the child's input pipe (any thread but the reader's, one at a
    // time); false when there is none or the child stopped reading.
    bool writeInput(std::string_view data);
    void closeInput();

private:
    struct Shared;
    StreamingChild(std::unique_ptr<ChildProcess> child, Handlers handlers);

    const pid_t pid_;
    std::shared_ptr<Shared> shared_;
    std::thread reader_;
};

}  // namespace veltrane::process
