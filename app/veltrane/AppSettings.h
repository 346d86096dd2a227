#pragma once
// The application's stored settings: an INI file at
// $XDG_CONFIG_HOME/Veltrane/Veltrane.conf (else ~/.config/...), keys in
// [General]. Used on the main thread only.

#include <memory>

class QSettings;
class QString;

namespace veltrane::l10n {
class Localizer;
enum class VeltraneLanguage;
}  // namespace veltrane::l10n

namespace veltrane::app {

QString settingsFilePath();
QSettings& appSettings();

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
