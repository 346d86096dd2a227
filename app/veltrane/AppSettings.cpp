#include "app/veltrane/AppSettings.h"

#include <QDir>
#include <QLocale>
#include <QSettings>
#include <QStringList>

#include <atomic>

#include "l10n/Localizer.h"
#include "l10n/VeltraneLanguage.h"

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

namespace {

QString languageKey() {
    return QString::fromUtf8(l10n::kLanguageSettingKey.data(), static_cast<int>(l10n::kLanguageSettingKey.size()));
}

// The raw value of the setting read from the file, as a case.
l10n::VeltraneLanguage storedLanguage() {
    const QVariant value = appSettings().value(languageKey());
    return l10n::selectedLanguage(value.isValid() ? std::optional<std::string>(value.toString().toStdString())
                                                  : std::nullopt);
}

std::atomic<l10n::VeltraneLanguage>& languageInMemory() {
    static std::atomic<l10n::VeltraneLanguage> language{storedLanguage()};
    return language;
}

}  // namespace

l10n::VeltraneLanguage languageSetting() { return languageInMemory().load(std::memory_order_relaxed); }

void storeLanguageSetting(l10n::VeltraneLanguage language) {
    const auto raw = l10n::rawValue(language);
    appSettings().setValue(languageKey(), QString::fromUtf8(raw.data(), static_cast<int>(raw.size())));
    appSettings().sync();
    languageInMemory().store(language, std::memory_order_relaxed);
}

std::unique_ptr<const l10n::Localizer> makeAppLocalizer() {
    // Read from the file here, on the main thread, before any L.
    languageInMemory().store(storedLanguage(), std::memory_order_relaxed);
    std::vector<std::string> preferred;
    // "C" names no language; it stands for English.
    for (const QString& language : QLocale::system().uiLanguages())
        preferred.push_back(language == QLatin1String("C") ? std::string("en") : language.toStdString());
    return std::make_unique<const l10n::Localizer>(
        l10n::Localizer::Sources{languageSetting, std::move(preferred), l10n::defaultResourcesDirectory()});
}

}  // namespace veltrane::app
