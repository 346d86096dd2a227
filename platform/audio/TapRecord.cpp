/*
 * Reads and writes the session records that let a later helper undo a killed tap's changes.
 * format() writes a TapRecord as a header line, then owner, server and sink lines, one line per
 * stream and a closing "end"; parse() accepts only that exact shape, with every number checked by
 * recordNumber. TapRecordFolder keeps one "<pid>.routes" per owner and writes it whole. Its read()
 * lists other processes' records, deletes temporaries whose writer no longer runs, and refuses a
 * record whose owner line differs from its file name. tapOwnerNamedIn and tapOwnerOf take an owner
 * out of module arguments, and tapOwnerRuns checks it against the live process.
 */
#include "platform/audio/TapRecord.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/system/AtomicFile.h"
#include "platform/system/FileDescriptor.h"
#include "platform/system/PrivateFile.h"
#include "platform/system/ProcessStart.h"

namespace veltrane::audio {
namespace {

constexpr std::string_view kRecordSuffix = ".routes";

// Decimal digits as format() writes them: no sign, no leading zero.
template <class Number>
std::optional<Number> recordNumber(std::string_view text, Number max) {
    // A leading zero is refused so each number has a single spelling: "07" fails while "0" passes.
    // Twenty digits is the most a 64-bit value can need, so longer text is refused before any
    // arithmetic.
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // This checks, before multiplying, that value * 10 + digit still fits in 64 bits.
        // "18446744073709551615" passes, but "18446744073709551616" fails on its last digit
        // because 1844674407370955161 exceeds (UINT64_MAX - 6) / 10, which is 1844674407370955160.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    // The caller's `max` keeps the value inside Number, so the cast below cannot truncate; pid_t
    // is capped at INT_MAX and stream indexes at UINT32_MAX - 1.
    if (value > static_cast<std::uint64_t>(max)) return std::nullopt;
    return static_cast<Number>(value);
}

std::optional<pid_t> recordPID(std::string_view text) {
    auto pid = recordNumber<pid_t>(text, INT_MAX);
    // A pid of 0 is refused, so every record file, record and owner names a positive pid.
    if (!pid || *pid < 1) return std::nullopt;
    return pid;
}

// "<key> <rest>" -> rest, when the line starts with the key and a space.
std::optional<std::string_view> afterKey(std::string_view line, std::string_view key) {
    // The rest may be empty ("owner " gives ""), and the callers' number or name checks then
    // refuse it.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ' ')
        return std::nullopt;
    return line.substr(key.size() + 1);
}

// The owner of "<digits>.routes"; none for any other name.
std::optional<pid_t> recordFileOwner(std::string_view name) {
    // The name must be longer than the suffix, so ".routes" alone fails. The part before the
    // suffix goes through recordPID, so "0.routes" and "012.routes" name no owner.
    if (name.size() <= kRecordSuffix.size() || name.substr(name.size() - kRecordSuffix.size()) != kRecordSuffix)
        return std::nullopt;
    return recordPID(name.substr(0, name.size() - kRecordSuffix.size()));
}

// The writer of a record's temporary (a whole-file write's, of "<digits>.routes");
// none for any other name.
std::optional<pid_t> recordTemporaryWriter(std::string_view name) {
    const std::optional<sys::TemporaryName> temporary = sys::parseTemporaryName(name);
    // The temporary's target must itself be a record name, so temporaries of other files in the
    // folder are never touched.
    if (!temporary || !recordFileOwner(temporary->target)) return std::nullopt;
    return temporary->writer;
}

std::optional<std::string> readRecordFile(int directory, const std::string& name, std::string& why) {
    // With O_NOFOLLOW a symlink at the record's name fails to open. With O_NONBLOCK, opening a
    // FIFO placed there does not hang, and the S_ISREG check below then refuses it.
    sys::FileDescriptor file(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0) {
        why = std::string("it cannot be read: ") + std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        why = "it is not a regular file";
        return std::nullopt;
    }
    // Reading at most kMaxBytes + 1 bytes means an oversized file comes back one byte too long, so
    // parse() refuses it by length without the rest being read.
    std::string text(TapRecord::kMaxBytes + 1, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        ssize_t got = ::read(file.get(), text.data() + filled, text.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            why = std::string("it cannot be read: ") + std::strerror(errno);
            return std::nullopt;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    text.resize(filled);
    return text;
}

}  // namespace

// Only bytes from '!' to '~' pass. A space, a control character or any byte above 0x7E (so any
// UTF-8 name) makes the name unrecordable, which keeps each name one token on its line.
bool TapRecord::recordableName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameBytes) return false;
    for (char c : name)
        if (c <= ' ' || c > '~') return false;
    return true;
}

std::string TapRecord::format() const {
    std::string text(kHeader);
    text += "\nowner " + std::to_string(owner) + " " + std::to_string(ownerStart);
    text += "\nserver " + std::to_string(server);
    text += "\nsink " + sink;
    for (const auto& [input, home] : streams) {
        text += "\nstream " + std::to_string(input);
        // A home that cannot be recorded is left out, giving a bare "stream 17"; parse() reads
        // that back as an empty, unknown home.
        if (recordableName(home)) text += " " + home;
    }
    text += "\nend\n";
    return text;
}

std::optional<TapRecord> TapRecord::parse(std::string_view text, std::string& why) {
    if (text.size() > kMaxBytes) {
        why = "it is longer than " + std::to_string(kMaxBytes) + " bytes";
        return std::nullopt;
    }
    // Because the text ends with a line feed, find() below never returns npos and no empty last
    // piece appears: "a\nend\n" splits into "a" and "end".
    if (text.empty() || text.back() != '\n') {
        why = "it does not end with a line feed";
        return std::nullopt;
    }
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < text.size();) {
        auto end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    auto wrong = [&](std::size_t line, const std::string& what) {
        why = "line " + std::to_string(line + 1) + ": " + what;
        return std::nullopt;
    };
    if (lines[0] != kHeader) return wrong(0, "not a session record");
    const auto endsEarly = [&] {
        why = "it ends early (no \"end\" line)";
        return std::nullopt;
    };
    // The header, owner, server and sink lines must all be present before any stream line; the
    // loop below then requires the "end" line.
    if (lines.size() < 4) return endsEarly();
    TapRecord record;
    auto owner = afterKey(lines[1], "owner");
    // "owner 4321 98765" splits at its first space into pid "4321" and start "98765". A third
    // field leaves "98765 x" as the start, which recordNumber refuses for its non-digit.
    auto space = owner ? owner->find(' ') : std::string_view::npos;
    auto pid = owner && space != std::string_view::npos ? recordPID(owner->substr(0, space)) : std::nullopt;
    auto start = pid ? recordNumber<std::uint64_t>(owner->substr(space + 1), UINT64_MAX) : std::nullopt;
    if (!start) return wrong(1, "expected \"owner <pid> <start time>\"");
    record.owner = *pid;
    record.ownerStart = *start;
    auto serverText = afterKey(lines[2], "server");
    auto server = serverText ? recordNumber<std::uint32_t>(*serverText, UINT32_MAX) : std::nullopt;
    if (!server) return wrong(2, "expected \"server <cookie>\"");
    record.server = *server;
    auto sink = afterKey(lines[3], "sink");
    if (!sink || !recordableName(*sink)) return wrong(3, "expected \"sink <name>\"");
    record.sink = std::string(*sink);
    for (std::size_t i = 4;; ++i) {
        if (i == lines.size()) return endsEarly();
        if (lines[i] == "end") {
            // "end" must be the last line, so an extra blank line after it ("end\n\n") is refused
            // as text after the end.
            if (i + 1 != lines.size()) return wrong(i + 1, "text after the end");
            return record;
        }
        auto stream = afterKey(lines[i], "stream");
        if (!stream) return wrong(i, "expected \"stream <index> [<sink>]\" or \"end\"");
        auto gap = stream->find(' ');
        // When there is no space, `gap` is npos and the whole rest is the index. The cap leaves
        // out UINT32_MAX, PulseAudio's PA_INVALID_INDEX.
        auto index = recordNumber<std::uint32_t>(stream->substr(0, gap), UINT32_MAX - 1);
        if (!index) return wrong(i, "the stream index is not a number");
        // Strictly ascending order matches the order format() writes from the map, and it also
        // refuses duplicate indexes.
        if (!record.streams.empty() && *index <= record.streams.rbegin()->first)
            return wrong(i, "the streams are not in ascending order");
        // This runs before emplace, so at most kMaxStreams entries are kept.
        if (record.streams.size() == kMaxStreams)
            return wrong(i, "more than " + std::to_string(kMaxStreams) + " streams");
        std::string home;
        if (gap != std::string_view::npos) {
            // "stream 5 " with a trailing space gives an empty name, which recordableName refuses.
            if (!recordableName(stream->substr(gap + 1))) return wrong(i, "the sink name is not valid");
            home = std::string(stream->substr(gap + 1));
        }
        record.streams.emplace(*index, std::move(home));
    }
}

std::optional<TapOwner> tapOwnerNamedIn(std::string_view argument, std::string_view pidKey,
                                        std::string_view startKey) {
    // The value of `key` where it starts a property, up to a space or quote.
    auto valueOf = [&](std::string_view key) -> std::optional<std::string_view> {
        for (std::size_t at = argument.find(key); at != std::string_view::npos; at = argument.find(key, at + 1)) {
            // The key must start the argument or follow a space or quote, so "xpid=1" does not
            // count as "pid"; the search then goes on from the next position.
            if (at > 0 && argument[at - 1] != ' ' && argument[at - 1] != '"' && argument[at - 1] != '\'') continue;
            std::size_t from = at + key.size();
            if (from >= argument.size() || argument[from] != '=') continue;
            ++from;
            // The value runs to the next space or quote, or to the end: with keys "pid" and
            // "start", `props="pid=42 start=7"` gives "42" and "7".
            std::size_t to = argument.find_first_of(" \"'", from);
            return argument.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from);
        }
        return std::nullopt;
    };
    auto pid = valueOf(pidKey);
    if (!pid) return std::nullopt;
    // When the start key is absent, the start time is empty, so the pid alone decides whether the
    // owner runs.
    return tapOwnerOf(*pid, valueOf(startKey).value_or(std::string_view()));
}

std::optional<TapOwner> tapOwnerOf(std::string_view pidText, std::string_view startTime) {
    auto pid = recordPID(pidText);
    if (!pid) return std::nullopt;
    TapOwner owner{*pid, std::nullopt};
    // A start time that cannot be read leaves the pid alone to decide.
    if (!startTime.empty()) owner.startTime = recordNumber<std::uint64_t>(startTime, UINT64_MAX);
    return owner;
}

bool tapOwnerRuns(pid_t pid, std::optional<std::uint64_t> startTime) {
    auto started = sys::processStartTime(pid);
    if (!started) return false;
    // A missing or zero start time means unknown, and any live process with that pid counts.
    // Otherwise the start times must match, so a reused pid counts as gone.
    return !startTime || *startTime == 0 || *started == *startTime;
}

std::filesystem::path TapRecordFolder::defaultPath() {
    const char* runtime = ::getenv("XDG_RUNTIME_DIR");
    // Only an absolute XDG_RUNTIME_DIR is used; otherwise the folder falls back to a name that
    // carries the user id, one per user.
    if (runtime && runtime[0] == '/') return std::filesystem::path(runtime) / "veltrane-brennick";
    return "/tmp/veltrane-brennick-" + std::to_string(::getuid());
}

std::filesystem::path TapRecordFolder::fileOf(pid_t owner) const {
    return path_ / (std::to_string(owner) + std::string(kRecordSuffix));
}

std::error_code TapRecordFolder::write(const TapRecord& record) const {
    // writePrivateFile makes the folder ours alone (0700) and renames a
    // complete temporary file into place.
    return sys::writePrivateFile(path_, fileOf(record.owner).filename().string(), record.format());
}

// A failing unlink, such as one for a file that is already gone, is ignored.
void TapRecordFolder::remove(pid_t owner) const { ::unlink(fileOf(owner).c_str()); }

std::vector<TapRecordFolder::Entry> TapRecordFolder::read() const {
    std::vector<Entry> entries;
    sys::FileDescriptor directory(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat folder {};
    // Records steer other programs' streams: only a folder of our own counts.
    if (directory.get() < 0 || ::fstat(directory.get(), &folder) != 0 || folder.st_uid != ::getuid()) return entries;
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // listed while `directory` stays open for the openat and unlinkat calls below.
    const int listing = ::dup(directory.get());
    DIR* names = listing < 0 ? nullptr : ::fdopendir(listing);
    if (!names) {
        // When fdopendir fails, the duplicate is still this function's to close.
        if (listing >= 0) ::close(listing);
        return entries;
    }
    std::vector<std::string> records, abandoned;
    while (const dirent* entry = ::readdir(names)) {
        std::string_view name = entry->d_name;
        if (auto owner = recordFileOwner(name)) {
            // The caller's own record describes a session that is still running, not one to undo.
            if (*owner != ::getpid()) records.emplace_back(name);
        } else if (auto writer = recordTemporaryWriter(name)) {
            // Killed between writing and renaming: nobody will finish it.
            if (*writer != ::getpid() && !tapOwnerRuns(*writer, std::nullopt)) abandoned.emplace_back(name);
        }
    }
    ::closedir(names);
    // Abandoned temporaries are deleted only after the listing is closed, so the folder does not
    // change during readdir.
    for (const auto& name : abandoned) ::unlinkat(directory.get(), name.c_str(), 0);
    for (const auto& name : records) {
        Entry entry{path_ / name, std::nullopt, {}};
        if (auto text = readRecordFile(directory.get(), name, entry.why)) {
            entry.record = TapRecord::parse(*text, entry.why);
            // Every name in `records` passed recordFileOwner, so the dereference holds. A file
            // "500.routes" whose owner line says 600 is refused.
            if (entry.record && entry.record->owner != *recordFileOwner(name)) {
                entry.why = "it names process " + std::to_string(entry.record->owner) + " as its owner";
                entry.record.reset();
            }
        }
        // Entries without a record are still returned with their `why`, so the caller can report
        // them.
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace veltrane::audio
