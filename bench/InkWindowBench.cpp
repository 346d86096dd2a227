// A drawing surface alone in a window at the screen's top left, for
// bench/pen_ink.sh to draw on with XTest and read back from the screen:
//   bench_ink_window whiteboard WIDTH HEIGHT
//   bench_ink_window pdf WIDTH HEIGHT FILE.pdf
// Prints "ready" once the window is shown.

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <variant>

#include "annotation/AnnotationPDFView.h"
#include "annotation/InfiniteWhiteboardView.h"
#include "annotation/PdfInkDocument.h"

using namespace veltrane::annotation;

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (!((mode == "whiteboard" && argc == 4) || (mode == "pdf" && argc == 5))) {
        std::fprintf(stderr, "usage: %s whiteboard WIDTH HEIGHT | pdf WIDTH HEIGHT FILE.pdf\n", argv[0]);
        return 2;
    }
    const int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
    QApplication app(argc, argv);
    std::unique_ptr<QWidget> window;
    if (mode == "whiteboard") {
        window = std::make_unique<InfiniteWhiteboardView>();
    } else {
        auto opened = PdfInkDocument::open(QString::fromLocal8Bit(argv[4]));
        auto* document = std::get_if<std::shared_ptr<PdfInkDocument>>(&opened);
        if (!document) {
            std::fprintf(stderr, "cannot open %s\n", argv[4]);
            return 1;
        }
        auto view = std::make_unique<AnnotationPDFView>();
        view->setDocument(*document);
        window = std::move(view);
    }
    window->setWindowFlags(Qt::FramelessWindowHint);
    window->setGeometry(0, 0, width, height);
    window->show();
    QTimer::singleShot(500, [] {
        std::printf("ready\n");
        std::fflush(stdout);
    });
    return QApplication::exec();
}
