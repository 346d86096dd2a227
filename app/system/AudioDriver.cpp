/*
 * Installs a sound-server script into the system's `default.pa.d` folder through an elevated
 * shell, then loads the script's modules into the user's running server. `install` builds the
 * shell command from quoted paths and chooses how to elevate it. Unless `pactl` already lists the
 * sink, it then runs each `load-module` line of the script through `pactl`. `destination` follows
 * `systemRoot`, so a non-empty root redirects both `install` and `installed`.
 */
#include "app/system/AudioDriver.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/system/Permissions.h"

namespace veltrane::app {

namespace {

constexpr const char* kIncludedFolder = "etc/pulse/default.pa.d";
constexpr const char* kPkexec = "/usr/bin/pkexec";
constexpr const char* kPactl = "/usr/bin/pactl";

// `pactl` prints one sink per line, with the name as the second field. A failed `pactl` reads as
// no sink, so `install` goes on to load the modules.
bool sinkLoaded() {
    const auto sinks = process::runExecutable(kPactl, {"list", "short", "sinks"});
    if (sinks.status != 0) return false;
    std::istringstream lines(sinks.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string index, name;
        if (fields >> index >> name && name == AudioDriver::kSinkName) return true;
    }
    return false;
}

}  // namespace

std::filesystem::path AudioDriver::destination() {
    // An empty root means the real filesystem root.
    const auto root = systemRoot().empty() ? std::filesystem::path("/") : systemRoot();
    return root / kIncludedFolder / kResourceName;
}

bool AudioDriver::installed() {
    std::error_code ignored;
    return std::filesystem::exists(destination(), ignored);
}

// Closes the quote, adds an escaped quote and reopens it, so "it's" becomes 'it'\''s'.
std::string AudioDriver::shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string AudioDriver::installCommand(const std::filesystem::path& source, const std::filesystem::path& destination) {
    const std::string to = shellQuoted(destination.string());
    // Joined by `&&`, so each step runs only if the one before it succeeded; a failed step gives a
    // non-zero status.
    return "/bin/rm -f " + to + " && /usr/bin/install -m 0644 " + shellQuoted(source.string()) + " " + to +
           " && /bin/chown root:root " + to;
}

AudioDriver::Invocation AudioDriver::elevated(const std::string& command) {
    std::vector<std::string> shell{"/bin/sh", "-c", command};
    // A non-empty VELTRANE_ELEVATE names the program that runs `/bin/sh -c command` instead of
    // `pkexec`.
    if (const char* elevate = std::getenv("VELTRANE_ELEVATE"); elevate && *elevate) return {elevate, shell};
    // Already root, the shell runs directly, so "/bin/sh" is the program rather than its first
    // argument.
    if (::geteuid() == 0) return {"/bin/sh", {"-c", command}};
    return {kPkexec, shell};
}

std::vector<std::vector<std::string>> AudioDriver::moduleLoads(const std::string& script) {
    std::vector<std::vector<std::string>> loads;
    std::istringstream lines(script);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string command, module;
        // Skips lines whose first word is not `load-module` or that name no module.
        if (!(words >> command >> module) || command != "load-module") continue;
        std::string rest;
        std::getline(words, rest);
        const auto first = rest.find_first_not_of(" \t");
        std::vector<std::string> load{"load-module", module};
        // The remaining arguments stay one string. "load-module module-null-sink sink_name=x"
        // gives {"load-module", "module-null-sink", "sink_name=x"}.
        if (first != std::string::npos) load.push_back(rest.substr(first));
        loads.push_back(std::move(load));
    }
    return loads;
}

process::ExecutableResult AudioDriver::install(const std::filesystem::path& source) {
    const auto target = destination();
    const auto run = elevated(installCommand(source, target));
    auto result = process::runExecutable(run.program, run.arguments);
    if (result.status != 0) return result;
    // Loading into the running server instead of restarting it, which would
    // cut the user's sound; as the user, since root reaches no user's server.
    // A server that is not running loads the script at its next start.
    if (sinkLoaded()) return result;
    std::ifstream file(source);
    std::stringstream script;
    script << file.rdbuf();
    // The results of `pactl` are not checked; the caller gets the install command's result.
    for (const auto& load : moduleLoads(script.str())) process::runExecutable(kPactl, load);
    return result;
}

}  // namespace veltrane::app
