#include "ControlDeckCore/shared/DataFileLog.h"

#include <ctime>

namespace veltrane::deck {

void DataFileLog::setSink(Sink sink) {
    std::unique_lock lock(mutex_);
    sink_ = std::move(sink);
    std::vector<std::string> waiting = std::move(waiting_);
    waiting_.clear();
    for (std::string& message : waiting) emit(lock, std::move(message));
}

void DataFileLog::saveFailed(const std::string& file, const std::string& reason, bool existed) {
    std::unique_lock lock(mutex_);
    auto [at, added] = failing_.try_emplace(file, reason);
    if (!added) {
        if (at->second == reason) return;
        at->second = reason;
    }
    emit(lock, "could not save " + file + ": " + reason +
                   (existed ? "; the file keeps its previous content" : "; the file was not made") +
                   ", and the change lasts only until the host stops");
}

void DataFileLog::saved(const std::string& file) {
    std::unique_lock lock(mutex_);
    if (failing_.erase(file) == 0) return;
    emit(lock, "saved " + file + " again");
}

void DataFileLog::said(const std::string& message) {
    std::unique_lock lock(mutex_);
    emit(lock, message);
}

void DataFileLog::emit(std::unique_lock<std::mutex>& lock, std::string message) {
    if (!sink_) {
        waiting_.push_back(std::move(message));
        return;
    }
    // The sink may log through paths that take other locks; ours is not held.
    Sink sink = sink_;
    lock.unlock();
    sink(message);
    lock.lock();
}

std::string DataFileLog::damagedName(const std::string& name, std::chrono::system_clock::time_point at, int attempt) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::string out = name + ".damaged-" + stamp;
    if (attempt > 1) out += "-" + std::to_string(attempt);
    return out;
}

}  // namespace veltrane::deck
