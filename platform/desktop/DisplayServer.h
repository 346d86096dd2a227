#pragma once
// Whether a display server takes a connection, asked before a toolkit is
// started: Qt ends the process when its platform finds no display, where a
// program would rather say so and exit.

#include <string>

namespace veltrane::desktop {

struct DisplayServer {
    // The X display `name` names (":1", "host:0"; empty: none) accepts a
    // client, as an X client connects to it.
    static bool xAnswers(const std::string& name);
    // The Wayland display `name` names (a socket's path, or its name in
    // $XDG_RUNTIME_DIR; empty: none) accepts a connection.
    static bool waylandAnswers(const std::string& name);
};

}  // namespace veltrane::desktop
