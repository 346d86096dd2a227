/*
 * Checks a child runner that hands the child's output to handlers running on a reader thread of
 * its own. The tests cover the bytes handed over, standard error drained when it is not merged,
 * and an end handler that runs once when the child finishes and never when the owner destroys it
 * first. They also cover input written while the child runs and dropping the child from inside its
 * own output handler. Collected gathers what the handlers receive, and the tests poll it through
 * eventually because the handlers run on their own schedule.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/process/StreamingChild.h"
#include "tests/support/Eventually.h"

using veltrane::process::StreamingChild;

namespace {

// Output is appended under the mutex because the handlers run off the test's thread; ends is
// atomic so eventually's predicates can read it without the lock.
struct Collected {
    std::mutex mutex;
    std::string out;
    std::atomic<int> ends{0};
    // The first handler takes each chunk of output and the second counts the reported end; both
    // capture this, so a Collected must outlive the child it feeds.
    StreamingChild::Handlers handlers() {
        return {[this](std::string bytes) {
                    std::lock_guard lock(mutex);
                    out += bytes;
                },
                [this] { ++ends; }};
    }
    std::string text() {
        std::lock_guard lock(mutex);
        return out;
    }
};

// Signal 0 only checks that the pid exists, and a zombie still passes, so this turns false only
// once the child has been reaped.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace

TEST(StreamingChild, HandsOverOutputDrainsStandardErrorAndReportsTheEndOnce) {
    Collected collected;
    std::string error;
    // 1 MB on standard error first: undrained, the child would block there.
    auto child =
        StreamingChild::start("/bin/sh", {"-c", "head -c 1048576 /dev/zero >&2; printf one; sleep 0.1; printf ' two'"},
                              collected.handlers(), error);
    ASSERT_TRUE(child) << error;
    // Only standard output reaches the handler: the megabyte on standard error is drained but
    // never handed over, and the two prints compare as one text however they were chunked.
    EXPECT_TRUE(veltrane::testing::eventually([&] { return collected.ends == 1; }));
    EXPECT_EQ(collected.text(), "one two");
    EXPECT_FALSE(child->isRunning());
    // Destroying a child whose end was already reported must not report it a second time.
    child.reset();
    EXPECT_EQ(collected.ends, 1);
}

TEST(StreamingChild, DestroyingEndsTheChildWithoutReportingIt) {
    Collected collected;
    std::string error;
    auto child = StreamingChild::start("/bin/sh", {"-c", "echo ready; exec sleep 60"}, collected.handlers(), error);
    ASSERT_TRUE(child) << error;
    ASSERT_TRUE(veltrane::testing::eventually([&] { return collected.text() == "ready\n"; }));
    const pid_t pid = child->pid();
    // Resetting while the child sleeps ends it, and the end handler stays silent because the owner
    // asked for it.
    child.reset();
    EXPECT_TRUE(veltrane::testing::eventually([&] { return !alive(pid); }));
    EXPECT_EQ(collected.ends, 0);
}

TEST(StreamingChild, MissingProgramGivesAReason) {
    Collected collected;
    std::string error;
    EXPECT_FALSE(StreamingChild::start("/nonexistent/watcher", {}, collected.handlers(), error));
    EXPECT_FALSE(error.empty());
}

TEST(StreamingChild, TakesInputLinesAndHandsOverMergedErrorsInOrder) {
    // A line protocol: each input line answered on both streams, the answers
    // read back in the order written while the child goes on running.
    Collected collected;
    std::string error;
    veltrane::process::ChildProcess::Options options;
    options.inputPipe = true;
    options.mergeError = true;
    // With mergeError, each line's answers on both streams come through the one output handler in
    // the order the shell wrote them.
    auto child = StreamingChild::start(
        "/bin/sh", {"-c", "while read line; do echo \"out $line\"; echo \"err $line\" >&2; done"}, options,
        collected.handlers(), error);
    ASSERT_TRUE(child) << error;
    ASSERT_TRUE(child->writeInput("a\n"));
    ASSERT_TRUE(veltrane::testing::eventually([&] { return collected.text() == "out a\nerr a\n"; }))
        << collected.text();
    ASSERT_TRUE(child->writeInput("b\n"));
    ASSERT_TRUE(veltrane::testing::eventually([&] { return collected.text() == "out a\nerr a\nout b\nerr b\n"; }))
        << collected.text();
    EXPECT_EQ(collected.ends, 0);
    // Closing input makes read fail, so the loop and the shell end; a write after that returns
    // false.
    child->closeInput();
    EXPECT_TRUE(veltrane::testing::eventually([&] { return collected.ends == 1; }));
    EXPECT_FALSE(child->writeInput("c\n"));
}

// A reader's owner may let go of the child from its output handler (the
// media adapter ingests there and can be released there): the child ends,
// the reader leaves by itself and no output is handed over afterwards.
TEST(StreamingChild, DroppedFromItsOwnOutputHandler) {
    // Guards child, which is assigned from start's result while the reader thread may already be
    // handing over ticks.
    std::mutex mutex;
    std::unique_ptr<StreamingChild> child;
    std::atomic<int> outputs{0};
    std::atomic<pid_t> pid{0};
    std::atomic<bool> dropped{false};
    StreamingChild::Handlers handlers;
    handlers.output = [&](std::string) {
        ++outputs;
        // The child is moved out under the lock and destroyed outside it, so only the first call
        // that finds it drops it, and the destruction runs on the reader thread itself.
        std::unique_ptr<StreamingChild> mine;
        {
            std::lock_guard lock(mutex);
            mine = std::move(child);
        }
        if (mine) {
            pid = mine->pid();
            mine.reset();  // on the reader thread
            dropped = true;
        }
    };
    std::string error;
    {
        // Holding the lock across start keeps the first output handler from looking at child
        // before it is assigned.
        std::lock_guard lock(mutex);
        child = StreamingChild::start("/bin/sh", {"-c", "while :; do echo tick; sleep 0.01; done"}, std::move(handlers),
                                      error);
        ASSERT_TRUE(child) << error;
    }
    ASSERT_TRUE(veltrane::testing::eventually([&] { return dropped.load(); }));
    EXPECT_TRUE(veltrane::testing::eventually([&] { return !alive(pid); }));
    // Ticks come every 10 ms, so any output handed over after the drop would raise the count
    // within the 100 ms wait.
    const int seen = outputs;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(outputs, seen) << "output after the end";
}
