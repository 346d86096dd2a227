// Reduce motion and reduce transparency as GSettings holds them, on GIO's
// in-memory backend so the user's own settings are neither read nor changed.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <cstdlib>

#include "platform/desktop/DesktopPreferences.h"

namespace {

bool schemaInstalled(const char* id) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, id, TRUE) : nullptr;
    if (schema) g_settings_schema_unref(schema);
    return schema != nullptr;
}

void setBoolean(const char* schema, const char* key, bool value) {
    GSettings* settings = g_settings_new(schema);
    g_settings_set_boolean(settings, key, value);
    g_object_unref(settings);
}

}  // namespace

TEST(DesktopPreferences, FollowTheDesktopSettings) {
    // Before GIO's first use, which picks the backend once.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ASSERT_TRUE(schemaInstalled("org.gnome.desktop.interface")) << "gsettings-desktop-schemas is not installed";
    ASSERT_TRUE(schemaInstalled("org.gnome.desktop.a11y.interface"));

    using veltrane::desktop::reduceMotionRequested;
    using veltrane::desktop::reduceTransparencyRequested;
    EXPECT_FALSE(reduceMotionRequested()) << "animations are on by default";
    EXPECT_FALSE(reduceTransparencyRequested());

    setBoolean("org.gnome.desktop.interface", "enable-animations", false);
    setBoolean("org.gnome.desktop.a11y.interface", "high-contrast", true);
    EXPECT_TRUE(reduceMotionRequested());
    EXPECT_TRUE(reduceTransparencyRequested());

    setBoolean("org.gnome.desktop.interface", "enable-animations", true);
    EXPECT_FALSE(reduceMotionRequested());
}
