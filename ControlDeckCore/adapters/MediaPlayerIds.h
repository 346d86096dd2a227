#pragma once

// The players the media adapter's files tell apart, and the text helpers they
// share; one place so that each file does not carry its own copy.
#include <optional>
#include <string>

#include "platform/text/Whitespace.h"

namespace veltrane::deck::players {

inline constexpr const char* kQQMusic = "com.tencent.QQMusicMac";
inline constexpr const char* kMusic = "com.apple.Music";
inline constexpr const char* kSpotify = "com.spotify.client";

inline bool is(const std::optional<std::string>& bundleId, const char* id) { return bundleId && *bundleId == id; }

inline std::string trimmed(const std::optional<std::string>& text) {
    return text ? std::string(text::trimmingWhitespaceAndNewlines(*text)) : std::string();
}

}  // namespace veltrane::deck::players
