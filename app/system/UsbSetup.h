#pragma once
// Moving a tablet that streams over the network to a USB cable through the
// Android debug bridge: find the one authorised device, map the tablet's
// stream and connection ports back to this computer, start the receiver app
// pointed at 127.0.0.1 and check that it runs. A failed step removes exactly
// the mappings this run added. Every adb call blocks, so all of this runs off
// the main thread; the window only shows the message it ends with.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::dispatch {
class ConcurrentQueue;
}

namespace veltrane::app {

struct UsbReceiver {
    std::string package;
    std::string component;  // what the start command gives after "-n"
    std::string label;      // names the receiver in the success message
    bool operator==(const UsbReceiver&) const = default;
};

struct ReverseMappingStatus {
    bool exact = false;        // some line maps the port to the same port
    bool conflicting = false;  // some line maps it to or from another port
    bool operator==(const ReverseMappingStatus&) const = default;
};

// A device that stops answering must not keep the button disabled for good:
// each adb call is ended after its time-out and counts as that step's failure.
struct UsbTimeouts {
    std::chrono::milliseconds call{std::chrono::seconds(20)};
    std::chrono::milliseconds start{std::chrono::seconds(30)};  // the receiver's start
};

class UsbSetup {
public:
    // Names the adb program to use, before any place is searched (tests).
    static constexpr const char* kAdbVariable = "VELTRANE_ADB";
    static constexpr int kStreamPort = 5901;
    static constexpr int kReceiverPort = 8742;
    // Mapped in this order, removed in the reverse one.
    static constexpr std::array<int, 3> kPorts{5901, 5902, 8742};

    using Timeouts = UsbTimeouts;

    // The click's checks, on the main thread: the message to show and stop
    // with (through L), or the adb program to run the setup with.
    struct Click {
        std::optional<std::string> adb;
        std::string message;
    };
    static Click checkClick(bool senderRunning, std::string_view portText);

    // $VELTRANE_ADB, "/opt/homebrew/bin/adb", "/usr/local/bin/adb", then the
    // PATH: the first that is an executable file.
    static std::optional<std::string> adbURL();

    // The serial of the one device in state "device" in the output of
    // "adb devices"; none when there are zero or several.
    static std::optional<std::string> authorizedDeviceSerialIn(std::string_view devicesOutput);
    static std::optional<std::string> authorizedDeviceSerial(const std::string& adb, const Timeouts& timeouts = {});

    // How "adb reverse --list" output maps `port`.
    static ReverseMappingStatus reverseMappingStatus(std::string_view output, int port);

    // The first receiver of the table that is installed (the last row, not
    // asked about, when none is).
    static UsbReceiver usbReceiver(const std::string& adb, const std::string& serial, const Timeouts& timeouts = {});

    // The whole setup; answers the message the window shows, unchanged.
    static std::string connect(const std::string& adb, const Timeouts& timeouts = {});
    // `connect` on `queue`, then on the main queue `finish` with its
    // message, only while `listener` lives (a window that went drops the
    // answer). The work holds the queue, so whoever started it may go
    // meanwhile without waiting for adb.
    static void connectInBackground(std::shared_ptr<dispatch::ConcurrentQueue> queue, std::string adb,
                                    std::weak_ptr<const void> listener, std::function<void(const std::string&)> finish,
                                    const Timeouts& timeouts = {});
};

}  // namespace veltrane::app
