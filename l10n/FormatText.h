#pragma once
// printf-style formatting whose format comes from a translation table and so
// cannot be trusted: each placeholder is checked against the kind of the
// argument it names, and no placeholder reads past the argument list.

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace veltrane::l10n {

// One argument of a formatted text: a text (%@), an integer (%d, %ld) or a
// real number (%f, %.Nf). The argument only views a text; it must outlive
// the call it is passed to.
class FormatArgument {
public:
    enum class Kind { text, integer, real };

    FormatArgument(std::string_view text) : kind_(Kind::text), text_(text) {}
    FormatArgument(const std::string& text) : kind_(Kind::text), text_(text) {}
    FormatArgument(const char* text) : kind_(Kind::text), text_(text ? text : "") {}
    template <std::integral Integer>
    requires(!std::same_as<Integer, bool> && !std::same_as<Integer, char>) FormatArgument(Integer value)
        : kind_(Kind::integer), integer_(static_cast<std::int64_t>(value)) {}
    FormatArgument(double value) : kind_(Kind::real), real_(value) {}

    Kind kind() const { return kind_; }
    std::string_view text() const { return text_; }
    std::int64_t integer() const { return integer_; }
    double real() const { return real_; }

private:
    Kind kind_;
    std::string_view text_;
    std::int64_t integer_ = 0;
    double real_ = 0;
};

// The most digits %.Nf may ask for; more is taken for a broken entry.
inline constexpr int kMaxPrecision = 17;

// `format` with its placeholders replaced by `arguments`: %@ (text), %d and
// %ld (integer), %f and %.Nf (real), %% (a percent sign), and the positional
// forms %n$@, %n$d, %n$ld, %n$.Nf naming the n-th argument (from 1). None when
// a placeholder is malformed or unknown, names an argument that is not there
// or of another kind, or positional and sequential placeholders are mixed.
// Arguments that no placeholder names are left out, as printf does.
std::optional<std::string> formatText(std::string_view format, std::span<const FormatArgument> arguments);

}  // namespace veltrane::l10n
