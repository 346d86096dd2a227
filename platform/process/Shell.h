#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltrane::process {

struct ShellResult {
    std::int32_t status = 0;
    std::string stdout;
    std::string stderr;  // empty when merged into stdout
    bool started = true;  // false: the program could not be started
};

// What a run gives the tool besides its arguments.
struct ShellOptions {
    // Written to the tool's standard input, which is then closed; without
    // it the tool reads ours.
    std::optional<std::string> input;
    bool mergeError = false;  // standard error into stdout, in the order written
    std::optional<std::vector<std::string>> environment;                // replaces ours
    std::vector<std::pair<std::string, std::string>> addEnvironment;  // set over it
    std::size_t maxOutputBytes = 256'000;
};

// Runs a command-line tool to completion with a deadline. Blocks the calling
// thread, so callers run it on their own queues, never the main thread.
struct Shell {
    static constexpr std::chrono::milliseconds kPollInterval{20};
    static constexpr std::chrono::milliseconds kTermGrace{400};
    static constexpr std::chrono::milliseconds kKillWait{200};
    static constexpr std::chrono::milliseconds kReadWindow{150};
    static constexpr std::size_t kMaxOutputBytes = 256'000;
    static constexpr std::int32_t kUnstoppableStatus = 124;

    // Status is the exit code, or for a child ended by a signal the signal
    // number; 124 when it survives SIGTERM and SIGKILL; 1 with the reason in
    // stderr when it cannot be started. Output is collected while the child
    // runs, so a chatty child never stalls on a full pipe; each stream keeps
    // its first 256,000 bytes, and text that is not UTF-8 comes back empty.
    // The tool leads a process group of its own, and the time-out's signals
    // reach the whole group. What a tool that ends by itself leaves running
    // (xclip serving a selection, an application a script opened) is its own.
    static ShellResult run(const std::string& path, const std::vector<std::string>& arguments, double timeout) {
        return run(path, arguments, timeout, kMaxOutputBytes);
    }
    // The same, keeping up to `maxOutputBytes` of each stream: for tools whose
    // one answer can be larger (a line carrying a picture).
    static ShellResult run(const std::string& path, const std::vector<std::string>& arguments, double timeout,
                           std::size_t maxOutputBytes);
    static ShellResult run(const std::string& path, const std::vector<std::string>& arguments, double timeout,
                           const ShellOptions& options);

    // Runs an AppleScript through /usr/bin/osascript; the trimmed output, or
    // nothing when the status is not 0 (as on a system without osascript).
    static std::optional<std::string> osascript(const std::string& script, double timeout);
};

struct ExecutableResult {
    std::int32_t status = 0;
    std::string output;
    bool timedOut = false;  // the deadline passed and the program was ended
};

// Runs a program to its end on the calling thread, which it blocks: standard
// output and standard error through one pipe, read to its end, then the exit
// awaited; no time-out. The output is decoded as UTF-8 (empty when it is not)
// and trimmed of white space and newlines at both ends. The status is the
// exit code, or the signal number; -1 with the reason as output when the
// program cannot be started.
ExecutableResult runExecutable(const std::string& path, const std::vector<std::string>& arguments);
// The same with a deadline: a program still running after `timeout` is ended
// (SIGTERM to its process group, then SIGKILL) and answers with `timedOut`
// set and status 124, whatever it printed. Output beyond 256,000 bytes is
// dropped. A run that ends in time gives what the call above gives.
ExecutableResult runExecutable(const std::string& path, const std::vector<std::string>& arguments,
                               std::chrono::milliseconds timeout);

}  // namespace veltrane::process
