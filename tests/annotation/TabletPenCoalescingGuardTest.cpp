/*
 * Checks that a pen stroke on the whiteboard view turns off Qt's high-frequency and tablet event
 * compression while it lasts and puts back the user's values when any of several endings arrives,
 * while a mouse stroke leaves them alone. The fixture saves the process-wide attributes, sets user
 * values that differ from each other, and restores what it found in TearDown, so no test leaks its
 * state into the next. Events go through sendEvent, which delivers them at once, so every
 * expectation sees the guard's state right after the event.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include <functional>

#include "annotation/InfiniteWhiteboardView.h"
#include "annotation/TabletPenCoalescingGuard.h"
#include "tests/annotation/PointerEvents.h"

using namespace veltrane::annotation;
using namespace veltrane::testing;

namespace {

// A snapshot of both attributes; the defaulted == lets EXPECT_EQ compare whole snapshots.
struct Compression {
    bool highFrequency;
    bool tablet;
    bool operator==(const Compression&) const = default;
};

Compression compression() {
    return {QCoreApplication::testAttribute(Qt::AA_CompressHighFrequencyEvents),
            QCoreApplication::testAttribute(Qt::AA_CompressTabletEvents)};
}

void setCompression(Compression value) {
    QCoreApplication::setAttribute(Qt::AA_CompressHighFrequencyEvents, value.highFrequency);
    QCoreApplication::setAttribute(Qt::AA_CompressTabletEvents, value.tablet);
}

// The user's own settings differ from each other, so a restore that swaps
// or defaults them shows.
constexpr Compression kUsers{true, false};
// What a pen stroke sets while it lasts.
constexpr Compression kOff{false, false};

class PenGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved = compression();
        setCompression(kUsers);
        view.resize(300, 200);
    }
    // Restores the values found before SetUp, not kUsers, since the attributes belong to the whole
    // application.
    void TearDown() override { setCompression(saved); }

    Compression saved{};
    InfiniteWhiteboardView view;
    QWidget elsewhere;  // another widget of the application
    // Made with the guard's own tablet-pen device name, and owned by the fixture for the test's
    // length.
    std::unique_ptr<QPointingDevice> pen = makeTabletPen();
};

}  // namespace

TEST_F(PenGuardTest, MouseStrokesLeaveCompressionAlone) {
    sendMouse(&view, QEvent::MouseButtonPress, {10, 10}, Qt::LeftButton);
    EXPECT_FALSE(view.penCoalescingGuard().active());
    EXPECT_EQ(compression(), kUsers);
    sendMouse(&view, QEvent::MouseMove, {50, 10}, Qt::LeftButton, Qt::NoButton);
    sendMouse(&view, QEvent::MouseButtonRelease, {50, 10}, Qt::NoButton);
    EXPECT_EQ(compression(), kUsers);

    // Nor does a pen event without a window.
    TabletPenCoalescingGuard guard;
    QMouseEvent penPress(QEvent::MouseButtonPress, {1, 1}, {1, 1}, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier,
                         pen.get());
    // With no window given, begin leaves the guard inactive even for the pen's device.
    guard.begin(penPress, nullptr);
    EXPECT_FALSE(guard.active());
    EXPECT_EQ(compression(), kUsers);
}

TEST_F(PenGuardTest, PenStrokeTurnsCompressionOffUntilItEnds) {
    struct Case {
        const char* name;
        std::function<void()> ending;
    };
    // Each case ends the stroke in a different way, some of them away from the view or with no
    // pointer event at all.
    const Case cases[] = {
        {"pen lifted over the view",
         [this] {
             sendTablet(&view, pen.get(), QEvent::TabletRelease, {60, 10}, 0);
         }},
        {"pen lifted over another widget",
         [this] {
             sendTablet(&elsewhere, pen.get(), QEvent::TabletRelease, {5, 5}, 0);
         }},
        {"left button released over another widget",
         [this] {
             sendMouse(&elsewhere, QEvent::MouseButtonRelease, {5, 5}, Qt::NoButton);
         }},
        {"window deactivated",
         [this] {
             QEvent deactivate(QEvent::WindowDeactivate);
             QApplication::sendEvent(view.window(), &deactivate);
         }},
        {"stroke finished by the workspace", [this] { view.finishActiveStroke(); }},
        {"board replaced", [this] { view.newBoard(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sendTablet(&view, pen.get(), QEvent::TabletPress, {10, 10}, 0.5);
        EXPECT_TRUE(view.penCoalescingGuard().active());
        EXPECT_EQ(compression(), kOff);
        sendTablet(&view, pen.get(), QEvent::TabletMove, {60, 10}, 0.5);
        // A right-button release is not the end of the stroke.
        sendMouse(&elsewhere, QEvent::MouseButtonRelease, {5, 5}, Qt::NoButton, Qt::RightButton);
        EXPECT_EQ(compression(), kOff);
        c.ending();
        EXPECT_FALSE(view.penCoalescingGuard().active());
        EXPECT_EQ(compression(), kUsers);
        // Finishes whatever the case left, so the next case's press starts a new stroke on a clean
        // view.
        view.finishActiveStroke();
    }
}

TEST_F(PenGuardTest, SecondStrokeSavesTheUsersValuesNotItsOwn) {
    // The second press must not save the guard's own kOff as the user's values, or the release
    // would leave compression off.
    sendTablet(&view, pen.get(), QEvent::TabletPress, {10, 10}, 0.5);
    // The first stroke's release never arrived.
    sendTablet(&view, pen.get(), QEvent::TabletPress, {10, 50}, 0.5);
    EXPECT_EQ(compression(), kOff);
    sendTablet(&view, pen.get(), QEvent::TabletRelease, {10, 50}, 0);
    EXPECT_EQ(compression(), kUsers);
    // Both presses produced a stroke, though the first was never released.
    EXPECT_EQ(view.strokes().size(), 2u);

    // The same with an eraser gesture and a pen device that arrives as a mouse.
    view.setEraserEnabled(true);
    // A QMouseEvent carrying the pen device still starts the guard, here with the eraser on.
    sendMouse(&view, QEvent::MouseButtonPress, {10, 10}, Qt::LeftButton, Qt::LeftButton, pen.get());
    EXPECT_EQ(compression(), kOff);
    sendMouse(&view, QEvent::MouseButtonPress, {10, 50}, Qt::LeftButton, Qt::LeftButton, pen.get());
    sendMouse(&view, QEvent::MouseButtonRelease, {10, 50}, Qt::NoButton, Qt::LeftButton, pen.get());
    EXPECT_EQ(compression(), kUsers);
    // The eraser gesture adds no stroke.
    EXPECT_TRUE(view.strokes().empty());
}

// Destroying the view while a stroke is active must put the user's values back.
TEST_F(PenGuardTest, DestroyedGuardRestoresAndStopsWatching) {
    {
        InfiniteWhiteboardView shortLived;
        sendTablet(&shortLived, pen.get(), QEvent::TabletPress, {10, 10}, 0.5);
        EXPECT_EQ(compression(), kOff);
    }
    EXPECT_EQ(compression(), kUsers);
    // Later releases reach no dead filter.
    sendMouse(&elsewhere, QEvent::MouseButtonRelease, {5, 5}, Qt::NoButton);
    EXPECT_EQ(compression(), kUsers);
}
