// The runtime's WebSocket roster: entries, trust and broadcasts.

#include "ControlDeckCore/runtime/SocketRoster.h"

#include <algorithm>
#include <utility>

namespace veltrane::deck {

SocketRoster::WSClient* SocketRoster::find(const WebSocket* id) {
    auto it = clients_.find(id);
    return it == clients_.end() ? nullptr : &it->second;
}

// Whether the device arrived is decided before the entry is written, so it is true only when the
// device had no authenticated socket yet. A socket already waiting from admitWaiting has its entry
// overwritten in place and gets a new admission number.
bool SocketRoster::admit(const std::shared_ptr<WebSocket>& socket, std::string deviceId) {
    const bool arrived = !connected(deviceId);
    WSClient& client = clients_[socket.get()];
    client = WSClient{socket, std::move(deviceId), true, std::nullopt, std::nullopt, nextAdmitted_++};
    keepDeviceBound(client.deviceId);
    return arrived;
}

// Closes the earliest admitted of the device's authenticated sockets beyond kMaxSocketsPerDevice.
// Map iterators survive the erasure of other elements, so the collected ones stay usable. Example:
// two over the limit gives excess 2, nth_element puts the two smallest admission numbers in front,
// and both are closed; the socket just admitted has the highest number and is never among them.
void SocketRoster::keepDeviceBound(const std::string& deviceId) {
    std::vector<std::map<const WebSocket*, WSClient>::iterator> held;
    for (auto it = clients_.begin(); it != clients_.end(); ++it)
        if (it->second.sessionAuthed && it->second.deviceId == deviceId) held.push_back(it);
    if (held.size() <= kMaxSocketsPerDevice) return;
    const auto excess = static_cast<std::ptrdiff_t>(held.size() - kMaxSocketsPerDevice);
    std::nth_element(held.begin(), held.begin() + excess - 1, held.end(),
                     [](const auto& a, const auto& b) { return a->second.admitted < b->second.admitted; });
    for (auto it = held.begin(); it != held.begin() + excess; ++it) {
        // Out of the roster first: its close callback then finds nothing to remove.
        std::shared_ptr<WebSocket> oldest = std::move((*it)->second.ws);
        // The moved-out pointer keeps the socket alive after its entry is destroyed, so close()
        // still has an object to act on.
        clients_.erase(*it);
        oldest->close(kCloseSuperseded, kSupersededReason);
    }
}

// Counts every unauthenticated entry; once the limit is reached, the new socket is closed with the
// try-again code and not entered, and with a limit of zero no socket can wait.
bool SocketRoster::admitWaiting(const std::shared_ptr<WebSocket>& socket) {
    const auto waiting =
        std::count_if(clients_.begin(), clients_.end(), [](const auto& entry) { return !entry.second.sessionAuthed; });
    if (static_cast<std::size_t>(waiting) >= limits_.maxWaiting) {
        socket->close(kCloseTryAgainLater);
        return false;
    }
    clients_[socket.get()] = WSClient{socket, "", false, std::nullopt, std::nullopt, nextAdmitted_++};
    return true;
}

// Entries are keyed by raw address, so the stored shared_ptr must also be this socket. Returns
// true only when an authenticated socket leaves and its device has no other, meaning the device
// has gone.
bool SocketRoster::remove(const std::shared_ptr<WebSocket>& socket) {
    auto it = clients_.find(socket.get());
    if (it == clients_.end() || it->second.ws != socket) return false;
    const bool authed = it->second.sessionAuthed;
    const std::string deviceId = std::move(it->second.deviceId);
    clients_.erase(it);
    return authed && !connected(deviceId);
}

void SocketRoster::expire(const std::shared_ptr<WebSocket>& socket) {
    auto it = clients_.find(socket.get());
    // A socket that authenticated during its grace is left alone.
    if (it == clients_.end() || it->second.ws != socket || it->second.sessionAuthed) return;
    clients_.erase(it);
    socket->close(kClosePolicy);
}

void SocketRoster::closeAll(std::uint16_t code) {
    for (auto& [key, client] : clients_) client.ws->close(code);
    clients_.clear();
}

void SocketRoster::dropDevice(const std::string& deviceId, std::uint16_t code) {
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (it->second.deviceId == deviceId) {
            it->second.ws->close(code);
            it = clients_.erase(it);
        } else {
            ++it;
        }
    }
}

bool SocketRoster::connected(const std::string& deviceId) const {
    return std::any_of(clients_.begin(), clients_.end(), [&](const auto& entry) {
        return entry.second.sessionAuthed && entry.second.deviceId == deviceId;
    });
}

bool SocketRoster::hasAuthenticated() const {
    return std::any_of(clients_.begin(), clients_.end(), [](const auto& entry) { return entry.second.sessionAuthed; });
}

std::set<std::string> SocketRoster::connectedDeviceIds() const {
    std::set<std::string> ids;
    for (const auto& [key, client] : clients_)
        if (client.sessionAuthed) ids.insert(client.deviceId);
    return ids;
}

// The views point into the entries' device ids and hold only while the roster is unchanged; a
// device with two sockets is listed twice, unlike in connectedDeviceIds.
std::vector<std::string_view> SocketRoster::connectedSorted() const {
    std::vector<std::string_view> connected;
    connected.reserve(clients_.size());
    for (const auto& [key, client] : clients_)
        if (client.sessionAuthed) connected.push_back(client.deviceId);
    std::sort(connected.begin(), connected.end());
    return connected;
}

void SocketRoster::broadcastText(std::string_view message, bool spread) const {
    std::vector<std::shared_ptr<WebSocket>> sockets;
    sockets.reserve(clients_.size());
    for (const auto& [key, client] : clients_)
        if (client.sessionAuthed) sockets.push_back(client.ws);
    if (sockets.empty()) return;
    WebSocket::broadcast(sockets, message, spread ? WebSocket::kBroadcastSlice : WebSocket::kFrequentEventSlice);
}

// The fingerprint is recorded so later broadcasts can skip this socket while its state stays
// covered.
void SocketRoster::sendState(const WebSocket* id, const StateMessage& message) {
    WSClient* client = find(id);
    if (client == nullptr) return;
    client->lastState = message.fingerprint;
    client->ws->send(message.text);
}

// Unforced pushes skip a socket whose last state already covers this one; every socket sent to has
// its fingerprint updated first.
void SocketRoster::broadcastState(const StateMessage& message, StatePushes::Push push) {
    std::vector<std::shared_ptr<WebSocket>> sockets;
    sockets.reserve(clients_.size());
    for (auto& [key, client] : clients_) {
        if (!client.sessionAuthed) continue;
        if (!push.forced && client.lastState && client.lastState->covers(message.fingerprint, push.statistics))
            continue;
        client.lastState = message.fingerprint;
        sockets.push_back(client.ws);
    }
    WebSocket::broadcast(sockets, message.text,
                         push.spread ? WebSocket::kBroadcastSlice : WebSocket::kFrequentEventSlice);
}

}  // namespace veltrane::deck
