// The display listing parser against an independent reading: lines split at
// every newline character (as code points), a regular expression for
// "number:name", the number checked with strtoll.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "app/system/SenderSettings.h"
#include "fuzz/FuzzTarget.h"
#include "platform/text/UTF8.h"

using veltrane::app::DisplayEntry;
using veltrane::app::parseDisplays;

using veltrane::fuzzing::require;

namespace {

// Splits at each of seven newline code points and starts with one empty line, so empty text gives
// one empty line and a trailing newline gives a final empty one.
std::vector<std::string> linesOf(const std::string& text) {
    const std::u32string newlines = U"\n\v\f\r\u0085\u2028\u2029";
    std::vector<std::string> lines{""};
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Lengths come from the lead byte and assume the sanitized UTF-8 the target passes in. For
        // example, E2 80 A8 has length 3, and its point is 0x2000 | 0x0 | 0x28 = 0x2028, a
        // newline.
        const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // A four-byte sequence keeps its lead byte (0xF0 or more) as its point, which matches no
        // newline.
        char32_t point = c;
        if (length == 2) point = (c & 0x1F) << 6 | (text[i + 1] & 0x3F);
        if (length == 3) point = (c & 0x0F) << 12 | (text[i + 1] & 0x3F) << 6 | (text[i + 2] & 0x3F);
        if (newlines.find(point) != std::u32string::npos)
            lines.emplace_back();
        else
            lines.back().append(text, i, length);
        i += length;
    }
    return lines;
}

std::vector<DisplayEntry> independentReading(const std::string& text) {
    // The lazy name plus trailing [ \t]* trims blanks from both ends of the name.
    static const std::regex line(R"(([+-]?[0-9]+):[ \t]*(.*?)[ \t]*)");
    std::vector<DisplayEntry> entries;
    for (const auto& l : linesOf(text)) {
        std::smatch match;
        if (l.empty() || !std::regex_match(l, match, line)) continue;
        errno = 0;
        const long long number = std::strtoll(match[1].str().c_str(), nullptr, 10);
        if (errno == ERANGE || number < INT_MIN || number > INT_MAX) continue;
        // The name is rebuilt from the parsed number, so "+007:  Main" gives 7 and "7: Main".
        entries.push_back({static_cast<int>(number), std::to_string(number) + ": " + match[2].str()});
    }
    return entries;
}

}  // namespace

VELTRANE_FUZZ_TARGET(fuzz_display_listing) {
    // The runner hands over decoded text only.
    const std::string text =
        veltrane::text::utf8::sanitized(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto entries = parseDisplays(text);
    // Only texts of up to 4096 bytes are compared with the regex reading. The prefix rule below
    // holds for every text.
    if (text.size() <= 4096) require(entries == independentReading(text));
    for (const auto& entry : entries) require(entry.name.starts_with(std::to_string(entry.number) + ": "));
    return 0;
}
