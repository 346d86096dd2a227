/*
 * Tests file-writing helpers that stage data in a temporary beside the target and rename it into
 * place, or that create a file only when none exists. A temporary's name is a dot, the target, the
 * writer's pid, a counter and .tmp, and parseTemporaryName reads the target and writer back. The
 * tests check that parsing, names that fill a folder entry, and that the given mode is kept. They
 * also check the step a failure reports and that no temporary or partial file stays behind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/AtomicFile.h"
#include "tests/support/TempDirectory.h"

namespace fs = std::filesystem;
using veltrane::testing::fileMode;
using veltrane::testing::readFile;
using namespace veltrane::sys;

namespace {

// Sorted, so a listing compares with a fixed expected vector whatever order the directory returns.
std::vector<std::string> namesIn(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(directory)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void put(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// Writes the partial bytes first and then reports a full disk, so the failure leaves real data
// behind that must be cleaned up; a short write reports its own errno instead.
FileFiller failingFiller(const std::string& partial) {
    return [partial](int fd) {
        if (::write(fd, partial.data(), partial.size()) != static_cast<ssize_t>(partial.size()))
            return std::error_code(errno, std::generic_category());
        return std::make_error_code(std::errc::no_space_on_device);
    };
}

// Sets the process umask for one test and restores it.
struct UmaskFor {
    explicit UmaskFor(mode_t mask) : old(::umask(mask)) {}
    ~UmaskFor() { ::umask(old); }
    mode_t old;
};

}  // namespace

TEST(AtomicFile, TemporaryNamesReadBack) {
    // A temporary name made for a target parses back to that target, with this process as its
    // writer.
    const std::optional<TemporaryName> mine = parseTemporaryName(temporaryNameFor("index.json"));
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->target, "index.json");
    EXPECT_EQ(mine->writer, ::getpid());
    EXPECT_NE(temporaryNameFor("a"), temporaryNameFor("a")) << "each call names a new temporary";

    struct Case {
        std::string entry;
        std::optional<std::string> target;
        pid_t writer = 0;
    };
    // Counters up to the 64-bit maximum parse. An empty, zero, ten-digit or non-numeric writer
    // fails, and so do a letter in the counter, a missing leading dot, a missing target and a
    // suffix other than .tmp.
    const Case cases[] = {
        {".a.b.json.12.3.tmp", "a.b.json", 12},  // the target's own dots stay its own
        {"..x.7.0.tmp", ".x", 7},
        {".grants.json.4242.900.tmp", "grants.json", 4242},  // an earlier version's counter
        {".grants.json.4242.18446744073709551615.tmp", "grants.json", 4242},
        {".grants.json..0.tmp", std::nullopt},   // no writer
        {".grants.json.0.5.tmp", std::nullopt},  // no process has id 0
        {".grants.json.12.x.tmp", std::nullopt},
        {".grants.json.1x.0.tmp", std::nullopt},
        {".12.0.tmp", std::nullopt},  // no target
        {"grants.json.12.0.tmp", std::nullopt},
        {".grants.json.12.0.temp", std::nullopt},
        {".grants.json.1234567890.0.tmp", std::nullopt},  // no process id is that long
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        const std::optional<TemporaryName> parsed = parseTemporaryName(c.entry);
        ASSERT_EQ(parsed.has_value(), c.target.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->target, *c.target);
            EXPECT_EQ(parsed->writer, c.writer);
        }
    }
}

// Another user of a shared folder (sticky, as /tmp is) who saw one of our
// temporaries there cannot take the next one's name first, which we could
// not remove: the save would fail. A folder stands in for their file; it
// cannot be removed as a leftover either.
TEST(AtomicFile, ATemporarySeenDoesNotForetellTheNext) {
    veltrane::testing::TempDirectory temp;
    const std::string seen = temporaryNameFor("notes.txt");
    // For .notes.txt.42.7.tmp (19 bytes), the search starts at index 14, the counter's last digit,
    // and finds the dot at 13. That gives numberAt 14, before .notes.txt.42. and a counter of one
    // byte, 7.
    const std::size_t numberAt = seen.rfind('.', seen.size() - 5) + 1;
    const std::string before = seen.substr(0, numberAt);
    const std::uint64_t number = std::stoull(seen.substr(numberAt, seen.size() - 4 - numberAt));
    // Folders take the next 64 counter values and cannot be removed as leftovers, yet replaceFile
    // must still find a free name and succeed.
    for (std::uint64_t next = number + 1; next <= number + 64; ++next)
        fs::create_directory(temp.path() / (before + std::to_string(next) + ".tmp"));
    const fs::path target = temp.path() / "notes.txt";
    const std::optional<FileWriteFailure> failure = replaceFile(target, 0600, bytesFiller("saved"));
    EXPECT_FALSE(failure) << failure->file << ": " << failure->error.message();
    EXPECT_EQ(readFile(target), "saved");
}

// A target's name may fill its folder entry (255 bytes): the temporary's copy
// of it is cut, at a character's start, and still read back as this writer's.
TEST(AtomicFile, TheLongestNamesAreReplacedToo) {
    veltrane::testing::TempDirectory temp;
    std::string accented;
    // Each é is two UTF-8 bytes, so 127 of them plus x make 255 bytes, and a cut can land only
    // between whole pairs.
    for (int i = 0; i < 127; ++i) accented += "\xc3\xa9";  // é
    accented += 'x';
    for (const std::string& name : {std::string(255, 'n'), accented}) {
        SCOPED_TRACE(name.substr(0, 8));
        ASSERT_EQ(name.size(), 255u);
        const std::string temporary = temporaryNameFor(name);
        EXPECT_LE(temporary.size(), 255u);
        const std::optional<TemporaryName> parsed = parseTemporaryName(temporary);
        ASSERT_TRUE(parsed) << temporary;
        EXPECT_EQ(parsed->writer, ::getpid());
        EXPECT_EQ(name.substr(0, parsed->target.size()), parsed->target);
        // The first byte dropped from the target must not be a continuation byte (10xxxxxx), or
        // the cut fell inside a character.
        EXPECT_NE((static_cast<unsigned char>(name[parsed->target.size()]) & 0xC0), 0x80) << "a character is split";
        const std::optional<FileWriteFailure> failure = replaceFile(temp.path() / name, 0600, bytesFiller("long"));
        ASSERT_FALSE(failure) << failure->error.message();
        EXPECT_EQ(readFile(temp.path() / name), "long");
    }
    EXPECT_EQ(namesIn(temp.path()).size(), 2u) << "no temporary is left";
}

TEST(AtomicFile, ReplacesWholeWithTheExactModeAndLeavesNoTemporary) {
    veltrane::testing::TempDirectory temp;
    UmaskFor mask(077);  // the mode given is the mode kept, whatever the umask
    const fs::path target = temp.path() / "notes.txt";
    put(target, "old");
    ::chmod(target.c_str(), 0600);
    // The old file's 0600 must not carry over, and the 077 umask would turn 0644 into 0600, so
    // reading back 0644 shows the mode given is applied as is.
    ASSERT_FALSE(replaceFile(target, 0644, bytesFiller("new content")));
    EXPECT_EQ(readFile(target), "new content");
    EXPECT_EQ(fileMode(target), 0644u);
    EXPECT_EQ(namesIn(temp.path()), std::vector<std::string>{"notes.txt"});
}

TEST(AtomicFile, AFailedReplacementSaysWhereAndLeavesTheTargetAsItWas) {
    veltrane::testing::TempDirectory temp;
    const fs::path target = temp.path() / "data.json";
    put(target, "kept");
    fs::create_directories(temp.path() / "folder" / "inside");

    struct Case {
        const char* name;
        fs::path target;
        FileFiller fill;
        FileWriteFailure::Step step;
    };
    // Each case fails at a different step: no folder to create the temporary in, the filler's own
    // error, and renaming a file over a directory.
    const Case cases[] = {
        {"missing folder", temp.path() / "missing" / "data.json", bytesFiller("x"), FileWriteFailure::Step::create},
        {"the write fails", target, failingFiller("half"), FileWriteFailure::Step::write},
        {"a folder in the way", temp.path() / "folder", bytesFiller("x"), FileWriteFailure::Step::rename},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<FileWriteFailure> failure = replaceFile(c.target, 0600, c.fill);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->step, c.step);
        EXPECT_TRUE(failure->error);
        // After every case the real target is untouched and only the entries made beforehand
        // remain, so the temporary was removed whatever the step.
        EXPECT_EQ(readFile(target), "kept");
        EXPECT_EQ(namesIn(temp.path()), (std::vector<std::string>{"data.json", "folder"}));
    }
    // The folder that blocked the rename still holds only what it held before.
    EXPECT_EQ(namesIn(temp.path() / "folder"), std::vector<std::string>{"inside"});
}

// A process that died between creating its temporary and renaming it may
// have had this process's id: its leftover gives way.
TEST(AtomicFile, ALeftoverTemporaryOfTheSameNameIsReplaced) {
    veltrane::testing::TempDirectory temp;
    const fs::path target = temp.path() / "index.json";
    // This exact name is passed as replaceFile's fourth argument, so the leftover carries the same
    // pid and counter as the temporary about to be made.
    const std::string temporary = ".index.json." + std::to_string(::getpid()) + ".99999.tmp";
    put(temp.path() / temporary, "a dead writer's half");
    ASSERT_FALSE(replaceFile(target, 0600, bytesFiller("{}"), temporary));
    EXPECT_EQ(readFile(target), "{}");
    EXPECT_EQ(namesIn(temp.path()), std::vector<std::string>{"index.json"});
}

TEST(AtomicFile, ANewFileIsNeverWrittenOverAndNothingStaysOfAFailedOne) {
    veltrane::testing::TempDirectory temp;
    const fs::path taken = temp.path() / "taken.bin";
    put(taken, "first");
    // An existing file is refused at the create step with file_exists, and its content stays.
    std::optional<FileWriteFailure> failure = writeNewFile(taken, 0600, bytesFiller("second"));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, FileWriteFailure::Step::create);
    EXPECT_EQ(failure->error, std::errc::file_exists);
    EXPECT_EQ(readFile(taken), "first");

    const fs::path fresh = temp.path() / "fresh.bin";
    // The filler writes part of the data before failing, and the half-written new file must not
    // remain.
    failure = writeNewFile(fresh, 0600, failingFiller("part"));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, FileWriteFailure::Step::write);
    EXPECT_FALSE(fs::exists(fresh));

    ASSERT_FALSE(writeNewFile(fresh, 0600, bytesFiller("whole")));
    EXPECT_EQ(readFile(fresh), "whole");
    EXPECT_EQ(fileMode(fresh), 0600u);
}
