#pragma once
// The application's stored settings: an INI file at
// $XDG_CONFIG_HOME/Veltrane/Veltrane.conf (else ~/.config/...), keys in
// [General]. Used on the main thread only.

#include <functional>
#include <memory>
#include <optional>

class QSettings;
class QString;
class QVariant;

namespace veltrane::l10n {
class Localizer;
enum class VeltraneLanguage;
}  // namespace veltrane::l10n

namespace veltrane::app {

QString settingsFilePath();
// Opened on first use: a file that is no settings text, or one the reader
// finds a format error in, is moved aside first and the defaults are used;
// anything else in the file's place is said and left there.
QSettings& appSettings();

// Sets `key` and saves the file at once (atomically, as QSettings writes).
// A failed save is said on standard error once per reason; the value holds
// for this run all the same.
void storeSetting(const QString& key, const QVariant& value);
// Why the last save failed; none after a save that succeeded.
std::optional<QString> settingsSaveFailure();
// Told after every save: why it failed, or none.
void setSettingsSaveObserver(std::function<void(const std::optional<QString>& failure)> observer);

// The "language" setting. Read from the file once, then kept in memory
// beside it (as QSettings keeps the file's keys) by its one writer,
// storeLanguageSetting: L reads it at every call from any thread, and a
// QSettings look-up there cost more than the lookup itself.
l10n::VeltraneLanguage languageSetting();
void storeLanguageSetting(l10n::VeltraneLanguage language);

// L's instance for this process: the "language" key of the settings, the
// system's preferred languages, the resources folder.
std::unique_ptr<const l10n::Localizer> makeAppLocalizer();

}  // namespace veltrane::app
