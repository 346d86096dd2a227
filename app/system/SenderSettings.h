#pragma once
// What the streaming sender is started with, without a toolkit: the port
// field's readings, the values taken from the pop-up titles, the command line
// and the entries set over the application's environment; and the display
// listing the sender prints, parsed and turned into the chooser's content.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::app {

inline constexpr int kDefaultSenderPort = 5901;

// The port the Control Deck runtime is told: the field as an integer (5901
// when empty or not one), clamped to 0...65535.
int portForRuntime(std::string_view portText);
// The port a start accepts: an integer from 1 to 65535, no default.
std::optional<int> portForStart(std::string_view portText);
// The frame rate of an fps item title ("60").
std::optional<int> framesPerSecondFromTitle(std::string_view title);
// The quality of a quality item title: its first space-separated token
// ("8 — Low bandwidth" gives 8; an empty or all-space title gives 5).
std::optional<int> qualityFromTitle(std::string_view title);

struct SenderStreamSettings {
    int displayNumber = 0;
    int port = kDefaultSenderPort;
    int framesPerSecond = 60;
    int shortEdge = 1080;
    int quality = 2;
    // The stream-profile flags of the application's property file.
    bool lanProfileOptimized = false;
    bool retinaV2 = false;
    bool hevc = false;
    bool tiledHEVC = false;
    std::filesystem::path grantsFile{};
    pid_t parentPid = 0;
};

// The streaming run's arguments, in the order the sender reads them.
std::vector<std::string> senderArguments(const SenderStreamSettings& settings);

// Where the sender and its helpers lie, and the managed display when the run
// streams it.
struct SenderEnvironmentInputs {
    std::filesystem::path resourceDirectory{};
    std::optional<std::filesystem::path> importDirectory{};  // the private folder for tablet photos
    std::optional<int> streamedDisplay{};                    // none for the listing run
    std::optional<int> managedDisplayNumber{};
    std::optional<std::uint32_t> managedDisplayID{};
};

inline constexpr const char* kSenderExecutableName = "VeltraneSender";

// The entries set over the application's own environment, in order.
std::vector<std::pair<std::string, std::string>> senderEnvironmentEntries(const SenderEnvironmentInputs& inputs);

// One display the sender can capture: its number and "N: name".
struct DisplayEntry {
    int number = 0;
    std::string name;
    friend bool operator==(const DisplayEntry&, const DisplayEntry&) = default;
};

// The "number:name" lines of a listing run, in order, duplicates kept; other
// lines (and numbers outside int) are skipped.
std::vector<DisplayEntry> parseDisplays(std::string_view output);

// What a finished listing does to the window and the waiting start.
struct ListingOutcome {
    enum class Message { oneDisplay, lastDisplaySelected, managedDisplayReady, listingFailed, noDisplays };
    std::vector<int> numbers;
    std::optional<int> managedDisplayNumber;
    int selectedIndex = -1;  // none when nothing was listed
    Message message = Message::noDisplays;
    bool startSender = false;  // resume the start that waited
    bool appendOutputToLog = false;
};

struct ListingContext {
    bool virtualDisplayReady = false;
    bool startWasPending = false;
    // The managed display cannot be made here (no helper, or it failed): a
    // waiting start goes on with the listed display instead of waiting for good.
    bool virtualDisplayUnavailable = false;
};

ListingOutcome listingOutcome(const std::vector<DisplayEntry>& entries, int status, const ListingContext& context);

}  // namespace veltrane::app
