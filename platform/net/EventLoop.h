#pragma once
// The process's network threads (internal to platform/net).

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace veltrane::net {

// A few threads for every socket of the process, each running an io_context
// of its own. The first kAcceptingLoops loops accept, each on a listening
// socket of its own, and a connection usually lives on the loop that accepted
// it from accept to close, so its reads, writes and completions follow one
// another on one thread and never wake another; per-connection order comes
// from the loop itself, which one thread runs. A connection whose request is
// long in arriving moves once to one of the other loops (the reading loops),
// so the accepting loops stay free for newcomers and short requests.
// Every loop also takes part in fan-outs (one message written to many
// sockets).
//
// At exit the loops stop running completions before any static they might
// touch is destroyed, and their threads stay parked instead of being joined:
// joined threads would end after other libraries' exit handlers had already
// torn down their per-thread state.
class EventLoop {
public:
    static EventLoop& shared();
    // The next loop, taking them in turn.
    asio::io_context& nextContext();
    std::size_t threadCount() const { return loops_.size(); }
    // Loops that accept: under a flood of short connections (wrk -t2 -c50 on
    // 8 cores) one loop answered 22,000 health checks a second at 37 µs of
    // processor time each, two 36,000 at 42 µs, three 38,000 at 44 µs and four
    // 35,000 at 47 µs: past two, each loop wakes for fewer connections at a
    // time and the wake-ups cost more than the rate gains.
    static constexpr std::size_t kAcceptingLoops = 2;
    std::size_t acceptingLoops() const { return std::min(kAcceptingLoops, loops_.size()); }
    // The next loop that does not accept, taking them in turn; null when
    // every loop accepts.
    asio::io_context* nextReadingContext();
    // Whether `context` is one of the loops that accept.
    bool accepts(const asio::io_context& context) const;
    asio::io_context& context(std::size_t index) { return loops_[index % loops_.size()]->context; }

    ~EventLoop() = delete;
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

private:
    struct Loop {
        asio::io_context context{1};
        asio::executor_work_guard<asio::io_context::executor_type> keepRunning{asio::make_work_guard(context)};
    };

    EventLoop();
    void runThenPark(Loop& loop);
    // Stops the loops and waits (briefly) until every thread has parked.
    void quiesce();

    std::vector<std::unique_ptr<Loop>> loops_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> nextReading_{0};
    std::mutex mutex_;
    std::condition_variable parkedChanged_;
    std::size_t parked_ = 0;
};

}  // namespace veltrane::net
