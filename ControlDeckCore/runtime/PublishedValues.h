#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "ControlDeckCore/shared/LockedValue.h"

namespace veltrane::deck {

struct DeckSettings;
class PairingStore;
class ClipboardAccessing;

// What threads other than the runtime queue may read: the health check,
// OPTIONS, the port, whether the state is brief and whether the server
// listens. Part of the runtime: update() runs on its queue at the end of
// each piece of work; the readers run anywhere.
class PublishedValues {
public:
    struct Published {
        std::string name;
        std::string serverId;
        bool pairingCode = false;
        std::uint16_t settingsPort = 0;
    };

    void update(const DeckSettings& settings, const PairingStore& pairing, const ClipboardAccessing& clipboard);

    // What `reader` makes of the published values, under their lock.
    template <class F>
    auto read(F&& reader) const {
        return shared_.read(std::forward<F>(reader));
    }
    std::uint16_t settingsPort() const { return shared_.wrappedValue().settingsPort; }
    // The state can be built without waiting on another program (the
    // clipboard is off, or read from memory).
    bool stateIsBrief() const { return stateIsBrief_.load(std::memory_order_relaxed); }
    bool listening() const { return listening_.load(); }
    // Set by the thread that starts and stops the runtime.
    void setListening(bool listening) { listening_ = listening; }

private:
    LockedValue<Published> shared_;
    // What was last published, kept on the queue: most work changes none of
    // it, and is then spared the readers' lock and the copies.
    Published last_;
    std::atomic<bool> stateIsBrief_{false};
    std::atomic<bool> listening_{false};
};

}  // namespace veltrane::deck
