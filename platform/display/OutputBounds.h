#pragma once
// Where one RandR output shows on the root window.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/x11/WindowList.h"
#include "platform/x11/X11Connection.h"

namespace veltrane::display {

// The rectangle of the CRTC that drives output `outputID`; empty when there is
// no such output, it is off, or the connection is lost.
std::optional<x11::Rect> outputBounds(x11::X11Connection& connection, std::uint32_t outputID);

// The name of output `outputID` ("DUMMY1"), which the toolkit gives its
// screen; none when there is no such output or the connection is lost.
std::optional<std::string> outputName(x11::X11Connection& connection, std::uint32_t outputID);

// The main display: the primary output when it is on, else the first output
// that is on, leaving out `excluding` (a display of our own). None when no
// other output is on or the connection is lost.
std::optional<std::uint32_t> mainOutput(x11::X11Connection& connection, std::uint32_t excluding = 0);

}  // namespace veltrane::display
