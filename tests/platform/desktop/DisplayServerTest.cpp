// Displays that answer and displays that do not, as the desktop application
// asks before Qt starts: a server of the test's own, a display nobody holds,
// and Wayland sockets that listen, that were left behind, or are not there.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/desktop/DisplayServer.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/XvfbServer.h"

using veltrane::desktop::DisplayServer;

namespace {

// A Unix socket bound at `path`, listening or only bound (as a compositor
// that has gone leaves its socket behind).
class BoundSocket {
public:
    BoundSocket(const std::filesystem::path& path, bool listening) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 (!listening || ::listen(fd_, 4) == 0);
    }
    ~BoundSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
};

}  // namespace

TEST(DisplayServer, AnXDisplayAnswersOnlyWhereAServerHoldsIt) {
    std::string error;
    auto xvfb = veltrane::testing::XvfbServer::start(64, 64, error);
    ASSERT_TRUE(xvfb) << error;
    EXPECT_TRUE(DisplayServer::xAnswers(xvfb->display()));
    const std::string unheld = veltrane::testing::unheldDisplay();
    EXPECT_FALSE(DisplayServer::xAnswers(unheld)) << unheld;
    EXPECT_FALSE(DisplayServer::xAnswers(""));
}

TEST(DisplayServer, AWaylandDisplayAnswersOnlyWhereItsSocketListens) {
    veltrane::testing::TempDirectory runtime;
    veltrane::testing::ScopedEnvironment environment;
    environment.set("XDG_RUNTIME_DIR", runtime.path().string());
    BoundSocket listening(runtime.path() / "wayland-1", true);
    BoundSocket leftBehind(runtime.path() / "wayland-2", false);
    ASSERT_TRUE(listening.bound() && leftBehind.bound());
    struct Case {
        std::string name;
        bool answers;
    };
    const std::vector<Case> cases = {
        {"wayland-1", true},  {(runtime.path() / "wayland-1").string(), true},
        {"wayland-2", false}, {(runtime.path() / "wayland-2").string(), false},
        {"wayland-3", false}, {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DisplayServer::waylandAnswers(c.name), c.answers);
    }
    // A name alone means nothing without the runtime folder it lives in.
    environment.unset("XDG_RUNTIME_DIR");
    EXPECT_FALSE(DisplayServer::waylandAnswers("wayland-1"));
    EXPECT_TRUE(DisplayServer::waylandAnswers((runtime.path() / "wayland-1").string()));
}
