// The annotation workspace as the application shows it, with the PDF given
// on the command line open in it: the program bench/annotation_open.sh pages
// through from outside with synthesised keys, as it does the peer.
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>

#include <cstdio>
#include <filesystem>

#include "annotation/AnnotationPDFView.h"
#include "annotation/AnnotationWorkspace.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <file.pdf>\n", argv[0]);
        return 2;
    }
    QApplication application(argc, argv);
    veltrane::annotation::AnnotationWorkspace workspace;
    workspace.show(QGuiApplication::primaryScreen());
    workspace.loadPDF(std::filesystem::path(argv[1]));
    if (!workspace.pdfView().document()) {
        std::fprintf(stderr, "could not open %s\n", argv[1]);
        return 1;
    }
    // Keys go to the page view, as a click into it would make them.
    workspace.pdfView().setFocus();
    return QApplication::exec();
}
