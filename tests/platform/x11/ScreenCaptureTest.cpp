/*
 * Runs ScreenCapture against a 320 by 200 Xvfb server started for each test. SetUp starts the
 * server and opens a client connection, the helpers map solid-colour windows and set the root's
 * _NET_ACTIVE_WINDOW, and each test then captures and checks pixels or the written PNG. The last
 * test clears DISPLAY to check that, without a server, capture and writePNG both fail and leave no
 * file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
// Xlib's macros (None, Bool) must come after GoogleTest.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/image/PNGImage.h"
#include "platform/system/TemporaryFolder.h"
#include "platform/x11/ScreenCapture.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/XvfbServer.h"

using namespace veltrane;
using x11::ScreenCapture;

namespace {

constexpr int kWidth = 320, kHeight = 200;

// Rows are stored one after another at four bytes a pixel, in R, G, B, A order as the red and
// green checks show, so (30, 40) in a 320-wide image starts at (40 * 320 + 30) * 4 = 51320.
const std::uint8_t* pixel(const image::RGBAImage& img, int x, int y) {
    return &img.pixels[(static_cast<std::size_t>(y) * img.width + x) * 4];
}

}  // namespace

class ScreenCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        xvfb_ = veltrane::testing::XvfbDisplay::start(kWidth, kHeight, error);
        ASSERT_TRUE(xvfb_) << error;
        x_ = XOpenDisplay(nullptr);
        ASSERT_NE(x_, nullptr);
    }
    void TearDown() override {
        // The connection is closed before the server stops, and only if SetUp opened it.
        if (x_ != nullptr) XCloseDisplay(x_);
        xvfb_.reset();
    }

    // A mapped window filled with one colour.
    Window window(int x, int y, int w, int h, unsigned long rgb) {
        Window win = XCreateSimpleWindow(x_, DefaultRootWindow(x_), x, y, w, h, 0, 0, rgb);
        XSelectInput(x_, win, ExposureMask);
        XMapWindow(x_, win);
        XEvent event;
        // Waiting for the first Expose makes sure the window is mapped and on screen before a
        // capture reads it.
        XWindowEvent(x_, win, ExposureMask, &event);  // shown
        XSync(x_, False);
        return win;
    }

    void markActive(Window win) {
        XChangeProperty(x_, DefaultRootWindow(x_), XInternAtom(x_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(&win), 1);
        XSync(x_, False);
    }

    std::unique_ptr<veltrane::testing::XvfbDisplay> xvfb_;
    Display* x_ = nullptr;
};

TEST_F(ScreenCaptureTest, CapturesTheWholeScreenWithItsColours) {
    window(10, 20, 50, 40, 0xff0000);
    auto shot = ScreenCapture::capture(false);
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->width, kWidth);
    EXPECT_EQ(shot->height, kHeight);
    const std::uint8_t* inside = pixel(*shot, 30, 40);
    EXPECT_EQ((std::vector<int>{inside[0], inside[1], inside[2], inside[3]}), (std::vector<int>{255, 0, 0, 255}));
}

TEST_F(ScreenCaptureTest, CapturesTheActiveWindowClippedToTheScreen) {
    auto win = window(300, 150, 60, 30, 0x00ff00);
    markActive(win);
    auto shot = ScreenCapture::capture(true);
    ASSERT_TRUE(shot);
    // The 60 by 30 window at x 300 runs past the 320-pixel edge, leaving 320 - 300 = 20 columns;
    // its rows end at 150 + 30 = 180, inside 200.
    EXPECT_EQ(shot->width, 20);
    EXPECT_EQ(shot->height, 30);
    EXPECT_EQ(pixel(*shot, 5, 5)[1], 255);

    // The whole screen when the active window is gone or not shown.
    XUnmapWindow(x_, win);
    XSync(x_, False);
    EXPECT_EQ(ScreenCapture::capture(true)->width, kWidth);
    XDestroyWindow(x_, win);
    XSync(x_, False);
    // Once the window is destroyed, _NET_ACTIVE_WINDOW still names it, which is a separate case
    // from an unmapped window.
    EXPECT_EQ(ScreenCapture::capture(true)->width, kWidth);
    EXPECT_EQ(ScreenCapture::capture(false)->width, kWidth);
}

TEST_F(ScreenCaptureTest, WritesAPrivatePNGAndNeverOverwrites) {
    auto folder = *sys::TemporaryFolder::create("capture-test-");
    const auto file = folder.path() / "shot.png";
    ASSERT_TRUE(ScreenCapture::writePNG(false, file));
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    // Masking keeps only the permission bits, which are expected to give read and write to the
    // owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::stringstream bytes;
    bytes << std::ifstream(file, std::ios::binary).rdbuf();
    auto png = image::PNGImage::decode(bytes.str());
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width, kWidth);
    EXPECT_EQ(png->height, kHeight);

    // A taken name is a write that failed, not a capture refused.
    try {
        ScreenCapture::writePNG(false, file);
        ADD_FAILURE() << "wrote over the file";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::file_exists) << error.what();
    }
    // The size still matches the first write, so the refused call left the file as it was.
    EXPECT_EQ(std::filesystem::file_size(file), bytes.str().size());
}

TEST(ScreenCaptureWithoutServer, CapturesNothing) {
    veltrane::testing::ScopedVariable display("DISPLAY", nullptr);
    auto folder = *sys::TemporaryFolder::create("capture-test-");
    EXPECT_FALSE(ScreenCapture::capture(false));
    EXPECT_FALSE(ScreenCapture::writePNG(true, folder.path() / "shot.png"));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "shot.png"));
}
