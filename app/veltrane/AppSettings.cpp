#include "app/veltrane/AppSettings.h"

#include <QDir>
#include <QLocale>
#include <QSettings>
#include <QStringList>

#include "app/l10n/Localizer.h"
#include "app/l10n/VeltraneLanguage.h"

namespace veltrane::app {

QString settingsFilePath() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/Veltrane/Veltrane.conf");
}

QSettings& appSettings() {
    static QSettings settings(settingsFilePath(), QSettings::IniFormat);
    return settings;
}

std::unique_ptr<const l10n::Localizer> makeAppLocalizer() {
    std::vector<std::string> preferred;
    // "C" names no language; it stands for English.
    for (const QString& language : QLocale::system().uiLanguages())
        preferred.push_back(language == QLatin1String("C") ? std::string("en") : language.toStdString());
    const QString key = QString::fromUtf8(l10n::kLanguageSettingKey.data(), l10n::kLanguageSettingKey.size());
    auto setting = [key]() -> std::optional<std::string> {
        const QVariant value = appSettings().value(key);
        if (!value.isValid()) return std::nullopt;
        return value.toString().toStdString();
    };
    return std::make_unique<const l10n::Localizer>(
        l10n::Localizer::Sources{std::move(setting), std::move(preferred), l10n::defaultResourcesDirectory()});
}

}  // namespace veltrane::app
