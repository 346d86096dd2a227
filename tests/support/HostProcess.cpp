/*
 * Runs the host as a child process and collects its output for tests. The constructor starts the
 * program through /usr/bin/env and, only when that works, a reader thread that appends standard
 * output and standard error to out_ and err_ under mutex_ and wakes grew_ after each chunk.
 * waitForLine and waitForExit wait on that condition, and ended_ tells them no more output will
 * come. When the spawn failed, child_ stays null and every method does nothing or returns nothing.
 * The destructor kills a host that is still running and joins the reader before the members go.
 */
#include "tests/support/HostProcess.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "platform/process/ChildProcess.h"
#include "tests/support/SanitizerNotes.h"

namespace veltrane::testing {

using namespace std::chrono_literals;

std::vector<std::string> hostArguments(std::uint16_t port, const std::filesystem::path& data) {
    return {"--fake-adapters", "--loopback", "--port", std::to_string(port), "--data-dir", data.string()};
}

std::regex listeningLine(std::uint16_t port) {
    return std::regex("\\[deck\\] listening on 127\\.0\\.0\\.1:" + std::to_string(port) + " \\(loopback only\\)");
}

// env takes a leading NAME=VALUE word as an environment setting for the command that follows, so
// the variable reaches only this host.
HostProcess::HostProcess(const std::string& binary, const std::vector<std::string>& arguments, bool testMode) {
    std::vector<std::string> args;
    if (testMode) args.push_back("CONTROL_DECK_TEST_MODE=1");
    args.push_back(binary);
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::string error;
    child_ = process::ChildProcess::spawn("/usr/bin/env", args, error);
    if (!child_) {
        ADD_FAILURE() << "could not start " << binary << ": " << error;
        return;
    }
    reader_ = std::thread([this] { readOutput(); });
}

// The reader is joined only after the child is reaped, because its pump loop ends only once the
// pipes close.
HostProcess::~HostProcess() {
    if (!child_) return;
    if (child_->isRunning()) {
        child_->sendSignal(SIGKILL);
        waitForExit();
    }
    if (reader_.joinable()) reader_.join();
}

pid_t HostProcess::pid() const { return child_ ? child_->pid() : -1; }

void HostProcess::readOutput() {
    // Only this thread touches the pipes; the other members of the child are
    // the test thread's.
    auto sink = [this](process::ChildProcess::Stream stream, const char* data, std::size_t size) {
        {
            std::lock_guard lock(mutex_);
            (stream == process::ChildProcess::Stream::out ? out_ : err_).append(data, size);
        }
        grew_.notify_all();
    };
    // Each call waits up to 200 ms for output and is repeated until pump returns false.
    while (child_->pump(200ms, sink)) {
    }
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    grew_.notify_all();
}

std::optional<std::string> HostProcess::waitForLine(const std::regex& pattern) {
    if (!child_) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::unique_lock lock(mutex_);
    // start survives each wait, so lines already checked are not scanned again; a last line with
    // no '\n' yet is tested only once it is complete.
    std::size_t start = 0;
    for (;;) {
        for (std::size_t end; (end = out_.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = out_.substr(start, end - start);
            if (std::regex_match(line, pattern)) return line;
        }
        if (ended_) return std::nullopt;
        // The deadline is for the whole call, not for each wait; a spurious wake-up only scans
        // again.
        if (grew_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
}

std::optional<int> HostProcess::waitForExit() {
    if (!child_) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (child_->isRunning()) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
    // The pipes close with the process (nothing it starts keeps them).
    std::unique_lock lock(mutex_);
    // Waiting for ended_ makes out() and err() complete once the status is returned; the status is
    // returned even when this wait times out.
    grew_.wait_until(lock, deadline, [this] { return ended_; });
    return child_->terminationStatus();
}

void HostProcess::signal(int number) {
    if (child_) child_->sendSignal(number);
}

std::optional<std::string> HostProcess::pairingCode() {
    static const std::string prefix = "PAIRING_CODE ";
    // regex_match needs the whole line, so "PAIRING_CODE 123456" gives "123456" and a line with
    // more text after the digits is skipped.
    const std::optional<std::string> line = waitForLine(std::regex(prefix + "[0-9]{6}"));
    if (!line) return std::nullopt;
    return line->substr(prefix.size());
}

::testing::AssertionResult HostProcess::exitsOn(int number) {
    signal(number);
    const std::optional<int> status = waitForExit();
    // A nullopt status compares unequal to 0, so a host that never ended is a failure.
    if (status == 0) return ::testing::AssertionSuccess();
    const std::string ending = status ? "exited with " + std::to_string(*status) : "did not end";
    return ::testing::AssertionFailure() << "the host " << ending << " after signal " << number
                                         << "; its standard error:\n"
                                         << err();
}

std::string HostProcess::out() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string HostProcess::err() const {
    std::lock_guard lock(mutex_);
    return withoutSanitizerNotes(err_);
}

}  // namespace veltrane::testing
