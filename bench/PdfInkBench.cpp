// The PDF ink layer's costs for bench/pdf_ink.sh:
//   bench_pdf_ink make BASE.pdf            a 100-page document (text and boxes)
//   bench_pdf_ink save BASE.pdf OUT.pdf N  adds 10,000 strokes (100 a page, 24
//                                          points each) and saves them N times,
//                                          printing the best save in ms
//   bench_pdf_ink open IN.pdf N            opens IN and reads its first page's
//                                          ink N times, printing the best in ms
//   bench_pdf_ink render IN.pdf OUT.png    opens IN as the ink view does and
//                                          writes its first page, ink drawn, at
//                                          144 dpi; prints the ms from opening
//                                          to the drawn page (the script also
//                                          times the whole program)

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>

#include "annotation/AnnotationPDFView.h"
#include "annotation/PdfInkDocument.h"
#include "annotation/PdfInkFile.h"

using namespace veltrane::annotation;

namespace {

constexpr int kPages = 100;
constexpr int kStrokesPerPage = 100;
constexpr int kPointsPerStroke = 24;
constexpr int kPageWidth = 612, kPageHeight = 792;  // points

int usage() {
    std::fprintf(stderr, "usage: bench_pdf_ink make BASE.pdf | save BASE.pdf OUT.pdf RUNS | render IN.pdf OUT.png\n");
    return 2;
}

std::string readAll(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

int make(const char* path) {
    QPDF pdf;
    pdf.emptyPDF();
    QPDFObjectHandle font = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
    QPDFPageDocumentHelper pages(pdf);
    for (int p = 0; p < kPages; ++p) {
        std::string content = "0.2 0.3 0.6 RG 2 w 40 40 532 712 re S BT /F1 11 Tf 14 TL 60 740 Td\n";
        for (int line = 0; line < 48; ++line)
            content += "(Page " + std::to_string(p + 1) + ", line " + std::to_string(line + 1) +
                       ": the quick brown fox jumps over the lazy dog 0123456789) '\n";
        content += "ET\n";
        QPDFObjectHandle resources = QPDFObjectHandle::parse("<< /Font << >> >>");
        resources.getKey("/Font").replaceKey("/F1", font);
        QPDFObjectHandle page = QPDFObjectHandle::newDictionary();
        page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
        page.replaceKey("/MediaBox", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(0, 0, kPageWidth, kPageHeight)));
        page.replaceKey("/Resources", resources);
        page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, content));
        pages.addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(page)), false);
    }
    QPDFWriter writer(pdf, path);
    writer.write();
    return 0;
}

std::vector<PageInk> strokes() {
    std::vector<PageInk> ink(kPages);
    for (int p = 0; p < kPages; ++p) {
        for (int s = 0; s < kStrokesPerPage; ++s) {
            auto stroke = std::make_shared<InkAnnotation>();
            stroke->color = {1, 0.231, 0.188};
            stroke->width = 1 + (s % 5);
            stroke->opacity = s % 3 == 0 ? 0.65 : 1.0;
            InkPath path;
            const double x0 = 50 + (s % 10) * 50, y0 = 80 + (s / 10) * 65;
            for (int i = 0; i < kPointsPerStroke; ++i) {
                const InkPoint point{x0 + i * 1.7, y0 + 12 * std::sin(i * 0.4 + s)};
                path.push_back({i == 0 ? InkElement::Kind::move : InkElement::Kind::line, point, {}, {}});
            }
            stroke->paths.push_back(std::move(path));
            ink[static_cast<std::size_t>(p)].push_back(std::move(stroke));
        }
    }
    return ink;
}

int save(const char* base, const char* out, int runs) {
    const std::string source = readAll(base);
    const std::vector<PageInk> ink = strokes();
    double best = INFINITY;
    for (int run = 0; run < runs; ++run) {
        std::string error;
        const auto start = std::chrono::steady_clock::now();
        if (!savePdfInk(source, ink, out, error)) {
            std::fprintf(stderr, "save failed: %s\n", error.c_str());
            return 1;
        }
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("save_ms %.1f strokes %d pages %d\n", best, kPages * kStrokesPerPage, kPages);
    return 0;
}

int open(const char* in, int runs) {
    const std::string bytes = readAll(in);
    double best = INFINITY;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        auto opened = PdfInkSource::open(bytes);
        if (!std::holds_alternative<std::unique_ptr<PdfInkSource>>(opened)) return 1;
        std::get<std::unique_ptr<PdfInkSource>>(opened)->ink(0);
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("open_ms %.1f\n", best);
    return 0;
}

int render(int argc, char** argv, const char* in, const char* out) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The view at scale 2 (144 dpi), sized to show exactly the first page,
    // and the surface it draws on: in a running application both exist
    // before a document opens (the window is shown), so they are made before
    // the clock starts. The document is ours: letter pages.
    const int margin = AnnotationPDFView::kPageMargin;
    const QSize pagePixels(kPageWidth * 2, kPageHeight * 2);
    AnnotationPDFView view;
    view.setFrameShape(QFrame::NoFrame);
    view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.resize(pagePixels + QSize(2 * margin, 2 * margin));
    view.show();
    QApplication::processEvents();
    QImage shown(view.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    shown.fill(Qt::black);

    const auto start = std::chrono::steady_clock::now();
    auto opened = PdfInkDocument::open(QString::fromLocal8Bit(in));
    if (!std::holds_alternative<std::shared_ptr<PdfInkDocument>>(opened)) {
        std::fprintf(stderr, "cannot open %s\n", in);
        return 1;
    }
    const auto document = std::get<std::shared_ptr<PdfInkDocument>>(opened);
    view.setDocument(document);
    view.layout().setScaleFactor(2.0);
    view.layout().goToPage(0);
    view.viewport()->render(&shown);
    // From the file to the drawn page, as in an application already running.
    std::printf("render_ms %.1f\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    const PdfBox crop = document->boxes(0).cropBox;
    if (std::lround(crop.width() * 2) != pagePixels.width() || std::lround(crop.height() * 2) != pagePixels.height()) {
        std::fprintf(stderr, "%s: the first page is not a letter page\n", in);
        return 1;
    }
    return shown.copy(QRect(QPoint(margin, margin), pagePixels)).convertToFormat(QImage::Format_RGB32).save(QString::fromLocal8Bit(out), "PNG") ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc == 3) return make(argv[2]);
    if (mode == "save" && argc == 5) return save(argv[2], argv[3], std::max(1, std::atoi(argv[4])));
    if (mode == "open" && argc == 4) return open(argv[2], std::max(1, std::atoi(argv[3])));
    if (mode == "render" && argc == 4) return render(argc, argv, argv[2], argv[3]);
    return usage();
}
