#pragma once
// A D-Bus daemon of the test's own, and python-dbusmock services on it.
// Point both DBUS_SESSION_BUS_ADDRESS and DBUS_SYSTEM_BUS_ADDRESS at
// address() and code under test talks to these mocks only.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/ChildProcess.h"
#include "tests/support/TempDirectory.h"

namespace veltrane::testing {

class PrivateBus {
public:
    static std::unique_ptr<PrivateBus> start(std::string& error);
    ~PrivateBus();  // stops the mocks, then the daemon

    const std::string& address() const { return address_; }
    // The address without the daemon's guid, as a desktop names its session
    // bus: it still reaches a daemon started again there.
    std::string listenAddress() const;

    // Kills the daemon (SIGKILL) and waits for it to end, as a session bus
    // that goes away under its clients; the mocks stay.
    void killDaemon();
    // Stops (SIGSTOP) or continues the daemon: a bus that does not answer
    // for a while but is still there.
    void pauseDaemon(bool paused);
    // A new daemon at the same listen address; false with `error` when it
    // did not come up.
    bool restartDaemon(std::string& error);
    // From now on the daemon refuses (AccessDenied) calls of its own method
    // `member` (GetNameOwner, say), as a bus that does not give that answer;
    // false when its configuration was not reloaded.
    bool refuseBusMethod(const std::string& member);
    // Takes the refusal back: the daemon answers every method again.
    bool allowBusMethods();

    // Runs `python3 -m dbusmock` with `arguments` (for example
    // {"--template", "logind"}), logging calls to `log`, and waits until
    // `busName` is owned. False when it did not come up.
    bool startMock(const std::vector<std::string>& arguments, const std::string& busName,
                   const std::filesystem::path& log);

    // Adds a session with that id to a running logind mock, with a
    // SetBrightness method that only records its calls.
    bool addLogindSession(const std::string& id) const;

    // dbus-send on this bus; its standard output, or none on failure.
    std::optional<std::string> send(const std::vector<std::string>& arguments) const;

private:
    // The refusals file holding `policies`, and the daemon told to reread it.
    bool writeRefusals(const std::string& policies);
    PrivateBus(std::unique_ptr<TempDirectory> folder, std::unique_ptr<process::ChildProcess> daemon,
               std::string address)
        : folder_(std::move(folder)), daemon_(std::move(daemon)), address_(std::move(address)) {}
    // The daemon's configuration: the session bus's, and the refusals.
    std::unique_ptr<TempDirectory> folder_;
    std::unique_ptr<process::ChildProcess> daemon_;
    std::string address_;
    std::vector<std::unique_ptr<process::ChildProcess>> mocks_;
};

}  // namespace veltrane::testing
