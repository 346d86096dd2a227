#pragma once
// A program's --help as a table of its exit statuses, and copies of its
// launcher that end with the launcher's own statuses, so a test can hold the
// help to what the program does.

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "platform/system/ProgramFolder.h"

namespace veltrane::testing {

// The statuses listed one a line ("  0    after quitting") in the block
// that follows "Exit status:".
inline std::set<int> exitStatusesListed(const std::string& help) {
    std::set<int> listed;
    std::istringstream lines(help.substr(std::min(help.find("Exit status:\n"), help.size())));
    const std::regex row("  ([0-9]+) +[^ ].*");
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line) && line.starts_with("  ")) {
        std::smatch found;
        if (std::regex_match(line, found, row)) listed.insert(std::stoi(found[1]));
    }
    return listed;
}

// A copy of `launcher` in `folder` whose image is missing (127), or, with
// `unrunnable`, is there but not executable (126).
inline std::filesystem::path launcherCopy(const std::filesystem::path& launcher, const std::filesystem::path& folder,
                                          bool unrunnable) {
    const std::filesystem::path copy = folder / launcher.filename();
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(launcher, copy);
    if (unrunnable) {
        const std::filesystem::path image = sys::programImage(copy);
        std::filesystem::create_directories(image.parent_path());
        std::filesystem::copy_file(sys::programImage(launcher), image);
        ::chmod(image.c_str(), 0644);
    }
    return copy;
}

}  // namespace veltrane::testing
