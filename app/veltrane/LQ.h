#pragma once
// L for Qt widgets: the localised text as a QString.

#include <QString>

#include "l10n/Localizer.h"

namespace veltrane::app {

template <class... Arguments>
QString LQ(std::string_view key, const Arguments&... arguments) {
    return QString::fromStdString(l10n::L(key, arguments...));
}

}  // namespace veltrane::app
