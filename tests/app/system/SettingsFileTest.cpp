// The settings file on disk without a toolkit: what is said of it, a damaged
// file moved aside, and why a save into its place fails, on small disks of
// the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/system/SettingsFile.h"
#include "tests/support/DiskFaults.h"
#include "tests/support/Files.h"
#include "tests/support/TempDirectory.h"

using namespace veltrane::app;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

namespace {

// The callback captures this. The object is therefore used where it is built: a copy's log would
// still append to the original's lines.
struct RecordedLog {
    Lines lines;
    SettingsFileLog log{[this](const std::string& line) { lines.push_back(line); }};
};

// directory_iterator gives no fixed order, so callers that need one sort what this returns.
std::vector<fs::path> damagedCopies(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("Veltrane.conf.damaged-")) found.push_back(entry.path());
    return found;
}

}  // namespace

// A success with no earlier failure says nothing. The first failure for a reason is said, and the
// same reason again is silent. A new reason is said. The first success after a failure says "saved
// … again" once, and a failure after that recovery is said anew.
TEST(SettingsFileLog, SaysAFailedSaveOncePerReasonAndTheNextSuccessOnce) {
    struct Step {
        std::optional<std::string> failure;  // none: a save that succeeded
        Lines said;
    };
    const std::string file = "/home/u/.config/Veltrane/Veltrane.conf";
    const std::string lasts = "; the change lasts only until Veltrane quits";
    const Step steps[] = {
        {std::nullopt, {}},
        {"No space left on device", {"could not save " + file + ": No space left on device" + lasts}},
        {"No space left on device", {}},
        {"Read-only file system", {"could not save " + file + ": Read-only file system" + lasts}},
        {std::nullopt, {"saved " + file + " again"}},
        {std::nullopt, {}},
        {"No space left on device", {"could not save " + file + ": No space left on device" + lasts}},
    };
    RecordedLog recorded;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.failure.value_or("saved"));
        // The lines are cleared each step, so a step's expectation covers only what that one call
        // said.
        recorded.lines.clear();
        if (step.failure)
            recorded.log.saveFailed(file, *step.failure);
        else
            recorded.log.saved(file);
        EXPECT_EQ(recorded.lines, step.said);
    }
}

// isSettingsText checks bytes, not syntax. Empty input, CR/LF line ends, tabs and broken INI lines
// all pass. A NUL, an ESC control byte, or a byte that is not valid UTF-8 (the lone 0xE9) makes
// the file not text.
TEST(SettingsFile, TextIsUTF8WithoutControlCharacters) {
    struct Case {
        const char* name;
        std::string bytes;
        bool text;
    };
    const Case cases[] = {
        {"empty", "", true},
        {"settings", "[General]\nlanguage=zh-Hans\r\nveltraneGlassIntensity=0.4\n", true},
        {"a line the reader cannot parse", "[General\nlanguage=en\n\tstray line\n", true},
        {"Chinese", "[General]\nname=\xE7\xAE\x80\xE4\xBD\x93\n", true},
        {"zeros", std::string(4096, '\0'), false},
        {"one NUL among text", std::string("language=en\n\0\n", 14), false},
        {"a lone Latin-1 byte", "name=caf\xE9\n", false},
        {"an escape", "language=\x1B[31men\n", false},
        {"random bytes", veltrane::testing::patternBytes(300, 7), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isSettingsText(c.bytes), c.text);
    }
}

// The name is the original name, ".damaged-", and the UTC time in compact form ending in Z.
// Attempt 1 adds nothing more, and later attempts add "-N".
TEST(SettingsFile, DamagedNamesCarryTheUTCTimeAndTheAttempt) {
    // 2026-03-01 23:59:58 UTC.
    const auto at = std::chrono::system_clock::from_time_t(1772409598);
    EXPECT_EQ(damagedSettingsName("Veltrane.conf", at, 1), "Veltrane.conf.damaged-20260301T235958Z");
    EXPECT_EQ(damagedSettingsName("Veltrane.conf", at, 3), "Veltrane.conf.damaged-20260301T235958Z-3");
}

// A missing file and a text file are left alone and nothing is said. Non-text bytes are renamed to
// a damaged name, and one line is said: it starts with the path and names the new file. A folder
// in the file's place stays, with its contents.
TEST(SettingsFile, WhatIsNoSettingsTextIsMovedAsideAndAFolderIsLeft) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        SettingsFileState state;
        std::string said;  // a part of the one line said; empty: nothing said
        bool keptAside;    // the bytes are kept beside, under a damaged name
    };
    const std::string zeros(4096, '\0');
    const std::string random = veltrane::testing::patternBytes(300, 11);
    const std::string partly = "[General]\nlanguage=zh-Hans\nnot a setting\n";
    // Each maker captures its bytes by value, so every case owns its content beyond this scope.
    auto write = [](std::string bytes) {
        return [bytes](const fs::path& file) { veltrane::testing::writeFile(file, bytes); };
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&) {}, SettingsFileState::missing, "", false},
        {"settings", write("[General]\nlanguage=en\n"), SettingsFileState::text, "", false},
        {"partly readable text", write(partly), SettingsFileState::text, "", false},
        {"random bytes", write(random), SettingsFileState::movedAside, " is damaged; it was moved to ", true},
        {"zeros", write(zeros), SettingsFileState::movedAside, " is damaged; it was moved to ", true},
        {"a folder", [](const fs::path& file) { fs::create_directories(file / "inside"); }, SettingsFileState::folder,
         " is a folder, left where it is; the defaults are used, and changed settings are not kept", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        veltrane::testing::TempDirectory folder;
        const fs::path file = folder.path() / "Veltrane.conf";
        c.make(file);
        // The bytes are captured before the check so the moved copy, or the untouched text file,
        // can be compared byte for byte.
        const std::string before = fs::is_regular_file(file) ? veltrane::testing::readFile(file) : "";
        RecordedLog recorded;
        EXPECT_EQ(checkSettingsFile(file, recorded.log), c.state);
        if (c.said.empty()) {
            EXPECT_TRUE(recorded.lines.empty());
        } else {
            ASSERT_EQ(recorded.lines.size(), 1u);
            // rfind with position 0 is a starts-with test: the line must begin with the settings
            // path.
            EXPECT_EQ(recorded.lines[0].rfind(file.string(), 0), 0u) << recorded.lines[0];
            EXPECT_NE(recorded.lines[0].find(c.said), std::string::npos) << recorded.lines[0];
        }
        const auto copies = damagedCopies(folder.path());
        if (c.keptAside) {
            ASSERT_EQ(copies.size(), 1u);
            EXPECT_EQ(veltrane::testing::readFile(copies[0]), before);
            EXPECT_NE(recorded.lines[0].find(copies[0].string() + ", and the defaults are used"), std::string::npos);
            // The bytes are moved, not copied: nothing remains under the original name.
            EXPECT_FALSE(fs::exists(file));
        } else {
            EXPECT_TRUE(copies.empty());
        }
        if (c.state == SettingsFileState::folder) {
            EXPECT_TRUE(fs::is_directory(file / "inside"));
        }
        if (c.state == SettingsFileState::text) {
            EXPECT_EQ(veltrane::testing::readFile(file), before);
        }
    }
}

// Both moves call moveSettingsAside directly. Sorting the copies' contents makes the check
// independent of directory order and of which name each copy took.
TEST(SettingsFile, ASecondDamagedFileInTheSameSecondTakesTheNextName) {
    veltrane::testing::TempDirectory folder;
    const fs::path file = folder.path() / "Veltrane.conf";
    RecordedLog recorded;
    // The same second, unless the clock turns between the two: then each
    // takes a first name, and there are still two copies.
    for (const char* bytes : {"one\x01", "two\x01"}) {
        veltrane::testing::writeFile(file, bytes);
        ASSERT_TRUE(moveSettingsAside(file, "is damaged", recorded.log));
    }
    const auto copies = damagedCopies(folder.path());
    ASSERT_EQ(copies.size(), 2u);
    std::vector<std::string> kept;
    for (const auto& copy : copies) kept.push_back(veltrane::testing::readFile(copy));
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"one\x01", "two\x01"}));
}

// The whole test runs on its own 64 KiB disk and is skipped, with the mount's reason, when that
// disk cannot be mounted. An empty problem means a save could go ahead, and that includes a folder
// not made yet. The faults from diskFaults are appended as extra cases: each writes the settings
// first, then applies its fault.
TEST(SettingsFile, AWriteProblemIsNamed) {
    veltrane::testing::SmallDisk disk(64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    struct Case {
        std::string name;
        std::function<void(const fs::path& file)> make;
        std::function<void()> undo;
        std::string problem;  // empty: none
    };
    auto settingsAt = [](const fs::path& file) { veltrane::testing::writeFile(file, "[General]\n"); };
    std::vector<Case> cases = {
        {"a writable folder", settingsAt, [] {}, ""},
        {"a folder not made yet", [](const fs::path&) {}, [] {}, ""},
        {"a folder in the file's place", [](const fs::path& file) { fs::create_directories(file); }, [] {},
         "Is a directory"},
        {"a file in the folder's place",
         [](const fs::path& file) { veltrane::testing::writeFile(file.parent_path(), "x"); }, [] {}, "Not a directory"},
    };
    for (const veltrane::testing::DiskFault& fault : veltrane::testing::diskFaults(disk))
        cases.push_back({fault.name,
                         [settingsAt, make = fault.make](const fs::path& file) {
                             settingsAt(file);
                             make();
                         },
                         fault.undo, fault.reason});
    const fs::path root = disk.path();
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round gets a fresh "caseN" folder, so what one case leaves cannot change the next.
        const fs::path file = root / ("case" + std::to_string(++round)) / "Veltrane" / "Veltrane.conf";
        c.make(file);
        const std::error_code problem = settingsWriteProblem(file);
        // undo runs straight after the probe, before any check, so the next round does not start
        // under this fault.
        c.undo();
        // The error's message text is compared, such as "Is a directory", and an empty string
        // stands for no error.
        EXPECT_EQ(problem ? problem.message() : "", c.problem);
        // The probe leaves nothing behind.
        if (!fs::is_directory(file.parent_path())) continue;
        for (const auto& entry : fs::directory_iterator(file.parent_path())) {
            // Only the settings file itself may be in the folder: the probe must remove anything
            // it wrote.
            EXPECT_EQ(entry.path(), file) << "left behind";
        }
    }
}
