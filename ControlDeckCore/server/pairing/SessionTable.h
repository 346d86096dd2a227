#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "ControlDeckCore/server/pairing/PairingRecords.h"

namespace veltrane::deck {

// The live sessions with the indexes that keep requests cheap: by token hash
// (every authenticated request looks a session up), by device, oldest first
// (a device keeps a bounded number), and by their monotonic deadline (every
// new session drops the expired ones). All change together here and nowhere else. Not
// thread-safe; the pairing store's context only.
class SessionTable {
public:
    // A tablet opens a session when it starts without one or its last one
    // was refused, and then presents it on every reconnect; the newest is
    // the one it holds. Older ones belong to earlier launches or to other
    // pages sharing the device token, so a few spare places keep those
    // working while a client that opens sessions in a loop holds only these.
    static constexpr std::size_t kPerDevice = 8;

    const std::map<std::string, Session>& all() const { return byId_; }
    std::size_t size() const { return byId_.size(); }

    // Stores the session as its device's newest, retiring that device's
    // oldest sessions beyond `perDevice` (at least the new one stays).
    void insert(Session session, std::size_t perDevice = kPerDevice);
    // The session whose token hash is `hash`, in time independent of how
    // many sessions there are; nullptr when none.
    const Session* findByHash(const std::string& hash) const;
    void erase(const std::string& sessionId);
    void eraseDevice(const std::string& deviceId);
    // Drops every session whose deadline passed before `now`.
    void eraseExpired(SteadyTime now);
    void clear();

private:
    using Entry = std::map<std::string, Session>::iterator;  // stable until its own erase

    void erase(Entry entry);

    std::map<std::string, Session> byId_;
    std::unordered_map<std::string, Entry> byHash_;
    std::unordered_map<std::string, std::deque<std::string>> idsByDevice_;  // oldest first
    std::multimap<SteadyTime, std::string> idsByExpiry_;  // by deadline
};

}  // namespace veltrane::deck
