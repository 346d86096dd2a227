/*
 * Keeps every live session in byId_ together with three indexes that must name the same sessions:
 * byHash_ maps a token hash to the byId_ iterator, idsByDevice_ lists each device's ids oldest
 * first, and idsByExpiry_ orders ids by steady deadline. insert() adds to all four. Every removal
 * except clear() goes through the private erase(Entry), which updates all four, so no index is
 * left pointing at a freed entry.
 */
#include "ControlDeckCore/server/pairing/SessionTable.h"

#include <algorithm>
#include <utility>

#include "ControlDeckCore/server/pairing/Token.h"

namespace veltrane::deck {

void SessionTable::insert(Session session, std::size_t perDevice) {
    // A limit of 0 is treated as 1 so the new session always stays. Example: with the limit 8 and
    // 8 stored, the oldest is erased, leaving 7, and the new one makes 8.
    const std::size_t keep = std::max<std::size_t>(perDevice, 1);
    // Looked up afresh each time: retiring a device's last session drops its list.
    for (;;) {
        auto ids = idsByDevice_.find(session.deviceId);
        if (ids == idsByDevice_.end() || ids->second.size() < keep) break;
        // An id at the front with no session behind it is just popped, so the loop still makes
        // progress.
        if (auto oldest = byId_.find(ids->second.front()); oldest != byId_.end())
            erase(oldest);
        else
            ids->second.pop_front();
    }
    idsByDevice_[session.deviceId].push_back(session.id);
    idsByExpiry_.emplace(session.deadline, session.id);
    std::string id = session.id;
    // Map iterators stay valid until their own element is erased, so byHash_ can hold this one.
    const Entry entry = byId_.insert_or_assign(std::move(id), std::move(session)).first;
    byHash_.insert_or_assign(entry->second.tokenHash, entry);
}

const Session* SessionTable::findByHash(const std::string& hash) const {
    auto found = byHash_.find(hash);
    if (found == byHash_.end()) return nullptr;
    // The bucket's string compare may stop early, but only on a hash: it says
    // nothing about the token. The stored hash is still compared in full.
    const Session& session = found->second->second;
    return Token::timingSafeEqual(session.tokenHash, hash) ? &session : nullptr;
}

void SessionTable::erase(Entry entry) {
    const Session& session = entry->second;
    // The indexes are cleaned first and byId_ last, because session refers into the entry that
    // byId_.erase destroys.
    byHash_.erase(session.tokenHash);
    if (auto ids = idsByDevice_.find(session.deviceId); ids != idsByDevice_.end()) {
        std::erase(ids->second, session.id);
        if (ids->second.empty()) idsByDevice_.erase(ids);
    }
    // Several sessions can share a deadline, so only the node with this id is removed.
    auto [first, last] = idsByExpiry_.equal_range(session.deadline);
    for (auto at = first; at != last; ++at)
        if (at->second == session.id) {
            idsByExpiry_.erase(at);
            break;
        }
    byId_.erase(entry);
}

void SessionTable::erase(const std::string& sessionId) {
    if (auto found = byId_.find(sessionId); found != byId_.end()) erase(found);
}

void SessionTable::eraseDevice(const std::string& deviceId) {
    auto ids = idsByDevice_.find(deviceId);
    if (ids == idsByDevice_.end()) return;
    // The list is copied because each erase shrinks it and drops it from idsByDevice_ once it is
    // empty, which would invalidate a reference.
    const std::deque<std::string> doomed = ids->second;
    for (const std::string& id : doomed) erase(id);
    idsByDevice_.erase(deviceId);
}

void SessionTable::eraseExpired(SteadyTime now) {
    while (!idsByExpiry_.empty() && idsByExpiry_.begin()->first < now) erase(std::string(idsByExpiry_.begin()->second));
}

void SessionTable::clear() {
    byHash_.clear();
    idsByDevice_.clear();
    idsByExpiry_.clear();
    byId_.clear();
}

}  // namespace veltrane::deck
