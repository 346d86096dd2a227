// The whiteboard's drawing cost: 2,000 pen strokes of 40 points, each point
// with its own pressure, fed to the view as tablet events (the per-point
// cost of ingesting them), then full repaints into an image. With
// --xopp DIR it also writes the same strokes, and an empty page, as
// Xournal++ documents for bench/whiteboard_render.sh to time its export.
//   bench_whiteboard_render [--xopp DIR] [--runs N]

#include <QApplication>
#include <QImage>
#include <QPointingDevice>
#include <QTabletEvent>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "annotation/InfiniteWhiteboardView.h"
#include "annotation/TabletPenCoalescingGuard.h"

using namespace veltrane::annotation;

namespace {

constexpr int kStrokes = 2000;
constexpr int kPointsPerStroke = 40;
constexpr int kWidth = 1600;
constexpr int kHeight = 1200;
constexpr double kPenWidth = 3.0;

struct Sample {
    QPointF at;
    float pressure;
};
using Stroke = std::vector<Sample>;

// A fixed random walk per stroke, pressure drifting smoothly within 0.2…1.
std::vector<Stroke> makeStrokes() {
    std::mt19937 random(20261212);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Stroke> strokes(kStrokes);
    for (Stroke& stroke : strokes) {
        QPointF at(40 + unit(random) * (kWidth - 80), 40 + unit(random) * (kHeight - 80));
        double heading = unit(random) * 2 * M_PI;
        double pressure = 0.2 + 0.8 * unit(random);
        for (int i = 0; i < kPointsPerStroke; ++i) {
            stroke.push_back({at, static_cast<float>(pressure)});
            heading += (unit(random) - 0.5) * 0.6;
            at += QPointF(std::cos(heading), std::sin(heading)) * (4 + 4 * unit(random));
            at.setX(std::clamp(at.x(), 5.0, kWidth - 5.0));
            at.setY(std::clamp(at.y(), 5.0, kHeight - 5.0));
            pressure = std::clamp(pressure + (unit(random) - 0.5) * 0.1, 0.2, 1.0);
        }
    }
    return strokes;
}

void send(QWidget* view, const QPointingDevice* pen, QEvent::Type type, const Sample& sample) {
    const Qt::MouseButton button = type == QEvent::TabletMove ? Qt::NoButton : Qt::LeftButton;
    const Qt::MouseButtons held = type == QEvent::TabletRelease ? Qt::NoButton : Qt::LeftButton;
    QTabletEvent event(type, pen, sample.at, sample.at, sample.pressure, 0, 0, 0, 0, 0, Qt::NoModifier, button, held);
    QApplication::sendEvent(view, &event);
}

// Xournal++'s document: per stroke the nominal width, then each segment's.
bool writeXopp(const std::string& path, const std::vector<Stroke>& strokes) {
    std::ofstream out(path);
    out << "<?xml version=\"1.0\" standalone=\"no\"?>\n<xournal creator=\"bench\" fileversion=\"4\">\n"
        << "<title>whiteboard bench</title>\n<page width=\"" << kWidth << "\" height=\"" << kHeight << "\">\n"
        << "<background type=\"solid\" color=\"#ffffffff\" style=\"plain\"/>\n<layer>\n";
    char number[32];
    for (const Stroke& stroke : strokes) {
        out << "<stroke tool=\"pen\" color=\"#ff3b30ff\" width=\"" << kPenWidth;
        for (std::size_t i = 1; i < stroke.size(); ++i) {
            std::snprintf(number, sizeof number, " %.4f",
                          pressureAdjustedStyle(AnnotationPenTool::pen, kPenWidth, stroke[i].pressure).width);
            out << number;
        }
        out << "\">";
        for (std::size_t i = 0; i < stroke.size(); ++i) {
            std::snprintf(number, sizeof number, "%s%.3f %.3f", i ? " " : "", stroke[i].at.x(), stroke[i].at.y());
            out << number;
        }
        out << "</stroke>\n";
    }
    out << "</layer>\n</page>\n</xournal>\n";
    return static_cast<bool>(out);
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::string xoppFolder;
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--xopp" && i + 1 < argc) {
            xoppFolder = argv[++i];
        } else if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--xopp DIR] [--runs N]\n", argv[0]);
            return 2;
        }
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    const std::vector<Stroke> strokes = makeStrokes();
    if (!xoppFolder.empty()) {
        if (!writeXopp(xoppFolder + "/strokes.xopp", strokes) || !writeXopp(xoppFolder + "/empty.xopp", {})) {
            std::fprintf(stderr, "cannot write the documents into %s\n", xoppFolder.c_str());
            return 1;
        }
    }

    QPointingDevice pen(TabletPenCoalescingGuard::kTabletPenDeviceName.toString(), 4242,
                        QInputDevice::DeviceType::Stylus, QPointingDevice::PointerType::Pen,
                        QInputDevice::Capability::Position | QInputDevice::Capability::Pressure, 1, 2);
    // Each run feeds every stroke to a fresh view; the figures are the best
    // and the median run, as the script takes its peer's best run.
    std::vector<double> ingests;
    std::unique_ptr<InfiniteWhiteboardView> view;
    for (int run = 0; run < runs; ++run) {
        auto fresh = std::make_unique<InfiniteWhiteboardView>();
        fresh->resize(kWidth, kHeight);
        const auto start = std::chrono::steady_clock::now();
        for (const Stroke& stroke : strokes) {
            send(fresh.get(), &pen, QEvent::TabletPress, stroke.front());
            for (std::size_t i = 1; i < stroke.size(); ++i) send(fresh.get(), &pen, QEvent::TabletMove, stroke[i]);
            send(fresh.get(), &pen, QEvent::TabletRelease, stroke.back());
        }
        ingests.push_back(millisecondsSince(start));
        view = std::move(fresh);
    }
    std::size_t segments = 0;
    for (const SharedStroke& stroke : view->strokes()) segments += stroke->segments.size();
    if (view->strokes().size() != static_cast<std::size_t>(kStrokes)) {
        std::fprintf(stderr, "expected %d strokes, the view holds %zu\n", kStrokes, view->strokes().size());
        return 1;
    }

    // The first repaint also allocates the board's image; then each full
    // repaint follows a half-point pan, so every stroke is drawn again. A
    // repaint with nothing changed copies the drawn board.
    QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    view->render(&image);
    std::vector<double> repaints;
    for (int run = 0; run < runs; ++run) {
        view->setPanOffset({0, run % 2 ? 0.0 : 0.5});
        const auto start = std::chrono::steady_clock::now();
        view->render(&image);
        repaints.push_back(millisecondsSince(start));
    }
    const auto unchangedStart = std::chrono::steady_clock::now();
    view->render(&image);
    const double unchanged = millisecondsSince(unchangedStart);
    std::sort(ingests.begin(), ingests.end());
    std::sort(repaints.begin(), repaints.end());
    const std::size_t points = static_cast<std::size_t>(kStrokes) * kPointsPerStroke;

    std::printf("strokes %d points %zu segments %zu image %dx%d runs %d\n", kStrokes, points, segments, kWidth, kHeight,
                runs);
    std::printf("ingest_ms %.2f median %.2f ns_per_point %.0f\n", ingests.front(), ingests[ingests.size() / 2],
                ingests.front() * 1e6 / static_cast<double>(points));
    std::printf("repaint_ms %.2f median %.2f\n", repaints.front(), repaints[repaints.size() / 2]);
    std::printf("unchanged_repaint_ms %.2f\n", unchanged);
    return 0;
}
