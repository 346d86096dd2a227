/*
 * Builds the process's localiser. Both language tables are parsed once, at construction, and each
 * lookup asks the language setting which table to use. localize looks a key up and formats the
 * text it finds with formatText; if that fails it tries the key itself as the format, and if that
 * fails too it returns the key unformatted. An atomic pointer names the installed instance. shared
 * reads it without a lock, and install publishes a new one while keeping every earlier instance
 * alive in a vector guarded by a mutex.
 */
#include "l10n/Localizer.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "platform/system/ProgramFolder.h"

namespace veltrane::l10n {

namespace {

// Null until install runs. The release store in install and the acquire load in shared make an
// installed instance's tables fully built before another thread reads them.
std::atomic<const Localizer*> installedLocalizer{nullptr};

// Every instance ever installed stays alive: L's callers on other threads may
// still read a table of the one replaced.
std::vector<std::unique_ptr<const Localizer>>& keptLocalizers() {
    static std::vector<std::unique_ptr<const Localizer>> kept;
    return kept;
}
std::mutex keptLocalizersMutex;

StringsTable loadTable(const std::filesystem::path& resources, std::string_view code,
                       std::vector<std::string>& errors) {
    // For the code "zh-Hans" this is resources/zh-Hans.lproj/Localizable.strings.
    const auto path = resources / (std::string(code) + ".lproj") / Localizer::kTableFile;
    std::string error;
    auto table = StringsTable::load(path, error);
    if (table) return std::move(*table);
    errors.push_back(error);
    std::fprintf(stderr, "localised texts: %s\n", error.c_str());
    // An empty table makes every lookup fall back to its key.
    return {};
}

}  // namespace

std::filesystem::path defaultResourcesDirectory() {
    // An empty VELTRANE_RESOURCES counts as unset.
    if (const char* named = std::getenv("VELTRANE_RESOURCES"); named && *named) return named;
    const auto folder = sys::programFolder();
    return folder ? *folder / "resources" : std::filesystem::path("resources");
}

Localizer::Localizer(Sources sources) : sources_(std::move(sources)) {
    english_ = loadTable(sources_.resources, "en", loadErrors_);
    chinese_ = loadTable(sources_.resources, "zh-Hans", loadErrors_);
}

std::string_view Localizer::resolvedCode() const {
    // With no setting function, the choice is system, so the preferred languages decide.
    const VeltraneLanguage language = sources_.languageSetting ? sources_.languageSetting() : VeltraneLanguage::system;
    return l10n::resolvedCode(language, sources_.preferredLanguages);
}

// Any code other than "zh-Hans" gets the English table.
const StringsTable& Localizer::tableFor(std::string_view code) const { return code == "zh-Hans" ? chinese_ : english_; }

std::string_view Localizer::lookup(std::string_view key) const {
    const std::string* found = tableFor(resolvedCode()).find(key);
    // The view points either into the table, which lives as long as this instance, or into the
    // caller's key; localize compares data pointers to tell the two apart.
    return found ? std::string_view(*found) : key;
}

std::string Localizer::localize(std::string_view key, std::span<const FormatArgument> arguments) const {
    const std::string_view text = lookup(key);
    if (arguments.empty()) return std::string(text);
    if (auto formatted = formatText(text, arguments)) return std::move(*formatted);
    // The key is tried as a format only when a translation was found, so an unfound key is not
    // formatted twice.
    if (text.data() != key.data())
        if (auto formatted = formatText(key, arguments)) return std::move(*formatted);
    return std::string(key);
}

const Localizer& Localizer::shared() {
    if (const Localizer* installed = installedLocalizer.load(std::memory_order_acquire)) return *installed;
    // Built on the first call made while no instance is installed; once install has run, the check
    // above returns the installed one instead.
    static const Localizer fromEnvironment(
        Sources{{}, preferredLanguagesFromEnvironment(), defaultResourcesDirectory()});
    return fromEnvironment;
}

void Localizer::install(std::unique_ptr<const Localizer> localizer) {
    std::lock_guard lock(keptLocalizersMutex);
    installedLocalizer.store(localizer.get(), std::memory_order_release);
    keptLocalizers().push_back(std::move(localizer));
}

}  // namespace veltrane::l10n
