/*
 * Makes a virtual display out of a spare RandR output on the X server. createVirtualDisplay opens
 * its own connection, clears what owners whose process is gone left behind, claims an unused
 * output under a server grab and tags it with this process's PID, then starts a watcher thread
 * that reports when the output is switched off from outside. applySettings builds or reuses a CVT
 * mode named after the PID and size, places it right of every other picture and resizes the screen
 * around it; releaseVirtualDisplay undoes all of it. mutex_ guards the connection and output state
 * in each public call, while watchMutex_ guards only the watcher thread and its eventfd.
 */
#include "platform/display/RandRVirtualDisplay.h"

#include <pthread.h>
#include <X11/Xatom.h>
#include <libxcvt/libxcvt.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <utility>

#include "platform/display/VirtualEDID.h"

namespace veltrane::display {
namespace {

// Versions are checked against this as major and minor: 1.1 fails on the minor, 0.x on the major,
// and 1.2 or 2.0 pass.
constexpr int kNeededMinorVersion = 2;  // RandR 1.2: outputs, CRTCs, user modes
// Every generated mode asks libxcvt for 60 Hz timings.
constexpr double kRefreshRate = 60.0;
constexpr unsigned kCVTGranularity = 8;  // CVT widths are multiples of 8 pixels
// One pixel at 96 DPI: 1920 pixels give lround(508.0) = 508 millimetres.
constexpr double kMillimetresPerPixel = 25.4 / 96.0;
// Outputs whose names start with this are accepted as spare by claimSpareOutput even when they
// report connected.
constexpr const char* kSpareConnectorPrefix = "DUMMY";

// Deleters so each RandR reply is freed by its own Xrandr function when the unique_ptr holding it
// goes.
struct FreeResources {
    void operator()(XRRScreenResources* r) const { XRRFreeScreenResources(r); }
};
struct FreeOutputInfo {
    void operator()(XRROutputInfo* i) const { XRRFreeOutputInfo(i); }
};
struct FreeCrtcInfo {
    void operator()(XRRCrtcInfo* i) const { XRRFreeCrtcInfo(i); }
};
using Resources = std::unique_ptr<XRRScreenResources, FreeResources>;
using OutputInfo = std::unique_ptr<XRROutputInfo, FreeOutputInfo>;
using CrtcInfo = std::unique_ptr<XRRCrtcInfo, FreeCrtcInfo>;

Resources resources(Display* d) { return Resources(XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d))); }
OutputInfo outputInfo(Display* d, XRRScreenResources* r, RROutput o) { return OutputInfo(XRRGetOutputInfo(d, r, o)); }
CrtcInfo crtcInfo(Display* d, XRRScreenResources* r, RRCrtc c) { return CrtcInfo(XRRGetCrtcInfo(d, r, c)); }

// Linear search of the resources' mode table; nullptr when the ID is not listed there.
const XRRModeInfo* findMode(const XRRScreenResources* r, RRMode id) {
    for (int i = 0; i < r->nmode; ++i)
        if (r->modes[i].id == id) return &r->modes[i];
    return nullptr;
}

std::string modeName(const XRRModeInfo& mode) { return std::string(mode.name, mode.nameLength); }

// Reads exactly one 32-bit integer; any other type, format or count gives none. Xlib returns
// format-32 data as an array of long, hence the long read.
std::optional<long> integerProperty(Display* d, RROutput output, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<long> value;
    if (XRRGetOutputProperty(d, output, property, 0, 1, False, False, XA_INTEGER, &type, &format, &count, &after,
                             &data) == Success &&
        type == XA_INTEGER && format == 32 && count == 1 && data != nullptr)
        value = *reinterpret_cast<long*>(data);
    // Xlib may return data even for a reply rejected above, so it is freed whenever present.
    if (data != nullptr) XFree(data);
    return value;
}

void setIntegerProperty(Display* d, RROutput output, Atom property, long value) {
    XRRChangeOutputProperty(d, output, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&value), 1);
}

// Lets callers write WIDTH_MM and HEIGHT_MM only on outputs that already have them.
bool hasProperty(Display* d, RROutput output, Atom property) {
    XRRPropertyInfo* info = XRRQueryOutputProperty(d, output, property);
    if (info == nullptr) return false;
    XFree(info);
    return true;
}

// A PID that no process holds any more. EPERM means someone else's process.
bool ownerGone(long pid) { return pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH); }

// The owner PID within a mode name "Veltrane-<pid>-WxH"; 0 when there is none.
long modeOwner(const std::string& name) {
    const std::string prefix = RandRVirtualDisplay::kModePrefix;
    if (name.compare(0, prefix.size(), prefix) != 0) return 0;
    // strtol stops at the '-' after the digits, so the size part is ignored; text with no leading
    // number yields 0, which counts as no owner.
    return std::strtol(name.c_str() + prefix.size(), nullptr, 10);
}

// True only when the output is found and has no CRTC; a failed query counts as not off, so the
// watcher does not report on a missing reply.
bool stillOff(Display* d, RROutput output) {
    Resources r = resources(d);
    OutputInfo info = r ? outputInfo(d, r.get(), output) : nullptr;
    return info && info->crtc == None;
}

unsigned millimetres(unsigned pixels) { return static_cast<unsigned>(std::lround(pixels * kMillimetresPerPixel)); }

// Takes the modes that `ours` names off every output, then off the server.
// None of them may be shown by a CRTC any more.
void dropModes(Display* d, const std::function<bool(const std::string&)>& ours) {
    Resources r = resources(d);
    if (!r) return;
    for (int i = 0; i < r->noutput; ++i) {
        OutputInfo info = outputInfo(d, r.get(), r->outputs[i]);
        if (!info) continue;
        for (int m = 0; m < info->nmode; ++m) {
            const XRRModeInfo* mode = findMode(r.get(), info->modes[m]);
            if (mode != nullptr && ours(modeName(*mode))) XRRDeleteOutputMode(d, r->outputs[i], mode->id);
        }
    }
    // Scans the same reply as the output pass, so only modes listed when it was fetched are
    // destroyed.
    for (int i = 0; i < r->nmode; ++i)
        if (ours(modeName(r->modes[i]))) XRRDestroyMode(d, r->modes[i].id);
}

}  // namespace

// Releases whatever output is held (0 matches any), then stops the watcher; stopWatching does
// nothing when the release already stopped it.
RandRVirtualDisplay::~RandRVirtualDisplay() {
    releaseVirtualDisplay(0);
    stopWatching();
}

std::string RandRVirtualDisplay::creationFailure() const {
    std::lock_guard lock(mutex_);
    return creationFailure_;
}

std::uint32_t RandRVirtualDisplay::createVirtualDisplay(const VirtualDisplayDescriptor& descriptor) {
    std::lock_guard lock(mutex_);
    // Cleared first so creationFailure describes only this attempt.
    creationFailure_.clear();
    // One virtual display per instance: the connection is kept open for as long as a display
    // exists.
    if (x_) {
        creationFailure_ = "This process already has a virtual display.";
        return 0;
    }
    x_ = x11::X11Connection::open();
    if (!x_) {
        const char* name = std::getenv("DISPLAY");
        creationFailure_ = name && *name ? std::string("No X display: the X server at DISPLAY=") + name +
                                               " does not answer."
                                         : "No X display: DISPLAY is not set.";
        return 0;
    }
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!x_->settingUp([&](Display* d) { return XRRQueryExtension(d, &eventBase, &errorBase); }) ||
        !XRRQueryVersion(dpy(), &major, &minor) || (major == 1 && minor < kNeededMinorVersion) || major < 1) {
        x_.reset();
        creationFailure_ = "The X server has no RandR 1.2 or later.";
        return 0;
    }
    maxWidth_ = descriptor.maxPixelsWide;
    maxHeight_ = descriptor.maxPixelsHigh;
    // The PID in every mode name lets a later process tell which modes a dead owner left.
    modePrefix_ = std::string(kModePrefix) + std::to_string(::getpid()) + "-";

    x_->trapErrors();
    // The grab keeps other clients from changing outputs between the search for a spare one and
    // its PID tag.
    XGrabServer(dpy());
    releaseStaleOutputs();
    const bool claimed = claimSpareOutput(descriptor);
    XUngrabServer(dpy());
    // Failure of either the claim or x_->synced() undoes the whole attempt and closes the
    // connection, so a later call can try again.
    if (!x_->synced() || !claimed) {
        creationFailure_ = claimed ? "The X server refused the new output's mode."
                                   : "No spare RandR output: every output shows a monitor (Xvfb has none to spare; "
                                     "run Xorg with tools/xorg/dummy.conf, as the README's \"A private X server "
                                     "to try them on\" shows).";
        // Only a claimed output carries our tags and modes, so only then is it released.
        if (claimed) {
            x_->trapErrors();
            releaseOutput(output_, modePrefix_);
            x_->synced();
        }
        output_ = None;
        x_.reset();
        return 0;
    }
    // Stored before the watcher starts, since the watcher thread reads it.
    terminated_ = descriptor.terminationHandler;
    watch(static_cast<std::uint32_t>(output_));
    return static_cast<std::uint32_t>(output_);
}

// Outputs tagged with a PID that no process holds are released using that PID's own mode prefix;
// outputs of live owners, including processes of other users (EPERM), stay.
void RandRVirtualDisplay::releaseStaleOutputs() {
    Resources r = resources(dpy());
    if (!r) return;
    const Atom owner = x_->atom(kOwnerProperty);
    for (int i = 0; i < r->noutput; ++i) {
        const auto pid = integerProperty(dpy(), r->outputs[i], owner);
        if (pid && ownerGone(*pid)) releaseOutput(r->outputs[i], kModePrefix + std::to_string(*pid) + "-");
    }
    // Modes a killed owner made but never showed.
    dropModes(dpy(), [](const std::string& name) {
        const long pid = modeOwner(name);
        return pid != 0 && ownerGone(pid);
    });
}

bool RandRVirtualDisplay::claimSpareOutput(const VirtualDisplayDescriptor& descriptor) {
    Resources r = resources(dpy());
    if (!r) return false;
    const Atom owner = x_->atom(kOwnerProperty);
    // The loop ends at the first match because output_ is then set. A candidate must be off, carry
    // no owner tag, and be able to drive a CRTC that shows no mode and drives no output.
    for (int i = 0; i < r->noutput && output_ == None; ++i) {
        const RROutput candidate = r->outputs[i];
        OutputInfo info = outputInfo(dpy(), r.get(), candidate);
        if (!info || info->crtc != None) continue;
        // Never an output that shows a monitor: only a disconnected one, or one
        // of the dummy driver's, which report "connected" once they were used.
        const std::string name(info->name, static_cast<std::size_t>(info->nameLen));
        if (info->connection != RR_Disconnected && name.rfind(kSpareConnectorPrefix, 0) != 0) continue;
        // Any owner tag skips the output, even a dead owner's; releaseStaleOutputs ran before this
        // to clear those.
        if (integerProperty(dpy(), candidate, owner)) continue;
        bool freeCrtc = false;
        for (int c = 0; c < info->ncrtc && !freeCrtc; ++c) {
            CrtcInfo crtc = crtcInfo(dpy(), r.get(), info->crtcs[c]);
            freeCrtc = crtc && crtc->mode == None && crtc->noutput == 0;
        }
        if (freeCrtc) output_ = candidate;
    }
    if (output_ == None) return false;

    // The PID tag marks the output as taken for other processes and lets releaseStaleOutputs
    // reclaim it once this process is gone.
    setIntegerProperty(dpy(), output_, owner, static_cast<long>(::getpid()));
    setIntegerProperty(dpy(), output_, x_->atom(kScaleProperty), 1);
    std::string edid = virtualDisplayEDID(descriptor);
    // The EDID bytes are written as format-8 data under RandR's standard EDID property name.
    XRRChangeOutputProperty(dpy(), output_, x_->atom(RR_PROPERTY_RANDR_EDID), XA_INTEGER, 8, PropModeReplace,
                            reinterpret_cast<unsigned char*>(edid.data()), static_cast<int>(edid.size()));
    const std::pair<const char*, double> sizes[] = {{"WIDTH_MM", descriptor.widthMillimetres},
                                                     {"HEIGHT_MM", descriptor.heightMillimetres}};
    // Sizes are rounded to whole millimetres, so 344.6 becomes 345.
    for (const auto& [property, value] : sizes)
        if (hasProperty(dpy(), output_, x_->atom(property)))
            setIntegerProperty(dpy(), output_, x_->atom(property), std::lround(value));
    return true;
}

// Switches the output's CRTC off first, because dropModes needs the modes shown by no CRTC, then
// removes the tags and every mode under the prefix, and shrinks the screen to the pictures that
// remain.
void RandRVirtualDisplay::releaseOutput(RROutput output, const std::string& modePrefix) {
    Resources r = resources(dpy());
    if (!r) return;
    if (OutputInfo info = outputInfo(dpy(), r.get(), output); info && info->crtc != None)
        XRRSetCrtcConfig(dpy(), r.get(), info->crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
    for (const char* property : {kOwnerProperty, kScaleProperty, RR_PROPERTY_RANDR_EDID})
        XRRDeleteOutputProperty(dpy(), output, x_->atom(property));
    // These two are set to 0 rather than deleted.
    for (const char* property : {"WIDTH_MM", "HEIGHT_MM"})
        if (hasProperty(dpy(), output, x_->atom(property))) setIntegerProperty(dpy(), output, x_->atom(property), 0);
    dropModes(dpy(), [&](const std::string& name) { return name.rfind(modePrefix, 0) == 0; });
    fitScreen();
}

// The bounding box of every CRTC that shows a mode, leaving out `ours`; passing None includes all
// of them.
RandRVirtualDisplay::Extent RandRVirtualDisplay::othersExtent(XRRScreenResources* r, RRCrtc ours) {
    Extent extent;
    for (int i = 0; i < r->ncrtc; ++i) {
        if (r->crtcs[i] == ours) continue;
        CrtcInfo info = crtcInfo(dpy(), r, r->crtcs[i]);
        if (info && info->mode != None) extent.include(info->x, info->y, info->width, info->height);
    }
    return extent;
}

void RandRVirtualDisplay::fitScreen() {
    if (Resources r = resources(dpy())) resizeScreen(othersExtent(r.get(), None), false);
}

// With growOnly the current size joins the extent, so the screen never shrinks. Each side is
// clamped to the server's size range, raised to at least 1. For example, an empty extent with a
// minimum of 320x200 gives 320x200. When the size already matches, no request is sent.
void RandRVirtualDisplay::resizeScreen(Extent extent, bool growOnly) {
    Window root = 0;
    int gx = 0, gy = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    XGetGeometry(dpy(), x_->root(), &root, &gx, &gy, &width, &height, &border, &depth);
    int minW = 0, minH = 0, maxW = 0, maxH = 0;
    XRRGetScreenSizeRange(dpy(), x_->root(), &minW, &minH, &maxW, &maxH);
    if (growOnly) extent.include(0, 0, width, height);
    const unsigned right =
        std::clamp(extent.right, static_cast<unsigned>(std::max(minW, 1)), static_cast<unsigned>(std::max(maxW, 1)));
    const unsigned bottom =
        std::clamp(extent.bottom, static_cast<unsigned>(std::max(minH, 1)), static_cast<unsigned>(std::max(maxH, 1)));
    if (right == width && bottom == height) return;
    XRRSetScreenSize(dpy(), x_->root(), static_cast<int>(right), static_cast<int>(bottom),
                     static_cast<int>(millimetres(right)), static_cast<int>(millimetres(bottom)));
}

RRMode RandRVirtualDisplay::modeFor(unsigned width, unsigned height, RRMode current) {
    // The prefix followed by "1920x1080", for example; a mode of that name already on the server
    // is reused, not made a second time.
    const std::string name = modePrefix_ + std::to_string(width) + "x" + std::to_string(height);
    Resources r = resources(dpy());
    if (!r) return None;
    RRMode mode = None;
    for (int i = 0; i < r->nmode && mode == None; ++i)
        if (modeName(r->modes[i]) == name) mode = r->modes[i].id;
    if (mode == None) {
        // CVT timings come in whole character cells; the picture keeps the
        // width asked for and the remainder joins the blanking.
        const unsigned cellWidth = (width + kCVTGranularity - 1) / kCVTGranularity * kCVTGranularity;
        libxcvt_mode_info* cvt = libxcvt_gen_mode_info(static_cast<int>(cellWidth), static_cast<int>(height),
                                                       static_cast<float>(kRefreshRate), false, false);
        if (cvt == nullptr) return None;
        XRRModeInfo info{};
        info.width = width;
        info.height = height;
        info.dotClock = static_cast<unsigned long>(cvt->dot_clock) * 1000;  // kHz to Hz
        info.hSyncStart = cvt->hsync_start;
        info.hSyncEnd = cvt->hsync_end;
        info.hTotal = cvt->htotal;
        info.vSyncStart = cvt->vsync_start;
        info.vSyncEnd = cvt->vsync_end;
        info.vTotal = cvt->vtotal;
        info.modeFlags = static_cast<XRRModeFlags>(cvt->mode_flags);
        std::free(cvt);
        // The name is copied because info.name is a non-const char pointer.
        std::string copy = name;
        info.name = copy.data();
        info.nameLength = static_cast<unsigned>(copy.size());
        mode = XRRCreateMode(dpy(), x_->root(), &info);
    }
    // The current mode is already on the output; any other must be added before a CRTC may show
    // it.
    if (mode != None && mode != current) XRRAddOutputMode(dpy(), output_, mode);
    return mode;
}

bool RandRVirtualDisplay::applySettings(std::uint32_t display, const VirtualDisplaySettings& settings) {
    std::lock_guard lock(mutex_);
    if (!usable() || output_ == None || releasing_ || display != output_) return false;
    const unsigned scale = settings.hiDPI ? 2 : 1;
    // With hiDPI, pixels are doubled: a 1280x800 request asks for a 2560x1600 mode, which must fit
    // within the descriptor's maximum.
    const auto width = static_cast<unsigned>(settings.width * scale);
    const auto height = static_cast<unsigned>(settings.height * scale);
    if (width == 0 || height == 0 || width > maxWidth_ || height > maxHeight_) return false;

    x_->trapErrors();
    XGrabServer(dpy());
    bool applied = false;
    if (Resources r = resources(dpy())) {
        OutputInfo info = outputInfo(dpy(), r.get(), output_);
        // The CRTC already driving the output is kept; failing that, the first CRTC it can drive
        // that shows nothing and drives no output is taken.
        RRCrtc crtc = info ? info->crtc : None;
        CrtcInfo shown = crtc != None ? crtcInfo(dpy(), r.get(), crtc) : nullptr;
        const RRMode current = shown ? shown->mode : None;
        for (int c = 0; info && c < info->ncrtc && crtc == None; ++c) {
            CrtcInfo ci = crtcInfo(dpy(), r.get(), info->crtcs[c]);
            if (ci && ci->mode == None && ci->noutput == 0) crtc = info->crtcs[c];
        }
        // Right of the rightmost other picture, at the top.
        const Extent others = crtc != None ? othersExtent(r.get(), crtc) : Extent{};
        // For example, one other monitor at 0,0 sized 1920x1080 puts ours at x = 1920.
        const int x = static_cast<int>(others.right);
        const RRMode mode = crtc != None ? modeFor(width, height, current) : None;
        if (mode != None && shown && mode == current && shown->x == x && shown->y == 0 &&
            shown->rotation == RR_Rotate_0 && scaleOf(output_) == scale) {
            applied = true;  // already so: the second application costs no change
        } else if (mode != None) {
            Extent wanted = others;
            wanted.include(x, 0, width, height);
            // The screen is resized once, to its final size, as xrandr does:
            // a picture that would not fit in it goes off first (inside the
            // grab, so no other client sees the gap).
            const bool oldFits = !shown || shown->mode == None ||
                                 (shown->x + shown->width <= wanted.right && shown->y + shown->height <= wanted.bottom);
            if (!oldFits) XRRSetCrtcConfig(dpy(), r.get(), crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
            resizeScreen(wanted, false);
            // Set after the resize, so the screen is already big enough for the new picture.
            applied = XRRSetCrtcConfig(dpy(), r.get(), crtc, CurrentTime, x, 0, mode, RR_Rotate_0, &output_, 1) ==
                      Success;
            if (applied) {
                setIntegerProperty(dpy(), output_, x_->atom(kScaleProperty), scale);
                // Only the mode in use stays: hours of changes leave nothing behind.
                if (current != None && current != mode) {
                    XRRDeleteOutputMode(dpy(), output_, current);
                    XRRDestroyMode(dpy(), current);
                }
            } else {
                // A mode made just for this attempt is removed again; a picture switched off for
                // the resize is put back at its old place and rotation on a screen sized for it,
                // and then the screen is fitted to what is shown.
                if (current != mode) {
                    XRRDeleteOutputMode(dpy(), output_, mode);
                    XRRDestroyMode(dpy(), mode);
                }
                if (!oldFits) {
                    Extent before = others;
                    before.include(shown->x, shown->y, shown->width, shown->height);
                    resizeScreen(before, false);
                    XRRSetCrtcConfig(dpy(), r.get(), crtc, CurrentTime, shown->x, shown->y, current, shown->rotation,
                                     &output_, 1);
                }
                fitScreen();
            }
        }
    }
    XUngrabServer(dpy());
    // True only when the CRTC change went through and x_->synced() also holds.
    return x_->synced() && applied;
}

// releasing_ is set and the lock dropped before stopWatching, so the watcher neither reports this
// release nor is joined while mutex_ is held; the state is checked again because another call may
// have released the output meanwhile.
void RandRVirtualDisplay::releaseVirtualDisplay(std::uint32_t display) {
    {
        std::lock_guard lock(mutex_);
        if (output_ == None || (display != 0 && display != output_)) return;
        releasing_ = true;
    }
    stopWatching();
    std::lock_guard lock(mutex_);
    if (output_ == None) return;
    if (usable()) {
        x_->trapErrors();
        XGrabServer(dpy());
        releaseOutput(output_, modePrefix_);
        XUngrabServer(dpy());
        x_->synced();
        // Releasing also ends any configuration that was open.
        configuring_ = false;
    }
    output_ = None;
}

// Anything but a tag of exactly 2, including no tag, counts as 1.
long RandRVirtualDisplay::scaleOf(RROutput output) {
    const auto scale = integerProperty(dpy(), output, x_->atom(kScaleProperty));
    return scale && *scale == 2 ? 2 : 1;
}

// Same rule as mainOutput: the primary when it is on, otherwise the first lit output, leaving out
// ours; 0 when there is none.
std::uint32_t RandRVirtualDisplay::mainDisplayID() {
    std::lock_guard lock(mutex_);
    if (!usable()) return 0;
    Resources r = resources(dpy());
    if (!r) return 0;
    const RROutput primary = XRRGetOutputPrimary(dpy(), x_->root());
    std::uint32_t first = 0;
    for (int i = 0; i < r->noutput; ++i) {
        const RROutput output = r->outputs[i];
        if (output == output_) continue;
        OutputInfo info = outputInfo(dpy(), r.get(), output);
        if (!info || info->crtc == None) continue;
        if (output == primary) return static_cast<std::uint32_t>(output);
        if (first == 0) first = static_cast<std::uint32_t>(output);
    }
    return first;
}

std::optional<DisplayMode> RandRVirtualDisplay::copyDisplayMode(std::uint32_t display) {
    std::lock_guard lock(mutex_);
    if (!usable() || display == 0) return std::nullopt;
    Resources r = resources(dpy());
    if (!r) return std::nullopt;
    x_->trapErrors();
    OutputInfo info = outputInfo(dpy(), r.get(), display);
    if (!info || info->crtc == None) return std::nullopt;
    CrtcInfo crtc = crtcInfo(dpy(), r.get(), info->crtc);
    const XRRModeInfo* mode = crtc ? findMode(r.get(), crtc->mode) : nullptr;
    if (mode == nullptr) return std::nullopt;
    const auto scale = static_cast<unsigned>(scaleOf(display));
    // The logical size divides by the scale: a 2560x1600 mode at scale 2 reports 1280x800 next to
    // its pixel size.
    return DisplayMode{mode->id, mode->width / scale, mode->height / scale, mode->width, mode->height};
}

DisplaySize RandRVirtualDisplay::displayBounds(std::uint32_t display) {
    std::lock_guard lock(mutex_);
    if (!usable() || display == 0) return {};
    Resources r = resources(dpy());
    if (!r) return {};
    OutputInfo info = outputInfo(dpy(), r.get(), display);
    if (!info || info->crtc == None) return {};
    CrtcInfo crtc = crtcInfo(dpy(), r.get(), info->crtc);
    if (!crtc || crtc->mode == None) return {};
    const double scale = static_cast<double>(scaleOf(display));
    // Reported in logical units, the CRTC's pixel size divided by the output's scale.
    return {crtc->width / scale, crtc->height / scale};
}

// The server stays grabbed until completeConfiguration or cancelConfiguration; a second begin
// while one is open fails.
bool RandRVirtualDisplay::beginConfiguration() {
    std::lock_guard lock(mutex_);
    if (!usable() || configuring_) return false;
    x_->trapErrors();
    XGrabServer(dpy());
    configuring_ = true;
    return true;
}

bool RandRVirtualDisplay::configureDisplayWithMode(std::uint32_t display, const DisplayMode& mode) {
    std::lock_guard lock(mutex_);
    if (!usable() || !configuring_ || display == 0) return false;
    Resources r = resources(dpy());
    if (!r) return false;
    OutputInfo info = outputInfo(dpy(), r.get(), display);
    if (!info || info->crtc == None) return false;
    CrtcInfo crtc = crtcInfo(dpy(), r.get(), info->crtc);
    if (!crtc) return false;
    // Only the mode changes; position, rotation and the outputs driven are kept as they are.
    return XRRSetCrtcConfig(dpy(), r.get(), info->crtc, CurrentTime, crtc->x, crtc->y,
                            static_cast<RRMode>(mode.handle), crtc->rotation, crtc->outputs, crtc->noutput) == Success;
}

void RandRVirtualDisplay::cancelConfiguration() {
    std::lock_guard lock(mutex_);
    if (!configuring_) return;
    configuring_ = false;
    if (!usable()) return;
    XUngrabServer(dpy());
    XFlush(dpy());
}

bool RandRVirtualDisplay::completeConfiguration() {
    std::lock_guard lock(mutex_);
    if (!configuring_) return false;
    configuring_ = false;
    if (!usable()) return false;
    XUngrabServer(dpy());
    // The result reflects x_->synced() after the grab ends.
    return x_->synced();
}

void RandRVirtualDisplay::watch(std::uint32_t display) {
    // A connection of the watcher's own, so events never wait behind a
    // display change on the main one.
    std::shared_ptr<x11::X11Connection> events = x11::X11Connection::open();
    if (!events) return;
    int eventBase = 0, errorBase = 0;
    if (!events->settingUp([&](Display* d) { return XRRQueryExtension(d, &eventBase, &errorBase); })) return;
    XRRSelectInput(events->display(), events->root(), RROutputChangeNotifyMask);
    XSync(events->display(), False);
    std::lock_guard lock(watchMutex_);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wakeFd_ < 0) return;
    // The thread holds its own copies of the event connection and the eventfd number, so it never
    // reads wakeFd_, which stopWatching resets.
    watcher_ = std::thread([this, events, display, eventBase, wake = wakeFd_] {
        pthread_setname_np(pthread_self(), "randr.watch");
        Display* d = events->display();
        // The output must be seen on before an off counts: on, then a change with no CRTC while
        // the output is still off, reports once; a further off with no on between does not.
        bool shown = false;
        auto report = [&] {
            if (!releasing_ && terminated_) terminated_(display);
        };
        for (;;) {
            while (!events->broken() && XPending(d) > 0) {
                XEvent event;
                XNextEvent(d, &event);
                if (event.type != eventBase + RRNotify) continue;
                const auto* notify = reinterpret_cast<const XRRNotifyEvent*>(&event);
                if (notify->subtype != RRNotify_OutputChange) continue;
                const auto* change = reinterpret_cast<const XRROutputChangeNotifyEvent*>(&event);
                if (change->output != display) continue;
                // Adding a mode to the output before it shows one is a change too.
                // A change of ours may switch the picture off for a moment
                // inside its grab; only an output still off was taken away.
                if (change->crtc != None)
                    shown = true;
                else if (shown && stillOff(d, display) && std::exchange(shown, false))
                    report();
            }
            // A lost event connection is reported as the display going away, and the thread ends.
            if (events->broken()) {
                report();
                return;
            }
            pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake, POLLIN, 0}};
            // poll blocks until X has data or stopWatching writes the eventfd; an interrupted poll
            // loops again, any other error ends the thread.
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents != 0) return;
        }
    });
}

void RandRVirtualDisplay::stopWatching() {
    std::lock_guard lock(watchMutex_);
    if (!watcher_.joinable()) return;
    const std::uint64_t one = 1;
    // The write is retried while interrupted; one write is enough to wake the watcher's poll
    // before it is joined and the descriptor is closed.
    while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    watcher_.join();
    ::close(wakeFd_);
    wakeFd_ = -1;
}

}  // namespace veltrane::display
