#pragma once
// What a running tap has changed on the server, kept in a file of its own so
// that the next helper can undo the work of one that was killed: which server,
// which owner process (id and start time, as a pid may be reused), the null
// sink it loaded, and the sink each moved stream played on before its move.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace veltrane::audio {

// The owner a module of ours names in its argument (sink or stream properties).
struct TapOwner {
    pid_t pid = 0;
    std::optional<std::uint64_t> startTime;
};

struct TapRecord {
    static constexpr std::string_view kHeader = "veltrane-brennick-routes 1";
    static constexpr std::size_t kMaxBytes = 1 << 20;
    static constexpr std::size_t kMaxStreams = 4096;
    static constexpr std::size_t kMaxNameBytes = 256;

    pid_t owner = 0;
    std::uint64_t ownerStart = 0;  // 0: unknown, the pid alone names the owner
    std::uint32_t server = 0;      // the server instance's cookie
    std::string sink;              // the session's null sink
    // Sink input -> the sink it played on before; empty when that is unknown.
    std::map<std::uint32_t, std::string> streams;

    bool operator==(const TapRecord&) const = default;

    // A sink name that a record can carry: printable ASCII without spaces,
    // at most kMaxNameBytes. Other names are recorded as unknown.
    static bool recordableName(std::string_view name);
    std::string format() const;
    // Strict: every line as format() writes it, ending with "end"; `why` says
    // what is wrong otherwise.
    static std::optional<TapRecord> parse(std::string_view text, std::string& why);
};

// The owner that property values name: a pid, and a start time unless
// `startTime` is empty. None when the pid is not a strict decimal pid.
std::optional<TapOwner> tapOwnerOf(std::string_view pid, std::string_view startTime);

// "<key>=<digits>" for the owner keys in a module argument, each key starting
// the argument or following a space or a quote.
std::optional<TapOwner> tapOwnerNamedIn(std::string_view argument, std::string_view pidKey,
                                        std::string_view startKey);

// Whether the owner still runs: its pid is a live process (not a zombie) that
// started at `startTime` when that is known.
bool tapOwnerRuns(pid_t pid, std::optional<std::uint64_t> startTime);

// The folder of records, one "<pid>.routes" per running session.
class TapRecordFolder {
public:
    // $XDG_RUNTIME_DIR/veltrane-brennick, or /tmp/veltrane-brennick-<uid>
    // without a runtime folder.
    static std::filesystem::path defaultPath();

    explicit TapRecordFolder(std::filesystem::path path) : path_(std::move(path)) {}
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path fileOf(pid_t owner) const;

    // Replaces the owner's record at once (a reader sees the old or the new one).
    std::error_code write(const TapRecord& record) const;
    void remove(pid_t owner) const;

    struct Entry {
        std::filesystem::path file;
        std::optional<TapRecord> record;
        std::string why;  // when there is no record
    };
    // Every "<pid>.routes" but the caller's own; temporary files of writers
    // that are gone are removed on the way.
    std::vector<Entry> read() const;

private:
    std::filesystem::path path_;
};

}  // namespace veltrane::audio
