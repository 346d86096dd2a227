#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "ControlDeckCore/shared/JSON.h"
#include "ControlDeckCore/shared/JSONTextRule.h"
#include "ControlDeckCore/shared/JSONWriter.h"

using veltrane::deck::JSON;
using veltrane::deck::Json;
using veltrane::deck::JSONWriter;

TEST(JSONText, WritesTheTextRule) {
    struct Row {
        Json value;
        const char* text;
    };
    const Row rows[] = {
        {Json::parse(R"({"b":{"z":1,"a":[true,null]},"a":"x"})"), R"({"a":"x","b":{"a":[true,null],"z":1}})"},
        {Json{{"url", "http://h/a"}}, R"({"url":"http:\/\/h\/a"})"},
        {Json{{"v", 1.0}}, R"({"v":1})"},
        {Json{{"v", -42.0}}, R"({"v":-42})"},
        {Json{{"v", 0.5}}, R"({"v":0.5})"},
        {Json{{"v", 0.1}}, R"({"v":0.1})"},
        {Json{{"v", 1e300}}, R"({"v":1e+300})"},
        {Json{{"v", 9007199254740991.0}}, R"({"v":9007199254740991})"},
        {Json{{"v", std::int64_t{-9223372036854775807}}}, R"({"v":-9223372036854775807})"},
        {Json{{"t", "caf\u00E9 \u4E2D\u6587 \U0001F600"}}, "{\"t\":\"caf\u00E9 \u4E2D\u6587 \U0001F600\"}"},
        {Json{{"t", "q\"b\\n\n\t\x01"}}, R"({"t":"q\"b\\n\n\t\u0001"})"},
        {Json::object(), "{}"},
        {Json::array(), "[]"},
        {Json{{"bad", "\xFF"}}, "{\"bad\":\"\xEF\xBF\xBD\"}"},
    };
    // EXPECT_EQ lets every row run after a mismatch, so one run reports each rule that differs.
    for (const auto& row : rows) EXPECT_EQ(JSON::text(row.value), row.text);
}

// Texts are scanned several bytes at a time: an escape, or a byte past
// ASCII, must be found at every offset, next to characters that need none.
TEST(JSONText, EscapesAtEveryPositionOfALongText) {
    const struct {
        char character;
        std::string_view written;
    } rows[] = {{'"', "\\\""},           {'\\', "\\\\"}, {'/', "\\/"}, {'\n', "\\n"},    {'\x01', "\\u0001"},
                {'\x1f', "\\u001f"},     {' ', " "},     {'!', "!"},   {'\x7f', "\x7f"}, {'0', "0"},
                {'\xff', "\xEF\xBF\xBD"}};
    for (const auto& row : rows) {
        // Every length from 1 to 19 and every offset within it. The odd character lands at the
        // start, middle and end of a multi-byte step, and in whatever tail is left after the last
        // full step.
        for (std::size_t length = 1; length <= 19; ++length) {
            for (std::size_t at = 0; at < length; ++at) {
                std::string text(length, '.');
                text[at] = row.character;
                // For length 3, offset 1 and '"', the text is ." followed by a dot, and the
                // expected string is [".\"."]: the dots before, the written form, then the dots
                // after.
                const std::string expected =
                    "[\"" + std::string(at, '.') + std::string(row.written) + std::string(length - at - 1, '.') + "\"]";
                // ASSERT ends the whole test at the first mismatch; the streamed length and offset
                // tell which placement failed.
                ASSERT_EQ(JSON::text(Json::array({text})), expected) << length << " " << at;
            }
        }
    }
}

// A long text's room is counted rather than six bytes a byte: the count must
// cover every escape, past the 255 blocks a lane counts and in the tail.
TEST(JSONText, LongTextsHaveRoomForEveryEscape) {
    // A reference escaper for only the characters these rows contain; it copies every other byte
    // and includes the surrounding quotes.
    auto escaped = [](std::string_view text) {
        std::string out = "\"";
        for (char c : text) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '/': out += "\\/"; break;
                case '\n': out += "\\n"; break;
                case '\x01': out += "\\u0001"; break;
                default: out += c;
            }
        }
        return out + "\"";
    };
    std::string base64Like;
    // Four-byte pieces are added until there are at least 70001 bytes. i % 7 is 0 only for i = 0,
    // 7, 14 and so on, so one piece in seven holds a slash and the rest are plain.
    for (std::size_t i = 0; base64Like.size() < 70001; ++i) base64Like += i % 7 ? "aB+9" : "a/B+";
    const std::string rows[] = {
        std::string(5003, '\x01'),                      // every byte six
        std::string(4100, '"'),                         // past one lane's 255 blocks
        base64Like,                                     // a cover's data URL
        std::string(300, 'x') + std::string(15, '\n'),  // escapes only in the tail
        std::string(257, '/') + "\\\x01",
    };
    for (const std::string& text : rows) {
        const std::string expected = escaped(text);
        // escapedRoom may overshoot but must never fall short of the escaped text with its quotes.
        // For 5003 bytes of 0x01 that is 5003 × 6 + 2 = 30020.
        EXPECT_GE(veltrane::deck::jsontext::escapedRoom(text), expected.size()) << text.size();
        EXPECT_EQ(JSON::text(Json::array({text})), "[" + expected + "]") << text.size();
        // A writer started with only 8 bytes, so each of these texts makes it grow many times
        // over.
        JSONWriter writer(8);
        writer.beginArray();
        writer.value(text);
        writer.endArray();
        EXPECT_EQ(std::move(writer).text(), "[" + expected + "]") << text.size();
    }
    // Mostly plain, so it takes about its own size rather than six times it.
    EXPECT_LT(veltrane::deck::jsontext::escapedRoom(base64Like), 2 * base64Like.size());
}

// One NaN member, or an infinity two levels down, discards the whole value. The result is "{}",
// not the members that could have been written.
TEST(JSONText, UnwritableNumbersGiveEmptyObject) {
    EXPECT_EQ(JSON::text(Json{{"a", 1}, {"n", std::nan("")}}), "{}");
    EXPECT_EQ(JSON::text(Json{{"deep", {{"inf", std::numeric_limits<double>::infinity()}}}}), "{}");
}

TEST(JSONText, PrettyFormForDataFiles) {
    // Pretty form: two-space indent, " : " between key and value, keys sorted, and empty
    // containers kept as {} and [] on one line. The "/" is still escaped.
    EXPECT_EQ(JSON::prettyText(Json::parse(R"({"b":[1,{}],"a":{"x":"\/"},"e":[]})")),
              "{\n  \"a\" : {\n    \"x\" : \"\\/\"\n  },\n  \"b\" : [\n    1,\n    {}\n  ],\n  \"e\" : []\n}");
    // The same unwritable number gives nullopt here rather than "{}".
    EXPECT_EQ(JSON::prettyText(Json{{"n", std::nan("")}}), std::nullopt);
}

// Each double goes through text and back through parse and must compare equal. The list includes
// the smallest subnormal, 5e-324, and the largest finite double.
TEST(JSONText, DoublesRoundTrip) {
    for (double d : {1e-300, 5e-324, 0.1 + 0.2, 123456789.123456789, -2.5e-8, 1.7976931348623157e308, 3e20}) {
        auto parsed = JSON::parse(JSON::text(Json::array({d})));
        ASSERT_TRUE(parsed);
        EXPECT_EQ((*parsed)[0].get<double>(), d) << JSON::text(Json::array({d}));
    }
}

// A fraction is written in the shortest form that reads back the same, as
// std::to_chars gives it, however the writer finds it: short decimals on
// both sides of the plain/exponent choice, the ends of the ranges a faster
// path may take, and random values of every size.
TEST(JSONText, FractionsAreTheShortestForm) {
    std::vector<double> values = {0.001,         0.0015,     0.00099,   0.000999,           0.0001,   0.00012,
                                  999999999.5,   1e9 - 0.25, 1e9 + 0.5, 0.1 + 0.2,          1.0 / 3,  2.0 / 3 * 1e8,
                                  123456.654321, 0.1234567,  8.5e-5,    4503599627370495.5, 0.3 - 0.1};
    // For each count of decimals from 1 to 8, every seventh integer from -2500 to 2500 is divided
    // by that power of ten. For example, -2493 / 1000 gives -2.493, while -2500 / 10 gives -250,
    // which is integral and skipped below.
    for (int decimals = 1; decimals <= 8; ++decimals)
        for (std::int64_t n = -2500; n <= 2500; n += 7)
            values.push_back(static_cast<double>(n) / std::pow(10.0, decimals));
    // A fixed seed keeps the values the same on each run. Magnitudes are spread evenly on a log
    // scale from 1e-6 to 1e12, and each is also rounded to three decimals (negated) and to two.
    std::mt19937_64 random(29);
    for (int i = 0; i < 20000; ++i) {
        const double magnitude = std::pow(10.0, std::uniform_real_distribution<double>(-6, 12)(random));
        values.push_back(magnitude);
        values.push_back(-std::round(magnitude * 1000) / 1000);
        values.push_back(std::round(magnitude * 100) / 100);
    }
    for (double d : values) {
        if (d == std::trunc(d)) continue;  // integral values follow the integer rule
        char shortest[64];
        // std::to_chars with no format or precision gives the shortest text that reads back the
        // same value; the writer is held to that text.
        const std::string expected(shortest, std::to_chars(shortest, shortest + sizeof shortest, d).ptr);
        ASSERT_EQ(JSON::text(Json::array({d})), "[" + expected + "]");
    }
}

// A string converts only as an optional sign followed by decimal digits within the int64 range, so
// INT64_MIN reads and one past INT64_MAX does not. A double is cut toward zero, and true gives 1.
TEST(JSONCoercion, Int) {
    EXPECT_EQ(JSON::toInt(Json("+7")), 7);
    EXPECT_EQ(JSON::toInt(Json("-0")), 0);
    EXPECT_EQ(JSON::toInt(Json("-9223372036854775808")), INT64_MIN);
    EXPECT_EQ(JSON::toInt(Json("9223372036854775808")), std::nullopt);
    EXPECT_EQ(JSON::toInt(Json(3.9)), 3);
    EXPECT_EQ(JSON::toInt(Json(-3.9)), -3);
    EXPECT_EQ(JSON::toInt(Json(12)), 12);
    EXPECT_EQ(JSON::toInt(Json(true)), 1);
    // Spaces on either side, a fraction, hex, an exponent, an empty string or a bare sign each
    // give nullopt.
    for (const char* bad : {" 5", "5.0", "0x10", "", "+", "-", "5 ", "1e3"})
        EXPECT_EQ(JSON::toInt(Json(bad)), std::nullopt) << bad;
    // NaN, 1e19 and the largest uint64 lie outside int64 and give nullopt. So do a bare nullptr
    // argument, a Json null and an array.
    EXPECT_EQ(JSON::toInt(Json(std::nan(""))), std::nullopt);
    EXPECT_EQ(JSON::toInt(Json(1e19)), std::nullopt);
    EXPECT_EQ(JSON::toInt(Json(std::uint64_t{18446744073709551615u})), std::nullopt);
    EXPECT_EQ(JSON::toInt(nullptr), std::nullopt);
    EXPECT_EQ(JSON::toInt(Json(nullptr)), std::nullopt);
    EXPECT_EQ(JSON::toInt(Json::array({1})), std::nullopt);
}

TEST(JSONCoercion, Double) {
    // A string may use an exponent or "inf", but nothing may come before or after the number, not
    // even a space or a tab.
    EXPECT_EQ(JSON::toDouble(Json("2.5")), 2.5);
    EXPECT_EQ(JSON::toDouble(Json("1e3")), 1000.0);
    EXPECT_EQ(JSON::toDouble(Json("inf")), std::numeric_limits<double>::infinity());
    EXPECT_EQ(JSON::toDouble(Json(4)), 4.0);
    for (const char* bad : {" 2.5", "", "\t1", "2.5x", "abc"}) EXPECT_EQ(JSON::toDouble(Json(bad)), std::nullopt) << bad;
    // A string whose first byte is NUL gives nullopt even though a digit follows it.
    EXPECT_EQ(JSON::toDouble(Json(std::string("\0" "1", 2))), std::nullopt);
    EXPECT_EQ(JSON::toDouble(nullptr), std::nullopt);
}

TEST(JSONCoercion, Bool) {
    // toBool reads no strings, not even "true". Any nonzero number is true, zero as an integer or
    // a double is false, and null gives nullopt.
    EXPECT_EQ(JSON::toBool(Json("true")), std::nullopt);
    EXPECT_EQ(JSON::toBool(Json(2)), true);
    EXPECT_EQ(JSON::toBool(Json(0)), false);
    EXPECT_EQ(JSON::toBool(Json(1)), true);
    EXPECT_EQ(JSON::toBool(Json(0.0)), false);
    EXPECT_EQ(JSON::toBool(Json(false)), false);
    EXPECT_EQ(JSON::toBool(Json(nullptr)), std::nullopt);
}

TEST(JSONParse, RejectsInvalidText) {
    EXPECT_FALSE(JSON::parse("{\"a\":"));
    EXPECT_FALSE(JSON::parse(""));
    // Nesting exactly kMaxNestingDepth deep parses, and one level more fails. A mebibyte of
    // unclosed brackets fails as well.
    EXPECT_TRUE(JSON::parse(std::string(JSON::kMaxNestingDepth, '[') + std::string(JSON::kMaxNestingDepth, ']')));
    EXPECT_FALSE(JSON::parse(std::string(JSON::kMaxNestingDepth + 1, '[') + std::string(JSON::kMaxNestingDepth + 1, ']')));
    EXPECT_FALSE(JSON::parse(std::string(1 << 20, '[')));
    ASSERT_TRUE(JSON::parse("{\"a\":[1,2]}"));
    const Json obj = Json{{"k", 1}};
    // member gives a pointer to the named member, or null for a missing key or for a value that is
    // not an object.
    EXPECT_NE(JSON::member(obj, "k"), nullptr);
    EXPECT_EQ(JSON::member(obj, "missing"), nullptr);
    EXPECT_EQ(JSON::member(Json::array(), "k"), nullptr);
}
