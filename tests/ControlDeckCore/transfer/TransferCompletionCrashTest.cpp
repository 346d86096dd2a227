// Completion stopped between any two of its file operations, then a new
// service on the same folders, as a restarted host would build it.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "ControlDeckCore/shared/DeckError.h"
#include "ControlDeckCore/transfer/FileTransferService.h"
#include "tests/support/Files.h"
#include "tests/support/TempDirectory.h"

using veltrane::deck::DeckError;
using veltrane::deck::FileRecord;
using veltrane::deck::FileTransferService;
using veltrane::deck::JSON;
using veltrane::deck::Json;
using veltrane::fs::TransferStorage;
using Path = std::filesystem::path;
using veltrane::testing::patternBytes;
using veltrane::testing::readFile;
using veltrane::testing::writeFile;

namespace {

// Thrown where the process would have died; nothing catches it but the test.
struct SimulatedKill {};

// The real file system, stopped (or failing) at the n-th operation that
// changes a file. A kill inside a whole-file write also leaves that write's
// torn temporary behind, named as this process names its own.
class SteppedStorage : public TransferStorage {
public:
    // Two ways to stop the chosen operation. A kill throws SimulatedKill and leaves the files as
    // they are at that moment. A fail reports an error as the file system would (a
    // std::system_error with EIO from a write or a move, false from removeAll) and lets the
    // service carry on.
    enum class Stop { kill, fail };
    // The value of steps at which to stop, counted from 0. When it is unset, stopping() compares
    // against -1, which a count starting at 0 never reaches.
    std::optional<int> stopAt;
    Stop stop = Stop::kill;
    // Counts only writeWhole, moveWithoutReplacing and removeAll calls; every other operation
    // passes through uncounted. Tests reset it to 0 after staging, so step 0 is the completion's
    // first counted operation.
    int steps = 0;
    std::vector<Path> tornTemporaries;
    // The first move finds its destination taken by another program.
    bool firstMoveRaced = false;

    HeldFolder createDirectories(const Path& folder) override { return real_->createDirectories(folder); }
    void writeWhole(const Path& file, std::string_view bytes) override {
        // The check comes before the real write, so a killed write leaves the target as it was and
        // adds only the torn temporary.
        if (stopping()) {
            if (stop == Stop::fail) throw std::system_error(EIO, std::generic_category(), "writing " + file.string());
            // The name carries this process's pid, so a service started later in this same process
            // must treat it as a leftover of its own. The file holds the first half of the bytes
            // (for example 201 of 403).
            Path torn =
                file.parent_path() / ("." + file.filename().string() + "." + std::to_string(::getpid()) + ".77777.tmp");
            writeFile(torn, std::string(bytes.substr(0, bytes.size() / 2)));
            tornTemporaries.push_back(torn);
            throw SimulatedKill{};
        }
        real_->writeWhole(file, bytes);
    }
    void writeAt(const Path& file, std::uint64_t offset, std::string_view bytes) override {
        real_->writeAt(file, offset, bytes);
    }
    std::optional<Item> inspect(const Path& path) override { return real_->inspect(path); }
    bool nameTaken(const Path& path) override { return real_->nameTaken(path); }
    std::optional<std::string> readWhole(const Path& file) override { return real_->readWhole(file); }
    std::optional<OpenFile> openRegular(const Path& file) override { return real_->openRegular(file); }
    bool moveWithoutReplacing(const Path& from, const Path& to) override {
        // The taken name is written before the stop check, so even a stop at this move finds the
        // destination occupied. The flag clears, so only the first move races, and the real move
        // then refuses to replace the file.
        if (firstMoveRaced) {
            firstMoveRaced = false;
            writeFile(to, "another program's");
        }
        if (stopping()) {
            if (stop == Stop::fail) throw std::system_error(EIO, std::generic_category(), "moving to " + to.string());
            throw SimulatedKill{};
        }
        return real_->moveWithoutReplacing(from, to);
    }
    void copyFile(const Path& from, const Path& to) override { real_->copyFile(from, to); }
    bool removeAll(const Path& path) override {
        if (stopping()) {
            // A failed removal is reported through the return value, not by throwing.
            if (stop == Stop::fail) return false;
            throw SimulatedKill{};
        }
        return real_->removeAll(path);
    }
    std::vector<std::string> entries(const Path& folder) override { return real_->entries(folder); }
    std::size_t removeAbandonedTemporaries(const Path& folder) override {
        return real_->removeAbandonedTemporaries(folder);
    }

private:
    // Compares first and then increments, so every counted call advances steps. For example,
    // stopAt 2 lets calls 0 and 1 through and stops the third.
    bool stopping() { return steps++ == stopAt.value_or(-1); }
    std::shared_ptr<TransferStorage> real_ = TransferStorage::local();
};

// make() builds each service on the same data and inbox folders, so a second service reads what
// the first left on disk, as a restarted host would.
class TransferCompletionCrash : public ::testing::Test {
protected:
    veltrane::testing::TempDirectory temp;
    Path data = temp.path() / "data";
    Path inbox = temp.path() / "inbox";
    Path staging = data / "transfers/staging";
    // 70,001 bytes, so staged() sends two chunks: 40,000 bytes, then the remaining 30,001.
    const std::string bytes = patternBytes(70'001, 5);

    // Restarts use this default plain local storage, with nothing stepped.
    std::unique_ptr<FileTransferService> make(std::shared_ptr<TransferStorage> storage = TransferStorage::local()) {
        return std::make_unique<FileTransferService>(data, inbox, std::move(storage));
    }

    // A fully received upload, ready to complete.
    std::string staged(FileTransferService& files) {
        FileRecord started = files.startInbox("report.pdf", static_cast<std::int64_t>(bytes.size()), std::nullopt);
        files.appendChunk(started.id, 0, std::string_view(bytes).substr(0, 40'000));
        // Continues at offset 40,000. After this chunk every byte has been received and completion
        // may begin.
        files.appendChunk(started.id, 40'000, std::string_view(bytes).substr(40'000));
        return started.id;
    }

    // Matches files by content, not by name, so a second delivery under another name is counted as
    // well.
    std::vector<Path> inboxFilesWithTheBytes() const {
        std::vector<Path> found;
        for (const auto& entry : std::filesystem::directory_iterator(inbox))
            if (entry.is_regular_file() && readFile(entry.path()) == bytes) found.push_back(entry.path());
        return found;
    }

    // Searches only the data folder, recursively; temporaries in the inbox are not the service's.
    std::vector<Path> temporaries() const {
        std::vector<Path> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(data))
            if (entry.path().extension() == ".tmp") found.push_back(entry.path());
        return found;
    }

    static std::size_t recordsOf(const FileTransferService& files, const std::string& id) {
        const Json state = files.publicState();
        std::size_t count = 0;
        // Adds each comparison as 0 or 1, so a record listed twice counts 2 and fails the checks
        // for exactly one.
        for (const Json& record : state["inbox"]) count += record["id"] == id;
        return count;
    }

    static DeckError::Case errorOf(const std::function<void()>& action) {
        try {
            action();
        } catch (const DeckError& error) {
            return error.kind();
        }
        ADD_FAILURE() << "no DeckError";
        // The test has already failed here; invalidState is returned only so the function has a
        // value.
        return DeckError::Case::invalidState;
    }

    // After the restart: exactly one delivered file with one record, or the
    // upload still pending; a completion (the client's retry) then answers
    // the record, and one more finds nothing. Nothing is left in staging.
    void checkSettled(const std::string& id, bool delivered, const std::string& round) {
        // Building this service is the start-up that must settle whatever the stopped completion
        // left behind, including the torn temporary.
        auto files = make();
        EXPECT_TRUE(temporaries().empty()) << round << ": " << temporaries().front();
        // A pending upload keeps both staging files; a delivered upload keeps neither.
        EXPECT_EQ(std::filesystem::exists(staging / (id + ".part")), !delivered) << round;
        EXPECT_EQ(std::filesystem::exists(staging / (id + ".json")), !delivered) << round;
        EXPECT_EQ(recordsOf(*files, id), delivered ? 1u : 0u) << round;
        EXPECT_EQ(inboxFilesWithTheBytes().size(), delivered ? 1u : 0u) << round;

        // The client's retry. For a delivered upload it answers the existing record; for a pending
        // one it completes now.
        FileRecord retried = files->completeInbox(id);
        EXPECT_EQ(readFile(inbox / retried.name), bytes) << round;
        EXPECT_EQ(retried.size, static_cast<std::int64_t>(bytes.size())) << round;
        // After the answer the id is no longer pending, so a further completion is notFound rather
        // than a second delivery.
        EXPECT_EQ(errorOf([&] { files->completeInbox(id); }), DeckError::Case::notFound) << round;
        EXPECT_EQ(recordsOf(*files, id), 1u) << round;
        EXPECT_EQ(inboxFilesWithTheBytes(), std::vector<Path>{inbox / retried.name}) << round;
        EXPECT_TRUE(std::filesystem::is_empty(staging)) << round;
        // The index on disk agrees.
        EXPECT_EQ(recordsOf(*make(), id), 1u) << round;
    }
};

// The file operations of one completion, in order. A kill before the move
// leaves the upload pending; from the move on it is delivered.
struct CompletionStep {
    const char* before;
    bool delivered;
};
// Entry i is the step reached when stopAt is i, so a stop there happens just before that
// operation.
const CompletionStep kCompletionSteps[] = {
    {"writing the destination into the staging record", false},
    {"moving the bytes into the inbox", false},
    {"writing the index", true},
    {"removing the staging record", true},
    {"answering", true},
};
// The counted operations of a completion with no name clash. The table's extra last entry,
// answering, has no operation, so stopping at it lets the completion finish.
constexpr int kCompletionStepCount = 4;

}  // namespace

TEST_F(TransferCompletionCrash, ACleanCompletionTakesTheStepsOfTheTable) {
    auto storage = std::make_shared<SteppedStorage>();
    auto files = make(storage);
    const std::string id = staged(*files);
    // staged() made counted writes of its own; the count restarts so that only the completion is
    // measured.
    storage->steps = 0;
    files->completeInbox(id);
    EXPECT_EQ(storage->steps, kCompletionStepCount);
    EXPECT_EQ(std::size(kCompletionSteps), static_cast<std::size_t>(kCompletionStepCount + 1));
}

TEST_F(TransferCompletionCrash, AKillAtEveryStepLeavesTheUploadPendingOrDeliveredOnce) {
    for (bool raced : {false, true}) {
        // A name taken at the move costs another destination write and move.
        std::vector<CompletionStep> steps(std::begin(kCompletionSteps), std::end(kCompletionSteps));
        // With a clash the steps read: destination write, refused move, second destination write,
        // second move, index, removal, answering. That is seven stops. The bytes arrive only at
        // the second move, so both new entries are still pending.
        if (raced)
            steps.insert(steps.begin() + 2, {{"writing the second destination", false}, {"the second move", false}});
        for (std::size_t step = 0; step < steps.size(); ++step) {
            // Each round starts from empty folders.
            std::filesystem::remove_all(data);
            std::filesystem::remove_all(inbox);
            const std::string round = std::string(raced ? "raced, " : "") + "killed before " + steps[step].before;
            SCOPED_TRACE(round);
            auto storage = std::make_shared<SteppedStorage>();
            auto files = make(storage);
            const std::string id = staged(*files);
            // Set after staging, so the race meets the completion's move and nothing earlier.
            storage->firstMoveRaced = raced;
            storage->steps = 0;
            storage->stopAt = static_cast<int>(step);
            try {
                files->completeInbox(id);
                // Only the last entry, which names no operation, lets the completion return
                // normally.
                EXPECT_EQ(step + 1, steps.size()) << round << ": the completion ran to the end";
            } catch (const SimulatedKill&) {
            }
            // Drops the stopped service before the restart, as a killed process holds nothing.
            files.reset();
            checkSettled(id, steps[step].delivered, round);
            // From step 1 on the clash has happened. The other program's file must keep its
            // content, so the delivery went to another name.
            if (raced && step > 0) {
                EXPECT_EQ(readFile(inbox / "report.pdf"), "another program's") << round;
            }
        }
    }
}

TEST_F(TransferCompletionCrash, AFailureAtEveryStepIsReportedAndARetryDeliversOnce) {
    for (int step = 0; step < kCompletionStepCount; ++step) {
        std::filesystem::remove_all(data);
        std::filesystem::remove_all(inbox);
        const std::string round = std::string("failed at ") + kCompletionSteps[step].before;
        auto storage = std::make_shared<SteppedStorage>();
        auto files = make(storage);
        const std::string id = staged(*files);
        storage->steps = 0;
        storage->stop = SteppedStorage::Stop::fail;
        storage->stopAt = step;
        std::optional<FileRecord> answered;
        try {
            // Steps 0 and 1 throw and answer nothing. At step 2 the index write throws but the
            // completion still answers, and at step 3 removeAll only returns false.
            answered = files->completeInbox(id);
        } catch (const std::system_error&) {
        }
        // Once the bytes moved the file is delivered, and answered so: a failed index write lives in memory.
        EXPECT_EQ(answered.has_value(), step >= 2) << round;
        // After a reported failure, the client's retry must deliver the upload exactly once.
        if (!answered) answered = files->completeInbox(id);
        EXPECT_EQ(readFile(inbox / answered->name), bytes) << round;
        EXPECT_EQ(recordsOf(*files, id), 1u) << round;
        EXPECT_EQ(inboxFilesWithTheBytes().size(), 1u) << round;
        // A restart settles whatever is left, without a second record.
        auto restarted = make();
        EXPECT_EQ(recordsOf(*restarted, id), 1u) << round;
        EXPECT_TRUE(std::filesystem::is_empty(staging)) << round;
        EXPECT_TRUE(temporaries().empty()) << round;
    }
}

// Cancelling after the bytes moved, even with the index write failed, must keep the delivered file
// and its record, both in memory and on disk.
TEST_F(TransferCompletionCrash, ACancelAfterTheMoveKeepsTheRecord) {
    auto storage = std::make_shared<SteppedStorage>();
    auto files = make(storage);
    const std::string id = staged(*files);
    storage->steps = 0;
    storage->stop = SteppedStorage::Stop::fail;
    storage->stopAt = 2;  // the index write fails after the move
    const FileRecord delivered = files->completeInbox(id);
    EXPECT_EQ(readFile(inbox / delivered.name), bytes);
    files->cancelInbox(id);
    EXPECT_EQ(recordsOf(*files, id), 1u);
    EXPECT_EQ(inboxFilesWithTheBytes().size(), 1u);
    EXPECT_EQ(recordsOf(*make(), id), 1u);
}

TEST_F(TransferCompletionCrash, StartUpClearsWhatDeadProcessesLeftAndNothingElse) {
    // A pid that is certainly gone: a child that has been reaped.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    // Temporary names carry a pid after the file name; these supply a dead pid and this process's
    // own pid.
    const std::string dead = std::to_string(child);
    const std::string self = std::to_string(::getpid());

    auto files = make();
    // A pending upload with 3 of its 10 bytes received; its staging pair must survive start-up
    // untouched.
    const std::string pending = files->startInbox("pending.bin", 10, std::nullopt).id;
    files->appendChunk(pending, 0, "abc");
    const std::string noBytes = "11111111-2222-3333-4444-555555555555";
    const std::string noRecord = "66666666-7777-8888-9999-000000000000";
    // A staging record with no .part file beside it.
    writeFile(staging / (noBytes + ".json"), R"({"createdAt":"2026-12-09T10:14:31Z","id":")" + noBytes +
                                                 R"(","mime":"text/plain","name":"old.txt","received":3,"size":3})");
    // Bytes with no staging record beside them.
    writeFile(staging / (noRecord + ".part"), "xyz");
    // The first service is gone before the leftovers appear, so only the next start-up sees them.
    files.reset();

    struct Leftover {
        Path path;
        bool removed;
    };
    const Leftover leftovers[] = {
        {data / "transfers" / (".index.json." + dead + ".0.tmp"), true},
        {data / "transfers" / (".index.json." + self + ".12.tmp"), true},  // an earlier process with this id
        {staging / ("." + pending + ".json." + dead + ".3.tmp"), true},
        {data / "transfers" / ".index.json.1.0.tmp", false},  // init never dies
        {data / "transfers" / ".index.json.tmp", false},      // not a name these writes use
        {data / "transfers" / ("index.json." + dead + ".0.tmp"), false},
        {data / "transfers" / (".index.json." + dead + ".x.tmp"), false},
        {inbox / (".photo.jpg." + dead + ".0.tmp"), false},  // the inbox is the user's folder
        {staging / (noBytes + ".json"), true},               // a staging record without bytes
        {staging / (noRecord + ".part"), true},              // bytes without a staging record
        {staging / (pending + ".json"), false},
        {staging / (pending + ".part"), false},
    };
    // Only missing paths are written, so the pending upload and the two half pairs keep their real
    // content.
    for (const Leftover& leftover : leftovers)
        if (!std::filesystem::exists(leftover.path)) writeFile(leftover.path, "left");

    files = make();
    for (const Leftover& leftover : leftovers)
        EXPECT_EQ(std::filesystem::exists(leftover.path), !leftover.removed) << leftover.path;
    // The pending upload resumes where it was.
    EXPECT_EQ(files->appendChunk(pending, 3, "defghij"), 10);
    EXPECT_EQ(readFile(inbox / files->completeInbox(pending).name), "abcdefghij");
    // The record without bytes was removed, not turned into an upload.
    EXPECT_EQ(errorOf([&] { files->completeInbox(noBytes); }), DeckError::Case::notFound);
}

TEST_F(TransferCompletionCrash, AStagingRecordFromBeforeDestinationsStillCompletes) {
    // Written by an earlier version: no "delivering" key.
    auto files = make();
    const std::string id = staged(*files);
    files.reset();
    Json meta = Json::parse(readFile(staging / (id + ".json")));
    // A staging record saved before completion has no "delivering" key, and completing from it
    // after a restart must still work.
    ASSERT_FALSE(meta.contains("delivering"));
    files = make();
    EXPECT_EQ(readFile(inbox / files->completeInbox(id).name), bytes);
}

TEST_F(TransferCompletionCrash, ADestinationThatIsNotOneInboxNameIsNeverRecorded) {
    // Each value leaves the inbox, names its parent, names a subfolder or is empty; none is a
    // single file name inside the inbox.
    for (const std::string destination : {"../data/settings.json", "..", "", "a/b"}) {
        std::filesystem::remove_all(data);
        const std::string id = "11111111-2222-3333-4444-555555555555";
        // A staging record claiming delivery to that destination, with no .part file, as if the
        // bytes had already moved.
        writeFile(staging / (id + ".json"), JSON::text(Json{{"createdAt", "2026-12-09T10:14:31Z"},
                                                            {"id", id},
                                                            {"mime", "text/plain"},
                                                            {"name", "a.txt"},
                                                            {"received", 3},
                                                            {"size", 3},
                                                            {"delivering", destination}}));
        auto files = make();
        // Start-up must not turn this record into an inbox record, and completion must find
        // nothing to answer.
        EXPECT_EQ(recordsOf(*files, id), 0u) << destination;
        EXPECT_EQ(errorOf([&] { files->completeInbox(id); }), DeckError::Case::notFound) << destination;
        EXPECT_EQ(recordsOf(*make(), id), 0u) << destination;
    }
}
