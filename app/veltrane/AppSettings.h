#pragma once
// The application's stored settings: an INI file at
// $XDG_CONFIG_HOME/Veltrane/Veltrane.conf (else ~/.config/...), keys in
// [General]. Used on the main thread only.

#include <memory>

class QSettings;
class QString;

namespace veltrane::l10n {
class Localizer;
}

namespace veltrane::app {

QString settingsFilePath();
QSettings& appSettings();

// L's instance for this process: the "language" key of the settings, the
// system's preferred languages, the resources folder.
std::unique_ptr<const l10n::Localizer> makeAppLocalizer();

}  // namespace veltrane::app
