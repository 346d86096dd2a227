/*
 * Paints the window's small views by hand: the step badge takes its fill, ring and number colours
 * from its style and the palette, the status badge tints a rounded background with its own colour
 * and places its text with drawingRect, and the sender log adds or replaces UTF-8 text and then
 * scrolls to its end. The setters only store the value and call update(); all drawing happens in
 * paintEvent.
 */
#include "app/veltrane/SmallViews.h"

#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextCursor>

#include <algorithm>

#include "app/veltrane/SystemColors.h"

namespace veltrane::app {

StepBadgeView::StepBadgeView(int number, Style style, QWidget* parent)
    : QWidget(parent), number_(number), style_(style) {
    // Screen readers announce the step number, since the badge has no text of its own.
    setAccessibleName(QString::number(number));
    setFixedSize(26, 26);
}

void StepBadgeView::setStyle(Style style) {
    style_ = style;
    update();
}

void StepBadgeView::paintEvent(QPaintEvent*) {
    // The oval is inset by one pixel on each side, so at two pixels or less it would have no area;
    // nothing is drawn.
    if (width() <= 2 || height() <= 2) return;
    const QPalette& colors = palette();
    // Base is the fill for every style but active, which fills with Highlight.
    QColor fill = colors.color(QPalette::Base);
    QColor stroke;
    QColor text;
    switch (style_) {
        case Style::complete: stroke = text = SystemColors::green(); break;
        case Style::active:
            fill = stroke = colors.color(QPalette::Highlight);
            text = Qt::white;
            break;
        case Style::upcoming:
            stroke = colors.color(QPalette::Mid);
            text = colors.color(QPalette::PlaceholderText);
            break;
        case Style::needsAttention: stroke = text = SystemColors::orange(); break;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The one-pixel inset keeps the 1-pixel pen, which is centred on the oval's edge, inside the
    // widget: a 26×26 badge draws a 24×24 oval from (1,1).
    const QRectF oval = QRectF(rect()).adjusted(1, 1, -1, -1);
    painter.setBrush(fill);
    painter.setPen(QPen(stroke, 1));
    painter.drawEllipse(oval);
    QFont font = painter.font();
    font.setPixelSize(11);
    font.setWeight(QFont::DemiBold);
    painter.setFont(font);
    painter.setPen(text);
    painter.drawText(rect(), Qt::AlignCenter, QString::number(number_));
}

QRect VerticallyCenteredTextFieldCell::drawingRect(const QRect& inherited, int textHeight) {
    // Example: inherited height 30 and text height 17 give spare 13, so the top moves down 6 and
    // the bottom up 7, leaving 17; text 40 high gives spare 0.
    const int spare = std::max(inherited.height() - textHeight, 0);
    return inherited.adjusted(0, spare / 2, 0, -(spare - spare / 2));
}

void VerticallyCenteredTextFieldCell::setBadgeColor(const QColor& color) {
    color_ = color;
    update();
}

void VerticallyCenteredTextFieldCell::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor background = color_;
    // The background is the badge colour at 12% opacity; the text keeps the full colour.
    background.setAlphaF(0.12f);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(path, background);
    painter.setPen(color_);
    painter.setFont(font());
    // The area is one line tall and the text is drawn at its top, which centres a single line
    // vertically.
    const QRect area = drawingRect(contentsRect(), fontMetrics().height());
    painter.drawText(area, Qt::AlignHCenter | Qt::AlignTop, text());
}

void SenderLogView::appendText(std::string_view text) {
    // Returning before scrollToEnd leaves an empty piece without effect on where the log is
    // scrolled.
    if (text.empty()) return;
    // A cursor insert at the end continues the last line instead of starting a paragraph, so
    // output split mid-line joins up again.
    QTextCursor end(document());
    end.movePosition(QTextCursor::End);
    end.insertText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    scrollToEnd();
}

void SenderLogView::replaceText(std::string_view text) {
    // Empty text clears the log.
    setPlainText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    scrollToEnd();
}

void SenderLogView::scrollToEnd() {
    if (auto* bar = verticalScrollBar()) bar->setValue(bar->maximum());
}

}  // namespace veltrane::app
