/*
 * Paints the text with its middle elided to fit the contents width, drawn through the style with
 * the label's alignment, palette and enabled state.
 */
#include "annotation/ElidedLabel.h"

#include <QPainter>
#include <QStyle>

namespace veltrane::annotation {

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect area = contentsRect();
    // Elided afresh at each paint, so a resize shows more or less of the text.
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, area.width());
    style()->drawItemText(&painter, area, QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                          isEnabled(), shown, foregroundRole());
}

}  // namespace veltrane::annotation
