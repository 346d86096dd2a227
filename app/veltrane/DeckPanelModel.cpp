/*
 * Turns the process environment into the deck's launch options, and the runtime's codes, URLs and
 * errors into shown text. It also maps `DeckSettings` to and from the six dialog boxes through the
 * member pointers in `kFeatureBoxes`. Every function here is pure apart from the environment and
 * folder reads in `ofThisProcess`.
 */
#include "app/veltrane/DeckPanelModel.h"

#include <cstdlib>

#include "l10n/Localizer.h"
#include "platform/fs/UserDirectories.h"
#include "platform/system/HostName.h"

namespace veltrane::app::deckpanel {

namespace {

// An unset variable gives none, while one set to an empty value gives "", so the two cases stay
// distinct.
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace

// The three test variables are read as raw strings; their meaning is decided in `deckOptions`.
DeckEnvironment DeckEnvironment::ofThisProcess() {
    return {variable(kPortVariable),           variable(kFakeAdaptersVariable),   variable(kLoopbackOnlyVariable),
            fs::applicationSupportDirectory(), l10n::defaultResourcesDirectory(), sys::localizedHostName()};
}

DeckLaunchOptions deckOptions(const DeckEnvironment& environment) {
    DeckLaunchOptions launch;
    deck::RuntimeOptions& options = launch.options;
    options.port = kDeckPort;
    if (environment.port) {
        const auto port = deck::RuntimeOptions::parsePort(*environment.port);
        // Only a parsable port other than 0 and `kDefaultPort` replaces 8742. For example, "9000"
        // is used, while "0", "abc" or `kDefaultPort` each log a problem and keep 8742.
        if (port && *port != 0 && *port != deck::RuntimeOptions::kDefaultPort)
            options.port = *port;
        else
            launch.problems.push_back(std::string(DeckEnvironment::kPortVariable) + "=" + *environment.port +
                                      " is not a port other than 0 and " +
                                      std::to_string(deck::RuntimeOptions::kDefaultPort) + "; using " +
                                      std::to_string(kDeckPort));
    }
    // Only the exact text "1" turns a switch on. An unset variable, "true" or "yes" leave it off.
    options.useFakeAdapters = environment.fakeAdapters == "1";
    options.bindLoopbackOnly = environment.loopbackOnly == "1";
    // Without a home folder the data stays beside the current folder rather
    // than in the filesystem root.
    options.dataDirectory =
        environment.applicationSupport.value_or(std::filesystem::path(".")) / "Veltrane" / "Control Deck";
    options.staticDirectory = environment.resources / "Dashboard";
    // Pairing is never approved automatically here, so each request reaches the panel's approve
    // dialog.
    options.autoApprovePairing = false;
    // A missing or empty host name falls back to the runtime's default device name.
    options.deviceName = environment.hostName && !environment.hostName->empty()
                             ? *environment.hostName
                             : std::string(deck::RuntimeOptions::kFallbackDeviceName);
    return launch;
}

std::string shownCode(std::string_view offerCode) {
    // The length is counted in bytes. For example, "12345" is returned unchanged.
    if (offerCode.size() != 6) return std::string(offerCode);
    return std::string(offerCode.substr(0, 3)) + " " + std::string(offerCode.substr(3));
}

std::string pairingHost(const std::vector<std::string>& dashboardURLs) {
    for (const std::string& url : dashboardURLs) {
        const std::size_t start = url.find("://");
        if (start == std::string::npos) continue;
        const std::size_t hostStart = start + 3;
        const std::size_t hostEnd = url.find_first_of(":/", hostStart);
        const std::string host =
            url.substr(hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart);
        if (host == kLoopbackHost) continue;
        return host.empty() ? kLoopbackHost : host;
    }
    return kLoopbackHost;
}

std::string pairingStatus(const std::vector<std::string>& dashboardURLs) {
    return l10n::L("Pair once for both modes • Approve on this Mac") + " • " + pairingHost(dashboardURLs);
}

// The translated sentence and the error text go on two lines of the status.
std::string startFailureStatus(std::string_view errorText) {
    return l10n::L("Could not start Veltrane connection. Try New code again.") + "\n" + std::string(errorText);
}

std::string errorText(const std::exception& error) {
    // A `DeckError` supplies its own message instead of `what()`.
    if (const auto* deckError = dynamic_cast<const deck::DeckError*>(&error)) return deckError->message();
    return error.what();
}

// This order defines the indices used by the dialog and by `settingsFromBoxes`: 1 is clipboard
// sharing and 2 is clipboard history.
const std::array<FeatureBox, 6> kFeatureBoxes = {{
    {"Media controls", &deck::DeckSettings::mediaEnabled},
    {"Share clipboard", &deck::DeckSettings::clipboardEnabled},
    {"Share clipboard history", &deck::DeckSettings::clipboardHistoryEnabled},
    {"Screenshots", &deck::DeckSettings::screenshotsEnabled},
    {"File transfer", &deck::DeckSettings::fileTransferEnabled},
    {"System statistics", &deck::DeckSettings::systemStatsEnabled},
}};

std::array<bool, 6> boxesFor(const deck::DeckSettings& settings) {
    std::array<bool, 6> boxes{};
    for (std::size_t i = 0; i < kFeatureBoxes.size(); ++i) boxes[i] = settings.*kFeatureBoxes[i].flag;
    return boxes;
}

deck::DeckSettings settingsFromBoxes(deck::DeckSettings current, const std::array<bool, 6>& boxes) {
    for (std::size_t i = 0; i < kFeatureBoxes.size(); ++i) current.*kFeatureBoxes[i].flag = boxes[i];
    // For example, clipboard off with history on stores history as off. Its box then shows
    // unchecked the next time the dialog opens.
    current.clipboardHistoryEnabled = boxes[1] && boxes[2];
    return current;
}

}  // namespace veltrane::app::deckpanel
