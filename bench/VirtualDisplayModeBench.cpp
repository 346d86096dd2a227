// A mode change of the managed display, end to end: from a TABLET_DISPLAY_MODE
// line the sender writes (the fake sender relays it from a FIFO) through the
// application and the helper to the RandR change an X client sees, beside
// `xrandr --output OUTPUT --mode MODE` run directly on the same server, timed
// the same way. Run by bench/virtual_display_mode.sh on a private Xorg.
//   bench_virtual_display_mode FIFO PEER_OUTPUT CHANGES
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QSettings>
#include <QTest>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "l10n/Localizer.h"
#include "app/veltrane/AppDelegate.h"
#include "app/veltrane/AppSettings.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Watches the server's CRTC changes on a connection of its own and tells
// when one of the awaited size arrives.
class CrtcWatch {
public:
    CrtcWatch() : display_(XOpenDisplay(nullptr)) {
        if (!display_) return;
        XRRQueryExtension(display_, &eventBase_, &errorBase_);
        XRRSelectInput(display_, DefaultRootWindow(display_), RRCrtcChangeNotifyMask);
        XSync(display_, False);
    }
    ~CrtcWatch() {
        if (display_) XCloseDisplay(display_);
    }
    bool usable() const { return display_ != nullptr; }
    // Drops what came before a measurement.
    void drain() {
        while (XPending(display_)) {
            XEvent event;
            XNextEvent(display_, &event);
        }
    }
    // Whether a CRTC now shows width × height; never blocks.
    bool seen(unsigned width, unsigned height) {
        while (XPending(display_)) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type != eventBase_ + RRNotify) continue;
            const auto* notify = reinterpret_cast<XRRNotifyEvent*>(&event);
            if (notify->subtype != RRNotify_CrtcChange) continue;
            const auto* crtc = reinterpret_cast<XRRCrtcChangeNotifyEvent*>(&event);
            if (crtc->mode != None && crtc->width == width && crtc->height == height) return true;
        }
        return false;
    }
    // Blocks until width × height shows, processing the toolkit's events
    // meanwhile; false after 10 s.
    bool await(unsigned width, unsigned height) {
        const auto limit = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < limit) {
            if (seen(width, height)) return true;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            pollfd fds{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&fds, 1, 1);
        }
        return false;
    }

private:
    Display* display_;
    int eventBase_ = 0, errorBase_ = 0;
};

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// Lets the helper finish its settling and report before the next change.
void settle(std::chrono::milliseconds wait) { QTest::qWait(static_cast<int>(wait.count())); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s FIFO PEER_OUTPUT CHANGES\n", argv[0]);
        return 2;
    }
    const std::string fifoPath = argv[1];
    const std::string peerOutput = argv[2];
    const int changes = std::max(2, std::atoi(argv[3]));
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    veltrane::app::appSettings().clear();
    veltrane::l10n::Localizer::install(veltrane::app::makeAppLocalizer());
    CrtcWatch watch;
    if (!watch.usable()) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }

    veltrane::app::AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    delegate.startSender();
    // The sender runs once the managed display is ready; its relay then opens the FIFO.
    int fifo = -1;
    const bool streaming = QTest::qWaitFor(
        [&] {
            if (fifo < 0) fifo = ::open(fifoPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fifo >= 0 && delegate.state().virtualDisplayReady && delegate.managedScreen() != nullptr;
        },
        60000);
    if (!streaming) {
        std::fprintf(stderr, "the sender or the managed display did not start (display %s, sender %s, relay %s)\n",
                     delegate.state().virtualDisplayReady ? "ready" : "not ready",
                     delegate.state().senderRunning ? "running" : "not running", fifo >= 0 ? "open" : "not open");
        return 1;
    }
    settle(std::chrono::milliseconds(1000));

    const unsigned sizes[2][2] = {{2560, 1600}, {1600, 2560}};
    std::vector<double> ours, peer;
    for (int i = 0; i < changes; ++i) {
        const auto& size = sizes[i % 2];
        const std::string line =
            "TABLET_DISPLAY_MODE " + std::to_string(size[0]) + " " + std::to_string(size[1]) + " 1\n";
        watch.drain();
        const auto start = Clock::now();
        if (::write(fifo, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            std::fprintf(stderr, "the FIFO took no line\n");
            return 1;
        }
        if (!watch.await(size[0], size[1])) {
            std::fprintf(stderr, "no change to %ux%u through the application\n", size[0], size[1]);
            return 1;
        }
        ours.push_back(milliseconds(Clock::now() - start));
        settle(std::chrono::milliseconds(700));
    }

    for (int i = 0; i < changes; ++i) {
        const auto& size = sizes[i % 2];
        const std::string mode = "bench-" + std::to_string(size[0]) + "x" + std::to_string(size[1]);
        std::vector<std::string> words = {"xrandr", "--output", peerOutput, "--mode", mode, "--right-of", "DUMMY0"};
        std::vector<char*> args;
        for (auto& word : words) args.push_back(word.data());
        args.push_back(nullptr);
        watch.drain();
        const auto start = Clock::now();
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "xrandr", nullptr, nullptr, args.data(), environ) != 0) {
            std::fprintf(stderr, "xrandr did not start\n");
            return 1;
        }
        const bool seen = watch.await(size[0], size[1]);
        const auto end = Clock::now();
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!seen) {
            std::fprintf(stderr, "no change to %ux%u through xrandr\n", size[0], size[1]);
            return 1;
        }
        peer.push_back(milliseconds(end - start));
    }

    ::close(fifo);
    delegate.terminate();
    std::printf("application p50 %.2f ms p95 %.2f ms\n", percentile(ours, 0.5), percentile(ours, 0.95));
    std::printf("xrandr      p50 %.2f ms p95 %.2f ms\n", percentile(peer, 0.5), percentile(peer, 0.95));
    std::printf("ratio p50 %.2f p95 %.2f (target <= 1.3)\n", percentile(ours, 0.5) / percentile(peer, 0.5),
                percentile(ours, 0.95) / percentile(peer, 0.95));
    return 0;
}
