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

}  // namespace veltrane::deck
