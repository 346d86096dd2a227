#pragma once
// The trust rule's reading of fs.protected_hardlinks pointed at a file that
// says what a case needs, for the life of the object. The setting itself is
// the whole machine's: other programs running beside the tests rely on it.

#include <sys/stat.h>

#include <string>

#include "platform/system/TrustedFolder.h"
#include "tests/support/Files.h"
#include "tests/support/TempDirectory.h"

namespace veltrane::testing {

class HardLinksSetting {
public:
    // `value` is what the file says ("0", "1"); nullptr keeps the machine's.
    explicit HardLinksSetting(const char* value) : kept_(sys::hardLinksSetting) {
        if (!value) return;
        file_ = (folder_.path() / "protected_hardlinks").string();
        writeFile(file_, std::string(value) + "\n");
        // Read by a test's child running as another user too, as the real one is.
        ::chmod(folder_.path().c_str(), 0755);
        ::chmod(file_.c_str(), 0644);
        sys::hardLinksSetting = file_.c_str();
    }
    ~HardLinksSetting() { sys::hardLinksSetting = kept_; }
    HardLinksSetting(const HardLinksSetting&) = delete;
    HardLinksSetting& operator=(const HardLinksSetting&) = delete;

private:
    const char* kept_;
    TempDirectory folder_;
    std::string file_;
};

}  // namespace veltrane::testing
