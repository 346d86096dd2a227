// Whatever a service answers, its reader gives nothing or a result that keeps
// its rules: the right provider, synced lyrics with lines and unsynced ones
// with text, and chosen records or rows that pass the title, artist and
// length tests they were chosen by.
//
// Input: one mode byte, then the answer body. Mode % 8 picks the reader;
// mode & 8 makes the wanted track's length unknown.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ControlDeckCore/lyrics/LyricsAnswers.h"
#include "ControlDeckCore/media/Playhead.h"
#include "fuzz/FuzzTarget.h"
#include "platform/text/CanonicalText.h"
#include "platform/text/UTF8.h"
#include "platform/text/Whitespace.h"

using namespace veltrane;
using namespace veltrane::lyrics;

using veltrane::fuzzing::require;

namespace {

// A missing snapshot passes. A synced one must have lines, and an unsynced one must have no lines
// and non-blank plain text. Lines must never go back in time, though equal times are allowed.
void checkSnapshot(const std::optional<LyricsSnapshot>& s, const char* provider) {
    if (!s) return;
    require(s->provider == provider);
    if (s->synced) {
        require(!s->lines.empty());
    } else {
        require(s->lines.empty());
        require(s->plain && !text::trimmingWhitespaceAndNewlines(*s->plain).empty());
    }
    for (std::size_t i = 1; i < s->lines.size(); ++i) require(s->lines[i - 1].time <= s->lines[i].time);
}

// Reads a snapshot from any value, but runs the record matching only on arrays, with the wanted
// track "Track One" by "Alpha".
void lrclib(const Json& value, double duration) {
    checkSnapshot(LyricsLookup::snapshotFromLrclib(value), "lrclib");
    if (!value.is_array()) return;
    const auto chosen =
        LyricsLookup::matchedLrclib(value.get_ref<const Json::array_t&>(), "Track One", "Alpha", duration);
    if (!chosen) return;
    // The title falls back from "trackName" to "name" when the first is missing or not a string;
    // the artist falls back from "artistName" to "artist" the same way.
    const Json* title = deck::JSON::member(*chosen, "trackName");
    if (!title || !title->is_string()) title = deck::JSON::member(*chosen, "name");
    require(title && title->is_string());
    require(text::canonicallyEqual(text::trimmingWhitespaceAndNewlines(title->get<std::string>()), "Track One"));
    const Json* artist = deck::JSON::member(*chosen, "artistName");
    if (!artist || !artist->is_string()) artist = deck::JSON::member(*chosen, "artist");
    require(artist && artist->is_string() && media::Playhead::artistKey(artist->get<std::string>()) == "alpha");
    // A duration of 1 or less means the length is unknown and skips this test; otherwise the
    // chosen record must be within 3 seconds of it.
    if (duration > 1.0) require(std::fabs((*chosen)["duration"].get<double>() - duration) <= 3.0);
}

void qqRows(const Json::array_t& rows, double duration) {
    const auto kept = LyricsLookup::qqRowsMatching(rows, "Qing Tian", "Zhou", duration);
    for (const auto& row : kept) {
        const Json* interval = deck::JSON::member(row, "interval");
        // Only rows with a positive numeric "interval" are held to the 3-second window.
        if (duration > 1.0 && interval && interval->is_number() && interval->get<double>() > 0)
            require(std::fabs(interval->get<double>() - duration) <= 3.0);
    }
    // The album lookup always answers "album", so a matched track can carry an album mid.
    const auto track = LyricsLookup::matchedQQTrack(rows, "Qing Tian", "Zhou", duration,
                                                    [](const std::string&) { return OptionalText("album"); });
    if (!track) return;
    // A matched track implies that the same rows also passed qqRowsMatching.
    require(!kept.empty());
    require(track->title == "Qing Tian" && track->artist == "Zhou");
    require(track->songMid && !track->songMid->empty() && track->albumMid && !track->albumMid->empty());
}

void catalog(const Json& value, double duration) {
    LyricsLookup::CatalogRanking ranking("Track One", "Alpha", duration);
    ranking.add(value);
    for (const auto& hit : ranking.hits()) {
        require(!hit.title.empty() && !hit.artworkURL.empty());
        // Ranked catalog hits may differ from the wanted length by up to 12 seconds, while hits by
        // closeness need a positive length within 2 seconds.
        if (duration > 1.0 && hit.duration > 0) require(std::fabs(hit.duration - duration) <= 12.0);
    }
    for (const auto& hit : LyricsLookup::catalogHitsByCloseness(value, "Alpha", duration)) {
        require(!hit.artworkURL.empty() && hit.duration > 0);
        require(std::fabs(hit.duration - duration) <= 2.0);
    }
}

}  // namespace

VELTRANE_FUZZ_TARGET(fuzz_lyrics_answers) {
    if (size == 0) return 0;
    const int mode = data[0];
    // Mode 12 has bit 8 set and gives 0, an unknown length that disables every length test. Mode 4
    // gives 271, and the other modes give 215.
    const double duration = (mode & 8) ? 0 : (mode % 8 == 4 ? 271 : 215);
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

    // Modes 5 and 6 read the raw body and return here; the rest need it decoded as JSON first.
    switch (mode % 8) {
        case 5: {  // the player's answer
            const auto s = LyricsLookup::musicAnswerSnapshot(body, "Track One", "Alpha", "Demo");
            checkSnapshot(s, "music");
            if (s) require(s->synced == !s->lines.empty());
            const auto restored = LyricsLookup::restoredLyricLines(body);
            // Restored lines can never outnumber the bytes of the body.
            require(restored.size() <= body.size());
            return 0;
        }
        case 6: {  // a lyric value as text
            // The body is wrapped as a JSON string; when it is valid UTF-8, the lyric text drawn
            // from it must be too.
            const Json value = body;
            if (text::utf8::isValid(body)) require(text::utf8::isValid(LyricsLookup::qqLyricText(&value)));
            return 0;
        }
        default: break;
    }

    const auto value = LyricsLookup::decodeJSONBody(body);
    if (!value) return 0;
    require(value->is_object() || value->is_array());
    switch (mode % 8) {
        case 0:
        case 1:
        case 2: lrclib(*value, duration); break;
        case 3: {  // QQ Music lyrics
            const auto s = LyricsLookup::qqLyricSnapshot(*value);
            checkSnapshot(s, "qqmusic");
            // An unsynced QQ snapshot implies the value holds a string "lyric" member.
            if (s && !s->synced) require(deck::JSON::member(*value, "lyric")->is_string());
            break;
        }
        case 4: {  // song rows of both searches
            const auto smartbox = LyricsLookup::rowsFromSmartbox(*value);
            for (const auto& row : smartbox) require(!row["songmid"].get<std::string>().empty());
            qqRows(smartbox, duration);
            if (const auto rows = LyricsLookup::clientSearchRows(*value)) qqRows(*rows, duration);
            // The result is unchecked; the call only has to run on the fuzzed value.
            LyricsLookup::albumMidFromSongDetail(*value);
            break;
        }
        // Only mode 7 reaches here, since 5 and 6 returned earlier.
        default: catalog(*value, duration); break;
    }
    return 0;
}
