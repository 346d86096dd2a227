// veltrane: the desktop application. One copy runs per user; a second start
// brings the first window forward and exits 0. SIGTERM and SIGINT take the
// same quit path as the menu, and the process exits 0.
// The command line is read before Qt starts, so --help and --version answer
// without a display and without touching the running copy or the deck, and a
// mistyped option (a host option such as --loopback among them) is refused
// rather than ignored by a program that then listens on every interface.
// Without the display its platform needs (none chosen, or xcb or Wayland
// chosen) it says so and exits 3, where Qt would abort. --display-check gives
// that judgement alone, so scripts/run.sh chooses between this program and the
// headless host exactly as it judges.

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ControlDeckCore/runtime/ControlDeck.h"
#include "app/veltrane/AppDelegate.h"
#include "app/veltrane/AppSettings.h"
#include "app/veltrane/MainQueueWaker.h"
#include "app/veltrane/SingleInstance.h"
#include "app/veltrane/WindowNames.h"
#include "l10n/Localizer.h"
#include "platform/desktop/DisplayServer.h"
#include "platform/system/ProcessSetup.h"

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
                 given first: start nothing and answer by the exit status,
                 printing nothing, whether a start with the options after it
                 would find the display its platform needs; where that start
                 would print the help or the version, print it instead;
                 options this program refuses (the headless host's) leave
                 DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM to answer alone
Qt's standard options are accepted too, for example -platform offscreen,
-display :1, -style fusion or -reverse (see Qt's QApplication documentation).

Environment:
  VELTRANE_DECK_PORT=N           the Control Deck's port instead of 8742
  VELTRANE_DECK_LOOPBACK_ONLY=1  listen on 127.0.0.1 only, advertise nothing
  VELTRANE_FAKE_ADAPTERS=1       canned adapters that act on nothing
  VELTRANE_RESOURCES=DIR         the texts, dashboard and streaming sender
                                 (default: resources beside the program)

Exit status: 0 after quitting or after bringing the running copy forward,
2 for a bad command line, 3 when no display can be opened that the platform
needs: with no platform chosen, neither DISPLAY (or -display) nor
WAYLAND_DISPLAY names one that answers; a platform chosen by -platform, else
QT_QPA_PLATFORM, is judged by the display it needs (xcb by X, wayland and
wayland-egl by Wayland, a list such as wayland;xcb by either), and one that
needs none (offscreen, minimal, vnc, eglfs, linuxfb, ...) always goes ahead.
With --display-check: 0 when a start would go ahead, 3 when it would exit 3
for want of a display.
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

// What Qt's own options choose for the start.
struct QtChoices {
    std::optional<std::string> platform;
    std::optional<std::string> display;
};

// What the command line asks for; with Request::refuse, `problem` names why.
Request readCommandLine(int argc, char** argv, std::string& problem, QtChoices& choices) {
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
        if (name == "platform") choices.platform = argv[i];
        if (name == "display") choices.display = argv[i];
    }
    return Request::start;
}

// The displays a list of Qt platforms can start on.
struct DisplaysNeeded {
    bool x = false;
    bool wayland = false;
    bool none = false;  // a platform that needs no display
    bool any() const { return x || wayland || none; }
};

// Qt takes "name:arguments;name:arguments", each name in any case, and starts
// the first of them whose plugin starts. Plugins that need a display fail
// without one and let the next try, so a list goes ahead when any of its
// names can: xcb on X, a Wayland platform on Wayland, and every other
// (offscreen, minimal, vnc, eglfs, linuxfb, ...) on no display at all. A
// misspelt name counts among the last: Qt's own message names it.
DisplaysNeeded displaysNeeded(std::string_view platforms) {
    DisplaysNeeded needed;
    while (!platforms.empty()) {
        const std::size_t end = std::min(platforms.find(';'), platforms.size());
        std::string_view entry = platforms.substr(0, end);
        platforms.remove_prefix(std::min(end + 1, platforms.size()));
        // Qt skips empty parts, so ":xcb" names xcb.
        entry.remove_prefix(std::min(entry.find_first_not_of(':'), entry.size()));
        std::string name(entry.substr(0, entry.find(':')));
        if (name.empty()) continue;
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (name == "xcb")
            needed.x = true;
        else if (name == "wayland" || name.starts_with("wayland-"))
            needed.wayland = true;
        else
            needed.none = true;
    }
    return needed;
}

// Why no display the platform needs can be opened, for the message; none when
// one answers or the platform needs none. -platform overrides QT_QPA_PLATFORM,
// which counts only when not empty. With no platform chosen Qt takes X11, or
// Wayland in a Wayland session with its plugin installed, so either will do,
// as it does for a list that names neither.
std::optional<std::string> noDisplay(const QtChoices& choices) {
    const char* platformVariable = std::getenv("QT_QPA_PLATFORM");
    std::optional<std::string> platforms = choices.platform;
    std::string platformSource = "-platform";
    if (!platforms && platformVariable && *platformVariable) {
        platforms = platformVariable;
        platformSource = "QT_QPA_PLATFORM";
    }
    DisplaysNeeded needed = platforms ? displaysNeeded(*platforms) : DisplaysNeeded{};
    if (!needed.any()) {
        platforms.reset();
        needed = {.x = true, .wayland = true};
    }
    if (needed.none) return std::nullopt;

    const char* variable = std::getenv("DISPLAY");
    const std::string x = choices.display ? *choices.display : variable ? variable : "";
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const std::string waylandName = wayland ? wayland : "";
    if ((needed.x && desktop::DisplayServer::xAnswers(x)) ||
        (needed.wayland && desktop::DisplayServer::waylandAnswers(waylandName)))
        return std::nullopt;
    const std::string xSource = choices.display ? "-display" : "DISPLAY";
    const std::string xWhy = x.empty() ? xSource + " is unset" : xSource + " " + x + " does not answer";
    const std::string waylandWhy =
        waylandName.empty() ? "WAYLAND_DISPLAY is unset" : "WAYLAND_DISPLAY " + waylandName + " does not answer";
    std::string why = !needed.wayland ? xWhy : !needed.x ? waylandWhy : xWhy + ", " + waylandWhy;
    if (platforms) why = platformSource + " " + *platforms + " needs a display: " + why;
    return why;
}

// Whether one of `stops` (blocked) arrived and waits.
bool stopPending(const sigset_t& stops) {
    sigset_t pending;
    if (sigpending(&pending) != 0) return false;
    for (const int number : {SIGINT, SIGTERM})
        if (sigismember(&stops, number) && sigismember(&pending, number)) return true;
    return false;
}

// The headless host, which the build puts beside this program.
std::string controlDeckProgram() {
    std::error_code error;
    const auto beside = std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / "control-deck";
    return !error && ::access(beside.c_str(), X_OK) == 0 ? beside.string() : "control-deck";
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
    QtChoices choices;
    switch (readCommandLine(argc - skipped, argv + skipped, problem, choices)) {
        case Request::help: std::fputs(kUsage, stdout); return 0;
        case Request::version: std::printf("veltrane %s\n", VELTRANE_VERSION); return 0;
        case Request::refuse:
            // run.sh asks with the arguments it passes on, which may be the
            // host's: the environment then answers alone.
            if (displayCheck) {
                choices = {};
                break;
            }
            std::fprintf(stderr, "veltrane: %s\nTry 'veltrane --help' for the options.\n", problem.c_str());
            return 2;
        case Request::start: break;
    }
    if (const auto why = noDisplay(choices)) {
        if (displayCheck) return 3;
        // Stopped while it looked for a display: the stop is what it was asked for.
        if (stopPending(stopSignals)) return 0;
        std::fprintf(stderr,
                     "veltrane: no display can be opened (%s); run the Control Deck without one as %s (see its "
                     "--help), which scripts/run.sh starts where no display answers.\n",
                     why->c_str(), controlDeckProgram().c_str());
        return 3;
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
