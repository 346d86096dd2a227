// Player properties of any shape read into the now-playing dictionary and
// then into a reading, as the adapter's fetch does: a reading only with a
// title or an artist, its texts trimmed and not empty, its numbers finite,
// a rate while playing, and a known position exactly when one was given.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "ControlDeckCore/media/MediaRemoteClient.h"
#include "fuzz/BusDictReader.h"
#include "fuzz/FuzzTarget.h"

using namespace veltrane;

namespace {

constexpr double kSnapshotNow = 700'000'000;

void checkSnapshotText(const std::optional<std::string>& text) {
    if (!text) return;
    if (text->empty() || std::isspace(static_cast<unsigned char>(text->front())) ||
        std::isspace(static_cast<unsigned char>(text->back())))
        std::abort();
}

}  // namespace

VELTRANE_FUZZ_TARGET(fuzz_mpris_snapshot) {
    fuzzing::BusDictReader reader(data, size);
    const bool playing = reader.byte() & 1;
    const bool withApp = reader.byte() & 1;
    const mpris::BusDict properties = reader.dict(0);
    const auto info = mpris::PlayerProperties::info(
        properties, std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)), nullptr);
    std::optional<mpris::RunningApplication> app;
    if (withApp) app = mpris::RunningApplication{"mpv", "mpv", 7};
    const auto s = media::snapshotFromNowPlayingInfo(info, playing, app, kSnapshotNow);
    const bool titled = info.count(mpris::info::kTitle) || info.count(mpris::info::kArtist);
    if (!s) return 0;
    if (!titled || (!s->title && !s->artist)) std::abort();
    checkSnapshotText(s->title);
    checkSnapshotText(s->artist);
    checkSnapshotText(s->album);
    for (double n : {s->duration, s->elapsed, s->playbackRate, s->capturedAt})
        if (!std::isfinite(n)) std::abort();
    if (playing && s->playbackRate == 0) std::abort();
    if (s->isPlaying != playing) std::abort();
    if (s->elapsedKnown != (info.count(mpris::info::kElapsedTime) > 0)) std::abort();
    if (withApp != s->source.has_value()) std::abort();
    return 0;
}
