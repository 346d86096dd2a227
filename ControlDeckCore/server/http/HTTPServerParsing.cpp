// HTTPServer: the request parser and the response writer's wire form.
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "ControlDeckCore/server/http/HTTPRequestParser.h"
#include "ControlDeckCore/server/http/HTTPServer.h"
#include "ControlDeckCore/server/http/HTTPText.h"
#include "ControlDeckCore/server/http/PercentEncoding.h"
#include "ControlDeckCore/shared/DeckError.h"
#include "ControlDeckCore/shared/UTF8.h"
#include "platform/crypto/Crypto.h"

namespace veltrane::deck {

namespace {

constexpr std::string_view kWebSocketGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// An optional "+" or "-" and one or more ASCII digits, nothing else, within
// 64 bits; anything else reads as 0 (no body).
std::int64_t declaredLength(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return 0;
    for (char c : text)
        if (c < '0' || c > '9') return 0;
    std::uint64_t magnitude = 0;
    auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (status != std::errc() || end != text.data() + text.size()) return 0;
    if (negative) return 0;  // a body cannot run backwards; "-0" is 0 as well
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
    return static_cast<std::int64_t>(magnitude);
}

// One Content-Length value, which may be a list ("2, 2"): every element
// must declare the same length, or the value frames nothing (RFC 9112
// section 6.3 has such a request refused, never guessed at).
std::optional<std::int64_t> agreedLength(std::string_view value) {
    std::optional<std::int64_t> agreed;
    for (;;) {
        const std::size_t comma = value.find(',');
        const std::int64_t length = declaredLength(http::trimmed(value.substr(0, comma)));
        if (agreed && *agreed != length) return std::nullopt;
        agreed = length;
        if (comma == std::string_view::npos) return agreed;
        value.remove_prefix(comma + 1);
    }
}

// The bytes at the end of `text` that begin a character and may still be
// completed by the next read; 0 when the end is whole or already wrong.
std::size_t utf8TailStillArriving(std::string_view text) {
    std::size_t have = 0;
    while (have < 3 && have < text.size() && (static_cast<unsigned char>(text[text.size() - 1 - have]) & 0xC0) == 0x80)
        ++have;
    if (have == text.size()) return 0;
    const std::size_t start = text.size() - 1 - have;
    const auto lead = static_cast<unsigned char>(text[start]);
    const std::size_t need = lead >= 0xC2 && lead <= 0xDF   ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 0;
    if (need <= have + 1) return 0;
    if (have > 0) {
        // The second byte's narrower ranges (no overlong forms, surrogates or
        // code points past U+10FFFF).
        const auto second = static_cast<unsigned char>(text[start + 1]);
        if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
            (lead == 0xF4 && second > 0x8F))
            return 0;
    }
    return have + 1;
}

std::map<std::string, std::string> parseQuery(std::string_view text) {
    std::map<std::string, std::string> query;
    for (std::string_view pair : http::splitDroppingEmpty(text, '&')) {
        auto pieces = http::splitDroppingEmpty(pair, '=', 1);
        if (pieces.empty()) continue;
        std::string value;
        if (pieces.size() > 1) {
            auto decoded = removingPercentEncoding(pieces[1]);
            value = decoded ? std::move(*decoded) : std::string(pieces[1]);
        }
        query[std::string(pieces[0])] = std::move(value);
    }
    return query;
}

}  // namespace

HTTPParseResult HTTPRequestParser::feed(std::string_view bytes) {
    if (stage_ == Stage::refused) return {verdict_, {}};
    append(bytes);
    return advance();
}

HTTPParseResult HTTPRequestParser::feed(std::string&& bytes) { return feed(std::string_view(bytes)); }

char* HTTPRequestParser::receiveSpace(std::size_t bytes) { return buffer_.spare(bytes); }

HTTPParseResult HTTPRequestParser::received(std::size_t count) {
    if (stage_ == Stage::refused) return {verdict_, {}};
    buffer_.commit(count);
    return advance();
}

void HTTPRequestParser::append(std::string_view bytes) { buffer_.append(bytes); }

std::string HTTPRequestParser::takeBuffered() {
    std::string taken(buffer_.view());
    release();
    return taken;
}

void HTTPRequestParser::release() {
    buffer_.reset();
    stage_ = Stage::head;
    verdict_ = HTTPParseResult::Kind::incomplete;
    restart();
}

void HTTPRequestParser::rehome() { buffer_.rehome(); }

HTTPRequestParser::Bytes::Bytes(Bytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

HTTPRequestParser::Bytes& HTTPRequestParser::Bytes::operator=(Bytes other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
}

HTTPRequestParser::Bytes::~Bytes() { reset(); }

void HTTPRequestParser::Bytes::reset() noexcept {
    if (capacity_ >= kMappedBlock)
        ::munmap(data_, capacity_);
    else
        std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
}

void HTTPRequestParser::Bytes::rehome() {
    // A mapping belongs to no arena.
    if (!data_ || capacity_ >= kMappedBlock) return;
    void* block = std::malloc(capacity_);
    if (!block) throw std::bad_alloc();
    std::memcpy(block, data_, size_);
    std::free(data_);
    data_ = static_cast<char*>(block);
}

char* HTTPRequestParser::Bytes::spare(std::size_t more) {
    const std::size_t needed = size_ + more;
    if (needed <= capacity_) return data_ + size_;
    // Grown by half rather than doubled, so what a slow request holds stays
    // near what it sent.
    std::size_t grown = std::max(needed, size_ + size_ / 2);
    if (grown < kMappedBlock) {
        void* block = std::realloc(data_, grown);
        if (!block) throw std::bad_alloc();
        data_ = static_cast<char*>(block);
        capacity_ = grown;
        return data_ + size_;
    }
    // A large head is mapped on its own: growing it moves its pages rather
    // than copying them (malloc's realloc copies whatever sits in its
    // arenas), and freeing it gives the memory straight back.
    grown = (grown + kPage - 1) / kPage * kPage;
    void* block;
    if (capacity_ >= kMappedBlock) {
        block = ::mremap(data_, capacity_, grown, MREMAP_MAYMOVE);
    } else {
        block = ::mmap(nullptr, grown, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block != MAP_FAILED && size_ > 0) std::memcpy(block, data_, size_);
        if (block != MAP_FAILED) std::free(data_);
    }
    if (block == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(block);
    capacity_ = grown;
    return data_ + size_;
}

void HTTPRequestParser::Bytes::append(std::string_view bytes) {
    if (bytes.empty()) return;
    std::memcpy(spare(bytes.size()), bytes.data(), bytes.size());
    size_ += bytes.size();
}

void HTTPRequestParser::Bytes::assign(std::string_view bytes) {
    Bytes fresh;
    fresh.append(bytes);
    *this = std::move(fresh);
}

void HTTPRequestParser::restart() {
    scanned_ = validated_ = lineStart_ = requestLineEnd_ = 0;
    http11_ = hasLength_ = hasWebSocketKey_ = hasCodings_ = chunkedLast_ = false;
    codingsFramed_ = true;
    refusal_ = HTTPParseResult::Kind::malformed;
    length_ = 0;
    headerEnd_ = bodyStart_ = bodyLength_ = 0;
}

HTTPParseResult HTTPRequestParser::advance() {
    if (stage_ == Stage::head) {
        if (!scanHead()) {
            // Nothing more of this connection is worth keeping.
            buffer_.reset();
            stage_ = Stage::refused;
            verdict_ = refusal_;
            return {verdict_, {}};
        }
        if (stage_ == Stage::head) return {};
        const std::int64_t length = hasLength_ ? length_ : 0;
        if (length > kMaxContentLength) {
            buffer_.reset();
            stage_ = Stage::refused;
            verdict_ = HTTPParseResult::Kind::tooLarge;
            return {verdict_, {}};
        }
        bodyLength_ = static_cast<std::size_t>(length);
    }
    // Only the count matters until the body is whole.
    if (buffer_.size() - bodyStart_ < bodyLength_) return {};
    return finish();
}

bool HTTPRequestParser::scanHead() {
    const char* data = buffer_.data();
    const std::size_t size = buffer_.size();
    std::size_t at = scanned_;
    while (at < size && stage_ == Stage::head) {
        // A head is mostly long runs between line ends: memchr finds them.
        const auto* cr = static_cast<const char*>(std::memchr(data + at, '\r', size - at));
        const std::size_t crAt = cr ? static_cast<std::size_t>(cr - data) : size;
        if (std::memchr(data + at, '\n', crAt - at)) return false;  // a line feed without its carriage return
        at = crAt;
        if (at + 1 >= size) break;               // its line feed may come with the next read
        if (data[at + 1] != '\n') return false;  // a carriage return alone
        if (at - lineStart_ > kMaxLine) return false;
        if (!takeLine(lineStart_, at)) return false;
        at += 2;
        lineStart_ = at;
    }
    scanned_ = at;
    if (stage_ == Stage::head && at - lineStart_ > kMaxLine) return false;
    // The blank line's line feed is still to come, so the head will be
    // longer than what is in: refused now, not after the rest of it.
    if (stage_ == Stage::head && size >= kMaxHead) return false;
    // Line ends are ASCII, so checking in pieces that end on a character
    // boundary checks the whole; a character cut by the end of the bytes
    // so far waits for the rest.
    const std::size_t checkEnd = stage_ == Stage::head ? at : bodyStart_;
    const std::string_view unchecked(data + validated_, checkEnd - validated_);
    const std::size_t whole = unchecked.size() - utf8TailStillArriving(unchecked);
    if (!utf8::isValid(unchecked.substr(0, whole))) return false;
    validated_ += whole;
    // Judged on the whole head, once it is known to be text, so that the
    // verdict does not depend on where the reads split it.
    return stage_ == Stage::head || framingTaken();
}

bool HTTPRequestParser::takeLine(std::size_t start, std::size_t end) {
    const std::string_view line(buffer_.data() + start, end - start);
    if (requestLineEnd_ == 0) {
        std::array<std::string_view, 3> requestLine;
        const std::size_t pieces = http::splitDroppingEmpty(line, ' ', requestLine);
        if (pieces < 2) return false;
        http11_ = pieces == 3 && requestLine[2] == "HTTP/1.1";
        requestLineEnd_ = end;
        return true;
    }
    if (line.empty()) {
        if (end + 2 > kMaxHead) return false;
        headerEnd_ = start;
        bodyStart_ = end + 2;
        stage_ = Stage::body;
        return true;
    }
    // A line that begins with white space continues the one before it (the
    // obsolete folding of RFC 9112 section 5.2), or, right after the request
    // line, hides a header from readers that skip it. Read as a header of its
    // own or dropped, it would mean one thing here and another to a proxy in
    // front: refused instead.
    if (line.front() == ' ' || line.front() == '\t') return false;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    const std::string_view name = http::trimmed(line.substr(0, colon));
    if (http::equalsIgnoringCase(name, "content-length")) {
        // Repeated, it must say the same again: a body whose end depends on
        // which line is believed is how requests get smuggled past a proxy.
        const auto length = agreedLength(line.substr(colon + 1));
        if (!length || (hasLength_ && *length != length_)) return false;
        hasLength_ = true;
        length_ = *length;
    } else if (http::equalsIgnoringCase(name, "sec-websocket-key")) {
        // A handshake names one key (RFC 6455 section 11.3.1); with two, which
        // one the client checks the answer against is anyone's guess.
        if (hasWebSocketKey_) return false;
        hasWebSocketKey_ = true;
    } else if (http::equalsIgnoringCase(name, "transfer-encoding")) {
        takeCodings(line.substr(colon + 1));
    }
    return true;
}

void HTTPRequestParser::takeCodings(std::string_view value) {
    hasCodings_ = true;
    for (;;) {
        const std::size_t comma = value.find(',');
        // Empty list elements are allowed and mean nothing (RFC 9110 section 5.6.1).
        if (const std::string_view coding = http::trimmed(value.substr(0, comma)); !coding.empty()) {
            // Chunked ends the body; whatever comes after it, chunked again
            // included, leaves no way to find that end.
            if (chunkedLast_) codingsFramed_ = false;
            chunkedLast_ = http::equalsIgnoringCase(coding, "chunked");
        }
        if (comma == std::string_view::npos) return;
        value.remove_prefix(comma + 1);
    }
}

bool HTTPRequestParser::framingTaken() {
    if (!hasCodings_) return true;
    // Bodies are read by their Content-Length only; a request that names
    // transfer codings never reaches a handler, whose body would otherwise
    // be empty or the raw chunks. A body in chunks, properly framed, is a
    // coding the server does not take (RFC 9112 section 6.1: 501). Codings
    // that do not end in chunked leave the body's end unknown, a
    // Content-Length beside them is how requests are smuggled past a proxy,
    // and an HTTP/1.0 request cannot use them: each is a broken framing
    // (section 6.3: 400).
    const bool chunked = chunkedLast_ && codingsFramed_ && !hasLength_ && http11_;
    refusal_ = chunked ? HTTPParseResult::Kind::unsupportedCoding : HTTPParseResult::Kind::malformed;
    return false;
}

HTTPParseResult HTTPRequestParser::finish() {
    HTTPParseResult result;
    HTTPRequest& request = result.request;
    const std::string_view bytes = buffer_.view();

    // The request line, then a header on each line (each ends with CR LF).
    std::array<std::string_view, 3> requestLine;
    http::splitDroppingEmpty(bytes.substr(0, requestLineEnd_), ' ', requestLine);
    std::string_view headers = bytes.substr(requestLineEnd_ + 2, headerEnd_ - (requestLineEnd_ + 2));
    while (!headers.empty()) {
        const std::size_t end = headers.find("\r\n");
        const std::string_view line = headers.substr(0, end);
        headers.remove_prefix(end + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        request.headers[http::lowercased(http::trimmed(line.substr(0, colon)))] =
            std::string(http::trimmed(line.substr(colon + 1)));
    }

    request.method = std::string(requestLine[0]);
    std::array<std::string_view, 2> target;
    const std::size_t targetPieces = http::splitDroppingEmpty(requestLine[1], '?', target);
    // A target of question marks only leaves no path piece: it reads as "/".
    request.path = HTTPServer::normalizePath(targetPieces == 0 ? std::string_view() : target[0]);
    if (targetPieces > 1) request.query = parseQuery(target[1]);
    request.body = std::string(bytes.substr(bodyStart_, bodyLength_));
    result.kind = HTTPParseResult::Kind::request;

    // What follows is kept in a buffer of its own size (usually nothing), so
    // the request's bytes are not held twice while it is handled.
    buffer_.assign(bytes.substr(bodyStart_ + bodyLength_));
    stage_ = Stage::head;
    restart();
    return result;
}

HTTPServer::ParseResult HTTPServer::parseRequest(std::string& buffer) {
    HTTPRequestParser parser;
    ParseResult result = parser.feed(std::string_view(buffer));
    if (result.kind == ParseResult::Kind::request) buffer = parser.takeBuffered();
    return result;
}

std::optional<HTTPResponse> HTTPServer::refusal(ParseResult::Kind kind) {
    switch (kind) {
        case ParseResult::Kind::tooLarge: return HTTPResponse::err(DeckError::tooLarge());
        case ParseResult::Kind::malformed: return HTTPResponse::err(DeckError::malformedPayload());
        case ParseResult::Kind::unsupportedCoding: return HTTPResponse::err(DeckError::notImplemented());
        case ParseResult::Kind::incomplete:
        case ParseResult::Kind::request: break;
    }
    return std::nullopt;
}

std::string HTTPServer::normalizePath(std::string_view path) {
    auto decoded = removingPercentEncoding(path);
    std::string out = decoded ? std::move(*decoded) : std::string(path);
    if (out.empty()) return "/";
    if (out.size() >= 2 && out.back() == '/') out.pop_back();
    return out;
}

std::string_view HTTPServer::reason(int status) {
    switch (status) {
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 422: return "Unprocessable Entity";
        default: return "Error";
    }
}

namespace {
// The headers every answer ends with, after the handler's own (whose
// same-named ones give way to them), in this order; Content-Length first.
constexpr std::string_view kFixedNames[] = {"Content-Length", "Connection", "Access-Control-Allow-Origin",
                                            "Access-Control-Allow-Headers", "Access-Control-Allow-Methods"};
constexpr std::string_view kFixedTail =
    "Connection: close\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Headers: Authorization, Content-Type, X-Deck-Session\r\n"
    "Access-Control-Allow-Methods: GET, POST, PUT, PATCH, DELETE, OPTIONS\r\n"
    "\r\n";

template <class Number>
void appendDecimal(std::string& out, Number n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
}
}  // namespace

// Made for every answer: written into one string sized up front.
std::string HTTPServer::responseBytes(const HTTPResponse& response) {
    std::size_t headerBytes = 0;
    for (const auto& [name, value] : response.headers) headerBytes += name.size() + value.size() + 4;
    std::string out;
    out.reserve(64 + headerBytes + kFixedTail.size() + (response.file ? 0 : response.body.size()));
    out += "HTTP/1.1 ";
    appendDecimal(out, response.status);
    out += ' ';
    out += reason(response.status);
    out += "\r\n";
    for (const auto& [name, value] : response.headers) {
        // Header names are case-insensitive: a handler's "content-length"
        // must not sit beside the real one.
        bool replaced = false;
        for (std::string_view fixed : kFixedNames) replaced = replaced || http::equalsIgnoringCase(name, fixed);
        if (replaced) continue;
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "Content-Length: ";
    appendDecimal(out, response.contentLength());
    out += "\r\n";
    out += kFixedTail;
    if (!response.file) out += response.body;
    return out;
}

std::string HTTPServer::acceptKey(std::string_view key) {
    std::string material(key);
    material += kWebSocketGUID;
    auto digest = crypto::sha1(material);
    return crypto::base64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace veltrane::deck
