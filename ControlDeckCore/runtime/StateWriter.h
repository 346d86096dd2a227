#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ControlDeckCore/adapters/AdapterRecords.h"
#include "ControlDeckCore/lyrics/LyricsRecords.h"
#include "ControlDeckCore/runtime/StateFingerprint.h"
#include "ControlDeckCore/server/http/HTTPResponse.h"
#include "ControlDeckCore/shared/JSONWriter.h"

namespace veltrane::deck {

class DeckRuntime;

// The state object, written for every request and push straight to text
// from the runtime's fields and the adapters, with every object's keys in
// sorted order. Part of the runtime: used on its queue only.
class StateWriter {
public:
    explicit StateWriter(DeckRuntime& runtime) : runtime_(runtime) {}

    // The state object as text.
    std::string text();
    // {"payload":<state>,"type":"state"}, the state message of the socket,
    // with its fingerprint.
    StateMessage message();
    // GET "/api/state".
    HTTPResponse route();
    // {"enabled","inbox","inboxDir","outbox"}, in the state and GET /api/files.
    void writeFiles(JSONWriter& writer) const;

private:
    // The player's cover as the state's data URL, written as JSON, with the
    // cover it was made from: a cover of a few hundred kilobytes is encoded
    // and escaped once, not for every state written while it shows.
    struct CoverText {
        std::shared_ptr<const PNGData> source;
        std::string json;
    };

    void write(JSONWriter& writer);
    void writeClipboard(JSONWriter& writer);
    // Write access to the input device, read again once the last reading is
    // a second old: the system call costs as much as the rest of the state,
    // and a grant changes at a person's pace.
    bool accessibilityGranted();

    DeckRuntime& runtime_;
    std::size_t stateBytes_ = 0;  // the length of the last state text, for the next one's room
    CoverText coverText_;
    StateFingerprinter moving_;  // the last writing's parts that move with time alone
    std::optional<std::chrono::steady_clock::time_point> grantReadAt_;
    bool granted_ = false;
};

void writeAudioOutputs(JSONWriter& writer, const std::vector<AudioOutput>& outputs);
void writeDisplayOutputs(JSONWriter& writer, const std::vector<DisplayOutput>& displays);
// The "lyrics.clock" event of one tick.
std::string lyricClockEventText(const lyrics::LyricClockTick& tick);

}  // namespace veltrane::deck
