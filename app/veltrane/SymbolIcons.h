#pragma once
// Symbols by the names the window uses ("play.fill", "wifi"...): the icon
// theme's freedesktop icon when the theme has one, else our own SVG.

#include <QIcon>

namespace veltrane::app {

QIcon symbolIcon(const char* symbol);

}  // namespace veltrane::app
