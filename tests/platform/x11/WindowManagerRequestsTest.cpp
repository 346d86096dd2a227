/*
 * Checks the window manager requests by letting the test connection play the window manager. It
 * creates classed windows, lists them in the root's _NET_CLIENT_LIST and selects substructure
 * redirect on the root. It then compares the client messages that arrive there with those
 * expected. The second test sets WM_CLIENT_LEADER and checks that the leader loses its name while
 * the window keeps its own.
 */
#include <gtest/gtest.h>
// Xlib's macros (None, Bool) must come after GoogleTest.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "platform/x11/WindowManagerRequests.h"
#include "tests/support/XvfbServer.h"

using namespace veltrane;

namespace {

Window classedWindow(Display* display, const char* className) {
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
    XClassHint hint{};
    hint.res_name = const_cast<char*>("name");
    hint.res_class = const_cast<char*>(className);
    XSetClassHint(display, window, &hint);
    return window;
}

void setWindows(Display* display, Window on, const char* property, const std::vector<Window>& windows) {
    // Xlib takes format-32 property data as an array of long, so the Window ids are copied into
    // unsigned long items.
    std::vector<unsigned long> items(windows.begin(), windows.end());
    XChangeProperty(display, on, XInternAtom(display, property, False), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
}

// The client messages sent to the root, as a window manager (which this
// connection plays) receives them: window → message type.
std::vector<std::pair<Window, std::string>> rootMessages(Display* display) {
    std::vector<std::pair<Window, std::string>> messages;
    XSync(display, False);
    // Every queued event is taken, so a later call sees only messages sent after this one; events
    // other than client messages are dropped.
    while (XPending(display)) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != ClientMessage) continue;
        char* name = XGetAtomName(display, event.xclient.message_type);
        messages.emplace_back(event.xclient.window, name ? name : "");
        if (name) XFree(name);
    }
    return messages;
}

}  // namespace

TEST(WindowManagerRequests, AskTheWindowManagerAboutOtherClientsOnly) {
    std::string error;
    auto display = veltrane::testing::XvfbDisplay::start(64, 64, error);
    ASSERT_TRUE(display) << error;
    Display* x = XOpenDisplay(nullptr);
    ASSERT_TRUE(x);

    // Without a window manager's client list nothing is asked.
    EXPECT_EQ(x11::iconifyOtherClients("ours"), 0);
    EXPECT_EQ(x11::showAllClients(), 0);

    const Window ours = classedWindow(x, "ours");
    const Window other = classedWindow(x, "other");
    const Window third = classedWindow(x, "third");
    setWindows(x, DefaultRootWindow(x), "_NET_CLIENT_LIST", {ours, other, third});
    // Only the third is iconified (WM_STATE IconicState).
    const Atom wmState = XInternAtom(x, "WM_STATE", False);
    // WM_STATE holds the state and then an icon window, left 0 here.
    const long iconic[2] = {IconicState, 0};
    XChangeProperty(x, third, wmState, wmState, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(iconic), 2);
    // Substructure redirect on the root is the window manager's selection, so client messages sent
    // to the root with that mask reach this connection.
    XSelectInput(x, DefaultRootWindow(x), SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(x, False);
    // Drains the events from setup so later checks compare only the requests under test.
    rootMessages(x);

    // The window classed ours is passed over, and the already iconic third is still asked to
    // change state.
    EXPECT_EQ(x11::iconifyOtherClients("ours"), 2);
    const auto hidden = rootMessages(x);
    EXPECT_EQ(hidden,
              (std::vector<std::pair<Window, std::string>>{{other, "WM_CHANGE_STATE"}, {third, "WM_CHANGE_STATE"}}));

    // One request is sent: the third window, whose WM_STATE says iconic, is asked to become
    // active, and the other, with no WM_STATE set, gets none.
    EXPECT_EQ(x11::showAllClients(), 1);
    EXPECT_EQ(rootMessages(x), (std::vector<std::pair<Window, std::string>>{{third, "_NET_ACTIVE_WINDOW"}}));
    XCloseDisplay(x);
}

TEST(WindowManagerRequests, ClearsTheClientLeadersTitleOnly) {
    std::string error;
    auto display = veltrane::testing::XvfbDisplay::start(64, 64, error);
    ASSERT_TRUE(display) << error;
    Display* x = XOpenDisplay(nullptr);
    ASSERT_TRUE(x);
    const Window leader = classedWindow(x, "app");
    const Window window = classedWindow(x, "app");
    XStoreName(x, leader, "Veltrane");
    XStoreName(x, window, "Veltrane");
    // With no WM_CLIENT_LEADER on the window there is no leader, and false comes back.
    EXPECT_FALSE(x11::clearClientLeaderTitle(window)) << "no leader yet";
    setWindows(x, window, "WM_CLIENT_LEADER", {leader});
    XSync(x, False);

    EXPECT_TRUE(x11::clearClientLeaderTitle(window));
    char* name = nullptr;
    EXPECT_FALSE(XFetchName(x, leader, &name));
    ASSERT_TRUE(XFetchName(x, window, &name));
    EXPECT_STREQ(name, "Veltrane");
    XFree(name);
    XCloseDisplay(x);
}
