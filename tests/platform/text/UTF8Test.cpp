/*
 * Exercises the UTF-8 helpers. isValid is run on good text and on malformed samples.
 * withoutCutTail gives the length of the longest prefix that ends on a whole sequence, and
 * sanitized puts the three bytes of U+FFFD in place of a bad byte. append encodes each sequence
 * length onto existing text. The offset test pads every sample with ASCII on both sides, so it
 * falls at many positions relative to word-sized chunks.
 */
#include <gtest/gtest.h>

#include "platform/text/UTF8.h"

namespace utf8 = veltrane::text::utf8;

TEST(UTF8, ValidationAndCutTails) {
    EXPECT_TRUE(utf8::isValid("ascii \u00E9\u4E2D\U0001F600"));
    for (const char* bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xB8", "\x80"})
        EXPECT_FALSE(utf8::isValid(bad));
    const std::string han = "ab\u4E2D";  // 5 bytes
    // Whole, all five bytes stay; cut after one or two bytes of the three-byte character, that
    // character is dropped whole and the two ASCII bytes remain.
    EXPECT_EQ(utf8::withoutCutTail(han), 5u);
    EXPECT_EQ(utf8::withoutCutTail(han.substr(0, 4)), 2u);
    EXPECT_EQ(utf8::withoutCutTail(han.substr(0, 3)), 2u);
    // A cut sequence with nothing whole before it leaves a length of zero.
    EXPECT_EQ(utf8::withoutCutTail("\xF0\x9F\x98"), 0u);
    EXPECT_EQ(utf8::sanitized("a\xFF"
                              "b"),
              "a\xEF\xBF\xBD"
              "b");
}

// Validation skips ASCII a word at a time: a bad or good sequence must be
// judged the same at every offset, across word boundaries and in the tail.
TEST(UTF8, ValidationIsTheSameAtEveryOffset) {
    const std::pair<std::string, bool> sequences[] = {
        {"\xC0\x80", false}, {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false},
        {"\xE4\xB8", false}, {"\x80", false},         {"\xFF", false},
        {"\u00E9", true},    {"\u4E2D", true},        {"\U0001F600", true}};
    for (const auto& [sequence, valid] : sequences) {
        // Leading runs of 0 to 19 bytes and trailing runs of 0, 1, 7, 8 and 9 bytes move the
        // sample across and just around multiples of eight.
        for (std::size_t before = 0; before <= 19; ++before) {
            for (std::size_t after : {0, 1, 7, 8, 9}) {
                const std::string text = std::string(before, 'a') + sequence + std::string(after, 'b');
                EXPECT_EQ(utf8::isValid(text), valid) << before << " + " << sequence.size() << " + " << after;
            }
        }
    }
}

// Each length's first and last scalar, appended after what is there.
TEST(UTF8, AppendEncodesEveryLength) {
    const std::pair<char32_t, std::string> cases[] = {{U'\0', std::string(1, '\0')},
                                                      {0x7F, "\x7F"},
                                                      {0x80, "\xC2\x80"},
                                                      {0x7FF, "\xDF\xBF"},
                                                      {0x800, "\xE0\xA0\x80"},
                                                      {0xFFFD, "\xEF\xBF\xBD"},
                                                      {0xFFFF, "\xEF\xBF\xBF"},
                                                      {0x10000, "\xF0\x90\x80\x80"},
                                                      {0x1F600, "\U0001F600"},
                                                      {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
    for (const auto& [scalar, bytes] : cases) {
        SCOPED_TRACE(static_cast<unsigned>(scalar));
        std::string out = "x";
        utf8::append(out, scalar);
        EXPECT_EQ(out, "x" + bytes);
    }
}
