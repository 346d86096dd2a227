// A process completing uploads is killed with SIGKILL at chosen stages of a
// completion; a service built on its folders afterwards must find every
// upload delivered and recorded once, or pending and completable.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "ControlDeckCore/shared/DeckError.h"
#include "ControlDeckCore/transfer/FileTransferService.h"
#include "platform/process/ChildProcess.h"
#include "tests/ControlDeckCore/transfer/TransferCrashBytes.h"
#include "tests/support/TempDirectory.h"

using veltrane::deck::DeckError;
using veltrane::deck::FileRecord;
using veltrane::deck::FileTransferService;
using veltrane::deck::Json;
using veltrane::process::ChildProcess;
using veltrane::testing::readFile;
using veltrane::testing::transferCrashBytes;
using Path = std::filesystem::path;
using namespace std::chrono_literals;

namespace {

constexpr int kKillRounds = 40;
// Only guards against a hang; nothing here is timed.
constexpr auto kKillPatience = 60s;

// What the test waits to see of the completion in flight before the kill.
enum class KillStage { announced, destinationNamed, bytesMoved, indexWritten };
const KillStage kKillStages[] = {KillStage::announced, KillStage::destinationNamed, KillStage::bytesMoved,
                                 KillStage::indexWritten};

struct LoopUpload {
    unsigned n = 0;
    std::string stage;  // the last line said of it
};

bool stageReached(KillStage stage, const Path& data, const std::string& id) {
    const Path staging = data / "transfers/staging";
    switch (stage) {
        case KillStage::announced: return true;
        case KillStage::destinationNamed:
            return readFile(staging / (id + ".json")).find("\"delivering\"") != std::string::npos;
        case KillStage::bytesMoved: return !std::filesystem::exists(staging / (id + ".part"));
        case KillStage::indexWritten: return readFile(data / "transfers/index.json").find(id) != std::string::npos;
    }
    return true;
}

}  // namespace

TEST(TransferKill, EveryUploadIsDeliveredOnceOrStillPendingAfterAKill) {
    veltrane::testing::TempDirectory temp;
    std::mt19937 random(20261212);
    int deliveredBeforeRestart = 0, pendingAtRestart = 0;

    for (int round = 0; round < kKillRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const Path data = temp.path() / ("data" + std::to_string(round));
        const Path inbox = temp.path() / ("inbox" + std::to_string(round));
        const KillStage stage = kKillStages[round % std::size(kKillStages)];
        const unsigned killAt = 1 + random() % 4;  // the completion to interrupt

        std::string error;
        auto child = ChildProcess::spawn(VELTRANE_TRANSFER_COMPLETE_LOOP, {data.string(), inbox.string()}, error);
        ASSERT_TRUE(child) << error;
        std::string output;
        auto sink = [&](ChildProcess::Stream stream, const char* bytes, std::size_t size) {
            if (stream == ChildProcess::Stream::out) output.append(bytes, size);
        };
        auto announced = [&](const std::string& line) { return output.find(line) != std::string::npos; };
        const auto deadline = std::chrono::steady_clock::now() + kKillPatience;
        // The upload to interrupt announces its completion.
        auto completingId = [&] {
            std::istringstream lines(output);
            for (std::string step, upload, n; lines >> step >> upload >> n;)
                if (step == "completing" && n == std::to_string(killAt)) return upload;
            return std::string();
        };
        std::string id;
        while ((id = completingId()).empty() && std::chrono::steady_clock::now() < deadline)
            if (!child->pump(20ms, sink)) break;
        ASSERT_FALSE(id.empty()) << "the loop never reached upload " << killAt << ": " << output;
        // Then the chosen stage of it, unless the completion ended first.
        while (!stageReached(stage, data, id) && !announced("done " + id) &&
               std::chrono::steady_clock::now() < deadline)
            child->pump(0ms, sink);
        child->sendSignal(SIGKILL);
        while (child->pump(100ms, sink) && std::chrono::steady_clock::now() < deadline) {
        }
        while (child->isRunning() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(child->terminationStatus(), SIGKILL);

        // What the client side knows: every upload it heard of, and how far it got.
        std::map<std::string, LoopUpload> uploads;
        std::istringstream lines(output);
        for (std::string step, upload; lines >> step >> upload;) {
            unsigned n = 0;
            lines >> n;
            uploads[upload] = {n, step};
        }

        FileTransferService files(data, inbox);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(data / "transfers"))
            EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
        std::map<std::string, FileRecord> recorded;
        {
            const Json state = files.publicState();
            for (const Json& record : state["inbox"]) {
                FileRecord decoded = FileRecord::decode(record);
                EXPECT_TRUE(recorded.emplace(decoded.id, decoded).second) << "recorded twice: " << decoded.id;
            }
        }
        // The interrupted completion, when it was delivered, answers the client's retry once.
        if (recorded.count(id)) {
            ++deliveredBeforeRestart;
            EXPECT_EQ(files.completeInbox(id), recorded[id]);
            EXPECT_THROW(files.completeInbox(id), DeckError);
        }
        for (const auto& [upload, known] : uploads) {
            const std::string expected = transferCrashBytes(known.n);
            const Path meta = data / "transfers/staging" / (upload + ".json");
            const bool pending = std::filesystem::exists(meta);
            EXPECT_NE(pending, recorded.count(upload) == 1) << upload << " after " << known.stage;
            EXPECT_FALSE(known.stage == "done" && pending) << upload;
            EXPECT_FALSE(known.stage == "started" && !pending) << upload;
            if (!pending) {
                EXPECT_EQ(readFile(inbox / recorded[upload].name), expected) << upload;
                continue;
            }
            ++pendingAtRestart;
            ASSERT_TRUE(std::filesystem::exists(data / "transfers/staging" / (upload + ".part"))) << upload;
            // The client resumes where the service says it is, and completes.
            std::int64_t received = Json::parse(readFile(meta))["received"];
            while (static_cast<std::size_t>(received) < expected.size())
                received = files.appendChunk(upload, received,
                                             std::string_view(expected).substr(static_cast<std::size_t>(received)));
            FileRecord done = files.completeInbox(upload);
            EXPECT_EQ(readFile(inbox / done.name), expected) << upload;
            recorded[upload] = done;
        }

        // An upload started just before the kill, whose id the client never heard, is pending
        // with nothing received; the client starts afresh, and it is cancelled here.
        for (const std::string& entry : veltrane::fs::TransferStorage::local()->entries(data / "transfers/staging")) {
            const Path unknown = data / "transfers/staging" / entry;
            if (unknown.extension() != ".json") continue;
            EXPECT_EQ(uploads.count(unknown.stem().string()), 0u) << unknown;
            EXPECT_EQ(Json::parse(readFile(unknown))["received"], 0) << unknown;
            EXPECT_TRUE(std::filesystem::exists(Path(unknown).replace_extension(".part"))) << unknown;
            files.cancelInbox(unknown.stem().string());
        }
        // Exactly the recorded files are in the inbox, and staging is empty.
        std::size_t inboxFiles = 0;
        for (const auto& entry : std::filesystem::directory_iterator(inbox)) {
            ++inboxFiles;
            EXPECT_EQ(entry.path().extension(), ".bin") << entry.path();
        }
        const Json state = files.publicState();
        EXPECT_EQ(inboxFiles, state["inbox"].size());
        EXPECT_EQ(state["inbox"].size(), uploads.size());
        EXPECT_TRUE(std::filesystem::is_empty(data / "transfers/staging"));
    }
    RecordProperty("pendingAtRestart", pendingAtRestart);
    RecordProperty("deliveredBeforeRestart", deliveredBeforeRestart);
}
