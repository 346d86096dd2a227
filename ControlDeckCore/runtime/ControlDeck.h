#pragma once
// The Control Deck as the desktop application sees it: create, start, stop,
// pairing, devices, settings and the two callbacks it answers. The runtime's
// routes, commands and adapters stay behind this face, so they can be
// reworked without touching the application.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ControlDeckCore/data/DeckSettings.h"
#include "ControlDeckCore/runtime/RuntimeOptions.h"
#include "ControlDeckCore/server/pairing/PairedDevice.h"
#include "ControlDeckCore/server/pairing/PairingRecords.h"
#include "ControlDeckCore/shared/DeckError.h"

namespace veltrane::deck {

class DeckRuntime;

class ControlDeck {
public:
    // How long a shut-down waits for adapters that their own queues still hold.
    static constexpr std::chrono::seconds kAdapterRelease{5};

    // Open descriptors a host process should allow for the server's whole
    // connection and WebSocket caps.
    static std::size_t descriptorsWanted();

    // The host adapter set, or the Fake one when the options ask for it.
    // Never fails; nothing listens until start().
    static std::unique_ptr<ControlDeck> create(RuntimeOptions options);
    // Stops the runtime and waits (see release) before returning.
    ~ControlDeck();
    ControlDeck(const ControlDeck&) = delete;
    ControlDeck& operator=(const ControlDeck&) = delete;

    // Throws a DeckError whose message() is for the user (an occupied port
    // says so), or another exception for an unusable data directory.
    void start();
    bool isListening() const;
    // Whether start() found the options' dashboard folder; without it "/"
    // is the built-in page.
    bool servesStaticFolder() const;
    std::uint16_t port() const;

    // Both are called on the main queue, never during the call that sets them.
    void setOnPairingRequest(std::function<void(const PairingRequest&)> callback);
    void setOnMirroringRequest(std::function<void()> callback);

    void setMirroringState(std::uint16_t port, bool ready, std::optional<std::string> error);
    // The stream-grants file the streaming sender reads.
    std::filesystem::path mirroringTicketsURL() const;
    PairingOffer beginPairing();
    // "http://127.0.0.1:<port>/" first, then one for each network address.
    std::vector<std::string> dashboardURLs() const;
    // Revoked ones included.
    std::vector<PairedDevice> devices() const;
    // The request as the store holds it after the answer: one that was no
    // longer pending comes back unchanged (denied stays denied).
    PairingRequest approvePairing(const std::string& id);
    void denyPairing(const std::string& id);
    // Forgets every device and request and closes every WebSocket with 4001.
    void forgetAllDevices();
    DeckSettings settings() const;
    // Stores and writes settings.json; throws when the file cannot be written.
    void updateSettings(DeckSettings settings);

    // Stops `runtime`, drops it and waits up to kAdapterRelease until every
    // adapter is gone too: work still running on an adapter's own queue holds
    // it, and it must not end there after exit has freed the D-Bus and X
    // libraries under it.
    static void release(std::shared_ptr<DeckRuntime>&& runtime);

private:
    explicit ControlDeck(std::shared_ptr<DeckRuntime> runtime);
    std::shared_ptr<DeckRuntime> runtime_;
};

}  // namespace veltrane::deck
