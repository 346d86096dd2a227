// The resolution pop-up: filled from the tablet's resolutions line, the
// choice and the line remembered per stream profile in the settings file.
#include <QSettings>

#include "app/veltrane/AppDelegate.h"
#include "app/veltrane/AppSettings.h"
#include "app/veltrane/MainWindow.h"
#include "app/veltrane/StreamSettingsForm.h"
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
    const StreamSettingsForm* settings = window_ ? window_->streamSettings() : nullptr;
    const std::optional<std::int64_t> tag = settings ? settings->chosenShortEdge() : std::nullopt;
    return app::selectedResolutionShortEdge(resolutionProfile(), tag, savedResolutionShortEdge());
}

void AppDelegate::selectResolution() {
    storeSetting(resolutionProfile().shortEdgeKey, selectedResolutionShortEdge());
}

void AppDelegate::applyResolutionMarker(std::string_view line) {
    const auto entries = parseResolutionMarker(line);
    StreamSettingsForm* settings = window_ ? window_->streamSettings() : nullptr;
    if (entries.empty() || !settings) return;
    std::vector<std::pair<QString, std::int64_t>> choices;
    for (const auto& entry : entries)
        choices.emplace_back(QString::fromStdString(resolutionTitle(entry)), entry.shortEdge);
    settings->setHeightChoices(choices, chosenResolutionIndex(entries, savedResolutionShortEdge()));
    appSettings().setValue(resolutionProfile().markerKey,
                           QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
    storeSetting(resolutionProfile().shortEdgeKey, selectedResolutionShortEdge());
}

}  // namespace veltrane::app
