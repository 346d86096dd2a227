#pragma once

#include <QCursor>

namespace veltrane::annotation {

// An invisible pointer for surfaces that take ink: the pen's own tip is the
// pointer. Made on first use (a GUI application must exist) and kept for the
// life of the process.
const QCursor& hiddenInkCursor();

}  // namespace veltrane::annotation
