#include "platform/desktop/DisplayServer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace veltrane::desktop {

bool DisplayServer::xAnswers(const std::string& name) {
    if (name.empty()) return false;
    // The whole setup, authorisation included: a server that refuses us is
    // no display either. xcb waits for the setup's answer without end, and a
    // stopped server (or a socket nobody serves) never gives one: the
    // connection is made on a thread of its own, and a server that has not
    // answered by the deadline is no display. The thread ends with the
    // process if the server never answers.
    struct Probe {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        bool connected = false;
    };
    auto probe = std::make_shared<Probe>();
    try {
        std::thread([probe, name] {
            xcb_connection_t* connection = xcb_connect(name.c_str(), nullptr);
            const bool connected = xcb_connection_has_error(connection) == 0;
            xcb_disconnect(connection);
            std::lock_guard lock(probe->mutex);
            probe->connected = connected;
            probe->finished = true;
            probe->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    std::unique_lock lock(probe->mutex);
    return probe->done.wait_for(lock, kSetupTimeout, [&] { return probe->finished; }) && probe->connected;
}

bool DisplayServer::waylandAnswers(const std::string& name) {
    if (name.empty()) return false;
    std::string path = name;
    if (!path.starts_with('/')) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime || !*runtime) return false;
        path = std::string(runtime) + "/" + name;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return false;
    // A socket file whose compositor has gone refuses the connection.
    const bool connected = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(socket);
    return connected;
}

}  // namespace veltrane::desktop
