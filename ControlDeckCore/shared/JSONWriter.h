#pragma once
// JSON text written straight into one string under the text rule of
// JSON::text, for answers made on every request and push, where building a
// Json tree first costs more than the text itself.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ControlDeckCore/shared/JSON.h"
#include "ControlDeckCore/shared/JSONTextRule.h"

namespace veltrane::deck {

// The caller gives each object's keys in sorted order (byte order, as a
// Json object keeps them), once each: the writer does not sort, so the text
// is JSON::text's only when the caller keeps to that. Like JSON::text, a value
// that cannot be written (a NaN or infinite number) makes the whole text "{}".
class JSONWriter {
public:
    explicit JSONWriter(std::size_t capacity = 1024) { out_.resize(capacity < 16 ? 16 : capacity); }

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }

    // The next member's key; its value follows.
    void key(std::string_view key);
    // A key written in the code: inline, so that its check folds away.
    template <std::size_t N>
    [[gnu::always_inline]] void key(const char (&name)[N]) {
        const std::string_view text(name);
        if (!jsontext::isPlain(text)) return key(text);
        char* at = separated(text.size() + 3);
        *at++ = '"';
        at = put(at, text);
        *at++ = '"';
        *at++ = ':';
        end(at);
        separate_ = false;
    }

    void null() { scalar("null"); }
    void value(std::nullptr_t) { null(); }
    void value(bool b) { scalar(b ? "true" : "false"); }
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    void value(T n) {
        if constexpr (std::is_signed_v<T>)
            integer(static_cast<std::int64_t>(n));
        else
            unsignedInteger(static_cast<std::uint64_t>(n));
    }
    void value(double d);
    void value(std::string_view text);
    void value(const char* text) { value(std::string_view(text)); }  // not the bool overload
    void value(const std::string& text) { value(std::string_view(text)); }
    // The text, or null when absent.
    void value(const std::optional<std::string>& text);
    // A parsed or built value, written whole.
    void value(const Json& json);
    // A value already written under the same rule (a text kept from an
    // earlier writing), copied as it stands.
    void writtenValue(std::string_view json);

    template <class Name, class T>
    [[gnu::always_inline]] void member(const Name& name, T&& v) {
        key(name);
        value(std::forward<T>(v));
    }

    // Whether a value could not be written.
    bool failed() const { return failed_; }
    // The bytes written so far: where the next value starts, once its key is written.
    std::size_t length() const { return length_; }
    // The text so far, "{}" after a failure.
    std::string text() &&;
    // That text read back: a tree for the few callers that want one of a
    // part written here, so the two forms come from one writer.
    Json json() &&;

private:
    // Room for `size` more bytes; the text runs to length_, and out_'s size
    // is the room made so far, so a piece is written with one check.
    char* room(std::size_t size) {
        if (out_.size() - length_ < size) grow(size);
        return out_.data() + length_;
    }
    // Room for `size` bytes after the comma the next value may need.
    char* separated(std::size_t size) {
        char* at = room(size + 1);
        if (separate_) *at++ = ',';
        return at;
    }
    // A short run copied without a call (most keys and texts are short): two
    // copies of a fixed size that overlap.
    [[gnu::always_inline]] static char* put(char* at, std::string_view text) {
        const char* from = text.data();
        const std::size_t size = text.size();
        if (size >= 8 && size <= 16) {
            std::memcpy(at, from, 8);
            std::memcpy(at + size - 8, from + size - 8, 8);
        } else if (size >= 4 && size < 8) {
            std::memcpy(at, from, 4);
            std::memcpy(at + size - 4, from + size - 4, 4);
        } else if (size < 4) {
            for (std::size_t i = 0; i < size; ++i) at[i] = from[i];
        } else {
            std::memcpy(at, from, size);
        }
        return at + size;
    }
    void end(const char* at) { length_ = static_cast<std::size_t>(at - out_.data()); }
    void grow(std::size_t size);
    void open(char bracket);
    void close(char bracket);
    void scalar(std::string_view literal);
    // `text` quoted, and the colon after it when it is a key.
    void quoted(std::string_view text, bool isKey);
    void integer(std::int64_t n);
    void unsignedInteger(std::uint64_t n);

    std::string out_;
    std::size_t length_ = 0;
    bool separate_ = false;  // a value stands before the next one
    bool failed_ = false;
};

}  // namespace veltrane::deck
