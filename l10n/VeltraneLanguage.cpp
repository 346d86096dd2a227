/*
 * Maps the language choice to and from its stored raw value and resolves it to the code of the
 * table to use. For the system choice, resolvedCode looks only at the first preferred language.
 * preferredLanguagesFromEnvironment builds that list from the POSIX locale variables, turning
 * locale names into hyphenated tags.
 */
#include "l10n/VeltraneLanguage.h"

#include <cstdlib>

namespace veltrane::l10n {

namespace {

// "zh_CN.UTF-8@euro" → "zh-CN"; empty for the C locale's names.
std::string tagFromLocaleName(std::string_view name) {
    // The codeset and modifier are cut before the C and POSIX check, so "C.UTF-8" also gives "en".
    const std::size_t cut = name.find_first_of(".@");
    if (cut != std::string_view::npos) name = name.substr(0, cut);
    if (name == "C" || name == "POSIX") return "en";
    std::string tag(name);
    for (char& c : tag)
        if (c == '_') c = '-';
    return tag;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        // Only the text side is lowered and has '_' turned into '-'. The prefixes come already
        // lower-case with hyphens, so "ZH_cn" matches "zh-cn".
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '_') c = '-';
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::string_view rawValue(VeltraneLanguage language) {
    switch (language) {
        case VeltraneLanguage::system: return "system";
        case VeltraneLanguage::english: return "en";
        case VeltraneLanguage::simplifiedChinese: return "zh-Hans";
    }
    // Reached only when language holds a value other than the three enumerators.
    return "system";
}

std::optional<VeltraneLanguage> languageFromRawValue(std::string_view raw) {
    for (const VeltraneLanguage language : kAllLanguages)
        if (rawValue(language) == raw) return language;
    return std::nullopt;
}

VeltraneLanguage selectedLanguage(const std::optional<std::string>& stored) {
    if (!stored) return VeltraneLanguage::system;
    // An unknown raw value such as "fr" becomes system rather than an error.
    return languageFromRawValue(*stored).value_or(VeltraneLanguage::system);
}

std::string_view resolvedCode(VeltraneLanguage language, std::span<const std::string> preferredLanguages) {
    switch (language) {
        case VeltraneLanguage::english: return "en";
        case VeltraneLanguage::simplifiedChinese: return "zh-Hans";
        case VeltraneLanguage::system: break;
    }
    if (preferredLanguages.empty()) return "en";
    const std::string_view first = preferredLanguages.front();
    // This is only a prefix test: "zh-Hans-TW" and "zh-CN-x" give zh-Hans, while "zh-TW" and
    // "zh-Hant" give en.
    for (const std::string_view prefix : {"zh-hans", "zh-cn", "zh-sg"})
        if (startsWithIgnoringCase(first, prefix)) return "zh-Hans";
    return "en";
}

std::vector<std::string> preferredLanguagesFromEnvironment() {
    std::vector<std::string> languages;
    // LANGUAGE lists several, and counts only when it is set and not empty.
    if (const char* list = std::getenv("LANGUAGE"); list && *list) {
        std::string_view rest(list);
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            const std::string_view item = rest.substr(0, colon);
            // Empty items, from "::" or a trailing colon, are skipped.
            if (!item.empty()) languages.push_back(tagFromLocaleName(item));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        // A LANGUAGE made only of colons yields no items and falls through to the other variables.
        if (!languages.empty()) return languages;
    }
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* value = std::getenv(variable); value && *value) return {tagFromLocaleName(value)};
    return languages;
}

}  // namespace veltrane::l10n
