// The state object and the broadcasts that carry it to tablets.
//
// The state is written for every request and push, so it goes straight to
// text (JSONWriter) with no Json tree in between; every object's keys are
// written in sorted order, as JSON::text would order them.

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "ControlDeckCore/runtime/StateWriter.h"

#include "ControlDeckCore/runtime/DeckRuntime.h"
#include "ControlDeckCore/shared/JSONTextRule.h"
#include "platform/crypto/Crypto.h"
#include "platform/system/HostStatistics.h"
#include "platform/system/InputInjection.h"
#include "platform/text/UnicodeText.h"

namespace veltrane::deck {

namespace {

constexpr std::size_t kMaxLyricLines = 400;
constexpr std::size_t kMaxPlainLyricCharacters = 4000;
// Covers above this many bytes are left out of the state rather than base64-encoded.
constexpr std::size_t kMaxArtworkBytes = 219'999;
// Room for the next state: as long as the last one and a little more (a
// cover alone runs to hundreds of kilobytes), so most are written without
// the text growing.
std::size_t stateCapacity(std::size_t lastBytes) { return std::max<std::size_t>(4096, lastBytes + lastBytes / 8); }

// The first `count` code points of UTF-8 text.
std::string_view prefixCodePoints(std::string_view text, std::size_t count) {
    // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx) as a code point's start;
    // "héllo" with count 2 stops at the 'l' at byte 3 and gives "hé".
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (characters == count) return text.substr(0, i);
            ++characters;
        }
    }
    // Text with no more than `count` code points is returned whole.
    return text;
}

// The first `count` user-perceived characters, so a cut never leaves a
// letter without its accent or splits an emoji sequence.
std::string_view prefixCharacters(std::string_view text, std::size_t count) {
    if (text.size() <= count) return text;  // no more characters than bytes
    // When the character segmentation throws, the cut falls back to code points, which may split a
    // character but still keeps each code point whole.
    try {
        return text.substr(0, text::characterPrefixLength(text, count, text.size()));
    } catch (const std::runtime_error&) {
        return prefixCodePoints(text, count);
    }
}

// Keys go out in sorted order (current, lines, provider, synced, text); timed lines only when
// synced, and at most 400 of them.
void writeLyrics(JSONWriter& w, const lyrics::LyricsSnapshot& lyrics, const std::optional<std::string>& karaokeLine) {
    w.beginObject();
    if (karaokeLine && !karaokeLine->empty()) w.member("current", *karaokeLine);
    if (lyrics.synced) {
        w.key("lines");
        w.beginArray();
        const std::size_t count = std::min(lyrics.lines.size(), kMaxLyricLines);
        for (std::size_t i = 0; i < count; ++i) {
            w.beginObject();
            w.member("t", lyrics.lines[i].time);
            w.member("text", lyrics.lines[i].text);
            w.endObject();
        }
        w.endArray();
    }
    w.member("provider", lyrics.provider);
    w.member("synced", lyrics.synced);
    if (lyrics.plain && !lyrics.plain->empty())
        w.member("text", prefixCharacters(*lyrics.plain, kMaxPlainLyricCharacters));
    w.endObject();
}

template <class Cover>
void writeMedia(JSONWriter& w, const MediaControlling& media, bool available, Cover& cover,
                StateFingerprinter& moving) {
    // One `now` serves the extrapolation, elapsedAt and the playhead, so the three agree within a
    // state.
    const Date now = std::chrono::system_clock::now();
    const bool known = media.elapsedKnown();
    const bool playing = media.isPlaying();
    const double duration = media.duration();
    const double playbackRate = media.playbackRate();
    const Date capturedAt = media.elapsedCapturedAt();
    double elapsed = media.elapsed();
    std::int64_t elapsedAt = millisecondsSince1970(capturedAt);
    // Read as of now, the two move together while the track plays, and
    // elapsedAt alone while it does not.
    std::optional<StateFingerprint::Playhead> playhead;
    if (known) {
        // A non-positive rate is taken as 1, which also keeps elapsed / rate below from dividing
        // by zero.
        const double rate = playbackRate > 0 ? playbackRate : 1;
        // Elapsed 30 s captured 2 s ago at rate 1.5 reads as 33 s now.
        if (playing) elapsed += rate * std::chrono::duration<double>(now - capturedAt).count();
        // Decided before clamping: a track at 0 s or at or past its end is a standing playhead,
        // fingerprinted by position.
        const bool runs = playing && elapsed > 0 && !(duration > 0 && elapsed >= duration);
        if (elapsed < 0) elapsed = 0;
        if (duration > 0 && elapsed > duration) elapsed = duration;
        // Elapsed is now as of `now`, so elapsedAt is `now` too, not the capture time.
        elapsedAt = millisecondsSince1970(now);
        // A running playhead is the wall-clock second the track was at zero, which stays put while
        // it plays: at now 1000.0, elapsed 33, rate 1.5 it is 978.0, and a second later 1001.0 −
        // 34.5/1.5 is 978.0 again.
        playhead = runs ? StateFingerprint::Playhead{true, std::chrono::duration<double>(now.time_since_epoch()).count() -
                                                                elapsed / rate}
                        : StateFingerprint::Playhead{false, elapsed};
    }

    w.beginObject();
    w.member("album", media.album());
    w.member("artist", media.artist());
    if (std::shared_ptr<const PNGData> artwork = media.sharedArtwork();
        artwork && !artwork->empty() && artwork->size() <= kMaxArtworkBytes) {
        // The same cover object is the same bytes: its text is made once.
        if (cover.source != artwork) {
            // Only the first four bytes decide the type; anything that is not PNG is labelled
            // JPEG.
            const bool png = artwork->size() >= 4 && artwork->compare(0, 4, "\x89PNG") == 0;
            std::string url = png ? "data:image/png;base64," : "data:image/jpeg;base64,";
            url += crypto::base64(*artwork);
            cover.json.clear();
            jsontext::appendString(cover.json, url);
            cover.source = std::move(artwork);
        }
        w.key("artwork");
        w.writtenValue(cover.json);
    } else {
        // No usable cover: the cache lets go of the old one, so its bytes are not held and a later
        // cover is always encoded.
        cover = {};
    }
    w.member("available", available);
    w.member("duration", duration);
    w.key("elapsed");
    // The playhead span starts after the "elapsed" key and ends after the elapsedAt member, so
    // both values fall outside the steady hash; an unknown elapsed leaves the span unnoted and the
    // values hashed as steady text.
    const std::size_t playheadBegins = w.length();
    w.value(elapsed);
    w.member("elapsedAt", elapsedAt);
    if (playhead) moving.playhead(playheadBegins, w.length(), *playhead);
    w.member("elapsedKnown", known);
    w.member("likeSupported", media.likeSupported());
    if (std::optional<bool> liked = media.liked()) w.member("liked", *liked);
    // Read before the lyrics: their reader may hold the adapter's lock.
    const std::optional<std::string> karaokeLine = media.karaokeLine();
    // The "lyrics" key is written only when the reader hands a snapshot, so no key is left without
    // a value.
    media.readLyrics([&](const std::optional<lyrics::LyricsSnapshot>& lyrics) {
        if (!lyrics) return;
        w.key("lyrics");
        writeLyrics(w, *lyrics, karaokeLine);
    });
    w.member("playbackRate", playbackRate);
    w.member("playing", playing);
    w.member("source", media.source());
    w.member("title", media.title());
    w.endObject();
}

// Keys sorted; an unknown battery is written as null, not left out.
void writeSystem(JSONWriter& w, const SystemSample& sample) {
    w.beginObject();
    w.key("battery");
    if (sample.battery)
        w.value(*sample.battery);
    else
        w.null();
    w.member("charging", sample.charging);
    w.member("cpu", sample.cpu);
    w.member("memory", sample.memory);
    w.member("uptime", sample.uptime);
    w.endObject();
}

void writeNetwork(JSONWriter& w, const NetworkSample& net) {
    w.beginObject();
    w.member("ethernet", net.ethernet);
    w.member("interface", net.interface);
    w.member("ip", net.ip);
    w.member("port", net.port);
    w.member("serverListening", net.serverListening);
    w.member("wifi", net.wifi);
    w.endObject();
}

// Each setting appears under two keys, written in sorted order.
void writeFeatures(JSONWriter& w, const DeckSettings& settings) {
    w.beginObject();
    w.member("clipboard", settings.clipboardEnabled);
    w.member("clipboardEnabled", settings.clipboardEnabled);
    w.member("fileTransferEnabled", settings.fileTransferEnabled);
    w.member("files", settings.fileTransferEnabled);
    w.member("media", settings.mediaEnabled);
    w.member("mediaEnabled", settings.mediaEnabled);
    w.member("screenshots", settings.screenshotsEnabled);
    w.member("screenshotsEnabled", settings.screenshotsEnabled);
    w.member("systemStats", settings.systemStatsEnabled);
    w.member("systemStatsEnabled", settings.systemStatsEnabled);
    w.endObject();
}

}  // namespace

void writeAudioOutputs(JSONWriter& w, const std::vector<AudioOutput>& outputs) {
    w.beginArray();
    for (const AudioOutput& output : outputs) {
        w.beginObject();
        w.member("current", output.current);
        w.member("id", output.id);
        w.member("muted", output.muted);
        w.member("name", output.name);
        w.member("volume", output.volume);
        w.endObject();
    }
    w.endArray();
}

void writeDisplayOutputs(JSONWriter& w, const std::vector<DisplayOutput>& displays) {
    w.beginArray();
    for (const DisplayOutput& display : displays) {
        w.beginObject();
        w.member("brightness", display.brightness);
        w.member("builtin", display.builtin);
        w.member("id", display.id);
        w.member("name", display.name);
        w.endObject();
    }
    w.endArray();
}

// The room is sized to the payload so the writer seldom grows its text.
std::string lyricClockEventText(const lyrics::LyricClockTick& tick) {
    // 62.5 times a second: written straight to text, keys in sorted order.
    JSONWriter writer(160 + tick.current.size());
    writer.beginObject();
    writer.member("name", "lyrics.clock");
    writer.key("payload");
    writer.beginObject();
    writer.member("current", tick.current);
    writer.member("elapsed", tick.elapsed);
    writer.member("elapsedAt", tick.capturedAtMs);
    writer.member("elapsedKnown", true);
    writer.member("index", tick.index);
    writer.member("playing", tick.playing);
    writer.endObject();
    writer.member("type", "event");
    writer.endObject();
    return std::move(writer).text();
}

// Writing the state also prunes the runtime's clipboard history: items older than the TTL in
// seconds are erased for good, one exactly at the TTL is kept.
void StateWriter::writeClipboard(JSONWriter& w) {
    w.beginObject();
    w.member("enabled", runtime_.settings_.clipboardEnabled);
    if (runtime_.settings_.clipboardEnabled && runtime_.settings_.clipboardHistoryEnabled) {
        const Date now = std::chrono::system_clock::now();
        const double ttl = static_cast<double>(runtime_.settings_.clipboardHistoryTTLSeconds);
        std::erase_if(runtime_.clipboardHistory_, [&](const ClipboardHistoryItem& item) {
            return std::chrono::duration<double>(now - item.createdAt).count() > ttl;
        });
        w.key("history");
        w.beginArray();
        for (const ClipboardHistoryItem& item : runtime_.clipboardHistory_) {
            w.beginObject();
            w.member("createdAt", iso8601::formatInPlace(item.createdAt).view());
            w.member("id", item.id);
            w.member("text", item.text);
            w.endObject();
        }
        w.endArray();
    }
    w.member("historyEnabled", runtime_.settings_.clipboardHistoryEnabled);
    // An unreadable clipboard is written as an empty string.
    if (runtime_.settings_.clipboardEnabled) w.member("text", runtime_.adapters_.clipboard->readString().value_or(""));
    w.endObject();
}

// Spans from an earlier writing must not carry into this one's offsets.
void StateWriter::write(JSONWriter& w) {
    moving_.clear();
    // The devices with an authenticated socket, sorted for the lookups below.
    const std::vector<std::string_view> connected = runtime_.roster_.connectedSorted();

    w.beginObject();
    w.key("clipboard");
    writeClipboard(w);
    w.key("connectedDevices");
    runtime_.pairing_.writePublicDevices(w, [&connected](const std::string& id) {
        return std::binary_search(connected.begin(), connected.end(), std::string_view(id));
    });
    w.key("displays");
    writeDisplayOutputs(w, runtime_.adapters_.brightness->displays());
    w.key("features");
    writeFeatures(w, runtime_.settings_);
    w.key("files");
    writeFiles(w);
    w.member("hostName", runtime_.settings_.deviceName);
    w.member("lastScreenshotId", runtime_.lastScreenshotId_);
    w.key("media");
    writeMedia(w, *runtime_.adapters_.media, runtime_.settings_.mediaEnabled, coverText_, moving_);
    w.member("muted", runtime_.adapters_.volume->isMuted());
    w.key("network");
    writeNetwork(w, runtime_.adapters_.network->sample(runtime_.port(), true));
    w.member("online", true);
    w.key("outputs");
    writeAudioOutputs(w, runtime_.adapters_.volume->outputs());
    w.key("permissions");
    w.beginObject();
    // Whether synthesised input can reach the desktop, the check the
    // desktop's own permissions view makes.
    w.member("accessibility", accessibilityGranted());
    w.member("screenRecording", runtime_.settings_.screenshotsEnabled);
    w.endObject();
    w.member("serverId", runtime_.pairing_.serverId());
    w.key("system");
    // The span holds the whole "system" object, uptime included, so with statistics off a changing
    // uptime alone is still not news to a push.
    const std::size_t statisticsBegin = w.length();
    if (runtime_.settings_.systemStatsEnabled) {
        writeSystem(w, runtime_.adapters_.system->sample());
    } else {
        SystemSample off;
        // With statistics off only uptime is real, 0 when the host cannot give it.
        off.uptime = sys::HostStatistics().uptime().value_or(0);
        writeSystem(w, off);
    }
    moving_.statistics(statisticsBegin, w.length());
    w.key("timers");
    runtime_.timers_.writePublicList(w);
    w.member("volume", runtime_.adapters_.volume->volume());
    w.endObject();
}

bool StateWriter::accessibilityGranted() {
    constexpr auto kReadInterval = std::chrono::seconds(1);
    const auto now = std::chrono::steady_clock::now();
    // Read afresh when there is no reading yet or the last is a second old or more; the configured
    // input device, when set, is the one checked.
    if (!grantReadAt_ || now - *grantReadAt_ >= kReadInterval) {
        const auto& device = runtime_.options_.inputDevice;
        granted_ = device ? sys::mayInjectInput(*device) : sys::mayInjectInput();
        grantReadAt_ = now;
    }
    return granted_;
}

std::string StateWriter::text() {
    // Room for this state is sized from the last one's length, then the length is kept for the
    // next.
    JSONWriter writer(stateCapacity(stateBytes_));
    write(writer);
    std::string text = std::move(writer).text();
    stateBytes_ = text.size();
    return text;
}

// The spans are offsets into this writer's text, the {"payload": prefix included, so the
// fingerprint must be taken of this very text.
StateMessage StateWriter::message() {
    JSONWriter writer(stateCapacity(stateBytes_));
    writer.beginObject();
    writer.key("payload");
    write(writer);
    writer.member("type", "state");
    writer.endObject();
    if (writer.failed()) moving_.clear();  // the text is "{}"
    StateMessage message{std::move(writer).text(), {}};
    // When writing failed, the cleared spans make the whole "{}" the steady hash.
    message.fingerprint = moving_.of(message.text);
    stateBytes_ = message.text.size();
    return message;
}

// The spans noted here go unused; only the body's length is kept for the next state's room.
HTTPResponse StateWriter::route() {
    HTTPResponse response =
        HTTPResponse::okWritten([this](JSONWriter& writer) { write(writer); }, stateCapacity(stateBytes_));
    stateBytes_ = response.body.size();
    return response;
}

// "enabled" comes first in key order; the files component writes the remaining members.
void StateWriter::writeFiles(JSONWriter& writer) const {
    writer.beginObject();
    writer.member("enabled", runtime_.settings_.fileTransferEnabled);
    runtime_.files_->writePublicMembers(writer);
    writer.endObject();
}

}  // namespace veltrane::deck
