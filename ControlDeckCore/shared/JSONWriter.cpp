/*
 * Writes JSON text into one string whose size is the room made so far, while length_ marks where
 * the text ends. Each piece reserves its room, writes into it and then moves the end with `end`.
 * `separated` puts a comma first when separate_ says a value came before; opening brackets and
 * keys clear that flag, while values and closing brackets set it. A value that cannot be written
 * sets failed_, and text() then gives "{}".
 */
#include "ControlDeckCore/shared/JSONWriter.h"

#include <algorithm>
#include <cstring>

#include "ControlDeckCore/shared/JSONTextRule.h"

namespace veltrane::deck {

// Doubling keeps growth amortized, and room already allocated is used: with length_ 1000, size 40
// and a size of 1024, the string grows to 2048.
void JSONWriter::grow(std::size_t size) { out_.resize(std::max({length_ + size, 2 * out_.size(), out_.capacity()})); }

void JSONWriter::quoted(std::string_view text, bool isKey) {
    char* at;
    if (jsontext::isPlain(text)) {
        // As it stands between quotes, as most texts are.
        at = separated(text.size() + 3);
        *at++ = '"';
        at = put(at, text);
        *at++ = '"';
    } else {
        std::string scratch;
        const std::string_view valid = jsontext::validText(text, scratch);
        // The extra byte is for a key's colon.
        at = jsontext::writeEscaped(separated(jsontext::escapedRoom(valid) + 1), valid);
    }
    if (isKey) *at++ = ':';
    end(at);
}

void JSONWriter::key(std::string_view key) {
    quoted(key, true);
    separate_ = false;
}

void JSONWriter::open(char bracket) {
    char* at = separated(1);
    *at++ = bracket;
    end(at);
    separate_ = false;
}

void JSONWriter::close(char bracket) {
    // No comma ever stands before a closing bracket, so `room` is used rather than `separated`.
    char* at = room(1);
    *at++ = bracket;
    end(at);
    separate_ = true;
}

void JSONWriter::scalar(std::string_view literal) {
    end(put(separated(literal.size()), literal));
    separate_ = true;
}

void JSONWriter::integer(std::int64_t n) {
    end(jsontext::writeInteger(separated(jsontext::kNumberRoom), n));
    separate_ = true;
}

void JSONWriter::unsignedInteger(std::uint64_t n) {
    end(jsontext::writeUnsigned(separated(jsontext::kNumberRoom), n));
    separate_ = true;
}

void JSONWriter::value(double d) {
    if (const char* at = jsontext::writeNumber(separated(jsontext::kNumberRoom), d))
        end(at);
    else
        failed_ = true;
    separate_ = true;
}

void JSONWriter::value(std::string_view text) {
    quoted(text, false);
    separate_ = true;
}

void JSONWriter::value(const std::optional<std::string>& text) {
    if (text)
        value(std::string_view(*text));
    else
        null();
}

void JSONWriter::value(const Json& json) {
    std::string text;
    // A partial text is still copied, but failed_ makes text() return "{}".
    if (!jsontext::appendValue(text, json, -1)) failed_ = true;
    char* at = separated(text.size());
    std::memcpy(at, text.data(), text.size());
    end(at + text.size());
    separate_ = true;
}

void JSONWriter::writtenValue(std::string_view json) {
    end(put(separated(json.size()), json));
    separate_ = true;
}

std::string JSONWriter::text() && {
    if (failed_) return "{}";
    // Cuts off the room that was made but never written.
    out_.resize(length_);
    return std::move(out_);
}

// A text that does not parse back gives an empty object.
Json JSONWriter::json() && { return JSON::parse(std::move(*this).text()).value_or(Json::object()); }

}  // namespace veltrane::deck
