#pragma once

// Points in time as the media adapter's readings carry them (seconds since
// the reference date), shared by its files and parts.
#include <chrono>
#include <limits>

#include "ControlDeckCore/media/MediaRemoteNowPlaying.h"
#include "ControlDeckCore/shared/DeckClock.h"

namespace veltrane::deck {

inline double referenceSeconds(Date date) {
    return std::chrono::duration<double>(date.time_since_epoch()).count() -
           media::MediaRemoteNowPlaying::kReferenceDateSince1970;
}

inline Date fromReferenceSeconds(double seconds) {
    return Date(std::chrono::duration_cast<Date::duration>(
        std::chrono::duration<double>(seconds + media::MediaRemoteNowPlaying::kReferenceDateSince1970)));
}

// Date::min() stands for "never": infinitely long ago, where subtracting the
// time points would overflow.
inline double secondsBetween(Date from, Date to) {
    if (from == Date::min()) return std::numeric_limits<double>::infinity();
    return std::chrono::duration<double>(to - from).count();
}

// The same on the monotonic clock, which throttles and retries go by: a step
// of the wall clock neither holds them off nor lets them through early.
inline double secondsBetween(SteadyTime from, SteadyTime to) {
    if (from == SteadyTime::min()) return std::numeric_limits<double>::infinity();
    return std::chrono::duration<double>(to - from).count();
}

// The playhead's capture is kept as a moment of the monotonic clock, so that
// the time since it never follows a step of the wall clock, and is told as a
// date on the wall clock as it reads when asked: the date a tablet's clock
// agrees with. Readings stamped with a date are moved over at once, before
// the wall clock has had time to step.
inline Date wallDate(SteadyTime moment, const DeckClock& wall, const SteadyClock& steady) {
    return wall() - std::chrono::duration_cast<Date::duration>(steady() - moment);
}

inline SteadyTime steadyMoment(Date date, const DeckClock& wall, const SteadyClock& steady) {
    return steady() - std::chrono::duration_cast<SteadyTime::duration>(wall() - date);
}

}  // namespace veltrane::deck
