#pragma once
// The virtual microphone ("audio driver"): a PulseAudio script in the
// application's resources that makes a null sink the sender plays the tablet
// microphone into and a source remapped from its monitor, installed into the
// folder Debian's default.pa includes, so the server loads it at every start,
// and loaded into the running server at once. No toolkit; the installation
// blocks the calling thread.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process/Shell.h"

namespace veltrane::app {

struct AudioDriver {
    static constexpr const char* kResourceName = "OrrisfoldAudio.pa";
    static constexpr const char* kSinkName = "orrisfold_audio";
    static constexpr const char* kSourceName = "orrisfold_audio_mic";

    // Under $VELTRANE_SYSTEM_ROOT when set.
    static std::filesystem::path destination();
    static bool installed();

    // `text` for the shell: every ' as '\'' and the whole in single quotes.
    static std::string shellQuoted(const std::string& text);
    // The privileged steps joined by " && ": remove, install 0644, chown.
    static std::string installCommand(const std::filesystem::path& source, const std::filesystem::path& destination);

    // The program and arguments that run `command` with administrator
    // rights: $VELTRANE_ELEVATE when set, else the shell itself when we are
    // root, else pkexec.
    struct Invocation {
        std::string program;
        std::vector<std::string> arguments;
    };
    static Invocation elevated(const std::string& command);

    // The installation of `source`: the privileged steps, then (unprivileged,
    // a failure ignored) the script's modules loaded into the running server
    // when its sink is not there yet. The status and output are those of the
    // privileged run.
    static process::ExecutableResult install(const std::filesystem::path& source);

    // The "load-module NAME ARGUMENTS" lines of a script, as pactl takes them.
    static std::vector<std::vector<std::string>> moduleLoads(const std::string& script);
};

}  // namespace veltrane::app
