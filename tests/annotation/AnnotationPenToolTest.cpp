/*
 * Tests the annotation pen tool API in two parts: the round trip between protocol integers and
 * AnnotationPenTool values, and the width and opacity that pressureAdjustedStyle returns for each
 * tool. Both tests are table-driven, and SCOPED_TRACE names the failing row in the output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "annotation/AnnotationPenTool.h"

using namespace veltrane::annotation;

TEST(AnnotationPenTool, RawValuesAreTheProtocolNumbers) {
    struct Case {
        int raw;
        std::optional<AnnotationPenTool> tool;
    };
    // Raws 0 to 3 map to the four tools, while 4, -1 and INT_MAX must all give nullopt.
    const Case cases[] = {
        {0, AnnotationPenTool::pen},
        {1, AnnotationPenTool::pencil},
        {2, AnnotationPenTool::marker},
        {3, AnnotationPenTool::fountain},
        {4, std::nullopt},
        {-1, std::nullopt},
        {std::numeric_limits<int>::max(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(annotationPenToolFromRaw(c.raw), c.tool);
        // Only rows that map to a tool are checked in reverse, since nullopt has no raw value.
        if (c.tool) {
            EXPECT_EQ(rawValue(*c.tool), c.raw);
        }
    }
    // kAllAnnotationPenTools must list the tools in raw order, so index i holds the tool whose raw
    // value is i.
    for (std::size_t i = 0; i < kAllAnnotationPenTools.size(); ++i) {
        EXPECT_EQ(rawValue(kAllAnnotationPenTools[i]), static_cast<int>(i));
    }
}

TEST(AnnotationPenTool, PressureStyleTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        AnnotationPenTool tool;
        double width;
        float pressure;
        double expectedWidth;
        double expectedOpacity;
    };
    // Pen at width 3 expects 1.05 at pressure 0 and 6.0 at pressure 1. Out-of-range and NaN
    // pressures expect the clamped ends. Thin widths are lifted to a per-tool floor of 0.35 for
    // pen, 0.5 for pencil and 0.25 for fountain, while marker only doubles.
    const Case cases[] = {
        {"pen, no pressure", AnnotationPenTool::pen, 3.0, 0.0f, 1.05, 1.0},
        {"pen, full pressure", AnnotationPenTool::pen, 3.0, 1.0f, 6.0, 1.0},
        {"pen, thin, raised to its floor", AnnotationPenTool::pen, 0.1, 0.0f, 0.35, 1.0},
        {"pen, pressure below 0 clamps", AnnotationPenTool::pen, 3.0, -1.0f, 1.05, 1.0},
        {"pen, pressure above 1 clamps", AnnotationPenTool::pen, 3.0, 7.0f, 6.0, 1.0},
        {"pen, NaN pressure counts as 0", AnnotationPenTool::pen, 3.0, nan, 1.05, 1.0},
        {"pencil, thin, raised to its floor", AnnotationPenTool::pencil, 0.5, 1.0f, 0.5, 0.65},
        {"pencil ignores pressure", AnnotationPenTool::pencil, 4.0, 0.1f, 2.8, 0.65},
        {"marker doubles", AnnotationPenTool::marker, 12.0, 0.3f, 24.0, 0.25},
        {"marker has no floor", AnnotationPenTool::marker, 0.05, 1.0f, 0.1, 0.25},
        {"fountain, half pressure", AnnotationPenTool::fountain, 2.0, 0.5f, 2.55, 1.0},
        {"fountain, no pressure", AnnotationPenTool::fountain, 2.0, 0.0f, 0.3, 1.0},
        {"fountain, thin, raised to its floor", AnnotationPenTool::fountain, 0.5, 0.0f, 0.25, 1.0},
        {"fountain, pressure above 1 clamps", AnnotationPenTool::fountain, 2.0, 7.0f, 4.8, 1.0},
        {"fountain, NaN pressure counts as 0", AnnotationPenTool::fountain, 2.0, nan, 0.3, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AnnotationStrokeStyle style = pressureAdjustedStyle(c.tool, c.width, c.pressure);
        // Width gets a 1e-9 tolerance because it is scaled in floating point, while each tool's
        // rows expect one fixed opacity.
        EXPECT_NEAR(style.width, c.expectedWidth, 1e-9);
        EXPECT_DOUBLE_EQ(style.opacity, c.expectedOpacity);
    }
}
