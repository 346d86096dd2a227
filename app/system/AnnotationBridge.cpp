/*
 * Formats the pen state as the line sent to the streaming sender, and finds and checks the folder
 * that tablet photos are imported from. The folder is made private through
 * `sys::openPrivateFolder`. A file qualifies only when its canonical parent equals the folder's
 * canonical path and `lstat` shows a regular file.
 */
#include "app/system/AnnotationBridge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/fs/UserDirectories.h"
#include "platform/system/PrivateFile.h"

namespace veltrane::app {

std::string annotationStateLine(const AnnotationPenState& state, bool workspaceWindowKey) {
    // Ink on but the window not key gives 2, the same as ink off.
    const int inkMode = state.inkEnabled && workspaceWindowKey ? 0 : 2;
    // A width of 2.25 gives 22.5, which becomes 23.
    const long tenths = std::lround(state.width * 10.0);  // halves away from zero
    char line[96];
    // The colour is masked to its low 24 bits, so 0xFFFF0000 prints as FF0000.
    std::snprintf(line, sizeof line, "ANNOTATION_STATE %d %d %d %06X %ld\n", inkMode, state.tool,
                  state.eraserEnabled ? 1 : 0, static_cast<unsigned>(state.color) & 0xFFFFFFu, tenths);
    return line;
}

namespace {

// A trusted folder of ours at `path`, made 0700; false where it cannot be.
bool ensurePrivateFolder(const std::filesystem::path& path) {
    try {
        sys::openPrivateFolder(path);
        return true;
    } catch (const sys::FolderRefused&) {
        return false;
    }
}

}  // namespace

std::optional<std::filesystem::path> tabletImportDirectory() {
    std::filesystem::path base;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        base = std::filesystem::path(runtime) / "veltrane";
        // The "veltrane" parent is made private before "imports" is made below it.
        if (!ensurePrivateFolder(base)) return std::nullopt;
        base /= "imports";
    } else {
        const auto support = fs::applicationSupportDirectory();
        if (!support) return std::nullopt;
        base = *support / "Veltrane" / "Imports";
    }
    if (!ensurePrivateFolder(base)) return std::nullopt;
    return base;
}

bool isImportableTabletFile(const std::filesystem::path& file, const std::filesystem::path& importDirectory) {
    const auto name = file.filename();
    // These names would escape the folder or name nothing.
    if (name.empty() || name == "." || name == "..") return false;
    std::error_code error;
    const auto folder = std::filesystem::canonical(importDirectory, error);
    if (error) return false;
    // A bare name resolves against the current directory. `canonical` follows links, so a link to
    // the folder compares equal to it.
    const auto parent = std::filesystem::canonical(file.has_parent_path() ? file.parent_path() : ".", error);
    if (error || parent != folder) return false;
    struct stat info {};
    // `lstat` does not follow a final link, so a link inside the folder fails `S_ISREG`.
    return ::lstat((parent / name).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace veltrane::app
