// The whole USB setup, round after round, against the adb named on the
// command line: before each round the state file is put back from the
// template (untimed), so every round makes the same calls. Prints each
// round's milliseconds and the median.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/system/UsbSetup.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s ADB TEMPLATE STATE ROUNDS\n", argv[0]);
        return 2;
    }
    const std::string adb = argv[1];
    const std::filesystem::path from = argv[2], state = argv[3];
    const int rounds = std::atoi(argv[4]);
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        std::filesystem::copy_file(from, state, std::filesystem::copy_options::overwrite_existing);
        const auto start = std::chrono::steady_clock::now();
        const auto message = veltrane::app::UsbSetup::connect(adb);
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        if (message.rfind("USB setup launched the ", 0) != 0) {
            std::fprintf(stderr, "the setup did not succeed: %s\n", message.c_str());
            return 1;
        }
        times.push_back(took.count());
        std::printf("round %.1f ms\n", took.count());
    }
    std::sort(times.begin(), times.end());
    std::printf("median %.1f ms\n", times.empty() ? 0.0 : times[times.size() / 2]);
    return 0;
}
