/*
 * Captures the whole screen or the active window as PNG bytes: the capturer writes a file inside a
 * fresh temporary folder, and the file is then read back into memory. The default constructor uses
 * x11::ScreenCapture::writePNG as the capturer, and the other constructor takes any Capturer. A
 * capturer that returns false, a size that cannot be read, or a file of at most kMaxUnusableBytes
 * all end in permissionDenied "Screen Recording".
 */
#include "ControlDeckCore/adapters/MacScreenshot.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "ControlDeckCore/shared/DeckError.h"
#include "platform/system/TemporaryFolder.h"
#include "platform/system/UUID.h"
#include "platform/x11/ScreenCapture.h"

namespace veltrane::deck {

MacScreenshot::MacScreenshot() : capturer_(x11::ScreenCapture::writePNG) {}

PNGData MacScreenshot::capture(const std::string& mode) {
    // The folder (and the file in it) is removed however this ends.
    std::error_code error;
    auto folder = sys::TemporaryFolder::create("deck-", error);
    if (!folder) throw std::system_error(error, "making a folder for the screenshot in the temporary folder");
    const auto file = folder->path() / ("deck-" + sys::uuidString() + ".png");

    // Only the exact mode string "window" asks for the active window; "Window" or "" capture the
    // whole screen.
    if (capturer_(mode == "window", file)) {
        auto size = std::filesystem::file_size(file, error);
        // A failed size query and a file of 32 bytes or fewer both skip the read and fall through
        // to the refusal below.
        if (!error && size > kMaxUnusableBytes) {
            std::ifstream in(file, std::ios::binary);
            PNGData bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The size is checked again on the bytes actually read, since the stream can yield
            // fewer bytes than file_size reported.
            if (bytes.size() > kMaxUnusableBytes) return bytes;
        }
    }
    throw DeckError::permissionDenied("Screen Recording");
}

}  // namespace veltrane::deck
