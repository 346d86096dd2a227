/*
 * Checks how a UTF-8 title becomes the legacy WM_NAME. legacyWindowName gives STRING when every
 * kept character fits Latin-1, otherwise COMPOUND_TEXT with UTF-8 segments, and it drops controls
 * and malformed bytes. The second test names a window on an Xvfb server and reads the name back
 * two ways: through Xlib's locale conversion of WM_NAME, and as the raw UTF8_STRING of
 * _NET_WM_NAME.
 */
#include <gtest/gtest.h>
// Xlib's macros (None, Bool) must come after GoogleTest.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <clocale>
#include <string>
#include <vector>

#include "platform/x11/WindowName.h"
#include "tests/support/XvfbServer.h"

using namespace veltrane;

TEST(WindowName, LatinOneIsAStringAndTheRestCompoundTextWithUtf8Segments) {
    struct Case {
        const char* name;
        std::string title;
        std::string encoding;
        std::string bytes;
    };
    // In the Latin-1 case each two-byte character becomes one byte, so 8 bytes give 6. In the dash
    // case the segment closes before the ASCII that follows it, while in the inside case a Latin-1
    // letter right after the segment's character stays within the segment.
    const std::vector<Case> cases = {
        {"ASCII", "Veltrane", "STRING", "Veltrane"},
        {"Latin-1 as its own bytes", "Caf\xC3\xA9 \xC2\xB7", "STRING", "Caf\xE9 \xB7"},
        {"a dash", "Board \xE2\x80\x94 Veltrane", "COMPOUND_TEXT", "Board \x1b%G\xE2\x80\x94\x1b%@ Veltrane"},
        {"ends beyond Latin-1", "Pen \xE7\xAC\x94", "COMPOUND_TEXT", "Pen \x1b%G\xE7\xAC\x94\x1b%@"},
        {"Latin-1 inside a segment", "\xE2\x80\x94\xC3\xA9", "COMPOUND_TEXT", "\x1b%G\xE2\x80\x94\xC3\xA9\x1b%@"},
        {"controls and malformed bytes left out",
         "a\x01"
         "b\xFF\x7F"
         "c\xC2\x85",
         "STRING", "abc"},
        {"empty", "", "STRING", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const x11::LegacyWindowName name = x11::legacyWindowName(c.title);
        EXPECT_EQ(name.encoding, c.encoding);
        EXPECT_EQ(name.bytes, c.bytes);
    }
}

// Read back as an ICCCM reader in a UTF-8 locale reads WM_NAME: the title,
// not its UTF-8 bytes taken for Latin-1 letters.
TEST(WindowName, XlibReadsBothNamesBack) {
    std::string error;
    auto server = veltrane::testing::XvfbDisplay::start(64, 64, error);
    ASSERT_TRUE(server) << error;
    Display* x = XOpenDisplay(nullptr);
    ASSERT_TRUE(x);
    const Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 10, 10, 0, 0, 0);
    // LC_CTYPE is saved because the loop switches it to a UTF-8 locale for the read-back, and it
    // is restored at the end so later tests keep the locale they began with.
    const char* previous = std::setlocale(LC_CTYPE, nullptr);
    const std::string restore = previous ? previous : "C";
    for (const std::string title :
         {"Infinite Whiteboard \xE2\x80\x94 Veltrane Annotation",
          "\xE6\x97\xA0\xE9\x99\x90\xE7\x99\xBD\xE6\x9D\xBF \xE2\x80\x94 Veltrane", "Caf\xC3\xA9"}) {
        SCOPED_TRACE(title);
        x11::setWindowName(x, window, title);
        XSync(x, False);
        ASSERT_TRUE(std::setlocale(LC_CTYPE, "C.UTF-8"));
        XTextProperty property{};
        ASSERT_TRUE(XGetWMName(x, window, &property));
        char** list = nullptr;
        int count = 0;
        // Xlib converts the STRING or COMPOUND_TEXT property into the locale's multibyte text; a
        // negative result means the conversion failed.
        ASSERT_GE(XmbTextPropertyToTextList(x, &property, &list, &count), 0);
        ASSERT_EQ(count, 1);
        EXPECT_EQ(std::string(list[0]), title);
        XFreeStringList(list);
        XFree(property.value);

        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        ASSERT_EQ(XGetWindowProperty(x, window, XInternAtom(x, "_NET_WM_NAME", False), 0, 1024, False, AnyPropertyType,
                                     &type, &format, &items, &after, &data),
                  Success);
        EXPECT_EQ(type, XInternAtom(x, "UTF8_STRING", False));
        // The string is built from exactly items bytes, so it must match the title byte for byte
        // with nothing after it.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data), items), title);
        XFree(data);
    }
    std::setlocale(LC_CTYPE, restore.c_str());
    XCloseDisplay(x);
}
