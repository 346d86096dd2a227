/*
 * Builds the legacy WM_NAME form of a UTF-8 title and writes it beside _NET_WM_NAME. The text is
 * split into characters that keep their original bytes, and the ones that cannot be shown are
 * dropped. Then each code point becomes one Latin-1 byte, or the bytes are copied into
 * COMPOUND_TEXT with their non-ASCII runs wrapped in segment markers.
 */
#include "platform/x11/WindowName.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <vector>

#include "platform/text/Whitespace.h"

namespace veltrane::x11 {

namespace {

constexpr std::string_view kUtf8SegmentStart = "\x1b%G";
constexpr std::string_view kUtf8SegmentEnd = "\x1b%@";

struct Character {
    char32_t code;
    std::string_view bytes;  // its UTF-8
};

// The characters of `utf8`; malformed bytes are skipped.
std::vector<Character> characters(std::string_view utf8) {
    std::vector<Character> out;
    // The cursor moves by decodeScalar's length whether or not the sequence was valid, so
    // malformed bytes are stepped over.
    for (std::size_t at = 0; at < utf8.size();) {
        const text::DecodedScalar decoded = text::decodeScalar(utf8, at);
        if (decoded.valid) out.push_back({decoded.scalar, utf8.substr(at, decoded.length)});
        at += decoded.length;
    }
    return out;
}

bool shown(char32_t code) {
    // Keeps tab and newline but drops the other C0 controls, DEL (0x7F) and the C1 range 0x80 to
    // 0x9F.
    return code == '\t' || code == '\n' || (code >= 0x20 && code != 0x7F && !(code >= 0x80 && code < 0xA0));
}

}  // namespace

LegacyWindowName legacyWindowName(std::string_view utf8) {
    std::vector<Character> shownText = characters(utf8);
    std::erase_if(shownText, [](const Character& c) { return !shown(c.code); });
    bool latin1 = true;
    // One character above 0xFF rules out Latin-1 for the whole title.
    for (const Character& c : shownText) latin1 = latin1 && c.code <= 0xFF;
    LegacyWindowName name;
    if (latin1) {
        name.encoding = "STRING";
        for (const Character& c : shownText) name.bytes.push_back(static_cast<char>(c.code));
        return name;
    }
    name.encoding = "COMPOUND_TEXT";
    bool inSegment = false;
    for (const Character& c : shownText) {
        const bool ascii = c.code < 0x80;
        // When ascii equals inSegment, the character is on the wrong side: ASCII inside a segment
        // closes it, and non-ASCII outside one opens it. Example: "a→b" gives a, start marker, the
        // bytes of →, end marker, b.
        if (ascii == inSegment) {
            name.bytes += inSegment ? kUtf8SegmentEnd : kUtf8SegmentStart;
            inSegment = !inSegment;
        }
        name.bytes += c.bytes;
    }
    // A title ending in non-ASCII still closes its last segment.
    if (inSegment) name.bytes += kUtf8SegmentEnd;
    return name;
}

void setWindowName(_XDisplay* display, unsigned long window, std::string_view utf8) {
    const LegacyWindowName legacy = legacyWindowName(utf8);
    XChangeProperty(display, window, XA_WM_NAME, XInternAtom(display, legacy.encoding.c_str(), False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(legacy.bytes.data()),
                    static_cast<int>(legacy.bytes.size()));
    // _NET_WM_NAME gets the input unchanged, including characters that the legacy form dropped.
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(utf8.data()), static_cast<int>(utf8.size()));
}

}  // namespace veltrane::x11
