/*
 * Reads the top-level windows of the X display and moves them. listTopLevelWindows takes
 * _NET_CLIENT_LIST_STACKING from the root, or else the root's viewable children that are not
 * override-redirect. describe turns each window into a TopLevelWindow: its frame rectangle in root
 * coordinates, a layer from _NET_WM_WINDOW_TYPE, its owner's pid from the X-Resource extension or
 * _NET_WM_PID, and its WM_CLASS class. moveTopLevelWindow sends _NET_MOVERESIZE_WINDOW to the root
 * when a window manager offers it, and otherwise moves the window directly. Both public calls
 * check broken() before their requests and again at the end.
 */
#include "platform/x11/WindowList.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include "platform/x11/X11Connection.h"

namespace veltrane::x11 {
namespace {

// Reads up to 1 << 16 = 65536 items of a property; a longer one is cut at that length because
// `after` is not looked at. Data is kept only when the read succeeds and comes back in 32-bit
// format; otherwise the result is empty. Xlib hands 32-bit items over as longs, hence the unsigned
// long view.
std::vector<unsigned long> windowListProperty(X11Connection& x, Window window, const char* name, Atom type) {
    std::vector<unsigned long> values;
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x.display(), window, x.atom(name), 0, 1 << 16, False, type, &actual, &format, &count,
                           &after, &data) == Success &&
        data && format == 32) {
        auto* items = reinterpret_cast<unsigned long*>(data);
        values.assign(items, items + count);
    }
    if (data) XFree(data);
    return values;
}

// The ancestor that is a child of the root: the window manager's frame when
// it reparents, the window itself when it does not.
Window frameOf(X11Connection& x, Window window) {
    Window current = window;
    // Climbs at most 64 parents; a deeper chain or a failed XQueryTree falls back to the window
    // itself.
    for (int depth = 0; depth < 64; ++depth) {
        Window root = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(x.display(), current, &root, &parent, &children, &count)) return window;
        if (children) XFree(children);
        // parent == None also covers being handed the root, which is then returned as its own
        // frame.
        if (parent == root || parent == None) return current;
        current = parent;
    }
    return window;
}

std::optional<pid_t> clientPID(X11Connection& x, Window window) {
    int eventBase = 0, errorBase = 0;
    // The X-Resource extension has the server name the window's client, so a pid is found even
    // when the client sets no _NET_WM_PID. The first positive pid among the answers is used.
    if (x.settingUp([&](Display* d) { return XResQueryExtension(d, &eventBase, &errorBase); })) {
        XResClientIdSpec query{window, XRES_CLIENT_ID_PID_MASK};
        long count = 0;
        XResClientIdValue* values = nullptr;
        if (XResQueryClientIds(x.display(), 1, &query, &count, &values) == Success) {
            std::optional<pid_t> found;
            for (long i = 0; i < count && !found; ++i) {
                pid_t pid = XResGetClientPid(&values[i]);
                if (pid > 0) found = pid;
            }
            XResClientIdsDestroy(count, values);
            if (found) return found;
        }
    }
    auto pids = windowListProperty(x, window, "_NET_WM_PID", XA_CARDINAL);
    // _NET_WM_PID is written by the client itself, so 0 and values above 0x7fffffff are rejected
    // before the narrowing cast to pid_t.
    if (!pids.empty() && pids[0] > 0 && pids[0] <= 0x7fffffffUL) return static_cast<pid_t>(pids[0]);
    return std::nullopt;
}

int layerOf(X11Connection& x, Window window) {
    // Only the first listed type decides the layer. A window with no type property counts as
    // normal (0), and any type other than normal or dialog, e.g. a dock, gets 1.
    auto types = windowListProperty(x, window, "_NET_WM_WINDOW_TYPE", XA_ATOM);
    if (types.empty()) return 0;
    Atom first = types[0];
    if (first == x.atom("_NET_WM_WINDOW_TYPE_NORMAL") || first == x.atom("_NET_WM_WINDOW_TYPE_DIALOG")) return 0;
    return 1;
}

// Only res_class is kept; both hint strings are freed whenever Xlib filled them in. The result is
// empty when the window has no class hint.
std::string classOf(X11Connection& x, Window window) {
    XClassHint hint{nullptr, nullptr};
    std::string result;
    if (XGetClassHint(x.display(), window, &hint)) {
        if (hint.res_class) result = hint.res_class;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
    }
    return result;
}

std::optional<TopLevelWindow> describe(X11Connection& x, Window window) {
    Window frame = frameOf(x, window);
    XWindowAttributes attributes;
    // Attributes come from the frame, so the size includes the manager's decorations; a frame that
    // cannot be read drops the window from the list.
    if (!XGetWindowAttributes(x.display(), frame, &attributes)) return std::nullopt;
    TopLevelWindow result;
    // id stays the client window, not its frame, because moveTopLevelWindow and the property reads
    // below address the client.
    result.id = window;
    Window child = None;
    int rootX = 0, rootY = 0;
    XTranslateCoordinates(x.display(), frame, x.root(), 0, 0, &rootX, &rootY, &child);
    // Translating (0, 0) gives the corner inside the border, so the border is added on each side.
    // Example: a frame at (100, 50) with a 2-pixel border and 800×600 inside gives Rect{98, 48,
    // 804, 604}.
    result.frame = Rect{rootX - attributes.border_width, rootY - attributes.border_width,
                        attributes.width + 2 * attributes.border_width, attributes.height + 2 * attributes.border_width};
    result.layer = layerOf(x, window);
    result.ownerPID = clientPID(x, window);
    result.applicationClass = classOf(x, window);
    return result;
}

// Whether an EWMH window manager runs that takes move requests for the
// windows it frames.
bool managerMovesWindows(X11Connection& x) {
    // Requires both a _NET_SUPPORTING_WM_CHECK window on the root and _NET_MOVERESIZE_WINDOW in
    // _NET_SUPPORTED; if either is missing, the caller moves the window directly.
    const auto check = windowListProperty(x, x.root(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
    if (check.empty() || check[0] == None) return false;
    const Atom wanted = x.atom("_NET_MOVERESIZE_WINDOW");
    for (auto supported : windowListProperty(x, x.root(), "_NET_SUPPORTED", XA_ATOM))
        if (supported == wanted) return true;
    return false;
}

}  // namespace

bool moveTopLevelWindow(X11Connection& connection, const TopLevelWindow& window, int x, int y) {
    X11Connection* c = &connection;
    // A connection that is already broken gets no requests at all.
    if (c->broken()) return false;
    c->trapErrors();
    Display* d = c->display();
    if (managerMovesWindows(*c)) {
        // The position is the frame's outer corner (north-west gravity), and
        // the request comes from a pager: managers honour those as asked.
        constexpr long kNorthWest = 1, kXGiven = 1L << 8, kYGiven = 1L << 9, kFromPager = 2L << 12;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = static_cast<Window>(window.id);
        event.xclient.message_type = c->atom("_NET_MOVERESIZE_WINDOW");
        event.xclient.format = 32;
        event.xclient.data.l[0] = kNorthWest | kXGiven | kYGiven | kFromPager;
        event.xclient.data.l[1] = x;
        event.xclient.data.l[2] = y;
        // Sent to the root with the substructure masks, as EWMH asks for requests meant for the
        // window manager; the window being moved goes in the event's window field.
        XSendEvent(d, c->root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
        // Unmanaged, the window is its own frame and its position includes
        // its border, as the listing's frame does.
        XMoveWindow(d, static_cast<Window>(window.id), x, y);
    }
    // Xlib requests are buffered, so a refusal can only show after the round trip. The result
    // needs synced() and a connection that is still whole.
    return c->synced() && !c->broken();
}

std::optional<std::vector<TopLevelWindow>> listTopLevelWindows(X11Connection& connection) {
    X11Connection* x = &connection;
    if (x->broken()) return std::nullopt;
    x->trapErrors();
    std::vector<Window> candidates;
    // The stacking list runs bottom to top, and describe keeps that order in the result.
    for (auto id : windowListProperty(*x, x->root(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW))
        candidates.push_back(static_cast<Window>(id));
    // XQueryTree also returns children bottom to top, so the fallback keeps stacking order.
    // Unmapped and override-redirect windows are skipped.
    if (candidates.empty()) {
        Window root = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(x->display(), x->root(), &root, &parent, &children, &count)) {
            for (unsigned int i = 0; i < count; ++i) {
                XWindowAttributes attributes;
                if (XGetWindowAttributes(x->display(), children[i], &attributes) &&
                    attributes.map_state == IsViewable && !attributes.override_redirect)
                    candidates.push_back(children[i]);
            }
            if (children) XFree(children);
        }
    }
    std::vector<TopLevelWindow> windows;
    for (Window window : candidates)
        if (auto described = describe(*x, window)) windows.push_back(std::move(*described));
    // A window that vanished between the listing and its reads only fails its
    // own requests; the rest of the list stands.
    if (x->broken()) return std::nullopt;
    return windows;
}

}  // namespace veltrane::x11
