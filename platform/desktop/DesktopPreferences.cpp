#include "platform/desktop/DesktopPreferences.h"

#include <gio/gio.h>

namespace veltrane::desktop {

namespace {

// The Boolean `key` of `schemaId`; none (fallback) when either is not installed.
// g_settings_new on a missing schema aborts the process, hence the look-up.
bool booleanSetting(const char* schemaId, const char* key, bool fallback) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return fallback;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, schemaId, TRUE);
    if (!schema) return fallback;
    bool value = fallback;
    if (g_settings_schema_has_key(schema, key)) {
        GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
        value = g_settings_get_boolean(settings, key);
        g_object_unref(settings);
    }
    g_settings_schema_unref(schema);
    return value;
}

}  // namespace

bool reduceMotionRequested() { return !booleanSetting("org.gnome.desktop.interface", "enable-animations", true); }

bool reduceTransparencyRequested() {
    return booleanSetting("org.gnome.desktop.a11y.interface", "high-contrast", false);
}

}  // namespace veltrane::desktop
