// adb's output of any shape read for the one authorised device and for how a
// port is mapped, checked against a second reading of the same text built on
// the standard streams. The first byte picks the port.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/system/UsbSetup.h"
#include "fuzz/FuzzTarget.h"

using veltrane::app::UsbSetup;

namespace {

std::vector<std::vector<std::string>> linesOfFields(const std::string& text) {
    std::vector<std::vector<std::string>> lines;
    std::istringstream input(text);
    for (std::string line; std::getline(input, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string field; words >> field;) fields.push_back(field);
        lines.push_back(fields);
    }
    return lines;
}

std::optional<std::string> soleDevice(const std::string& text) {
    std::vector<std::string> serials;
    for (const auto& fields : linesOfFields(text))
        if (fields.size() >= 2 && fields[1] == "device") serials.push_back(fields[0]);
    if (serials.size() != 1) return std::nullopt;
    return serials[0];
}

}  // namespace

VELTRANE_FUZZ_TARGET(fuzz_adb_output) {
    if (size == 0) return 0;
    static const int kPorts[] = {5901, 5902, 8742, 0, 1, 65535};
    const int port = kPorts[data[0] % 6];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    if (UsbSetup::authorizedDeviceSerialIn(text) != soleDevice(text)) std::abort();

    const std::string token = "tcp:" + std::to_string(port);
    bool exact = false, conflicting = false;
    for (const auto& fields : linesOfFields(text)) {
        int count = 0;
        for (const auto& field : fields) count += field == token;
        exact = exact || count >= 2;
        conflicting = conflicting || count == 1;
    }
    const auto status = UsbSetup::reverseMappingStatus(text, port);
    if (status.exact != exact || status.conflicting != conflicting) std::abort();
    return 0;
}
