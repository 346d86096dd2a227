/*
 * Maps the window's symbol names to icons: a fixed table pairs known names with freedesktop icon
 * names, and the theme's icon is used when the theme has one. Otherwise, and for any name the
 * table lacks, the bundled ":/veltrane/icons/<name>.svg" is used. The bundled resources are
 * registered on the first call.
 */
#include "app/veltrane/SymbolIcons.h"

#include <cstring>

// The resource initialiser must be named outside any namespace; a static
// library's resources are dropped by the linker unless something calls it.
static void initialiseSymbolResources() { Q_INIT_RESOURCE(icons); }

namespace veltrane::app {

namespace {

struct SymbolName {
    const char* symbol;
    const char* freedesktop;
};

// Searched in order by exact name; two symbols may share one theme icon, as "display" and
// "display.2" do.
constexpr SymbolName kSymbols[] = {
    {"play.fill", "media-playback-start"},
    {"stop.fill", "media-playback-stop"},
    {"arrow.clockwise", "view-refresh"},
    {"questionmark.circle", "help-about"},
    {"slider.horizontal.3", "preferences-system"},
    {"chevron.right", "go-next"},
    {"chevron.down", "go-down"},
    {"doc.richtext", "x-office-document"},
    {"speaker.wave.2", "audio-volume-high"},
    {"display", "video-display"},
    {"display.2", "video-display"},
    {"checkmark.shield", "security-high"},
    {"wifi", "network-wireless"},
    {"cable.connector", "network-wired"},
    {"lock", "changes-prevent"},
};

}  // namespace

QIcon symbolIcon(const char* symbol) {
    // A function-local static is initialised once, so the comma expression registers the resources
    // before the first icon is looked up.
    static const bool initialised = (initialiseSymbolResources(), true);
    (void)initialised;
    const QIcon fallback(QStringLiteral(":/veltrane/icons/%1.svg").arg(QLatin1String(symbol)));
    for (const auto& entry : kSymbols)
        if (std::strcmp(entry.symbol, symbol) == 0) return QIcon::fromTheme(QLatin1String(entry.freedesktop), fallback);
    return fallback;
}

}  // namespace veltrane::app
