#pragma once
// A one-line label that shows a text too long for it with its middle left
// out ("…"), so both its start and its end (a file's name, a page) stay in
// view; text() and what assistive technology reads stay whole.

#include <QLabel>

namespace veltrane::annotation {

class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(const QString& text, QWidget* parent = nullptr) : QLabel(text, parent) {}

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace veltrane::annotation
