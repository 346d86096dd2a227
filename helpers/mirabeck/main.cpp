// mirabeck: what the computer is playing, as JSON lines on standard output.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "helpers/mirabeck/MirabeckMain.h"
#include "platform/system/ProcessSetup.h"

namespace {

// Describes the line format that Mirabeck::buildLine writes, so a key added or changed there needs
// this text changed too.
constexpr const char* kHelp =
    R"(Usage: mirabeck [--watch]
Prints what this computer is playing (from the MPRIS players on the session
bus) as one JSON line on standard output, and exits.

  --watch      keep running: a line about every 70 ms and at each change a
               player announces, until standard output is closed; without a
               session bus, the one line {"ok":false} and exit
  -h, --help   print this help and exit

Each line is one JSON object. Always there: "ok" (true when the player's
information was read), "playing", "pid" (the player's process id, 0 when
none is known), "duration", "elapsed" and "rawElapsed" (seconds),
"elapsedKnown", "elapsedAt" (milliseconds since 1970: when "elapsed" held)
and "playbackRate". When known: "title", "artist", "album", "source",
"bundleId" and "liked"; "artwork" (Base64 of the cover, a JPEG or a small
PNG) only when the cover changed since the previous line.
Nothing playing: that object with "ok" and "playing" false, "pid" 0,
"duration", "elapsed", "rawElapsed" and "playbackRate" 0, "elapsedKnown"
false, "elapsedAt" the time of the reading, and none of the keys that are
there only when known. No session bus: {"ok":false} and nothing else.
A line without the player's information is not printed while that is only
because an answer is on its way: while no player is known to play or pause
and one on the bus has not yet said whether it does, and while the player
that plays or pauses has not yet sent what it plays. Lines for a player that
has answered still come meanwhile. Without --watch the answer is waited for
up to 2 s, then nothing is printed. The exit status is always 0.
)";

}  // namespace

int main(int argc, char** argv) {
    // Done before anything writes, so that a write to a closed standard output fails instead of
    // ending the process, which lets --watch notice its reader is gone.
    veltrane::sys::ignoreSigpipe();
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    // Help wins wherever it stands. mirabeckMain looks only for "--watch", so any other argument
    // is ignored.
    if (std::find_if(arguments.begin(), arguments.end(),
                     [](std::string_view a) { return a == "--help" || a == "-h"; }) != arguments.end()) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    // mirabeckMain returns 0 or ends the process with status 0, matching the help's promise.
    return veltrane::mirabeck::mirabeckMain(arguments, STDOUT_FILENO);
}
