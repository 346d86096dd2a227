#pragma once
// The workspace's texts through L, and its one way of saying a failure: the
// status line says why and the system beeps. GUI thread only.

#include <QApplication>
#include <QLabel>
#include <QString>

#include <filesystem>
#include <string_view>

#include "l10n/Localizer.h"

namespace veltrane::annotation {

template <class... Arguments>
QString workspaceText(std::string_view key, const Arguments&... arguments) {
    return QString::fromStdString(l10n::L(key, arguments...));
}

// A file's name as the status line and the titles show it.
inline QString fileName(const std::filesystem::path& file) { return QString::fromStdString(file.filename().string()); }

inline void fail(QLabel& status, const QString& text) {
    status.setText(text);
    QApplication::beep();
}

}  // namespace veltrane::annotation
