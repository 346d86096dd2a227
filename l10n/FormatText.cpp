/*
 * Expands a format taken from a translation table into a string, one placeholder at a time, and
 * gives no result at all on the first placeholder that does not parse or does not match its
 * argument. formatText copies the literal runs between percent signs. For each placeholder it
 * parses an optional n$ position, an optional .N precision and an optional l, then picks the
 * argument kind the conversion letter demands. The two local helpers write numbers with
 * std::to_chars, so the output never depends on the C locale. Sequential and positional counting
 * share one pass, and mixing the two ends it with no result.
 */
#include "l10n/FormatText.h"

#include <charconv>
#include <cstddef>

namespace veltrane::l10n {

namespace {

// Longest number in a placeholder (argument position or precision): a longer
// run of digits is a broken entry, not a wish for argument 10^9.
constexpr std::size_t kMaxPlaceholderDigits = 3;

// Reads up to kMaxPlaceholderDigits decimal digits at `at`; none when there
// are none or too many.
std::optional<int> readPlaceholderNumber(std::string_view format, std::size_t& at) {
    std::size_t start = at;
    int value = 0;
    while (at < format.size() && format[at] >= '0' && format[at] <= '9') {
        // The limit is checked before each digit is taken, so a fourth digit ends the read: "123$"
        // gives 123, while "1234$" gives none, and value never exceeds 999.
        if (at - start == kMaxPlaceholderDigits) return std::nullopt;
        value = value * 10 + (format[at] - '0');
        ++at;
    }
    // No digit at all, as in "%.f", is also none, so a precision needs at least one digit.
    if (at == start) return std::nullopt;
    return value;
}

void appendInteger(std::string& out, std::int64_t value) {
    // 24 bytes hold the longest int64 text, "-9223372036854775808" with its 20 characters, so this
    // to_chars call is not checked for an error.
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// Locale-free: the program's C locale may have a decimal comma, and both of
// our languages write a decimal point.
void appendReal(std::string& out, double value, int precision) {
    char buffer[400];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
    if (result.ec != std::errc()) {
        // Only a magnitude near DBL_MAX at high precision gets here.
        result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, precision);
        // When scientific notation fails too, nothing is appended: the placeholder becomes empty
        // text rather than an error.
        if (result.ec != std::errc()) return;
    }
    out.append(buffer, result.ptr);
}

}  // namespace

std::optional<std::string> formatText(std::string_view format, std::span<const FormatArgument> arguments) {
    std::string out;
    out.reserve(format.size() + 16);
    std::size_t nextSequential = 0;
    bool sawSequential = false;
    bool sawPositional = false;
    std::size_t at = 0;
    while (at < format.size()) {
        const std::size_t percent = format.find('%', at);
        if (percent == std::string_view::npos) {
            out.append(format.substr(at));
            break;
        }
        out.append(format.substr(at, percent - at));
        at = percent + 1;
        // A percent sign as the last character is malformed: "50%" yields none, while "50%%"
        // yields "50%".
        if (at >= format.size()) return std::nullopt;
        if (format[at] == '%') {
            out.push_back('%');
            ++at;
            continue;
        }

        // Optional position: digits followed by '$'.
        std::optional<std::size_t> position;
        // A position must start with 1 to 9, so "%0$d" is not read as a position; it reaches the
        // conversion check, which refuses '0'.
        if (format[at] >= '1' && format[at] <= '9') {
            const auto number = readPlaceholderNumber(format, at);
            // Digits must be followed by '$': "%1d" has digits but no '$', and it is refused
            // rather than read as a width.
            if (!number || at >= format.size() || format[at] != '$') return std::nullopt;
            ++at;
            position = static_cast<std::size_t>(*number);
        }
        std::optional<int> precision;
        if (at < format.size() && format[at] == '.') {
            ++at;
            precision = readPlaceholderNumber(format, at);
            // With kMaxPrecision at 17, "%.17f" is accepted and "%.18f" yields none.
            if (!precision || *precision > kMaxPrecision) return std::nullopt;
        }
        bool isLong = false;
        if (at < format.size() && format[at] == 'l') {
            isLong = true;
            ++at;
        }
        if (at >= format.size()) return std::nullopt;
        const char conversion = format[at++];

        FormatArgument::Kind wanted;
        // Only the pairings the header lists pass: a precision only with f, l only with d, and
        // neither with @. So "%.2d" and "%lf" yield none.
        if (conversion == '@' && !precision && !isLong)
            wanted = FormatArgument::Kind::text;
        else if (conversion == 'd' && !precision)
            wanted = FormatArgument::Kind::integer;
        else if (conversion == 'f' && !isLong)
            wanted = FormatArgument::Kind::real;
        else
            return std::nullopt;

        std::size_t index;
        if (position) {
            sawPositional = true;
            // Positions count from 1, and the position here is at least 1 because its first digit
            // is 1 to 9, so this subtraction cannot wrap.
            index = *position - 1;
        } else {
            sawSequential = true;
            index = nextSequential++;
        }
        // Checked after the flags are set, so in "%@ %1$@" it is the second placeholder that ends
        // formatting.
        if (sawPositional && sawSequential) return std::nullopt;
        // This catches too few arguments: "%2$d" with one argument gives index 1 and no result.
        if (index >= arguments.size()) return std::nullopt;
        const FormatArgument& argument = arguments[index];
        if (argument.kind() != wanted) return std::nullopt;
        switch (wanted) {
            case FormatArgument::Kind::text: out.append(argument.text()); break;
            case FormatArgument::Kind::integer: appendInteger(out, argument.integer()); break;
            // With no precision, six decimals are written, as printf does: 2.5 becomes "2.500000".
            case FormatArgument::Kind::real: appendReal(out, argument.real(), precision.value_or(6)); break;
        }
    }
    return out;
}

}  // namespace veltrane::l10n
