/*
 * Typed readers over the now-playing dictionary: each walks its keys in the given order through
 * lookup and returns the first value whose variant alternative it accepts, and a null dictionary
 * reads as absent (0 for num). bounded is the trim-and-cut shared by every text read.
 */
#include "helpers/mirabeck/InfoValues.h"

#include <cmath>

#include "platform/text/UTF8.h"
#include "platform/text/Whitespace.h"

namespace veltrane::mirabeck {

namespace {
const mpris::InfoValue* lookup(const InfoDictionary& info, std::string_view key) {
    auto it = info.find(key);
    return it == info.end() ? nullptr : &it->second;
}
}  // namespace

std::string bounded(std::string_view text) {
    text = text::trimmingWhitespaceAndNewlines(text);
    if (text.size() <= kMaxTextBytes) return std::string(text);
    text = text.substr(0, kMaxTextBytes);
    // E.g. a 4097-byte text whose 4096th byte begins a two-byte character is cut to 4096, then to
    // 4095 without the lone lead byte.
    text = text.substr(0, text::utf8::withoutCutTail(text));
    return std::string(text::trimmingWhitespaceAndNewlines(text));
}

std::optional<std::string> str(const InfoDictionary* info, Keys keys) {
    if (!info) return std::nullopt;
    for (auto key : keys) {
        const auto* value = lookup(*info, key);
        const auto* text = value ? std::get_if<std::string>(value) : nullptr;
        if (!text) continue;
        // A key whose text trims to nothing does not end the search; the next key is tried.
        if (auto kept = bounded(*text); !kept.empty()) return kept;
    }
    return std::nullopt;
}

std::optional<bool> flag(const InfoDictionary* info, Keys keys) {
    if (!info) return std::nullopt;
    for (auto key : keys) {
        const auto* value = lookup(*info, key);
        if (!value) continue;
        if (const auto* b = std::get_if<bool>(value)) return *b;
        if (const auto* i = std::get_if<std::int64_t>(value)) return *i != 0;
        if (const auto* d = std::get_if<double>(value)) return *d != 0;
    }
    return std::nullopt;
}

double num(const InfoDictionary* info, Keys keys) {
    if (!info) return 0;
    for (auto key : keys) {
        const auto* value = lookup(*info, key);
        if (!value) continue;
        if (const auto* i = std::get_if<std::int64_t>(value)) return static_cast<double>(*i);
        // A NaN or infinite double is passed over like a missing key, so a later key may still
        // give a number.
        if (const auto* d = std::get_if<double>(value); d && std::isfinite(*d)) return *d;
    }
    return 0;
}

std::optional<double> seconds(const InfoDictionary* info, Keys keys) {
    if (!info) return std::nullopt;
    for (auto key : keys) {
        const auto* value = lookup(*info, key);
        if (!value) continue;
        double time = 0;
        if (const auto* i = std::get_if<std::int64_t>(value))
            time = static_cast<double>(*i);
        else if (const auto* d = std::get_if<double>(value))
            time = *d;
        else
            continue;
        // A negative, too large or non-finite time skips to the next key rather than ending the
        // search.
        if (std::isfinite(time) && time >= 0 && time <= kMaxSeconds) return time;
    }
    return std::nullopt;
}

}  // namespace veltrane::mirabeck
