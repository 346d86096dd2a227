#pragma once
// L: every text the user sees, looked up by its English text in the table of
// the language chosen now. The setting is read on every lookup; the parsed
// tables are kept.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "l10n/FormatText.h"
#include "l10n/StringsTable.h"
#include "l10n/VeltraneLanguage.h"

namespace veltrane::l10n {

// The folder that holds en.lproj and zh-Hans.lproj: $VELTRANE_RESOURCES, else
// "resources" beside the running program.
std::filesystem::path defaultResourcesDirectory();

class Localizer {
public:
    static constexpr std::string_view kTableFile = "Localizable.strings";

    struct Sources {
        // The choice the "language" setting holds now (absent or unknown is
        // `system`), read at every lookup.
        std::function<VeltraneLanguage()> languageSetting;
        // The user's preferred languages, first the most wanted.
        std::vector<std::string> preferredLanguages;
        std::filesystem::path resources;
    };

    // Loads the table of each language; a table that is missing or broken is
    // reported on standard error once and its keys show as themselves.
    explicit Localizer(Sources sources);

    // "en" or "zh-Hans", from the setting as it is now.
    std::string_view resolvedCode() const;
    // The text of `key` in the language of now; the key itself when the table
    // has no entry.
    std::string_view lookup(std::string_view key) const;
    // The looked-up text with `arguments` put in. With no arguments the text
    // is returned as found (a lone percent sign stays). A translation whose
    // placeholders do not fit the arguments is skipped for the key itself;
    // when that does not fit either, the key comes back unformatted.
    std::string localize(std::string_view key, std::span<const FormatArgument> arguments) const;

    // Errors met while loading the tables (one line each), for the log.
    const std::vector<std::string>& loadErrors() const { return loadErrors_; }

    // The process's instance, used by L. Install once before other threads
    // call L; until then L uses one built from the environment and the
    // default resources. Replaced instances are kept, so a caller may hold
    // a reference for as long as the process runs.
    static const Localizer& shared();
    static void install(std::unique_ptr<const Localizer> localizer);

private:
    const StringsTable& tableFor(std::string_view code) const;

    Sources sources_;
    StringsTable english_;
    StringsTable chinese_;
    std::vector<std::string> loadErrors_;
};

inline std::string L(std::string_view key) { return std::string(Localizer::shared().lookup(key)); }

template <class... Arguments>
requires(sizeof...(Arguments) > 0) std::string L(std::string_view key, const Arguments&... arguments) {
    const FormatArgument list[] = {FormatArgument(arguments)...};
    return Localizer::shared().localize(key, list);
}

}  // namespace veltrane::l10n
