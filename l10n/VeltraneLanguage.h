#pragma once
// The interface language the user chose, and the table it selects.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::l10n {

// In the order of the window's language pop-up.
enum class VeltraneLanguage { system, english, simplifiedChinese };

inline constexpr std::array<VeltraneLanguage, 3> kAllLanguages{VeltraneLanguage::system, VeltraneLanguage::english,
                                                               VeltraneLanguage::simplifiedChinese};

// The settings key that holds the choice's raw value.
inline constexpr std::string_view kLanguageSettingKey = "language";

// "system", "en", "zh-Hans".
std::string_view rawValue(VeltraneLanguage language);
// The case of a raw value; none for any other text.
std::optional<VeltraneLanguage> languageFromRawValue(std::string_view raw);
// The choice a stored setting stands for: absent or unknown is `system`.
VeltraneLanguage selectedLanguage(const std::optional<std::string>& stored);

// The code of the table to use: "en" or "zh-Hans". For `system`, Simplified
// Chinese when the first preferred language (any letter case, '_' or '-')
// begins with zh-Hans, zh-CN or zh-SG; English otherwise, and with no
// preferred languages.
std::string_view resolvedCode(VeltraneLanguage language, std::span<const std::string> preferredLanguages);

// The user's preferred languages from LANGUAGE, LC_ALL, LC_MESSAGES and LANG
// as language tags ("zh_CN.UTF-8" gives "zh-CN"); "C" and "POSIX" give "en".
// For programs without a toolkit that knows them.
std::vector<std::string> preferredLanguagesFromEnvironment();

}  // namespace veltrane::l10n
