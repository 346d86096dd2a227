#pragma once
// Whether a display server takes a connection, asked before a toolkit is
// started: Qt ends the process when its platform finds no display, where a
// program would rather say so and exit.

#include <chrono>
#include <string>

namespace veltrane::desktop {

struct DisplayServer {
    // How long an X server has to answer a client's setup; a running one
    // answers within milliseconds.
    static constexpr std::chrono::seconds kSetupTimeout{5};

    // The X display `name` names (":1", "host:0"; empty: none) accepts a
    // client, as an X client connects to it, by kSetupTimeout.
    static bool xAnswers(const std::string& name);
    // The Wayland display `name` names (a socket's path, or its name in
    // $XDG_RUNTIME_DIR; empty: none) accepts a connection.
    static bool waylandAnswers(const std::string& name);
};

}  // namespace veltrane::desktop
