#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace veltrane::deck {

// Writes "[deck] " lines with token-like values masked.
struct DeckLogger {
    // Receives each finished line; may be called from several threads at once.
    using Sink = std::function<void(const std::string&)>;

    DeckLogger();  // lines go to standard output
    explicit DeckLogger(Sink sink) : sink(std::move(sink)) {}

    Sink sink;

    void info(std::string_view message) const;

    // Masks "<key><separators><token>" for the keys deviceToken, session,
    // token, secret, authorization and Bearer (case-sensitive, in that order)
    // as "<key>=***". Linear in the text, whatever its content.
    static std::string redact(std::string_view text);

    static Sink standardOutputSink();

    // Texts from outside are cut to this many characters in a line, so one
    // request cannot write kilobytes of log.
    static constexpr std::size_t kShownCharacters = 200;

    // `text` fit for one log line whoever chose it, with no quotes added:
    // control characters (C0, DEL, C1), bidirectional overrides and bytes that
    // are not UTF-8 become "?", so no byte can end a line, move the cursor or
    // paint a terminal; cut after `shown` characters with "…".
    static std::string printable(std::string_view text, std::size_t shown = kShownCharacters);

    // printable(text, shown) in double quotes, with quotes and backslashes
    // escaped, so a device name cannot end a line or forge another.
    static std::string quoted(std::string_view text, std::size_t shown = kShownCharacters);
};

}  // namespace veltrane::deck
