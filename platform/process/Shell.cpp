#include "platform/process/Shell.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/text/UTF8.h"
#include "platform/text/Whitespace.h"
#include "platform/process/ChildProcess.h"

namespace veltrane::process {

namespace {

using Clock = std::chrono::steady_clock;


std::chrono::milliseconds ms(double seconds) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

struct Collector {
    std::size_t limit = Shell::kMaxOutputBytes;
    std::string out, err;
    bool outCut = false, errCut = false;
    // Input still to be written, fed between reads so that neither side
    // waits on a full pipe.
    std::string_view input;
    ChildProcess* child = nullptr;

    void feed() {
        if (!child || !child->inputOpen()) return;
        auto written = child->writeSomeInput(input);
        if (written) input.remove_prefix(*written);
        if (!written || input.empty()) child->closeInput();
    }

    void operator()(ChildProcess::Stream stream, const char* data, std::size_t size) {
        std::string& buffer = stream == ChildProcess::Stream::out ? out : err;
        bool& cut = stream == ChildProcess::Stream::out ? outCut : errCut;
        std::size_t room = limit - std::min(limit, buffer.size());
        if (size > room) cut = true;
        buffer.append(data, std::min(size, room));  // the rest is read and dropped
    }
};

// Waits up to `wait` for the child to end, collecting its output meanwhile.
// The state is tested first, so a child that has already ended costs nothing.
bool waitForExit(ChildProcess& child, Collector& collector, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (child.isRunning()) {
        auto now = Clock::now();
        if (now >= deadline) return false;
        auto slice = std::min(Shell::kPollInterval,
                              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
        collector.feed();
        if (!child.pipesOpen() || !child.pump(slice, collector))
            std::this_thread::sleep_for(slice);  // pipes closed early; keep polling the process
    }
    return true;
}

std::string decode(const std::string& bytes, bool cut) {
    std::string_view view(bytes);
    if (cut) view = view.substr(0, text::utf8::withoutCutTail(view));
    return text::utf8::isValid(view) ? std::string(view) : std::string();
}

}  // namespace

ShellResult Shell::run(const std::string& path, const std::vector<std::string>& arguments, double timeout,
                       std::size_t maxOutputBytes) {
    ShellOptions options;
    options.maxOutputBytes = maxOutputBytes;
    return run(path, arguments, timeout, options);
}

ShellResult Shell::run(const std::string& path, const std::vector<std::string>& arguments, double timeout,
                       const ShellOptions& options) {
    std::string error;
    ChildProcess::Options spawnOptions;
    // Its own process group, so a time-out also stops what the tool started.
    spawnOptions.group = ChildProcess::Group::own;
    spawnOptions.inputPipe = options.input.has_value();
    spawnOptions.mergeError = options.mergeError;
    spawnOptions.environment = options.environment;
    spawnOptions.addEnvironment = options.addEnvironment;
    auto child = ChildProcess::spawn(path, arguments, spawnOptions, error);
    if (!child) return {1, "", error, false};

    Collector collector;
    collector.limit = options.maxOutputBytes;
    if (options.input) {
        collector.input = *options.input;
        collector.child = child.get();
        collector.feed();
    }
    if (!waitForExit(*child, collector, ms(std::max(0.0, timeout)))) {
        child->sendSignal(SIGTERM);
        if (!waitForExit(*child, collector, kTermGrace)) {
            child->sendSignal(SIGKILL);
            waitForExit(*child, collector, kKillWait);
        }
    }

    // Whatever is still in the pipes. A grandchild holding them open cannot
    // keep us here past the window.
    const auto readDeadline = Clock::now() + kReadWindow;
    while (child->pipesOpen()) {
        auto now = Clock::now();
        if (now >= readDeadline) break;
        child->pump(std::chrono::duration_cast<std::chrono::milliseconds>(readDeadline - now), collector);
    }

    ShellResult result;
    result.status = child->isRunning() ? kUnstoppableStatus : child->terminationStatus().value_or(kUnstoppableStatus);
    result.stdout = decode(collector.out, collector.outCut);
    result.stderr = decode(collector.err, collector.errCut);
    return result;
}

ExecutableResult runExecutable(const std::string& path, const std::vector<std::string>& arguments) {
    ChildProcess::Options options;
    options.mergeError = true;
    std::string error;
    auto child = ChildProcess::spawn(path, arguments, options, error);
    if (!child) return {-1, error};
    std::string bytes;
    while (child->pump(std::chrono::milliseconds(-1), [&](ChildProcess::Stream, const char* data, std::size_t size) {
        bytes.append(data, size);
    })) {
    }
    int raw = 0;
    while (::waitpid(child->pid(), &raw, 0) < 0 && errno == EINTR) {
    }
    // Reaped here; the object must not wait for it again.
    child->isRunning();
    std::int32_t status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? WTERMSIG(raw) : raw;
    if (!text::utf8::isValid(bytes)) return {status, ""};
    return {status, std::string(text::trimmingWhitespaceAndNewlines(bytes))};
}

ExecutableResult runExecutable(const std::string& path, const std::vector<std::string>& arguments,
                               std::chrono::milliseconds timeout) {
    ChildProcess::Options options;
    options.mergeError = true;
    // Its own group, so the deadline also ends what the program started.
    options.group = ChildProcess::Group::own;
    std::string error;
    auto child = ChildProcess::spawn(path, arguments, options, error);
    if (!child) return {-1, error};
    Collector collector;
    const auto deadline = Clock::now() + timeout;
    auto left = [&] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    };
    // Read until end of file, then await the exit. Output wakes the read at
    // once, so a quick program answers as soon as it has ended; the slice
    // only bounds how long a descendant holding the pipe can keep us.
    bool expired = false;
    std::optional<Clock::time_point> ended;
    while (child->pipesOpen()) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        if (!ended && !child->isRunning()) ended = now;
        if (ended && now >= *ended + Shell::kReadWindow) break;
        if (!child->pump(std::min(left(), std::chrono::milliseconds(50)), collector)) break;
    }
    while (child->isRunning()) {
        if (Clock::now() >= deadline) {
            expired = true;
            break;
        }
        std::this_thread::sleep_for(std::min(left(), std::chrono::milliseconds(1)));
    }
    if (expired) {
        child->sendSignal(SIGTERM);
        if (!waitForExit(*child, collector, Shell::kTermGrace)) {
            child->sendSignal(SIGKILL);
            waitForExit(*child, collector, Shell::kKillWait);
        }
    }
    ExecutableResult result;
    result.timedOut = expired;
    result.status =
        expired ? Shell::kUnstoppableStatus : child->terminationStatus().value_or(Shell::kUnstoppableStatus);
    result.output = std::string(text::trimmingWhitespaceAndNewlines(decode(collector.out, collector.outCut)));
    return result;
}

std::optional<std::string> Shell::osascript(const std::string& script, double timeout) {
    ShellResult r = run("/usr/bin/osascript", {"-e", script}, timeout);
    if (r.status != 0) return std::nullopt;
    const char* space = " \t\n\r\v\f";
    auto first = r.stdout.find_first_not_of(space);
    if (first == std::string::npos) return std::string();
    auto last = r.stdout.find_last_not_of(space);
    return r.stdout.substr(first, last - first + 1);
}

}  // namespace veltrane::process
