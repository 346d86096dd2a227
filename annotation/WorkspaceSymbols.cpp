#include "annotation/WorkspaceSymbols.h"

#include <QImage>
#include <QPainter>
#include <QString>
#include <QSvgRenderer>

#include <map>
#include <string>
#include <utility>

// The resource initialiser must be named outside any namespace; a static
// library's resources are dropped by the linker unless something calls it.
static void initialiseWorkspaceSymbols() { Q_INIT_RESOURCE(workspace_icons); }

namespace veltrane::annotation {

namespace {

// Sizes the icon carries ready-drawn: the sidebar's 20 and the tutorial's
// 16, each also for a display of twice the density.
constexpr int kIconSides[] = {16, 20, 32, 40};

}  // namespace

QColor symbolLabelColor() { return QColor(0, 0, 0, 217); }

QPixmap workspaceSymbolPixmap(const char* symbol, int side, const QColor& tint, qreal devicePixelRatio) {
    static const bool initialised = (initialiseWorkspaceSymbols(), true);
    (void)initialised;
    QSvgRenderer renderer(QStringLiteral(":/veltrane/annotation/icons/%1.svg").arg(QLatin1String(symbol)));
    if (!renderer.isValid()) return {};
    const int pixels = static_cast<int>(side * devicePixelRatio + 0.5);
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, pixels, pixels));
    // The drawing's shape, in the tint.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), tint);
    painter.end();
    image.setDevicePixelRatio(devicePixelRatio);
    return QPixmap::fromImage(std::move(image));
}

QIcon workspaceSymbolIcon(const char* symbol, const QColor& tint) {
    // The sidebar asks again at every change of the pen state.
    static std::map<std::pair<std::string, QRgb>, QIcon> drawn;
    const auto key = std::make_pair(std::string(symbol), tint.rgba());
    if (const auto found = drawn.find(key); found != drawn.end()) return found->second;
    QIcon icon;
    for (const int side : kIconSides) {
        const QPixmap pixmap = workspaceSymbolPixmap(symbol, side, tint);
        if (pixmap.isNull()) return {};
        icon.addPixmap(pixmap);
    }
    return drawn.emplace(key, icon).first->second;
}

}  // namespace veltrane::annotation
