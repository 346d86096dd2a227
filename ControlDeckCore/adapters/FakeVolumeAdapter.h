#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "ControlDeckCore/adapters/VolumeControlling.h"
#include "ControlDeckCore/shared/LockedValue.h"

namespace veltrane::deck {

// An in-memory volume model with two outputs, "speakers" (showing `volume`
// and `isMuted`) and "headphones" (always 0.35, not muted). Every assignment
// of the volume or mute state calls onChange once, synchronously. Safe from
// any thread, as the runtime changes the volume off its own queue while
// reading it there.
class FakeVolumeAdapter : public VolumeControlling {
public:
    double volume() const override;
    bool isMuted() const override;
    std::function<void()> onChange() const override { return onChange_.wrappedValue(); }
    void setOnChange(std::function<void()> callback) override { onChange_.setWrappedValue(std::move(callback)); }

    void setVolume(double level) override;  // clamps; a level above 0 unmutes
    void setMuted(bool muted) override { assignMuted(muted); }
    std::vector<AudioOutput> outputs() override;
    void selectOutput(const std::string& id) override;
    void setVolume(double level, const std::optional<std::string>& deviceId) override;

    // Plain assignments of the two fields (no clamping, no unmuting).
    void assignVolume(double level);
    void assignMuted(bool muted);

    std::string outputId() const;

private:
    void changed() const;

    mutable std::mutex mutex_;
    double volume_ = 0.72;        // under mutex_
    bool isMuted_ = false;        // under mutex_
    std::string outputId_ = "speakers";  // under mutex_
    LockedValue<std::function<void()>> onChange_;
};

}  // namespace veltrane::deck
