/*
 * Parses the .strings text form into a map from key to value, from memory or from a file. parse
 * first bounds the size, drops a UTF-8 byte-order mark and rejects text that is not UTF-8. It then
 * drives StringsScanner through a loop of key, optional '=' and value, then ';', skipping white
 * space and comments between the parts. StringsScanner holds the text, a position and a line
 * counter. Each failing step writes a "line N: ..." message into the caller's error string and
 * returns false, and parse stops at the first one. load reads the file's bytes, hands them to
 * parse and puts the path in front of any error.
 */
#include "l10n/StringsTable.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/text/UTF8.h"

namespace veltrane::l10n {

namespace {

// These are the characters allowed in an unquoted key or value. Any other character, such as '='
// or ';', ends a bare word, so "a=b;" parses as key a with value b.
bool isBareWordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == ':' || c == '.' || c == '/' || c == '-';
}

// -1 marks a character that is not a hexadecimal digit.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A cursor over the table's text that knows its line for error messages.
class StringsScanner {
public:
    explicit StringsScanner(std::string_view text) : text_(text) {}

    bool atEnd() const { return at_ >= text_.size(); }
    // Callers check atEnd first, because peek does no bounds check of its own.
    char peek() const { return text_[at_]; }
    void advance() {
        // Counting a newline as it is passed keeps line_ equal to the line of the next unread
        // character.
        if (text_[at_] == '\n') ++line_;
        ++at_;
    }

    // Skips white space and comments; false with `error` on an unclosed comment.
    bool skipSpace(std::string& error) {
        while (!atEnd()) {
            const char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                advance();
            } else if (c == '/' && at_ + 1 < text_.size() && text_[at_ + 1] == '/') {
                while (!atEnd() && peek() != '\n') advance();
            } else if (c == '/' && at_ + 1 < text_.size() && text_[at_ + 1] == '*') {
                // The error names the line where the comment opened, since the end of the file
                // says nothing about where the comment went wrong.
                const std::size_t startLine = line_;
                advance();
                advance();
                while (!atEnd() && !(peek() == '*' && at_ + 1 < text_.size() && text_[at_ + 1] == '/')) advance();
                if (atEnd()) return fail(error, startLine, "comment not closed");
                advance();
                advance();
            } else {
                break;
            }
        }
        return true;
    }

    // A quoted or bare string; false with `error` when there is none.
    bool readString(std::string& out, std::string& error, const char* what) {
        // Cleared first, so a failed read never leaves an earlier value in out.
        out.clear();
        if (atEnd()) return fail(error, line_, std::string("expected ") + what + ", found the end of the file");
        if (peek() != '"') {
            if (!isBareWordCharacter(peek()))
                return fail(error, line_, std::string("expected ") + what + ", found '" + peek() + "'");
            // The first character is already known to be in the set, so a bare word is never
            // empty; it ends at the first character outside the set or at the end of the text.
            while (!atEnd() && isBareWordCharacter(peek())) {
                out.push_back(peek());
                advance();
            }
            return true;
        }
        const std::size_t startLine = line_;
        advance();
        // Each \U escape gives one UTF-16 unit. A high surrogate must be followed at once by a \U
        // low surrogate, as in \UD83D\UDE00, which together give U+1F600.
        char16_t pendingHigh = 0;  // a high surrogate waiting for its low half
        while (true) {
            if (atEnd()) return fail(error, startLine, "string not closed");
            const char c = peek();
            if (c == '"') {
                // A high surrogate followed by anything other than a \U escape is refused,
                // including the closing quote and plain characters.
                if (pendingHigh) return fail(error, line_, "unpaired surrogate in \\U escape");
                advance();
                return true;
            }
            if (c != '\\') {
                if (pendingHigh) return fail(error, line_, "unpaired surrogate in \\U escape");
                out.push_back(c);
                advance();
                continue;
            }
            advance();
            if (atEnd()) return fail(error, startLine, "string not closed");
            const char escaped = peek();
            advance();
            if (escaped == 'U' || escaped == 'u') {
                char32_t code = 0;
                // Exactly four digits are read; a fifth hex digit is ordinary text after the
                // escape.
                for (int i = 0; i < 4; ++i) {
                    const int digit = atEnd() ? -1 : hexValue(peek());
                    if (digit < 0) return fail(error, line_, "\\U needs four hexadecimal digits");
                    code = code * 16 + static_cast<char32_t>(digit);
                    advance();
                }
                if (code >= 0xD800 && code <= 0xDBFF) {
                    if (pendingHigh) return fail(error, line_, "unpaired surrogate in \\U escape");
                    pendingHigh = static_cast<char16_t>(code);
                    continue;
                }
                if (code >= 0xDC00 && code <= 0xDFFF) {
                    if (!pendingHigh) return fail(error, line_, "unpaired surrogate in \\U escape");
                    // For example, high D83D and low DE00 give 0x10000 + (0x3D << 10) + 0x200 =
                    // 0x1F600.
                    code = 0x10000 + ((static_cast<char32_t>(pendingHigh) - 0xD800) << 10) + (code - 0xDC00);
                    pendingHigh = 0;
                } else if (pendingHigh) {
                    return fail(error, line_, "unpaired surrogate in \\U escape");
                }
                // A code point outside the surrogate range is written as UTF-8, so \U0041 appends
                // "A".
                text::utf8::append(out, code);
                continue;
            }
            if (pendingHigh) return fail(error, line_, "unpaired surrogate in \\U escape");
            switch (escaped) {
                case 'n': out.push_back('\n'); break;
                case 't': out.push_back('\t'); break;
                case 'r': out.push_back('\r'); break;
                // This puts a real NUL byte into the value, and std::string keeps it.
                case '0': out.push_back('\0'); break;
                case '"':
                case '\\':
                case '\'': out.push_back(escaped); break;
                default: return fail(error, line_, std::string("unknown escape \\") + escaped);
            }
        }
    }

    // Consumes `c` or fails naming it.
    bool expect(char c, std::string& error) {
        if (atEnd()) return fail(error, line_, std::string("expected '") + c + "', found the end of the file");
        if (peek() != c) return fail(error, line_, std::string("expected '") + c + "', found '" + peek() + "'");
        advance();
        return true;
    }

    bool fail(std::string& error, std::size_t line, const std::string& what) const {
        // Lines count from 1, the value line_ starts with.
        error = "line " + std::to_string(line) + ": " + what;
        return false;
    }

    std::size_t line() const { return line_; }

private:
    std::string_view text_;
    std::size_t at_ = 0;
    std::size_t line_ = 1;
};

}  // namespace

std::optional<StringsTable> StringsTable::parse(std::string_view text, std::string& error) {
    // The same bound as load, so text handed in directly is held to it too.
    if (text.size() > kMaxBytes) {
        error = "larger than " + std::to_string(kMaxBytes) + " bytes";
        return std::nullopt;
    }
    // The byte-order mark is dropped before the UTF-8 check and the scan, so it is neither a key
    // character nor an error.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (!text::utf8::isValid(text)) {
        error = "not UTF-8 text";
        return std::nullopt;
    }
    StringsTable table;
    StringsScanner scanner(text);
    std::string key;
    std::string value;
    while (true) {
        if (!scanner.skipSpace(error)) return std::nullopt;
        if (scanner.atEnd()) break;
        if (!scanner.readString(key, error, "a key")) return std::nullopt;
        if (!scanner.skipSpace(error)) return std::nullopt;
        // A key followed straight by ';' maps to itself.
        if (!scanner.atEnd() && scanner.peek() == ';') {
            value = key;
        } else {
            if (!scanner.expect('=', error)) return std::nullopt;
            if (!scanner.skipSpace(error)) return std::nullopt;
            if (!scanner.readString(value, error, "a value")) return std::nullopt;
            if (!scanner.skipSpace(error)) return std::nullopt;
        }
        if (!scanner.expect(';', error)) return std::nullopt;
        // A duplicate key does not count against the limit, because it replaces an entry rather
        // than adding one; the 100001st distinct key fails.
        if (table.entries_.size() >= kMaxEntries && !table.entries_.count(key)) {
            scanner.fail(error, scanner.line(), "more than " + std::to_string(kMaxEntries) + " entries");
            return std::nullopt;
        }
        // insert_or_assign makes a later entry for a key replace the earlier one.
        table.entries_.insert_or_assign(key, value);
    }
    return table;
}

std::optional<StringsTable> StringsTable::load(const std::filesystem::path& path, std::string& error) {
    std::error_code code;
    // The size is checked before reading, so an oversized file is never read into memory.
    const auto size = std::filesystem::file_size(path, code);
    if (code) {
        error = path.string() + ": " + code.message();
        return std::nullopt;
    }
    if (size > kMaxBytes) {
        error = path.string() + ": larger than " + std::to_string(kMaxBytes) + " bytes";
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    std::string text;
    // The whole file is read as raw bytes; binary mode keeps "\r\n" as it is, and skipSpace treats
    // '\r' as white space.
    if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file that opens but fails while reading sets badbit and is reported as unreadable.
    if (!in.is_open() || in.bad()) {
        error = path.string() + ": cannot be read";
        return std::nullopt;
    }
    auto table = parse(text, error);
    if (!table) error = path.string() + ": " + error;
    return table;
}

const std::string* StringsTable::find(std::string_view key) const {
    // The transparent Hash and std::equal_to<> let a string_view key be found without building a
    // std::string.
    const auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : &found->second;
}

}  // namespace veltrane::l10n
