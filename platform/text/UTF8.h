#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veltrane::text::utf8 {

bool isValid(std::string_view bytes);

// Length of the valid sequence starting at `at` (1 to 4), or 0 when the bytes
// there are invalid or cut short.
std::size_t sequenceLength(std::string_view bytes, std::size_t at);

// Length of `bytes` without a trailing multi-byte sequence that was cut short
// (for text truncated at a byte limit).
std::size_t withoutCutTail(std::string_view bytes);

// `bytes` with every invalid sequence replaced by U+FFFD.
std::string sanitized(std::string_view bytes);

// Appends the UTF-8 form of `scalar` (below 0x110000; the caller checks
// surrogates, which are encoded as they come).
void append(std::string& out, char32_t scalar);

}  // namespace veltrane::text::utf8
