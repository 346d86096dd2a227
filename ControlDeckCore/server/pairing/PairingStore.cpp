/*
 * Keeps the pairing trust state in memory. beginPairing sets a code, with a wall-clock date to
 * show and a steady deadline that decides expiry. requestPairing checks digits against that code
 * and records a pending request. Approval, by approve() or at once when autoApprove_ is set,
 * issues a device whose random token is stored only as its SHA-256 hash, then clears the code. The
 * tablet collects the plain token once through takeDeviceToken, trades it in createSession for a
 * session token, and presents that to authenticate on each request.
 */
#include "ControlDeckCore/server/pairing/PairingStore.h"

#include <algorithm>
#include <iterator>

#include "ControlDeckCore/shared/DeckError.h"
#include "ControlDeckCore/server/pairing/Token.h"
#include "platform/system/UUID.h"
#include "platform/text/UnicodeText.h"

namespace veltrane::deck {

PairingStore::PairingStore(std::string serverId, bool autoApprove, DeckClock clock, SteadyClock steadyClock)
    : serverId_(std::move(serverId)),
      autoApprove_(autoApprove),
      clock_(std::move(clock)),
      steadyClock_(std::move(steadyClock)) {}

std::vector<PairedDevice> PairingStore::allDevices() const {
    std::vector<PairedDevice> list;
    list.reserve(devices_.size());
    // Each device is copied out in the map's key order, that is by id string.
    for (const auto& [id, device] : devices_) list.push_back(device);
    return list;
}

void PairingStore::insertDevice(PairedDevice device) {
    std::string id = device.id;
    // The id is copied before the device is moved, because the order in which the two arguments
    // are evaluated is unspecified; an existing device with the same id is replaced.
    devices_.insert_or_assign(std::move(id), std::move(device));
}

PairingStore::CodeOffer PairingStore::beginPairing() {
    std::string code = Token::pairingCode();
    Date expires = clock_() + kCodeLifetime;
    // Requests belong to the code they were made with, so a new code drops them all, including any
    // approved token not yet collected; the devices already issued stay in devices_.
    requests_.clear();
    pairingCode_ = code;
    pairingExpires_ = expires;
    pairingDeadline_ = steadyClock_() + kCodeLifetime;
    return {std::move(code), expires};
}

PairingRequest PairingStore::requestPairing(std::string_view code, const std::string& deviceName,
                                            const std::string& deviceKind) {
    // Any script's digits are kept (and then fail to match), so only spaces,
    // dashes and the like are forgiven.
    const std::string digits = text::numericCharacters(code);
    const Date now = clock_();
    // The missing and expired cases are checked before the digits. The comparison is strict: with
    // a deadline of t+300 s, a request arriving at exactly t+300 s is refused as expired.
    if (!pairingCode_ || !pairingDeadline_ || !(steadyClock_() < *pairingDeadline_))
        throw DeckError::invalidState(kCodeExpiredMessage);
    if (digits != *pairingCode_) throw DeckError::invalidState(kCodeIncorrectMessage);

    // requests_ holds only requests made since the last beginPairing, so a retry while one is
    // pending gets that request back and its new name and kind are ignored. A denied request does
    // not match, so after deny() the same code can open a fresh request.
    for (const auto& [id, request] : requests_)
        if (request.code == digits && request.status == PairingRequest::kPending) return request;

    PairingRequest request;
    request.id = sys::uuidString();
    request.code = digits;
    request.deviceName = deviceName.empty() ? "Tablet" : deviceName;
    request.deviceKind = deviceKind.empty() ? "unknown" : deviceKind;
    request.createdAt = now;
    request.status = PairingRequest::kPending;
    // Approval happens before the request is stored, so the returned copy already carries deviceId
    // and the plain token, and the code is already cleared.
    if (autoApprove_) approveInPlace(request);
    requests_.emplace(request.id, request);
    return request;
}

void PairingStore::approveInPlace(PairingRequest& request) {
    auto issued = issueDevice(request.deviceName, request.deviceKind);
    request.status = PairingRequest::kApproved;
    request.deviceId = std::move(issued.id);
    request.deviceToken = std::move(issued.token);
    // With the code gone, requestPairing refuses every further request until beginPairing runs
    // again.
    pairingCode_.reset();
    pairingExpires_.reset();
    pairingDeadline_.reset();
}

PairingRequest PairingStore::approve(const std::string& id) {
    auto found = requests_.find(id);
    if (found == requests_.end()) throw DeckError::notFound();
    // Only a pending request is approved; an approved or denied one is returned as stored,
    // possibly with its token already taken.
    if (found->second.status != PairingRequest::kPending) return found->second;
    // The stored request is written back only after approveInPlace returns, so an exception thrown
    // inside it leaves the stored request pending.
    PairingRequest updated = found->second;
    approveInPlace(updated);
    found->second = updated;
    return updated;
}

void PairingStore::deny(const std::string& id) {
    auto found = requests_.find(id);
    if (found == requests_.end()) throw DeckError::notFound();
    // Any status becomes denied, including approved; the uncollected token is dropped, but a
    // device already issued stays in devices_.
    found->second.status = PairingRequest::kDenied;
    found->second.deviceToken.reset();
}

PairingStore::IssuedDevice PairingStore::issueDevice(const std::string& name, const std::string& kind) {
    // The plain token leaves the store only in the returned IssuedDevice; devices_ keeps its hash.
    std::string token = Token::random(kTokenBytes);
    const Date now = clock_();
    PairedDevice device;
    device.id = sys::uuidString();
    device.name = name;
    device.kind = kind;
    device.tokenHash = Token::sha256(token);
    device.createdAt = now;
    device.lastSeen = now;
    std::string id = device.id;
    devices_.emplace(id, std::move(device));
    return {std::move(id), std::move(token)};
}

std::optional<std::string> PairingStore::takeDeviceToken(const std::string& requestId) {
    auto found = requests_.find(requestId);
    // An empty token counts as absent.
    if (found == requests_.end() || !found->second.deviceToken || found->second.deviceToken->empty())
        return std::nullopt;
    std::optional<std::string> token = std::move(found->second.deviceToken);
    // Moving out of the optional leaves it engaged with an empty string, so it is reset to make
    // every later call return nullopt.
    found->second.deviceToken.reset();
    return token;
}

PairingStore::NewSession PairingStore::createSession(const std::string& deviceId, const std::string& deviceToken) {
    auto found = devices_.find(deviceId);
    if (found == devices_.end()) throw DeckError::unauthorized();
    PairedDevice& device = found->second;
    // The revoked check comes before the token check, so a revoked device gets revoked() whatever
    // token it sends; an unknown id and a wrong token both give unauthorized().
    if (device.revoked) throw DeckError::revoked();
    if (!Token::timingSafeEqual(device.tokenHash, Token::sha256(deviceToken))) throw DeckError::unauthorized();

    std::string token = Token::random(kTokenBytes);
    const Date now = clock_();
    const SteadyTime ticks = steadyClock_();
    // Sessions that were never presented again would otherwise pile up for
    // ever.
    sessions_.eraseExpired(ticks);

    Session session;
    session.id = sys::uuidString();
    session.tokenHash = Token::sha256(token);
    session.deviceId = deviceId;
    session.createdAt = now;
    session.expiresAt = now + kSessionLifetime;
    // The wall-clock expiresAt is only reported; expiry is decided by the steady deadline, which a
    // change of the system clock cannot move.
    session.deadline = ticks + kSessionLifetime;
    const Date expiresAt = session.expiresAt;
    // insert() also retires this device's oldest sessions beyond SessionTable::kPerDevice.
    sessions_.insert(std::move(session));
    device.lastSeen = now;
    return {std::move(token), expiresAt};
}

AuthContext PairingStore::authenticate(const std::optional<std::string>& bearer) {
    if (!bearer || bearer->empty()) throw DeckError::unauthorized();
    const Session* session = sessions_.findByHash(Token::sha256(*bearer));
    if (!session) throw DeckError::unauthorized();

    // The session stays valid at exactly its deadline, the same boundary eraseExpired uses.
    if (session->deadline < steadyClock_()) {
        // The id is copied first because session points into the table, and erase destroys that
        // entry while the id is still in use.
        sessions_.erase(std::string(session->id));
        throw DeckError::unauthorized();
    }
    auto device = devices_.find(session->deviceId);
    // A session whose device is missing is refused but not erased.
    if (device == devices_.end()) throw DeckError::unauthorized();
    if (device->second.revoked) throw DeckError::revoked();
    device->second.lastSeen = clock_();
    return {device->first, session->id, device->second.name};
}

void PairingStore::revoke(const std::string& deviceId) {
    // An unknown device is not an error; its sessions are still erased. Pairing requests are not
    // touched.
    if (auto found = devices_.find(deviceId); found != devices_.end()) found->second.revoked = true;
    sessions_.eraseDevice(deviceId);
}

void PairingStore::rename(const std::string& deviceId, const std::string& name) {
    auto found = devices_.find(deviceId);
    if (found == devices_.end()) throw DeckError::notFound();
    found->second.name = name;
}

void PairingStore::forgetAll() {
    devices_.clear();
    sessions_.clear();
    requests_.clear();
    // requestPairing refuses while pairingCode_ is empty, so this alone ends the current code;
    // serverId_ is kept.
    pairingCode_.reset();
}

Json PairingStore::publicDevices(const std::set<std::string>& connected) const {
    JSONWriter writer;
    writePublicDevices(writer, [&connected](const std::string& id) { return connected.contains(id); });
    return std::move(writer).json();
}

void PairingStore::writePublicDevices(JSONWriter& writer,
                                      const std::function<bool(const std::string&)>& connected) const {
    // Pointers avoid copying devices; they stay valid because nothing changes devices_ during this
    // const call.
    std::vector<const PairedDevice*> list;
    list.reserve(devices_.size());
    for (const auto& [id, device] : devices_) list.push_back(&device);
    // Latest seen first; devices seen at once keep their order by id, as the
    // map holds them (a plain sort with that tie-break needs no buffer).
    std::sort(list.begin(), list.end(), [](const PairedDevice* a, const PairedDevice* b) {
        // Example: devices seen at the same moment with ids "a1" and "b2" come out "a1" first, and
        // a device seen later precedes both.
        return a->lastSeen != b->lastSeen ? a->lastSeen > b->lastSeen : a->id < b->id;
    });
    writer.beginArray();
    for (const PairedDevice* device : list) {
        writer.beginObject();
        // A revoked device is never reported connected, whatever the predicate says. The members
        // are written in alphabetical key order.
        writer.member("connected", !device->revoked && connected(device->id));
        writer.member("createdAt", iso8601::formatInPlace(device->createdAt).view());
        writer.member("id", device->id);
        writer.member("kind", device->kind);
        writer.member("lastSeen", iso8601::formatInPlace(device->lastSeen).view());
        writer.member("name", device->name);
        writer.member("revoked", device->revoked);
        writer.endObject();
    }
    writer.endArray();
}

}  // namespace veltrane::deck
