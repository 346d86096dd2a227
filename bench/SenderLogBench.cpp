// The sender log's logic over a stream of sender output: decoding, line
// assembly, the zoom pass, the command rules, the nine removals, the bounded
// log and the connection summary, with a target that only counts.
//   bench_sender_log generate FILE MB     writes MB of sender-like output
//   bench_sender_log run FILE             4 KiB reads of FILE; prints "ours: N MB/s"
//   bench_sender_log paced RATE SECONDS   RATE lines/s for SECONDS, paced as a
//                                         sender prints them; prints the CPU share
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/system/SenderLines.h"

using namespace veltrane::app;

namespace {

// Stands in for all three targets the processor drives, so the work behind each command is a
// counter bump and the timing covers the processor's own logic. Both existence queries answer true
// on every call.
class CountingTarget final : public SenderDisplayTarget, public SenderAnnotationTarget, public SenderRunTarget {
public:
    std::size_t actions = 0;
    void applyResolutionMarker(std::string_view) override { ++actions; }
    void setVirtualDisplayMode(std::int64_t, std::int64_t, std::int64_t) override { ++actions; }
    void orientVirtualDisplay(bool) override { ++actions; }
    bool annotationWorkspaceExists() override { return true; }
    void openAnnotationWorkspaceWithoutSender() override { ++actions; }
    void applyRemoteZoom(std::int64_t) override { ++actions; }
    void applyRemotePan(std::int64_t, std::int64_t) override { ++actions; }
    void setAnnotationMode(AnnotationMode) override { ++actions; }
    bool annotationPDFHasDocument() override { return true; }
    void openPDFWithoutSender() override { ++actions; }
    void importImage(const std::filesystem::path&) override { ++actions; }
    void setPenColor(int) override { ++actions; }
    void setPenWidth(double) override { ++actions; }
    void setPenTool(int) override { ++actions; }
    void setEraserEnabled(bool) override { ++actions; }
    void setInkEnabled(bool) override { ++actions; }
    // Both log callbacks add only the text's length to `shown`, which run prints as the bytes
    // shown.
    void logAppended(std::string_view text) override { shown += text.size(); }
    void logReplaced(std::string_view text) override { shown += text.size(); }
    // Adds each summary's ready value, so the processor still has to build every summary it hands
    // over.
    void updateConnectionSummary(const ConnectionSummary& summary) override { ready += summary.ready; }
    void tabletStatusChanged(TabletStatus) override { ++actions; }
    std::size_t shown = 0, ready = 0;
};

// Each line picks one of ten cases. The zoom value runs from -1000 to 1000, each pan value from
// -100 to 99, and the pen width from 5 to 120. Cases 6 to 9, four in ten, give the long capture
// status line.
std::string senderLine(std::mt19937& random) {
    switch (random() % 10) {
        case 0: return "TABLET_DISPLAY_ZOOM " + std::to_string(static_cast<int>(random() % 2001) - 1000) + "\n";
        case 1:
            return "TABLET_DISPLAY_PAN " + std::to_string(static_cast<int>(random() % 200) - 100) + " " +
                   std::to_string(static_cast<int>(random() % 200) - 100) + "\n";
        case 2: return "TABLET_DISPLAY_PEN_WIDTH " + std::to_string(5 + random() % 116) + "\n";
        case 3: return "TABLET_DISPLAY_PEN_COLOR #00ff00\n";
        case 4: return "Local network: connect to 192.168.1.20:5901\n";
        case 5: return "VELTRANE_STREAM_READY port=5901\n";
        default:
            return "Capture active: frame " + std::to_string(random()) + " at 60 fps, " +
                   std::to_string(random() % 40000) + " kbit/s, encode 3.2 ms\n";
    }
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User plus system CPU time of this process. The microsecond parts are summed before dividing, so
// 600,000 and 500,000 µs add 1.1 s.
double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    // The program name is left out, so args[0] is the mode.
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "generate") {
        std::ofstream out(args[1], std::ios::binary);
        // MB counts decimal megabytes, but output goes in blocks of at least 1 MiB, so the file
        // overshoots. For 5 MB, four blocks leave about 4.19 MB written, below 5,000,000, and a
        // fifth ends near 5.24 MB.
        const std::size_t bytes = std::stoul(args[2]) * 1000 * 1000;
        // A fixed seed makes every file of the same size identical, so runs compare the same
        // input.
        std::mt19937 random(7);
        std::string block;
        for (std::size_t written = 0; written < bytes;) {
            block.clear();
            while (block.size() < (1 << 20)) block += senderLine(random);
            out << block;
            written += block.size();
        }
        // Reports 1 if opening or any write left the stream failed.
        return out ? 0 : 1;
    }
    if (args.size() == 2 && args[0] == "run") {
        std::ifstream in(args[1], std::ios::binary);
        // The whole file is read before the clock starts, so disk time is not measured.
        const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        CountingTarget target;
        SenderLineProcessor processor(target, target, target);
        SenderTextDecoder decoder;
        const auto start = std::chrono::steady_clock::now();
        // Slices are cut at fixed 4096-byte offsets, not at line ends, so a piece can stop
        // mid-line and the final piece can be shorter.
        for (std::size_t at = 0; at < all.size(); at += 4096)
            processor.appendLog(decoder.decode(std::string_view(all).substr(at, 4096)));
        // Only decoding and processing are timed. For example, 50,000,000 bytes in 0.5 s prints
        // 100.0 MB/s.
        const double took = seconds(std::chrono::steady_clock::now() - start);
        std::printf("ours: %.1f MB/s (%zu actions, %zu bytes shown)\n", all.size() / 1e6 / took, target.actions,
                    target.shown);
        return 0;
    }
    // This mode skips the decoder and gives the processor whole lines, one call a line.
    if (args.size() == 3 && args[0] == "paced") {
        const int rate = std::stoi(args[1]);
        const double duration = std::stod(args[2]);
        CountingTarget target;
        SenderLineProcessor processor(target, target, target);
        std::mt19937 random(11);
        // A sender flushing each line: one piece a line, 100 wake-ups a second.
        const int perTick = rate / 100;
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = cpuSeconds();
        auto next = start;
        while (seconds(std::chrono::steady_clock::now() - start) < duration) {
            for (int i = 0; i < perTick; ++i) processor.appendLog(senderLine(random));
            // The deadline moves by 10 ms from the previous one, not from now, so processing time
            // does not stretch the period. After an overrun, sleep_until returns at once until the
            // ticks catch up.
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
        const double wall = seconds(std::chrono::steady_clock::now() - start);
        // CPU seconds over wall seconds: 0.05 s of CPU in 10 s prints 0.50%.
        std::printf("paced: %d lines/s, %.2f%% of a core\n", rate, 100.0 * (cpuSeconds() - cpuStart) / wall);
        return 0;
    }
    std::fprintf(stderr, "usage: bench_sender_log generate FILE MB | run FILE | paced RATE SECONDS\n");
    // The usage exit is 2, apart from the 1 a failed write gives.
    return 2;
}
