/*
 * Reads and writes the shared glass intensity in the app settings, and signals each change through
 * one static `GlassAppearance` instance that every surface connects to.
 */
#include "app/veltrane/GlassAppearance.h"

#include <QSettings>

#include <algorithm>
#include <cmath>

#include "app/veltrane/AppSettings.h"

namespace veltrane::app {

double GlassAppearance::intensity() {
    bool isNumber = false;
    // A stored value that is not a number, such as "abc", yields 0.65. A stored 1.7 is clamped to
    // 1.0.
    const double stored = appSettings().value(QLatin1String(kIntensityKey)).toDouble(&isNumber);
    if (!isNumber || std::isnan(stored)) return kDefaultIntensity;
    return std::clamp(stored, 0.0, 1.0);
}

void GlassAppearance::setIntensity(double value) {
    const double clamped = std::isnan(value) ? kDefaultIntensity : std::clamp(value, 0.0, 1.0);
    storeSetting(QLatin1String(kIntensityKey), clamped);
    // The signal is emitted even when the stored value did not change, so every connected surface
    // refreshes its tint.
    emit notifier().didChange();
}

GlassAppearance& GlassAppearance::notifier() {
    static GlassAppearance instance;
    return instance;
}

}  // namespace veltrane::app
