// A tablet photo's bytes as the workspace imports them: either refused, or
// one page made from an image whose declared size is within the pixel cap.
// Never a crash, and never a decode of more pixels than the cap allows.
#include <QBuffer>
#include <QByteArray>
#include <QGuiApplication>
#include <QImageReader>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "annotation/PdfInkDocument.h"
#include "fuzz/FuzzTarget.h"

using namespace veltrane::annotation;

namespace {

// Smaller than the workspace's cap so a run stays fast; the rule is the same.
constexpr long long kFuzzPixelCap = 4'000'000;

void ensureApplication() {
    static std::unique_ptr<QGuiApplication> application = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "fuzz_image_import";
        static char* argv[] = {name, nullptr};
        return std::make_unique<QGuiApplication>(argc, argv);
    }();
}

}  // namespace

VELTRANE_FUZZ_TARGET(fuzz_image_import) {
    ensureApplication();
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::shared_ptr<PdfInkDocument> document = PdfInkDocument::fromImageBytes(bytes, kFuzzPixelCap);
    if (!document) return 0;
    if (document->pageCount() != 1) std::abort();
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    const QSize declared = QImageReader(&buffer).size();
    if (!declared.isValid() || static_cast<long long>(declared.width()) * declared.height() > kFuzzPixelCap)
        std::abort();
    return 0;
}
