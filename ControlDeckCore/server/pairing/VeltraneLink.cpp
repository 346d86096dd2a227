/*
 * Links the Control Deck to the streaming sender through one JSON file. issue() draws a one-time
 * code for a paired, unrevoked device, keeps only its SHA-256 hash in a ticket expiring 45 s
 * later, and calls persist(). persist() drops expired and orphaned tickets and rewrites the file
 * with the unrevoked device ids and the remaining tickets. Grants::encode and Grants::parse
 * convert the file's content, and parse accepts nothing partial. The port, ready flag and error
 * set by the application share the same recursive mutex, which lets issue() call persist() while
 * holding it.
 */
#include "ControlDeckCore/server/pairing/VeltraneLink.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "ControlDeckCore/server/pairing/Token.h"
#include "ControlDeckCore/shared/DeckError.h"
#include "platform/system/PrivateFile.h"
#include "platform/system/TrustedFolder.h"

namespace veltrane::deck {

namespace {

std::optional<std::string> textMember(const Json& object, std::string_view key) {
    const Json* value = JSON::member(object, key);
    // A missing or non-string member gives nullopt, which makes the caller reject the whole
    // ticket.
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<VeltraneLink::Ticket> ticketFromJson(const Json& object) {
    auto hash = textMember(object, "hash");
    auto deviceId = textMember(object, "deviceId");
    auto remoteHost = textMember(object, "remoteHost");
    const Json* expires = JSON::member(object, "expires");
    // Any JSON number is accepted for expires, integers included, and read as a double.
    if (!hash || !deviceId || !remoteHost || !expires || !expires->is_number()) return std::nullopt;
    // A number too large for a double reads as infinity, which no JSON text holds.
    const double seconds = expires->get<double>();
    if (!std::isfinite(seconds)) return std::nullopt;
    return VeltraneLink::Ticket{std::move(*hash), std::move(*deviceId), std::move(*remoteHost), seconds};
}

}  // namespace

std::string VeltraneLink::Grants::encode() const {
    Json list = Json::array();
    for (const auto& t : tickets)
        list.push_back(Json{{"hash", t.hash}, {"deviceId", t.deviceId}, {"remoteHost", t.remoteHost}, {"expires", t.expires}});
    return JSON::text(Json{{"devices", devices}, {"tickets", std::move(list)}});
}

std::optional<VeltraneLink::Grants> VeltraneLink::Grants::parse(std::string_view text) {
    auto json = JSON::parse(text);
    if (!json || !json->is_object()) return std::nullopt;
    const Json* devices = JSON::member(*json, "devices");
    const Json* tickets = JSON::member(*json, "tickets");
    if (!devices || !devices->is_array() || !tickets || !tickets->is_array()) return std::nullopt;
    Grants grants;
    for (const Json& id : *devices) {
        // One bad entry rejects the whole file rather than being skipped.
        if (!id.is_string()) return std::nullopt;
        grants.devices.push_back(id.get<std::string>());
    }
    for (const Json& object : *tickets) {
        auto ticket = ticketFromJson(object);
        if (!ticket) return std::nullopt;
        grants.tickets.push_back(std::move(*ticket));
    }
    return grants;
}

VeltraneLink::VeltraneLink(std::filesystem::path dataDirectory, DeckClock clock, CodeSource codes)
    : folder_(dataDirectory.empty() ? dataDirectory : dataDirectory / kFolderName),
      shownFile_(sys::shownPath(std::move(dataDirectory) / kFolderName / kFileName)),
      clock_(std::move(clock)),
      codes_(codes ? std::move(codes) : CodeSource(&Token::pairingCode)) {
    // A failure here shows up as an error of the first write.
    if (!folder_.empty()) (void)sys::makePrivateDirectory(folder_);
}

std::uint16_t VeltraneLink::port() const {
    std::lock_guard guard(lock_);
    return port_;
}

bool VeltraneLink::ready() const {
    std::lock_guard guard(lock_);
    return ready_;
}

std::optional<std::string> VeltraneLink::error() const {
    std::lock_guard guard(lock_);
    return error_;
}

void VeltraneLink::setState(std::uint16_t port, bool ready, std::optional<std::string> error) {
    std::lock_guard guard(lock_);
    port_ = port;
    ready_ = ready;
    error_ = std::move(error);
}

std::vector<VeltraneLink::Ticket> VeltraneLink::tickets() const {
    std::lock_guard guard(lock_);
    return tickets_;
}

// Seconds since 1970 as a double, the unit of Ticket::expires.
double VeltraneLink::nowSeconds() const { return secondsSince1970(clock_()); }

void VeltraneLink::persist(const std::vector<PairedDevice>& devices) {
    std::lock_guard guard(lock_);
    Grants grants;
    for (const auto& device : devices)
        if (!device.revoked) grants.devices.push_back(device.id);

    const double now = nowSeconds();
    std::erase_if(tickets_, [&](const Ticket& t) {
        // A ticket is dropped at or past its expiry: one expiring at 1000.0 is already gone when
        // now is 1000.0. Tickets of devices not in the list are dropped too.
        return !(t.expires > now) ||
               std::find(grants.devices.begin(), grants.devices.end(), t.deviceId) == grants.devices.end();
    });
    // The pruning is kept in memory even when the write below throws.
    grants.tickets = tickets_;

    // No data folder (it was refused): nothing is made in the current one instead.
    if (folder_.empty())
        throw std::system_error(std::make_error_code(std::errc::operation_not_permitted),
                                "cannot write " + shownFile_.string() + ": there is no data folder");
    // writePrivateFile reports failure as a non-zero error code, which is turned into an exception
    // naming the shown path.
    if (auto ec = sys::writePrivateFile(folder_, kFileName, grants.encode()))
        throw std::system_error(ec, "cannot write " + shownFile_.string());
}

std::string VeltraneLink::issue(const std::string& deviceId, const std::string& host,
                                const std::vector<PairedDevice>& devices) {
    std::lock_guard guard(lock_);
    const bool allowed = std::any_of(devices.begin(), devices.end(), [&deviceId](const PairedDevice& d) {
        return d.id == deviceId && !d.revoked;
    });
    // The check runs before anything changes, so a refused issue leaves the tickets as they were.
    if (!allowed) throw DeckError::revoked();

    const double now = nowSeconds();
    // The device's earlier ticket is replaced, and expired tickets of every device go at the same
    // time.
    std::erase_if(tickets_, [&](const Ticket& t) { return t.deviceId == deviceId || !(t.expires > now); });

    // Two live tickets never share a code, so a code names one device.
    std::string code;
    std::string hash;
    // Codes are redrawn while their hash matches a live ticket; since equal codes give equal
    // hashes, this keeps each live code unique.
    do {
        code = codes_();
        hash = Token::sha256(code);
    } while (std::any_of(tickets_.begin(), tickets_.end(), [&hash](const Ticket& t) { return t.hash == hash; }));

    tickets_.push_back(Ticket{hash, deviceId, host, now + kTicketLifetime});
    // The lock is already held here; the recursive mutex lets persist() take it again. If
    // persist() throws, the new ticket stays in memory and no code is returned.
    persist(devices);
    return code;
}

}  // namespace veltrane::deck
