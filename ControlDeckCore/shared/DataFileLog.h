#pragma once
// What went wrong with the data files, said on "[deck] " lines, and the saves
// that wait to be made again. Saves repeat with every change, so a failure is
// said once per file and reason, and once more when the file is saved again.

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
    // Makes a failed save again with the saver's latest value of the file,
    // and reports through saved() or saveFailed() as the save itself does.
    using Retry = std::function<void()>;
    // Why the owner of the savers should look at the waiting saves: one has
    // begun to wait (keep trying), or a save just succeeded while others wait
    // (there may be room again: try now).
    enum class RetryCue { waiting, roomAgain };
    using RetryCall = std::function<void(RetryCue)>;

    void setSink(Sink sink);
    // Told, on the saving thread and with no lock of ours held, when retries
    // are worth running; the owner runs retryFailed() where the savers run.
    void setOnRetryWanted(RetryCall call);

    // A save of `file` failed for `reason`; the previous file stays when
    // there was one (`existed`). With `retry` the save waits to be made
    // again (the latest failure's retry replaces an earlier one); without,
    // it cannot succeed as it is and is only said.
    void saveFailed(const std::string& file, const std::string& reason, bool existed = true, Retry retry = {});
    // A save of `file` succeeded.
    void saved(const std::string& file);
    // `file` was removed on purpose: a save of it that waits is not wanted.
    void dropped(const std::string& file);
    // What loading found at start: a damaged file, uploads left to resume.
    void said(const std::string& message);

    // Runs the retry of each save that waits, in the order of the files'
    // names. A retry runs only while its saver lives: the runtime calls this
    // on its queue, where its savers save.
    void retryFailed();
    // Whether any save waits to be made again.
    bool waiting() const;

    // The name a damaged data file is kept under beside its place:
    // "<name>.damaged-<UTC time>", with "-<attempt>" from the second attempt
    // on (two starts within a second).
    static std::string damagedName(const std::string& name, std::chrono::system_clock::time_point at, int attempt);
    // How many names damagedName tries before giving up.
    static constexpr int kDamagedNameAttempts = 20;

private:
    struct Failure {
        std::string reason;  // the reason last said
        Retry retry;
    };

    void emit(std::unique_lock<std::mutex>& lock, std::string message);
    // Needs mutex_.
    bool waitingLocked() const;

    mutable std::mutex mutex_;
    Sink sink_;
    RetryCall onRetryWanted_;
    std::vector<std::string> unsaid_;  // until there is a sink
    std::map<std::string, Failure> failing_;
    // A cue for room again is out, or a round of retries runs: saves meanwhile
    // need no other.
    bool roomAgainCued_ = false;
};

}  // namespace veltrane::deck
