// Ostrevel: the virtual display on a spare output of the X server, alive as
// long as this process. SIGTERM, SIGINT and SIGHUP take the display away and
// then end the process by the same signal, so the parent sees the same end;
// they are taken by a sigwait thread, nothing runs in a handler.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "helpers/ostrevel/Ostrevel.h"
#include "platform/display/RandRVirtualDisplay.h"
#include "platform/system/ProcessSetup.h"

namespace {

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

constexpr std::string_view kHelp =
    R"(Usage: Ostrevel [--landscape|--portrait]
Creates a virtual display on a spare RandR output of the X server named by
DISPLAY and keeps it while this process runs; SIGTERM, SIGINT, SIGHUP or
"quit" take it away again. A spare output is a disconnected one: Xvfb has
none; Xorg with the dummy driver has fifteen (the README's "A private X
server to try them on" starts one with tools/xorg/dummy.conf).

  --landscape   start at 2000x1200 (the default)
  --portrait    start at 1200x2000
  -h, --help    print this help and exit

Standard output, one line each:
  READY ID      the display exists; ID is its RandR output XID in decimal,
                the --display-id that Halvorn and Brennick take
  ORIENTATION landscape|portrait ID POINTS_WIDE POINTS_HIGH PIXELS_WIDE PIXELS_HIGH
                after each change of mode, once the server shows it

Standard input, one command a line:
  portrait            turn the display upright
  landscape           turn it on its side
  mode W H SCALE      W x H pixels (640 to 3840 each), SCALE 1 or 2 (points
                      are pixels / SCALE)
  quit                take the display away and exit

Exit status: 0 after quit or the end of standard input; 2 for a bad option;
3 when the display cannot be created (the reason follows on standard error);
4 when its first mode cannot be applied.
)";

}  // namespace

int main(int argc, char** argv) {
    using namespace veltrane;
    sys::ignoreSigpipe();
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    for (std::string_view arg : args) {
        if (arg == "--help" || arg == "-h") {
            writeAll(STDOUT_FILENO, kHelp);
            return 0;
        }
    }
    const auto orientation = ostrevel::parseArguments(args);
    if (!orientation) {
        writeAll(STDERR_FILENO, ostrevel::kUsage);
        return ostrevel::kExitUsage;
    }

    // Blocked before any thread starts, so every thread inherits the mask.
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, signal);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    display::RandRVirtualDisplay system;
    std::thread([&system, ending] {
        pthread_setname_np(pthread_self(), "ostrevel.signal");
        int signal = 0;
        while (sigwait(&ending, &signal) != 0) {
        }
        system.releaseVirtualDisplay(0);
        ::signal(signal, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signal);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(signal);
    }).detach();

    ostrevel::Ostrevel helper({system, [](std::string_view text) { writeAll(STDOUT_FILENO, text); },
                               [](std::string_view text) { writeAll(STDERR_FILENO, text); },
                               [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }});
    const int status = helper.run(*orientation, STDIN_FILENO);
    // The display is released; skip the destructors the signal thread may
    // still be using.
    std::_Exit(status);
}
