#include "app/system/UsbSetup.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "app/l10n/Localizer.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/process/Shell.h"

namespace veltrane::app {

namespace {

constexpr const char* kActivityConnect = "com.example.quillmarsh.ConnectActivity";
constexpr const char* kActivityMain = "com.example.quillmarsh.MainActivity";
constexpr const char* kPackageApp = "com.marlowfen.app";
constexpr const char* kPackageVerification = "com.marlowfen.app.verification";

constexpr const char* kNoDevice = "Connect exactly one authorized Android device, then use its existing LAN connection.";
constexpr const char* kConflict =
    "USB setup stopped because an existing reverse mapping conflicts; keeping the LAN connection.";
constexpr const char* kNotConfigured = "USB forwarding could not be configured; keeping the existing LAN connection.";
constexpr const char* kConnectionFailed = "Veltrane connection forwarding failed.";
constexpr const char* kNotVerified = "USB forwarding could not be verified; keeping the existing LAN connection.";
constexpr const char* kNotLaunched = "Could not launch the tablet app over USB; keeping the existing LAN connection.";

bool isExecutableFile(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::string_view> splitOn(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = std::min(text.find_first_of(separators, start), text.size());
        if (end > start) parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// White space as the fields of adb's lines are separated.
constexpr std::string_view kFieldSpace = " \t\r\v\f";

std::string portToken(int port) { return "tcp:" + std::to_string(port); }

bool isBoolTrue(const char* key) { return bundle::BundleInfo::boolean(key).value_or(false); }

UsbReceiver receiver(std::string package, const char* activity, std::string label) {
    std::string component = package + "/" + activity;
    return {std::move(package), std::move(component), std::move(label)};
}

// One setup run: the serial, its adb calls and the mappings it added.
class Run {
public:
    Run(const std::string& adb, std::string serial, const UsbSetup::Timeouts& timeouts)
        : adb_(adb), serial_(std::move(serial)), timeouts_(timeouts) {}

    process::ExecutableResult call(std::vector<std::string> arguments, std::chrono::milliseconds timeout) const {
        arguments.insert(arguments.begin(), {"-s", serial_});
        return process::runExecutable(adb_, arguments, timeout);
    }
    process::ExecutableResult call(std::vector<std::string> arguments) const {
        return call(std::move(arguments), timeouts_.call);
    }

    std::string run() {
        const auto listing = call({"reverse", "--list"});
        if (listing.status != 0) return "USB setup failed: " + listing.output;
        std::array<bool, UsbSetup::kPorts.size()> exact{};
        for (std::size_t i = 0; i < UsbSetup::kPorts.size(); ++i) {
            const auto status = UsbSetup::reverseMappingStatus(listing.output, UsbSetup::kPorts[i]);
            if (status.conflicting) return kConflict;
            exact[i] = status.exact;
        }
        for (std::size_t i = 0; i < UsbSetup::kPorts.size(); ++i) {
            if (exact[i]) continue;
            const auto token = portToken(UsbSetup::kPorts[i]);
            if (call({"reverse", token, token}).status != 0) {
                removeAdded();
                return UsbSetup::kPorts[i] == UsbSetup::kReceiverPort ? kConnectionFailed : kNotConfigured;
            }
            added_[i] = true;
        }
        const auto check = call({"reverse", "--list"});
        bool verified = check.status == 0;
        for (int port : UsbSetup::kPorts) verified = verified && UsbSetup::reverseMappingStatus(check.output, port).exact;
        if (!verified) {
            removeAdded();
            return kNotVerified;
        }
        const auto chosen = UsbSetup::usbReceiver(adb_, serial_, timeouts_);
        const auto start = call({"shell", "am", "start", "--activity-clear-top", "--activity-single-top", "-n",
                                 chosen.component, "--es", "veltraneHost", "127.0.0.1", "--ei", "veltranePort",
                                 std::to_string(UsbSetup::kReceiverPort)},
                                timeouts_.start);
        const auto pid = call({"shell", "pidof", chosen.package});
        if (start.status == 0 && start.output.find("Error:") == std::string::npos && pid.status == 0 &&
            !pid.output.empty())
            return "USB setup launched the " + chosen.label + " at 127.0.0.1; confirm the tablet stream.";
        removeAdded();
        return kNotLaunched;
    }

private:
    // Newest first; what existed before the run is never touched, and the
    // removals' own results change nothing.
    void removeAdded() {
        for (std::size_t i = UsbSetup::kPorts.size(); i-- > 0;)
            if (added_[i]) call({"reverse", "--remove", portToken(UsbSetup::kPorts[i])});
    }

    const std::string& adb_;
    std::string serial_;
    UsbSetup::Timeouts timeouts_;
    std::array<bool, UsbSetup::kPorts.size()> added_{};
};

// The port field's text as a whole integer: an optional sign, then digits.
bool isPort(std::string_view text, int port) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        if (text.front() == '-') return false;  // no negative number is a port
        text.remove_prefix(1);
    }
    if (text.empty()) return false;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = std::min(value * 10 + (c - '0'), 1'000'000L);
    }
    return value == port;
}

}  // namespace

UsbSetup::Click UsbSetup::checkClick(bool senderRunning, std::string_view portText) {
    if (!senderRunning || !isPort(portText, kStreamPort))
        return {std::nullopt, l10n::L("Start streaming on port 5901 before connecting USB.")};
    auto adb = adbURL();
    if (!adb) return {std::nullopt, l10n::L("ADB was not found. Install Android platform-tools first.")};
    return {std::move(adb), l10n::L("Connecting the tablet over USB…")};
}

std::optional<std::string> UsbSetup::adbURL() {
    if (const char* chosen = std::getenv(kAdbVariable); chosen && isExecutableFile(chosen)) return std::string(chosen);
    for (const char* place : {"/opt/homebrew/bin/adb", "/usr/local/bin/adb"})
        if (isExecutableFile(place)) return std::string(place);
    const char* path = std::getenv("PATH");
    for (auto folder : splitOn(path ? path : "", ":")) {
        const auto candidate = std::filesystem::path(folder) / "adb";
        if (candidate.is_absolute() && isExecutableFile(candidate)) return candidate.string();
    }
    return std::nullopt;
}

std::optional<std::string> UsbSetup::authorizedDeviceSerialIn(std::string_view devicesOutput) {
    std::optional<std::string> serial;
    int count = 0;
    for (auto line : splitOn(devicesOutput, "\n")) {
        const auto fields = splitOn(line, kFieldSpace);
        if (fields.size() >= 2 && fields[1] == "device") {
            serial = std::string(fields[0]);
            ++count;
        }
    }
    if (count != 1) return std::nullopt;
    return serial;
}

std::optional<std::string> UsbSetup::authorizedDeviceSerial(const std::string& adb, const Timeouts& timeouts) {
    const auto devices = process::runExecutable(adb, {"devices"}, timeouts.call);
    if (devices.status != 0) return std::nullopt;
    return authorizedDeviceSerialIn(devices.output);
}

ReverseMappingStatus UsbSetup::reverseMappingStatus(std::string_view output, int port) {
    const auto token = portToken(port);
    ReverseMappingStatus status;
    for (auto line : splitOn(output, "\n")) {
        int count = 0;
        for (auto field : splitOn(line, kFieldSpace))
            if (field == token) ++count;
        if (count >= 2) status.exact = true;
        if (count == 1) status.conflicting = true;
    }
    return status;
}

UsbReceiver UsbSetup::usbReceiver(const std::string& adb, const std::string& serial, const Timeouts& timeouts) {
    const bool verificationFirst = isBoolTrue("VeltraneLicensedMusicContent");
    std::vector<UsbReceiver> rows{
        receiver(verificationFirst ? kPackageVerification : kPackageApp, kActivityConnect, "Veltrane"),
        receiver(verificationFirst ? kPackageApp : kPackageVerification, kActivityConnect, "Veltrane")};
    if (isBoolTrue("VeltraneTiledHEVC"))
        rows.push_back(receiver("com.marlowfen.app.nativehidpilanlive", kActivityMain,
                                l10n::L("Veltrane Native HiDPI LAN Live")));
    if (isBoolTrue("VeltraneHEVC"))
        rows.push_back(receiver("com.marlowfen.app.hidpilanlive", kActivityMain, "HiDPI LAN Live receiver"));
    if (isBoolTrue("VeltraneRetinaV2"))
        rows.push_back(receiver("com.marlowfen.app.retinav2", kActivityMain, "Retina V2 receiver"));
    rows.push_back(receiver("com.marlowfen.app.latencytest", kActivityMain, "latency test receiver"));
    Run ask(adb, serial, timeouts);
    for (auto& row : rows) {
        const auto installed = ask.call({"shell", "pm", "path", row.package});
        if (installed.status == 0 && installed.output.find("package:") != std::string::npos) return std::move(row);
    }
    return receiver(kPackageApp, kActivityMain, "production receiver");
}

std::string UsbSetup::connect(const std::string& adb, const Timeouts& timeouts) {
    const auto serial = authorizedDeviceSerial(adb, timeouts);
    if (!serial) return kNoDevice;
    return Run(adb, *serial, timeouts).run();
}

}  // namespace veltrane::app
