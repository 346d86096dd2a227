#include "ControlDeckCore/server/pairing/SessionTable.h"

#include <algorithm>
#include <utility>

#include "ControlDeckCore/server/pairing/Token.h"

namespace veltrane::deck {

void SessionTable::insert(Session session, std::size_t perDevice) {
    std::deque<std::string>& ids = idsByDevice_[session.deviceId];
    while (!ids.empty() && ids.size() >= std::max<std::size_t>(perDevice, 1)) {
        const std::string oldest = std::move(ids.front());
        ids.pop_front();
        if (auto found = byId_.find(oldest); found != byId_.end()) {
            idByHash_.erase(found->second.tokenHash);
            byId_.erase(found);
        }
    }
    ids.push_back(session.id);
    idByHash_.insert_or_assign(session.tokenHash, session.id);
    std::string id = session.id;
    byId_.insert_or_assign(std::move(id), std::move(session));
}

const Session* SessionTable::findByHash(const std::string& hash) const {
    auto id = idByHash_.find(hash);
    if (id == idByHash_.end()) return nullptr;
    auto found = byId_.find(id->second);
    // The bucket's string compare may stop early, but only on a hash: it says
    // nothing about the token. The stored hash is still compared in full.
    if (found == byId_.end() || !Token::timingSafeEqual(found->second.tokenHash, hash)) return nullptr;
    return &found->second;
}

void SessionTable::erase(const std::string& sessionId) {
    auto found = byId_.find(sessionId);
    if (found == byId_.end()) return;
    idByHash_.erase(found->second.tokenHash);
    if (auto ids = idsByDevice_.find(found->second.deviceId); ids != idsByDevice_.end()) {
        std::erase(ids->second, sessionId);
        if (ids->second.empty()) idsByDevice_.erase(ids);
    }
    byId_.erase(found);
}

void SessionTable::eraseDevice(const std::string& deviceId) {
    auto ids = idsByDevice_.find(deviceId);
    if (ids == idsByDevice_.end()) return;
    for (const std::string& id : ids->second) {
        if (auto found = byId_.find(id); found != byId_.end()) {
            idByHash_.erase(found->second.tokenHash);
            byId_.erase(found);
        }
    }
    idsByDevice_.erase(ids);
}

void SessionTable::eraseExpired(Date now) {
    std::vector<std::string> expired;
    for (const auto& [id, session] : byId_)
        if (session.expiresAt < now) expired.push_back(id);
    for (const std::string& id : expired) erase(id);
}

void SessionTable::clear() {
    byId_.clear();
    idByHash_.clear();
    idsByDevice_.clear();
}

}  // namespace veltrane::deck
