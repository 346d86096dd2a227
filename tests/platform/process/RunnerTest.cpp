// The runner's table of children: what each kind of child gets back, and that
// no process of a run outlives it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/ChildProcess.h"
#include "platform/process/ExitDescriptor.h"
#include "platform/process/Shell.h"

using veltrane::process::ChildProcess;
using veltrane::process::ExitDescriptor;
using veltrane::process::runExecutable;
using veltrane::process::Shell;
using veltrane::process::ShellOptions;

namespace {

// Processes (zombies included: they still count as left over) whose parent is
// this test process or whose process group is `group`.
std::vector<pid_t> leftovers(pid_t group = 0) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 2));
        std::string state;
        pid_t parent = 0, processGroup = 0;
        fields >> state >> parent >> processGroup;
        if (parent == ::getpid() || (group > 0 && processGroup == group)) found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

// The signal-state lines of the program's own /proc status (not a shell's).
std::string signalState(const std::string& status, const char* key) {
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key, 0) == 0) return line.substr(line.find_first_not_of(" \t", std::strlen(key)));
    return "missing";
}

// Leftovers once the reaping of other tests' children has settled: a run's
// own child is reaped before the run returns, so waiting never hides it.
std::vector<pid_t> settledLeftovers(pid_t group = 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto found = leftovers(group);
    while (!found.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        found = leftovers(group);
    }
    return found;
}

bool bitSet(const std::string& hexMask, int signal) { return (std::stoull(hexMask, nullptr, 16) >> (signal - 1)) & 1; }

}  // namespace

TEST(Runner, TableOfChildren) {
    struct Case {
        const char* name;
        std::string path;
        std::vector<std::string> arguments;
        double timeout;
        ShellOptions options;
        int status;
        std::string output;
        bool started;
    };
    ShellOptions merged;
    merged.mergeError = true;
    ShellOptions input;
    input.input = "line one\nline two\n";
    input.mergeError = true;
    // More than a pipe holds both ways: the input is fed while output is read.
    ShellOptions bulk;
    bulk.input = std::string(300'000, 'x');
    bulk.maxOutputBytes = 400'000;
    const std::vector<Case> cases = {
        {"both streams interleaved, in order",
         "/bin/sh",
         {"-c", "printf 'o1 '; printf 'e1 ' >&2; printf 'o2 '; printf 'e2' >&2"},
         10,
         merged,
         0,
         "o1 e1 o2 e2",
         true},
        {"reads its input to its end", "/bin/cat", {}, 10, input, 0, "line one\nline two\n", true},
        {"input and output larger than a pipe", "/bin/cat", {}, 30, bulk, 0, std::string(300'000, 'x'), true},
        {"ignores SIGTERM",
         "/bin/sh",
         {"-c", "trap '' TERM; printf up; while :; do sleep 1; done"},
         0.3,
         merged,
         SIGKILL,
         "up",
         true},
        {"never ends", "/bin/sh", {"-c", "printf up; sleep 1000"}, 0.3, merged, SIGTERM, "up", true},
        {"cannot start", "/nonexistent/tool", {}, 5, merged, 1, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Shell::run(c.path, c.arguments, c.timeout, c.options);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.started, c.started);
        EXPECT_EQ(r.stdout, c.output);
        if (!c.started) {
            EXPECT_NE(r.stderr.find("/nonexistent/tool"), std::string::npos);
        }
        EXPECT_EQ(settledLeftovers(), std::vector<pid_t>{}) << "a process of the run is still alive";
    }
}

TEST(Runner, EnvironmentIsReplacedOrAddedToAndTheFolderChosen) {
    ShellOptions replaced;
    replaced.environment = std::vector<std::string>{"ONLY=one"};
    EXPECT_EQ(Shell::run("/usr/bin/env", {}, 10, replaced).stdout, "ONLY=one\n");

    ::setenv("VELTRANE_RUNNER_KEPT", "kept", 1);
    ::setenv("VELTRANE_RUNNER_SET", "old", 1);
    ShellOptions added;
    added.addEnvironment = {{"VELTRANE_RUNNER_SET", "new"}, {"VELTRANE_RUNNER_NEW", "a=b"}};
    const std::string out = Shell::run("/usr/bin/env", {}, 10, added).stdout;
    EXPECT_NE(out.find("\nVELTRANE_RUNNER_KEPT=kept\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nVELTRANE_RUNNER_SET=new\n"), std::string::npos);
    EXPECT_EQ(out.find("VELTRANE_RUNNER_SET=old"), std::string::npos);
    EXPECT_NE(out.find("\nVELTRANE_RUNNER_NEW=a=b\n"), std::string::npos);
    ::unsetenv("VELTRANE_RUNNER_KEPT");
    ::unsetenv("VELTRANE_RUNNER_SET");

    ChildProcess::Options elsewhere;
    elsewhere.workingDirectory = "/usr/share";
    elsewhere.mergeError = true;
    std::string error;
    auto child = ChildProcess::spawn("/bin/pwd", {}, elsewhere, error);
    ASSERT_TRUE(child) << error;
    std::string folder;
    while (child->pump(std::chrono::milliseconds(10'000),
                       [&](ChildProcess::Stream, const char* d, std::size_t n) { folder.append(d, n); })) {
    }
    EXPECT_EQ(folder, "/usr/share\n");
}

TEST(Runner, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
    // What a parent ignores and blocks is inherited through exec unless the
    // runner resets it: the application blocks SIGINT and SIGTERM for its
    // signalfd and ignores SIGPIPE.
    struct sigaction ignore {
    }, oldInt{}, oldPipe{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &oldInt);
    ::sigaction(SIGPIPE, &ignore, &oldPipe);
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    // grep reads its own status: the state the started program itself has.
    auto r = Shell::run("/bin/grep", {"-E", "^Sig(Ign|Blk):", "/proc/self/status"}, 10);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGPIPE, &oldPipe, nullptr);

    ASSERT_EQ(r.status, 0) << r.stderr;
    const std::string ignored = signalState(r.stdout, "SigIgn:");
    EXPECT_FALSE(bitSet(ignored, SIGINT)) << ignored;
    EXPECT_FALSE(bitSet(ignored, SIGPIPE)) << ignored;
    EXPECT_EQ(std::stoull(signalState(r.stdout, "SigBlk:"), nullptr, 16), 0u) << r.stdout;
}

TEST(Runner, ADeadlineEndsTheWholeGroup) {
    // The tool starts a grandchild that holds no pipe, so only the group's
    // signals reach it.
    auto r = Shell::run("/bin/sh", {"-c", "sleep 1000 >/dev/null 2>&1 & echo $$; wait"}, 0.3);
    EXPECT_EQ(r.status, SIGTERM);
    const pid_t group = std::atoi(r.stdout.c_str());
    ASSERT_GT(group, 1);
    // Killed grandchildren are reaped by their new parent soon, not at once.
    EXPECT_EQ(settledLeftovers(group), std::vector<pid_t>{});
}

TEST(Runner, OutputIsReadWithoutBlockingFromAWatchedDescriptor) {
    // What a GUI loop does: wait for the descriptor, then read what is there.
    ChildProcess::Options options;
    options.inputPipe = true;
    options.mergeError = true;
    options.group = ChildProcess::Group::own;
    std::string error;
    auto child = ChildProcess::spawn("/bin/cat", {}, options, error);
    ASSERT_TRUE(child) << error;
    EXPECT_EQ(child->errorDescriptor(), -1);
    std::string got;
    auto sink = [&](ChildProcess::Stream, const char* data, std::size_t size) { got.append(data, size); };
    EXPECT_TRUE(child->pump(std::chrono::milliseconds(0), sink)) << "nothing written yet: still open";
    EXPECT_EQ(got, "");
    ASSERT_TRUE(child->writeInput("ping\n"));
    while (got != "ping\n") {
        pollfd readable{child->outputDescriptor(), POLLIN, 0};
        ASSERT_EQ(::poll(&readable, 1, 10'000), 1) << "no output within the bound";
        child->pump(std::chrono::milliseconds(0), sink);
    }
    child->closeInput();
    while (child->pump(std::chrono::milliseconds(10'000), sink)) {
    }
    while (child->isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(child->terminationStatus(), 0);
    // A reader that is gone: the write fails without raising SIGPIPE.
    auto gone = ChildProcess::spawn("/bin/true", {}, options, error);
    ASSERT_TRUE(gone) << error;
    while (gone->pump(std::chrono::milliseconds(10'000), sink)) {
    }
    EXPECT_FALSE(gone->writeInput(std::string(100'000, 'x')));
}

TEST(Runner, RunExecutableGivesTrimmedMergedOutputOrMinusOne) {
    struct Case {
        const char* name;
        std::string path;
        std::vector<std::string> arguments;
        int status;
        std::string output;
    };
    const std::vector<Case> cases = {
        {"merged and trimmed", "/bin/sh", {"-c", "printf '\\n  out '; printf 'err\\n\\n' >&2; exit 3"}, 3, "out err"},
        {"invalid UTF-8 is empty", "/bin/sh", {"-c", "printf '\\377 text'"}, 0, ""},
        {"only white space", "/bin/sh", {"-c", "printf ' \\n\\t'"}, 0, ""},
        // Unicode white space too: a no-break space and a line separator.
        {"Unicode white space", "/bin/sh", {"-c", "printf '\\302\\240 text \\342\\200\\250'"}, 0, "text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = runExecutable(c.path, c.arguments);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.output, c.output);
    }
    auto missing = runExecutable("/nonexistent/tool", {});
    EXPECT_EQ(missing.status, -1);
    EXPECT_NE(missing.output.find("/nonexistent/tool"), std::string::npos) << missing.output;
    EXPECT_EQ(settledLeftovers(), std::vector<pid_t>{});
}

// The end of a child is seen on its exit descriptor even while something it
// started still holds its output pipe open.
TEST(Runner, ExitDescriptorReportsTheEndWhileThePipeStaysOpen) {
    std::string error;
    ChildProcess::Options options;
    options.inputPipe = true;
    // The shell waits for a line, then leaves a sleeper behind on its output
    // and says which.
    auto child = ChildProcess::spawn("/bin/sh", {"-c", "read line; sleep 30 & echo $!; exit 3"}, options, error);
    ASSERT_TRUE(child) << error;
    ExitDescriptor exit(child->pid());
    ASSERT_GE(exit.fd(), 0);
    EXPECT_FALSE(exit.wait(0));
    ASSERT_TRUE(child->writeInput("go\n"));
    ASSERT_TRUE(exit.wait(-1));
    EXPECT_FALSE(child->isRunning());
    EXPECT_EQ(child->terminationStatus(), 3);
    // The sleeper keeps the pipe open: no end of file yet.
    EXPECT_TRUE(child->pipesOpen());
    std::string bytes;
    while (bytes.find('\n') == std::string::npos && child->pipesOpen())
        child->pump(std::chrono::milliseconds(-1),
                    [&](ChildProcess::Stream, const char* d, std::size_t n) { bytes.append(d, n); });
    EXPECT_TRUE(child->pipesOpen());
    const pid_t sleeper = std::atoi(bytes.c_str());
    ASSERT_GT(sleeper, 0) << bytes;
    ::kill(sleeper, SIGKILL);
}

TEST(Runner, RunExecutableWithADeadline) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::chrono::milliseconds timeout;
        bool timedOut;
        int status;
        std::string output;
    };
    // The late ones print before they stall: what a stalled program said
    // never turns its run into a success.
    const std::vector<Case> cases = {
        {"ends in time", {"-c", "printf ' out\\n'; echo err >&2; exit 4"}, 60s, false, 4, "out\nerr"},
        {"ends by a signal", {"-c", "kill -TERM $$"}, 60s, false, SIGTERM, ""},
        {"stalls", {"-c", "echo partial; exec sleep 600"}, 300ms, true, 124, "partial"},
        {"stalls ignoring SIGTERM", {"-c", "trap '' TERM; echo partial; sleep 600; exit 0"}, 300ms, true, 124,
         "partial"},
        {"closes its output, then stalls", {"-c", "exec >&- 2>&-; sleep 600"}, 300ms, true, 124, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = runExecutable("/bin/sh", c.arguments, c.timeout);
        EXPECT_EQ(r.timedOut, c.timedOut);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.output, c.output);
    }
    auto missing = runExecutable("/nonexistent/tool", {}, 60s);
    EXPECT_EQ(missing.status, -1);
    EXPECT_FALSE(missing.timedOut);
    EXPECT_EQ(settledLeftovers(), std::vector<pid_t>{});
}
