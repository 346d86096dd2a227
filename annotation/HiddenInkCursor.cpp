#include "annotation/HiddenInkCursor.h"

#include <QPixmap>

namespace veltrane::annotation {

const QCursor& hiddenInkCursor() {
    // Never destroyed: a cursor must not outlive the GUI application, and
    // static destructors run after it is gone.
    static const QCursor* cursor = [] {
        QPixmap image(1, 1);
        image.fill(Qt::transparent);
        return new QCursor(image, 0, 0);
    }();
    return *cursor;
}

}  // namespace veltrane::annotation
