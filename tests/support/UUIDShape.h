#pragma once
// Whether a text has the shape of the upper-case UUIDs the deck makes.

#include <regex>
#include <string>

namespace veltrane::testing {

inline bool isUUID(const std::string& s) {
    static const std::regex shape("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    return std::regex_match(s, shape);
}

}  // namespace veltrane::testing
