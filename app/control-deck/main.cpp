// control-deck: the Control Deck as a standalone host. Options come from the
// command line and CONTROL_DECK_TEST_MODE; the main thread pumps the main
// queue until SIGINT or SIGTERM, then the runtime stops and the process exits 0.
// The command line is checked strictly here, before anything starts: a person
// who mistypes an option hears of it instead of getting a server on the
// default port with the option ignored.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ControlDeckCore/runtime/ControlDeck.h"
#include "ControlDeckCore/runtime/RuntimeOptions.h"
#include "ControlDeckCore/shared/DeckLogger.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/system/ProcessSetup.h"

using namespace veltrane;

namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

constexpr const char* kUsage =
    R"(Usage: control-deck [OPTION]...
Runs the Veltrane Control Deck: the HTTP and WebSocket server through which
paired tablets control this computer. Stops on Ctrl-C (SIGINT) or SIGTERM.

Options:
  --port N           listen on TCP port N (0-65535, 0 picks a free one; the
                     listening line names it). A port other than 8741
                     replaces the one stored in settings.json; without
                     --port, or with 8741, the stored port is used (8741 when
                     none is stored)
  --loopback         listen on 127.0.0.1 only and advertise nothing; without
                     it the server listens on all interfaces and advertises
                     _veltrane._tcp through Avahi
  --data-dir DIR     keep settings, pairings and screenshots in DIR
                     (default: $XDG_DATA_HOME/Veltrane Control Deck, that is
                     ~/.local/share/Veltrane Control Deck)
  --static-dir DIR   serve the dashboard's web files from DIR; a path with no
                     file there gets DIR's index.html (default: a built-in
                     page, also while DIR is not a folder); a DIR that another
                     user could change is refused, as a data directory is
  --name NAME        the name tablets see while settings.json holds no name
                     (default: this computer's name); a stored name wins
  --auto-approve     open a pairing code at start and approve, without
                     asking, the first request that carries it
  --fake-adapters    act on nothing: canned volume, media, clipboard and
                     screenshots, for trying the API safely
  -h, --help         print this help and exit
  --version          print the version and exit
An option that takes a value also takes the form --option=VALUE.

Files:
  The data directory is private (0700, its files 0600). Received files go to
  "Veltrane Control Deck" in your downloads folder (with --fake-adapters: the
  data directory's inbox folder).

Pairing a first tablet on a computer without the desktop app (without
--auto-approve the host opens no pairing code, so no tablet can pair):
  1. Start with --auto-approve; the host prints "PAIRING_CODE 123456".
  2. Enter that code on the tablet within 5 minutes (or send it to
     POST /api/pairing/request, see docs/API.md).
  3. Stop the host and start it again without --auto-approve; the tablet
     keeps its pairing.

Environment:
  CONTROL_DECK_TEST_MODE=1   behaves as --auto-approve.

Exit status:
  0    a clean stop (SIGINT or SIGTERM), or the help or version printed
  1    the host cannot start: the port is taken, or the data directory or
       --static-dir cannot be trusted or made (the reason is on standard error)
  2    a bad command line
  126  the program's image (control-deck.d/control-deck beside this file)
       cannot be run
  127  the program's image is missing
The tablet API is described in docs/API.md.
)";

// What main does after reading the command line.
struct CommandLine {
    enum class Action { run, help, version, fail };
    Action action = Action::run;
    std::vector<std::string> arguments;  // for RuntimeOptions::parse, --option=VALUE split in two
    std::string problem;                 // with Action::fail
};

bool takesValue(std::string_view option) {
    return option == "--port" || option == "--data-dir" || option == "--static-dir" || option == "--name";
}

bool isFlag(std::string_view option) {
    return option == "--auto-approve" || option == "--fake-adapters" || option == "--loopback";
}

std::optional<std::string> badValue(std::string_view option, const std::string& value) {
    if (option == "--port") {
        if (!deck::RuntimeOptions::parsePort(value)) return "'" + value + "' is not a port number (0-65535)";
    } else if (value.empty()) {
        return "an empty value";
    }
    return std::nullopt;
}

CommandLine readCommandLine(int argc, char** argv) {
    CommandLine line;
    line.arguments.emplace_back(argc > 0 ? argv[0] : "control-deck");
    auto fail = [&line](std::string problem) {
        line.action = CommandLine::Action::fail;
        line.problem = std::move(problem);
        return line;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string given = argv[i];
        if (given == "-h" || given == "--help") return CommandLine{CommandLine::Action::help, {}, {}};
        if (given == "--version") return CommandLine{CommandLine::Action::version, {}, {}};
        const std::size_t equals = given.find('=');
        const bool joined = given.starts_with("--") && equals != std::string::npos;
        const std::string option = joined ? given.substr(0, equals) : given;
        if (option == "--help" || option == "--version") return fail("option " + option + " takes no value");
        if (isFlag(option)) {
            if (joined) return fail("option " + option + " takes no value");
            line.arguments.push_back(option);
            continue;
        }
        if (!takesValue(option)) {
            if (!given.starts_with("-")) return fail("unexpected argument '" + given + "'");
            return fail("unknown option " + option);
        }
        std::string value;
        if (joined) {
            value = given.substr(equals + 1);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            return fail("option " + option + " needs a value");
        }
        if (auto problem = badValue(option, value)) return fail("option " + option + ": " + *problem);
        line.arguments.push_back(option);
        line.arguments.push_back(value);
    }
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    // Blocked first, before any thread starts: a stop asked for at any moment
    // from here on waits for the watcher below (or ends with the program's own
    // exit) instead of killing the process, and every thread inherits the
    // mask, so only the watcher ever receives these signals. The launcher
    // blocked them before this image loaded; this holds for a start without it.
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    const CommandLine commandLine = readCommandLine(argc, argv);
    switch (commandLine.action) {
        case CommandLine::Action::help: std::fputs(kUsage, stdout); return 0;
        case CommandLine::Action::version: std::printf("control-deck %s\n", VELTRANE_VERSION); return 0;
        case CommandLine::Action::fail:
            std::fprintf(stderr, "control-deck: %s\nTry 'control-deck --help' for the options.\n",
                         commandLine.problem.c_str());
            return 2;
        case CommandLine::Action::run: break;
    }

    sys::ignoreSigpipe();
    sys::keepFreedHeapMemory();
    // Room for the whole connection cap; where the hard limit is lower, the
    // server holds fewer connections instead.
    sys::raiseDescriptorLimit(deck::ControlDeck::descriptorsWanted());

    const deck::DeckLogger logger;
    const deck::RuntimeOptions options = deck::RuntimeOptions::parse(commandLine.arguments);
    std::unique_ptr<deck::ControlDeck> controlDeck = deck::ControlDeck::create(options);
    try {
        controlDeck->start();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    // The runtime falls back to the built-in page quietly at every request;
    // a mistyped folder should be heard of once, where the host is watched.
    if (options.staticDirectory && !controlDeck->servesStaticFolder())
        logger.info("--static-dir " + deck::DeckLogger::quoted(options.staticDirectory->string()) +
                    " is not a folder; serving the built-in page instead");

    std::thread watcher([signals] {
        pthread_setname_np(pthread_self(), "deck.signals");
        int received = 0;
        sigwait(&signals, &received);
        dispatch::MainQueue::shared().stop();
    });
    dispatch::MainQueue::shared().run();
    watcher.join();

    logger.info("stopping");
    controlDeck.reset();  // stops, and waits for the adapters' own queues to let go
    return 0;
}
