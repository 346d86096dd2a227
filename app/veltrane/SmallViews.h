#pragma once
// The main window's small views: the numbered step badge, the scrolling
// document, the status badge's vertically centred text and the sender log.

#include <QLabel>
#include <QPlainTextEdit>
#include <QWidget>

#include <string_view>

namespace veltrane::app {

// A round badge with a step number, styled by how far the step is.
class StepBadgeView : public QWidget {
public:
    enum class Style { complete, active, upcoming, needsAttention };

    StepBadgeView(int number, Style style, QWidget* parent = nullptr);
    int number() const { return number_; }
    Style style() const { return style_; }
    // Callers change the style; the badge redraws.
    void setStyle(Style style);
    QSize sizeHint() const override { return {26, 26}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int number_;
    Style style_;
};

// The scroll view's document: widgets are laid out from the top left, which
// is Qt's own orientation, so this only names the role.
class FlippedContentView : public QWidget {
public:
    using QWidget::QWidget;
};

// A label whose text is drawn centred vertically in its rounded background
// (the window's status badges).
class VerticallyCenteredTextFieldCell : public QLabel {
public:
    using QLabel::QLabel;
    // `inherited` moved down by half of what it has beyond `textHeight` and
    // shortened by all of it; unchanged when the text is as tall or taller.
    static QRect drawingRect(const QRect& inherited, int textHeight);
    void setBadgeColor(const QColor& color);
    const QColor& badgeColor() const { return color_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_;
};

// The sender log: 150 high by preference (the builder sets at least 72),
// taller with the window. Each change scrolls to the end.
class SenderLogView : public QPlainTextEdit {
public:
    QSize sizeHint() const override { return {QPlainTextEdit::sizeHint().width(), 150}; }
    void appendText(std::string_view text);
    void replaceText(std::string_view text);

private:
    void scrollToEnd();
};

}  // namespace veltrane::app
