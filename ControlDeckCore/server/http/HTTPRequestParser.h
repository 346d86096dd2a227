#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ControlDeckCore/server/http/HTTPRequest.h"

namespace veltrane::deck {

struct HTTPParseResult {
    // incomplete: more bytes are needed; tooLarge: the head declares a body
    // over the limit; malformed: the head breaks the line rules (a line end
    // other than CR LF, a line over kMaxLine, a head over kMaxHead, bytes
    // that are not UTF-8, a request line without method and target, a line
    // that begins with white space) or frames the request ambiguously
    // (Content-Length values that disagree, a Transfer-Encoding that does not
    // end in chunked, comes with a Content-Length or in an HTTP/1.0 request,
    // a second Sec-WebSocket-Key); unsupportedCoding: the body comes in
    // chunks, which the server does not take; request: one whole request.
    enum class Kind { incomplete, tooLarge, malformed, unsupportedCoding, request };
    Kind kind = Kind::incomplete;
    HTTPRequest request;
    bool operator==(const HTTPParseResult&) const = default;
};

// The request parser of one connection, fed the bytes as the network hands
// them over. It keeps its place between reads: every byte of the head is
// looked at once, when it arrives (line ends, line length, UTF-8), so a bad
// head is known as soon as its offending bytes are in; the head is split
// into a request only once, when the whole request is there, and a read
// while the body arrives costs its own bytes and nothing more. The same
// bytes give the same result however they are split.
class HTTPRequestParser {
public:
    static constexpr std::int64_t kMaxContentLength = 1'572'864;  // 1.5 MiB
    // The longest request line or header line, without its CR LF.
    static constexpr std::size_t kMaxLine = 65'536;
    // The longest head, from the request line to the blank line's CR LF:
    // as much as the server lets a request hold while it is incomplete.
    static constexpr std::size_t kMaxHead = 1'605'632;  // 1.5 MiB + 32 KiB

    // Appends `bytes` and answers what everything buffered makes. A request
    // is removed from the front of the buffer and parsing starts again on
    // what follows it. A tooLarge or malformed verdict stands: later bytes
    // are not kept and every later call answers it again.
    HTTPParseResult feed(std::string_view bytes);
    // The same, taking the string when nothing is buffered yet (most
    // requests arrive in one read).
    HTTPParseResult feed(std::string&& bytes);
    // Room for `bytes` more bytes at the end of the buffer, for a read to
    // land in without a copy; received() then takes the `count` it wrote
    // there and answers as feed() does. Valid until the next call.
    char* receiveSpace(std::size_t bytes);
    HTTPParseResult received(std::size_t count);

    // The buffered bytes, and the memory they take.
    std::size_t size() const { return buffer_.size(); }
    std::size_t capacity() const { return buffer_.capacity(); }
    // Hands over the buffered bytes (after a request, those that followed it).
    std::string takeBuffered();
    // Frees the buffer and its memory; parsing starts again from nothing.
    void release();
    // Moves the buffered bytes into memory the calling thread allocates.
    // For a parser that changes threads: malloc grows and frees a block
    // under the lock of the arena it came from, which would otherwise stay
    // the first thread's, contended with everything it allocates.
    void rehome();

private:
    // The buffered bytes. A large block is a mapping of its own, grown by
    // moving its pages: a head that arrives in many reads is not copied
    // again each time it outgrows its block.
    class Bytes {
    public:
        Bytes() = default;
        Bytes(const Bytes& other) { assign(other.view()); }
        Bytes(Bytes&& other) noexcept;
        Bytes& operator=(Bytes other) noexcept;
        ~Bytes();
        const char* data() const { return data_; }
        std::size_t size() const { return size_; }
        std::size_t capacity() const { return capacity_; }
        bool empty() const { return size_ == 0; }
        std::string_view view() const { return {data_, size_}; }
        // Room for `more` bytes past size(), grown by half at least.
        char* spare(std::size_t more);
        void commit(std::size_t count) { size_ += count; }
        void append(std::string_view bytes);
        // Replaces the bytes with `bytes` in a block of their own size.
        void assign(std::string_view bytes);
        // Frees the block.
        void reset() noexcept;
        // A heap block copied into one of this thread's.
        void rehome();

    private:
        static constexpr std::size_t kPage = 4096;
        static constexpr std::size_t kMappedBlock = 128 * 1024;  // from here on a mapping of its own
        char* data_ = nullptr;
        std::size_t size_ = 0;
        std::size_t capacity_ = 0;
    };

    enum class Stage { head, body, refused };
    void append(std::string_view bytes);
    HTTPParseResult advance();
    // Looks at the head bytes not looked at yet; false when they break the
    // rules (refusal_ says how).
    bool scanHead();
    // One whole line [start, end) of the head (its CR LF excluded).
    bool takeLine(std::size_t start, std::size_t end);
    // The elements of one Transfer-Encoding value, after those of earlier lines.
    void takeCodings(std::string_view value);
    // At the blank line: whether the head frames its body in a way this
    // server reads (refusal_ set when not).
    bool framingTaken();
    HTTPParseResult finish();
    void restart();

    Bytes buffer_;
    Stage stage_ = Stage::head;
    HTTPParseResult::Kind verdict_ = HTTPParseResult::Kind::incomplete;  // when refused
    std::size_t scanned_ = 0;                                            // head bytes looked at for line ends
    std::size_t validated_ = 0;                                          // head bytes known to be UTF-8
    std::size_t lineStart_ = 0;                                          // the line being received
    std::size_t requestLineEnd_ = 0;                                     // 0: the request line is not in yet
    bool http11_ = false;                                                // the request line names HTTP/1.1
    HTTPParseResult::Kind refusal_ = HTTPParseResult::Kind::malformed;   // what a broken head gets
    bool hasLength_ = false;                                             // a Content-Length line was seen
    std::int64_t length_ = 0;                                            // what every one of them declares
    bool hasWebSocketKey_ = false;
    bool hasCodings_ = false;    // a Transfer-Encoding line was seen
    bool chunkedLast_ = false;   // the last coding named so far is chunked
    bool codingsFramed_ = true;  // and nothing followed a chunked one
    std::size_t headerEnd_ = 0;  // where the blank line starts
    std::size_t bodyStart_ = 0;
    std::size_t bodyLength_ = 0;
};

}  // namespace veltrane::deck
