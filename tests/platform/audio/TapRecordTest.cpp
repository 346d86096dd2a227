/*
 * Tests TapRecord, a line-based record naming an owner process by pid and start time, a server
 * cookie, a sink, and streams each mapped to an optional sink name. Parse and format must
 * round-trip, and parse must refuse any other text with a message naming the line. It also tests
 * tapOwnerNamedIn, which finds the owner pid and start time among a module argument's properties,
 * and tapOwnerRuns, which uses the start time to tell a live process from an ended one, a zombie
 * or a different process with the same pid. processStatFrom is tested on raw stat lines.
 * TapRecordFolder stores records as "<pid>.routes" files, reads back other processes' records, and
 * deletes temporaries whose writers are gone.
 */
#include "platform/audio/TapRecord.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/system/ProcessStart.h"
#include "platform/system/TemporaryFolder.h"

using veltrane::audio::TapOwner;
using veltrane::audio::TapRecord;
using veltrane::audio::TapRecordFolder;

namespace {

// A valid record: header, owner, cookie, sink, then three streams in ascending order, one with no
// sink name. 4294967294 is the largest index accepted, since the next value up is refused below.
// The final line feed is required.
const std::string kValid =
    "veltrane-brennick-routes 1\n"
    "owner 4242 987654\n"
    "server 3735928559\n"
    "sink com.tovrik.orrisfold.session.A\n"
    "stream 7 headphones\n"
    "stream 12\n"
    "stream 4294967294 alsa_output.pci-0000_00_1f.3.analog-stereo\n"
    "end\n";

// A pid that no process has: one that ended and was reaped.
pid_t endedProcess() {
    // The child exits at once and waitpid reaps it, so its pid no longer names a running process.
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

}  // namespace

TEST(TapRecordTest, ReadsWhatItWritesAndWritesWhatItReads) {
    std::string why;
    auto record = TapRecord::parse(kValid, why);
    ASSERT_TRUE(record) << why;
    EXPECT_EQ(record->owner, 4242);
    EXPECT_EQ(record->ownerStart, 987654u);
    EXPECT_EQ(record->server, 3735928559u);
    EXPECT_EQ(record->sink, "com.tovrik.orrisfold.session.A");
    const std::map<std::uint32_t, std::string> streams{
        {7, "headphones"}, {12, ""}, {4294967294u, "alsa_output.pci-0000_00_1f.3.analog-stereo"}};
    EXPECT_EQ(record->streams, streams);
    // format must reproduce kValid byte for byte, writing streams in index order and an empty name
    // as a bare "stream 12".
    EXPECT_EQ(record->format(), kValid);

    // A sink name a line cannot carry is written as unknown.
    TapRecord spaced{1, 0, 0, "s", {{3, "two words"}, {4, std::string(TapRecord::kMaxNameBytes + 1, 'x')}}};
    auto back = TapRecord::parse(spaced.format(), why);
    ASSERT_TRUE(back) << why;
    EXPECT_EQ(back->streams, (std::map<std::uint32_t, std::string>{{3, ""}, {4, ""}}));
}

TEST(TapRecordTest, RefusesAnythingElseSayingWhy) {
    // Replaces the first occurrence of from in kValid; each case picks text that occurs there.
    auto replaced = [](const std::string& from, const std::string& to) {
        std::string text = kValid;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const struct {
        const char* name;
        std::string text;
        std::string why;
    } cases[] = {
        {"empty", "", "it does not end with a line feed"},
        {"no final line feed", kValid.substr(0, kValid.size() - 1), "it does not end with a line feed"},
        {"another header", replaced("routes 1", "routes 2"), "line 1: not a session record"},
        {"no end", kValid.substr(0, kValid.size() - 4), "it ends early (no \"end\" line)"},
        {"only a header", "veltrane-brennick-routes 1\n", "it ends early (no \"end\" line)"},
        {"text after the end", kValid + "stream 99\n", "line 9: text after the end"},
        {"pid zero", replaced("owner 4242", "owner 0"), "line 2: expected \"owner <pid> <start time>\""},
        {"pid with a sign", replaced("owner 4242", "owner +4242"), "line 2: expected \"owner <pid> <start time>\""},
        {"pid too large", replaced("owner 4242", "owner 2147483648"), "line 2: expected \"owner <pid> <start time>\""},
        {"leading zero", replaced("owner 4242", "owner 04242"), "line 2: expected \"owner <pid> <start time>\""},
        {"no start time", replaced("owner 4242 987654", "owner 4242"), "line 2: expected \"owner <pid> <start time>\""},
        {"cookie too large", replaced("3735928559", "4294967296"), "line 3: expected \"server <cookie>\""},
        {"sink with a tab", replaced("session.A", "session\tA"), "line 4: expected \"sink <name>\""},
        {"stream index invalid", replaced("stream 4294967294", "stream 4294967295"),
         "line 7: the stream index is not a number"},
        {"streams out of order", replaced("stream 12", "stream 7"), "line 6: the streams are not in ascending order"},
        {"two spaces", replaced("stream 7 headphones", "stream 7  headphones"), "line 5: the sink name is not valid"},
        {"unknown line", replaced("stream 12", "loopback 12"),
         "line 6: expected \"stream <index> [<sink>]\" or \"end\""},
        {"carriage return", replaced("stream 12\n", "stream 12\r\n"), "line 6: the stream index is not a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_FALSE(TapRecord::parse(c.text, why));
        EXPECT_EQ(why, c.why);
    }
}

TEST(TapRecordTest, FindsTheOwnerAModuleArgumentNames) {
    // The property keys are passed in. Only an exact key match counts, so "a longer key" with an
    // extra leading character finds nothing.
    const std::string pid = "com.tovrik.orrisfold.owner.pid";
    const std::string start = "com.tovrik.orrisfold.owner.start";
    const struct {
        const char* name;
        std::string argument;
        std::optional<pid_t> pid;
        std::optional<std::uint64_t> start;
    } cases[] = {
        {"sink properties", "sink_name=x sink_properties=\"device.description='V' " + pid + "=77 " + start + "=123\"",
         77, 123},
        {"loopback properties", "source=m sink=s sink_input_properties=\"" + pid + "=8 " + start + "=9\"", 8, 9},
        {"no start time", "sink_properties=\"" + pid + "=77\"", 77, std::nullopt},
        {"a longer key", "sink_properties=\"x" + pid + "=77\"", std::nullopt, std::nullopt},
        {"not a pid", "sink_properties=\"" + pid + "=7a\"", std::nullopt, std::nullopt},
        {"nothing of ours", "sink_name=speakers", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto owner = veltrane::audio::tapOwnerNamedIn(c.argument, pid, start);
        // An owner must be found exactly when a pid is expected; the start time may still be
        // absent, as in "no start time".
        ASSERT_EQ(owner.has_value(), c.pid.has_value());
        if (!owner) continue;
        EXPECT_EQ(owner->pid, *c.pid);
        EXPECT_EQ(owner->startTime, c.start);
    }
}

TEST(TapRecordTest, AnOwnerRunsOnlyWithItsOwnStartTime) {
    auto started = veltrane::sys::processStartTime(::getpid());
    ASSERT_TRUE(started);
    // tapOwnerRuns accepts the process's own start time or no start time; one tick off must count
    // as another process.
    EXPECT_TRUE(veltrane::audio::tapOwnerRuns(::getpid(), *started));
    EXPECT_TRUE(veltrane::audio::tapOwnerRuns(::getpid(), std::nullopt));
    // The same pid with another start time is another process.
    EXPECT_FALSE(veltrane::audio::tapOwnerRuns(::getpid(), *started + 1));
    EXPECT_FALSE(veltrane::audio::tapOwnerRuns(endedProcess(), std::nullopt));

    // A zombie has ended, though its pid still answers.
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the child unreaped, so it is a zombie whose pid still
    // exists; the waitpid below then reaps it.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(veltrane::audio::tapOwnerRuns(child, std::nullopt));
    int status = 0;
    ::waitpid(child, &status, 0);
}

TEST(TapRecordTest, ProcessStatFieldsAreReadAfterTheLastParenthesis) {
    // The name in parentheses itself contains ") Z (", so fields must be taken after the last ')'.
    // That makes 'S' the state and 4567, the 22nd field, the start time.
    std::string fields = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 4567 19 20\n";
    auto stat = veltrane::sys::processStatFrom("42 (a) Z (b)" + fields);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->state, 'S');
    EXPECT_EQ(stat->startTime, 4567u);
    // Too few fields, no parentheses, or a start time that is not a number all give empty.
    EXPECT_FALSE(veltrane::sys::processStatFrom("42 (a) S 1 2 3\n"));
    EXPECT_FALSE(veltrane::sys::processStatFrom("42 a S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 4567\n"));
    EXPECT_FALSE(veltrane::sys::processStatFrom("42 (a) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 45x7\n"));
}

TEST(TapRecordTest, TheFolderListsOthersRecordsAndDropsTemporariesOfGoneWriters) {
    auto temporary = veltrane::sys::TemporaryFolder::create("tap-record-");
    ASSERT_TRUE(temporary);
    TapRecordFolder folder(temporary->path() / "records");
    std::string why;
    auto record = *TapRecord::parse(kValid, why);
    // A falsy result means the write succeeded; this record's owner 4242 is stored as 4242.routes.
    ASSERT_FALSE(folder.write(record));
    auto own = record;
    own.owner = ::getpid();
    // The current process's own record is written as well, yet it must not appear in what read
    // lists.
    ASSERT_FALSE(folder.write(own));
    const pid_t gone = endedProcess();
    // Whole-file writes' temporaries, in an earlier version's counter form and in the random one.
    const auto abandoned = folder.path() / (".4242.routes." + std::to_string(gone) + ".0.tmp");
    const auto abandonedRandom = folder.path() / (".4242.routes." + std::to_string(gone) + ".18446744073709551615.tmp");
    const auto inUse = folder.path() / (".4242.routes." + std::to_string(::getppid()) + ".0.tmp");
    const auto inUseRandom = folder.path() / (".4242.routes." + std::to_string(::getppid()) + ".9876543210123.tmp");
    for (const auto& file : {abandoned, abandonedRandom, inUse, inUseRandom}) std::ofstream(file) << "half";
    // 4243.routes holds a record owned by 4242, so read must refuse it, because the file name and
    // the owner differ.
    std::ofstream(folder.path() / "4243.routes") << kValid;
    std::ofstream(folder.path() / "notes.txt") << "not ours";

    auto entries = folder.read();
    // Only the 4242 and 4243 files count; the process's own record, the temporaries and notes.txt
    // are left out.
    ASSERT_EQ(entries.size(), 2u);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.file < b.file; });
    EXPECT_EQ(entries[0].file, folder.fileOf(4242));
    ASSERT_TRUE(entries[0].record) << entries[0].why;
    EXPECT_EQ(*entries[0].record, record);
    EXPECT_EQ(entries[1].file, folder.fileOf(4243));
    EXPECT_FALSE(entries[1].record);
    EXPECT_EQ(entries[1].why, "it names process 4242 as its owner");
    EXPECT_FALSE(std::filesystem::exists(abandoned));
    EXPECT_FALSE(std::filesystem::exists(abandonedRandom));
    EXPECT_TRUE(std::filesystem::exists(inUse));
    EXPECT_TRUE(std::filesystem::exists(inUseRandom));
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "notes.txt"));

    // remove deletes the file that fileOf names for that pid.
    folder.remove(4242);
    EXPECT_FALSE(std::filesystem::exists(folder.fileOf(4242)));
}
