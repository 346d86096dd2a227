// How fast a volume change made elsewhere reaches the volume adapter's
// onChange, next to how fast `pactl subscribe` (a bare event listener) sees
// the same change, on a private PulseAudio server in the same run. Both are
// timed from the moment the external `pactl set-sink-volume` is started.
//
//   bench_host_audio [rounds]     (default 40)

#include <algorithm>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ControlDeckCore/adapters/MacVolumeAdapter.h"
#include "platform/process/Shell.h"
#include "platform/audio/PulseAudioSystem.h"
#include "platform/process/ChildProcess.h"
#include "platform/system/ProcessSetup.h"
#include "tools/pulse/PrivatePulseServer.h"

using namespace veltrane;
using Clock = std::chrono::steady_clock;

namespace {

// Bound on each of a round's two waits, so a round whose event never comes is counted as missed
// instead of hanging the run; a fully missed round can take up to twice this.
constexpr auto kRoundTimeout = std::chrono::seconds(5);

// The time of the first event after a round started.
class Arrival {
public:
    // Called before each round's volume change, so a time marked by the previous round cannot be
    // taken for this one.
    void reset() {
        std::lock_guard lock(mutex_);
        at_.reset();
    }
    // Only the first call after reset records a time; later events of the same round leave it, so
    // the result is the earliest arrival. The reader thread calls this, hence the lock.
    void mark() {
        std::lock_guard lock(mutex_);
        if (!at_) at_ = Clock::now();
        changed_.notify_all();
    }
    // Empty when nothing was marked within kRoundTimeout; the predicate also returns at once for a
    // mark made before the wait began.
    std::optional<Clock::time_point> wait() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kRoundTimeout, [this] { return at_.has_value(); });
        return at_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Clock::time_point> at_;
};

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Summary {
    double median, p90, max;
};

// Takes a copy and sorts it; quantile q is the element at index floor(q × size), clamped to the
// last. With 40 values the median is index 20 and p90 index 36. The caller returns early on an
// empty adapterMs, and all three lists grow together.
Summary summarize(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    auto at = [&](double q) { return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))]; };
    return {at(0.5), at(0.9), values.back()};
}

}  // namespace

int main(int argc, char** argv) {
    sys::ignoreSigpipe();
    // atoi gives 0 for text that is not a number, and max raises that (or a negative count) to a
    // single round.
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;

    testing::PrivatePulseServer server;
    if (!server.running()) {
        std::fprintf(stderr, "no private PulseAudio server: %s\n", server.failure().c_str());
        return 1;
    }

    // The peer: pactl's own event listener, one line per event.
    Arrival subscribeSaw;
    std::string error;
    auto subscriber = process::ChildProcess::spawn("/usr/bin/pactl", {"--server=" + server.address(), "subscribe"}, error);
    if (!subscriber) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // Output can arrive split across reads, so bytes gather in `pending` and only whole lines are
    // compared; a line counts only when it equals the sink #0 change text exactly.
    std::thread reader([&] {
        std::string pending;
        while (subscriber->pump(std::chrono::milliseconds(100), [&](auto stream, const char* data, std::size_t size) {
            if (stream != process::ChildProcess::Stream::out) return;
            pending.append(data, size);
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                if (pending.compare(0, end, "Event 'change' on sink #0") == 0) subscribeSaw.mark();
                pending.erase(0, end + 1);
            }
        })) {
        }
    });

    Arrival adapterSaw;
    auto adapter = deck::MacVolumeAdapter::create(std::make_shared<audio::PulseAudioSystem>(server.address()),
                                                  deck::MacVolumeAdapter::shellRunner());
    adapter->setOnChange([&] { adapterSaw.mark(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the subscriber settle in

    std::vector<double> adapterMs, subscribeMs, gapMs;
    int missed = 0;
    for (int round = 0; round < rounds; ++round) {
        subscribeSaw.reset();
        adapterSaw.reset();
        // Round 0 sets 20%, round 1 sets 30%, round 2 sets 20% again.
        std::string level = std::to_string(20 + round % 2 * 10) + "%";  // alternate so every round is a change
        auto start = Clock::now();
        server.pactl({"set-sink-volume", "speakers", level});
        // Each Arrival recorded its own time as the event came, so waiting on the subscriber first
        // does not delay the adapter's measured time.
        auto bySubscribe = subscribeSaw.wait();
        auto byAdapter = adapterSaw.wait();
        // A round missed by either listener is left out of all three lists, keeping their entries
        // paired by round.
        if (!bySubscribe || !byAdapter) {
            ++missed;
            continue;
        }
        adapterMs.push_back(milliseconds(*byAdapter - start));
        subscribeMs.push_back(milliseconds(*bySubscribe - start));
        // Negative when the adapter saw the change before pactl subscribe did.
        gapMs.push_back(milliseconds(*byAdapter - *bySubscribe));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }

    // Stops further callbacks from marking adapterSaw while the run shuts down.
    adapter->setOnChange(nullptr);
    subscriber->sendSignal(SIGTERM);
    reader.join();
    if (adapterMs.empty()) {
        std::fprintf(stderr, "no round completed\n");
        return 1;
    }

    auto a = summarize(adapterMs), s = summarize(subscribeMs), g = summarize(gapMs);
    std::printf("external pactl set-sink-volume -> seen, %zu rounds (%d missed), milliseconds\n", adapterMs.size(),
                missed);
    std::printf("%-28s %8s %8s %8s\n", "", "median", "p90", "max");
    std::printf("%-28s %8.2f %8.2f %8.2f\n", "pactl subscribe (peer)", s.median, s.p90, s.max);
    std::printf("%-28s %8.2f %8.2f %8.2f\n", "MacVolumeAdapter onChange", a.median, a.p90, a.max);
    std::printf("%-28s %8.2f %8.2f %8.2f\n", "adapter after peer", g.median, g.p90, g.max);
    // kPollInterval is in seconds, hence the factor of 1000 for printing milliseconds.
    std::printf("adapter/peer median ratio %.2f; poll interval %.0f ms\n", a.median / s.median,
                deck::MacVolumeAdapter::kPollInterval * 1000);
    return 0;
}
