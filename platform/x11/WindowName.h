#pragma once
// A window's title in both of its X properties, written by us: _NET_WM_NAME
// as UTF-8, and ICCCM's WM_NAME in an encoding that readers without UTF-8
// (Xlib's XGetWMName and the text-property calls) decode whatever their
// locale, instead of UTF-8 bytes labelled as Latin-1.

#include <string>
#include <string_view>

struct _XDisplay;

namespace veltrane::x11 {

struct LegacyWindowName {
    std::string encoding;  // "STRING" or "COMPOUND_TEXT"
    std::string bytes;
};

// STRING (Latin-1) when every character of `utf8` is Latin-1; otherwise
// COMPOUND_TEXT whose runs beyond ASCII are UTF-8 segments (ESC % G … ESC % @).
// Control characters other than tab and newline are left out; so are
// malformed bytes.
LegacyWindowName legacyWindowName(std::string_view utf8);

// Sets both properties of `window` on `display` (no flush: the caller's
// connection sends it with its next requests).
void setWindowName(_XDisplay* display, unsigned long window, std::string_view utf8);

}  // namespace veltrane::x11
