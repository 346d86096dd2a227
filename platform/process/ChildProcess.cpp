/*
 * Starts a program with posix_spawn and wraps it in a ChildProcess that holds its pid and the
 * parent's ends of its pipes. spawn makes the pipes, maps them onto the child's standard
 * descriptors, resets signal state, builds argv and the environment, then hands the read ends
 * (made non-blocking) to the object. isRunning reaps without blocking and caches the result in
 * status_. sendSignal and the destructor read that cache. pumpImpl polls the open read ends and
 * closes each one at end of file. The destructor closes the pipes and reaps a still-running child
 * on a detached thread.
 */
#include "platform/process/ChildProcess.h"

#include <pthread.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace veltrane::process {

namespace {

// Resetting to -1 makes a second call do nothing, and lets pipesOpen and inputOpen see the end as
// closed.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A child that exits with 9 and one killed by SIGKILL both give 9. Any other status, such as a
// stopped child, comes back raw.
int decodeStatus(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return WTERMSIG(raw);
    return raw;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::string& path, const std::vector<std::string>& args,
                                                  std::string& error, Group group) {
    Options options;
    options.group = group;
    return spawn(path, args, options, error);
}

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::string& path, const std::vector<std::string>& args,
                                                  const Options& options, std::string& error) {
    // [0] read end, [1] write end; -1 when not made.
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, inPipe[2] = {-1, -1};
    // Only ends that were made are closed, since closeFd skips -1.
    auto closeAll = [&] {
        for (int* pipe : {outPipe, errPipe, inPipe})
            for (int i = 0; i < 2; ++i) closeFd(pipe[i]);
    };
    // With mergeError, errPipe stays {-1, -1}; inPipe is made only with inputPipe. If a later pipe
    // fails, the ones already made are closed by closeAll.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || (!options.mergeError && ::pipe2(errPipe, O_CLOEXEC) != 0) ||
        (options.inputPipe && ::pipe2(inPipe, O_CLOEXEC) != 0)) {
        error = std::string("Could not create a pipe: ") + std::strerror(errno);
        closeAll();
        return nullptr;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the targets only.
    if (options.inputPipe) posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    // With mergeError, descriptors 1 and 2 share one pipe, so their writes arrive in the order
    // they were made.
    posix_spawn_file_actions_adddup2(&actions, options.mergeError ? outPipe[1] : errPipe[1], STDERR_FILENO);
    if (!options.workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    // Belt and braces for descriptors opened by libraries without O_CLOEXEC:
    // a child must never hold a listening socket or another child's pipe.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Ignored dispositions and the mask survive exec: a child of a process
    // that ignores SIGPIPE or blocks SIGINT and SIGTERM (to read them from a
    // signalfd) would otherwise never end on them.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t noMask;
    sigemptyset(&noMask);
    posix_spawnattr_setsigmask(&attr, &noMask);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.group == Group::own) {
        // A group id of 0 makes the child's group id its own pid, which lets sendSignal reach the
        // whole group through -pid.
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> argv;
    // The extra two slots are for path as argv[0] and the terminating null. The pointers into path
    // and args stay valid until posix_spawn returns.
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> entries;
    std::vector<char*> envp;
    char** environment = environ;
    // A copy is built only when something changes. For example, if environ holds PATH=/bin and
    // addEnvironment has {PATH, /usr/bin}, the old entry is erased and PATH=/usr/bin is appended.
    // Because the prefix includes '=', PATH does not match PATHX=. A later duplicate in
    // addEnvironment wins.
    if (options.environment || !options.addEnvironment.empty()) {
        if (options.environment)
            entries = *options.environment;
        else
            for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
        for (const auto& [name, value] : options.addEnvironment) {
            const std::string prefix = name + "=";
            std::erase_if(entries, [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
            entries.push_back(prefix + value);
        }
        // envp points into the buffers of entries, so entries must not change before the spawn.
        for (auto& entry : entries) envp.push_back(entry.data());
        envp.push_back(nullptr);
        environment = envp.data();
    }

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // Closing the child's ends here means outPipe[0] reaches end of file once the child and
    // whatever inherited its output close them.
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    closeFd(inPipe[0]);
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) {
        closeAll();
        error = "Could not run " + path + ": " + std::strerror(rc);
        return nullptr;
    }
    ::fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
    if (errPipe[0] >= 0) ::fcntl(errPipe[0], F_SETFL, O_NONBLOCK);
    if (inPipe[1] >= 0) ::fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, outPipe[0], errPipe[0], inPipe[1], options.group));
}

ChildProcess::~ChildProcess() {
    closeFd(inFd_);
    closeFd(outFd_);
    closeFd(errFd_);
    // If the child has already ended, isRunning reaps it here, so no thread is needed.
    if (!status_ && isRunning()) {
        pid_t pid = pid_;
        std::thread([pid] {
            pthread_setname_np(pthread_self(), "child.reap");
            int raw;
            while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
}

bool ChildProcess::isRunning() {
    if (status_) return false;
    int raw = 0;
    // WNOHANG returns 0 while the child runs. Once it returns the pid, the status is cached so the
    // pid is never waited on twice.
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
        status_ = decodeStatus(raw);
        return false;
    }
    if (r < 0 && errno == ECHILD) {  // reaped elsewhere; the status is lost
        status_ = -1;
        return false;
    }
    return true;
}

void ChildProcess::sendSignal(int signal) {
    // Only before the child is reaped: until then its id, and so its group's,
    // cannot have been reused.
    if (!status_) ::kill(group_ == Group::own ? -pid_ : pid_, signal);
}

std::optional<std::size_t> ChildProcess::writeSomeInput(std::string_view data) {
    if (inFd_ < 0) return std::nullopt;
    // An empty write returns 0, and so does a full pipe (EAGAIN). A missing pipe, EPIPE or any
    // other error returns none.
    if (data.empty()) return 0;
    // A write to a pipe whose reader is gone raises SIGPIPE on this thread:
    // blocked for the write, and a signal it left pending is taken back.
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    ssize_t written;
    do {
        written = ::write(inFd_, data.data(), data.size());
    } while (written < 0 && errno == EINTR);
    // errno is saved before sigpending and pthread_sigmask can change it.
    const int writeError = errno;
    if (written < 0 && writeError == EPIPE) {
        const timespec none{0, 0};
        sigset_t pending;
        sigpending(&pending);
        // A zero timeout takes the pending SIGPIPE without waiting, so restoring the mask does not
        // deliver it.
        if (sigismember(&pending, SIGPIPE)) ::sigtimedwait(&pipeSignal, nullptr, &none);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (written >= 0) return static_cast<std::size_t>(written);
    if (writeError == EAGAIN) return 0;
    return std::nullopt;
}

bool ChildProcess::writeInput(std::string_view data, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!data.empty()) {
        auto written = writeSomeInput(data);
        if (!written) return false;
        data.remove_prefix(*written);
        if (data.empty()) break;
        // For example, with a 10 s timeout and 3 s spent, poll waits up to 7000 ms for room. Its
        // result is ignored because the next write finds out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd writable{inFd_, POLLOUT, 0};
        ::poll(&writable, 1, static_cast<int>(left.count()));
    }
    return true;
}

void ChildProcess::closeInput() { closeFd(inFd_); }

bool ChildProcess::pumpImpl(std::chrono::milliseconds timeout, RawSink sink, void* ctx, int wakeFd) {
    pollfd fds[3];
    Stream streams[2];
    int* owners[2];
    // owners points at the members, so closing an end here also marks it closed in the object.
    nfds_t n = 0;
    if (outFd_ >= 0) {
        fds[n] = {outFd_, POLLIN, 0};
        streams[n] = Stream::out;
        owners[n++] = &outFd_;
    }
    if (errFd_ >= 0) {
        fds[n] = {errFd_, POLLIN, 0};
        streams[n] = Stream::err;
        owners[n++] = &errFd_;
    }
    if (n == 0) return false;
    nfds_t watched = n;
    if (wakeFd >= 0) fds[watched++] = {wakeFd, POLLIN, 0};
    int ready = ::poll(fds, watched, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
    if (ready <= 0) return true;
    // The wake descriptor sits at index n, after the pipes. Nothing is read when it fires.
    if (watched > n && fds[n].revents) return true;
    char buffer[65536];
    for (nfds_t i = 0; i < n; ++i) {
        // POLLHUP and POLLERR also trigger a read, so end of file is seen and the end closed. Each
        // ready pipe gets one read of up to 64 KiB per call, and the rest waits for the next call.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        if (got > 0)
            sink(ctx, streams[i], buffer, static_cast<std::size_t>(got));
        else if (got == 0 || (errno != EAGAIN && errno != EINTR))
            closeFd(*owners[i]);
    }
    return pipesOpen();
}

}  // namespace veltrane::process
