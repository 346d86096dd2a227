#pragma once
// The workspace's symbols by the names its controls use ("pencil.tip",
// "eraser"...): SVGs of our own, drawn in one colour of the caller's, so a
// selected control shows its symbol white on the accent and the colour
// control's symbol is red. GUI thread only.

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace veltrane::annotation {

// The label colour of the workspace's light surfaces (black at 85%).
QColor symbolLabelColor();
// `symbol` tinted `tint`; an empty icon for a name without a drawing.
QIcon workspaceSymbolIcon(const char* symbol, const QColor& tint);
// One rendering of it, `side` device-independent pixels square.
QPixmap workspaceSymbolPixmap(const char* symbol, int side, const QColor& tint, qreal devicePixelRatio = 1.0);

}  // namespace veltrane::annotation
