#pragma once
// The view builders the main window shares with its parts: box layouts,
// sized fonts, labels and pop-ups. Main thread only.

#include <QBoxLayout>
#include <QColor>
#include <QFont>
#include <QMargins>
#include <QString>
#include <QStringList>

class QComboBox;
class QLabel;
class QWidget;

namespace veltrane::app {

// A box layout on `widget` (or a free one for nesting when null) with its
// spacing and insets.
template <class Layout>
Layout* boxLayout(QWidget* widget, int spacing, const QMargins& insets = {}) {
    auto* layout = widget ? new Layout(widget) : new Layout;
    layout->setContentsMargins(insets);
    layout->setSpacing(spacing);
    return layout;
}

QFont sizedFont(const QWidget* widget, int pixels, QFont::Weight weight = QFont::Normal);
QColor secondaryTextColor(const QWidget* widget);
QLabel* textLabel(const QString& text, int pixels, QFont::Weight weight = QFont::Normal, bool secondary = false,
                  bool wraps = true);
QLabel* formLabel(const QString& text);
QComboBox* popup(const QStringList& items, int selected, const QString& accessibleName);

}  // namespace veltrane::app
