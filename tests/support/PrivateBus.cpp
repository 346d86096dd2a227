/*
 * Runs a private dbus-daemon from a temporary folder with its own configuration, and reads its
 * address from the first line it prints. That configuration includes the system session
 * configuration and a refusals file that writeRefusals rewrites and has the daemon reload. Calls
 * go through dbus-send --print-reply on that address. Mocks run with both the session and the
 * system bus pointed at it. The destructor stops the mocks before the daemon.
 */
#include "tests/support/PrivateBus.h"

#include <signal.h>

#include <fstream>

#include "platform/process/Shell.h"
#include "tests/support/Eventually.h"
#include "tests/support/XvfbServer.h"

namespace veltrane::testing {

namespace {

constexpr const char* kConfigHead =
    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n";

std::filesystem::path configFile(const TempDirectory& folder) { return folder.path() / "bus.conf"; }
std::filesystem::path refusalsFile(const TempDirectory& folder) { return folder.path() / "refusals.conf"; }

// The session bus's own configuration, with room for refusals added later.
bool writeConfig(const TempDirectory& folder) {
    // ignore_missing lets the daemon start before any refusals file has been written.
    std::ofstream out(configFile(folder));
    out << kConfigHead << "<busconfig>\n  <include>/usr/share/dbus-1/session.conf</include>\n"
        << "  <include ignore_missing=\"yes\">" << refusalsFile(folder).string() << "</include>\n</busconfig>\n";
    return static_cast<bool>(out.flush());
}

std::unique_ptr<process::ChildProcess> spawnDaemon(const TempDirectory& folder, const std::string& listen,
                                                   std::string& error) {
    // With no address the included session configuration picks where to listen. On a restart the
    // old address is passed, so clients find the bus at the same place. exec makes the shell's
    // child the daemon itself, so signals reach it.
    const std::string address = listen.empty() ? "" : " --address='" + listen + "'";
    return process::ChildProcess::spawn("/bin/sh",
                                        {"-c", "exec dbus-daemon --config-file='" + configFile(folder).string() +
                                                   "' --nofork --nopidfile" + address +
                                                   " --print-address=1 2>/dev/null"},
                                        error);
}

}  // namespace

std::unique_ptr<PrivateBus> PrivateBus::start(std::string& error) {
    auto folder = std::make_unique<TempDirectory>();
    if (!writeConfig(*folder)) {
        error = "the bus configuration could not be written";
        return nullptr;
    }
    auto daemon = spawnDaemon(*folder, "", error);
    if (!daemon) return nullptr;
    auto address = firstLine(*daemon);
    if (!address) {
        error = "dbus-daemon did not report its address";
        daemon->sendSignal(SIGKILL);
        return nullptr;
    }
    return std::unique_ptr<PrivateBus>(new PrivateBus(std::move(folder), std::move(daemon), *address));
}

// The file is rewritten whole, so each call replaces any refusal made before; only one bus method
// is refused at a time.
bool PrivateBus::refuseBusMethod(const std::string& member) {
    return writeRefusals(
        "<policy context=\"mandatory\"><deny send_destination=\"org.freedesktop.DBus\""
        " send_interface=\"org.freedesktop.DBus\" send_member=\"" +
        member + "\"/></policy>");
}

bool PrivateBus::allowBusMethods() { return writeRefusals(""); }

bool PrivateBus::writeRefusals(const std::string& policies) {
    {
        std::ofstream out(refusalsFile(*folder_));
        out << kConfigHead << "<busconfig>" << policies << "</busconfig>\n";
        if (!out.flush()) return false;
    }
    // Answered once the daemon has read its configuration again.
    return send({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ReloadConfig"})
        .has_value();
}

PrivateBus::~PrivateBus() {
    // The mocks get their SIGTERM while the bus still runs, and each is waited for.
    for (auto& mock : mocks_) mock->sendSignal(SIGTERM);
    for (auto& mock : mocks_) eventually([&] { return !mock->isRunning(); });
    daemon_->sendSignal(SIGTERM);
    // One a test left stopped takes its SIGTERM once continued.
    daemon_->sendSignal(SIGCONT);
    eventually([&] { return !daemon_->isRunning(); });
}

// The guid part is cut off: "unix:path=/tmp/b,guid=ab" gives "unix:path=/tmp/b"; an address
// without a guid is returned whole.
std::string PrivateBus::listenAddress() const { return address_.substr(0, address_.find(",guid=")); }

void PrivateBus::killDaemon() {
    daemon_->sendSignal(SIGKILL);
    eventually([&] { return !daemon_->isRunning(); });
}

void PrivateBus::pauseDaemon(bool paused) { daemon_->sendSignal(paused ? SIGSTOP : SIGCONT); }

bool PrivateBus::restartDaemon(std::string& error) {
    // The socket file of the killed daemon is still there; dbus-daemon
    // replaces it.
    auto daemon = spawnDaemon(*folder_, listenAddress(), error);
    if (!daemon) return false;
    auto address = firstLine(*daemon);
    if (!address) {
        error = "dbus-daemon did not report its address";
        daemon->sendSignal(SIGKILL);
        return false;
    }
    // Only a daemon that reported its address replaces the old one; on failure daemon_ and
    // address_ stay as they were.
    daemon_ = std::move(daemon);
    address_ = *address;
    return true;
}

std::optional<std::string> PrivateBus::send(const std::vector<std::string>& arguments) const {
    std::vector<std::string> all{"--bus=" + address_, "--print-reply"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    // --print-reply makes dbus-send wait for the answer, so an error reply shows up as a nonzero
    // status and gives nullopt.
    auto result = process::Shell::run("/usr/bin/dbus-send", all, 30.0);
    if (result.status != 0) return std::nullopt;
    return result.stdout;
}

// Adds session `id` through the mock's AddSession, then gives that session object a SetBrightness
// method with signature "ssu", no output and empty code, so calls to it succeed. The second call
// is made only when the first succeeded.
bool PrivateBus::addLogindSession(const std::string& id) const {
    return send({"--dest=org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddSession",
                 "string:" + id, "string:seat0", "uint32:1000", "string:user", "boolean:true"}) &&
           send({"--dest=org.freedesktop.login1", "/org/freedesktop/login1/session/" + id,
                 "org.freedesktop.DBus.Mock.AddMethod", "string:org.freedesktop.login1.Session", "string:SetBrightness",
                 "string:ssu", "string:", "string:"});
}

bool PrivateBus::startMock(const std::vector<std::string>& arguments, const std::string& busName,
                           const std::filesystem::path& log) {
    // Both bus addresses name the private bus, so a mock of a system service such as login1 is
    // reachable on it.
    std::vector<std::string> command{"DBUS_SESSION_BUS_ADDRESS=" + address_,
                                     "DBUS_SYSTEM_BUS_ADDRESS=" + address_,
                                     "/usr/bin/python3",
                                     "-m",
                                     "dbusmock",
                                     "--logfile",
                                     log.string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::string error;
    // Its output is not needed; closed pipes would only kill it on a write.
    std::string line = "exec /usr/bin/env";
    for (const auto& word : command) line += " '" + word + "'";
    auto mock = process::ChildProcess::spawn("/bin/sh", {"-c", line + " >/dev/null 2>&1"}, error);
    if (!mock) return false;
    // The mock is kept before its name is awaited, so the destructor stops it even when the name
    // never shows up.
    mocks_.push_back(std::move(mock));
    // Succeeds once NameHasOwner reports that `busName` is owned, meaning the mock has taken its
    // name.
    return eventually([&] {
        auto reply = send({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                           "string:" + busName});
        return reply && reply->find("boolean true") != std::string::npos;
    });
}

}  // namespace veltrane::testing
