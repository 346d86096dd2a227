/*
 * Checks drawRoundLine by measuring ink: in a transparent premultiplied image each pixel's alpha
 * over 255 is its covered share, so the sums over a column and over the image stand for the line's
 * width and area. A second table checks that lines off the image, of zero width or with NaN or
 * enormous coordinates leave it blank, and that lines crossing the edges are clipped to it.
 */
#include <gtest/gtest.h>

#include <QImage>

#include <cmath>
#include <limits>

#include "annotation/WhiteboardImage.h"

using namespace veltrane::annotation;

namespace {

// Ink in a transparent image: each pixel's alpha is its share of the ink.
double inkInColumn(const QImage& image, int x) {
    double total = 0;
    // qAlpha over 255 turns each pixel into a share between 0 and 1.
    for (int y = 0; y < image.height(); ++y) total += qAlpha(image.pixel(x, y)) / 255.0;
    return total;
}

double inkInImage(const QImage& image) {
    double total = 0;
    for (int x = 0; x < image.width(); ++x) total += inkInColumn(image, x);
    return total;
}

QImage blank(int width, int height) {
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

}  // namespace

TEST(WhiteboardImage, RoundLineCoverage) {
    struct Case {
        const char* name;
        QPointF from, to;
        double width;
        double columnInk;  // across column 20
        double totalInk;   // the line's area: its length × width plus a disc
    };
    const double pi = std::acos(-1.0);
    // "4 wide": 30 long × 4 plus two half-disc caps of radius 2, π · 4. "slanted": a 45° line of
    // width 3 crosses a column over 3 · √2 ≈ 4.24 pixels, and is √1800 ≈ 42.4 long. "a dot": a
    // disc of radius 3, π · 9.
    const Case cases[] = {
        {"4 wide", {5, 20.3}, {35, 20.3}, 4.0, 4.0, 30 * 4.0 + pi * 4},
        {"thinner than a pixel, at its share", {5, 20.3}, {35, 20.3}, 0.35, 0.35, 30 * 0.35 + 0.35},
        {"slanted", {5, 5}, {35, 35}, 3.0, 3.0 * std::sqrt(2.0), std::sqrt(1800.0) * 3.0 + pi * 2.25},
        {"a dot is a disc", {20.5, 20.5}, {20.5, 20.5}, 6.0, 6.0, pi * 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QImage image = blank(40, 40);
        drawRoundLine(image, c.from, c.to, c.width, QColor(255, 59, 48));
        EXPECT_NEAR(inkInColumn(image, 20), c.columnInk, 0.25);
        // The slack, 4% plus 0.3, absorbs antialiasing at the edges and caps.
        EXPECT_NEAR(inkInImage(image), c.totalInk, 0.04 * c.totalInk + 0.3);
    }
}

TEST(WhiteboardImage, RoundLineStaysInsideTheImage) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        QPointF from, to;
        double width;
        bool inked;
    };
    // "huge width" fills the whole image with a disc, while "beyond drawing" and "far away" must
    // leave it blank.
    const Case cases[] = {
        {"through a corner", {-50, -50}, {30, 30}, 6.0, true},
        {"past every edge", {-1e6, 10}, {1e6, 12}, 8.0, true},
        {"wholly outside", {-30, -30}, {-10, -5}, 6.0, false},
        {"not a number", {nan, 5}, {10, 10}, 3.0, false},
        {"no width", {2, 2}, {18, 18}, 0.0, false},
        {"huge width", {10, 10}, {10, 10}, 1e12, true},
        {"beyond drawing", {10, 10}, {1e300, 10}, 3.0, false},
        {"far away", {1e15, -1e15}, {2e15, 1e15}, 6.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QImage image = blank(20, 20);
        drawRoundLine(image, c.from, c.to, c.width, Qt::black);
        // Only whether any alpha appears is checked, not how much.
        EXPECT_EQ(inkInImage(image) > 0, c.inked);
    }
}
