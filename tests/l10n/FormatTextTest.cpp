/*
 * Checks formatText, which fills a format from typed arguments and returns nullopt when the two do
 * not fit. It knows %@ for text, %d and %ld for integers, %f with an optional precision for reals,
 * %% and n$ positions. A width, other conversions, positions mixed with plain placeholders, or
 * reading past the arguments are all refused.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "l10n/FormatText.h"

using veltrane::l10n::FormatArgument;
using veltrane::l10n::formatText;

namespace {

struct FormatCase {
    const char* name;
    const char* format;
    std::vector<FormatArgument> arguments;
    std::optional<std::string> expected;  // none: the format does not fit
};

}  // namespace

TEST(FormatText, PutsArgumentsWhereTheirPlaceholdersFitThem) {
    // 3.25 at one place gives 3.2 and 2.5 at none gives 2: exact binary halves round to even, as
    // printf does. Extra arguments are ignored, but an argument of the wrong kind is refused.
    const std::vector<FormatCase> cases = {
        {"text", "Could not open: %@", {"a.pdf"}, "Could not open: a.pdf"},
        {"two integers", "Page %d of %d", {3, 12}, "Page 3 of 12"},
        {"long integer", "%ld bytes", {-9000000000LL}, "-9000000000 bytes"},
        {"fixed precision", "Width · %.1f pt", {3.25}, "Width · 3.2 pt"},
        {"no precision means six", "%f", {0.5}, "0.500000"},
        {"zero precision", "%.0f", {2.5}, "2"},
        {"percent sign", "100%% of %@", {"it"}, "100% of it"},
        {"positional reorders", "%2$@ – %1$@", {"first", "second"}, "second – first"},
        {"positional repeats", "%1$d/%1$d", {7}, "7/7"},
        {"positional integer and real", "%2$.2f %1$ld", {4, 1.5}, "1.50 4"},
        {"unused argument is left out", "only %@", {"a", "b"}, "only a"},
        {"no placeholder", "plain", {1}, "plain"},
        {"text placeholder with integer", "%@", {5}, std::nullopt},
        {"integer placeholder with text", "%d", {"5"}, std::nullopt},
        {"real placeholder with integer", "%.1f", {5}, std::nullopt},
        {"more placeholders than arguments", "%@ and %@", {"one"}, std::nullopt},
        {"position past the arguments", "%3$@", {"a", "b"}, std::nullopt},
        {"position zero", "%0$@", {"a"}, std::nullopt},
        {"position of four digits", "%1000$@", {"a"}, std::nullopt},
        {"positional mixed with sequential", "%1$@ %@", {"a", "b"}, std::nullopt},
        {"unknown conversion", "%s", {"a"}, std::nullopt},
        {"width is not ours", "%5d", {1}, std::nullopt},
        {"lone percent at the end", "50%", {1}, std::nullopt},
        {"precision on text", "%.2@", {"a"}, std::nullopt},
        {"precision too large", "%.18f", {1.0}, std::nullopt},
        {"precision without digits", "%.f", {1.0}, std::nullopt},
        {"long text placeholder", "%l@", {"a"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(formatText(c.format, c.arguments), c.expected);
    }
}

TEST(FormatText, HugeRealsStillEnd) {
    const std::vector<FormatArgument> arguments = {1e308};
    const auto formatted = formatText("%.17f", arguments);
    ASSERT_TRUE(formatted);
    // 1e308 has 309 digits before the point, then the point and 17 places, 327 characters in all,
    // so a huge real still formats in full.
    EXPECT_EQ(formatted->size(), 309u + 1 + 17);
}
