/*
 * Each public call opens its own connection to $DISPLAY, which DisplayHandle closes on every
 * return path. The calls read _NET_CLIENT_LIST or a window's properties. Iconify and activate
 * requests go to the root as client messages for the window manager to act on, while a leader's
 * title is deleted directly. The counts returned are the requests sent, not the windows that
 * actually changed.
 */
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

// The 32-bit items of `window`'s property `name` of type `type` (Xlib hands
// them over as longs); empty when the atom, the property or the type is not there.
std::vector<unsigned long> longProperty(Display* display, Window window, const char* name, Atom type, long maxItems) {
    // Looked up with only_if_exists: an atom that was never interned cannot name any property, and
    // the lookup does not create it.
    const Atom property = XInternAtom(display, name, True);
    if (property == None) return {};
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, maxItems, False, type, &actualType, &format, &count, &after,
                           &data) != Success ||
        !data)
        return {};
    std::vector<unsigned long> items;
    // A property of another type or format gives no items; the buffer is still freed below.
    if (actualType == type && format == 32) {
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        items.assign(values, values + count);
    }
    XFree(data);
    return items;
}

std::vector<Window> managedClients(Display* display) {
    // The read is capped at 65536 windows; a longer client list is cut at that many.
    return longProperty(display, DefaultRootWindow(display), "_NET_CLIENT_LIST", XA_WINDOW, 65536);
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
    // The WM_STATE property's type is the WM_STATE atom itself. Without that atom no window can
    // hold the property, so none counts as iconic.
    const Atom wmState = XInternAtom(display, "WM_STATE", True);
    if (wmState == None) return false;
    const auto state = longProperty(display, window, "WM_STATE", wmState, 2);
    // Only the first item, the state, is compared; the second is read but not used.
    return !state.empty() && static_cast<long>(state[0]) == IconicState;
}

void sendToRoot(Display* display, Window window, Atom message, long first, long second) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = message;
    event.xclient.format = 32;
    event.xclient.data.l[0] = first;
    event.xclient.data.l[1] = second;
    // The window the request concerns goes in the event's window field, while the event itself is
    // sent to the root with substructure masks, where the window manager takes such requests.
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

}  // namespace

int iconifyOtherClients(const std::string& keepClass) {
    DisplayHandle display(XOpenDisplay(nullptr));
    if (!display) return 0;
    const Atom changeState = XInternAtom(display.get(), "WM_CHANGE_STATE", False);
    int asked = 0;
    for (const Window window : managedClients(display.get())) {
        // A window without a class hint has an empty class, so it is iconified unless keepClass is
        // empty as well.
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
        // Only iconic windows are asked, so windows already shown are not activated.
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
    const auto leader = longProperty(display.get(), window, "WM_CLIENT_LEADER", XA_WINDOW, 1);
    // The leader must be exactly one nonzero item other than the window itself; a window that
    // leads itself keeps its title.
    if (leader.size() != 1 || leader[0] == 0 || leader[0] == window) return false;
    // Both the ICCCM and the EWMH title go, so neither kind of reader finds the leader by its
    // title.
    XDeleteProperty(display.get(), leader[0], XA_WM_NAME);
    XDeleteProperty(display.get(), leader[0], XInternAtom(display.get(), "_NET_WM_NAME", False));
    // XSync, unlike the flushes in the other calls, waits for the server to process both deletions
    // before returning true.
    XSync(display.get(), False);
    return true;
}

}  // namespace veltrane::x11
