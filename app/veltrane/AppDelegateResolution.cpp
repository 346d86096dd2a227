// The resolution pop-up: filled from the tablet's resolutions line, the
// choice and the line remembered per stream profile in the settings file.
#include <QComboBox>
#include <QSettings>

#include "app/veltrane/AppDelegate.h"
#include "app/veltrane/AppSettings.h"
#include "app/veltrane/MainWindow.h"
#include "platform/bundle/BundleInfo.h"

namespace veltrane::app {

namespace {

std::optional<std::int64_t> storedShortEdge(const char* key) {
    const QVariant value = appSettings().value(key);
    bool ok = false;
    const qlonglong number = value.toLongLong(&ok);
    if (!value.isValid() || !ok) return std::nullopt;
    return number;
}

}  // namespace

const ResolutionProfile& AppDelegate::resolutionProfile() const {
    if (!resolutionProfile_)
        resolutionProfile_ = resolutionProfileFor(bundle::BundleInfo::boolean("VeltraneTiledHEVC").value_or(false),
                                                  bundle::BundleInfo::boolean("VeltraneHEVC").value_or(false));
    return *resolutionProfile_;
}

int AppDelegate::savedResolutionShortEdge() const {
    return app::savedResolutionShortEdge(resolutionProfile(), storedShortEdge(resolutionProfile().shortEdgeKey));
}

int AppDelegate::selectedResolutionShortEdge() const {
    const QComboBox* popup = window_ ? window_->views().heightPopup : nullptr;
    std::optional<std::int64_t> tag;
    if (popup && popup->currentIndex() >= 0) tag = popup->currentData().toLongLong();
    return app::selectedResolutionShortEdge(resolutionProfile(), tag, savedResolutionShortEdge());
}

void AppDelegate::selectResolution() {
    appSettings().setValue(resolutionProfile().shortEdgeKey, selectedResolutionShortEdge());
}

void AppDelegate::applyResolutionMarker(std::string_view line) {
    const auto entries = parseResolutionMarker(line);
    QComboBox* popup = window_ ? window_->views().heightPopup : nullptr;
    if (entries.empty() || !popup) return;
    const int saved = savedResolutionShortEdge();
    popup->clear();
    for (const auto& entry : entries)
        popup->addItem(QString::fromStdString(resolutionTitle(entry)), QVariant::fromValue<qlonglong>(entry.shortEdge));
    popup->setCurrentIndex(chosenResolutionIndex(entries, saved));
    appSettings().setValue(resolutionProfile().markerKey,
                           QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
    appSettings().setValue(resolutionProfile().shortEdgeKey, selectedResolutionShortEdge());
}

}  // namespace veltrane::app
