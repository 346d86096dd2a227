/*
 * Validates, trims, repairs and encodes UTF-8 byte strings. sequenceLength is the one
 * well-formedness check: it judges a sequence by its lead byte, a tighter range for the second
 * byte and the remaining continuation bytes. isValid and sanitized both walk a string with it and
 * advance by the length it returns. withoutCutTail only inspects the last few bytes and validates
 * nothing, and append encodes one scalar with no checks of its own.
 */
#include "platform/text/UTF8.h"

#include <cstdint>
#include <cstring>

namespace veltrane::text::utf8 {

// The caller must pass i < s.size(), since the lead byte is read unchecked. The end of s is
// checked only once the length is known. Bytes C0, C1, F5 to FF and bare continuation bytes fall
// through to 0.
std::size_t sequenceLength(std::string_view s, std::size_t i) {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = at(i);
    if (c < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF)
        len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        // A second byte below A0 after E0 would be an overlong form of a scalar below 0x800.
        // Likewise F0 needs at least 90, and F4 allows at most 8F so nothing passes 0x10FFFF.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else
        return 0;
    // This runs before any byte past i is read, so a sequence cut by the end of s gives 0 instead
    // of reading out of range.
    if (i + len > s.size()) return 0;
    if (at(i + 1) < lo || at(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if ((at(i + k) & 0xC0) != 0x80) return 0;
    return len;
}

bool isValid(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        // Runs of ASCII, the usual case (every request's head), eight bytes at a time.
        std::uint64_t word;
        if (i + sizeof word <= s.size()) {
            // memcpy avoids an unaligned load. The mask tests the top bit of all eight bytes, so
            // byte order does not matter.
            std::memcpy(&word, s.data() + i, sizeof word);
            if ((word & 0x8080808080808080ull) == 0) {
                i += sizeof word;
                continue;
            }
        }
        // A word with any high bit set is not skipped whole; bytes from i on are then stepped
        // through one sequence at a time.
        std::size_t n = sequenceLength(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Example: "…E2 82" counts back=1, lead E2 wants 3 > 2, so the two cut bytes are dropped. "…E2 82
// AC" gives back=2 and want 3, so nothing is dropped.
std::size_t withoutCutTail(std::string_view s) {
    // A cut sequence starts at most three bytes from the end.
    std::size_t back = 0;
    while (back < 3 && back < s.size() && (static_cast<unsigned char>(s[s.size() - 1 - back]) & 0xC0) == 0x80) ++back;
    // Only continuation bytes, with no lead to judge, leave the text whole.
    if (back == s.size()) return s.size();
    std::size_t start = s.size() - 1 - back;
    unsigned char lead = static_cast<unsigned char>(s[start]);
    std::size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return (want > back + 1) ? start : s.size();
}

// Each invalid byte gets its own U+FFFD because i advances by one. A cut "E2 82" at the end
// becomes two replacement characters.
std::string sanitized(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = sequenceLength(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

// Example: U+20AC gives E2 (0x20AC>>12 = 2), then 82 and AC from the next two 6-bit groups.
void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace veltrane::text::utf8
