// Session records and module arguments from arbitrary bytes: a record that is
// read is exactly the text it would be written as, and reads back the same;
// an owner found in an argument is a pid that the argument spells out.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/FuzzTarget.h"
#include "platform/audio/TapRecord.h"

VELTRANE_FUZZ_TARGET(fuzz_tap_record) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    using veltrane::audio::TapRecord;
    std::string why;
    if (auto record = TapRecord::parse(text, why)) {
        if (!why.empty() || record->format() != text) std::abort();
        std::string again;
        auto back = TapRecord::parse(record->format(), again);
        if (!back || *back != *record) std::abort();
        if (record->owner < 1 || record->streams.size() > TapRecord::kMaxStreams) std::abort();
        if (!TapRecord::recordableName(record->sink)) std::abort();
        for (const auto& [input, home] : record->streams)
            if (!home.empty() && !TapRecord::recordableName(home)) std::abort();
    } else if (why.empty()) {
        std::abort();
    }

    constexpr std::string_view pidKey = "com.tovrik.orrisfold.owner.pid";
    constexpr std::string_view startKey = "com.tovrik.orrisfold.owner.start";
    if (auto owner = veltrane::audio::tapOwnerNamedIn(text, pidKey, startKey)) {
        if (owner->pid < 1) std::abort();
        if (text.find(std::string(pidKey) + "=" + std::to_string(owner->pid)) == std::string_view::npos) std::abort();
        if (owner->startTime &&
            text.find(std::string(startKey) + "=" + std::to_string(*owner->startTime)) == std::string_view::npos)
            std::abort();
    }
    return 0;
}
