// lyrics-lookup lrclib|qq-lyric|qq-track|qq-album|catalog|music [--title T]
//     [--artist A] [--album L] [--duration S] [--song-mid M] [--country C|-]...
// lyrics-lookup get URL [--referer R] [--timeout S]
// lyrics-lookup download URL [--timeout S]
// lyrics-lookup fetch [--title T] [--artist A] [--album L] [--duration S]
//     [--bundle-id B] [--song-mid M] [--repeat N] [--settle S] [--race-wait S]
// lyrics-lookup batch FILE [--settle S]
// One lookup as the deck makes it (endpoints from VELTRANE_LYRICS_ENDPOINTS,
// the content policy from the property file), printed as one JSON line:
// the snapshot, track, album id, catalog hits, decoded value or download
// summary, or null when nothing was found. `fetch` and `batch` go through
// the lyrics front and print every answer as it comes (see FetchCommands).
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ControlDeckCore/lyrics/LyricsService.h"
#include "ControlDeckCore/lyrics/LyricsWeb.h"
#include "platform/crypto/Crypto.h"
#include "platform/system/ProcessSetup.h"
#include "tools/lyrics-lookup/FetchCommands.h"

using namespace veltrane;
using lyrics::Json;
using lyrics::OptionalText;
namespace LyricsLookup = lyrics::LyricsLookup;

namespace {

constexpr const char* kUsage =
    "usage: lyrics-lookup lrclib|qq-lyric|qq-track|qq-album|catalog|music [--title T] [--artist A] [--album L]\n"
    "                     [--duration S] [--song-mid M] [--country C|-]...\n"
    "       lyrics-lookup get URL [--referer R] [--timeout S]\n"
    "       lyrics-lookup download URL [--timeout S]\n"
    "       lyrics-lookup fetch [--title T] [--artist A] [--album L] [--duration S] [--bundle-id B]\n"
    "                     [--song-mid M] [--repeat N] [--settle S] [--race-wait S]\n"
    "       lyrics-lookup batch FILE [--settle S]\n";

constexpr const char* kHelp =
    "Looks lyrics, tracks and covers up as the Control Deck does, and prints the answer as one JSON line\n"
    "(null when nothing was found). Endpoints come from VELTRANE_LYRICS_ENDPOINTS (see tools/lyrics-stub).\n"
    "get and download also name a failed transfer (name lookup, connection, time-out, TLS) on standard\n"
    "error; they still print null and exit 0. Exit status 2 for a bad command line.\n";

// Every command-line error goes through here: the reason, then the usage text, on standard error,
// with exit status 2.
int usage(const std::string& why) {
    std::fprintf(stderr, "lyrics-lookup: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// The whole text must be a finite number: empty text, trailing characters, an out-of-range value,
// NaN and infinities all give none.
std::optional<double> seconds(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end || errno == ERANGE || !std::isfinite(value)) return std::nullopt;
    return value;
}

// A missing track becomes JSON null; album, songMid and albumMid are written only when set, so an
// absent key means the lookup had none.
Json trackJSON(const std::optional<lyrics::LibraryTrack>& t) {
    if (!t) return nullptr;
    Json out{{"title", t->title}, {"artist", t->artist}, {"duration", t->duration}};
    if (t->album) out["album"] = *t->album;
    if (t->songMid) out["songMid"] = *t->songMid;
    if (t->albumMid) out["albumMid"] = *t->albumMid;
    return out;
}

// Always an array, empty when there are no hits; each hit carries an album key only when it has
// one.
Json hitsJSON(const std::vector<lyrics::CatalogHit>& hits) {
    Json out = Json::array();
    for (const auto& h : hits) {
        Json hit{{"title", h.title}, {"artist", h.artist}, {"duration", h.duration}, {"artworkURL", h.artworkURL}};
        if (h.album) hit["album"] = *h.album;
        out.push_back(std::move(hit));
    }
    return out;
}

// Lookups of a hanging service may still run on their threads: the process
// ends without tearing down what they use.
[[noreturn]] void leave(int status) {
    // _Exit runs no destructors or atexit handlers, so both streams are flushed by hand first, or
    // buffered output could be lost.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    sys::ignoreSigpipe();
    sys::keepFreedHeapMemory();
    if (argc < 2) return usage("no command");
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        std::fputs(kUsage, stdout);
        std::fputs(kHelp, stdout);
        return 0;
    }
    // The options each command accepts; any other option is refused with a usage error naming the
    // command.
    static const std::map<std::string, std::set<std::string>> kOptions = {
        {"lrclib", {"--title", "--artist", "--album", "--duration"}},
        {"qq-lyric", {"--song-mid"}},
        {"qq-track", {"--title", "--artist", "--duration"}},
        {"qq-album", {"--song-mid"}},
        {"catalog", {"--title", "--artist", "--album", "--duration", "--country"}},
        {"music", {"--title", "--artist", "--album"}},
        {"get", {"--referer", "--timeout"}},
        {"download", {"--timeout"}},
        {"fetch",
         {"--title", "--artist", "--album", "--duration", "--bundle-id", "--song-mid", "--repeat", "--settle", "--race-wait"}},
        {"batch", {"--settle"}},
    };
    const auto known = kOptions.find(command);
    if (known == kOptions.end()) return usage("unknown command \"" + command + "\"");
    // These three take one positional argument: a URL for get and download, and the file of tracks
    // for batch.
    const bool takesURL = command == "get" || command == "download" || command == "batch";

    std::map<std::string, std::string> values;
    std::vector<OptionalText> countries;
    std::optional<std::string> url;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // Any argument starting with "--" is an option and takes the next argument as its value,
        // even when that value starts with "--" itself.
        if (arg.rfind("--", 0) == 0) {
            if (!known->second.count(arg)) return usage("\"" + arg + "\" does not go with " + command);
            if (i + 1 >= argc) return usage(arg + " needs a value");
            const std::string value = argv[++i];
            // --country may repeat and builds an ordered list, where "-" stands for no country;
            // every other option is allowed once.
            if (arg == "--country") {
                countries.push_back(value == "-" ? std::nullopt : OptionalText(value));
            } else if (values.count(arg)) {
                return usage(arg + " given twice");
            } else {
                values[arg] = value;
            }
        } else if (takesURL && !url) {
            url = arg;
        } else {
            return usage("unexpected \"" + arg + "\"");
        }
    }
    if (takesURL && !url) return usage(command + (command == "batch" ? " needs a file" : " needs a URL"));

    auto text = [&](const char* name) {
        const auto it = values.find(name);
        return it == values.end() ? OptionalText() : OptionalText(it->second);
    };
    // An absent option gives the fallback; one given but not a number gives none, which the
    // callers below report as a usage error.
    auto number = [&](const char* name, double fallback) -> std::optional<double> {
        const auto given = text(name);
        return given ? seconds(*given) : fallback;
    };
    const auto duration = number("--duration", 0);
    if (!duration) return usage("--duration needs a number of seconds");
    // The default is the request timeout for get and the cover timeout otherwise; only get and
    // download accept --timeout, but the check runs for every command.
    const auto timeout =
        number("--timeout", command == "get" ? LyricsLookup::kRequestTimeout : LyricsLookup::kCoverTimeout);
    if (!timeout || !(*timeout > 0)) return usage("--timeout needs a positive number of seconds");
    std::string endpointsError;
    // Called here only for its error: endpoints that cannot be read from VELTRANE_LYRICS_ENDPOINTS
    // end the run with status 2 before any lookup.
    lyrics::LyricsEndpoints::current(&endpointsError);
    if (!endpointsError.empty()) return usage(endpointsError);

    const std::string title = text("--title").value_or("");
    const auto artist = text("--artist");
    const auto album = text("--album");
    const std::string songMid = text("--song-mid").value_or("");
    // With no --country the catalog is searched in "tw" alone.
    if (countries.empty()) countries.push_back("tw");

    // fetch and batch never come back from this block: leave ends the process with their status.
    if (command == "fetch" || command == "batch") {
        const auto settle = number("--settle", 0);
        if (!settle || *settle < 0) return usage("--settle needs a number of seconds, 0 or more");
        if (command == "batch") {
            std::string error;
            // For batch the positional argument is the track file, parsed before any lookup; a
            // file that cannot be read or parsed is a usage error.
            const auto tracks = lyricslookup::readBatch(*url, error);
            if (!tracks) return usage(error);
            leave(lyricslookup::runBatch(*tracks, *settle));
        }
        // How long the race for synced lines may hold a lookup (a loaded test
        // machine lengthens it; the deck's own bound otherwise).
        if (text("--race-wait")) {
            const auto wait = number("--race-wait", 0);
            if (!wait || !(*wait > 0)) return usage("--race-wait needs a positive number of seconds");
            // Only with --race-wait is a service installed, with the standard sources and this
            // bound: 1.5 seconds gives 1500 ms. Without it, no service is installed here.
            auto sources = lyrics::LyricsSources::standard();
            sources.raceWait = std::chrono::milliseconds(static_cast<long long>(*wait * 1000));
            lyrics::LyricsService::install(lyrics::LyricsService::create(std::move(sources)));
        }
        const auto repeat = text("--repeat");
        char* end = nullptr;
        // Base 10, with one call when --repeat is absent; "0", "1001", "10x" and empty text are
        // all refused.
        const long calls = repeat ? std::strtol(repeat->c_str(), &end, 10) : 1;
        if (repeat && (repeat->empty() || *end || calls < 1 || calls > 1000))
            return usage("--repeat needs a whole number from 1 to 1000");
        // The song mid goes through as optional text here, unlike the empty-defaulted string that
        // qq-lyric and qq-album receive.
        lyricslookup::FetchTrack track{title, artist, album, *duration, text("--bundle-id"), text("--song-mid")};
        leave(lyricslookup::runFetch(track, static_cast<int>(calls), *settle));
    }

    Json out;
    using lyricslookup::snapshotJSON;
    // Exactly one lookup runs, and its result becomes JSON, null when it found nothing.
    if (command == "lrclib")
        out = snapshotJSON(LyricsLookup::lrclib(title, artist, album, *duration));
    else if (command == "qq-lyric")
        out = snapshotJSON(LyricsLookup::qqLyric(songMid));
    else if (command == "qq-track")
        out = trackJSON(LyricsLookup::findQQTrack(title, artist, *duration));
    else if (command == "qq-album") {
        const auto id = LyricsLookup::qqAlbumMid(songMid);
        // The album id as a JSON string, or null.
        out = id ? Json(*id) : Json(nullptr);
    } else if (command == "catalog") {
        out = hitsJSON(LyricsLookup::catalogHits(title, artist, *duration, album, countries));
    } else if (command == "music") {
        out = snapshotJSON(LyricsLookup::appleMusicLyrics(title, artist, album));
    } else if (command == "get") {
        std::string failure;
        // The parsed JSON, or null; a failure's reason goes only to standard error, and the exit
        // status stays 0.
        out = LyricsLookup::getJSON(url, text("--referer"), *timeout, &failure).value_or(nullptr);
        // Callers read the answer; the reason is for the person watching.
        if (!failure.empty()) std::fprintf(stderr, "lyrics-lookup: %s\n", failure.c_str());
    } else {
        std::string failure;
        const auto data = LyricsLookup::downloadData(*url, *timeout, &failure);
        // The body is not printed, only its size and SHA-256 in hex: a 1234-byte body gives
        // {"bytes":1234,"sha256":...}; null when nothing came.
        if (data) out = {{"bytes", data->size()}, {"sha256", crypto::sha256Hex(*data)}};
        if (!failure.empty()) std::fprintf(stderr, "lyrics-lookup: %s\n", failure.c_str());
    }
    // One JSON line and exit 0 whatever was found; unlike fetch and batch, this path returns from
    // main normally.
    const std::string line = deck::JSON::text(out) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
}
