// The sender's output through decoding, line assembly and the command rules
// over arbitrary bytes and arbitrary cuts into reads: the same text and the
// same actions whatever the cuts, the pending line within its limit, and each
// piece logged exactly as the nine removals, applied by a regular-expression
// reading, leave it.
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "app/system/SenderLines.h"
#include "fuzz/FuzzTarget.h"
#include "tests/app/system/RecordingSenderTarget.h"

using veltrane::app::kPendingLineLimit;
using veltrane::app::SenderLineProcessor;
using veltrane::app::SenderTextDecoder;
using veltrane::testing::RecordingSenderTarget;

using veltrane::fuzzing::require;

namespace {

std::string removedByPatterns(const std::string& text) {
    static const std::vector<std::regex> patterns = [] {
        std::vector<std::regex> list;
        for (const char* p :
             {"TABLET_DISPLAY_ZOOM -?[0-9]+\n", "TABLET_DISPLAY_WORKSPACE (whiteboard|pdf)\n",
              "TABLET_DISPLAY_IMAGE [^\n]+\n", "TABLET_DISPLAY_PAN -?[0-9]+ -?[0-9]+\n",
              "TABLET_DISPLAY_PEN_COLOR #[0-9A-Fa-f]{6}\n", "TABLET_DISPLAY_PEN_WIDTH [0-9]+\n",
              "TABLET_DISPLAY_PEN_TOOL [0-3]\n", "TABLET_DISPLAY_ERASER (on|off)\n", "TABLET_DISPLAY_DISCONNECTED\n"})
            list.emplace_back(p);
        return list;
    }();
    std::string out = text;
    for (const auto& pattern : patterns) out = std::regex_replace(out, pattern, "");
    return out;
}

struct Run {
    std::string text;
    std::vector<std::string> zooms, others;
};

Run feed(std::string_view bytes, std::size_t firstPiece, std::size_t piece, bool checkRemovals) {
    RecordingSenderTarget target;
    target.workspace = true;
    SenderLineProcessor processor(target, target, target);
    SenderTextDecoder decoder;
    Run run;
    auto hand = [&](const std::string& text) {
        run.text += text;
        const std::size_t shownBefore = target.shownLog.size();
        processor.appendLog(text);
        require(processor.pendingSize() <= kPendingLineLimit);
        if (checkRemovals) require(target.shownLog.substr(shownBefore) == removedByPatterns(text));
    };
    std::size_t at = 0, size = firstPiece;
    while (at < bytes.size()) {
        hand(decoder.decode(bytes.substr(at, size)));
        at += size;
        size = piece;
    }
    hand(decoder.finish());
    // Status words and pen mode read each piece as it came; the rest must not.
    for (const auto& action : target.actions) {
        if (action.starts_with("zoom "))
            run.zooms.push_back(action);
        else if (!action.starts_with("tablet ") && !action.starts_with("capture ") && !action.starts_with("ink "))
            run.others.push_back(action);
    }
    return run;
}

}  // namespace

VELTRANE_FUZZ_TARGET(fuzz_sender_lines) {
    if (size < 2) return 0;
    const std::size_t first = 1 + data[0] % 13, piece = 1 + data[1] % 29;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    const bool small = bytes.size() <= 4096;
    const Run whole = feed(bytes, bytes.size() + 1, 1, small);
    const Run cut = feed(bytes, first, piece, small);
    require(whole.text == cut.text);
    require(whole.zooms == cut.zooms);
    require(whole.others == cut.others);
    return 0;
}
