#include "app/system/SenderLines.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/text/UTF8.h"

namespace veltrane::app {

namespace {

constexpr std::string_view kCommandPrefix = "TABLET_DISPLAY_";
constexpr std::string_view kReadyPrefix = "VELTRANE_STREAM_READY";
constexpr std::string_view kNetworkPrefix = "Local network:";
constexpr std::string_view kUSBPrefix = "USB cable:";
// The cut-off front of the log buffer is dropped once it is this large.
constexpr std::size_t kLogCompaction = 1 << 20;

// Bytes that may begin a newline character: LF, VT, FF, CR, and the lead
// bytes of U+0085 and U+2028/U+2029.
constexpr std::array<bool, 256> kNewlineLead = [] {
    std::array<bool, 256> lead{};
    for (int c : {0x0A, 0x0B, 0x0C, 0x0D, 0xC2, 0xE2}) lead[static_cast<std::size_t>(c)] = true;
    return lead;
}();

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Length of the newline character at `i` (LF, VT, FF, CR, U+0085, U+2028,
// U+2029), 0 when there is none.
std::size_t newlineAt(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!kNewlineLead[c]) return 0;
    if (c >= 0x0A && c <= 0x0D) return 1;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
        return 3;
    return 0;
}

// The first newline character at or after `i` (its length in `length`), or
// the end of `s`.
std::size_t findNewline(std::string_view s, std::size_t i, std::size_t& length) {
    for (;; ++i) {
        while (i < s.size() && !kNewlineLead[static_cast<unsigned char>(s[i])]) ++i;
        if (i >= s.size()) return s.size();
        if ((length = newlineAt(s, i)) != 0) return i;
    }
}

// Calls `each` with every non-empty line of `s` split at newline characters.
template <class Each>
void forEachLine(std::string_view s, Each&& each) {
    std::size_t start = 0, length = 0;
    for (std::size_t i = findNewline(s, 0, length); i < s.size(); i = findNewline(s, start, length)) {
        if (i > start) each(s.substr(start, i - start));
        start = i + length;
    }
    if (start < s.size()) each(s.substr(start));
}

std::size_t countCharacters(std::string_view s) {
    std::size_t count = 0;
    for (char c : s) count += isContinuation(c) ? 0 : 1;
    return count;
}

std::string_view trimmedSpacesAndTabs(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Matchers for what follows a removed command's keyword: the end of the
// match (after its line feed) or npos.
std::size_t matchSignedDigits(std::string_view s, std::size_t i) {
    if (i < s.size() && s[i] == '-') ++i;
    const std::size_t digits = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i > digits ? i : std::string_view::npos;
}
std::size_t lineFeedAt(std::string_view s, std::size_t i) {
    return i != std::string_view::npos && i < s.size() && s[i] == '\n' ? i + 1 : std::string_view::npos;
}
std::size_t matchZoom(std::string_view s, std::size_t i) { return lineFeedAt(s, matchSignedDigits(s, i)); }
std::size_t matchWorkspace(std::string_view s, std::size_t i) {
    for (std::string_view word : {std::string_view("whiteboard"), std::string_view("pdf")})
        if (s.substr(i, word.size()) == word) return lineFeedAt(s, i + word.size());
    return std::string_view::npos;
}
std::size_t matchImage(std::string_view s, std::size_t i) {
    const std::size_t end = s.find('\n', i);
    return end == std::string_view::npos || end == i ? std::string_view::npos : end + 1;
}
std::size_t matchPan(std::string_view s, std::size_t i) {
    i = matchSignedDigits(s, i);
    if (i == std::string_view::npos || i >= s.size() || s[i] != ' ') return std::string_view::npos;
    return lineFeedAt(s, matchSignedDigits(s, i + 1));
}
std::size_t matchColor(std::string_view s, std::size_t i) {
    if (i + 7 > s.size() || s[i] != '#') return std::string_view::npos;
    for (std::size_t k = 1; k <= 6; ++k)
        if (!isHexDigit(s[i + k])) return std::string_view::npos;
    return lineFeedAt(s, i + 7);
}
std::size_t matchDigits(std::string_view s, std::size_t i) {
    const std::size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i > start ? lineFeedAt(s, i) : std::string_view::npos;
}
std::size_t matchTool(std::string_view s, std::size_t i) {
    return i < s.size() && s[i] >= '0' && s[i] <= '3' ? lineFeedAt(s, i + 1) : std::string_view::npos;
}
std::size_t matchEraser(std::string_view s, std::size_t i) {
    for (std::string_view word : {std::string_view("on"), std::string_view("off")})
        if (s.substr(i, word.size()) == word) return lineFeedAt(s, i + word.size());
    return std::string_view::npos;
}
std::size_t matchNothingMore(std::string_view, std::size_t i) { return i; }

struct Removal {
    std::string_view keyword;
    std::size_t (*rest)(std::string_view, std::size_t);
};
// In the order they are applied; a removal may join text that a later one
// removes.
constexpr std::array<Removal, 9> kRemovals{{
    {"TABLET_DISPLAY_ZOOM ", matchZoom},
    {"TABLET_DISPLAY_WORKSPACE ", matchWorkspace},
    {"TABLET_DISPLAY_IMAGE ", matchImage},
    {"TABLET_DISPLAY_PAN ", matchPan},
    {"TABLET_DISPLAY_PEN_COLOR ", matchColor},
    {"TABLET_DISPLAY_PEN_WIDTH ", matchDigits},
    {"TABLET_DISPLAY_PEN_TOOL ", matchTool},
    {"TABLET_DISPLAY_ERASER ", matchEraser},
    {"TABLET_DISPLAY_DISCONNECTED\n", matchNothingMore},
}};

// `text` without the matches of one removal, or false when it has none.
bool removeMatches(std::string_view text, const Removal& removal, std::string& out) {
    std::size_t copied = 0;
    bool removed = false;
    for (std::size_t at = text.find(removal.keyword); at != std::string_view::npos;) {
        const std::size_t end = removal.rest(text, at + removal.keyword.size());
        if (end == std::string_view::npos) {
            at = text.find(removal.keyword, at + 1);
            continue;
        }
        if (!removed) {
            out.clear();
            out.reserve(text.size());
            removed = true;
        }
        out.append(text, copied, at - copied);
        copied = end;
        at = text.find(removal.keyword, end);
    }
    if (removed) out.append(text, copied);
    return removed;
}

std::vector<std::string_view> wordsOf(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= line.size(); ++i) {
        if (i < line.size() && line[i] != ' ') continue;
        if (i > start) words.push_back(line.substr(start, i - start));
        start = i + 1;
    }
    return words;
}

// The text after `keyword` and the one space that follows it, when the
// line's first word is `keyword`: spaces before that word do not count.
std::optional<std::string_view> restAfter(std::string_view line, const std::vector<std::string_view>& words,
                                          std::string_view keyword) {
    if (words.empty() || words[0] != keyword) return std::nullopt;
    const std::size_t end = static_cast<std::size_t>(words[0].data() - line.data()) + keyword.size();
    if (end >= line.size() || line[end] != ' ') return std::nullopt;
    return line.substr(end + 1);
}

std::optional<int> sixHexDigits(std::string_view digits) {
    if (digits.size() != 6) return std::nullopt;
    int value = 0;
    for (char c : digits) {
        if (!isHexDigit(c)) return std::nullopt;
        value = value * 16 + (isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return value;
}

}  // namespace

std::string SenderTextDecoder::decode(std::string_view bytes) {
    std::string joined;
    std::string_view input = bytes;
    if (!tail_.empty()) {
        joined = tail_ + std::string(bytes);
        input = joined;
    }
    const std::size_t keep = text::utf8::withoutCutTail(input);
    std::string out = text::utf8::isValid(input.substr(0, keep)) ? std::string(input.substr(0, keep))
                                                                 : text::utf8::sanitized(input.substr(0, keep));
    tail_ = std::string(input.substr(keep));
    return out;
}

std::string SenderTextDecoder::finish() {
    std::string out = text::utf8::sanitized(tail_);
    tail_.clear();
    return out;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulated negatively so that the smallest value fits.
    std::int64_t value = 0;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (char c : text) {
        if (!isDigit(c)) return std::nullopt;
        const int digit = c - '0';
        if (value < (lowest + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == lowest) return std::nullopt;
        return -value;
    }
    return value;
}

std::string withoutCommandLines(std::string_view text) {
    if (text.find(kCommandPrefix) == std::string_view::npos) return std::string(text);
    std::string current(text), next;
    for (const Removal& removal : kRemovals)
        if (removeMatches(current, removal, next)) current.swap(next);
    return current;
}

std::string connectionValue(std::string_view line) {
    constexpr std::string_view marker = "connect to ";
    const std::size_t at = line.rfind(marker);
    return std::string(trimmedSpacesAndTabs(at == std::string_view::npos ? line : line.substr(at + marker.size())));
}

void SenderLineProcessor::appendLog(std::string_view text) {
    assembleLines(text);
    appendToLog(withoutCommandLines(text));
    run_.updateConnectionSummary(summary());

    if (text.find("Streaming to tablet at") != std::string_view::npos)
        run_.tabletStatusChanged(TabletStatus::connected);
    else if (text.find("Capture active:") != std::string_view::npos)
        run_.tabletStatusChanged(TabletStatus::captureActive);
    else if (text.find("Tablet disconnected from") != std::string_view::npos)
        run_.tabletStatusChanged(TabletStatus::disconnected);

    if (text.find("TABLET_DISPLAY_PEN_MODE off") != std::string_view::npos)
        annotation_.setInkEnabled(false);
    else if (text.find("TABLET_DISPLAY_PEN_MODE auto") != std::string_view::npos ||
             text.find("TABLET_DISPLAY_PEN_MODE on") != std::string_view::npos)
        annotation_.setInkEnabled(true);
}

void SenderLineProcessor::clearLog() {
    log_.clear();
    logStart_ = 0;
    logCharacters_ = 0;
    readyAt_.reset();
    networkAt_.reset();
    usbAt_.reset();
    lastLineStart_ = 0;
    run_.logReplaced(logText());
}

void SenderLineProcessor::assembleLines(std::string_view text) {
    // The last line feed that ends a line; one right after a carriage return
    // belongs to it and does not.
    std::size_t end = std::string_view::npos;
    for (std::size_t i = text.size(); i-- > 0;) {
        if (text[i] != '\n') continue;
        const bool afterCR = i > 0 ? text[i - 1] == '\r' : !pending_.empty() && pending_.back() == '\r';
        if (!afterCR) {
            end = i;
            break;
        }
    }
    if (end == std::string_view::npos) {
        pending_.append(text);
    } else {
        std::string complete = std::move(pending_);
        complete.append(text.substr(0, end + 1));
        pending_.assign(text.substr(end + 1));
        actOnCompletePart(complete);
    }
    if (pending_.size() > kPendingLineLimit) {
        // A carriage return at its end stays: a line feed next is part of it.
        pending_.erase(0, pending_.back() == '\r' ? pending_.size() - 1 : pending_.size());
        droppingLongLine_ = true;
    }
}

void SenderLineProcessor::actOnCompletePart(std::string_view complete) {
    // Lines end at line feeds not after a carriage return; one that went over
    // the limit (the rest of a dropped pending line among them) does not act.
    std::string kept;
    std::string_view part = complete;
    if (droppingLongLine_ || complete.size() > kPendingLineLimit) {
        std::size_t start = 0;
        for (std::size_t i = 0; i < complete.size(); ++i) {
            if (complete[i] != '\n' || (i > 0 && complete[i - 1] == '\r')) continue;
            if (!droppingLongLine_ && i - start <= kPendingLineLimit) kept.append(complete, start, i + 1 - start);
            droppingLongLine_ = false;
            start = i + 1;
        }
        part = kept;
    }

    if (part.find(kCommandPrefix) == std::string_view::npos) return;
    constexpr std::string_view zoom = "TABLET_DISPLAY_ZOOM ";
    for (std::size_t at = part.find(zoom); at != std::string_view::npos;) {
        const std::size_t digits = at + zoom.size();
        const std::size_t end = matchSignedDigits(part, digits);
        if (end == std::string_view::npos) {
            at = part.find(zoom, at + 1);
            continue;
        }
        const auto value = parseInteger(part.substr(digits, end - digits));
        if (value && annotation_.annotationWorkspaceExists()) annotation_.applyRemoteZoom(*value);
        at = part.find(zoom, end);
    }
    // The rules read a line's words, so spaces before the first one do not
    // hide a command.
    forEachLine(part, [this](std::string_view line) {
        if (line.find(kCommandPrefix) != std::string_view::npos) actOnLine(line);
    });
}

void SenderLineProcessor::actOnLine(std::string_view line) {
    const auto words = wordsOf(line);
    if (words.empty()) return;
    // The whole-line forms compare the line from its first word on: spaces
    // before it hide nothing, anything after the form still counts.
    const std::string_view command = line.substr(static_cast<std::size_t>(words[0].data() - line.data()));
    if (words[0] == "TABLET_DISPLAY_RESOLUTIONS") {
        display_.applyResolutionMarker(line);
        return;
    }
    if (words.size() == 4 && words[0] == "TABLET_DISPLAY_MODE") {
        const auto w = parseInteger(words[1]), h = parseInteger(words[2]), s = parseInteger(words[3]);
        if (w && h && s) display_.setVirtualDisplayMode(*w, *h, *s);
        return;
    }
    if (command == "TABLET_DISPLAY_ORIENTATION portrait" || command == "TABLET_DISPLAY_ORIENTATION landscape") {
        display_.orientVirtualDisplay(command.ends_with("portrait"));
        return;
    }
    if (words.size() == 3 && words[0] == "TABLET_DISPLAY_PAN") {
        const auto dx = parseInteger(words[1]), dy = parseInteger(words[2]);
        if (dx && dy && annotation_.annotationWorkspaceExists()) annotation_.applyRemotePan(*dx, *dy);
        return;
    }
    if (command == "TABLET_DISPLAY_WORKSPACE whiteboard" || command == "TABLET_DISPLAY_WORKSPACE pdf") {
        annotation_.openAnnotationWorkspaceWithoutSender();
        if (!annotation_.annotationWorkspaceExists()) return;
        if (command.ends_with("whiteboard"))
            annotation_.setAnnotationMode(AnnotationMode::whiteboard);
        else if (!annotation_.annotationPDFHasDocument())
            annotation_.openPDFWithoutSender();
        else
            annotation_.setAnnotationMode(AnnotationMode::pdf);
        return;
    }
    if (const auto path = restAfter(line, words, "TABLET_DISPLAY_IMAGE")) {
        if (path->empty()) return;
        annotation_.openAnnotationWorkspaceWithoutSender();
        if (annotation_.annotationWorkspaceExists()) annotation_.importImage(std::filesystem::path(std::string(*path)));
        return;
    }
    if (const auto rest = restAfter(line, words, "TABLET_DISPLAY_PEN_COLOR")) {
        // Six hexadecimal digits only: a signed number is no colour.
        if (rest->size() == 7 && rest->front() == '#')
            if (const auto rgb = sixHexDigits(rest->substr(1))) annotation_.setPenColor(*rgb);
        return;
    }
    if (const auto rest = restAfter(line, words, "TABLET_DISPLAY_PEN_WIDTH")) {
        const auto tenths = parseInteger(*rest);
        if (tenths && *tenths >= 5 && *tenths <= 120) annotation_.setPenWidth(static_cast<double>(*tenths) / 10.0);
        return;
    }
    if (const auto rest = restAfter(line, words, "TABLET_DISPLAY_PEN_TOOL")) {
        const auto tool = parseInteger(*rest);
        if (tool && *tool >= 0 && *tool <= 3) annotation_.setPenTool(static_cast<int>(*tool));
        return;
    }
    if (command == "TABLET_DISPLAY_ERASER on") annotation_.setEraserEnabled(true);
    if (command == "TABLET_DISPLAY_ERASER off") annotation_.setEraserEnabled(false);
}

void SenderLineProcessor::appendToLog(std::string_view shown) {
    log_.append(shown);
    logCharacters_ += countCharacters(shown);
    if (logCharacters_ <= kLogTrimThreshold) {
        scanLogLines(lastLineStart_);
        run_.logAppended(shown);
        return;
    }
    // Keep the last kLogKeptCharacters code points. The text before them
    // stays in the buffer, out of the log, until it is worth moving.
    std::size_t cut = log_.size(), kept = 0;
    while (cut > logStart_ && kept < kLogKeptCharacters) {
        --cut;
        if (!isContinuation(log_[cut])) ++kept;
    }
    logStart_ = cut;
    logCharacters_ = kept;
    // The lines after the cut keep their starts; the text at the cut is a
    // line start now, and a summary line before it is gone (nothing after it
    // matched, or it would have been the last one).
    const std::string_view keptText = logText();
    auto shift = [&](std::optional<std::size_t>& at, std::string_view prefix) {
        if (!at || *at < cut) at = keptText.starts_with(prefix) ? std::optional<std::size_t>(cut) : std::nullopt;
    };
    shift(readyAt_, kReadyPrefix);
    shift(networkAt_, kNetworkPrefix);
    shift(usbAt_, kUSBPrefix);
    lastLineStart_ = std::max(lastLineStart_, cut);
    if (logStart_ >= kLogCompaction) {
        log_.erase(0, logStart_);
        for (auto* at : {&readyAt_, &networkAt_, &usbAt_})
            if (*at) **at -= logStart_;
        lastLineStart_ -= logStart_;
        logStart_ = 0;
    }
    scanLogLines(lastLineStart_);
    run_.logReplaced(logText());
}

void SenderLineProcessor::scanLogLines(std::size_t from) {
    // `from` starts a line; each line start after it is looked at once, the
    // last (growing) line again with the next append.
    const std::string_view log = log_;
    auto look = [&](std::size_t start) {
        const std::string_view line = log.substr(start);
        if (line.starts_with(kReadyPrefix)) readyAt_ = start;
        if (line.starts_with(kNetworkPrefix)) networkAt_ = start;
        if (line.starts_with(kUSBPrefix)) usbAt_ = start;
    };
    look(from);
    std::size_t start = from, length = 0;
    for (std::size_t i = findNewline(log, from, length); i < log.size(); i = findNewline(log, start, length)) {
        start = i + length;
        look(start);
    }
    lastLineStart_ = start;
}

ConnectionSummary SenderLineProcessor::summary() const {
    const std::string_view log = log_;
    auto lineAt = [&](std::optional<std::size_t> at) -> std::optional<std::string> {
        if (!at) return std::nullopt;
        std::size_t end = *at;
        while (end < log.size() && newlineAt(log, end) == 0) ++end;
        return std::string(log.substr(*at, end - *at));
    };
    return {readyAt_.has_value(), lineAt(networkAt_), lineAt(usbAt_)};
}

}  // namespace veltrane::app
