#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ControlDeckCore/media/HelperLine.h"

namespace veltrane::dispatch {
class SerialQueue;
}
namespace veltrane::process {
class StreamingChild;
}

namespace veltrane::deck {

// The media adapter's watcher process (`mirabeck --watch`): started on
// demand, its output handed to the adapter queue in order, and started again
// a while after it ends. Used on the adapter queue only; held by the adapter,
// reached weakly.
class MediaWatcher : public std::enable_shared_from_this<MediaWatcher> {
public:
    struct Hooks {
        std::function<std::optional<std::string>()> helperURL;  // none: no watcher
        // Output of the current watcher, on the adapter queue.
        std::function<void(const std::string& bytes)> output;
    };

    MediaWatcher(std::shared_ptr<dispatch::SerialQueue> queue, double restartDelay, Hooks hooks);
    ~MediaWatcher();

    // Starts a watcher unless one runs; a failed start waits for the next.
    void spawn();
    bool isRunning() const;
    // The lines that `bytes` complete, in order.
    std::vector<std::string> takeLines(const std::string& bytes) { return buffer_.append(bytes); }
    // Whether an empty line over the shown track `shown` is news for the
    // diagnostic: the first since a reading came or another track showed,
    // not each of the 14 a second while the host keeps the track.
    bool emptyIsNews(const std::string& shown) {
        if (emptyOver_ == shown) return false;
        emptyOver_ = shown;
        return true;
    }
    void readingCame() { emptyOver_.reset(); }

private:
    void ended(std::uint64_t serial);

    std::shared_ptr<dispatch::SerialQueue> queue_;
    const double restartDelay_;
    Hooks hooks_;
    std::unique_ptr<process::StreamingChild> child_;
    std::uint64_t serial_ = 0;  // tells the current watcher's reports from a former one's
    media::WatchBuffer buffer_;
    std::optional<std::string> emptyOver_;  // the track the last reported empty line came over
};

}  // namespace veltrane::deck
