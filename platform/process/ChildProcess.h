#pragma once
// A child process with its standard output and standard error on pipes
// (standard error merged into the output pipe on request), and on request a
// pipe to its standard input, an environment of the caller's and a working
// directory. By default standard input, the environment and the working
// directory are inherited. The child starts with SIGINT, SIGTERM and SIGPIPE
// at their defaults and nothing blocked, whatever this process ignores or
// blocks. Every descriptor we open is close-on-exec, so a child never
// inherits a listening socket or another child's pipe.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace veltrane::process {

class ChildProcess {
public:
    enum class Stream { out, err };
    // `own`: the child leads a process group of its own and `sendSignal`
    // reaches the whole group, so stopping a child also stops what it started
    // (while the child runs). Such a child no longer gets the terminal's Ctrl-C.
    enum class Group { shared, own };

    struct Options {
        Group group = Group::shared;
        // A pipe to the child's standard input (`writeInput`, `closeInput`);
        // otherwise the child reads ours.
        bool inputPipe = false;
        // Standard error goes into the output pipe, in the order written.
        bool mergeError = false;
        // "NAME=value" entries that replace our whole environment.
        std::optional<std::vector<std::string>> environment;
        // Set over ours (or over `environment`), replacing same-named entries.
        std::vector<std::pair<std::string, std::string>> addEnvironment;
        std::string workingDirectory;  // empty: ours
    };

    // Starts `path` with `args` (argv[0] is `path`). On failure returns null
    // and puts a readable reason in `error`.
    static std::unique_ptr<ChildProcess> spawn(const std::string& path, const std::vector<std::string>& args,
                                               std::string& error, Group group = Group::shared);
    static std::unique_ptr<ChildProcess> spawn(const std::string& path, const std::vector<std::string>& args,
                                               const Options& options, std::string& error);
    // Closes the pipes. A child that has not been reaped is reaped in the
    // background so it never lingers as a zombie.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Reaps the child without blocking if it has ended.
    bool isRunning();
    void sendSignal(int signal);

    // Exit code, or for a child ended by a signal the signal number; empty
    // while it runs.
    std::optional<int> terminationStatus() const { return status_; }

    // Waits up to `timeout` (negative: without a bound) for output on either
    // open pipe and reads what is there. Bytes go to `sink(stream, data,
    // size)`. A readable `wakeFd` (when not -1) ends the wait with nothing
    // read; the caller drains it. Returns false once both pipes have reached
    // end of file.
    template <class Sink>
    bool pump(std::chrono::milliseconds timeout, Sink&& sink, int wakeFd = -1) {
        return pumpImpl(timeout, [](void* ctx, Stream s, const char* d, std::size_t n) {
            (*static_cast<std::remove_reference_t<Sink>*>(ctx))(s, d, n);
        }, &sink, wakeFd);
    }
    bool pipesOpen() const { return outFd_ >= 0 || errFd_ >= 0; }
    // The read ends (non-blocking; -1 once closed, and standard error's when
    // merged) for an event loop to watch; `pump` with a zero timeout then
    // reads what is there without waiting.
    int outputDescriptor() const { return outFd_; }
    int errorDescriptor() const { return errFd_; }

    // Standard input, with `Options::inputPipe`. `writeSomeInput` writes what
    // the pipe takes now: the count, or none once the child has closed its
    // end (or there is no pipe). `writeInput` waits until all is written or
    // `timeout` passes (false then, or when the reader is gone). A closed
    // reader never raises SIGPIPE here.
    std::optional<std::size_t> writeSomeInput(std::string_view data);
    bool writeInput(std::string_view data, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void closeInput();
    bool inputOpen() const { return inFd_ >= 0; }

private:
    using RawSink = void (*)(void*, Stream, const char*, std::size_t);
    ChildProcess(pid_t pid, int outFd, int errFd, int inFd, Group group)
        : pid_(pid), outFd_(outFd), errFd_(errFd), inFd_(inFd), group_(group) {}
    bool pumpImpl(std::chrono::milliseconds timeout, RawSink sink, void* ctx, int wakeFd);

    pid_t pid_;
    int outFd_;
    int errFd_;
    int inFd_;
    Group group_;
    std::optional<int> status_;
};

}  // namespace veltrane::process
