#pragma once
// The application's settings file on disk, without a toolkit: its failures
// said on "veltrane: " lines in the host's words for its data files (a
// failed save once per file and reason, and once more when it saves again),
// a file that is no settings text moved aside at start, and why a save into
// its place fails.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

namespace veltrane::app {

class SettingsFileLog {
public:
    // Takes each message without the "veltrane: " prefix.
    using Sink = std::function<void(const std::string&)>;
    explicit SettingsFileLog(Sink sink) : sink_(std::move(sink)) {}

    // A save of `file` failed for `reason`; the change lasts until the
    // application quits.
    void saveFailed(const std::string& file, const std::string& reason);
    // A save of `file` succeeded.
    void saved(const std::string& file);
    void said(const std::string& message) { sink_(message); }

private:
    Sink sink_;
    std::map<std::string, std::string> failing_;  // file -> the reason last said
};

// Whether `bytes` can be settings text: UTF-8 without NUL or other control
// characters than tab, carriage return and line feed. Random bytes and a
// file of zeros are not.
bool isSettingsText(std::string_view bytes);

// "<name>.damaged-<UTC time>" (the host's form for its data files), with
// "-<attempt>" from the second attempt on.
std::string damagedSettingsName(const std::string& name, std::chrono::system_clock::time_point at, int attempt);

enum class SettingsFileState {
    missing,     // nothing there: the defaults
    text,        // settings text, for the reader to read
    folder,      // something else in its place, said and left there
    unreadable,  // said and left there; the defaults
    movedAside,  // no settings text: moved aside and said; the defaults
};

// Looks at the settings file before it is read.
SettingsFileState checkSettingsFile(const std::filesystem::path& file, SettingsFileLog& log);

// Moves a damaged settings file aside under damagedSettingsName and says so
// in one line; `what` says what is wrong ("is damaged"). False, also said,
// when it could not be moved.
bool moveSettingsAside(const std::filesystem::path& file, const std::string& what, SettingsFileLog& log);

// Why a whole-file save of `file` cannot be made, for a reader that does not
// tell: the folder made and a probe file written and flushed beside it (then
// removed). None when the probe could be written.
std::error_code settingsWriteProblem(const std::filesystem::path& file);

}  // namespace veltrane::app
