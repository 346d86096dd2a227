#include "app/veltrane/AppSettings.h"

#include <QDir>
#include <QLocale>
#include <QSettings>
#include <QStringList>

#include <atomic>
#include <cstdio>
#include <filesystem>

#include "app/system/SettingsFile.h"
#include "l10n/Localizer.h"
#include "l10n/VeltraneLanguage.h"

namespace veltrane::app {

QString settingsFilePath() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/Veltrane/Veltrane.conf");
}

namespace {

SettingsFileLog& settingsLog() {
    static SettingsFileLog log(
        [](const std::string& message) { std::fprintf(stderr, "veltrane: %s\n", message.c_str()); });
    return log;
}

// `path` once a damaged file there is out of the way.
QString checkedSettingsFile(const QString& path) {
    const std::filesystem::path file(path.toStdString());
    if (checkSettingsFile(file, settingsLog()) != SettingsFileState::text) return path;
    bool formatError = false;
    {
        QSettings reading(path, QSettings::IniFormat);
        formatError = reading.status() == QSettings::FormatError;
    }
    if (formatError) moveSettingsAside(file, "is damaged", settingsLog());
    return path;
}

struct SaveState {
    std::optional<QString> failure;
    std::function<void(const std::optional<QString>&)> observer;
};

SaveState& saveState() {
    static SaveState state;
    return state;
}

}  // namespace

QSettings& appSettings() {
    static QSettings settings(checkedSettingsFile(settingsFilePath()), QSettings::IniFormat);
    return settings;
}

void storeSetting(const QString& key, const QVariant& value) {
    QSettings& settings = appSettings();
    settings.setValue(key, value);
    const QString path = settings.fileName();
    QSettings::Status status = QSettings::NoError;
    {
        // The kept object's status() holds its first error for good. One made
        // for this save shares its changes (same file, same process) and
        // tells how this save went.
        QSettings saving(path, QSettings::IniFormat);
        saving.sync();
        status = saving.status();
    }
    SaveState& state = saveState();
    // A format error is one of reading a file changed behind our back; the
    // file is still written.
    if (status != QSettings::AccessError) {
        settingsLog().saved(path.toStdString());
        state.failure.reset();
    } else {
        // QSettings does not say why; a probe write beside the file does.
        const std::error_code problem = settingsWriteProblem(std::filesystem::path(path.toStdString()));
        const std::string reason = problem ? problem.message() : std::string("the file could not be written");
        settingsLog().saveFailed(path.toStdString(), reason);
        state.failure = QString::fromStdString(reason);
    }
    if (state.observer) state.observer(state.failure);
}

std::optional<QString> settingsSaveFailure() { return saveState().failure; }

void setSettingsSaveObserver(std::function<void(const std::optional<QString>& failure)> observer) {
    saveState().observer = std::move(observer);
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
    storeSetting(languageKey(), QString::fromUtf8(raw.data(), static_cast<int>(raw.size())));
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
