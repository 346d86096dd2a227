// Arbitrary argument lists (elements separated by NUL bytes) either parse or
// fail naming the first bad required option, exactly as an independent
// reading of the rules says.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/FuzzArguments.h"
#include "fuzz/FuzzTarget.h"
#include "helpers/halvorn/CaptureError.h"
#include "helpers/halvorn/Options.h"

using veltrane::halvorn::CaptureError;
namespace halvorn = veltrane::halvorn;

namespace {

// Decimal digits compared as strings: no arithmetic shared with the parser.
// The value when it lies in [0, highest] ("highest" in decimal).
bool digitsAtMost(const std::string& digits, const std::string& highest) {
    // The sizes decide first because `reference` strips leading zeros before calling this. At
    // equal length, string order matches numeric order for decimal digits: "999" < "1000" by size,
    // and "2147483647" <= "2147483647" by comparison.
    return digits.size() < highest.size() || (digits.size() == highest.size() && digits <= highest);
}

// Gives the value the parser is expected to produce from one option's text, or nullopt when it
// must reject it. `positive` demands a value of at least 1, and `highest` is the inclusive upper
// bound written in decimal.
std::optional<long long> reference(const std::string& text, bool positive, const std::string& highest) {
    std::size_t start = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    // An empty text or a lone "+" or "-" has no digits and is rejected.
    if (start == text.size()) return std::nullopt;
    for (std::size_t i = start; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    std::string digits = text.substr(start);
    // Strips leading zeros but keeps at least one digit. For "000", find_first_not_of gives npos,
    // so min(npos, 2) erases two zeros and leaves "0"; "007" becomes "7".
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    // "-0" and "-000" count as zero, not negative, so they take the non-negative path below.
    bool negative = text[0] == '-' && digits != "0";
    if (negative) {
        // Negative values never pass the required checks; signed 64-bit for
        // the optional ones.
        if (positive || !digitsAtMost(digits, "9223372036854775808")) return std::nullopt;
        // A magnitude of 2^63 is out of range for std::stoll, so the minimum is returned directly
        // instead of negating.
        if (digits == "9223372036854775808") return std::numeric_limits<long long>::min();
        return -std::stoll(digits);
    }
    // Passing this bound guarantees that std::stoll below cannot overflow, since every `highest`
    // used fits in long long.
    if (!digitsAtMost(digits, highest)) return std::nullopt;
    long long value = std::stoll(digits);
    // A zero required value is refused, including "+0" and "-0".
    if (positive && value == 0) return std::nullopt;
    return value;
}

// Only the first occurrence of `name` counts. A name that is the last element gives nullopt, the
// same as a missing name, and the following element is taken even if it is another flag.
std::optional<std::string> valueAfter(const std::vector<std::string>& arguments, const std::string& name) {
    for (std::size_t i = 0; i < arguments.size(); ++i)
        if (arguments[i] == name) return i + 1 < arguments.size() ? std::optional(arguments[i + 1]) : std::nullopt;
    return std::nullopt;
}

}  // namespace

VELTRANE_FUZZ_TARGET(fuzz_halvorn_options) {
    std::vector<std::string> arguments =
        fuzzArguments(data, size, {"--display-id", "--width", "--height", "--fps", "--bitrate", "--length-prefix",
                                   "--rotate-clockwise", "--hevc", "--source-x", "--source-y", "--source-width",
                                   "--source-height"});

    struct Required {
        const char* name;
        bool positive;
        const char* highest;
    };
    // The display ID accepts 0 up to 2^32-1; the other four must lie in 1..2^31-1.
    static const Required required[] = {{"--display-id", false, "4294967295"},
                                        {"--width", true, "2147483647"},
                                        {"--height", true, "2147483647"},
                                        {"--fps", true, "2147483647"},
                                        {"--bitrate", true, "2147483647"}};
    std::string expectedError;
    long long values[5] = {};
    // Checking stops at the first failing option in this order, so the expected error names only
    // that one.
    for (int i = 0; i < 5 && expectedError.empty(); ++i) {
        auto text = valueAfter(arguments, required[i].name);
        auto value = text ? reference(*text, required[i].positive, required[i].highest) : std::nullopt;
        // The i == 0 test mirrors the display ID's non-negative rule; the expected text is, for
        // example, "Missing or invalid --width".
        if (!value || (i == 0 && *value < 0)) expectedError = std::string("Missing or invalid ") + required[i].name;
        else values[i] = *value;
    }

    std::optional<halvorn::Options> options;
    try {
        options = halvorn::Options::parse(arguments);
    } catch (const CaptureError& error) {
        // Only a CaptureError is caught here, and its description must match the expected text
        // exactly.
        if (error.description() != expectedError) std::abort();
        return 0;
    }
    // A successful parse is a mismatch when any required option should have failed.
    if (!expectedError.empty()) std::abort();
    if (options->displayID != values[0] || options->width != values[1] || options->height != values[2] ||
        options->fps != values[3] || options->bitrate != values[4])
        std::abort();
    // A flag counts as set wherever it appears, even where it stands as another option's value.
    auto has = [&](const char* flag) {
        for (const auto& a : arguments)
            if (a == flag) return true;
        return false;
    };
    if (options->lengthPrefixed != has("--length-prefix") || options->hevc != has("--hevc") ||
        options->rotateClockwise != has("--rotate-clockwise"))
        std::abort();
    const std::pair<const char*, std::optional<std::int64_t>> optional[] = {{"--source-x", options->sourceX},
                                                                            {"--source-y", options->sourceY},
                                                                            {"--source-width", options->sourceWidth},
                                                                            {"--source-height", options->sourceHeight}};
    // Source options are signed 64-bit values where zero and negatives are allowed. A missing or
    // unreadable text must leave the field empty, because `want` and `got` are compared as
    // optionals.
    for (const auto& [name, got] : optional) {
        auto text = valueAfter(arguments, name);
        auto want = text ? reference(*text, false, "9223372036854775807") : std::nullopt;
        if (want != (got ? std::optional<long long>(*got) : std::nullopt)) std::abort();
    }
    return 0;
}
