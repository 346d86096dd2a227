#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/system/ProcessSetup.h"

namespace {

using veltrane::sys::awaitThreadsEnded;
using veltrane::sys::descriptorLimit;
using veltrane::sys::raiseDescriptorLimit;

// Puts the descriptor limits back as they were.
class DescriptorLimits : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0); }
    void TearDown() override { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    // Lowers the soft limit to `soft`, keeping the hard one.
    void lowerSoftLimit(rlim_t soft) {
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    rlimit saved_{};
};

TEST_F(DescriptorLimits, RaisesTheSoftLimitWithinTheHardOne) {
    if (saved_.rlim_max != RLIM_INFINITY && saved_.rlim_max < 512) GTEST_SKIP() << "hard limit below 512";
    lowerSoftLimit(256);
    EXPECT_EQ(descriptorLimit(), std::optional<std::size_t>(256));
    EXPECT_EQ(raiseDescriptorLimit(512), std::optional<std::size_t>(512));
    EXPECT_EQ(descriptorLimit(), std::optional<std::size_t>(512));
    // Never lowered.
    EXPECT_EQ(raiseDescriptorLimit(300), std::optional<std::size_t>(512));
    // Beyond the hard limit it stops there.
    if (saved_.rlim_max != RLIM_INFINITY) {
        EXPECT_EQ(raiseDescriptorLimit(static_cast<std::size_t>(saved_.rlim_max) + 1),
                  std::optional<std::size_t>(saved_.rlim_max));
    }
}

// A thread is known by the name the kernel keeps (15 bytes), however long the
// name asked for; the wait ends once the last one bearing it has ended.
TEST(AwaitThreadsEnded, WaitsForTheNamedThreadToEnd) {
    using namespace std::chrono_literals;
    const std::string name = "await.test.thread.name";
    EXPECT_TRUE(awaitThreadsEnded("no.such.thread", 0ms));

    std::promise<void> named, release;
    std::thread thread([&named, released = release.get_future(), kept = name.substr(0, 15)] {
        ::pthread_setname_np(::pthread_self(), kept.c_str());
        named.set_value();
        released.wait();
    });
    named.get_future().wait();
    EXPECT_FALSE(awaitThreadsEnded(name, 0ms)) << "it is blocked, so it still runs";
    release.set_value();
    thread.detach();
    EXPECT_TRUE(awaitThreadsEnded(name, 60s));
    EXPECT_TRUE(awaitThreadsEnded(name, 0ms));
}

}  // namespace
