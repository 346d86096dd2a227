// The strings-table reader and L's formatter on fuzzed tables and argument
// lists. Input: the table text, then after a NUL byte the arguments, one per
// NUL-separated element: "i<digits>" an integer, "r<number>" a real, anything
// else a text. Checks: a table read back from its own rewriting is the same
// table; formatting any entry with the arguments (held in a buffer of exactly
// their number, so ASan sees any read past them) ends, and a format without
// placeholders comes back unchanged.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "l10n/FormatText.h"
#include "l10n/StringsTable.h"
#include "fuzz/FuzzTarget.h"

using veltrane::l10n::FormatArgument;
using veltrane::l10n::StringsTable;

namespace {

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        if (c == '\n')
            out += "\\n";
        else if (c == '\0')
            out += "\\0";
        else
            out.push_back(c);
    }
    return out + "\"";
}

std::map<std::string, std::string> entriesOf(const StringsTable& table) {
    std::map<std::string, std::string> entries;
    table.forEach([&](const std::string& key, const std::string& value) { entries[key] = value; });
    return entries;
}

}  // namespace

VELTRANE_FUZZ_TARGET(fuzz_strings_table) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\0');
    const std::string_view tableText = input.substr(0, cut);

    std::vector<std::string> elements;
    if (cut != std::string_view::npos) {
        std::string_view rest = input.substr(cut + 1);
        while (elements.size() < 16) {
            const std::size_t next = rest.find('\0');
            elements.emplace_back(rest.substr(0, next));
            if (next == std::string_view::npos) break;
            rest.remove_prefix(next + 1);
        }
    }
    std::vector<FormatArgument> list;
    for (const auto& element : elements) {
        if (element.size() > 1 && element[0] == 'i')
            list.emplace_back(std::strtoll(element.c_str() + 1, nullptr, 10));
        else if (element.size() > 1 && element[0] == 'r')
            list.emplace_back(std::strtod(element.c_str() + 1, nullptr));
        else
            list.emplace_back(std::string_view(element));
    }
    // Copied by range: exactly as many as there are, so the heap block ends
    // where the list does.
    const std::vector<FormatArgument> exact(list.begin(), list.end());
    const std::span<const FormatArgument> arguments(exact);

    std::string error;
    const auto table = StringsTable::parse(tableText, error);
    if (!table) {
        if (error.empty()) std::abort();
        (void)veltrane::l10n::formatText(tableText, arguments);
    } else {
        std::string rewritten;
        table->forEach([&](const std::string& key, const std::string& value) {
            rewritten += quoted(key) + " = " + quoted(value) + ";\n";
            const auto formatted = veltrane::l10n::formatText(value, arguments);
            if (value.find('%') == std::string::npos && formatted != value) std::abort();
        });
        const auto again = StringsTable::parse(rewritten, error);
        if (!again || entriesOf(*again) != entriesOf(*table)) std::abort();
    }
    return 0;
}
