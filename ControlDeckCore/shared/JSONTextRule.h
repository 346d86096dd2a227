#pragma once
// The pieces of the JSON text rule (JSON::text), shared by the tree writer and
// JSONWriter so the two cannot write a value differently. Callers use
// JSON::text or JSONWriter; JSONWriter's inline part uses the checks here.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "ControlDeckCore/shared/JSON.h"

namespace veltrane::deck::jsontext {

// `raw` as a quoted JSON string: "/" as "\/", control characters escaped,
// invalid UTF-8 as U+FFFD.
void appendString(std::string& out, std::string_view raw);

// Integral values below 2^53 without a fraction, others in the shortest form
// that reads back the same. False, with nothing appended, when `d` is not
// finite.
bool appendNumber(std::string& out, double d);

void appendInteger(std::string& out, std::int64_t n);
void appendUnsigned(std::string& out, std::uint64_t n);

// `value` as text; `indent` < 0 writes compactly, otherwise pretty from that
// level (two spaces a level, " : " after keys). False when a value cannot be
// written; `out` then holds a partial text.
bool appendValue(std::string& out, const Json& value, int indent);

// The same rule written into room the caller has made, for a writer that
// keeps its own end. Each returns the end of what it wrote.

inline bool needsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c == '/'; }

// Whether any of the eight bytes of `word` needs an escape (the classic
// "has a byte less than" and "has a zero byte" tests).
inline bool anyNeedsEscape(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101, high = 0x8080808080808080;
    auto hasZeroByte = [](std::uint64_t v) { return (v - ones) & ~v & high; };
    return (((word - ones * 0x20) & ~word & high) | hasZeroByte(word ^ (ones * '"')) |
            hasZeroByte(word ^ (ones * '\\')) | hasZeroByte(word ^ (ones * '/'))) != 0;
}

// Sixteen bytes tested at once (SSE2 or NEON, through the compiler's
// vectors). Signed, so that bytes past ASCII count as below 0x20.
using ByteBlock = signed char __attribute__((vector_size(16)));

[[gnu::always_inline]] inline bool plainBlock(ByteBlock block) {
    const ByteBlock bad = (block < 0x20) | (block == '"') | (block == '\\') | (block == '/');
    std::uint64_t halves[2];
    std::memcpy(halves, &bad, sizeof halves);
    return (halves[0] | halves[1]) == 0;
}

// Whether `s` is ASCII and needs no escape, so that it goes out as it
// stands between quotes, as most texts do. Inline, a block at a time with
// the ends overlapping, and short texts in one block padded with letters:
// this is the whole of most strings' writing.
[[gnu::always_inline]] inline bool isPlain(std::string_view s) {
    const char* p = s.data();
    const std::size_t n = s.size();
    ByteBlock block;
    if (n >= 16) {
        for (std::size_t i = 0; i + 16 <= n; i += 16) {
            std::memcpy(&block, p + i, 16);
            if (!plainBlock(block)) return false;
        }
        std::memcpy(&block, p + n - 16, 16);
        return plainBlock(block);
    }
    std::uint64_t halves[2] = {0x6161616161616161, 0x6161616161616161};
    if (n >= 8) {
        std::memcpy(&halves[0], p, 8);
        std::memcpy(&halves[1], p + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(&halves[0], p, 4);
        std::memcpy(reinterpret_cast<char*>(&halves[0]) + 4, p + n - 4, 4);
    } else if (n > 0) {
        // The first, middle and last bytes are all of one to three.
        std::memcpy(&halves[0], p, 1);
        std::memcpy(reinterpret_cast<char*>(&halves[0]) + 1, p + n / 2, 1);
        std::memcpy(reinterpret_cast<char*>(&halves[0]) + 2, p + n - 1, 1);
    }
    std::memcpy(&block, halves, 16);
    return plainBlock(block);
}
// `raw` itself when it is valid UTF-8, otherwise its sanitized form, kept in
// `scratch`.
std::string_view validText(std::string_view raw, std::string& scratch);
// The room writeEscaped may need for `valid`, quotes included: six bytes a
// byte for a short text, while a long one (a cover as a data URL) has its
// escapes counted, so that no more memory is made and cleared than it takes.
std::size_t escapedRoom(std::string_view valid);
// `valid`, valid UTF-8, quoted and escaped.
char* writeEscaped(char* at, std::string_view valid);
// The room any number takes.
constexpr std::size_t kNumberRoom = 32;
// Null, with nothing written, when `d` is not finite.
char* writeNumber(char* at, double d);
char* writeInteger(char* at, std::int64_t n);
char* writeUnsigned(char* at, std::uint64_t n);

}  // namespace veltrane::deck::jsontext
