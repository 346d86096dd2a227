/*
 * Tests the screenshot adapter's capture, which writes each picture under $TMPDIR and returns its
 * bytes. It runs against a virtual X display of a fixed size, with no display at all, with a
 * temporary folder that is full or gone, and through an injected capture function that records the
 * mode and writes the file itself. SetUp gives each test a fresh temporary folder and points
 * TMPDIR at it, so each test can end by checking that capture removed whatever it wrote. A refused
 * capture surfaces as a DeckError permission error, while a failed write surfaces as a
 * std::system_error carrying errno.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "ControlDeckCore/adapters/MacScreenshot.h"
#include "ControlDeckCore/shared/DeckError.h"
#include "platform/image/PNGImage.h"
#include "platform/system/TemporaryFolder.h"
#include "tests/support/Files.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/XvfbServer.h"

using namespace veltrane;
using namespace veltrane::deck;
using veltrane::testing::ScopedVariable;
namespace fs = std::filesystem;

// Every capture goes through $TMPDIR, which the test points at a folder of
// its own to see that nothing is left behind.
class MacScreenshotTest : public ::testing::Test {
protected:
    // The folder is created first so TMPDIR can point at its path; tmpdir_ is declared after tmp_,
    // so it is destroyed before the folder.
    void SetUp() override {
        tmp_.emplace(*sys::TemporaryFolder::create("screenshot-test-"));
        tmpdir_.emplace("TMPDIR", tmp_->path().c_str());
    }

    // True when capture left no file or folder in the test's temporary folder.
    bool leftNothing() const { return fs::is_empty(tmp_->path()); }

    std::optional<sys::TemporaryFolder> tmp_;
    std::optional<ScopedVariable> tmpdir_;
};

TEST_F(MacScreenshotTest, CapturesThePNGOfTheScreenSize) {
    std::string error;
    auto xvfb = veltrane::testing::XvfbServer::start(400, 300, error);
    ASSERT_TRUE(xvfb) << error;
    ScopedVariable display("DISPLAY", xvfb->display().c_str());
    MacScreenshot screenshot;
    // "window" and "Window" both land on the whole screen here because the virtual display has no
    // active window, so every mode must decode to 400x300.
    for (const char* mode : {"full", "window", "Window"}) {
        auto png = image::PNGImage::decode(screenshot.capture(mode));
        ASSERT_TRUE(png) << mode;
        EXPECT_EQ(png->width, 400) << mode << " (no active window: the whole screen)";
        EXPECT_EQ(png->height, 300) << mode;
    }
    EXPECT_TRUE(leftNothing());
}

TEST_F(MacScreenshotTest, WithoutADisplayThePermissionError) {
    // With DISPLAY unset, capture fails the way a refused capture does.
    ScopedVariable display("DISPLAY", nullptr);
    try {
        MacScreenshot().capture("full");
        FAIL() << "captured";
    } catch (const DeckError& e) {
        // The refusal is a permission error on "Screen Recording" with status 409 and a message
        // that names the setting.
        EXPECT_EQ(e, DeckError::permissionDenied("Screen Recording"));
        EXPECT_EQ(e.status(), 409);
        EXPECT_EQ(e.message(), "macOS denied \u201CScreen Recording\u201D. Grant it in System Settings on the Mac.");
    }
    EXPECT_TRUE(leftNothing());
}

// A picture the display gave but that cannot be written is our failure,
// with its reason; only a capture the display refused is a permission.
TEST_F(MacScreenshotTest, OnlyARefusedCaptureIsThePermissionError) {
    std::string error;
    auto xvfb = veltrane::testing::XvfbServer::start(400, 300, error);
    ASSERT_TRUE(xvfb) << error;
    // fill() packs this 256 KiB disk with one filler file, so a capture written there fails with
    // ENOSPC; the test is skipped where no such disk can be mounted.
    veltrane::testing::SmallDisk full(256 * 1024);  // mounted inside the test's $TMPDIR
    if (!full.mounted()) GTEST_SKIP() << full.reason();
    ASSERT_TRUE(full.fill());
    struct Case {
        const char* name;
        const char* display;
        fs::path tmpdir;
        int errorNumber;  // 0: the permission error
    };
    // Each case sets DISPLAY and TMPDIR for one capture. An errorNumber of 0 expects the
    // permission error; any other number expects a system_error with that errno whose text
    // contains strerror's text.
    const Case cases[] = {
        {"no display", nullptr, tmp_->path(), 0},
        {"a full temporary folder", xvfb->display().c_str(), full.path(), ENOSPC},
        {"a temporary folder that is gone", xvfb->display().c_str(), tmp_->path() / "gone", ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedVariable display("DISPLAY", c.display);
        ScopedVariable tmpdir("TMPDIR", c.tmpdir.c_str());
        try {
            MacScreenshot().capture("full");
            ADD_FAILURE() << "captured";
        } catch (const DeckError& e) {
            EXPECT_EQ(c.errorNumber, 0) << e.message();
            EXPECT_EQ(e, DeckError::permissionDenied("Screen Recording"));
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), c.errorNumber) << e.what();
            EXPECT_NE(std::string(e.what()).find(std::strerror(c.errorNumber)), std::string::npos) << e.what();
        }
        // After each case the test's own folder may hold only the small disk's mount point, and
        // the disk only its filler, so no case leaves a partial capture in either place.
        for (const auto& entry : fs::directory_iterator(tmp_->path()))
            EXPECT_EQ(entry.path(), full.path()) << "left behind";
        EXPECT_EQ(std::distance(fs::directory_iterator(full.path()), fs::directory_iterator()), 1)
            << "the filler alone";
    }
}

TEST_F(MacScreenshotTest, PassesTheModeAndRefusesTinyFilesLeavingNothing) {
    struct Case {
        const char* mode;
        std::size_t bytes;
        bool window;
        bool accepted;
    };
    // 33 bytes is accepted and 32 refused, so the size limit lies between them. Only the lowercase
    // "window" asks for the active window; "Window" and "full" capture the whole screen.
    for (auto c : {Case{"window", 33, true, true}, Case{"Window", 33, false, true}, Case{"full", 32, false, false},
                   Case{"", 0, false, false}}) {
        SCOPED_TRACE(c.mode);
        fs::path written;
        bool askedForWindow = false;
        // The injected capture function receives the window flag and the path to write. It checks
        // that the path sits in a folder with mode 0700 and does not exist yet, then writes
        // c.bytes bytes and reports success.
        MacScreenshot screenshot([&](bool window, const fs::path& file) {
            askedForWindow = window;
            written = file;
            struct stat folder {};
            EXPECT_EQ(stat(file.parent_path().c_str(), &folder), 0);
            EXPECT_EQ(folder.st_mode & 0777, 0700u) << "a private folder";
            EXPECT_FALSE(fs::exists(file));
            veltrane::testing::writeFile(file, std::string(c.bytes, 'x'));
            return true;
        });
        if (c.accepted)
            EXPECT_EQ(screenshot.capture(c.mode), std::string(c.bytes, 'x'));
        else
            EXPECT_THROW(screenshot.capture(c.mode), DeckError);
        EXPECT_EQ(askedForWindow, c.window);
        // Whether capture returns or throws, the written file and its folder must be gone
        // afterwards.
        EXPECT_FALSE(fs::exists(written));
        EXPECT_TRUE(leftNothing());
    }
    // A capture function that writes a file and then returns false makes capture throw a
    // DeckError, and the partial file must still be removed.
    MacScreenshot failing([](bool, const fs::path& file) {
        veltrane::testing::writeFile(file, std::string(100, 'x'));  // a partial image, then failure
        return false;
    });
    EXPECT_THROW(failing.capture("full"), DeckError);
    EXPECT_TRUE(leftNothing());
}
