/*
 * Keeps an in-memory volume model behind one mutex that guards the volume, the mute state and the
 * selected output. Every change stores its value under the lock and then calls changed() after the
 * lock is released. That order matters: the mutex is not recursive, so an onChange callback that
 * reads volume() or isMuted() would deadlock if it ran with the lock still held.
 */
#include "ControlDeckCore/adapters/FakeVolumeAdapter.h"

#include <algorithm>

#include "ControlDeckCore/shared/DeckError.h"

namespace veltrane::deck {

void FakeVolumeAdapter::changed() const {
    if (auto callback = onChange_.wrappedValue()) callback();
}

double FakeVolumeAdapter::volume() const {
    std::lock_guard lock(mutex_);
    return volume_;
}

bool FakeVolumeAdapter::isMuted() const {
    std::lock_guard lock(mutex_);
    return isMuted_;
}

std::string FakeVolumeAdapter::outputId() const {
    std::lock_guard lock(mutex_);
    return outputId_;
}

void FakeVolumeAdapter::assignVolume(double level) {
    {
        std::lock_guard lock(mutex_);
        volume_ = level;
    }
    // Called outside the lock so the callback can read the getters.
    changed();
}

void FakeVolumeAdapter::assignMuted(bool muted) {
    {
        std::lock_guard lock(mutex_);
        isMuted_ = muted;
    }
    changed();
}

void FakeVolumeAdapter::setVolume(double level) {
    // Clamping comes first, so both the stored value and the unmute test see the clamped level.
    const double clamped = clampedLevel(level);
    assignVolume(clamped);
    // Each assignment calls onChange. setVolume(0.5) therefore fires it twice, once for the volume
    // and once for the mute state, even when the output was already unmuted. setVolume(0) fires it
    // once and leaves the mute state as it was.
    if (clamped > 0) assignMuted(false);
}

std::vector<AudioOutput> FakeVolumeAdapter::outputs() {
    std::lock_guard lock(mutex_);
    return {
        {"speakers", "Mac Speakers", volume_, isMuted_, outputId_ == "speakers"},
        {"headphones", "Headphones", 0.35, false, outputId_ == "headphones"},
    };
}

void FakeVolumeAdapter::selectOutput(const std::string& id) {
    // An unknown id throws before anything changes, so no callback runs. Re-selecting the current
    // output still calls onChange.
    if (id != "speakers" && id != "headphones") throw DeckError::notFound();
    {
        std::lock_guard lock(mutex_);
        outputId_ = id;
    }
    changed();
}

void FakeVolumeAdapter::setVolume(double level, const std::optional<std::string>& deviceId) {
    // A missing or empty device id keeps the current output. A different id switches first, and if
    // that throws, the volume is left untouched.
    if (deviceId && !deviceId->empty() && *deviceId != outputId()) selectOutput(*deviceId);
    setVolume(level);
}

}  // namespace veltrane::deck
