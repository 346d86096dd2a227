/*
 * Runs a table through resolveUnsavedInk, counting how often it asks and how often it saves, to
 * check that it asks only when ink is unsaved, saves only on a Save answer, and lets the caller go
 * on only on success, Don't Save, or nothing unsaved.
 */
#include <gtest/gtest.h>

#include "annotation/UnsavedInkQuestion.h"

using namespace veltrane::annotation;

TEST(UnsavedInkQuestion, AsksOnlyForUnsavedInkAndGoesOnlyWhenTheAnswerAllows) {
    struct Case {
        const char* name;
        bool unsaved;
        UnsavedInkAnswer answer;
        bool saveSucceeds;
        bool asked;
        bool saved;
        bool mayGo;
    };
    const Case cases[] = {
        {"nothing unsaved", false, UnsavedInkAnswer::cancel, true, false, false, true},
        {"Save, and the save succeeds", true, UnsavedInkAnswer::save, true, true, true, true},
        {"Save, and the save fails", true, UnsavedInkAnswer::save, false, true, true, false},
        {"Don't Save", true, UnsavedInkAnswer::dontSave, true, true, false, true},
        {"Cancel", true, UnsavedInkAnswer::cancel, true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int asks = 0;
        int saves = 0;
        // Each callback counts its calls, so a case can check that it ran exactly once or not at
        // all; with nothing unsaved, the cancel answer is never seen.
        const bool mayGo = resolveUnsavedInk(
            c.unsaved,
            [&] {
                ++asks;
                return c.answer;
            },
            [&] {
                ++saves;
                return c.saveSucceeds;
            });
        EXPECT_EQ(asks, c.asked ? 1 : 0);
        EXPECT_EQ(saves, c.saved ? 1 : 0);
        EXPECT_EQ(mayGo, c.mayGo);
    }
}
