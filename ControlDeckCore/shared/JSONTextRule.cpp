#include "ControlDeckCore/shared/JSONTextRule.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "ControlDeckCore/shared/UTF8.h"

namespace veltrane::deck::jsontext {

namespace {

struct WriteFailure {};

void write(std::string& out, const Json& v, int indent) {
    auto newline = [&](int level) {
        if (indent < 0) return;
        out += '\n';
        out.append(static_cast<std::size_t>(level) * 2, ' ');
    };
    switch (v.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: appendInteger(out, v.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: appendUnsigned(out, v.get<std::uint64_t>()); break;
        case Json::value_t::number_float:
            if (!appendNumber(out, v.get<double>())) throw WriteFailure{};
            break;
        case Json::value_t::string: appendString(out, v.get_ref<const std::string&>()); break;
        case Json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                break;
            }
            out += '[';
            bool first = true;
            for (const auto& element : v) {
                if (!first) out += ',';
                first = false;
                newline(indent + 1);
                write(out, element, indent < 0 ? indent : indent + 1);
            }
            newline(indent);
            out += ']';
            break;
        }
        case Json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                break;
            }
            out += '{';
            bool first = true;
            for (const auto& [key, element] : v.items()) {  // std::map: already sorted
                if (!first) out += ',';
                first = false;
                newline(indent + 1);
                appendString(out, key);
                out += indent < 0 ? ":" : " : ";
                write(out, element, indent < 0 ? indent : indent + 1);
            }
            newline(indent);
            out += '}';
            break;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded: throw WriteFailure{};
    }
}

}  // namespace

std::string_view validText(std::string_view raw, std::string& scratch) {
    // Only a text with a byte past ASCII needs the UTF-8 check.
    if (std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }) ||
        utf8::isValid(raw))
        return raw;
    scratch = utf8::sanitized(raw);
    return scratch;
}

std::size_t escapedRoom(std::string_view valid) {
    const std::size_t size = valid.size();
    if (size < 256) return 6 * size + 2;
    // Sixteen bytes at a time, each lane counting its escapes up to 255 blocks.
    using Lanes = unsigned char __attribute__((vector_size(16)));
    std::size_t escapes = 0, i = 0;
    while (i + 16 <= size) {
        Lanes counts = {};
        for (int blocks = 0; blocks < 255 && i + 16 <= size; ++blocks, i += 16) {
            Lanes block;
            std::memcpy(&block, valid.data() + i, 16);
            counts -= reinterpret_cast<Lanes>((block < 0x20) | (block == '"') | (block == '\\') | (block == '/'));
        }
        std::uint64_t halves[2];
        std::memcpy(halves, &counts, sizeof halves);
        for (std::uint64_t lanes : halves) {
            lanes = (lanes & 0x00FF00FF00FF00FF) + ((lanes >> 8) & 0x00FF00FF00FF00FF);
            escapes += (lanes * 0x0001000100010001) >> 48;
        }
    }
    for (; i < size; ++i) escapes += needsEscape(static_cast<unsigned char>(valid[i]));
    // An escape takes two bytes, or six for a control character.
    return size + 5 * escapes + 2;
}

char* writeEscaped(char* at, std::string_view s) {
    *at++ = '"';
    // Characters that need no escape go out in runs, found eight at a time.
    std::size_t i = 0;
    for (;;) {
        const std::size_t run = i;
        for (std::uint64_t word; i + 8 <= s.size(); i += 8) {
            std::memcpy(&word, s.data() + i, 8);
            if (anyNeedsEscape(word)) break;
        }
        while (i < s.size() && !needsEscape(static_cast<unsigned char>(s[i]))) ++i;
        std::memcpy(at, s.data() + run, i - run);
        at += i - run;
        if (i == s.size()) break;
        const unsigned char c = static_cast<unsigned char>(s[i++]);
        auto put = [&at](std::string_view escape) {
            std::memcpy(at, escape.data(), escape.size());
            at += escape.size();
        };
        switch (c) {
            case '"': put("\\\""); break;
            case '\\': put("\\\\"); break;
            case '/': put("\\/"); break;
            case '\b': put("\\b"); break;
            case '\f': put("\\f"); break;
            case '\n': put("\\n"); break;
            case '\r': put("\\r"); break;
            case '\t': put("\\t"); break;
            default: {
                static const char hex[] = "0123456789abcdef";
                put("\\u00");
                *at++ = hex[c >> 4];
                *at++ = hex[c & 0xF];
            }
        }
    }
    *at++ = '"';
    return at;
}

namespace {

// A number of at most six decimals and fifteen digits in all, as most
// written ones are (levels, shares, seconds), in the text the shortest form
// gives, found without that search; null when `d` is not one. With fewer
// than sixteen digits, the decimal that reads back as `d` with the fewest
// decimals is the only one with as few digits, and, from 0.001 up, its plain
// form is no longer than its exponent form, which a tie does not choose.
char* writeShortDecimal(char* at, double d) {
    const double magnitude = std::fabs(d);
    if (!(magnitude >= 0.001 && magnitude < 1e9)) return nullptr;
    static constexpr double kScale[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};
    static constexpr std::uint64_t kPower[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
    for (int decimals = 1; decimals <= 6; ++decimals) {
        // Rounding the scaled value errs by far less than a half here, so
        // this is the candidate; a division rounds as reading its text does.
        const double scaled = std::round(magnitude * kScale[decimals]);
        if (scaled / kScale[decimals] != magnitude) continue;
        const auto digits = static_cast<std::uint64_t>(scaled);
        if (d < 0) *at++ = '-';
        at = std::to_chars(at, at + kNumberRoom, digits / kPower[decimals]).ptr;
        *at++ = '.';
        std::uint64_t fraction = digits % kPower[decimals];
        for (int i = decimals; i-- > 0; fraction /= 10) at[i] = static_cast<char>('0' + fraction % 10);
        return at + decimals;
    }
    return nullptr;
}

}  // namespace

char* writeNumber(char* at, double d) {
    if (!std::isfinite(d)) return nullptr;
    // Integral values below 2^53 print as integers ("1", not "1.0" or "1e+00").
    if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) return writeInteger(at, static_cast<std::int64_t>(d));
    if (char* end = writeShortDecimal(at, d)) return end;
    return std::to_chars(at, at + kNumberRoom, d).ptr;  // shortest text that reads back the same
}

char* writeInteger(char* at, std::int64_t n) { return std::to_chars(at, at + kNumberRoom, n).ptr; }

char* writeUnsigned(char* at, std::uint64_t n) { return std::to_chars(at, at + kNumberRoom, n).ptr; }

void appendString(std::string& out, std::string_view raw) {
    // Most texts are plain ASCII (keys, identifiers, numbers as text) and go
    // out as they stand after one pass.
    if (isPlain(raw)) {
        out += '"';
        out.append(raw);
        out += '"';
        return;
    }
    std::string scratch;
    const std::string_view valid = validText(raw, scratch);
    const std::size_t at = out.size();
    out.resize(at + escapedRoom(valid));
    out.resize(static_cast<std::size_t>(writeEscaped(out.data() + at, valid) - out.data()));
}

bool appendNumber(std::string& out, double d) {
    char buffer[kNumberRoom];
    const char* end = writeNumber(buffer, d);
    if (!end) return false;
    out.append(buffer, static_cast<std::size_t>(end - buffer));
    return true;
}

void appendInteger(std::string& out, std::int64_t n) {
    char buffer[kNumberRoom];
    out.append(buffer, static_cast<std::size_t>(writeInteger(buffer, n) - buffer));
}

void appendUnsigned(std::string& out, std::uint64_t n) {
    char buffer[kNumberRoom];
    out.append(buffer, static_cast<std::size_t>(writeUnsigned(buffer, n) - buffer));
}

bool appendValue(std::string& out, const Json& value, int indent) {
    try {
        write(out, value, indent);
    } catch (const WriteFailure&) {
        return false;
    }
    return true;
}

}  // namespace veltrane::deck::jsontext
