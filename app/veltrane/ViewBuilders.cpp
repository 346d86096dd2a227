/*
 * Makes the small widgets the window's builders share: fonts sized in pixels from a widget's own
 * font, labels that can wrap and take the palette's placeholder colour, and combo boxes with their
 * items, selection and accessible name. Each label and combo box is returned without a parent, for
 * the caller to place.
 */
#include "app/veltrane/ViewBuilders.h"

#include <QComboBox>
#include <QLabel>
#include <QPalette>

namespace veltrane::app {

QFont sizedFont(const QWidget* widget, int pixels, QFont::Weight weight) {
    // Starting from the widget's own font keeps its family and other settings.
    QFont font = widget->font();
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

QColor secondaryTextColor(const QWidget* widget) { return widget->palette().color(QPalette::PlaceholderText); }

QLabel* textLabel(const QString& text, int pixels, QFont::Weight weight, bool secondary, bool wraps) {
    auto* label = new QLabel(text);
    label->setFont(sizedFont(label, pixels, weight));
    label->setWordWrap(wraps);
    if (secondary) {
        // QLabel draws its text in WindowText, so only that role of a copied palette is changed.
        QPalette colors = label->palette();
        colors.setColor(QPalette::WindowText, secondaryTextColor(label));
        label->setPalette(colors);
    }
    return label;
}

QLabel* formLabel(const QString& text) { return textLabel(text, 11, QFont::Medium, true); }

QComboBox* popup(const QStringList& items, int selected, const QString& accessibleName) {
    auto* box = new QComboBox;
    box->addItems(items);
    // -1 leaves nothing selected.
    box->setCurrentIndex(selected);
    box->setAccessibleName(accessibleName);
    return box;
}

}  // namespace veltrane::app
