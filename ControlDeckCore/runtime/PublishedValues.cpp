/*
 * Refreshes, on the runtime queue, what other threads read. The name, server id, whether a pairing
 * code exists and the port are republished under the lock only when one of them differs from
 * last_, while stateIsBrief_ is stored again on every call.
 */
#include "ControlDeckCore/runtime/PublishedValues.h"

#include "ControlDeckCore/adapters/ClipboardAccessing.h"
#include "ControlDeckCore/data/DeckSettings.h"
#include "ControlDeckCore/server/pairing/PairingStore.h"

namespace veltrane::deck {

void PublishedValues::update(const DeckSettings& settings, const PairingStore& pairing,
                             const ClipboardAccessing& clipboard) {
    if (last_.name != settings.deviceName || last_.serverId != pairing.serverId() ||
        last_.pairingCode != pairing.pairingCode().has_value() || last_.settingsPort != settings.port) {
        last_ = Published{settings.deviceName, pairing.serverId(), pairing.pairingCode().has_value(), settings.port};
        shared_.setWrappedValue(last_);
    }
    stateIsBrief_.store(!settings.clipboardEnabled || clipboard.readsAtOnce(), std::memory_order_relaxed);
}

}  // namespace veltrane::deck
