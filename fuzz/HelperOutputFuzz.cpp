// The helper's output as the application reads it, cut into arbitrary
// chunks: a chunk that is empty or not UTF-8 does nothing; the display becomes
// ready once, at the first kept chunk holding "READY ", with the number of the
// first line in that chunk that starts with it (read here with strtoull), and
// every kept chunk holding "ORIENTATION " reports it.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "app/system/VirtualDisplay.h"
#include "fuzz/FuzzTarget.h"
#include "platform/text/UTF8.h"

using veltrane::app::helperOutputEffect;

using veltrane::fuzzing::require;

namespace {

std::optional<std::uint32_t> helperReadyID(const std::string& chunk) {
    std::size_t start = 0;
    while (start <= chunk.size()) {
        const std::size_t end = chunk.find_first_of("\n\r\v\f", start);
        const std::string line = chunk.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.rfind("READY ", 0) == 0) {
            static const std::regex number("[+-]?[0-9]+");
            const std::string rest = line.substr(6);
            if (!std::regex_match(rest, number)) return std::nullopt;
            const bool negative = rest[0] == '-';
            errno = 0;
            const unsigned long long value = std::strtoull(rest.c_str() + (negative ? 1 : 0), nullptr, 10);
            if (errno == ERANGE || value > UINT32_MAX || (negative && value != 0)) return std::nullopt;
            return static_cast<std::uint32_t>(value);
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

VELTRANE_FUZZ_TARGET(fuzz_helper_output) {
    if (size < 1 || size > 4096) return 0;
    const std::size_t piece = data[0] % 64 + 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    bool ready = false;
    int readies = 0;
    for (std::size_t at = 0; at <= bytes.size(); at += piece) {
        const std::string chunk(bytes.substr(at, piece));
        const auto effect = helperOutputEffect(chunk, ready);
        const bool kept = !chunk.empty() && veltrane::text::utf8::isValid(chunk);
        require(effect.has_value() == kept);
        if (!effect) continue;
        require(effect->orientationChanged == (chunk.find("ORIENTATION ") != std::string::npos));
        const bool expectReady = !ready && chunk.find("READY ") != std::string::npos;
        require(effect->becameReady == expectReady);
        require(effect->displayID == (expectReady ? helperReadyID(chunk) : std::nullopt));
        if (effect->becameReady) ready = true, ++readies;
    }
    require(readies <= 1);
    return 0;
}
