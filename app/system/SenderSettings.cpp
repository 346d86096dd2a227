/*
 * Turns the window's field and pop-up texts into sender settings, builds the sender's arguments
 * and environment additions, and reads the sender's display listing. parseDisplays splits the
 * output with isListingNewline and parses each line with displayEntry. listingOutcome turns those
 * entries and the listing run's exit status into the chooser's content and decides whether a
 * waiting start resumes.
 */
#include "app/system/SenderSettings.h"

#include <limits>

#include "app/system/SenderLines.h"

namespace veltrane::app {

namespace {

// Narrows a parsed 64-bit value to int; a missing or out-of-range value gives nothing rather than
// wrapping.
std::optional<int> asInt(std::optional<std::int64_t> value) {
    if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(*value);
}

// Reports a break at byte i and its byte count in length: one byte from 0x0A to 0x0D, the pair C2
// 85, or E2 80 then A8 or A9 (masking with 0xFE matches both). The size checks make a sequence cut
// off at the end count as ordinary text.
bool isListingNewline(std::string_view s, std::size_t i, std::size_t& length) {
    const auto c = static_cast<unsigned char>(s[i]);
    length = 1;
    if (c >= 0x0A && c <= 0x0D) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return (length = 2), true;
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8)
        return (length = 3), true;
    return false;
}

// Needs a non-empty integer before the first colon; "3:  Studio \t" gives number 3 and name "3:
// Studio", with spaces and tabs trimmed from both ends.
std::optional<DisplayEntry> displayEntry(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const auto number = asInt(parseInteger(line.substr(0, colon)));
    if (!number) return std::nullopt;
    std::string_view rest = line.substr(colon + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
    return DisplayEntry{*number, std::to_string(*number) + ": " + std::string(rest)};
}

}  // namespace

// Never fails: unparsable text takes 5901 and every other value is clamped, so "70000" gives 65535
// and "-3" gives 0.
int portForRuntime(std::string_view portText) {
    const auto value = parseInteger(portText).value_or(kDefaultSenderPort);
    return static_cast<int>(value < 0 ? 0 : value > 65535 ? 65535 : value);
}

std::optional<int> portForStart(std::string_view portText) {
    const auto value = parseInteger(portText);
    if (!value || *value < 1 || *value > 65535) return std::nullopt;
    return static_cast<int>(*value);
}

std::optional<int> framesPerSecondFromTitle(std::string_view title) { return asInt(parseInteger(title)); }

std::optional<int> qualityFromTitle(std::string_view title) {
    const std::size_t start = title.find_first_not_of(' ');
    // An empty or all-space title has no token and reads as 5.
    if (start == std::string_view::npos) return 5;
    const std::size_t end = title.find(' ', start);
    // The token runs to the next space, and npos as the length takes the rest of the title, so "8
    // — Low bandwidth" reads 8.
    return asInt(parseInteger(title.substr(start, end == std::string_view::npos ? end : end - start)));
}

std::vector<std::string> senderArguments(const SenderStreamSettings& s) {
    std::vector<std::string> arguments{
        "--display", std::to_string(s.displayNumber),   "--port",   std::to_string(s.port),
        "--fps",     std::to_string(s.framesPerSecond), "--height", std::to_string(s.shortEdge),
        "--quality", std::to_string(s.quality)};
    if (s.lanProfileOptimized) arguments.insert(arguments.end(), {"--lan-profile", "optimized"});
    if (s.retinaV2) arguments.emplace_back("--retina-v2");
    if (s.hevc) arguments.emplace_back("--hevc");
    if (s.tiledHEVC) arguments.emplace_back("--tiled-hevc");
    arguments.insert(arguments.end(),
                     {"--stream-grants", s.grantsFile.string(), "--parent-pid", std::to_string(s.parentPid)});
    return arguments;
}

std::vector<std::pair<std::string, std::string>> senderEnvironmentEntries(const SenderEnvironmentInputs& in) {
    std::vector<std::pair<std::string, std::string>> entries{
        {"PATH", "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
        {"PYTHONUNBUFFERED", "1"},
        {"TABLET_CAPTURE_HELPER", (in.resourceDirectory / "Halvorn").string()},
        {"TABLET_CAPTURE_HELPER_RIGHT", (in.resourceDirectory / "HalvornRight").string()},
        {"TABLET_AUDIO_HELPER", (in.resourceDirectory / "Brennick").string()},
    };
    // Image lines name files in this folder only; the sender saves photos there.
    if (in.importDirectory) entries.emplace_back("TABLET_IMPORT_DIR", in.importDirectory->string());
    // The managed entries are added only when the streamed display is the managed one; a listing
    // run has no streamed display.
    if (in.streamedDisplay && in.managedDisplayNumber && *in.managedDisplayNumber == *in.streamedDisplay) {
        entries.emplace_back("TABLET_DISPLAY_MANAGED", "1");
        if (in.managedDisplayID) entries.emplace_back("TABLET_DISPLAY_ID", std::to_string(*in.managedDisplayID));
    }
    return entries;
}

std::vector<DisplayEntry> parseDisplays(std::string_view output) {
    std::vector<DisplayEntry> entries;
    std::size_t start = 0;
    // Empty segments, such as the one between the CR and LF of a CRLF pair, are skipped.
    auto take = [&](std::size_t end) {
        if (end > start)
            if (auto entry = displayEntry(output.substr(start, end - start))) entries.push_back(std::move(*entry));
    };
    for (std::size_t i = 0; i < output.size();) {
        std::size_t length = 0;
        if (!isListingNewline(output, i, length)) {
            ++i;
            continue;
        }
        take(i);
        i += length;
        start = i;
    }
    // Text after the last break is taken too, so "1: Main\r\n2: Side" yields entries 1 and 2.
    take(output.size());
    return entries;
}

ListingOutcome listingOutcome(const std::vector<DisplayEntry>& entries, int status, const ListingContext& context) {
    ListingOutcome outcome;
    for (const auto& entry : entries) outcome.numbers.push_back(entry.number);
    if (context.virtualDisplayReady && !entries.empty()) outcome.managedDisplayNumber = entries.back().number;
    // With nothing listed, a non-zero status means a failed listing and zero means no displays;
    // selectedIndex stays -1 and the output is logged.
    if (entries.empty()) {
        outcome.message = status != 0 ? ListingOutcome::Message::listingFailed : ListingOutcome::Message::noDisplays;
        outcome.appendOutputToLog = true;
        return outcome;
    }
    outcome.selectedIndex = static_cast<int>(entries.size()) - 1;
    if (entries.size() == 1) {
        outcome.selectedIndex = 0;
        outcome.message = ListingOutcome::Message::oneDisplay;
    } else if (!outcome.managedDisplayNumber) {
        outcome.message = ListingOutcome::Message::lastDisplaySelected;
    } else {
        outcome.message = ListingOutcome::Message::managedDisplayReady;
        outcome.startSender = context.startWasPending;
    }
    // This is checked after the message is chosen, so a waiting start resumes with the listed
    // display whenever the managed one cannot come.
    if (context.virtualDisplayUnavailable && !context.virtualDisplayReady)
        outcome.startSender = context.startWasPending;
    return outcome;
}

}  // namespace veltrane::app
