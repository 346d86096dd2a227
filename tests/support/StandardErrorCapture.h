#pragma once
// This process's standard error sent to a file while the capture lives, for
// tests of what code in process says there.

#include <unistd.h>

#include <fcntl.h>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Files.h"
#include "tests/support/TempDirectory.h"

namespace veltrane::testing {

class StandardErrorCapture {
public:
    StandardErrorCapture() {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StandardErrorCapture() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

    // The lines written so far that contain `part`.
    std::vector<std::string> linesWith(const std::string& part) const {
        std::fflush(stderr);
        std::istringstream text(readFile(file()));
        std::vector<std::string> found;
        for (std::string line; std::getline(text, line);)
            if (line.find(part) != std::string::npos) found.push_back(line);
        return found;
    }

private:
    std::filesystem::path file() const { return folder_.path() / "stderr"; }

    TempDirectory folder_;
    int saved_ = -1;
};

}  // namespace veltrane::testing
