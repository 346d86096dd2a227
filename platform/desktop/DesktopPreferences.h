#pragma once
// The desktop's accessibility wishes that change how the application draws,
// read from GSettings at each call. A schema or key the system does not have
// means the wish is off.

namespace veltrane::desktop {

// org.gnome.desktop.interface enable-animations is false.
bool reduceMotionRequested();
// org.gnome.desktop.a11y.interface high-contrast is true.
bool reduceTransparencyRequested();

}  // namespace veltrane::desktop
