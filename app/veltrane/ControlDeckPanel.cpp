#include "app/veltrane/ControlDeckPanel.h"

#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "app/veltrane/GlassSurfaceView.h"
#include "app/veltrane/LQ.h"

namespace veltrane::app {

ControlDeckPanel::~ControlDeckPanel() { stop(); }

void ControlDeckPanel::newCode() {}

void ControlDeckPanel::showDevices() {}

void ControlDeckPanel::showSettings() {}

void ControlDeckPanel::stop() {
    delete expiryTimer_;
    expiryTimer_ = nullptr;
    runtime_.reset();
}

QWidget* ControlDeckPanel::makeView(std::function<void()>) {
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* title = new QLabel(LQ("Control Deck"));
    QFont titleFont = title->font();
    titleFont.setPixelSize(17);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    // Kept on one line: a split literal would still be one key, but the
    // check that every key the code looks up is in the tables reads lines.
    // clang-format off
    auto* note = new QLabel(LQ("Pair your Android device once using the code above. Control Deck is companion controls and the tablet home page. Screen Mirroring uses the same connection."));
    // clang-format on
    note->setWordWrap(true);
    auto* trust = new QLabel(
        LQ("Use a trusted local network. Connections stay on your network; the local transport is not encrypted."));
    trust->setWordWrap(true);
    layout->addWidget(title);
    layout->addWidget(note);
    layout->addWidget(trust);
    return new GlassSurfaceView(column, 18, QMargins(16, 12, 16, 12));
}

}  // namespace veltrane::app
