#pragma once

#include <chrono>
#include <functional>

#include "ControlDeckCore/shared/ISO8601.h"

namespace veltrane::deck {

// Where objects whose rules run on elapsed time (code and session expiry,
// ticket life) read "now", so tests can set the time.
using DeckClock = std::function<Date()>;

inline Date systemNow() { return std::chrono::system_clock::now(); }

// The monotonic clock, for durations and deadlines: the wall clock steps
// (NTP, resume, a board without a battery-backed clock), this one does not.
// Dates shown to people or written to files stay on DeckClock.
using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyClock = std::function<SteadyTime()>;

inline SteadyTime steadyNow() { return std::chrono::steady_clock::now(); }

}  // namespace veltrane::deck
