/*
 * Runs FileTransferService against the real file system in a temporary folder. Uploads are staged
 * chunk by chunk under data/transfers/staging and moved into the received-files folder on
 * completion. Outbox copies are offered for download from data/transfers/outbox, and the record
 * lists are saved in data/transfers/index.json. Each test builds its service through make(), which
 * captures reveal calls and the data-file log's lines so tests can check what the user is told.
 * FlakyStorage forwards to the local storage but can fail writes on demand and change a folder
 * between its check and its use. Failures must keep earlier bytes and the saved index unchanged,
 * and be said once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "ControlDeckCore/shared/DeckError.h"
#include "ControlDeckCore/transfer/FileTransferService.h"
#include "tests/support/Files.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TempDirectory.h"

using veltrane::deck::DataFileLog;
using veltrane::deck::Date;
using veltrane::deck::DeckError;
using veltrane::deck::FileRecord;
using veltrane::deck::FileTransferService;
using veltrane::deck::Json;
using veltrane::fs::TransferStorage;
using Path = std::filesystem::path;
using veltrane::testing::patternBytes;
using veltrane::testing::readDescriptor;
using veltrane::testing::readFile;
using veltrane::testing::writeFile;

namespace {

// Runs an action that must throw DeckError and gives the error's kind. If nothing is thrown, it
// records a failure and returns invalidState.
DeckError::Case errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const DeckError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no DeckError";
    return DeckError::Case::invalidState;
}

// Like errorOf but for conflicts: it also checks the kind, then returns the message, which tells
// an offset mismatch from an incomplete upload.
std::string conflictMessage(const std::function<void()>& action) {
    try {
        action();
    } catch (const DeckError& error) {
        EXPECT_EQ(error.kind(), DeckError::Case::conflict);
        return error.message();
    }
    ADD_FAILURE() << "no DeckError";
    return {};
}

// The real file system, with failures on demand.
class FlakyStorage : public TransferStorage {
public:
    // The next chunk write stores only this many bytes, then fails as a full disk.
    std::optional<std::size_t> shortChunkWrite;
    // The next staging record write fails (after the chunk itself was written).
    bool failNextStagingRecord = false;
    // Every write of the index fails as on a full disk.
    bool failIndexWrites = false;

    // Runs once a folder is checked and held, before it is used.
    std::function<void(const Path& folder)> afterCheck;

    // Calls afterCheck once the real storage has checked and held the folder, before the service
    // uses it. This is the window in which the replanted-folder test swaps the folder.
    HeldFolder createDirectories(const Path& folder) override {
        HeldFolder held = real_->createDirectories(folder);
        if (afterCheck) afterCheck(folder);
        return held;
    }
    void writeWhole(const Path& file, std::string_view bytes) override {
        // A staging record is a .json file directly inside a folder named staging. The flag is
        // cleared before throwing, so only one such write fails, and ENOSPC makes it look like a
        // full disk.
        if (failNextStagingRecord && file.extension() == ".json" && file.parent_path().filename() == "staging") {
            failNextStagingRecord = false;
            throw std::system_error(ENOSPC, std::generic_category(), "writing " + file.string());
        }
        // Unlike the other two failures, this one repeats on every index write until the test
        // clears the flag.
        if (failIndexWrites && file.filename() == "index.json")
            throw std::system_error(ENOSPC, std::generic_category(), "writing " + file.string());
        real_->writeWhole(file, bytes);
    }
    void writeAt(const Path& file, std::uint64_t offset, std::string_view bytes) override {
        // The flag is reset first so only one write is cut short. The stored prefix goes through
        // the real storage before the throw, which leaves stray bytes in the part file.
        if (shortChunkWrite) {
            std::size_t stored = std::min(*shortChunkWrite, bytes.size());
            shortChunkWrite.reset();
            real_->writeAt(file, offset, bytes.substr(0, stored));
            throw std::system_error(ENOSPC, std::generic_category(), "writing " + file.string());
        }
        real_->writeAt(file, offset, bytes);
    }
    // Every other operation passes straight through to the local storage.
    std::optional<Item> inspect(const Path& path) override { return real_->inspect(path); }
    bool nameTaken(const Path& path) override { return real_->nameTaken(path); }
    std::optional<std::string> readWhole(const Path& file) override { return real_->readWhole(file); }
    std::optional<OpenFile> openRegular(const Path& file) override { return real_->openRegular(file); }
    bool moveWithoutReplacing(const Path& from, const Path& to) override {
        return real_->moveWithoutReplacing(from, to);
    }
    void copyFile(const Path& from, const Path& to) override { real_->copyFile(from, to); }
    bool removeAll(const Path& path) override { return real_->removeAll(path); }
    std::vector<std::string> entries(const Path& folder) override { return real_->entries(folder); }
    std::size_t removeAbandonedTemporaries(const Path& folder) override {
        return real_->removeAbandonedTemporaries(folder);
    }

private:
    std::shared_ptr<TransferStorage> real_ = TransferStorage::local();
};

class FileTransferServiceTest : public ::testing::Test {
protected:
    // data and inbox lie inside this folder; a test may point either one elsewhere before calling
    // make().
    veltrane::testing::TempDirectory temp;
    Path data = temp.path() / "data";
    Path inbox = temp.path() / "Downloads" / "Veltrane Control Deck";
    std::vector<Path> revealedFolders, selectedFiles;
    std::vector<std::string> said;  // the data-file log's lines

    // Each call makes a new log and replaces log, so log always belongs to the last service made.
    // said, by contrast, gathers lines from every service until a test clears it.
    std::unique_ptr<FileTransferService> make(std::shared_ptr<TransferStorage> storage = TransferStorage::local()) {
        FileTransferService::Reveal reveal{[this](const Path& p) { revealedFolders.push_back(p); },
                                           [this](const Path& p) { selectedFiles.push_back(p); }};
        log = std::make_shared<DataFileLog>();
        log->setSink([this](const std::string& line) { said.push_back(line); });
        return std::make_unique<FileTransferService>(data, inbox, std::move(storage), std::move(reveal),
                                                     veltrane::deck::systemNow, log);
    }
    std::shared_ptr<DataFileLog> log;  // the last service's

    // Sends `bytes` in `chunks` nearly equal chunks and completes.
    static FileRecord upload(FileTransferService& files, const std::string& name, const std::string& bytes,
                             std::size_t chunks = 3) {
        FileRecord started = files.startInbox(name, static_cast<std::int64_t>(bytes.size()), "text/plain");
        // Slices are sent at the offset the previous call returned. For example, 10 bytes in 3
        // chunks give a step of 4 and slices of 4, 4 and 2. Zero chunks sends everything at once,
        // and empty bytes send nothing before completing.
        std::size_t step = chunks ? (bytes.size() + chunks - 1) / chunks : bytes.size();
        std::int64_t received = 0;
        for (std::size_t at = 0; at < bytes.size(); at += step)
            received = files.appendChunk(started.id, received, std::string_view(bytes).substr(at, step));
        return files.completeInbox(started.id);
    }

    // Writes a source file under desktop for addOutbox to copy and returns its path.
    Path offered(const std::string& name, const std::string& bytes) {
        Path dir = temp.path() / "desktop";
        std::filesystem::create_directories(dir);
        writeFile(dir / name, bytes);
        return dir / name;
    }
};

}  // namespace

// The name is reduced by safeName, and completion leaves neither the part file nor the staging
// record behind.
TEST_F(FileTransferServiceTest, ChunkedUploadArrivesByteIdenticalUnderItsSafeName) {
    auto files = make();
    std::string bytes = patternBytes(100'001, 1);
    FileRecord record = upload(*files, "../x:y.txt", bytes);
    EXPECT_EQ(record.name, "x-y.txt");
    EXPECT_EQ(record.size, 100'001);
    EXPECT_EQ(record.mime, "text/plain");
    EXPECT_EQ(readFile(inbox / "x-y.txt"), bytes);
    EXPECT_FALSE(std::filesystem::exists(data / "transfers/staging" / (record.id + ".part")));
    EXPECT_FALSE(std::filesystem::exists(data / "transfers/staging" / (record.id + ".json")));

    // The same name again gets " 2" before the extension; a name without an extension gets it at
    // the end.
    FileRecord second = upload(*files, "../x:y.txt", patternBytes(10, 2));
    EXPECT_EQ(second.name, "x-y 2.txt");
    EXPECT_EQ(readFile(inbox / "x-y 2.txt"), patternBytes(10, 2));
    EXPECT_EQ(readFile(inbox / "x-y.txt"), bytes);  // the first stays as it was
    EXPECT_EQ(upload(*files, "notes", "a").name, "notes");
    EXPECT_EQ(upload(*files, "notes", "b").name, "notes 2");

    // The inbox is listed newest first with each record's name and size, and an empty outbox gives
    // an empty array.
    Json state = files->publicState();
    EXPECT_EQ(state["inboxDir"], inbox.string());
    ASSERT_EQ(state["inbox"].size(), 4u);
    EXPECT_EQ(state["inbox"][0]["name"], "notes 2");  // newest first
    EXPECT_EQ(state["inbox"][3]["name"], "x-y.txt");
    EXPECT_EQ(state["inbox"][3]["size"], 100'001);
    EXPECT_EQ(state["outbox"], Json::array());
}

TEST_F(FileTransferServiceTest, TakenNamesAreNeverReplaced) {
    auto files = make();
    std::filesystem::create_directories(inbox);
    writeFile(inbox / "a.txt", "mine");
    // "a.txt" and every numbered alternative up to "a 999.txt" are taken before the upload.
    for (int n = 2; n <= 999; ++n) writeFile(inbox / ("a " + std::to_string(n) + ".txt"), "mine");
    FileRecord record = upload(*files, "a.txt", "new");
    // Every numbered alternative is taken: a fresh id goes in front.
    EXPECT_EQ(record.name.size(), 36 + 1 + 5);
    // The name is the 36-character id, then "-", then the 5 bytes of "a.txt". No earlier file is
    // written over.
    EXPECT_EQ(record.name.substr(36), "-a.txt");
    EXPECT_EQ(readFile(inbox / record.name), "new");
    EXPECT_EQ(readFile(inbox / "a.txt"), "mine");
    EXPECT_EQ(readFile(inbox / "a 999.txt"), "mine");
    // A dangling link holds its name too.
    std::filesystem::create_symlink(temp.path() / "nowhere", inbox / "link.txt");
    // The link points nowhere, yet its name is still skipped, giving "link 2.txt".
    EXPECT_EQ(upload(*files, "link.txt", "x").name, "link 2.txt");
}

// Between the check of the received-files folder and the move into it, the
// folder is moved away and another user puts one at its name: the upload
// goes into the folder that was checked, and nothing into theirs.
TEST_F(FileTransferServiceTest, AnUploadGoesIntoTheCheckedFolderWhenItsNameIsReplanted) {
    struct Case {
        const char* what;
        Path folder;
    } cases[] = {
        {"the received-files folder in Downloads", temp.path() / "Downloads" / "Veltrane Control Deck"},
        {"the inbox in the data folder", temp.path() / "data" / "inbox"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set before make() so the service uses this case's folder.
        inbox = c.folder;
        auto storage = std::make_shared<FlakyStorage>();
        auto files = make(storage);
        const Path moved = inbox.string() + ".moved";
        // Acts once per case and only for the inbox: it renames the checked folder aside, creates
        // a new one at its name, and, when running as root, gives the new one to another user.
        storage->afterCheck = [&](const Path& folder) {
            if (folder != inbox || std::filesystem::exists(moved)) return;
            std::filesystem::rename(inbox, moved);
            std::filesystem::create_directory(inbox);
            if (::geteuid() == 0) {
                EXPECT_EQ(::chown(inbox.c_str(), 65534, 65534), 0);
            }
        };
        FileRecord record = upload(*files, "report.txt", "the tablet's bytes");
        // The renamed folder's existence shows the hook ran between the check and the move.
        ASSERT_TRUE(std::filesystem::exists(moved)) << "the folder was not checked before the move";
        EXPECT_EQ(record.name, "report.txt");
        EXPECT_EQ(readFile(moved / "report.txt"), "the tablet's bytes");
        // Nothing was delivered into the new folder placed at the old name.
        EXPECT_TRUE(std::filesystem::is_empty(inbox)) << "delivered into the folder put at its name";
    }
}

TEST_F(FileTransferServiceTest, StartChecksTheDeclaredSize) {
    auto files = make();
    // A negative size, or one past kMaxFileSize, is refused as tooLarge. Exactly kMaxFileSize is
    // accepted, and the declared type is trimmed and lower-cased.
    EXPECT_EQ(errorOf([&] { files->startInbox("a", -1, std::nullopt); }), DeckError::Case::tooLarge);
    EXPECT_EQ(errorOf([&] { files->startInbox("a", FileTransferService::kMaxFileSize + 1, std::nullopt); }),
              DeckError::Case::tooLarge);
    FileRecord biggest = files->startInbox("big", FileTransferService::kMaxFileSize, " Video/MP4 ");
    EXPECT_EQ(biggest.mime, "video/mp4");
    EXPECT_EQ(biggest.id.size(), 36u);
    // An empty file completes at once.
    FileRecord empty = files->startInbox("empty.txt", 0, std::nullopt);
    EXPECT_EQ(empty.mime, "application/octet-stream");
    FileRecord done = files->completeInbox(empty.id);
    EXPECT_EQ(done.size, 0);
    EXPECT_EQ(readFile(inbox / "empty.txt"), "");
    // Starting touches no record.
    EXPECT_EQ(files->publicState()["inbox"].size(), 1u);
}

TEST_F(FileTransferServiceTest, ChunksMustFollowEachOtherExactly) {
    auto files = make();
    FileRecord r = files->startInbox("f.bin", 10, std::nullopt);
    const std::string mismatch = "Upload chunk offset does not match.";
    // The offset must equal the bytes received so far, which appendChunk returns: here 0, then 4
    // after "abcd".
    EXPECT_EQ(conflictMessage([&] { files->appendChunk(r.id, 1, "abc"); }), mismatch);   // must start at 0
    EXPECT_EQ(conflictMessage([&] { files->appendChunk(r.id, -1, "abc"); }), mismatch);  // no offset
    EXPECT_EQ(files->appendChunk(r.id, 0, "abcd"), 4);
    EXPECT_EQ(conflictMessage([&] { files->appendChunk(r.id, 0, "abcd"); }), mismatch);  // repeated
    EXPECT_EQ(conflictMessage([&] { files->appendChunk(r.id, 5, "x"); }), mismatch);     // skipped
    // Overshooting by one byte is malformed and leaves the staged bytes alone.
    EXPECT_EQ(errorOf([&] { files->appendChunk(r.id, 4, "efghijk"); }), DeckError::Case::malformedPayload);
    EXPECT_EQ(readFile(data / "transfers/staging" / (r.id + ".part")), "abcd");
    // Completing before all 10 declared bytes arrive is a conflict with its own message.
    EXPECT_EQ(conflictMessage([&] { files->completeInbox(r.id); }), "Upload is incomplete.");
    EXPECT_EQ(files->appendChunk(r.id, 4, "efghij"), 10);
    // The 6 remaining bytes make 10, and completion returns the record whose name locates the
    // file.
    EXPECT_EQ(readFile(inbox / files->completeInbox(r.id).name), "abcdefghij");
    // Completing twice finds no upload.
    EXPECT_EQ(errorOf([&] { files->completeInbox(r.id); }), DeckError::Case::notFound);
}

TEST_F(FileTransferServiceTest, OversizedChunksAndUnknownIdsAreRefused) {
    auto files = make();
    FileRecord r = files->startInbox("f.bin", FileTransferService::kMaxFileSize, std::nullopt);
    std::string tooBig(FileTransferService::kMaxChunkSize + 1, 'x');
    // One byte over kMaxChunkSize is tooLarge. Exactly kMaxChunkSize is accepted and returned as
    // the new total.
    EXPECT_EQ(errorOf([&] { files->appendChunk(r.id, 0, tooBig); }), DeckError::Case::tooLarge);
    EXPECT_EQ(files->appendChunk(r.id, 0, std::string(FileTransferService::kMaxChunkSize, 'x')),
              static_cast<std::int64_t>(FileTransferService::kMaxChunkSize));

    const std::string unknown = "00000000-0000-0000-0000-000000000000";
    // A well-formed id with no staging record is notFound for both append and complete.
    EXPECT_EQ(errorOf([&] { files->appendChunk(unknown, 0, "a"); }), DeckError::Case::notFound);
    EXPECT_EQ(errorOf([&] { files->completeInbox(unknown); }), DeckError::Case::notFound);
    // Ids that could leave the staging folder never reach the file system.
    const std::vector<std::string> escaping{"../../../../../../../../etc/passwd.x", "..", r.id + "/", "a/../" + r.id};
    for (const std::string& id : escaping) {
        EXPECT_EQ(errorOf([&] { files->appendChunk(id, 0, "a"); }), DeckError::Case::notFound) << id;
        EXPECT_EQ(errorOf([&] { files->completeInbox(id); }), DeckError::Case::notFound) << id;
        // cancelInbox does not throw for such ids.
        files->cancelInbox(id);  // ignored
    }
    // A staging record that does not decode counts as missing.
    writeFile(data / "transfers/staging" / (r.id + ".json"), "{\"id\":1}");
    // A record that fails to decode gives notFound rather than another error.
    EXPECT_EQ(errorOf([&] { files->appendChunk(r.id, 0, "a"); }), DeckError::Case::notFound);
}

TEST_F(FileTransferServiceTest, CancelRemovesTheStagedUpload) {
    auto files = make();
    FileRecord r = files->startInbox("f.bin", 10, std::nullopt);
    files->appendChunk(r.id, 0, "abc");
    // Cancelling removes both the part file and the record, so a later chunk is notFound. A second
    // cancel does not throw.
    files->cancelInbox(r.id);
    EXPECT_FALSE(std::filesystem::exists(data / "transfers/staging" / (r.id + ".part")));
    EXPECT_FALSE(std::filesystem::exists(data / "transfers/staging" / (r.id + ".json")));
    EXPECT_EQ(errorOf([&] { files->appendChunk(r.id, 3, "d"); }), DeckError::Case::notFound);
    files->cancelInbox(r.id);  // twice is fine
}

TEST_F(FileTransferServiceTest, ARetryAfterAShortWriteRepairsTheUpload) {
    auto storage = std::make_shared<FlakyStorage>();
    auto files = make(storage);
    std::string bytes = patternBytes(3000, 1);
    FileRecord r = files->startInbox("repaired.bin", 3000, std::nullopt);
    ASSERT_EQ(files->appendChunk(r.id, 0, std::string_view(bytes).substr(0, 1000)), 1000);

    // The disk fills part-way through the second chunk: stray bytes stay in the file.
    storage->shortChunkWrite = 300;
    // The storage's system_error reaches the caller. The 300 stray bytes are not counted, so an
    // offset of 1300 is refused as a mismatch.
    EXPECT_THROW(files->appendChunk(r.id, 1000, std::string_view(bytes).substr(1000, 1000)), std::system_error);
    EXPECT_EQ(conflictMessage([&] { files->appendChunk(r.id, 1300, "x"); }), "Upload chunk offset does not match.");

    // The chunk is written but recording it fails: the client hears of a failure.
    storage->failNextStagingRecord = true;
    // The chunk's bytes are on disk but its record was not saved, so the call throws and the
    // accepted total stays 1000.
    EXPECT_THROW(files->appendChunk(r.id, 1000, std::string_view(bytes).substr(1000, 1000)), std::system_error);

    // Retries from the last accepted offset put every byte where it belongs.
    EXPECT_EQ(files->appendChunk(r.id, 1000, std::string_view(bytes).substr(1000, 1000)), 2000);
    // Writing again at 1000 covered the stray bytes and returned 2000; this last chunk brings the
    // total to 3000.
    EXPECT_EQ(files->appendChunk(r.id, 2000, std::string_view(bytes).substr(2000)), 3000);
    EXPECT_EQ(readFile(inbox / files->completeInbox(r.id).name), bytes);
}

// Staged bytes that cannot be continued would fail every resume the same
// way: the upload starts again from 0, said once, and nothing that held the
// name is written through or removed. A second name is no such reason: no
// one else can make one in the staging folder.
TEST_F(FileTransferServiceTest, AnUploadWhosePartCannotBeContinuedStartsAgainFromZero) {
    struct Case {
        const char* what;
        std::function<bool(const Path& part, const Path& precious)> make;  // false: cannot be made here
        bool restarts;
    };
    // Any uid other than the running one. When chown to it is not allowed, that case's make
    // returns false and the case is skipped.
    const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
    const Case cases[] = {
        {"a second name beside the data", [](const Path& part, const Path& precious) {
             // A hard link beside precious gives the part a second name without changing its bytes
             // or its owner.
             return ::link(part.c_str(), (precious.parent_path() / "snapshot.part").c_str()) == 0;
         }, false},
        {"missing", [](const Path& part, const Path&) { return ::unlink(part.c_str()) == 0; }, true},
        {"a symbolic link", [](const Path& part, const Path& precious) {
             // Replaces the part with a link to precious, so a write through that link would
             // change "mine".
             return ::unlink(part.c_str()) == 0 && ::symlink(precious.c_str(), part.c_str()) == 0;
         }, true},
        {"a FIFO", [](const Path& part, const Path&) {
             return ::unlink(part.c_str()) == 0 && ::mkfifo(part.c_str(), 0600) == 0;
         }, true},
        {"cut short", [](const Path& part, const Path&) { return ::truncate(part.c_str(), 1) == 0; }, true},
        {"another user's", [&](const Path& part, const Path&) { return ::chown(part.c_str(), other, other) == 0; },
         true},
    };
    const std::string bytes = "abcdefgh";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with an empty data folder and no log lines.
        std::filesystem::remove_all(data);
        said.clear();
        auto files = make();
        const Path precious = temp.path() / "precious";
        writeFile(precious, "mine");
        FileRecord r = files->startInbox("f.bin", 8, std::nullopt);
        ASSERT_EQ(files->appendChunk(r.id, 0, "abcd"), 4);
        const Path part = data / "transfers/staging" / (r.id + ".part");
        // A case this user cannot set up is reported and skipped; the other cases still run.
        if (!c.make(part, precious)) {
            std::printf("[  SKIPPED ] %s: cannot be made by this user\n", c.what);
            continue;
        }
        // The resume at 4 is refused, and one log line names the part path and the upload's name.
        // A second refusal adds no line, and the upload is then taken again from 0.
        if (c.restarts) {
            EXPECT_EQ(conflictMessage([&] { files->appendChunk(r.id, 4, "efgh"); }),
                      "Upload chunk offset does not match.");
            ASSERT_EQ(said.size(), 1u);
            EXPECT_THAT(said[0], ::testing::StartsWith(part.string() + " "));
            EXPECT_THAT(said[0], ::testing::EndsWith("; the upload of \"f.bin\" starts again from 0"));
            EXPECT_EQ(conflictMessage([&] { files->appendChunk(r.id, 4, "efgh"); }),
                      "Upload chunk offset does not match.");
            EXPECT_EQ(said.size(), 1u) << "said once";
            EXPECT_EQ(files->appendChunk(r.id, 0, "abcd"), 4);
        }
        // In every case the upload ends with all 8 bytes and precious is unchanged.
        EXPECT_EQ(files->appendChunk(r.id, 4, "efgh"), 8);
        EXPECT_EQ(readFile(inbox / files->completeInbox(r.id).name), bytes);
        EXPECT_EQ(readFile(precious), "mine");
        if (!c.restarts) {
            // A second name alone adds no log line.
            EXPECT_TRUE(said.empty()) << said.front();
        }
    }
}

TEST_F(FileTransferServiceTest, AFullDiskFailsTheChunkAndARetryCompletesTheFile) {
    // A 512 KiB file system; the test is skipped where it cannot be mounted.
    veltrane::testing::SmallDisk disk(512 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    data = disk.path() / "data";  // staging on the small disk; the inbox is on another file system
    auto files = make();

    // Leave room for about 100 KiB of upload.
    std::uint64_t filler = disk.freeBytes() - 100 * 1024;
    writeFile(disk.path() / "filler", std::string(filler, 'f'));

    // 300 KiB in 32 KiB chunks cannot fit in about 100 KiB, so some chunk fails after several are
    // accepted.
    std::string bytes = patternBytes(300 * 1024, 1);
    const std::size_t chunk = 32 * 1024;
    FileRecord r = files->startInbox("big.bin", static_cast<std::int64_t>(bytes.size()), std::nullopt);
    std::int64_t accepted = 0;
    std::string failure;
    // Stops at the first system_error and keeps the last accepted total as the point to resume
    // from.
    while (static_cast<std::size_t>(accepted) < bytes.size()) {
        try {
            accepted = files->appendChunk(r.id, accepted, std::string_view(bytes).substr(accepted, chunk));
        } catch (const std::system_error& error) {
            failure = error.what();
            break;
        }
    }
    ASSERT_FALSE(failure.empty()) << "the disk never filled";
    // The message carries the ENOSPC text.
    EXPECT_NE(failure.find("No space left on device"), std::string::npos) << failure;
    EXPECT_GT(accepted, 0);
    EXPECT_EQ(conflictMessage([&] { files->completeInbox(r.id); }), "Upload is incomplete.");

    // With the filler gone, the same loop resumes from that total to the end.
    std::filesystem::remove(disk.path() / "filler");
    while (static_cast<std::size_t>(accepted) < bytes.size())
        accepted = files->appendChunk(r.id, accepted, std::string_view(bytes).substr(accepted, chunk));
    FileRecord done = files->completeInbox(r.id);
    EXPECT_EQ(readFile(inbox / done.name), bytes);
    EXPECT_EQ(done.size, static_cast<std::int64_t>(bytes.size()));
}

TEST_F(FileTransferServiceTest, TheFortyFirstUploadPushesTheOldestRecordOutButNotItsFile) {
    auto files = make();
    // Forty-one one-chunk uploads, named f1.txt through f41.txt.
    for (int i = 1; i <= 41; ++i) upload(*files, "f" + std::to_string(i) + ".txt", std::to_string(i), 1);
    Json state = files->publicState();
    // Forty records are kept; f1.txt loses its record while its file stays.
    ASSERT_EQ(state["inbox"].size(), 40u);
    EXPECT_EQ(state["inbox"][0]["name"], "f41.txt");
    EXPECT_EQ(state["inbox"][39]["name"], "f2.txt");
    EXPECT_EQ(readFile(inbox / "f1.txt"), "1");
    // The index on disk agrees, and a new service reads it back.
    auto reloaded = make();
    EXPECT_EQ(reloaded->publicState(), state);
}

TEST_F(FileTransferServiceTest, OutboxOffersPrivateCopies) {
    auto files = make();
    Path source = offered("na\u00EFve \"q\".txt", "hello");
    std::filesystem::create_directories(temp.path() / "desktop/folder");
    std::vector<FileRecord> added = files->addOutbox(
        {source, temp.path() / "desktop/missing.txt", temp.path() / "desktop/folder", offered("b.png", "png")});
    ASSERT_EQ(added.size(), 2u);  // the missing file and the folder are skipped
    // The name is kept exactly as given, quotes included. The type follows the extension: .txt
    // gets UTF-8 text and .png gets image/png.
    EXPECT_EQ(added[0].name, "na\u00EFve \"q\".txt");
    EXPECT_EQ(added[0].size, 5);
    EXPECT_EQ(added[0].mime, "text/plain; charset=utf-8");
    EXPECT_EQ(added[1].mime, "image/png");

    // The copy is served, not the original.
    writeFile(source, "changed");
    // The descriptor, size, record and url all belong to the copy at
    // data/transfers/outbox/<id>/<name>.
    FileTransferService::OutboxFile file = files->outboxFile(added[0].id);
    EXPECT_EQ(readDescriptor(file.file.descriptor->get()), "hello");
    EXPECT_EQ(file.file.size, 5u);
    EXPECT_EQ(file.record, added[0]);
    EXPECT_EQ(file.url, data / "transfers/outbox" / added[0].id / added[0].name);

    Json state = files->publicState();
    ASSERT_EQ(state["outbox"].size(), 2u);
    EXPECT_EQ(state["outbox"][0]["id"], added[1].id);  // newest first

    // Removing deletes the copy's folder. That id is then notFound for both calls, as is an id
    // that names a path.
    files->removeOutbox(added[0].id);
    EXPECT_FALSE(std::filesystem::exists(data / "transfers/outbox" / added[0].id));
    EXPECT_EQ(errorOf([&] { files->outboxFile(added[0].id); }), DeckError::Case::notFound);
    EXPECT_EQ(errorOf([&] { files->removeOutbox(added[0].id); }), DeckError::Case::notFound);
    EXPECT_EQ(errorOf([&] { files->removeOutbox("../outbox"); }), DeckError::Case::notFound);
    EXPECT_EQ(files->outboxRecords().size(), 1u);
    EXPECT_EQ(readFile(source), "changed");  // the original is never touched
}

TEST_F(FileTransferServiceTest, OutboxRefusesEmptyFilesAndKeepsWhatCameBefore) {
    auto files = make();
    // An empty source stops the call with tooLarge. The copy made before it stays listed, and the
    // file after it is not added.
    EXPECT_EQ(errorOf([&] {
                  files->addOutbox({offered("a.txt", "a"), offered("empty.txt", ""), offered("c", "c")});
              }),
              DeckError::Case::tooLarge);
    std::vector<FileRecord> kept = files->outboxRecords();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].name, "a.txt");
    EXPECT_EQ(readDescriptor(files->outboxFile(kept[0].id).file.descriptor->get()), "a");
    // A copy whose file went missing is not found.
    std::filesystem::remove(data / "transfers/outbox" / kept[0].id / "a.txt");
    EXPECT_EQ(errorOf([&] { files->outboxFile(kept[0].id); }), DeckError::Case::notFound);
}

// 39 and then 3 make 42, so the two oldest, f0 and f1, lose both record and copy, and f2 becomes
// the last one listed.
TEST_F(FileTransferServiceTest, OutboxKeepsFortyAndDeletesTheCopiesBeyond) {
    auto files = make();
    std::vector<Path> sources;
    for (int i = 0; i < 39; ++i) sources.push_back(offered("f" + std::to_string(i), "x"));
    std::vector<FileRecord> first = files->addOutbox(sources);
    ASSERT_EQ(first.size(), 39u);
    files->addOutbox({offered("g1", "y"), offered("g2", "y"), offered("g3", "y")});
    std::vector<FileRecord> kept = files->outboxRecords();
    ASSERT_EQ(kept.size(), 40u);
    EXPECT_EQ(kept[0].name, "g3");
    EXPECT_EQ(kept[39].name, "f2");
    EXPECT_FALSE(std::filesystem::exists(data / "transfers/outbox" / first[0].id));
    EXPECT_FALSE(std::filesystem::exists(data / "transfers/outbox" / first[1].id));
    EXPECT_TRUE(std::filesystem::exists(data / "transfers/outbox" / first[2].id / "f2"));
}

TEST_F(FileTransferServiceTest, ClearingRecordsByDirectionAndId) {
    auto files = make();
    FileRecord in1 = upload(*files, "in1.txt", "1");
    FileRecord in2 = upload(*files, "in2.txt", "2");
    std::vector<FileRecord> out = files->addOutbox({offered("o1", "1"), offered("o2", "2")});

    // The direction must be exactly "inbox" or "outbox". An id given without a direction, or one
    // that is not well formed, is notFound.
    EXPECT_EQ(errorOf([&] { files->clearRecords("sideways", std::nullopt); }), DeckError::Case::malformedPayload);
    EXPECT_EQ(errorOf([&] { files->clearRecords("Inbox", std::nullopt); }), DeckError::Case::malformedPayload);
    EXPECT_EQ(errorOf([&] { files->clearRecords(std::nullopt, in1.id); }), DeckError::Case::notFound);
    EXPECT_EQ(errorOf([&] { files->clearRecords("inbox", "not-an-id"); }), DeckError::Case::notFound);

    // An id listed nowhere changes nothing.
    files->clearRecords("inbox", "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(files->publicState()["inbox"].size(), 2u);
    // One inbox record; its file stays.
    files->clearRecords("inbox", in1.id);
    Json state = files->publicState();
    ASSERT_EQ(state["inbox"].size(), 1u);
    EXPECT_EQ(state["inbox"][0]["id"], in2.id);
    EXPECT_TRUE(std::filesystem::exists(inbox / "in1.txt"));
    // An outbox id under "inbox" touches nothing.
    files->clearRecords("inbox", out[0].id);
    EXPECT_EQ(files->outboxRecords().size(), 2u);
    // One outbox record takes its copy with it.
    files->clearRecords("outbox", out[0].id);
    EXPECT_EQ(files->outboxRecords().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(data / "transfers/outbox" / out[0].id));
    // Everything.
    files->clearRecords(std::nullopt, std::nullopt);
    state = files->publicState();
    EXPECT_EQ(state["inbox"], Json::array());
    EXPECT_EQ(state["outbox"], Json::array());
    // The last outbox copy goes while received files stay, and a new service reads the cleared
    // index back.
    EXPECT_FALSE(std::filesystem::exists(data / "transfers/outbox" / out[1].id));
    EXPECT_TRUE(std::filesystem::exists(inbox / "in2.txt"));
    EXPECT_EQ(make()->publicState(), state);
}

TEST_F(FileTransferServiceTest, AnIndexThatCannotBeSavedStaysWholeAndIsSaidOnce) {
    auto storage = std::make_shared<FlakyStorage>();
    auto files = make(storage);
    files->addOutbox({offered("a.txt", "a")});
    const std::string before = readFile(data / "transfers/index.json");

    // From here on every index write fails. Three changes leave the file as it was, and the log
    // holds one line rather than three.
    storage->failIndexWrites = true;
    files->addOutbox({offered("b.txt", "b")});
    files->addOutbox({offered("c.txt", "c")});
    files->clearRecords(std::string("outbox"), std::nullopt);
    EXPECT_EQ(readFile(data / "transfers/index.json"), before);
    const std::string line = "could not save " + (data / "transfers/index.json").string() +
                             ": No space left on device; the file keeps its previous content, and the host saves "
                             "the change once it can (a stop before then loses it)";
    EXPECT_EQ(said, std::vector<std::string>{line});

    storage->failIndexWrites = false;
    // The first save that works writes the file and adds one "saved ... again" line.
    files->addOutbox({offered("d.txt", "d")});
    EXPECT_EQ(said, (std::vector<std::string>{line, "saved " + (data / "transfers/index.json").string() + " again"}));
}

// Each change that writes the index, on a disk where that write fails: the
// change is answered as done and lives in memory; the index on disk, and
// whatever it still names, stay until a later save succeeds.
TEST_F(FileTransferServiceTest, AChangeWhoseIndexCannotBeSavedIsAnsweredAndSavedLater) {
    struct Case {
        const char* name;
        std::function<void(FileTransferService&, const FileRecord& offered)> change;
        std::vector<std::string> inbox;  // listed after the change
        // Whether the outbox record is still listed after the change.
        bool outboxListed;
        std::vector<std::string> inboxAfterRestart;  // before any save succeeded
    };
    // Completing lists late.txt at once, and a restarted host still lists it from what stays on
    // disk. The clearing cases empty memory, but a host started from disk still lists kept.txt and
    // the outbox copy.
    const Case cases[] = {
        {"completing an upload",
         [](FileTransferService& files, const FileRecord&) {
             // The upload completes and returns its record even though the index was not saved; a
             // second completion is notFound.
             FileRecord late = upload(files, "late.txt", "late", 2);
             EXPECT_EQ(late.name, "late.txt");
             EXPECT_EQ(late.size, 4);
             EXPECT_EQ(errorOf([&] { files.completeInbox(late.id); }), DeckError::Case::notFound) << "answered once";
         },
         {"late.txt", "kept.txt"},
         true,
         {"late.txt", "kept.txt"}},
        {"clearing every record",
         [](FileTransferService& files, const FileRecord&) { files.clearRecords(std::nullopt, std::nullopt); },
         {},
         false,
         {"kept.txt"}},
        {"clearing one outbox record",
         [](FileTransferService& files, const FileRecord& offered) { files.clearRecords("outbox", offered.id); },
         {"kept.txt"},
         false,
         {"kept.txt"}},
    };
    const Path index = data / "transfers/index.json";
    auto inboxNames = [](const FileTransferService& files) {
        std::vector<std::string> names;
        const Json state = files.publicState();
        for (const Json& record : state["inbox"]) names.push_back(record["name"]);
        return names;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no data, no received files and no log lines.
        std::filesystem::remove_all(data);
        std::filesystem::remove_all(inbox);
        said.clear();
        auto storage = std::make_shared<FlakyStorage>();
        auto files = make(storage);
        upload(*files, "kept.txt", "k");
        const FileRecord out = files->addOutbox({offered("o.txt", "o")}).at(0);
        const std::string before = readFile(index);

        storage->failIndexWrites = true;
        // The change is not refused, even though its save failed.
        EXPECT_NO_THROW(c.change(*files, out));
        EXPECT_EQ(inboxNames(*files), c.inbox);
        EXPECT_EQ(files->outboxRecords().size(), c.outboxListed ? 1u : 0u);
        // The index on disk is byte for byte what it was.
        EXPECT_EQ(readFile(index), before);
        EXPECT_EQ(said, std::vector<std::string>{"could not save " + index.string() +
                                                 ": No space left on device; the file keeps its previous content, "
                                                 "and the host saves the change once it can (a stop before then "
                                                 "loses it)"});
        {
            // A host started now reads the index on disk, and the deliveries
            // it does not list yet; what it offers can still be downloaded.
            veltrane::testing::TempDirectory copy;
            // A copy of data lets a second host start without touching the first. It shares the
            // inbox and uses the two-argument constructor.
            std::filesystem::copy(data, copy.path() / "data", std::filesystem::copy_options::recursive);
            FileTransferService restarted(copy.path() / "data", inbox);
            EXPECT_EQ(inboxNames(restarted), c.inboxAfterRestart);
            ASSERT_EQ(restarted.outboxRecords().size(), 1u);
            EXPECT_EQ(readDescriptor(restarted.outboxFile(out.id).file.descriptor->get()), "o");
        }

        // The next change saves what memory holds, and only then lets go of
        // the staging records and copies the old index needed.
        storage->failIndexWrites = false;
        // Even a clear of an id listed nowhere makes the pending save.
        files->clearRecords("inbox", "00000000-0000-0000-0000-000000000000");
        EXPECT_EQ(said.back(), "saved " + index.string() + " again");
        EXPECT_TRUE(std::filesystem::is_empty(data / "transfers/staging"));
        // The copy remains exactly when its record is still listed.
        EXPECT_EQ(std::filesystem::exists(data / "transfers/outbox" / out.id), c.outboxListed);
        auto restarted = make();
        EXPECT_EQ(inboxNames(*restarted), c.inbox);
        EXPECT_EQ(restarted->outboxRecords().size(), c.outboxListed ? 1u : 0u);
    }
}

// A failed save of the index waits in the log: its retry saves the lists as
// they are by then, and lets go of what only the old index needed.
TEST_F(FileTransferServiceTest, AFailedIndexSaveIsMadeByItsRetryWithTheLatestLists) {
    auto storage = std::make_shared<FlakyStorage>();
    auto files = make(storage);
    upload(*files, "kept.txt", "k");
    const FileRecord out = files->addOutbox({offered("o.txt", "o")}).at(0);
    const Path index = data / "transfers/index.json";
    const std::string before = readFile(index);

    storage->failIndexWrites = true;
    upload(*files, "late.txt", "late", 2);
    files->clearRecords("outbox", out.id);
    // waiting() shows that a failed save is held in the log for retryFailed.
    ASSERT_TRUE(log->waiting());
    log->retryFailed();
    EXPECT_EQ(readFile(index), before) << "a retry on a full disk changes nothing";
    EXPECT_EQ(said.size(), 1u);

    storage->failIndexWrites = false;
    // Once writes work, one retry saves both later changes: late.txt is listed and the outbox copy
    // is removed.
    log->retryFailed();
    EXPECT_FALSE(log->waiting());
    EXPECT_EQ(said.back(), "saved " + index.string() + " again");
    EXPECT_TRUE(std::filesystem::is_empty(data / "transfers/staging"));
    EXPECT_FALSE(std::filesystem::exists(data / "transfers/outbox" / out.id));
    auto restarted = make();
    const Json state = restarted->publicState();
    ASSERT_EQ(state["inbox"].size(), 2u);
    EXPECT_EQ(state["inbox"][0]["name"], "late.txt");
    EXPECT_EQ(state["outbox"], Json::array());
}

// Uploads never expire, so a start says how many wait and what they hold.
TEST_F(FileTransferServiceTest, AStartSaysWhichUnfinishedUploadsAreKept) {
    const Path staging = data / "transfers/staging";
    struct Case {
        const char* name;
        std::vector<std::size_t> received;  // one started upload each
        bool deliveredUnrecorded;           // and a staging record whose bytes moved
        std::string line;                   // "" for none
    };
    // Each started upload counts, with or without bytes. The staging record marked delivering does
    // not count, so the third case reports 2 uploads and 5 bytes.
    const Case cases[] = {
        {"nothing staged", {}, false, ""},
        {"one upload",
         {3},
         false,
         "1 unfinished upload (3 bytes) in " + staging.string() + " is kept for the tablet to resume"},
        {"two uploads, one without bytes yet",
         {5, 0},
         true,
         "2 unfinished uploads (5 bytes) in " + staging.string() + " are kept for the tablet to resume"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data);
        {
            auto files = make();
            for (std::size_t received : c.received) {
                const std::string id = files->startInbox("a.bin", 10, std::nullopt).id;
                if (received) files->appendChunk(id, 0, std::string(received, 'x'));
            }
            if (c.deliveredUnrecorded) {
                const std::string id = "11111111-2222-3333-4444-555555555555";
                writeFile(staging / (id + ".json"),
                          R"({"createdAt":"2026-12-09T10:14:31Z","delivering":"d.txt","id":")" + id +
                              R"(","mime":"text/plain","name":"d.txt","received":1,"size":1})");
            }
            // Bytes without a staging record are no upload: they go.
            writeFile(staging / "66666666-7777-8888-9999-000000000000.part", "orphan");
        }
        said.clear();
        // This start is the one whose lines are checked, and only lines about unfinished uploads
        // count.
        make();
        std::vector<std::string> lines;
        for (const std::string& line : said)
            if (line.find("unfinished") != std::string::npos) lines.push_back(line);
        EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
}

TEST_F(FileTransferServiceTest, AnUnreadableIndexStartsEmpty) {
    std::filesystem::create_directories(data / "transfers");
    // Text that is not JSON, an index without outbox, an outbox record missing fields, and an
    // array each give two empty lists.
    for (std::string text : {"not json", "{\"inbox\":[]}", "{\"inbox\":[],\"outbox\":[{\"id\":\"x\"}]}", "[]"}) {
        writeFile(data / "transfers/index.json", text);
        Json state = make()->publicState();
        EXPECT_EQ(state["inbox"], Json::array()) << text;
        EXPECT_EQ(state["outbox"], Json::array()) << text;
    }
    writeFile(data / "transfers/index.json",
              R"({"inbox":[{"createdAt":"2026-12-09T10:14:31Z","id":"A","mime":"text/plain","name":"n","size":3}],)"
              R"("outbox":[]})");
    // A complete record reads back unchanged.
    Json state = make()->publicState();
    ASSERT_EQ(state["inbox"].size(), 1u);
    EXPECT_EQ(state["inbox"][0],
              Json::parse(R"({"createdAt":"2026-12-09T10:14:31Z","id":"A","mime":"text/plain","name":"n","size":3})"));

    // The same index, but another user's: not taken for the user's records, and kept aside.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user (uid 65534) needs root";
    ASSERT_EQ(::chown((data / "transfers/index.json").c_str(), 65534, 65534), 0);
    said.clear();
    // The other user's index is moved aside, and one line says where it went.
    state = make()->publicState();
    EXPECT_EQ(state["inbox"], Json::array());
    EXPECT_FALSE(std::filesystem::exists(data / "transfers/index.json"));
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].rfind((data / "transfers/index.json").string() + " cannot be read; it was moved to ", 0), 0u)
        << said[0];
}

TEST_F(FileTransferServiceTest, RevealShowsTheReceivedFileOrTheInbox) {
    auto files = make();
    // revealInbox creates the folder when it is missing, before showing it.
    std::filesystem::remove_all(inbox);
    files->revealInbox();
    EXPECT_TRUE(std::filesystem::is_directory(inbox));  // created to be shown
    ASSERT_EQ(revealedFolders.size(), 1u);
    EXPECT_EQ(revealedFolders[0], inbox);

    FileRecord r = upload(*files, "shown.txt", "x");
    // A listed name is selected inside the folder. An unknown name and a path leading out reveal
    // the folder instead, which makes three folder reveals in all.
    files->revealInboxSelecting(r.name);
    ASSERT_EQ(selectedFiles.size(), 1u);
    EXPECT_EQ(selectedFiles[0], inbox / "shown.txt");
    files->revealInboxSelecting("gone.txt");
    files->revealInboxSelecting("../data");
    EXPECT_EQ(selectedFiles.size(), 1u);
    EXPECT_EQ(revealedFolders.size(), 3u);
}

// Four threads each upload "same.bin" five times and add an outbox copy, all at the same time.
TEST_F(FileTransferServiceTest, ConcurrentUploadsAndOutboxChangesKeepEveryFile) {
    auto files = make();
    constexpr int kThreads = 4;
    constexpr int kEach = 5;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                try {
                    std::string bytes = patternBytes(5000, static_cast<unsigned>(t * 100 + i));
                    FileRecord r = upload(*files, "same.bin", bytes, 4);
                    // Each upload must find its own bytes under its own name, so no two uploads
                    // may get the same numbered name.
                    if (readFile(inbox / r.name) != bytes) ++failures;
                    files->addOutbox({offered("o" + std::to_string(t) + "-" + std::to_string(i), "o")});
                    files->publicState();
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(files->publicState()["inbox"].size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(files->outboxRecords().size(), static_cast<std::size_t>(kThreads * kEach));
    std::size_t received = 0;
    // Twenty regular files in the inbox: one per upload, none written over.
    for (const auto& entry : std::filesystem::directory_iterator(inbox)) received += entry.is_regular_file();
    EXPECT_EQ(received, static_cast<std::size_t>(kThreads * kEach));
}
