#pragma once
// PDF files for the ink tests, built with qpdf, and the outside tools that
// check what was saved (qpdf, pdftoppm).

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "annotation/PdfInkFile.h"

// qpdf's own headers stay out of this one: with clang 14 they build only as
// C++17 (tests/annotation/PdfObjects.h has the object builders).
class QPDF;
class QPDFObjectHandle;

namespace veltrane::testing {

// An annotation as another program writes one (ink with no appearance).
struct TestAnnotation {
    enum class Kind { ink, link, greenSquare };  // greenSquare: a /Square that draws itself green
    Kind kind = Kind::ink;
    std::vector<std::vector<double>> paths;  // ink: its /InkList
    std::vector<double> color{0, 0, 1};
    double width = 2;
    std::optional<double> opacity;  // ink: its /CA, when given

    static TestAnnotation ink(std::vector<std::vector<double>> paths, std::vector<double> color = {0, 0, 1},
                              double width = 2, std::optional<double> opacity = std::nullopt) {
        return {Kind::ink, std::move(paths), std::move(color), width, opacity};
    }
    static TestAnnotation of(Kind kind) { return {kind, {}, {}, 0, std::nullopt}; }
};

struct TestPage {
    annotation::PdfBox mediaBox{0, 0, 612, 792};
    std::optional<annotation::PdfBox> cropBox;
    int rotation = 0;     // the page's /Rotate
    std::string content;  // its content stream
    std::vector<TestAnnotation> annotations;
};

// Pages (blank unless given content) with their annotations; `annotate` may add more to each
// page's /Annots.
std::string makePdf(const std::vector<TestPage>& pages,
                    const std::function<void(QPDF&, int, QPDFObjectHandle& annots)>& annotate = {});

inline bool writeFile(const QString& path, const std::string& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) &&
           file.write(bytes.data(), static_cast<qint64>(bytes.size())) == static_cast<qint64>(bytes.size());
}

inline QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct ToolRun {
    int exitCode = -1;
    QByteArray output;
};

inline ToolRun runTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(120'000)) return {};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAll()};
}

}  // namespace veltrane::testing
