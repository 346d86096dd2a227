#include "app/veltrane/PlatformProbe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QScreen>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

namespace veltrane::app {

namespace {

// What the child tells: each message Qt logs, as "<category>\t<message>\0",
// and at the end "started\0" where the platform came up with a screen.
constexpr std::string_view kStarted = "started";
constexpr int kMessageDescriptor = 3;

void writeRecord(std::string_view record) {
    // One write per record, within what a pipe writes whole; Qt may log from
    // another thread while it starts.
    std::string bounded(record.substr(0, 3000));
    bounded.push_back('\0');
    [[maybe_unused]] const ssize_t written = ::write(kMessageDescriptor, bounded.data(), bounded.size());
}

[[noreturn]] void probeInChild(const std::vector<std::string>& arguments, int messages, pid_t parent) {
    // Ended with the process that waits for it; a platform that aborts
    // leaves no core behind; Qt's output and the libraries' is noise here,
    // the messages come through the handler.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    // Not for anything Qt may start: the pipe ends with this process.
    if (::dup2(messages, kMessageDescriptor) < 0 || ::fcntl(kMessageDescriptor, F_SETFD, FD_CLOEXEC) < 0) ::_exit(1);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0) ::_exit(1);
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& message) {
        writeRecord(std::string(context.category ? context.category : "") + '\t' + message.toStdString());
        // Qt aborts after a fatal message; the message is the outcome.
        if (type == QtFatalMsg) ::_exit(1);
    });
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    int argc = static_cast<int>(arguments.size());
    // Never destroyed: the child ends here, without the exit handlers it
    // shares with the parent.
    auto* application = new QApplication(argc, argv.data());
    (void)application;
    if (QGuiApplication::primaryScreen()) writeRecord(kStarted);
    ::_exit(0);
}

// Qt's reason in one line: the platform plugins' messages, else the others
// (a failing plugin of its own logs in the default category), each message's
// first line; the runtime folder's warning that any start may give is not
// the platform's.
std::string qtReason(const std::vector<std::pair<std::string, std::string>>& messages) {
    std::string platformMessages, otherMessages;
    for (const auto& [category, text] : messages) {
        std::string line = text.substr(0, text.find('\n'));
        while (!line.empty() && (line.back() == ' ' || line.back() == '.')) line.pop_back();
        if (line.empty() || line.starts_with("QStandardPaths:")) continue;
        std::string& into = category.starts_with("qt.qpa") ? platformMessages : otherMessages;
        into += (into.empty() ? "" : "; ") + line;
    }
    if (!platformMessages.empty()) return platformMessages;
    if (!otherMessages.empty()) return otherMessages;
    return "it ended without a message";
}

// The platform chosen, and where, and the displays the environment names.
std::string platformNamed(const std::vector<std::string>& arguments) {
    std::optional<std::string> platform, display;
    for (std::size_t i = 1; i + 1 < arguments.size(); ++i) {
        const std::string_view option = arguments[i];
        if (option == "-platform" || option == "--platform")
            platform = arguments[++i];
        else if (option == "-display" || option == "--display")
            display = arguments[++i];
    }
    std::string named;
    if (platform) {
        named = "the platform " + *platform + " (-platform)";
    } else if (const char* variable = std::getenv("QT_QPA_PLATFORM"); variable && *variable) {
        named = "the platform " + std::string(variable) + " (QT_QPA_PLATFORM)";
    } else {
        named = "Qt's default platform";
    }
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const std::string xNamed = display     ? "-display " + *display
                               : (x && *x) ? "DISPLAY " + std::string(x)
                                           : "DISPLAY unset";
    const std::string waylandNamed =
        wayland && *wayland ? "WAYLAND_DISPLAY " + std::string(wayland) : "WAYLAND_DISPLAY unset";
    return named + ", with " + xNamed + " and " + waylandNamed + ",";
}

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

PlatformProbe PlatformProbe::run(const std::vector<std::string>& arguments, const sigset_t& stops,
                                 std::chrono::milliseconds deadline) {
    const std::string named = platformNamed(arguments);
    Descriptor stopped{::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK)};
    int ends[2];
    if (stopped.fd < 0 || ::pipe2(ends, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "the display check");
    Descriptor reading{ends[0]}, writing{ends[1]};
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) throw std::system_error(errno, std::generic_category(), "the display check");
    if (child == 0) probeInChild(arguments, writing.fd, parent);
    ::close(writing.fd);
    writing.fd = -1;

    PlatformProbe probe;
    std::string received;
    const auto until = std::chrono::steady_clock::now() + deadline;
    bool ended = false, timedOut = false;
    while (!ended && !timedOut && probe.outcome != Outcome::stopped) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd watched[2] = {{reading.fd, POLLIN, 0}, {stopped.fd, POLLIN, 0}};
        const int ready = ::poll(watched, 2, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "the display check");
        if (ready == 0) timedOut = true;
        signalfd_siginfo info{};
        if (watched[1].revents && ::read(stopped.fd, &info, sizeof info) == sizeof info) {
            probe.outcome = Outcome::stopped;
            probe.stop = static_cast<int>(info.ssi_signo);
        }
        if (watched[0].revents) {
            char buffer[4096];
            const ssize_t count = ::read(reading.fd, buffer, sizeof buffer);
            if (count > 0) received.append(buffer, static_cast<std::size_t>(count));
            if (count == 0) ended = true;
        }
    }
    if (!ended) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (probe.outcome == Outcome::stopped) return probe;

    std::vector<std::pair<std::string, std::string>> messages;
    bool started = false;
    for (std::size_t at = 0; at < received.size();) {
        const std::size_t end = std::min(received.find('\0', at), received.size());
        const std::string_view record(received.data() + at, end - at);
        if (record == kStarted) {
            started = true;
        } else if (const std::size_t tab = record.find('\t'); tab != std::string_view::npos) {
            messages.emplace_back(record.substr(0, tab), record.substr(tab + 1));
        }
        at = end + 1;
    }
    if (ended && started && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        probe.outcome = Outcome::starts;
        return probe;
    }
    probe.outcome = Outcome::fails;
    if (timedOut) {
        probe.why = named + " did not start within " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()) +
                    " s: Qt was still waiting, as it waits for an X server that takes the connection and never answers";
    } else if (ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        probe.why = named + " started with no screen: " + qtReason(messages);
    } else {
        probe.why = named + " does not start: " + qtReason(messages);
    }
    return probe;
}

}  // namespace veltrane::app
