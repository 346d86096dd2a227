#pragma once
// One streaming run, shared by the delegate's files: its owner's constructor
// and destructor need the whole type.

#include <signal.h>

#include <cstddef>
#include <memory>

#include "app/system/SenderLines.h"
#include "app/veltrane/AppDelegate.h"
#include "app/veltrane/WatchedChild.h"
#include "platform/process/ChildProcess.h"

namespace veltrane::app {

// One streaming run: the watched process, the decoder carrying a cut
// character between reads, and the stop timers. Main thread only.
struct AppDelegate::SenderRun {
    static constexpr std::size_t kTermTimer = 0, kKillTimer = 1;
    std::unique_ptr<WatchedChild> watched;
    SenderTextDecoder decoder;

    process::ChildProcess& child() const { return watched->child(); }
    ~SenderRun() {
        // The delegate goes while the sender runs: it must not stay behind.
        if (watched && child().isRunning()) child().sendSignal(SIGTERM);
    }
};

}  // namespace veltrane::app
