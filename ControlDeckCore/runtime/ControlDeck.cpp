/*
 * Forwards the desktop application's calls to a shared DeckRuntime and takes care of shutting it
 * down. create builds the runtime from the options. The destructor moves the runtime into release,
 * which stops it, takes weak handles to its thirteen adapters, drops its own reference and waits
 * until each handle expires or a deadline passes. Every other method is a one-line forward to
 * runtime_.
 */
#include "ControlDeckCore/runtime/ControlDeck.h"

#include <thread>

#include "ControlDeckCore/runtime/DeckRuntime.h"

namespace veltrane::deck {

std::size_t ControlDeck::descriptorsWanted() {
    // Adds up the caps of a default-constructed HTTPServerOptions plus the server's reserve, so it
    // gives the same answer whatever options create is given.
    return HTTPServerOptions{}.maxConnections + HTTPServerOptions{}.maxWebSockets + HTTPServer::kDescriptorReserve;
}

std::unique_ptr<ControlDeck> ControlDeck::create(RuntimeOptions options) {
    return std::unique_ptr<ControlDeck>(new ControlDeck(DeckRuntime::create(std::move(options))));
}

ControlDeck::ControlDeck(std::shared_ptr<DeckRuntime> runtime) : runtime_(std::move(runtime)) {}

ControlDeck::~ControlDeck() { release(std::move(runtime_)); }

void ControlDeck::release(std::shared_ptr<DeckRuntime>&& runtime) {
    // A moved-from or null runtime returns at once, so a second release does nothing.
    if (!runtime) return;
    runtime->stop();
    const AdapterSet& set = runtime->adapters();
    // The handles are weak, so they hold none of the adapters alive. They are taken before the
    // reset because the adapter set cannot be reached once the runtime is gone.
    const std::vector<std::weak_ptr<const void>> handles = {
        set.volume,    set.media,     set.apps,  set.system,   set.network,    set.screenshot, set.lock,
        set.clipboard, set.shortcuts, set.links, set.notifier, set.brightness, set.files};
    // Other holders, such as work queued on an adapter's own queue, may still keep adapters alive
    // after this reset.
    runtime.reset();
    // One deadline covers all the handles, so the whole wait lasts at most about 5 s rather than 5
    // s per adapter. Each handle is checked every 1 ms. At the deadline the loop stops quietly,
    // whether or not every handle has expired.
    const auto deadline = std::chrono::steady_clock::now() + kAdapterRelease;
    for (const auto& handle : handles)
        while (!handle.expired() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void ControlDeck::start() { runtime_->start(); }
bool ControlDeck::isListening() const { return runtime_->isListening(); }
bool ControlDeck::servesStaticFolder() const { return runtime_->servesStaticFolder(); }
std::uint16_t ControlDeck::port() const { return runtime_->port(); }

void ControlDeck::setOnPairingRequest(std::function<void(const PairingRequest&)> callback) {
    runtime_->setOnPairingRequest(std::move(callback));
}
void ControlDeck::setOnMirroringRequest(std::function<void()> callback) {
    runtime_->setOnMirroringRequest(std::move(callback));
}

std::filesystem::path ControlDeck::mirroringTicketsURL() const { return runtime_->mirroringTicketsURL(); }

void ControlDeck::setMirroringState(std::uint16_t port, bool ready, std::optional<std::string> error) {
    runtime_->setMirroringState(port, ready, std::move(error));
}
PairingOffer ControlDeck::beginPairing() { return runtime_->beginPairing(); }
std::vector<std::string> ControlDeck::dashboardURLs() const { return runtime_->dashboardURLs(); }
std::vector<PairedDevice> ControlDeck::devices() const { return runtime_->devices(); }
PairingRequest ControlDeck::approvePairing(const std::string& id) { return runtime_->approvePairing(id); }
void ControlDeck::denyPairing(const std::string& id) { runtime_->denyPairing(id); }
void ControlDeck::forgetAllDevices() { runtime_->forgetAllDevices(); }
DeckSettings ControlDeck::settings() const { return runtime_->settings(); }
void ControlDeck::updateSettings(DeckSettings settings) { runtime_->updateSettings(std::move(settings)); }

}  // namespace veltrane::deck
