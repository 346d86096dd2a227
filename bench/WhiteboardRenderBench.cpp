// The whiteboard's drawing cost: 2,000 pen strokes of 40 points, each point
// with its own pressure, fed to the view as tablet events (the per-point
// cost of ingesting them), then full repaints into an image. With
// --xopp DIR it also writes the same strokes, and an empty page, as
// Xournal++ documents for bench/whiteboard_render.sh to time its export.
// With --board N it draws N strokes of 5 points spread over 20 x 20 views
// of 1920 x 1080 instead, then times pan, zoom and undo steps (each one
// repaint of the whole view) and the resident bytes per point. With
// --long-stroke N it draws one pencil stroke of N points (a scribble
// crossing itself), each point followed by a repaint of the area around it,
// and compares a point's time at 1,000 points with its time at N.
//   bench_whiteboard_render [--xopp DIR] [--runs N] | --board N | --long-stroke N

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
#include <functional>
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

// This process's resident memory, in bytes (VmRSS of /proc/self/status).
double residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kilobytes = 0;
            status >> kilobytes;
            return kilobytes * 1024;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

// The median of `steps` runs of `step`, each followed by a repaint of the
// whole view into `image`.
double medianStep(QWidget& view, QImage& image, int steps, const std::function<void(int)>& step) {
    std::vector<double> times;
    for (int i = 0; i < steps; ++i) {
        const auto start = std::chrono::steady_clock::now();
        step(i);
        view.render(&image);
        times.push_back(millisecondsSince(start));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

int largeBoard(int count, const QPointingDevice& pen) {
    constexpr int kViewWidth = 1920, kViewHeight = 1080, kViews = 20, kPoints = 5, kSteps = 21;
    std::mt19937 random(20261214);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    InfiniteWhiteboardView view;
    view.resize(kViewWidth, kViewHeight);
    QImage image(kViewWidth, kViewHeight, QImage::Format_ARGB32_Premultiplied);
    view.render(&image);
    const double residentBefore = residentBytes();
    // The strokes are drawn where they lie, the view panned to each in turn
    // (as a user pans to draw elsewhere), so that each goes through the
    // view's own pointer handling.
    for (int i = 0; i < count; ++i) {
        const QPointF at(unit(random) * kViewWidth * kViews, unit(random) * kViewHeight * kViews);
        const QPointF pan(-std::floor(at.x() / kViewWidth) * kViewWidth, -std::floor(at.y() / kViewHeight) * kViewHeight);
        if (view.panOffset() != pan) view.setPanOffset(pan);
        Sample sample{at + pan, 0.2f + 0.8f * static_cast<float>(unit(random))};
        send(&view, &pen, QEvent::TabletPress, sample);
        for (int p = 1; p < kPoints; ++p) {
            sample.at += QPointF(unit(random) * 8 - 4, unit(random) * 8 - 4);
            send(&view, &pen, QEvent::TabletMove, sample);
        }
        send(&view, &pen, QEvent::TabletRelease, sample);
        if (i % 1000 == 0) view.render(&image);
    }
    const double perPoint = (residentBytes() - residentBefore) / (static_cast<double>(count) * kPoints);
    // From the middle of the board.
    view.setPanOffset({-kViewWidth * kViews / 2.0, -kViewHeight * kViews / 2.0});
    view.render(&image);
    const double pan = medianStep(view, image, kSteps, [&](int i) {
        view.setPanOffset(view.panOffset() + QPointF(i % 2 ? -37 : 40, i % 3 ? 11 : -20));
    });
    const double zoom = medianStep(view, image, kSteps, [&](int i) { view.zoom(i % 2 ? 1 / 1.1 : 1.1); });
    const double undo = medianStep(view, image, kSteps, [&](int) { view.undoInk(); });
    // Zoomed out as far as it goes: a quarter of the board in view, drawn whole.
    const double zoomedOut = medianStep(view, image, 5, [&](int i) {
        view.setScaleFactor(i % 2 ? InfiniteWhiteboardView::kMinimumScale : InfiniteWhiteboardView::kMinimumScale * 1.1);
    });
    std::printf("board strokes %d points %d view %dx%d\n", count, count * kPoints, kViewWidth, kViewHeight);
    std::printf("resident_bytes_per_point %.0f\n", perPoint);
    std::printf("pan_ms %.2f zoom_ms %.2f undo_ms %.2f\n", pan, zoom, undo);
    std::printf("zoomed_out_repaint_ms %.2f\n", zoomedOut);
    return 0;
}

int longStroke(int count, const QPointingDevice& pen) {
    constexpr int kViewWidth = 1600, kViewHeight = 1200, kEarly = 1000, kSampled = 200;
    std::mt19937 random(20261215);
    std::uniform_real_distribution<double> turn(-0.5, 0.5);
    InfiniteWhiteboardView view;
    view.resize(kViewWidth, kViewHeight);
    view.setPenTool(AnnotationPenTool::pencil);
    QImage image(kViewWidth, kViewHeight, QImage::Format_ARGB32_Premultiplied);
    view.render(&image);
    // A scribble of 3-point steps (a pen at 240 Hz), turning a little at
    // each and kept within the view, so it crosses itself again and again.
    Sample sample{{kViewWidth / 2.0, kViewHeight / 2.0}, 0.7f};
    double heading = 0;
    auto next = [&] {
        heading += turn(random);
        QPointF at = sample.at + QPointF(std::cos(heading), std::sin(heading)) * 3.0;
        if (at.x() < 50 || at.x() > kViewWidth - 50 || at.y() < 50 || at.y() > kViewHeight - 50) {
            heading += std::acos(-1.0);
            at = sample.at + QPointF(std::cos(heading), std::sin(heading)) * 3.0;
        }
        sample.at = at;
    };
    // A point and the repaint of what it changed (the view asks for the box
    // of its last three points; this one is at least as large).
    auto point = [&] {
        next();
        const auto start = std::chrono::steady_clock::now();
        send(&view, &pen, QEvent::TabletMove, sample);
        const QRect around = QRectF(sample.at - QPointF(12, 12), QSizeF(24, 24)).toAlignedRect();
        view.render(&image, around.topLeft(), QRegion(around));
        return millisecondsSince(start);
    };
    auto median = [](std::vector<double> times) {
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    };
    send(&view, &pen, QEvent::TabletPress, sample);
    std::vector<double> early, late;
    for (int i = 1; i < count; ++i) {
        const double ms = point();
        if (i > kEarly - kSampled && i <= kEarly) early.push_back(ms);
        if (i >= count - kSampled) late.push_back(ms);
    }
    send(&view, &pen, QEvent::TabletRelease, sample);
    const double atEarly = median(early), atLate = median(late);
    std::printf("long pencil stroke points %d view %dx%d\n", count, kViewWidth, kViewHeight);
    std::printf("point_ms at %d %.4f at %d %.4f ratio %.2f\n", kEarly, atEarly, count, atLate, atLate / atEarly);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string xoppFolder;
    int runs = 5;
    int board = 0;
    int longStrokePoints = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--xopp" && i + 1 < argc) {
            xoppFolder = argv[++i];
        } else if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--board" && i + 1 < argc) {
            board = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--long-stroke" && i + 1 < argc) {
            longStrokePoints = std::max(2000, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--xopp DIR] [--runs N] | --board N | --long-stroke N\n", argv[0]);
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
    if (board > 0) return largeBoard(board, pen);
    if (longStrokePoints > 0) return longStroke(longStrokePoints, pen);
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
