#pragma once
// The glass intensity that all glass surfaces share, and the one signal that
// tells them it changed. Main thread only.

#include <QObject>

namespace veltrane::app {

class GlassAppearance : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kIntensityKey = "veltraneGlassIntensity";
    static constexpr double kDefaultIntensity = 0.65;

    // 0 (opaque host) to 1 (clear host); the default when nothing (or no
    // number) is stored; a stored number outside 0...1 is clamped.
    static double intensity();
    // Clamps, stores and emits didChange.
    static void setIntensity(double value);

    static GlassAppearance& notifier();

signals:
    void didChange();
};

}  // namespace veltrane::app
