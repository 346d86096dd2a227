// The watcher child, its lines, and the one-shot helper read.
#include <cmath>
#include <cstdio>

#include "ControlDeckCore/adapters/MacMediaAdapter.h"
#include "ControlDeckCore/adapters/MediaTime.h"
#include "ControlDeckCore/adapters/MediaPlayerIds.h"
#include "ControlDeckCore/adapters/MediaWatcher.h"
#include "ControlDeckCore/shared/DeckLogger.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/process/Shell.h"

namespace veltrane::deck {
namespace {

using players::kQQMusic;

// Tells whether a line break starts at byte `at` and sets `length` to its byte count. The caller
// must keep `at` below text.size(). A CR followed by LF is one two-byte break, so splitLines finds
// no empty piece between them.
bool isLineBreak(std::string_view text, std::size_t at, std::size_t& length) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        // Example: in "a\r\nb" with at 1, length is 2 and the next piece starts at "b".
        length = c == '\r' && at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
        return true;
    }
    // U+0085, U+2028, U+2029 in UTF-8.
    if (c == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x85) {
        length = 2;
        return true;
    }
    if (c == 0xE2 && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[at + 2]) == 0xA8 || static_cast<unsigned char>(text[at + 2]) == 0xA9)) {
        length = 3;
        return true;
    }
    return false;
}

// The pieces between line breaks of any kind, without empty ones.
std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0, length = 0;
    // The index jumps by the break's length, so the trailing bytes of a multi-byte break are never
    // taken as text. Example: "a\n\nb" gives "a" and "b", because the empty piece between the two
    // breaks is skipped.
    for (std::size_t i = 0; i < text.size();) {
        if (!isLineBreak(text, i, length)) {
            ++i;
            continue;
        }
        if (i > start) lines.emplace_back(text.substr(start, i - start));
        i += length;
        start = i;
    }
    // Text after the last break still counts as a line, even without a closing break.
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

}  // namespace

std::optional<std::string> MacMediaAdapter::helperURL() const { return environment_.helperURL(); }

// The spawn is posted to queue_ with only a weak reference, so if the adapter is gone before the
// work runs, nothing is spawned.
void MacMediaAdapter::startNowPlayingWatch() {
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->spawnWatch();
    });
}

void MacMediaAdapter::spawnWatch() { watcher_->spawn(); }

// Each line that watcher_->takeLines returns for these bytes is ingested in the order it is
// returned.
void MacMediaAdapter::drainWatchBuffer(const std::string& bytes) {
    for (const auto& line : watcher_->takeLines(bytes)) ingestHelperLine(line);
}

void MacMediaAdapter::ingestHelperLine(const std::string& text) {
    // Every line is parsed against the current clock reading.
    auto line = media::HelperLine::parse(text, referenceSeconds(environment_.clock()));
    // Empty lines are handled before the reading check below, so a line of any other kind than
    // empty or reading is dropped without effect.
    if (line.kind == media::HelperLine::Kind::empty) {
        // The line that empties a shown track says so on standard error,
        // once for that track.
        if (const auto shown = title_.wrappedValue(); shown && watcher_->emptyIsNews(*shown)) {
            std::fputs(("[deck] watcher says nothing plays; it showed " + DeckLogger::quoted(*shown) + "\n").c_str(), stderr);
            std::fflush(stderr);
        }
        handleEmptyReading();
        return;
    }
    if (line.kind != media::HelperLine::Kind::reading) return;
    watcher_->readingCame();
    Snapshot& reading = *line.snapshot;

    // A pause of another player while QQ Music plays: QQ Music's reading is
    // the one that counts.
    if (!reading.isPlaying && qqPlaybackStatus_ && qqPlaybackStatus_->isPlaying &&
        (!reading.bundleId || *reading.bundleId != kQQMusic)) {
        apply(qqPlaybackStatus_, std::nullopt, false, true);
        return;
    }

    // QQ Music reports the end of the last track for a new one at its start.
    if (reading.bundleId && *reading.bundleId == kQQMusic) {
        // A raw elapsed counts only when it is finite and above 0.05 s. The reported elapsed
        // counts when it is above 0.05 s and, for tracks longer than 1 s, at least 0.05 s before
        // the end. Example: duration 200 and elapsed 199.98 with no raw value gives elapsed 0,
        // marked unknown.
        const bool rawTrusted = line.rawElapsed && std::isfinite(*line.rawElapsed) && *line.rawElapsed > 0.05;
        const bool elapsedTrusted = std::isfinite(reading.elapsed) && reading.elapsed > 0.05 &&
                                    (reading.duration <= 1.0 || reading.elapsed < reading.duration - 0.05);
        if (!rawTrusted && !elapsedTrusted) {
            if (reading.duration > 1.0 && reading.elapsed >= reading.duration - 0.05) reading.elapsed = 0;
            reading.elapsedKnown = false;
        }
    }

    // The helper line's raw elapsed goes along with the reading, and a line that is not scriptable
    // is applied with the last flag set.
    apply(std::move(reading), line.rawElapsed, false, !line.scriptable);
}

// Branch order sets priority. A playing QQ status wins first. Next, while QQ Music is shown and
// running, its last status is kept. Then a QQ status newer than 1.5 s is used when nothing or QQ
// is shown. Then a queryable Music or Spotify is checked natively. Otherwise the display is
// cleared.
void MacMediaAdapter::handleEmptyReading() {
    const double at = referenceSeconds(environment_.clock());
    const auto shownBundle = bundleId_.wrappedValue();
    const bool shownQQ = shownBundle && *shownBundle == kQQMusic;
    if (qqPlaybackStatus_ && qqPlaybackStatus_->isPlaying) {
        apply(qqPlaybackStatus_, std::nullopt, false, true);
    } else if (shownQQ && qqIsRunning_) {
        // With QQ shown and running but no stored status, nothing is applied and the display stays
        // as it is.
        if (qqPlaybackStatus_) apply(qqPlaybackStatus_, std::nullopt, false, true);
    } else if ((!shownBundle || shownQQ) && qqPlaybackStatus_ && at - qqPlaybackStatus_->capturedAt < 1.5) {
        apply(qqPlaybackStatus_, std::nullopt, false, true);
    } else if (shownBundle && (*shownBundle == "com.apple.Music" || *shownBundle == "com.spotify.client") &&
               canQueryNative(*shownBundle)) {
        reconcileEmptyHelperAgainstNative();
    } else {
        apply(std::nullopt, std::nullopt, false, true);
    }
}

// Runs the helper once on queue_, with a time-out and a byte limit. A nonzero exit status discards
// all of its output. The adapter is locked again for each line, so once it is destroyed, the
// remaining lines are not ingested.
void MacMediaAdapter::fetchViaHelper() {
    const auto helper = helperURL();
    if (!helper) return;
    queue_->async([weak = weak_from_this(), path = *helper] {
        const auto result = process::Shell::run(path, {}, kHelperReadTimeout, kHelperReadBytes);
        if (result.status != 0) return;
        for (const auto& line : splitLines(result.stdout)) {
            auto self = weak.lock();
            if (!self) return;
            self->ingestHelperLine(line);
        }
    });
}

}  // namespace veltrane::deck
