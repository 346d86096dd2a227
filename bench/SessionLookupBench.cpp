// PairingStore::authenticate, the check every request and socket of a tablet
// makes, with one live session and with 20,000. Its peer in the same run is
// the store with one session: the goal is the same cost within noise.
//
// A device now keeps only a few sessions, so 20,000 live sessions are 2,500
// devices' worth, opened the way tablets open them (createSession); a third
// case has one device open 20,000, of which it keeps its newest. The bearer
// looked up is the newest session of the last device, as a tablet presents it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ControlDeckCore/server/pairing/PairingStore.h"

using namespace veltrane::deck;

namespace {

struct Opened {
    std::unique_ptr<PairingStore> store;
    std::string bearer;
};

// `sessions` opened by `devices` devices in turn.
Opened open(std::size_t devices, std::size_t sessions) {
    Opened opened{std::make_unique<PairingStore>("BENCH", false), {}};
    std::vector<PairingStore::IssuedDevice> issued;
    for (std::size_t i = 0; i < devices; ++i) issued.push_back(opened.store->issueDevice("Tablet", "tablet"));
    for (std::size_t i = 0; i < sessions; ++i) {
        const auto& device = issued[i % devices];
        opened.bearer = opened.store->createSession(device.id, device.token).session;
    }
    return opened;
}

// Built once per case: the benchmark library calls a case several times.
void authenticate(benchmark::State& state, std::size_t devices, std::size_t sessions) {
    static std::map<std::pair<std::size_t, std::size_t>, Opened> built;
    auto found = built.find({devices, sessions});
    if (found == built.end()) found = built.emplace(std::pair(devices, sessions), open(devices, sessions)).first;
    const Opened& opened = found->second;
    const std::optional<std::string> bearer = opened.bearer;
    for (auto _ : state) benchmark::DoNotOptimize(opened.store->authenticate(bearer));
    state.counters["live"] = static_cast<double>(opened.store->sessions().size());
}

void BM_Peer_OneSession(benchmark::State& state) { authenticate(state, 1, 1); }
void BM_TwentyThousandSessions(benchmark::State& state) { authenticate(state, 2'500, 20'000); }
void BM_OneDeviceOpeningTwentyThousand(benchmark::State& state) { authenticate(state, 1, 20'000); }

BENCHMARK(BM_Peer_OneSession)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_TwentyThousandSessions)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_OneDeviceOpeningTwentyThousand)->Repetitions(5)->ReportAggregatesOnly(true);

// Keeps the medians for the closing ratio line.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.aggregate_name == "median") medians[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto median = [&](const std::string& name) {
        for (const auto& [key, value] : reporter.medians)
            if (key.rfind(name, 0) == 0) return value;
        return 0.0;
    };
    const double one = median("BM_Peer_OneSession");
    const double many = median("BM_TwentyThousandSessions");
    const double oneDevice = median("BM_OneDeviceOpeningTwentyThousand");
    if (one > 0)
        std::printf("authenticate ns: 1 session %.0f, 20,000 sessions %.0f (ratio %.2f), one device opening 20,000 %.0f "
                    "(ratio %.2f); goal: ratios within noise of 1\n",
                    one, many, many / one, oneDevice, oneDevice / one);
    return 0;
}
