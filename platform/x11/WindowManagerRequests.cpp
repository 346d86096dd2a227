#include "platform/x11/WindowManagerRequests.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>
#include <vector>

namespace veltrane::x11 {

namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

std::vector<Window> managedClients(Display* display) {
    const Atom clientList = XInternAtom(display, "_NET_CLIENT_LIST", True);
    if (clientList == None) return {};
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), clientList, 0, 65536, False, XA_WINDOW, &type, &format,
                           &count, &after, &data) != Success ||
        !data)
        return {};
    std::vector<Window> windows;
    if (type == XA_WINDOW && format == 32) {
        const auto* ids = reinterpret_cast<const unsigned long*>(data);
        windows.assign(ids, ids + count);
    }
    XFree(data);
    return windows;
}

std::string classOf(Display* display, Window window) {
    XClassHint hint{};
    if (!XGetClassHint(display, window, &hint)) return {};
    std::string result = hint.res_class ? hint.res_class : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return result;
}

bool isIconic(Display* display, Window window) {
    const Atom wmState = XInternAtom(display, "WM_STATE", True);
    if (wmState == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, wmState, 0, 2, False, wmState, &type, &format, &count, &after, &data) !=
            Success ||
        !data)
        return false;
    const bool iconic = format == 32 && count >= 1 && reinterpret_cast<const long*>(data)[0] == IconicState;
    XFree(data);
    return iconic;
}

void sendToRoot(Display* display, Window window, Atom message, long first, long second) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = message;
    event.xclient.format = 32;
    event.xclient.data.l[0] = first;
    event.xclient.data.l[1] = second;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

}  // namespace

int iconifyOtherClients(const std::string& keepClass) {
    DisplayHandle display(XOpenDisplay(nullptr));
    if (!display) return 0;
    const Atom changeState = XInternAtom(display.get(), "WM_CHANGE_STATE", False);
    int asked = 0;
    for (const Window window : managedClients(display.get())) {
        if (classOf(display.get(), window) == keepClass) continue;
        sendToRoot(display.get(), window, changeState, IconicState, 0);
        ++asked;
    }
    XFlush(display.get());
    return asked;
}

int showAllClients() {
    DisplayHandle display(XOpenDisplay(nullptr));
    if (!display) return 0;
    const Atom activate = XInternAtom(display.get(), "_NET_ACTIVE_WINDOW", False);
    int asked = 0;
    for (const Window window : managedClients(display.get())) {
        if (!isIconic(display.get(), window)) continue;
        sendToRoot(display.get(), window, activate, 1 /* from an application */, CurrentTime);
        ++asked;
    }
    XFlush(display.get());
    return asked;
}

bool clearClientLeaderTitle(unsigned long window) {
    DisplayHandle display(XOpenDisplay(nullptr));
    if (!display) return false;
    const Atom leaderAtom = XInternAtom(display.get(), "WM_CLIENT_LEADER", True);
    if (leaderAtom == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display.get(), window, leaderAtom, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) != Success ||
        !data)
        return false;
    const Window leader = (format == 32 && count == 1) ? reinterpret_cast<const unsigned long*>(data)[0] : 0;
    XFree(data);
    if (!leader || leader == window) return false;
    XDeleteProperty(display.get(), leader, XA_WM_NAME);
    XDeleteProperty(display.get(), leader, XInternAtom(display.get(), "_NET_WM_NAME", False));
    XSync(display.get(), False);
    return true;
}

}  // namespace veltrane::x11
