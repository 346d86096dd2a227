#pragma once
// Typed reads of the now-playing dictionary: a value of another type than
// asked for counts as absent.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/mpris/NowPlayingInfo.h"

namespace veltrane::mirabeck {

using mpris::InfoDictionary;
using Keys = std::initializer_list<std::string_view>;

// A player's texts are cut to this many bytes, never inside a character:
// with five such texts and a fitted cover every line stays far within the
// 1,000,000 bytes the host reads as one line.
inline constexpr std::size_t kMaxTextBytes = 4096;
// Beyond this many seconds a count of microseconds is no longer exact in a
// double: no player's position or length.
inline constexpr double kMaxSeconds = 9'007'199'254.740992;

// `text` trimmed, then cut to kMaxTextBytes at a character boundary (and
// trimmed again, as the cut may end on a space).
std::string bounded(std::string_view text);

// The first key holding text that is not empty once trimmed of white space
// and line breaks; that text, trimmed and bounded.
std::optional<std::string> str(const InfoDictionary* info, Keys keys);
// The first key holding a Boolean, or a number (true when not zero).
std::optional<bool> flag(const InfoDictionary* info, Keys keys);
// The first key holding a finite number; 0 when none.
double num(const InfoDictionary* info, Keys keys);
// The first key holding a time: a finite number within 0 … kMaxSeconds.
// Negative or larger values count as absent.
std::optional<double> seconds(const InfoDictionary* info, Keys keys);

}  // namespace veltrane::mirabeck
