#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <thread>

#include "ControlDeckCore/server/http/HTTPServer.h"
#include "ControlDeckCore/server/http/HTTPText.h"
#include "ControlDeckCore/server/http/PercentEncoding.h"

using namespace veltrane::deck;
using Kind = HTTPServer::ParseResult::Kind;
using namespace std::string_view_literals;

namespace {
HTTPServer::ParseResult parse(std::string bytes) { return HTTPServer::parseRequest(bytes); }
}  // namespace

TEST(HTTPParsing, IncompleteHeads) {
    const char* cases[] = {
        "",
        "GET / HTTP/1.1\r\nHost: x\r\n",          // no blank line yet
        "GET / HTTP/1.1\r\nHost: x\r\n\r",
        "GET / HTTP/1.1\r",                       // its line feed may still come
        "GET /\xE2\x9C",                          // a character cut by the end of the read
        "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcd",  // body short by one
    };
    for (const char* raw : cases) {
        std::string buffer = raw;
        EXPECT_EQ(HTTPServer::parseRequest(buffer).kind, Kind::incomplete) << raw;
        EXPECT_EQ(buffer, raw) << "nothing is consumed before a request is complete";
    }
}

// A head that breaks the line rules is refused as soon as the offending
// bytes are in, whatever follows and whether or not the head has ended.
TEST(HTTPParsing, MalformedHeads) {
    const std::string longLine(HTTPRequestParser::kMaxLine + 1, 'a');
    const std::string cases[] = {
        "GET\r\n\r\n",  // one word on the request line
        "\r\n\r\n",     // empty request line
        "\r\nGET / HTTP/1.1\r\n\r\n",
        "GET\xff / HTTP/1.1\r\n\r\n",                  // not UTF-8
        "GET / HTTP/1.1\r\nX-Name: \xC0\x80\r\n\r\n",  // an overlong form
        "GET / HTTP/1.1\r\nX-Name: \xED\xA0\x80",      // a surrogate, head unfinished
        "GET / HTTP/1.1\r\nX-Name: \xff",              // head unfinished
        "GET / HTTP/1.1\n\n",                          // line feeds alone
        "GET / HTTP/1.1\r\nHost: x\n\r\n", "GET / HTTP/1.1\r\nHost: x\r\n\n",
        "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n",  // a carriage return alone
        "GET /" + longLine,                      // request line over the limit, unfinished
        "GET / HTTP/1.1\r\nX: " + longLine + "\r\n\r\n",
        // A line that begins with white space: folded onto the one before,
        // or hiding a header right after the request line.
        "GET / HTTP/1.1\r\nX-A: 1\r\n continued\r\n\r\n", "GET / HTTP/1.1\r\nX-A: 1\r\n\tX-B: 2\r\n\r\n",
        "GET / HTTP/1.1\r\n Host: x\r\n\r\n",
        "GET / HTTP/1.1\r\nX-A: 1\r\n\t\r\n",  // head unfinished
    };
    for (const std::string& raw : cases) {
        std::string buffer = raw;
        EXPECT_EQ(HTTPServer::parseRequest(buffer).kind, Kind::malformed) << raw.substr(0, 40);
        EXPECT_EQ(buffer, raw) << "nothing is consumed";
    }
    // The limits themselves are fine, and so is anything in the body.
    const std::string lineAtLimit(HTTPRequestParser::kMaxLine - 3, 'a');
    auto atLimit = parse("GET / HTTP/1.1\r\nX: " + lineAtLimit + "\r\n\r\n");
    ASSERT_EQ(atLimit.kind, Kind::request);
    EXPECT_EQ(atLimit.request.headers.at("x"), lineAtLimit);
    auto binaryBody = parse("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n\xff\n\r");
    ASSERT_EQ(binaryBody.kind, Kind::request);
    EXPECT_EQ(binaryBody.request.body, "\xff\n\r");
    auto spaceInBody = parse("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n \r\n\t");
    ASSERT_EQ(spaceInBody.kind, Kind::request);
    EXPECT_EQ(spaceInBody.request.body, " \r\n\t");
}

// A head of short lines is refused once it passes kMaxHead, whether its end
// is in or not; a head of exactly that length is read.
TEST(HTTPParsing, AHeadOverItsLimitIsRefused) {
    const std::string requestLine = "GET / HTTP/1.1\r\n";
    // A head of `size` bytes, blank line included, of lines of 1,000 bytes
    // and a last, shorter one.
    auto headOf = [&](std::size_t size) {
        std::string head = requestLine;
        for (int i = 0; head.size() + 2'000 < size; ++i) {
            const std::string name = "X-" + std::to_string(i) + ": ";
            head += name + std::string(1'000 - name.size() - 2, 'a') + "\r\n";
        }
        return head + "X: " + std::string(size - head.size() - 7, 'b') + "\r\n\r\n";
    };
    const std::string atLimit = headOf(HTTPRequestParser::kMaxHead);
    ASSERT_EQ(atLimit.size(), HTTPRequestParser::kMaxHead);
    const auto read = parse(atLimit);
    ASSERT_EQ(read.kind, Kind::request);
    EXPECT_EQ(read.request.headers.at("x").back(), 'b');

    const std::string over = headOf(HTTPRequestParser::kMaxHead + 1);
    EXPECT_EQ(parse(over).kind, Kind::malformed) << "whole";
    EXPECT_EQ(parse(over.substr(0, over.size() - 1)).kind, Kind::malformed) << "its last line feed still to come";
    const std::string farOver = headOf(HTTPRequestParser::kMaxHead + 65'536);
    HTTPRequestParser parser;
    HTTPServer::ParseResult result;
    std::size_t fed = 0;
    for (; fed < farOver.size() && result.kind == Kind::incomplete; fed += 4'096)
        result = parser.feed(std::string_view(farOver).substr(fed, 4'096));
    EXPECT_EQ(result.kind, Kind::malformed);
    EXPECT_LE(fed, HTTPRequestParser::kMaxHead + 4'096) << "refused without waiting for the rest of the head";
}

// The server's parser keeps its place between reads; however the bytes are
// split, it ends with the result and leftover of the whole.
TEST(HTTPParsing, SplitReadsGiveTheWholeResult) {
    const std::string cases[] = {
        "GET /x?a=1 HTTP/1.1\r\nHost: h\r\nX-Twice: 1\r\nx-twice: 2\r\n\r\n",
        "POST /u HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 3\r\n\r\nabcGET / HTTP/1.1\r\n\r\n",
        "POST /u HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3, 3\r\n\r\nabcGET / HTTP/1.1\r\n\r\n",
        "POST /u HTTP/1.1\r\ncontent-length: 5\r\n\r\n\xe2\x9c\x93\r\n",
        "PUT /c HTTP/1.1\r\nContent-Length: 9\r\n\r\nshort",
        "POST /u HTTP/1.1\r\nContent-Length: 1572865\r\n\r\n",
        "GET /\xe2\x9c\x93 HTTP/1.1\r\nX: \xf0\x9f\x98\x80\r\n\r\n",
        "GET /\xe2\x9c HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\nX: a\n\r\n",
        "GET / HTTP/1.1\r\nX: a\r\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\n",
        "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc",
        // Bytes that are not text before the codings: refused as such, however split.
        "POST /u HTTP/1.1\r\nX: \xff\r\nTransfer-Encoding: chunked\r\n\r\n",
        "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n",
    };
    for (const std::string& raw : cases) {
        std::string whole = raw;
        const auto expected = HTTPServer::parseRequest(whole);
        const std::string leftover = expected.kind == Kind::request ? whole : "";
        // Split once at every point, then one byte at a time.
        for (std::size_t step : {std::size_t{0}, std::size_t{1}}) {
            for (std::size_t split = 1; split < (step ? 2 : raw.size()); ++split) {
                HTTPRequestParser parser;
                HTTPServer::ParseResult result;
                std::size_t at = 0;
                while (at < raw.size() && result.kind == Kind::incomplete) {
                    const std::size_t take = step ? step : (at == 0 ? split : raw.size() - at);
                    result = parser.feed(std::string_view(raw).substr(at, take));
                    at += take;
                }
                EXPECT_EQ(result, expected) << raw << " split at " << split << " step " << step;
                if (expected.kind == Kind::request) {
                    EXPECT_EQ(parser.takeBuffered() + raw.substr(at), leftover) << raw << " split at " << split;
                }
            }
        }
    }
}

// Bytes read straight into the parser's room, in reads of every size, past
// the point where its buffer becomes a mapping of its own and grows by
// moving: the request and what follows it come out whole, as from one feed.
TEST(HTTPParsing, ReadsIntoItsRoomGiveWhatOneFeedGives) {
    std::string raw = "POST /u HTTP/1.1\r\nContent-Length: 300000\r\n";
    for (int i = 0; raw.size() < 200'000; ++i) raw += "X-" + std::to_string(i) + ": " + std::string(90, 'h') + "\r\n";
    raw += "\r\n";
    for (std::size_t i = 0; i < 300'000; ++i) raw += static_cast<char>('a' + i % 26);
    raw += "GET /next HTTP/1.1\r\n";
    std::string whole = raw;
    const auto expected = HTTPServer::parseRequest(whole);
    ASSERT_EQ(expected.kind, Kind::request);
    for (std::size_t read : {std::size_t{1'000}, std::size_t{4'096}, std::size_t{65'536}, std::size_t{131'073}}) {
        HTTPRequestParser parser;
        HTTPServer::ParseResult result;
        std::size_t at = 0;
        for (std::size_t reads = 0; at < raw.size() && result.kind == Kind::incomplete; ++reads) {
            // The room asked for is a full read; the peer sends less at times.
            const std::size_t take = std::min({read, raw.size() - at, at % 3 == 0 ? read : read / 2 + 1});
            // Now and then the parser changes threads, its bytes moving with it.
            if (reads % 5 == 2) std::thread([&parser] { parser.rehome(); }).join();
            char* room = parser.receiveSpace(read);
            std::memcpy(room, raw.data() + at, take);
            result = parser.received(take);
            at += take;
        }
        EXPECT_EQ(result, expected) << "reads of " << read;
        EXPECT_EQ(parser.takeBuffered() + raw.substr(at), whole) << "reads of " << read;
    }
}

// A refusal stands, and the bytes behind it are let go.
TEST(HTTPParsing, AVerdictStandsAndLetsTheBytesGo) {
    HTTPRequestParser parser;
    EXPECT_EQ(parser.feed(std::string(40'000, 'x')).kind, Kind::incomplete);
    EXPECT_EQ(parser.feed("\n"sv).kind, Kind::malformed);
    EXPECT_LT(parser.capacity(), 40'000u) << "the buffer is let go";
    EXPECT_EQ(parser.feed("GET / HTTP/1.1\r\n\r\n"sv).kind, Kind::malformed);
    EXPECT_EQ(parser.size(), 0u);

    // After a request it starts over on what followed.
    HTTPRequestParser next;
    EXPECT_EQ(next.feed("GET /a HTTP/1.1\r\n\r\nGET /b HT"sv).request.path, "/a");
    auto second = next.feed("TP/1.1\r\n\r\n"sv);
    ASSERT_EQ(second.kind, Kind::request);
    EXPECT_EQ(second.request.path, "/b");
}

TEST(HTTPParsing, RequestLineAndConsumption) {
    std::string buffer = "POST  /api/command  HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET / HTTP/1.1\r\n\r\n";
    auto result = HTTPServer::parseRequest(buffer);
    ASSERT_EQ(result.kind, Kind::request);
    EXPECT_EQ(result.request.method, "POST");
    EXPECT_EQ(result.request.path, "/api/command");
    EXPECT_EQ(result.request.body, "abc");
    EXPECT_EQ(buffer, "GET / HTTP/1.1\r\n\r\n") << "only the first request is consumed";

    auto lower = parse("get /x\r\n\r\n");
    ASSERT_EQ(lower.kind, Kind::request);
    EXPECT_EQ(lower.request.method, "get") << "method letter case is kept";
    EXPECT_EQ(lower.request.path, "/x");
}

TEST(HTTPParsing, Headers) {
    auto result = parse(
        "GET / HTTP/1.1\r\n"
        "Content-Type:  text/plain \t\r\n"
        "X-Twice: first\r\n"
        "x-twice: second\r\n"
        "no colon here\r\n"
        "X-Padded\t: a: b \r\n"
        "Empty:\r\n"
        "\r\n");
    ASSERT_EQ(result.kind, Kind::request);
    const std::map<std::string, std::string> expected = {
        {"content-type", "text/plain"}, {"x-twice", "second"}, {"x-padded", "a: b"}, {"empty", ""}};
    EXPECT_EQ(result.request.headers, expected);
}

TEST(HTTPParsing, ContentLength) {
    struct Case {
        const char* header;
        const char* rest;  // what follows the head
        Kind kind;
        const char* body;
    } cases[] = {
        {"", "tail", Kind::request, ""},
        {"Content-Length: abc\r\n", "tail", Kind::request, ""},
        {"Content-Length: +5\r\n", "12345tail", Kind::request, "12345"},
        {"Content-Length: 5\r\n", "1234", Kind::incomplete, ""},
        {"Content-Length: -1\r\n", "tail", Kind::request, ""},  // never a backwards body
        {"Content-Length: - 1\r\n", "tail", Kind::request, ""},
        {"Content-Length: 1 2\r\n", "tail", Kind::request, ""},
        {"Content-Length: +\r\n", "tail", Kind::request, ""},
        {"Content-Length: 99999999999999999999\r\n", "tail", Kind::request, ""},  // overflow reads as 0
        {"Content-Length: 1572865\r\n", "", Kind::tooLarge, ""},
        {"Content-Length: 9223372036854775807\r\n", "", Kind::tooLarge, ""},
    };
    for (const auto& c : cases) {
        auto result = parse(std::string("POST /u HTTP/1.1\r\n") + c.header + "\r\n" + c.rest);
        EXPECT_EQ(result.kind, c.kind) << c.header;
        if (result.kind == Kind::request) {
            EXPECT_EQ(result.request.body, c.body) << c.header;
        }
    }
    std::string atLimit(1'572'864, 'b');
    auto accepted = parse("POST /u HTTP/1.1\r\nContent-Length: 1572864\r\n\r\n" + atLimit);
    ASSERT_EQ(accepted.kind, Kind::request);
    EXPECT_EQ(accepted.request.body.size(), atLimit.size());
}

// Where the body ends must not depend on which Content-Length is believed,
// nor which key a handshake answers on which Sec-WebSocket-Key: repeats that
// disagree are refused as soon as the line that disagrees is in, before any
// body is waited for. Identical values fold into one.
TEST(HTTPParsing, RepeatedFramingHeadersMustAgree) {
    struct Case {
        const char* name;
        std::string headers;  // lines after the request line
        std::string rest;     // what follows them
        Kind kind;
        const char* body;
    } cases[] = {
        {"two lengths", "Content-Length: 2\r\nContent-Length: 400\r\n", "\r\nab", Kind::malformed, ""},
        {"two lengths, head unfinished", "Content-Length: 2\r\ncontent-length: 400\r\n", "", Kind::malformed, ""},
        {"a list that disagrees", "Content-Length: 2, 400\r\n", "\r\nab", Kind::malformed, ""},
        {"a list that disagrees with a line", "Content-Length: 3\r\nContent-Length: 3, 4\r\n", "\r\nabc",
         Kind::malformed, ""},
        {"digits and letters", "Content-Length: 3\r\nContent-Length: abc\r\n", "\r\nabc", Kind::malformed, ""},
        {"a list with an empty element", "Content-Length: 3,\r\n", "\r\nabc", Kind::malformed, ""},
        {"the same twice", "Content-Length: 3\r\nCONTENT-LENGTH:3\r\n", "\r\nabc", Kind::request, "abc"},
        {"a list of the same", "Content-Length: 3 ,3, 3\r\n", "\r\nabc", Kind::request, "abc"},
        {"the same value written twice over", "Content-Length: +3\r\nContent-Length: 3\r\n", "\r\nabc",
         Kind::request, "abc"},
        {"too large twice", "Content-Length: 1572865\r\nContent-Length: 1572865\r\n", "\r\n", Kind::tooLarge, ""},
        {"two websocket keys", "Sec-WebSocket-Key: a\r\nsec-websocket-key: a\r\n", "", Kind::malformed, ""},
        {"one websocket key", "Sec-WebSocket-Key: a\r\nX-Twice: 1\r\nX-Twice: 2\r\n", "\r\n", Kind::request, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string raw = "POST /u HTTP/1.1\r\n" + c.headers + c.rest;
        std::string buffer = raw;
        auto result = HTTPServer::parseRequest(buffer);
        EXPECT_EQ(result.kind, c.kind);
        if (result.kind == Kind::request) {
            EXPECT_EQ(result.request.body, c.body);
        } else {
            EXPECT_EQ(buffer, raw) << "nothing is consumed";
        }
    }
}

// The server reads bodies by their Content-Length only. A request that names
// transfer codings is refused at its blank line, before any body, and never
// becomes a request: a body in chunks as a coding the server does not take,
// any other use of the header as a framing that cannot be read.
TEST(HTTPParsing, TransferCodingsAreRefusedAtTheEndOfTheHead) {
    struct Case {
        const char* name;
        std::string head;  // request line and header lines
        Kind kind;
    } cases[] = {
        {"chunked", "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", Kind::unsupportedCoding},
        {"in any letter case", "POST /u HTTP/1.1\r\ntransfer-encoding: CHUNKED\r\n", Kind::unsupportedCoding},
        {"chunked last", "POST /u HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n", Kind::unsupportedCoding},
        {"chunked last over two lines", "POST /u HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
         Kind::unsupportedCoding},
        {"an empty element", "POST /u HTTP/1.1\r\nTransfer-Encoding: ,chunked ,\r\n", Kind::unsupportedCoding},
        {"a GET", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", Kind::unsupportedCoding},
        {"not chunked", "POST /u HTTP/1.1\r\nTransfer-Encoding: gzip\r\n", Kind::malformed},
        {"chunked not last", "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n", Kind::malformed},
        {"chunked twice", "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
         Kind::malformed},
        {"no coding", "POST /u HTTP/1.1\r\nTransfer-Encoding:\r\n", Kind::malformed},
        {"a length after it", "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n",
         Kind::malformed},
        {"a length before it", "POST /u HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n",
         Kind::malformed},
        {"a length of letters", "POST /u HTTP/1.1\r\nContent-Length: abc\r\nTransfer-Encoding: chunked\r\n",
         Kind::malformed},
        {"a length over the limit", "POST /u HTTP/1.1\r\nContent-Length: 1572865\r\nTransfer-Encoding: chunked\r\n",
         Kind::malformed},
        {"HTTP/1.0", "POST /u HTTP/1.0\r\nTransfer-Encoding: chunked\r\n", Kind::malformed},
        {"no version", "POST /u\r\nTransfer-Encoding: chunked\r\n", Kind::malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& rest : {std::string(), std::string("5\r\nhello\r\n0\r\n\r\n")}) {
            const std::string raw = c.head + "\r\n" + rest;
            std::string buffer = raw;
            EXPECT_EQ(HTTPServer::parseRequest(buffer).kind, c.kind) << "followed by " << rest.size() << " bytes";
            EXPECT_EQ(buffer, raw) << "nothing is consumed";
        }
        // Not before the head has ended: a later line may change the verdict.
        EXPECT_EQ(parse(c.head).kind, Kind::incomplete);
    }
    // Other headers that merely mention codings frame nothing.
    auto te = parse("POST /u HTTP/1.1\r\nTE: trailers\r\nX-Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\nab");
    ASSERT_EQ(te.kind, Kind::request);
    EXPECT_EQ(te.request.body, "ab");
}

TEST(HTTPParsing, TargetPathAndQuery) {
    using Query = std::map<std::string, std::string>;
    struct Case {
        const char* target;
        const char* path;
        Query query;
    } cases[] = {
        {"/api/state/", "/api/state", {}},
        {"/", "/", {}},
        {"//", "/", {}},
        {"/a%20b", "/a b", {}},
        {"/a/./../b", "/a/./../b", {}},          // dot segments stay
        {"/bad%zz", "/bad%zz", {}},              // undecodable path kept raw
        {"/x?k=1&k=2", "/x", {{"k", "2"}}},
        {"/x?flag", "/x", {{"flag", ""}}},
        {"/x?v=%E2%9C%93", "/x", {{"v", "\u2713"}}},
        {"/x?v=%E2%9C", "/x", {{"v", "%E2%9C"}}},   // invalid UTF-8 after decoding
        {"/x?v=%G1", "/x", {{"v", "%G1"}}},
        {"/x?v=a+b", "/x", {{"v", "a+b"}}},
        {"/x?%6B=v", "/x", {{"%6B", "v"}}},       // keys are never decoded
        {"/x?a=1&&b=2&", "/x", {{"a", "1"}, {"b", "2"}}},
        {"/x?a==b", "/x", {{"a", "=b"}}},
        {"/x?=v", "/x", {{"v", ""}}},             // empty pieces dropped before the key
        {"/x??a=1", "/x", {{"?a", "1"}}},
        {"?", "/", {}},                           // nothing but question marks
        {"???", "/", {}},
        {"?a=1", "a=1", {}},                      // the first piece is the path
    };
    for (const auto& c : cases) {
        auto result = parse(std::string("GET ") + c.target + " HTTP/1.1\r\n\r\n");
        ASSERT_EQ(result.kind, Kind::request) << c.target;
        EXPECT_EQ(result.request.path, c.path) << c.target;
        EXPECT_EQ(result.request.query, c.query) << c.target;
    }
}

TEST(HTTPParsing, NormalizePath) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "/"},      {"/", "/"},           {"/a/", "/a"},  {"/a//", "/a/"},
        {"%2F", "/"},   {"/%2541", "/%41"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(HTTPServer::normalizePath(in), std::string(out)) << in;
    EXPECT_EQ(HTTPServer::normalizePath("/%00x"), std::string("/\0x", 3));
}

TEST(HTTPParsing, Bearer) {
    using Headers = std::map<std::string, std::string>;
    struct Case {
        Headers headers;
        std::optional<std::string> bearer;
    } cases[] = {
        {{}, std::nullopt},
        {{{"authorization", "Bearer  tok123 "}}, "tok123"},
        {{{"authorization", "bEaReR abc"}}, "abc"},
        {{{"authorization", "Bearer \t "}}, ""},
        {{{"authorization", "Bearer "}}, std::nullopt},  // seven characters: too short
        {{{"authorization", "Basic dXNlcg=="}, {"x-deck-session", " s1 "}}, " s1 "},
        {{{"authorization", "Bearer a"}, {"x-deck-session", "s1"}}, "a"},
        {{{"x-deck-session", ""}}, ""},
        {{{"host", "x"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        HTTPRequest request;
        request.headers = c.headers;
        EXPECT_EQ(request.bearer(), c.bearer);
    }
}

TEST(HTTPParsing, SplitDroppingEmptyTakesTheRestAfterMaxSplits) {
    using V = std::vector<std::string_view>;
    struct Case {
        std::string_view text;
        char separator;
        std::size_t maxSplits;
        V pieces;
    };
    const Case cases[] = {
        {"a  b c d", ' ', 2, {"a", "b", "c d"}},
        {"  a", ' ', 2, {"a"}},
        {"a=", '=', 1, {"a"}},
        {"a==b", '=', 1, {"a", "=b"}},
        {"?a?b", '?', 1, {"a", "b"}},
        {"??", '?', 1, {}},
        {"?a", '?', 0, {"?a"}},
        {"", ' ', 2, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(http::splitDroppingEmpty(c.text, c.separator, c.maxSplits), c.pieces) << c.text;
        // The bounded form the parser uses takes the same pieces without allocating.
        std::array<std::string_view, 3> held;
        const std::size_t count =
            http::splitDroppingEmpty(c.text, c.separator, std::span(held.data(), c.maxSplits + 1));
        EXPECT_EQ(V(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(count)), c.pieces) << c.text;
    }
    EXPECT_EQ(http::splitDroppingEmpty("&&", '&'), V{});
}

TEST(HTTPParsing, PercentDecoding) {
    EXPECT_EQ(removingPercentEncoding("a%2fb%2F"), "a/b/");
    EXPECT_EQ(removingPercentEncoding("%"), std::nullopt);
    EXPECT_EQ(removingPercentEncoding("%4"), std::nullopt);
    EXPECT_EQ(removingPercentEncoding("%ff"), std::nullopt);
    EXPECT_EQ(removingPercentEncoding("plain+text"), "plain+text");
}

TEST(HTTPWriting, ReasonPhrases) {
    const std::pair<int, const char*> cases[] = {
        {101, "Switching Protocols"}, {200, "OK"},        {204, "No Content"},           {400, "Bad Request"},
        {401, "Unauthorized"},        {403, "Forbidden"}, {404, "Not Found"},            {409, "Conflict"},
        {413, "Payload Too Large"},   {422, "Unprocessable Entity"}, {500, "Error"},    {206, "Error"},
        {503, "Error"},
    };
    for (const auto& [status, phrase] : cases) EXPECT_EQ(HTTPServer::reason(status), phrase) << status;
}

TEST(HTTPWriting, ResponseBytesReplaceTheFixedHeadersInAnyLetterCase) {
    HTTPResponse response{206, {{"content-length", "999"}, {"CONNECTION", "keep-alive"}, {"X-Own", "kept"}}, "body"};
    std::string bytes = HTTPServer::responseBytes(response);
    EXPECT_EQ(bytes.rfind("HTTP/1.1 206 Error\r\n", 0), 0u) << bytes;
    EXPECT_EQ(bytes.find("999"), std::string::npos);
    EXPECT_EQ(bytes.find("keep-alive"), std::string::npos);
    EXPECT_NE(bytes.find("\r\nX-Own: kept\r\n"), std::string::npos);
    EXPECT_NE(bytes.find("\r\nContent-Length: 4\r\n"), std::string::npos);
    EXPECT_EQ(bytes.substr(bytes.size() - 8), "\r\n\r\nbody");
}

// The whole answer on the wire, byte for byte: what every tablet parses.
TEST(HTTPWriting, ResponseBytesAreTheStatusTheHandlersHeadersThenTheFixedOnes) {
    const HTTPResponse response = HTTPResponse::ok(Json{{"up", true}});
    EXPECT_EQ(HTTPServer::responseBytes(response),
              "HTTP/1.1 200 OK\r\n"
              "Cache-Control: no-store\r\n"
              "Content-Type: application/json; charset=utf-8\r\n"
              "Content-Length: 30\r\n"
              "Connection: close\r\n"
              "Access-Control-Allow-Origin: *\r\n"
              "Access-Control-Allow-Headers: Authorization, Content-Type, X-Deck-Session\r\n"
              "Access-Control-Allow-Methods: GET, POST, PUT, PATCH, DELETE, OPTIONS\r\n"
              "\r\n"
              R"({"data":{"up":true},"ok":true})");
}

TEST(HTTPWriting, EnvelopesAndHelpers) {
    auto ok = HTTPResponse::ok(Json{{"b", 1}, {"a", "x/y"}});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"data":{"a":"x\/y","b":1},"ok":true})");
    EXPECT_EQ(ok.headers.at("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(ok.headers.at("Cache-Control"), "no-store");

    auto err = HTTPResponse::err(DeckError::featureDisabled("Media"));
    EXPECT_EQ(err.status, 409);
    EXPECT_EQ(err.body,
              R"({"error":{"code":"feature_disabled","message":"Media is turned off in Veltrane Control Deck settings."},"ok":false})");

    EXPECT_EQ(HTTPResponse::text(404, "not found"),
              (HTTPResponse{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "not found"}));
    EXPECT_EQ(HTTPResponse::html(200, "<p>").headers.at("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(HTTPResponse::bytes(200, std::string("\x89PNG", 4), "image/png"),
              (HTTPResponse{200, {{"Content-Type", "image/png"}}, std::string("\x89PNG", 4)}));
}

TEST(HTTPWriting, AcceptKeyFromTheWebSocketRFCExample) {
    EXPECT_EQ(HTTPServer::acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}
