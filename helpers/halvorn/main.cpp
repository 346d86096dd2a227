// Halvorn: one display captured and encoded to H.264 or HEVC on standard output;
// messages on standard error. Exit 2 on an option error, 1 when the start
// or the capture fails, 0 on SIGINT/SIGTERM or once standard output is gone.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "helpers/halvorn/CaptureEncoder.h"
#include "helpers/halvorn/CaptureError.h"
#include "platform/system/ProcessSetup.h"

using namespace veltrane::halvorn;

namespace {

// Printed as it stands, before any option is parsed.
constexpr const char* kHelp =
    R"(Usage: Halvorn --display-id ID --width W --height H --fps N --bitrate BPS [OPTION]...
Captures one output of the X server named by DISPLAY and writes it, encoded as
H.264 (or HEVC), to standard output until SIGINT or SIGTERM or until the reader
goes away. Messages go to standard error.

Required:
  --display-id ID      the output to capture: its RandR output XID in decimal.
                       Ostrevel prints it in its READY line; xrandr --verbose
                       prints it in hex as the output's "Identifier" (convert
                       with: printf '%d\n' 0x42). Only an output that shows
                       a picture (has a CRTC) can be captured.
  --width W            width of the encoded picture, pixels
  --height H           height of the encoded picture, pixels
  --fps N              frames a second
  --bitrate BPS        target bit rate, bits a second

Options:
  --hevc               encode HEVC instead of H.264
  --rotate-clockwise   turn the picture a quarter clockwise (the stream is
                       then H wide and W high)
  --length-prefix      put each access unit's size before it (see below)
  --source-x X --source-y Y --source-width W --source-height H
                       capture only this rectangle of the output (all four)
  -h, --help           print this help and exit

Stream: Annex-B access units, one picture each, the first a key frame with
its parameter sets, one after the other. With --length-prefix each unit is
preceded by its size as 4 bytes, big-endian. Without it the output plays
directly:  Halvorn ... | ffplay -f h264 -   (-f hevc with --hevc)

Exit status: 0 after SIGINT, SIGTERM or once standard output is gone; 1 when
the capture cannot start ("Cannot open the X display", "Display N is not
available"); 2 for a missing or bad option.
)";

}  // namespace

int main(int argc, char** argv) {
    veltrane::sys::ignoreSigpipe();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // "-h" or "--help" anywhere wins, even beside options that would fail to parse, and exits 0
    // without touching the display.
    if (std::find_if(arguments.begin(), arguments.end(),
                     [](const std::string& a) { return a == "--help" || a == "-h"; }) != arguments.end()) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    CapturePlatform platform = CapturePlatform::system();
    Options options;
    // Option errors exit 2, apart from the 1 that a failed start gives, as the help text promises.
    try {
        options = Options::parse(arguments);
    } catch (const CaptureError& error) {
        platform.writeError(error.description() + "\n");
        return 2;
    }

    // Blocked before any thread starts, so every thread inherits the mask and
    // only the sigwait below sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Shared because both the start thread and the signal loop below use the encoder; the lambda
    // keeps it alive even if the start outlives anything else.
    auto encoder = std::make_shared<CaptureEncoder>(options, platform);
    // Start runs on its own detached thread so that this thread reaches sigwait at once; a SIGINT
    // or SIGTERM during a slow start is still taken and leads to stop() and exit 0.
    std::thread([encoder, platform] {
        pthread_setname_np(pthread_self(), "halvorn.start");
        try {
            encoder->start();
        } catch (const CaptureError& error) {
            platform.writeError(error.description() + "\n");
            // A failed start ends the whole process with status 1 from this thread; main never
            // returns on its own.
            platform.exit(1);
        } catch (const std::exception& error) {
            platform.writeError(std::string(error.what()) + "\n");
            platform.exit(1);
        }
    }).detach();

    for (;;) {
        int signal = 0;
        // A failing sigwait is retried instead of being treated as a signal.
        if (sigwait(&signals, &signal) != 0) continue;
        // The encoder is stopped before the exit, so the exit status after a signal is 0 whether
        // or not start had finished.
        encoder->stop();
        platform.exit(0);
    }
}
