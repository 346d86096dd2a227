#pragma once
// The media adapter on fakes: a clock the test moves (from the real now),
// every outside source answering nothing unless the test's rig says
// otherwise, its changes counted. A rig adds what its tests watch in its
// constructor (start) and its destructor (stop first).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ControlDeckCore/adapters/MacMediaAdapter.h"
#include "tests/ControlDeckCore/adapters/OfflineSources.h"
#include "tests/support/LastCopy.h"

namespace veltrane::testing {

class MediaAdapterRig {
public:
    using Environment = deck::MacMediaAdapter::Environment;
    using Snapshot = deck::MacMediaAdapter::Snapshot;
    static constexpr double kReference = media::MediaRemoteNowPlaying::kReferenceDateSince1970;

    MediaAdapterRig(const MediaAdapterRig&) = delete;
    MediaAdapterRig& operator=(const MediaAdapterRig&) = delete;

    // Seconds since the reference date, as readings carry them.
    double now() const {
        std::lock_guard lock(mutex_);
        return std::chrono::duration<double>(now_.time_since_epoch()).count() - kReference;
    }
    // Time passing: the wall and the monotonic clock move together.
    void advance(double seconds) {
        std::lock_guard lock(mutex_);
        const std::chrono::duration<double> span(seconds);
        now_ += std::chrono::duration_cast<deck::Date::duration>(span);
        ticks_ += std::chrono::duration_cast<deck::SteadyTime::duration>(span);
    }
    // The wall clock alone, as NTP or a resume steps it.
    void stepWallClock(std::chrono::seconds step) {
        std::lock_guard lock(mutex_);
        now_ += step;
    }
    int changes() const {
        std::lock_guard lock(mutex_);
        return changes_;
    }
    // A reading captured now, from the player `bundleId` (its source too).
    Snapshot reading(const char* title, const char* bundleId, bool playing = true) const {
        Snapshot s;
        s.title = title;
        s.artist = "Artist";
        s.bundleId = bundleId;
        s.source = bundleId;
        s.isPlaying = playing;
        s.playbackRate = playing ? 1 : 0;
        s.capturedAt = now();
        return s;
    }
    void apply(const std::optional<Snapshot>& s, bool forceAnchor = false) {
        adapter->sync([&] { adapter->apply(s, std::nullopt, forceAnchor, true); });
    }

    std::shared_ptr<deck::MacMediaAdapter> adapter;

protected:
    MediaAdapterRig() = default;
    ~MediaAdapterRig() { stop(); }

    // Makes the adapter; `adjust` sets the sources the rig's tests drive.
    void start(const std::function<void(Environment&)>& adjust, bool startObservers = false) {
        Environment environment;
        environment.clock = [this] {
            std::lock_guard lock(mutex_);
            return now_;
        };
        environment.steadyClock = [this] {
            std::lock_guard lock(mutex_);
            return ticks_;
        };
        offlineSources(environment);
        environment.fetch = [](media::MediaRemoteNowPlaying::FetchDone) {};
        environment.bundleRunning = [](const std::string&) { return false; };
        environment.helperURL = [] { return std::optional<std::string>(); };
        environment.lyricsFetch = [](auto&&...) {};
        if (adjust) adjust(environment);
        // The adapter's last copy of its environment tells when it is gone.
        environment.clock = [clock = std::move(environment.clock), token = lastCopy_.token()] { return clock(); };
        adapter = deck::MacMediaAdapter::create(startObservers, std::move(environment));
        adapter->setOnChange([this] {
            std::lock_guard lock(mutex_);
            ++changes_;
        });
    }
    // Work in flight may hold the adapter a moment longer, reading this rig
    // until it is gone; `released` runs once the rig's own reference is.
    void stop(const std::function<void()>& released = {}) {
        if (!adapter) return;
        adapter->setOnChange({});
        adapter.reset();
        if (released) released();
        // The adapter's last use of this rig is ordered before the rig goes.
        EXPECT_TRUE(lastCopy_.waitGone());
    }

    mutable std::mutex mutex_;  // the clock and what the rigs record
    deck::Date now_ = std::chrono::system_clock::now();
    deck::SteadyTime ticks_ = std::chrono::steady_clock::now();

private:
    LastCopy lastCopy_;
    int changes_ = 0;
};

}  // namespace veltrane::testing
