/*
 * Tracks data-file saves that failed, keyed by file name, and reports failures and recoveries as
 * messages to a sink, holding messages back until a sink is set. saveFailed records or updates a
 * failure with its reason and optional retry; saved and dropped erase it, and retryFailed runs the
 * stored retries. One mutex guards the sink, the callback, the held-back messages and the failure
 * map. The sink and the retry callback are always called with that lock released, so emit takes it
 * back afterwards and map state read before emit may have changed.
 */
#include "ControlDeckCore/shared/DataFileLog.h"

#include <ctime>

namespace veltrane::deck {

void DataFileLog::setSink(Sink sink) {
    std::unique_lock lock(mutex_);
    sink_ = std::move(sink);
    // The held-back messages are moved into a local vector because emit releases the lock for each
    // one, and another thread could change unsaid_ while it was being walked.
    std::vector<std::string> unsaid = std::move(unsaid_);
    // A moved-from vector is valid but unspecified, so it is cleared to leave it surely empty.
    unsaid_.clear();
    for (std::string& message : unsaid) emit(lock, std::move(message));
}

void DataFileLog::setOnRetryWanted(RetryCall call) {
    std::lock_guard lock(mutex_);
    onRetryWanted_ = std::move(call);
}

void DataFileLog::saveFailed(const std::string& file, const std::string& reason, bool existed, Retry retry) {
    std::unique_lock lock(mutex_);
    // This is read before the failure is recorded, so the waiting cue is sent only when no retry
    // waited before.
    const bool waitedBefore = waitingLocked();
    const bool retried = static_cast<bool>(retry);
    // try_emplace inserts only for a new file. A second failure with the same reason gives added
    // false and an equal reason, so nothing is said, but the retry is still replaced.
    auto [at, added] = failing_.try_emplace(file, Failure{reason, {}});
    at->second.retry = std::move(retry);
    const bool news = added || at->second.reason != reason;
    at->second.reason = reason;
    if (news)
        emit(lock, "could not save " + file + ": " + reason +
                       (existed ? "; the file keeps its previous content" : "; the file was not made") +
                       (retried ? ", and the host saves the change once it can (a stop before then loses it)"
                                : ", and the change lasts only until the host stops"));
    // There is no cue when a retry already waited (the owner was told), when this failure has no
    // retry, or when no callback is set.
    if (waitedBefore || !retried || !onRetryWanted_) return;
    // Cued outside our lock: the owner may take its own locks, or save.
    RetryCall call = onRetryWanted_;
    lock.unlock();
    call(RetryCue::waiting);
}

void DataFileLog::saved(const std::string& file) {
    std::unique_lock lock(mutex_);
    // erase returns how many entries went, so a normal successful save says nothing.
    if (failing_.erase(file) != 0) emit(lock, "saved " + file + " again");
    // The room-again cue goes out at most once until a retry round ends, and only while other
    // saves still wait.
    if (roomAgainCued_ || !waitingLocked() || !onRetryWanted_) return;
    roomAgainCued_ = true;
    RetryCall call = onRetryWanted_;
    lock.unlock();
    call(RetryCue::roomAgain);
}

void DataFileLog::dropped(const std::string& file) {
    std::lock_guard lock(mutex_);
    failing_.erase(file);
}

void DataFileLog::said(const std::string& message) {
    std::unique_lock lock(mutex_);
    emit(lock, message);
}

void DataFileLog::retryFailed() {
    std::vector<std::string> files;
    {
        std::lock_guard lock(mutex_);
        // This stays set through the round, so saves made by the retries themselves send no
        // further room-again cue.
        roomAgainCued_ = true;
        // Names are gathered under the lock and the retries run unlocked, because a retry calls
        // saved or saveFailed, which lock the same non-recursive mutex.
        for (const auto& [file, failure] : failing_)
            if (failure.retry) files.push_back(file);
    }
    for (const std::string& file : files) {
        Retry retry;
        {
            // An earlier retry may have saved this file too (one saver,
            // several files), or a save of its own since.
            std::lock_guard lock(mutex_);
            auto at = failing_.find(file);
            if (at == failing_.end() || !at->second.retry) continue;
            // The retry is copied because running it may call saveFailed, which replaces the
            // stored one.
            retry = at->second.retry;
        }
        retry();
    }
    std::lock_guard lock(mutex_);
    // Clearing this afterwards lets the next success while saves wait cue again.
    roomAgainCued_ = false;
}

bool DataFileLog::waiting() const {
    std::lock_guard lock(mutex_);
    return waitingLocked();
}

// Only failures that carry a retry count. Failures said without one never make this true.
bool DataFileLog::waitingLocked() const {
    for (const auto& [file, failure] : failing_)
        if (failure.retry) return true;
    return false;
}

void DataFileLog::emit(std::unique_lock<std::mutex>& lock, std::string message) {
    if (!sink_) {
        unsaid_.push_back(std::move(message));
        return;
    }
    // The sink may log through paths that take other locks; ours is not held.
    Sink sink = sink_;
    lock.unlock();
    sink(message);
    // The lock is taken again because the caller's unique_lock still expects to own it.
    lock.lock();
}

std::string DataFileLog::damagedName(const std::string& name, std::chrono::system_clock::time_point at, int attempt) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[32];
    // The stamp is sixteen characters, well within the buffer. An attempt of 1 or less adds no
    // suffix, and attempt 2 adds "-2".
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::string out = name + ".damaged-" + stamp;
    if (attempt > 1) out += "-" + std::to_string(attempt);
    return out;
}

}  // namespace veltrane::deck
