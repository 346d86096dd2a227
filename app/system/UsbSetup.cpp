/*
 * Moves a streaming tablet onto USB through adb. checkClick vets the click on the main thread and
 * finds adb; connectInBackground runs connect on a background queue and posts its message to the
 * main queue. connect takes the one authorised device's serial, then a UsbSetupRun adds the
 * missing reverse mappings for kPorts, lists them again to verify, launches the receiver
 * usbReceiver picks and checks that its process runs. Each call in a run carries the device's
 * serial, and a failure after mappings were added removes just those before the message is
 * returned.
 */
#include "app/system/UsbSetup.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "l10n/Localizer.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/dispatch/ConcurrentQueue.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/process/Shell.h"

namespace veltrane::app {

namespace {

constexpr const char* kUsbActivityConnect = "com.example.quillmarsh.ConnectActivity";
constexpr const char* kUsbActivityMain = "com.example.quillmarsh.MainActivity";
constexpr const char* kUsbPackageApp = "com.marlowfen.app";
constexpr const char* kUsbPackageVerification = "com.marlowfen.app.verification";

constexpr const char* kUsbNoDevice =
    "Connect exactly one authorized Android device, then use its existing LAN connection.";
constexpr const char* kUsbConflict =
    "USB setup stopped because an existing reverse mapping conflicts; keeping the LAN connection.";
constexpr const char* kUsbNotConfigured =
    "USB forwarding could not be configured; keeping the existing LAN connection.";
constexpr const char* kUsbConnectionFailed = "Veltrane connection forwarding failed.";
constexpr const char* kUsbNotVerified = "USB forwarding could not be verified; keeping the existing LAN connection.";
constexpr const char* kUsbNotLaunched =
    "Could not launch the tablet app over USB; keeping the existing LAN connection.";

// The error_code overload makes an unreadable path count as absent instead of throwing; X_OK also
// requires execute permission.
bool isExecutableAdb(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// Splits at any separator character and drops empty pieces, so "a::b" split at ":" gives "a" and
// "b"; with no separator left, end becomes the size and start passes it, ending the loop.
std::vector<std::string_view> splitAdbText(std::string_view text, std::string_view separators) {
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
constexpr std::string_view kAdbFieldSpace = " \t\r\v\f";

std::string adbPortToken(int port) { return "tcp:" + std::to_string(port); }

// A key with no value counts as false.
bool infoFlagTrue(const char* key) { return bundle::BundleInfo::boolean(key).value_or(false); }

UsbReceiver receiverRow(std::string package, const char* activity, std::string label) {
    std::string component = package + "/" + activity;
    return {std::move(package), std::move(component), std::move(label)};
}

// One setup run: the serial, its adb calls and the mappings it added.
class UsbSetupRun {
public:
    // adb_ is a reference to the caller's string, so the run must not outlive it; connect and
    // usbReceiver keep theirs within the call.
    UsbSetupRun(const std::string& adb, std::string serial, const UsbSetup::Timeouts& timeouts)
        : adb_(adb), serial_(std::move(serial)), timeouts_(timeouts) {}

    process::ExecutableResult call(std::vector<std::string> arguments, std::chrono::milliseconds timeout) const {
        // The -s serial prefix sends every call to the device chosen at the start.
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
            // Any port mapped to or from another port stops the setup before anything is added, so
            // nothing needs undoing.
            if (status.conflicting) return kUsbConflict;
            exact[i] = status.exact;
        }
        for (std::size_t i = 0; i < UsbSetup::kPorts.size(); ++i) {
            // Mappings that already exist are not marked in added_, so a later failure leaves them
            // in place.
            if (exact[i]) continue;
            const auto token = adbPortToken(UsbSetup::kPorts[i]);
            if (call({"reverse", token, token}).status != 0) {
                removeAdded();
                // A failure on the receiver port has its own message; the stream ports share one.
                return UsbSetup::kPorts[i] == UsbSetup::kReceiverPort ? kUsbConnectionFailed : kUsbNotConfigured;
            }
            added_[i] = true;
        }
        const auto check = call({"reverse", "--list"});
        bool verified = check.status == 0;
        // Every port must show as mapped to itself, not only the ones just added.
        for (int port : UsbSetup::kPorts)
            verified = verified && UsbSetup::reverseMappingStatus(check.output, port).exact;
        if (!verified) {
            removeAdded();
            return kUsbNotVerified;
        }
        const auto chosen = UsbSetup::usbReceiver(adb_, serial_, timeouts_);
        const auto start =
            call({"shell", "am", "start", "--activity-clear-top", "--activity-single-top", "-n", chosen.component,
                  "--es", "veltraneHost", "127.0.0.1", "--ei", "veltranePort", std::to_string(UsbSetup::kReceiverPort)},
                 timeouts_.start);
        const auto pid = call({"shell", "pidof", chosen.package});
        // A launch counts only when am exits with 0 and prints no "Error:", and pidof then finds a
        // process for the chosen package.
        if (start.status == 0 && start.output.find("Error:") == std::string::npos && pid.status == 0 &&
            !pid.output.empty())
            return "USB setup launched the " + chosen.label + " at 127.0.0.1; confirm the tablet stream.";
        removeAdded();
        return kUsbNotLaunched;
    }

private:
    // Newest first; what existed before the run is never touched, and the
    // removals' own results change nothing.
    void removeAdded() {
        // Counts i down from the size, so mappings are removed newest first.
        for (std::size_t i = UsbSetup::kPorts.size(); i-- > 0;)
            if (added_[i]) call({"reverse", "--remove", adbPortToken(UsbSetup::kPorts[i])});
    }

    const std::string& adb_;
    std::string serial_;
    UsbSetup::Timeouts timeouts_;
    std::array<bool, UsbSetup::kPorts.size()> added_{};
};

// The port field's text as a whole integer: an optional sign, then digits.
bool isStreamPortText(std::string_view text, int port) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        if (text.front() == '-') return false;  // no negative number is a port
        text.remove_prefix(1);
    }
    if (text.empty()) return false;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        // The cap keeps a long run of digits from overflowing long and lies above every port, so a
        // capped value never matches; "+05901" matches 5901, while "" and "+" do not.
        value = std::min(value * 10 + (c - '0'), 1'000'000L);
    }
    return value == port;
}

}  // namespace

UsbSetup::Click UsbSetup::checkClick(bool senderRunning, std::string_view portText) {
    if (!senderRunning || !isStreamPortText(portText, kStreamPort))
        return {std::nullopt, l10n::L("Start streaming on port 5901 before connecting USB.")};
    auto adb = adbURL();
    if (!adb) return {std::nullopt, l10n::L("ADB was not found. Install Android platform-tools first.")};
    return {std::move(adb), l10n::L("Connecting the tablet over USB…")};
}

std::optional<std::string> UsbSetup::adbURL() {
    // The variable wins only when it names an executable file; otherwise the search goes on.
    if (const char* chosen = std::getenv(kAdbVariable); chosen && isExecutableAdb(chosen)) return std::string(chosen);
    for (const char* place : {"/opt/homebrew/bin/adb", "/usr/local/bin/adb"})
        if (isExecutableAdb(place)) return std::string(place);
    const char* path = std::getenv("PATH");
    for (auto folder : splitAdbText(path ? path : "", ":")) {
        const auto candidate = std::filesystem::path(folder) / "adb";
        // Relative PATH entries are skipped, and an unset PATH is searched as empty, so nothing is
        // found there.
        if (candidate.is_absolute() && isExecutableAdb(candidate)) return candidate.string();
    }
    return std::nullopt;
}

std::optional<std::string> UsbSetup::authorizedDeviceSerialIn(std::string_view devicesOutput) {
    std::optional<std::string> serial;
    int count = 0;
    for (auto line : splitAdbText(devicesOutput, "\n")) {
        const auto fields = splitAdbText(line, kAdbFieldSpace);
        // Only lines whose second field is exactly "device" count; other states are passed over.
        if (fields.size() >= 2 && fields[1] == "device") {
            serial = std::string(fields[0]);
            ++count;
        }
    }
    // Two authorised devices give nothing, even though serial holds the last one seen.
    if (count != 1) return std::nullopt;
    return serial;
}

std::optional<std::string> UsbSetup::authorizedDeviceSerial(const std::string& adb, const Timeouts& timeouts) {
    const auto devices = process::runExecutable(adb, {"devices"}, timeouts.call);
    if (devices.status != 0) return std::nullopt;
    return authorizedDeviceSerialIn(devices.output);
}

ReverseMappingStatus UsbSetup::reverseMappingStatus(std::string_view output, int port) {
    const auto token = adbPortToken(port);
    ReverseMappingStatus status;
    for (auto line : splitAdbText(output, "\n")) {
        int count = 0;
        // Fields are compared whole, so tcp:5901 does not match tcp:59010.
        for (auto field : splitAdbText(line, kAdbFieldSpace))
            if (field == token) ++count;
        // Twice on one line means the port maps to itself; once means it pairs with another port.
        // Different lines can set both flags, and run checks conflicting first.
        if (count >= 2) status.exact = true;
        if (count == 1) status.conflicting = true;
    }
    return status;
}

UsbReceiver UsbSetup::usbReceiver(const std::string& adb, const std::string& serial, const Timeouts& timeouts) {
    // The flag only swaps which of the first two packages is asked about first.
    const bool verificationFirst = infoFlagTrue("VeltraneLicensedMusicContent");
    std::vector<UsbReceiver> rows{
        receiverRow(verificationFirst ? kUsbPackageVerification : kUsbPackageApp, kUsbActivityConnect, "Veltrane"),
        receiverRow(verificationFirst ? kUsbPackageApp : kUsbPackageVerification, kUsbActivityConnect, "Veltrane")};
    if (infoFlagTrue("VeltraneTiledHEVC"))
        rows.push_back(receiverRow("com.marlowfen.app.nativehidpilanlive", kUsbActivityMain,
                                   l10n::L("Veltrane Native HiDPI LAN Live")));
    if (infoFlagTrue("VeltraneHEVC"))
        rows.push_back(receiverRow("com.marlowfen.app.hidpilanlive", kUsbActivityMain, "HiDPI LAN Live receiver"));
    if (infoFlagTrue("VeltraneRetinaV2"))
        rows.push_back(receiverRow("com.marlowfen.app.retinav2", kUsbActivityMain, "Retina V2 receiver"));
    rows.push_back(receiverRow("com.marlowfen.app.latencytest", kUsbActivityMain, "latency test receiver"));
    UsbSetupRun ask(adb, serial, timeouts);
    for (auto& row : rows) {
        const auto installed = ask.call({"shell", "pm", "path", row.package});
        // A row is installed when pm path exits with 0 and prints "package:"; the first such row
        // in table order wins.
        if (installed.status == 0 && installed.output.find("package:") != std::string::npos) return std::move(row);
    }
    // The fallback row is not asked about.
    return receiverRow(kUsbPackageApp, kUsbActivityMain, "production receiver");
}

std::string UsbSetup::connect(const std::string& adb, const Timeouts& timeouts) {
    const auto serial = authorizedDeviceSerial(adb, timeouts);
    if (!serial) return kUsbNoDevice;
    return UsbSetupRun(adb, *serial, timeouts).run();
}

void UsbSetup::connectInBackground(std::shared_ptr<dispatch::ConcurrentQueue> queue, std::string adb,
                                   std::weak_ptr<const void> listener, std::function<void(const std::string&)> finish,
                                   const Timeouts& timeouts) {
    // The raw pointer is taken before queue is moved into the task, which then keeps the queue
    // alive until it finishes.
    auto* runOn = queue.get();
    runOn->async([queue = std::move(queue), adb = std::move(adb), listener = std::move(listener),
                  finish = std::move(finish), timeouts]() mutable {
        dispatch::MainQueue::shared().async(
            [listener = std::move(listener), finish = std::move(finish), message = connect(adb, timeouts)] {
                // An expired listener drops the message without calling finish.
                if (listener.lock()) finish(message);
            });
    });
}

}  // namespace veltrane::app
