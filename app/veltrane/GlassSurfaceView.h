#pragma once
// A card of translucent glass: a rounded material, and over it the host that
// holds the content, tinted with the window colour at 1 − intensity. With
// reduce transparency asked for, the material is opaque and the host too.
// Nothing behind the window shows through: only the window's own background.

#include <QColor>
#include <QMargins>
#include <QWidget>

class QVariantAnimation;

namespace veltrane::app {

class GlassSurfaceView : public QWidget {
public:
    // Takes `content` into the host, `insets` inside the host's edges.
    GlassSurfaceView(QWidget* content, qreal cornerRadius, QMargins insets, QWidget* parent = nullptr);

    QWidget* host() const;
    qreal radius() const { return radius_; }
    // The host's colour now (the end colour while a fade runs).
    QColor hostColor() const { return target_; }
    bool opaqueSurface() const { return opaque_; }

    // Rebuilds the material from the desktop's wishes (reduce transparency).
    void updateSurface();
    // Recolours the host from the intensity; fades over 0.16 s when animated
    // and reduce motion is not asked for.
    void updateIntensity(bool animated);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    class Host;
    Host* hostView_;
    qreal radius_;
    bool opaque_ = false;
    QColor target_;
    QVariantAnimation* fade_ = nullptr;
};

}  // namespace veltrane::app
