#pragma once
// What the application makes of the streaming sender's output, without a
// toolkit: bytes decoded across reads, complete lines assembled, the
// TABLET_DISPLAY_* command lines turned into actions on the targets of the
// features that own their words, the bounded log with the command lines
// taken out, the connection summary read from it, and the status and
// pen-mode words. The application's parts (or a test) are the targets.
// One processor per application; used on one thread (the main thread).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::app {

// An incomplete line longer than this is dropped (its text is still logged),
// and so is the rest of it up to its line feed: a sender that never ends its
// line cannot grow the pending buffer without bound, and an over-long line
// never acts, however it was cut into reads.
inline constexpr std::size_t kPendingLineLimit = 64 * 1024;
// The log is cut to its last kLogKeptCharacters once it holds more than
// kLogTrimThreshold characters (code points).
inline constexpr std::size_t kLogTrimThreshold = 120'000;
inline constexpr std::size_t kLogKeptCharacters = 100'000;

// Decodes a pipe's reads as UTF-8 statefully: a character split across two
// reads arrives whole with the second, invalid bytes become U+FFFD.
class SenderTextDecoder {
public:
    std::string decode(std::string_view bytes);
    // What is left at the end of the stream (a cut character as U+FFFD).
    std::string finish();

private:
    std::string tail_;
};

// "+12", "-3", "7": an optional sign and one or more ASCII digits, nothing
// else, within a signed 64-bit integer.
std::optional<std::int64_t> parseInteger(std::string_view text);

// The nine command-line forms removed from the log, one after the other over
// the whole text; each goes only together with its line feed.
std::string withoutCommandLines(std::string_view text);

// The part of a "Local network:" or "USB cable:" line after its last
// "connect to " (the whole line without one), trimmed of spaces and tabs.
std::string connectionValue(std::string_view line);

enum class AnnotationMode { whiteboard, pdf };
enum class TabletStatus { connected, captureActive, disconnected };

// The three lines the connection rows are read from, the last of each kind in
// the log.
struct ConnectionSummary {
    bool ready = false;  // a line begins with "VELTRANE_STREAM_READY"
    std::optional<std::string> networkLine;
    std::optional<std::string> usbLine;
    friend bool operator==(const ConnectionSummary&, const ConnectionSummary&) = default;
};

// Where the sender's lines act, one target per feature that owns the words:
// the processor keeps the assembly, the log and the rules' order.

// The virtual display and the resolution choice.
class SenderDisplayTarget {
public:
    virtual ~SenderDisplayTarget() = default;
    virtual void applyResolutionMarker(std::string_view line) = 0;
    virtual void setVirtualDisplayMode(std::int64_t width, std::int64_t height, std::int64_t scale) = 0;
    // Written to the virtual-display helper when it is ready and listening.
    virtual void orientVirtualDisplay(bool portrait) = 0;
};

// The annotation workspace. The pen setters store the pen state and pass it
// on to the workspace when it exists.
class SenderAnnotationTarget {
public:
    virtual ~SenderAnnotationTarget() = default;
    virtual bool annotationWorkspaceExists() = 0;
    virtual void openAnnotationWorkspaceWithoutSender() = 0;
    virtual void applyRemoteZoom(std::int64_t thousandths) = 0;
    virtual void applyRemotePan(std::int64_t dx, std::int64_t dy) = 0;
    virtual void setAnnotationMode(AnnotationMode mode) = 0;
    virtual bool annotationPDFHasDocument() = 0;
    virtual void openPDFWithoutSender() = 0;
    virtual void importImage(const std::filesystem::path& file) = 0;
    virtual void setPenColor(int rgb) = 0;
    virtual void setPenWidth(double points) = 0;
    virtual void setPenTool(int tool) = 0;
    virtual void setEraserEnabled(bool enabled) = 0;
    virtual void setInkEnabled(bool enabled) = 0;
};

// The sender run as the window shows it: the log and what is read from it.
class SenderRunTarget {
public:
    virtual ~SenderRunTarget() = default;
    virtual void logAppended(std::string_view text) = 0;
    // The log was cut: this is its whole text now.
    virtual void logReplaced(std::string_view text) = 0;
    virtual void updateConnectionSummary(const ConnectionSummary& summary) = 0;
    virtual void tabletStatusChanged(TabletStatus status) = 0;
};

class SenderLineProcessor {
public:
    SenderLineProcessor(SenderDisplayTarget& display, SenderAnnotationTarget& annotation, SenderRunTarget& run)
        : display_(display), annotation_(annotation), run_(run) {}

    // One piece of text as it arrived (valid UTF-8): lines assembled and
    // acted on, the piece logged less its command lines, the summary
    // refreshed, status and pen-mode words applied.
    void appendLog(std::string_view text);
    // Empties the log (a new sender run); the pending line stays.
    void clearLog();

    std::string_view logText() const { return std::string_view(log_).substr(logStart_); }
    std::size_t logCharacters() const { return logCharacters_; }
    std::size_t pendingSize() const { return pending_.size(); }

private:
    void assembleLines(std::string_view text);
    void actOnCompletePart(std::string_view complete);
    void actOnLine(std::string_view line);
    void appendToLog(std::string_view shown);
    void scanLogLines(std::size_t from);
    ConnectionSummary summary() const;

    SenderDisplayTarget& display_;
    SenderAnnotationTarget& annotation_;
    SenderRunTarget& run_;
    std::string pending_;            // the zoom marker buffer: text after the last line end
    bool droppingLongLine_ = false;  // the pending line went over the limit
    std::string log_;                // the log is its text from logStart_ on
    std::size_t logStart_ = 0;
    std::size_t logCharacters_ = 0;
    // Offsets in log_ (not from logStart_) of the last line starting with each summary prefix, and
    // of the log's last (possibly growing) line, from where the next append
    // is scanned.
    std::optional<std::size_t> readyAt_, networkAt_, usbAt_;
    std::size_t lastLineStart_ = 0;
};

}  // namespace veltrane::app
