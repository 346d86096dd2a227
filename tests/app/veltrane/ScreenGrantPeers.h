#pragma once
// The peers the screen-recording grant is read from, for window tests in
// process: an Xvfb display and a private PulseAudio server, with
// PULSE_SERVER pointing at it (DISPLAY is set by the display).

#include <stdlib.h>

#include <memory>
#include <string>

#include "tests/support/XvfbServer.h"
#include "tools/pulse/PrivatePulseServer.h"

namespace veltrane::testing {

class ScreenGrantPeers {
public:
    // Empty once both run, else what failed.
    std::string start() {
        std::string error;
        display_ = XvfbDisplay::start(640, 480, error);
        if (!display_) return "Xvfb: " + error;
        pulse_ = std::make_unique<PrivatePulseServer>();
        if (!pulse_->running()) return "PulseAudio: " + pulse_->failure();
        ::setenv("PULSE_SERVER", pulse_->address().c_str(), 1);
        return {};
    }
    void stop() {
        pulse_.reset();
        display_.reset();
    }
    PrivatePulseServer& pulse() { return *pulse_; }

private:
    std::unique_ptr<XvfbDisplay> display_;
    std::unique_ptr<PrivatePulseServer> pulse_;
};

}  // namespace veltrane::testing
