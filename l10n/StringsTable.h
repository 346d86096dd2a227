#pragma once
// A localised strings table in the .strings text form:
//   /* comment */  "key" = "value";  // comment
// Keys and values are quoted (escapes \" \\ \n \t \r \0 \' and \Uxxxx) or bare
// words of letters, digits and _$:./-; `"key";` alone maps a key to itself.
// A later entry for the same key replaces the earlier one.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace veltrane::l10n {

class StringsTable {
public:
    // A shipped table is a few hundred short entries; a larger file is not one.
    static constexpr std::size_t kMaxBytes = 4 << 20;
    static constexpr std::size_t kMaxEntries = 100000;

    StringsTable() = default;

    // The table in `text` (UTF-8, an optional byte-order mark first); none
    // with `error` naming the line and what was wrong.
    static std::optional<StringsTable> parse(std::string_view text, std::string& error);
    // The same from a file; a file that is missing, unreadable or larger than
    // kMaxBytes is an error too.
    static std::optional<StringsTable> load(const std::filesystem::path& path, std::string& error);

    // The value of `key`, or null.
    const std::string* find(std::string_view key) const;
    std::size_t size() const { return entries_.size(); }
    template <class Visit>
    void forEach(Visit visit) const {
        for (const auto& [key, value] : entries_) visit(key, value);
    }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, std::string, Hash, std::equal_to<>> entries_;
};

}  // namespace veltrane::l10n
