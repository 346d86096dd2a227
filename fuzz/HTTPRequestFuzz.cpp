// The request parser sees the bytes of a connection in whatever pieces the
// network delivers. The same bytes must parse the same whether they arrive
// whole, in two reads split anywhere, or one byte at a time. A request holds
// lower-case trimmed header names, one-line values, and exactly the declared
// body, which every Content-Length line names alike; a head with a line end
// other than CR LF, a line or a head over the limit, bytes that are not
// UTF-8, a line that begins with white space, a Transfer-Encoding or two
// Sec-WebSocket-Key lines is refused, not held, and the refusal is the API's
// error envelope.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ControlDeckCore/server/http/HTTPServer.h"
#include "ControlDeckCore/server/http/HTTPText.h"
#include "fuzz/FuzzTarget.h"

using veltrane::deck::HTTPRequestParser;
using veltrane::deck::HTTPServer;
using Kind = HTTPServer::ParseResult::Kind;

namespace {
// Feeds `bytes` to one connection's parser in reads of at most `step` bytes
// (0: split at `split` once), as the server does, stopping at the first
// result that is not incomplete. Returns the result and what is left over
// (the parser's rest and the unread bytes, so it compares with the
// whole-buffer parse).
std::pair<HTTPServer::ParseResult, std::string> feed(const std::string& bytes, std::size_t split, std::size_t step) {
    HTTPRequestParser parser;
    std::size_t at = 0;
    HTTPServer::ParseResult result;
    while (at < bytes.size()) {
        std::size_t take = step ? step : (at == 0 ? split : bytes.size());
        if (take == 0) take = bytes.size();
        result = parser.feed(std::string_view(bytes).substr(at, take));
        at += take;
        if (result.kind != Kind::incomplete) break;
    }
    at = std::min(at, bytes.size());
    if (result.kind != Kind::request) return {result, bytes};  // nothing is consumed
    return {result, parser.takeBuffered() + bytes.substr(at)};
}

// Checks a request's head against its framing: each Content-Length line of
// plain digits names the body's length, and one key at most was sent.
void checkFraming(std::string_view head, std::size_t bodySize) {
    int keys = 0;
    head.remove_prefix(std::min(head.size(), head.find("\r\n")));  // the request line
    while (!head.empty()) {
        head.remove_prefix(std::min<std::size_t>(2, head.size()));
        const std::string_view line = head.substr(0, head.find("\r\n"));
        head.remove_prefix(line.size());
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = veltrane::deck::http::lowercased(veltrane::deck::http::trimmed(line.substr(0, colon)));
        const std::string_view value = veltrane::deck::http::trimmed(line.substr(colon + 1));
        if (name == "sec-websocket-key") ++keys;
        if (name != "content-length" || value.empty() || value.size() > 18) continue;
        if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        if (std::stoull(std::string(value)) != bodySize) std::abort();
    }
    if (keys > 1) std::abort();
}
}  // namespace

VELTRANE_FUZZ_TARGET(fuzz_http_request) {
    if (size < 2) return 0;
    const std::size_t split = ((std::size_t{data[0]} << 8) | data[1]) % (size - 1);
    const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

    std::string whole = bytes;
    const auto expected = HTTPServer::parseRequest(whole);
    if (expected.kind == Kind::request) {
        if (expected.request.path.empty()) std::abort();
        if (whole.size() + expected.request.body.size() > bytes.size()) std::abort();
        if (static_cast<std::int64_t>(expected.request.body.size()) > HTTPServer::kMaxContentLength) std::abort();
        for (const auto& [name, value] : expected.request.headers) {
            for (char c : name)
                if (c >= 'A' && c <= 'Z') std::abort();
            for (const std::string* text : {&name, &value}) {
                if (text->find("\r\n") != std::string::npos) std::abort();
                if (!text->empty() && (text->front() == ' ' || text->back() == ' ')) std::abort();
            }
        }
        if (expected.request.headers.count("transfer-encoding")) std::abort();
        const std::size_t headEnd = bytes.find("\r\n\r\n") + 4;
        if (headEnd > HTTPRequestParser::kMaxHead) std::abort();
        if (bytes.substr(0, headEnd).find("\r\n ") != std::string::npos) std::abort();
        if (bytes.substr(0, headEnd).find("\r\n\t") != std::string::npos) std::abort();
        auto length = expected.request.headers.find("content-length");
        if (length == expected.request.headers.end() && !expected.request.body.empty()) std::abort();
        if (auto bearer = expected.request.bearer(); bearer && bearer->find("\r\n") != std::string::npos) std::abort();
        checkFraming(std::string_view(bytes).substr(0, bytes.find("\r\n\r\n")), expected.request.body.size());
    } else if (expected.kind == Kind::incomplete) {
        // A head held for more bytes has only CR LF line ends so far.
        const std::size_t headEnd = bytes.find("\r\n\r\n");
        const std::string_view head = std::string_view(bytes).substr(0, headEnd);
        for (std::size_t i = 0; i < head.size(); ++i) {
            if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) std::abort();
            if (head[i] == '\r' && i + 1 < head.size() && head[i + 1] != '\n') std::abort();
        }
    }
    if (expected.kind != Kind::request && whole != bytes) {
        std::abort();  // nothing is consumed unless a request is complete
    }
    if (expected.kind != Kind::request && expected.kind != Kind::incomplete) {
        // Refused in the API's error envelope, status 400, 413 or 501.
        auto answer = HTTPServer::refusal(expected.kind);
        if (!answer || (answer->status != 400 && answer->status != 413 && answer->status != 501)) std::abort();
        if (answer->body.rfind(R"({"error":{"code":")", 0) != 0 || !answer->body.ends_with(R"("},"ok":false})"))
            std::abort();
    }

    // The first header line stretched past the line limit (a huge credential)
    // is refused as soon as that much of it is in, however the rest reads.
    if (const std::size_t lineStart = bytes.find("\r\n"); lineStart != std::string::npos) {
        const std::size_t colon = bytes.find(':', lineStart + 2);
        if (colon != std::string::npos && bytes.find_first_of("\r\n", lineStart + 2) > colon) {
            std::string stretched = bytes.substr(0, colon + 1);
            stretched.append(HTTPRequestParser::kMaxLine + 1, 'a');
            if (HTTPServer::parseRequest(stretched).kind != Kind::malformed) std::abort();
        }
    }

    // A line folded into the head of a request, or a Transfer-Encoding added
    // to it, makes it a refusal; a body in chunks is the coding the server
    // does not take only where no Content-Length frames it too.
    if (expected.kind == Kind::request) {
        const std::size_t requestLineEnd = bytes.find("\r\n") + 2;
        for (const std::string_view added : {" folded\r\n", "\tfolded: x\r\n", "Transfer-Encoding: chunked\r\n"}) {
            std::string changed = bytes.substr(0, requestLineEnd);
            changed += added;
            changed += bytes.substr(requestLineEnd);
            const Kind kind = HTTPServer::parseRequest(changed).kind;
            if (kind != Kind::malformed && kind != Kind::unsupportedCoding) std::abort();
            if (kind == Kind::unsupportedCoding &&
                (added.front() != 'T' || expected.request.headers.count("content-length")))
                std::abort();
        }
    }

    auto [inTwo, leftInTwo] = feed(bytes, split, 0);
    if (!(inTwo == expected) || leftInTwo != whole) std::abort();
    if (bytes.size() <= 4096) {
        auto [byteByByte, leftByByte] = feed(bytes, 0, 1);
        if (!(byteByByte == expected) || leftByByte != whole) std::abort();
    }
    if (expected.kind == Kind::request) {
        // Whatever a handler answers for it can be written.
        auto wire = HTTPServer::responseBytes({200, expected.request.headers, expected.request.body});
        if (wire.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) std::abort();
    }
    return 0;
}
