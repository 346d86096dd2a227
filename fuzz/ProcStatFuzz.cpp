// /proc/<pid>/stat texts from arbitrary bytes: a parent is read only from the
// field after the state that follows the last ')', and is what that field says;
// a start time is the 20th field after the ')', in digits.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/FuzzTarget.h"
#include "helpers/brennick/ProcessAncestry.h"
#include "platform/system/ProcessStart.h"

namespace {
void checkStartTime(std::string_view text) {
    auto stat = veltrane::sys::processStatFrom(text);
    if (!stat) return;
    auto close = text.rfind(')');
    if (close == std::string_view::npos || close + 2 >= text.size() || text[close + 2] != stat->state) std::abort();
    std::string_view rest = text.substr(close + 1);
    std::size_t at = 0;
    for (int space = 0; space < 20; ++space) {
        at = rest.find(' ', at);
        if (at == std::string_view::npos) std::abort();
        ++at;
    }
    std::string_view field = rest.substr(at);
    field = field.substr(0, field.find_first_of(" \n"));
    if (field.empty() || field.find_first_not_of("0123456789") != std::string_view::npos) std::abort();
    if (std::strtoull(std::string(field).c_str(), nullptr, 10) != stat->startTime) std::abort();
}
}  // namespace

VELTRANE_FUZZ_TARGET(fuzz_proc_stat) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    checkStartTime(text);
    auto parent = veltrane::brennick::parentFromStat(text);
    if (!parent) return 0;
    if (*parent < 0) std::abort();
    auto close = text.rfind(')');
    if (close == std::string_view::npos) std::abort();
    std::string_view rest = text.substr(close + 1);
    if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') std::abort();
    std::string field(rest.substr(3, rest.find_first_of(" \n", 3) == std::string_view::npos
                                         ? std::string_view::npos
                                         : rest.find_first_of(" \n", 3) - 3));
    if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos) std::abort();
    if (std::strtoll(field.c_str(), nullptr, 10) != *parent) std::abort();
    return 0;
}
