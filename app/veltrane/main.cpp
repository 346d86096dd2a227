// veltrane: the desktop application. One copy runs per user; a second start
// brings the first window forward and exits 0. SIGTERM and SIGINT take the
// same quit path as the menu, and the process exits 0.
// The command line is read before Qt starts, so --help and --version answer
// without a display and without touching the running copy or the deck, and a
// mistyped option (a host option such as --loopback among them) is refused
// rather than ignored by a program that then listens on every interface.
// Where Qt's platform does not start (no display for it, a platform that
// fails, a misspelt name) it says so with Qt's reason and exits 3, where Qt
// would abort: Qt itself is asked, in a child. --display-check gives that
// judgement alone, so scripts/run.sh chooses between this program and the
// headless host exactly as it judges.

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ControlDeckCore/runtime/ControlDeck.h"
#include "app/veltrane/AppDelegate.h"
#include "app/veltrane/AppSettings.h"
#include "app/veltrane/MainQueueWaker.h"
#include "app/veltrane/PlatformProbe.h"
#include "app/veltrane/SingleInstance.h"
#include "app/veltrane/WindowNames.h"
#include "l10n/Localizer.h"
#include "platform/system/ProcessSetup.h"
#include "platform/system/ProgramFolder.h"

using namespace veltrane;

namespace {

constexpr const char* kUsage =
    R"(Usage: veltrane [OPTION]...
  or:  veltrane --display-check [OPTION]...
Starts the Veltrane desktop application: its window, which shows the pairing
code, and the Control Deck it hosts on port 8742 on every interface, through
which paired tablets control this computer. One copy runs per user: starting
it again brings the running window forward and exits. "Quit Veltrane"
(Ctrl+Q), SIGINT and SIGTERM end it.

Options:
  -h, --help     print this help and exit
  --version      print the version and exit
  --display-check
                 given first: start nothing and answer by the exit status
                 whether Qt's platform starts for a start with the options
                 after it (where not, one line on standard error says why);
                 where that start would print the help or the version, print
                 it instead; options this program refuses (the headless
                 host's) leave the environment (DISPLAY, WAYLAND_DISPLAY,
                 QT_QPA_PLATFORM) to answer alone
Qt's standard options are accepted too, for example -platform offscreen,
-display :1, -style fusion or -reverse (see Qt's QApplication documentation).

Environment:
  VELTRANE_DECK_PORT=N           the Control Deck's port instead of 8742
  VELTRANE_DECK_LOOPBACK_ONLY=1  listen on 127.0.0.1 only, advertise nothing
  VELTRANE_FAKE_ADAPTERS=1       canned adapters that act on nothing
  VELTRANE_RESOURCES=DIR         the texts, dashboard and streaming sender
                                 (default: resources beside the program)

Exit status:
  0    after quitting, or after bringing the running copy forward
  1    it cannot start: the folder for its lock and socket
       ($XDG_RUNTIME_DIR, else /tmp/veltrane-<uid>) is not the user's own,
       or the system refused what it needs (the reason is on standard error)
  2    a bad command line
  3    Qt's platform (the one -platform, else QT_QPA_PLATFORM, else Qt
       chooses) does not start with a screen within 5 s: for example no
       display answers at DISPLAY (or -display) or WAYLAND_DISPLAY, no
       framebuffer for linuxfb, no DRM device for eglfs, or no such platform
  126  the program's image (veltrane.d/veltrane beside this file) cannot be run
  127  the program's image is missing
With --display-check: 0 when a start would go ahead, 3 when it would exit 3.
A stop (SIGINT, SIGTERM) during the check ends it by that signal.
Without a display, the Control Deck runs on its own: see control-deck --help.
)";

// Qt's own options, which QApplication takes out of the command line: those of
// QGuiApplication and QApplication and the X11 platform's. Qt reads
// "--option" as "-option".
constexpr std::string_view kQtOptionsWithValue[] = {"platform",
                                                    "platformpluginpath",
                                                    "platformtheme",
                                                    "plugin",
                                                    "qwindowgeometry",
                                                    "qwindowtitle",
                                                    "qwindowicon",
                                                    "session",
                                                    "style",
                                                    "stylesheet",
                                                    "qmljsdebugger",
                                                    "display",
                                                    "name",
                                                    "visual",
                                                    "geometry",
                                                    "title",
                                                    "icon"};
// Of those, the ones Qt also reads written as -option=VALUE.
constexpr std::string_view kQtOptionsJoined[] = {"style", "stylesheet", "qmljsdebugger"};
constexpr std::string_view kQtFlags[] = {"reverse", "widgetcount", "testability", "nograb",
                                         "dograb",  "qdebug",      "qdevel"};

template <std::size_t N>
bool listed(const std::string_view (&names)[N], std::string_view name) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

enum class Request { start, help, version, refuse };

// What the command line asks for; with Request::refuse, `problem` names why.
Request readCommandLine(int argc, char** argv, std::string& problem) {
    auto refuse = [&problem](std::string why) {
        problem = std::move(why);
        return Request::refuse;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view given = argv[i];
        if (given == "-h" || given == "--help") return Request::help;
        if (given == "--version") return Request::version;
        if (given == "--display-check") return refuse("option --display-check comes first");
        if (!given.starts_with("-")) return refuse("unexpected argument '" + std::string(given) + "'");
        const std::size_t dashes = given.starts_with("--") ? 2 : 1;
        const std::size_t equals = given.find('=');
        const std::string option(given.substr(0, equals));
        const std::string_view name = std::string_view(option).substr(dashes);
        const bool joined = equals != std::string_view::npos;
        if (option == "--help" || option == "--version" || listed(kQtFlags, name)) {
            if (joined) return refuse("option " + option + " takes no value");
            if (listed(kQtFlags, name)) continue;
        }
        if (!listed(kQtOptionsWithValue, name)) return refuse("unknown option " + option);
        if (joined) {
            if (listed(kQtOptionsJoined, name)) continue;
            return refuse("option " + option + " takes its value as the next argument");
        }
        if (i + 1 == argc) return refuse("option " + option + " needs a value");
        ++i;
    }
    return Request::start;
}

// The headless host, which the build puts beside this program.
std::string controlDeckProgram() {
    if (const auto folder = sys::programFolder(); folder && ::access((*folder / "control-deck").c_str(), X_OK) == 0)
        return (*folder / "control-deck").string();
    return "control-deck";
}

}  // namespace

int main(int argc, char** argv) {
    // Blocked first, before Qt starts its threads (they inherit the mask): a
    // stop asked for while the program starts is kept for the descriptor
    // below, and the signals arrive only through it, on the main loop. The
    // launcher blocked them before this image loaded; this holds for a start
    // without it.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // The display check writes to a server that may close on it.
    sys::ignoreSigpipe();

    // The check reads what follows it as the command line of a start.
    const bool displayCheck = argc > 1 && std::string_view(argv[1]) == "--display-check";
    const int skipped = displayCheck ? 1 : 0;
    std::string problem;
    std::vector<std::string> qtArguments = {argv[0]};
    switch (readCommandLine(argc - skipped, argv + skipped, problem)) {
        case Request::help: std::fputs(kUsage, stdout); return 0;
        case Request::version: std::printf("veltrane %s\n", VELTRANE_VERSION); return 0;
        case Request::refuse:
            // run.sh asks with the arguments it passes on, which may be the
            // host's: the environment then answers alone.
            if (displayCheck) break;
            std::fprintf(stderr, "veltrane: %s\nTry 'veltrane --help' for the options.\n", problem.c_str());
            return 2;
        case Request::start:
            qtArguments.assign(argv + skipped, argv + argc);
            qtArguments[0] = argv[0];
            break;
    }
    // Qt ends the process where its platform does not start; asked first in
    // a child, the answer is Qt's own, given in time for an X server that
    // never answers.
    app::PlatformProbe probe;
    try {
        probe = app::PlatformProbe::run(qtArguments, stopSignals, app::PlatformProbe::kDeadline);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "veltrane: %s\n", error.what());
        return 1;
    }
    switch (probe.outcome) {
        case app::PlatformProbe::Outcome::stopped:
            // A start stopped while it looked is what it was asked for; the
            // check ends by the stop, so the script that asked stops too.
            if (!displayCheck) return 0;
            ::signal(probe.stop, SIG_DFL);
            pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
            ::raise(probe.stop);
            return 128 + probe.stop;
        case app::PlatformProbe::Outcome::fails:
            if (displayCheck) {
                std::fprintf(stderr, "veltrane: %s\n", probe.why.c_str());
                return 3;
            }
            std::fprintf(stderr,
                         "veltrane: %s; run the Control Deck without a display as %s (see its --help), which "
                         "scripts/run.sh starts where the application cannot.\n",
                         probe.why.c_str(), controlDeckProgram().c_str());
            return 3;
        case app::PlatformProbe::Outcome::starts: break;
    }
    if (displayCheck) return 0;

    sys::keepFreedHeapMemory();
    // The Control Deck this program hosts wants room for its whole connection cap.
    sys::raiseDescriptorLimit(deck::ControlDeck::descriptorsWanted());
    const int signalDescriptor = ::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalDescriptor < 0) {
        std::perror("signalfd");
        return 1;
    }

    // Qt ends its D-Bus thread from a static destructor during exit, and its
    // wait returns before that thread has released its own data (its thread
    // data, freed by the thread's last step). Exit handlers run in reverse
    // order: this one, registered before that thread exists, runs after the
    // destructor and before anything registered earlier (a sanitizer's leak
    // check), and lets the thread end first.
    std::atexit([] { sys::awaitThreadsEnded("QDBusConnection", std::chrono::seconds(2)); });

    QApplication application(argc, argv);
    // The class part of every window's WM_CLASS (the audio helper skips
    // windows of this owner), until the first window is made; the name shown
    // is the product's.
    QApplication::setApplicationName(QLatin1String(app::AppDelegate::kBundleIdentifier));
    QApplication::setApplicationDisplayName(QStringLiteral("Veltrane"));
    QApplication::setApplicationVersion(QStringLiteral(VELTRANE_VERSION));
    // Windows' titles on X11 exactly as the windows set them.
    app::WindowNames windowNames;
    application.installEventFilter(&windowNames);
    // Closing the window hides it; the application runs until it is quit.
    QApplication::setQuitOnLastWindowClosed(false);

    app::SingleInstance instance{QLatin1String(app::AppDelegate::kBundleIdentifier)};
    QString error;
    switch (instance.acquireOrActivate(error)) {
        case app::SingleInstance::Outcome::activatedOther: return 0;
        case app::SingleInstance::Outcome::failed: std::fprintf(stderr, "veltrane: %s\n", qPrintable(error)); return 1;
        case app::SingleInstance::Outcome::first: break;
    }

    l10n::Localizer::install(app::makeAppLocalizer());
    for (const auto& problem : l10n::Localizer::shared().loadErrors())
        std::fprintf(stderr, "veltrane: %s\n", problem.c_str());
    app::installMainQueueWaker(&application);

    app::AppDelegate delegate;
    QObject::connect(&instance, &app::SingleInstance::activationRequested, &application,
                     [&delegate] { delegate.applicationShouldHandleReopen(); });
    QSocketNotifier signalNotifier(signalDescriptor, QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &application, [&delegate, signalDescriptor] {
        signalfd_siginfo info{};
        while (::read(signalDescriptor, &info, sizeof info) == sizeof info) {
        }
        delegate.terminate();
    });

    delegate.applicationDidFinishLaunching();
    // Screen readers name the application by its name. The X11 platform read
    // WM_CLASS from it with the first window, once for the process, so every
    // window keeps the bundle identifier as its class.
    QApplication::setApplicationName(QStringLiteral("Veltrane"));
    std::fprintf(stdout, "ready\n");
    std::fflush(stdout);
    const int status = QApplication::exec();
    ::close(signalDescriptor);
    return status;
}
