/*
 * Answers three questions about RandR outputs on the connection's screen: where an output's
 * picture sits, what the output is called, and which output counts as the main display. Each
 * answer goes through withResources, which checks the connection and the RandR extension, fetches
 * the current screen resources, hands them to a lambda and frees them afterwards. The lambdas only
 * look up outputs by ID and free the output and CRTC info they fetch themselves. A failure at any
 * step comes back as an empty optional, not as an error.
 */
#include "platform/display/OutputBounds.h"

#include <X11/extensions/Xrandr.h>

namespace veltrane::display {

namespace {

// Runs `read(display, resources)` on the screen's current RandR resources;
// none when RandR is missing or the connection is lost.
template <class Read>
auto withResources(x11::X11Connection& connection, Read read) -> decltype(read(nullptr, nullptr)) {
    x11::X11Connection* x = &connection;
    if (x->broken()) return std::nullopt;
    int eventBase = 0, errorBase = 0;
    // The extension query runs through settingUp; when that reports false, none is returned before
    // any RandR request goes out.
    if (!x->settingUp([&](Display* d) { return XRRQueryExtension(d, &eventBase, &errorBase); })) return std::nullopt;
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(x->display(), x->root());
    if (!resources) return std::nullopt;
    // The result is held in a local so the resources can be freed before returning; `read` must
    // not hand back pointers into them.
    auto result = read(x->display(), resources);
    XRRFreeScreenResources(resources);
    return result;
}

}  // namespace

// The loop returns on the first matching ID, so an ID that is not listed falls through to none.
std::optional<x11::Rect> outputBounds(x11::X11Connection& connection, std::uint32_t outputID) {
    return withResources(connection, [&](Display* d, XRRScreenResources* resources) -> std::optional<x11::Rect> {
        for (int i = 0; i < resources->noutput; ++i) {
            if (resources->outputs[i] != outputID) continue;
            XRROutputInfo* info = XRRGetOutputInfo(d, resources, resources->outputs[i]);
            if (!info) return std::nullopt;
            std::optional<x11::Rect> bounds;
            // An output with no CRTC exists but is off, so its bounds stay empty.
            if (info->crtc != None) {
                if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, resources, info->crtc)) {
                    // A CRTC reporting zero width or height also leaves the bounds empty.
                    if (crtc->width > 0 && crtc->height > 0)
                        bounds = x11::Rect{crtc->x, crtc->y, static_cast<int>(crtc->width),
                                           static_cast<int>(crtc->height)};
                    XRRFreeCrtcInfo(crtc);
                }
            }
            XRRFreeOutputInfo(info);
            return bounds;
        }
        return std::nullopt;
    });
}

std::optional<std::string> outputName(x11::X11Connection& connection, std::uint32_t outputID) {
    return withResources(connection, [&](Display* d, XRRScreenResources* resources) -> std::optional<std::string> {
        for (int i = 0; i < resources->noutput; ++i) {
            if (resources->outputs[i] != outputID) continue;
            XRROutputInfo* info = XRRGetOutputInfo(d, resources, resources->outputs[i]);
            if (!info) return std::nullopt;
            // Copied by its explicit length before the info, which holds the name, is freed.
            std::string name(info->name, static_cast<std::size_t>(info->nameLen));
            XRRFreeOutputInfo(info);
            return name;
        }
        return std::nullopt;
    });
}

std::optional<std::uint32_t> mainOutput(x11::X11Connection& connection, std::uint32_t excluding) {
    return withResources(connection, [&](Display* d, XRRScreenResources* resources) -> std::optional<std::uint32_t> {
        // The primary wins only when it is on; otherwise the first lit output in resource order
        // does. For example, with the primary off and outputs B and C both lit, B is returned.
        const RROutput primary = XRRGetOutputPrimary(d, DefaultRootWindow(d));
        std::optional<std::uint32_t> first;
        for (int i = 0; i < resources->noutput; ++i) {
            const RROutput output = resources->outputs[i];
            if (output == excluding) continue;
            XRROutputInfo* info = XRRGetOutputInfo(d, resources, output);
            if (!info) continue;
            const bool on = info->crtc != None;
            XRRFreeOutputInfo(info);
            if (!on) continue;
            if (output == primary) return static_cast<std::uint32_t>(output);
            if (!first) first = static_cast<std::uint32_t>(output);
        }
        return first;
    });
}

}  // namespace veltrane::display
