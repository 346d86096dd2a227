/*
 * Draws a rounded glass card in two layers: the view paints a translucent material with a hairline
 * edge, and its `Host` child paints a tint over it and holds the content inside the insets. The
 * tint's alpha is 1 − intensity, or fully opaque when transparency is reduced. Intensity changes
 * fade over 160 ms unless motion is reduced, and palette or style changes rebuild both layers.
 */
#include "app/veltrane/GlassSurfaceView.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/veltrane/DisplayOptions.h"
#include "app/veltrane/GlassAppearance.h"

namespace veltrane::app {

// The content's parent: paints its tint as a rounded rectangle.
class GlassSurfaceView::Host : public QWidget {
public:
    Host(qreal radius, QWidget* parent) : QWidget(parent), radius_(radius) {}
    void setTint(const QColor& tint) {
        tint_ = tint;
        update();
    }
    const QColor& tint() const { return tint_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), radius_, radius_);
        painter.fillPath(path, tint_);
    }

private:
    qreal radius_;
    QColor tint_;
};

GlassSurfaceView::GlassSurfaceView(QWidget* content, qreal cornerRadius, QMargins insets, QWidget* parent)
    : QWidget(parent), hostView_(new Host(cornerRadius, this)), radius_(cornerRadius) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(hostView_);
    auto* inner = new QVBoxLayout(hostView_);
    inner->setContentsMargins(insets);
    inner->addWidget(content);
    // The first tint is set without animation. A later intensity change fades from it.
    updateSurface();
    // Owned by this view: the connection ends with it.
    connect(&GlassAppearance::notifier(), &GlassAppearance::didChange, this, [this] { updateIntensity(true); });
}

QWidget* GlassSurfaceView::host() const { return hostView_; }

void GlassSurfaceView::updateSurface() {
    // Reduced transparency forces an intensity of 0 in `updateIntensity`, which gives an opaque
    // tint.
    opaque_ = DisplayOptions::reduceTransparency();
    update();
    updateIntensity(false);
}

void GlassSurfaceView::updateIntensity(bool animated) {
    // For example, an intensity of 0.65 gives a tint alpha of 0.35.
    const double t = opaque_ ? 0.0 : GlassAppearance::intensity();
    QColor color = palette().color(QPalette::Window);
    color.setAlphaF(static_cast<float>(1.0 - t));
    target_ = color;
    // A running fade is discarded so that only one animation drives the tint at a time. The new
    // fade starts from the tint reached so far.
    if (fade_) {
        fade_->stop();
        delete fade_;
        fade_ = nullptr;
    }
    if (animated && !DisplayOptions::reduceMotion()) {
        fade_ = new QVariantAnimation(this);
        // Before any tint is set, the tint is invalid, so the fade starts at its target and shows
        // no jump.
        fade_->setStartValue(hostView_->tint().isValid() ? hostView_->tint() : color);
        fade_->setEndValue(color);
        fade_->setDuration(160);
        fade_->setEasingCurve(QEasingCurve::OutCubic);
        connect(fade_, &QVariantAnimation::valueChanged, hostView_,
                [host = hostView_](const QVariant& value) { host->setTint(value.value<QColor>()); });
        fade_->start();
        return;
    }
    // With reduced motion, or when no animation is asked for, the target tint is applied at once.
    hostView_->setTint(color);
}

void GlassSurfaceView::paintEvent(QPaintEvent*) {
    // The material under the host: a light pane with a hairline edge, or the
    // opaque control colour when transparency is to be reduced.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset keeps the 1-pixel edge inside the widget and on pixel centres.
    const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    path.addRoundedRect(bounds, radius_, radius_);
    QColor material = palette().color(opaque_ ? QPalette::Button : QPalette::Base);
    if (!opaque_) material.setAlphaF(0.55f);
    painter.fillPath(path, material);
    QColor edge = palette().color(QPalette::Mid);
    edge.setAlphaF(opaque_ ? 1.0f : 0.5f);
    painter.setPen(QPen(edge, 1));
    painter.drawPath(path);
}

void GlassSurfaceView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Both layers take their colours from the palette, so a palette or style change rebuilds the
    // material and the tint.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) updateSurface();
}

}  // namespace veltrane::app
