#pragma once
// What went wrong with the data files, said on "[deck] " lines. Saves repeat
// with every change, so a failure is said once per file and reason, and
// once more when the file is saved again.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace veltrane::deck {

class DataFileLog {
public:
    // Takes each message (without the "[deck] " prefix). Messages said before
    // there is a sink wait for it: the data files are read before the
    // runtime's logger exists.
    using Sink = std::function<void(const std::string&)>;

    void setSink(Sink sink);

    // A save of `file` failed for `reason`; the previous file stays when
    // there was one (`existed`).
    void saveFailed(const std::string& file, const std::string& reason, bool existed = true);
    // A save of `file` succeeded.
    void saved(const std::string& file);
    // What loading found at start: a damaged file, uploads left to resume.
    void said(const std::string& message);

    // The name a damaged data file is kept under beside its place:
    // "<name>.damaged-<UTC time>", with "-<attempt>" from the second attempt
    // on (two starts within a second).
    static std::string damagedName(const std::string& name, std::chrono::system_clock::time_point at, int attempt);
    // How many names damagedName tries before giving up.
    static constexpr int kDamagedNameAttempts = 20;

private:
    void emit(std::unique_lock<std::mutex>& lock, std::string message);

    std::mutex mutex_;
    Sink sink_;
    std::vector<std::string> waiting_;
    std::map<std::string, std::string> failing_;  // file -> the reason last said
};

}  // namespace veltrane::deck
