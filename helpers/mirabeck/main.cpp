// mirabeck: what the computer is playing, as JSON lines on standard output.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "helpers/mirabeck/MirabeckMain.h"
#include "platform/system/ProcessSetup.h"

namespace {

constexpr const char* kHelp =
    R"(Usage: mirabeck [--watch]
Prints what this computer is playing (from the MPRIS players on the session
bus) as one JSON line on standard output, and exits.

  --watch      keep running and print a new line whenever something changes
  -h, --help   print this help and exit

A line: {"ok":true,"title","artist","album","duration","elapsed",
"elapsedAt","elapsedKnown","rawElapsed","playbackRate","playing","source",
"bundleId","pid","liked","artwork"}; times in seconds, elapsedAt in seconds
since 1970, artwork a data URL when the player offers a picture. Nothing
playing, or no session bus: {"ok":false}. The exit status is always 0.
)";

}  // namespace

int main(int argc, char** argv) {
    veltrane::sys::ignoreSigpipe();
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    if (std::find_if(arguments.begin(), arguments.end(),
                     [](std::string_view a) { return a == "--help" || a == "-h"; }) != arguments.end()) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    return veltrane::mirabeck::mirabeckMain(arguments, STDOUT_FILENO);
}
