#pragma once
// The Control Deck panel's decisions without a toolkit: the options the
// application runs the deck with, the code and status texts, and the
// mapping between the settings and the dialog's six boxes.

#include <array>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ControlDeckCore/runtime/ControlDeck.h"

namespace veltrane::app::deckpanel {

// Two groups of three em dashes: the code before one is issued.
inline constexpr const char* kNoCode = "— — —  — — —";
inline constexpr std::uint16_t kDeckPort = 8742;
inline constexpr std::uint16_t kMirroringPort = 5901;
inline constexpr const char* kLoopbackHost = "127.0.0.1";

// What the options are built from, read from the process by ofThisProcess.
struct DeckEnvironment {
    static constexpr const char* kPortVariable = "VELTRANE_DECK_PORT";
    static constexpr const char* kFakeAdaptersVariable = "VELTRANE_FAKE_ADAPTERS";
    static constexpr const char* kLoopbackOnlyVariable = "VELTRANE_DECK_LOOPBACK_ONLY";

    std::optional<std::string> port;
    std::optional<std::string> fakeAdapters;
    std::optional<std::string> loopbackOnly;
    std::optional<std::filesystem::path> applicationSupport;
    std::filesystem::path resources;
    std::optional<std::string> hostName;

    static DeckEnvironment ofThisProcess();
};

struct DeckLaunchOptions {
    deck::RuntimeOptions options;
    // A test setting that was set but not understood, for the log.
    std::vector<std::string> problems;
};

// Port 8742 on all interfaces with the host adapters, the data under
// "Veltrane/Control Deck" of the application support folder and the
// dashboard in the resources. The test settings may choose another port
// (never 8741, which the runtime reads as "keep the stored port"), the Fake
// adapters and loopback only.
DeckLaunchOptions deckOptions(const DeckEnvironment& environment);

// "123456" → "123 456"; a code of another length is shown as it is.
std::string shownCode(std::string_view offerCode);
// The host of the first dashboard URL that is not the loopback one.
std::string pairingHost(const std::vector<std::string>& dashboardURLs);
std::string pairingStatus(const std::vector<std::string>& dashboardURLs);
std::string startFailureStatus(std::string_view errorText);
// The DeckError's message, else what() of another exception.
std::string errorText(const std::exception& error);

// The settings dialog's boxes in their order.
struct FeatureBox {
    const char* title;  // the L key
    bool deck::DeckSettings::*flag;
};
extern const std::array<FeatureBox, 6> kFeatureBoxes;
std::array<bool, 6> boxesFor(const deck::DeckSettings& settings);
// `current` with the six flags from the boxes; clipboard history stays on
// only while clipboard sharing is on too.
deck::DeckSettings settingsFromBoxes(deck::DeckSettings current, const std::array<bool, 6>& boxes);

}  // namespace veltrane::app::deckpanel
