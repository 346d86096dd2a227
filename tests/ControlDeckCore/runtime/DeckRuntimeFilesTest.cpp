/*
 * Tests for the deck runtime's file-transfer routes: chunked uploads into an inbox, downloads from
 * an outbox, cancelling, clearing records, and the settings switch that gates them. The fixture
 * starts a runtime over a data directory, pairs a tablet, counts state-change pushes and collects
 * log lines. Helpers wrap the start, chunk and complete request sequence. A derived fixture runs
 * the runtime on a 1 MiB disk to check what happens when writes run out of space. Each test resets
 * the push counter after setup, so every count it checks covers only the actions that test
 * performs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "ControlDeckCore/adapters/FakeFileManager.h"
#include "ControlDeckCore/transfer/FileTransferService.h"
#include "tests/ControlDeckCore/runtime/RuntimeFixture.h"
#include "tests/ControlDeckCore/server/http/ServerRig.h"
#include "tests/support/Eventually.h"
#include "tests/support/Files.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TempDirectory.h"

namespace veltrane::deck::testing {
namespace {

using ::testing::HasSubstr;
using veltrane::testing::patternBytes;
using veltrane::testing::readFile;
using veltrane::testing::writeFile;

// One mebibyte, 1048576 bytes, which is the largest single chunk the tests expect the server to
// accept: kMiB + 1 is refused with 413 and exactly kMiB passes.
constexpr std::size_t kMiB = 1 << 20;

// Holds the running runtime, a separate desktop folder for files offered to the outbox, and the
// push counter and log that the runtime's callbacks fill.
class FileRoutes : public RuntimeFixture {
protected:
    // Starts on the fixture's own data directory; the small-disk subclass overrides this so that
    // it can start later on another path.
    void SetUp() override { begin(optionsFor(data.path())); }

    // Callbacks are registered before start() so that no early push or log line is missed. Pairing
    // comes after start, and the counter is cleared last so that any pushes made during setup are
    // not counted.
    void begin(RuntimeOptions options) {
        runtime = DeckRuntime::create(std::move(options), adapters);
        runtime->setOnStateChange([this](const DeckState&) { ++stateChanges; });
        // The log is appended under logLock and stateChanges is atomic, so the test thread can
        // read both while callbacks are still running.
        runtime->setOnLog([this](const std::string& line) {
            std::lock_guard lock(logLock);
            log += line + "\n";
        });
        runtime->start();
        pair();
        stateChanges = 0;
    }

    std::filesystem::path inbox() const { return data.path() / "inbox"; }

    // Declares the name, size and mime, then returns the reply's data object, which holds the new
    // upload's id. A bad status is reported with EXPECT so the caller still gets a value back.
    Json startUpload(const std::string& name, std::size_t size) {
        HTTPReply started = authed("POST", "/api/files/inbox",
                                   JSON::text(Json{{"name", name}, {"size", size}, {"mime", "text/plain"}}));
        EXPECT_EQ(started.status, 200) << started.body;
        return body(started)["data"];
    }
    // The offset travels in the query string and the chunk's raw bytes form the request body.
    HTTPReply chunk(const std::string& id, std::size_t offset, std::string_view bytes) {
        return authed("PUT", "/api/files/inbox/" + id + "?offset=" + std::to_string(offset), std::string(bytes));
    }
    // Uploads `bytes` in `chunks` requests and completes; the completion's record.
    Json upload(const std::string& name, const std::string& bytes, std::size_t chunks) {
        const std::string id = startUpload(name, bytes.size())["id"];
        // Ceiling division, so the chunks cover every byte. For example, 2109497 bytes split into
        // 3 chunks gives step 703166; the chunks then hold 703166, 703166 and 703165 bytes, each
        // under the 1 MiB chunk limit.
        const std::size_t step = (bytes.size() + chunks - 1) / chunks;
        for (std::size_t at = 0; at < bytes.size(); at += step) {
            HTTPReply reply = chunk(id, at, std::string_view(bytes).substr(at, step));
            EXPECT_EQ(reply.status, 200) << reply.body;
            // The reply's received field is the running total, so after each chunk it equals the
            // end of that chunk, capped at the file size.
            EXPECT_EQ(body(reply)["data"], Json({{"id", id}, {"received", std::min(at + step, bytes.size())}}));
        }
        HTTPReply done = authed("POST", "/api/files/inbox/" + id + "/complete");
        EXPECT_EQ(done.status, 200) << done.body;
        return body(done)["data"];
    }
    // Writes the bytes into the desktop folder, outside the data directory, and returns the path
    // to hand to addOutboxFiles.
    std::filesystem::path offered(const std::string& name, const std::string& bytes) {
        std::filesystem::create_directories(desktop.path());
        writeFile(desktop.path() / name, bytes);
        return desktop.path() / name;
    }
    // Reads the full settings and changes only one flag, so the other settings stay as they were.
    // The counter is reset so that the push from this update is not counted.
    void switchFileTransfer(bool on) {
        DeckSettings settings = runtime->settings();
        settings.fileTransferEnabled = on;
        runtime->updateSettings(settings);
        stateChanges = 0;
    }

    veltrane::testing::TempDirectory desktop;
    std::atomic<int> stateChanges{0};
    std::mutex logLock;
    std::string log;
};

TEST_F(FileRoutes, ChunkedUploadsArriveByteIdenticalUnderSafeNames) {
    const std::string bytes = patternBytes(2 * kMiB + 12345, 1);
    // The leading "../" is dropped and the colon becomes a hyphen, giving the stored name x-y.txt.
    Json first = upload("../x:y.txt", bytes, 3);
    EXPECT_EQ(first["name"], "x-y.txt");
    EXPECT_EQ(first["size"], bytes.size());
    EXPECT_EQ(first["mime"], "text/plain");
    EXPECT_EQ(readFile(inbox() / "x-y.txt"), bytes);
    // Starting the upload and sending its three chunks push nothing.
    EXPECT_EQ(stateChanges.load(), 1);  // only the completion pushes the state

    const std::string other = patternBytes(1000, 2);
    // A second file with the same safe name gets " 2" before its extension, and the first file
    // stays unchanged.
    EXPECT_EQ(upload("../x:y.txt", other, 3)["name"], "x-y 2.txt");
    EXPECT_EQ(readFile(inbox() / "x-y 2.txt"), other);
    EXPECT_EQ(readFile(inbox() / "x-y.txt"), bytes);

    Json files = body(authed("GET", "/api/files"))["data"];
    EXPECT_EQ(files["enabled"], true);
    EXPECT_EQ(files["inboxDir"], inbox().string());
    ASSERT_EQ(files["inbox"].size(), 2u);
    // The listing puts the newest record first, so index 0 is the second upload.
    EXPECT_EQ(files["inbox"][0]["name"], "x-y 2.txt");
    EXPECT_EQ(files["inbox"][1], first);
    // The state snapshot carries the same files section that GET /api/files returns.
    EXPECT_EQ(body(authed("GET", "/api/state"))["data"]["files"], files);
}

TEST_F(FileRoutes, UploadLimitsAndOffsets) {
    const std::string id = startUpload("a.bin", 2 * kMiB)["id"];
    // Nothing has been received yet, so the only offset accepted is 0.
    expectError(chunk(id, 1, "x"), 409, "conflict", "Upload chunk offset does not match.");
    // A chunk with no offset parameter is treated as a mismatched offset.
    expectError(authed("PUT", "/api/files/inbox/" + id, "x"), 409, "conflict", "Upload chunk offset does not match.");
    // One byte over a mebibyte is refused per chunk, even though the message names the whole-file
    // limit.
    expectError(chunk(id, 0, std::string(kMiB + 1, 'x')), 413, "payload_too_large",
                "That file is larger than the 256 MB limit.");
    EXPECT_EQ(chunk(id, 0, std::string(kMiB, 'x')).status, 200);
    // Once 1 MiB has arrived, resending at offset 0 is a conflict, so bytes already received can't
    // be rewritten.
    expectError(chunk(id, 0, "x"), 409, "conflict", "Upload chunk offset does not match.");
    expectError(chunk(id, kMiB, std::string(kMiB + 1, 'y')), 413, "payload_too_large",
                "That file is larger than the 256 MB limit.");
    // Only 1 MiB of the declared 2 MiB has arrived, so completing is refused.
    expectError(authed("POST", "/api/files/inbox/" + id + "/complete"), 409, "conflict", "Upload is incomplete.");

    // 268435457 is one byte over 256 MiB. A missing size and a negative size get the same 413
    // reply.
    for (const std::string& start : {std::string(R"({"name":"big","size":268435457})"), std::string(R"({"name":"x"})"),
                                     std::string(R"({"name":"x","size":-5})")}) {
        SCOPED_TRACE(start);
        expectError(authed("POST", "/api/files/inbox", start), 413, "payload_too_large",
                    "That file is larger than the 256 MB limit.");
    }
    // The largest declared size is accepted; text sizes are read leniently.
    EXPECT_EQ(authed("POST", "/api/files/inbox", R"({"name":"big","size":"268435456"})").status, 200);
    // A name that is not a string falls back to "file", and a missing mime becomes
    // application/octet-stream. The 36-character id matches the length of a UUID in text form.
    Json bare = body(authed("POST", "/api/files/inbox", R"({"size":0,"name":7})"))["data"];
    EXPECT_EQ(bare["name"], "file");
    EXPECT_EQ(bare["mime"], "application/octet-stream");
    EXPECT_EQ(bare["size"], 0);
    EXPECT_EQ(bare["id"].get<std::string>().size(), 36u);
    // A zero-byte upload can be completed without sending any chunk.
    EXPECT_EQ(authed("POST", "/api/files/inbox/" + bare["id"].get<std::string>() + "/complete").status, 200);

    // An array parses as JSON but is not an object, so the reply is 400. Text that doesn't parse
    // at all gets 422 invalid_state below.
    expectError(authed("POST", "/api/files/inbox", "[]"), 400, "malformed_payload",
                "The request body is not a valid command.");
    expectError(authed("POST", "/api/files/inbox", "not json"), 422, "invalid_state",
                "The Mac could not complete that action.");
    // The zero-byte completion is the only push here; starts, chunks and refusals push nothing.
    EXPECT_EQ(stateChanges.load(), 1);
}

TEST_F(FileRoutes, CancelAndPathShapes) {
    const std::string id = startUpload("c.bin", 10)["id"];
    EXPECT_EQ(chunk(id, 0, "abc").status, 200);
    HTTPReply cancelled = authed("DELETE", "/api/files/inbox/" + id);
    EXPECT_EQ(body(cancelled)["data"], Json({{"id", id}, {"cancelled", true}}));
    // After a cancel the id is forgotten, so the next chunk gets 404 rather than an offset
    // conflict.
    expectError(chunk(id, 3, "d"), 404, "not_found", "Not found.");

    const std::string unknown = "00000000-0000-0000-0000-000000000000";
    struct Case {
        const char* method;
        std::string path;
    } cases[] = {
        {"DELETE", "/api/files/inbox/not-an-id"},
        {"DELETE", "/api/files/inbox/../../../../../../../../../etc/passwd"},
        {"PUT", "/api/files/inbox/" + unknown + "/complete"},
        {"POST", "/api/files/inbox/" + unknown},
        {"GET", "/api/files/inbox/" + unknown},
        {"POST", "/api/files/inbox/" + unknown + "/complete"},
        {"POST", "/api/files/inbox//complete"},
        {"GET", "/api/files/outbox/" + unknown},
        {"GET", "/api/files/outbox/" + unknown + "/x"},
        {"PUT", "/api/files/outbox/" + unknown},
        {"DELETE", "/api/files/outbox/" + unknown},
        {"DELETE", "/api/files/records/inbox"},
        {"DELETE", "/api/files/records/inbox/" + unknown + "/x"},
        {"DELETE", "/api/files/records/inbox/not-an-id"},
    };
    // Malformed ids, a path climbing out with "..", methods the route doesn't take, extra or empty
    // segments, and unknown ids all get the same 404.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        expectError(authed(c.method, c.path), 404, "not_found", "Not found.");
    }
    // An unknown list name under records gets 400, unlike the unknown ids above.
    expectError(authed("DELETE", "/api/files/records/sideways/" + unknown), 400, "malformed_payload",
                "The request body is not a valid command.");
    // Cancelling an upload pushes no state change.
    EXPECT_EQ(stateChanges.load(), 0);
}

TEST_F(FileRoutes, DownloadsNameTheFileSafely) {
    const std::string bytes = patternBytes(300'000, 3);
    // Two files added in one call cause a single push.
    std::vector<FileRecord> added =
        runtime->addOutboxFiles({offered("na\u00EFve \"q\".txt", bytes), offered("line\nfeed.bin", "lf")});
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(stateChanges.load(), 1);
    // The outbox lists the newest first, so the two records come back in reverse order.
    EXPECT_EQ(runtime->outboxFiles(), (std::vector<FileRecord>{added[1], added[0]}));

    HTTPReply download = authed("GET", "/api/files/outbox/" + added[0].id);
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.body, bytes);
    EXPECT_EQ(download.headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(download.headers["cache-control"], "no-store");
    // In the quoted fallback name each non-ASCII character and each double quote becomes an
    // underscore, so the two-byte ï becomes one "_". The filename* form percent-encodes the UTF-8
    // bytes.
    EXPECT_EQ(download.headers["content-disposition"],
              "attachment; filename=\"na_ve _q_.txt\"; filename*=UTF-8''na%C3%AFve%20%22q%22.txt");

    // A line feed in the name never reaches the header block.
    veltrane::testing::LoopbackSocket socket = veltrane::testing::LoopbackSocket::connect(runtime->port());
    // A raw socket is used so the exact bytes of the header block can be inspected.
    ASSERT_TRUE(socket.sendAll("GET /api/files/outbox/" + added[1].id + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                               "Authorization: Bearer " + tablet.session + "\r\n\r\n"));
    std::optional<std::string> raw = socket.readToEnd();
    ASSERT_TRUE(raw);
    // Keeps everything up to and including the CRLF that ends the last header line.
    const std::string head = raw->substr(0, raw->find("\r\n\r\n") + 2);
    EXPECT_THAT(head, HasSubstr("\r\nContent-Disposition: attachment; filename=\"line_feed.bin\"; "
                                "filename*=UTF-8''line%0Afeed.bin\r\n"));
    // Every LF in the head must follow a CR, which shows the name's line feed was written as %0A
    // or "_" and never as a raw byte.
    for (std::size_t at = head.find('\n'); at != std::string::npos; at = head.find('\n', at + 1))
        EXPECT_EQ(head[at - 1], '\r') << "a bare line feed in the header block";
    // The body is the file's two bytes, "lf", at the very end of the stream.
    EXPECT_EQ(raw->substr(raw->size() - 2), "lf");

    HTTPReply removed = authed("DELETE", "/api/files/outbox/" + added[0].id);
    EXPECT_EQ(body(removed)["data"], Json({{"id", added[0].id}, {"removed", true}}));
    // Removing a record over HTTP pushes once, and so does removing one through the runtime API.
    EXPECT_EQ(stateChanges.load(), 2);
    expectError(authed("GET", "/api/files/outbox/" + added[0].id), 404, "not_found", "Not found.");
    runtime->removeOutboxFile(added[1].id);
    EXPECT_EQ(stateChanges.load(), 3);
    EXPECT_TRUE(runtime->outboxFiles().empty());
    // Removing an id that is already gone throws, as does offering an empty file, and neither one
    // pushes.
    EXPECT_THROW(runtime->removeOutboxFile(added[1].id), DeckError);
    EXPECT_THROW(runtime->addOutboxFiles({offered("empty", "")}), DeckError);
    EXPECT_EQ(stateChanges.load(), 3);
}

TEST_F(FileRoutes, ADownloadGivesExactlyTheHeadersForEveryKindOfName) {
    struct Case {
        std::string offeredAs;
        std::string type;
        std::string disposition;
    };
    // In these cases ".pdf" and ".MP3" both get application/octet-stream. The characters ; , ' ( )
    // stay as they are in the quoted name but are percent-encoded in filename*, while -._~!$&+
    // stay as they are in both forms. A backslash is turned into a hyphen when the file is stored.
    const Case cases[] = {
        {"plain.txt", "text/plain; charset=utf-8", "attachment; filename=\"plain.txt\"; filename*=UTF-8''plain.txt"},
        {"na\u00EFve \"q\".txt", "text/plain; charset=utf-8",
         "attachment; filename=\"na_ve _q_.txt\"; filename*=UTF-8''na%C3%AFve%20%22q%22.txt"},
        {"\u6587\u4EF6.pdf", "application/octet-stream",
         "attachment; filename=\"__.pdf\"; filename*=UTF-8''%E6%96%87%E4%BB%B6.pdf"},
        {"\U0001F3B5 song.MP3", "application/octet-stream",
         "attachment; filename=\"_ song.MP3\"; filename*=UTF-8''%F0%9F%8E%B5%20song.MP3"},
        {"a;b,c'd (1).json", "application/manifest+json",
         "attachment; filename=\"a;b,c'd (1).json\"; filename*=UTF-8''a%3Bb%2Cc%27d%20%281%29.json"},
        {"ok-._~!$&+.png", "image/png", "attachment; filename=\"ok-._~!$&+.png\"; filename*=UTF-8''ok-._~!$&+.png"},
        // Stored under its safe name, which is what the header carries.
        {"back\\slash.txt", "text/plain; charset=utf-8",
         "attachment; filename=\"back-slash.txt\"; filename*=UTF-8''back-slash.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offeredAs);
        const std::string bytes = patternBytes(70'000, 9);
        std::vector<FileRecord> added = runtime->addOutboxFiles({offered(c.offeredAs, bytes)});
        ASSERT_EQ(added.size(), 1u);
        veltrane::testing::LoopbackSocket socket = veltrane::testing::LoopbackSocket::connect(runtime->port());
        ASSERT_TRUE(socket.sendAll("GET /api/files/outbox/" + added[0].id + " HTTP/1.1\r\nAuthorization: Bearer " +
                                   tablet.session + "\r\n\r\n"));
        std::optional<std::string> raw = socket.readToEnd();
        ASSERT_TRUE(raw);
        auto reply = veltrane::testing::parseResponse(*raw);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->statusLine, "HTTP/1.1 200 OK");
        // The whole header map is compared, so an extra or missing header fails the test.
        // Content-Length is the 70,000 bytes written.
        EXPECT_EQ(reply->headers, (std::map<std::string, std::string>{
                                      {"Content-Type", c.type},
                                      {"Content-Disposition", c.disposition},
                                      {"Cache-Control", "no-store"},
                                      {"Content-Length", "70000"},
                                      {"Connection", "close"},
                                      {"Access-Control-Allow-Origin", "*"},
                                      {"Access-Control-Allow-Headers", "Authorization, Content-Type, X-Deck-Session"},
                                      {"Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS"},
                                  }));
        EXPECT_TRUE(reply->body == bytes);
    }
}

TEST_F(FileRoutes, ADownloadKeepsItsBytesWhenItsRecordGoesHalfway) {
    // Far more than the socket buffers hold, so the removal lands mid-send.
    const std::string bytes = patternBytes(32 * kMiB, 5);
    // Three ways of losing the record mid-download: deleting that one record, clearing all
    // records, and removing it then offering a new file under the same name.
    const std::function<void(const std::string& id)> removals[] = {
        [&](const std::string& id) { EXPECT_EQ(authed("DELETE", "/api/files/outbox/" + id).status, 200); },
        [&](const std::string&) { EXPECT_EQ(authed("DELETE", "/api/files/records").status, 200); },
        [&](const std::string& id) {
            // Gone, and a new file offered under the same name.
            runtime->removeOutboxFile(id);
            runtime->addOutboxFiles({offered("big.bin", patternBytes(kMiB, 6))});
        },
    };
    // Each network thread sets up its poller with its first connection.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(request("GET", "/api/health").status, 200);
    // Taken after the warm-up requests, so the network threads' pollers are already counted in the
    // baseline.
    const std::size_t baseline = veltrane::testing::settledDescriptorCount();
    for (std::size_t i = 0; i < std::size(removals); ++i) {
        SCOPED_TRACE(i);
        std::vector<FileRecord> added = runtime->addOutboxFiles({offered("big.bin", bytes)});
        ASSERT_EQ(added.size(), 1u);
        veltrane::testing::LoopbackSocket socket = veltrane::testing::LoopbackSocket::connect(runtime->port());
        ASSERT_TRUE(socket.sendAll("GET /api/files/outbox/" + added[0].id + " HTTP/1.1\r\nAuthorization: Bearer " +
                                   tablet.session + "\r\n\r\n"));
        std::optional<std::string> head = socket.readHead();
        ASSERT_TRUE(head);
        // 33554432 bytes is 32 * kMiB, the full file announced before any record changes.
        EXPECT_THAT(*head, HasSubstr("\r\nContent-Length: 33554432\r\n"));
        // Reading a whole mebibyte first makes sure the send is under way before the record is
        // removed.
        std::optional<std::string> first = socket.readExactly(kMiB);
        ASSERT_TRUE(first);

        removals[i](added[0].id);
        // The stored outbox copy, named by the record's id, is gone at once, yet the download
        // below must still deliver every original byte.
        EXPECT_FALSE(std::filesystem::exists(data.path() / "transfers/outbox" / added[0].id));

        std::optional<std::string> rest = socket.readToEnd();
        ASSERT_TRUE(rest);
        EXPECT_EQ(first->size() + rest->size(), bytes.size());
        EXPECT_TRUE(*first + *rest == bytes) << "the bytes changed under the download";
        // Clears records between rounds so each round starts with an empty outbox.
        authed("DELETE", "/api/files/records");
    }
    // Nothing stays open once the downloads are over.
    EXPECT_TRUE(veltrane::testing::eventually([&] { return veltrane::testing::openDescriptorCount() == baseline; }));
}

TEST_F(FileRoutes, SwitchedOffOnlyRecordsCanBeCleared) {
    Json received = upload("kept.txt", "k", 1);
    std::vector<FileRecord> offeredFiles = runtime->addOutboxFiles({offered("o1", "1"), offered("o2", "2")});
    const std::string pending = startUpload("p.bin", 5)["id"];
    // Switched off after a received file, two offered files and a started upload exist, so the
    // gated routes have real ids to refuse.
    switchFileTransfer(false);

    const std::string off = "File transfer is turned off in Veltrane Control Deck settings.";
    const std::string some = offeredFiles[0].id;
    struct Case {
        const char* method;
        std::string path;
        std::string body;
    } gated[] = {
        {"GET", "/api/files", ""},
        {"POST", "/api/files/inbox", R"({"name":"a","size":1})"},
        {"POST", "/api/files/reveal-inbox", ""},
        {"PUT", "/api/files/inbox/" + pending + "?offset=0", "x"},
        {"POST", "/api/files/inbox/" + pending + "/complete", ""},
        {"DELETE", "/api/files/inbox/" + pending, ""},
        {"DELETE", "/api/files/inbox/not-an-id", ""},
        {"GET", "/api/files/outbox/" + some, ""},
        {"DELETE", "/api/files/outbox/" + some, ""},
    };
    // Every file route except record clearing answers feature_disabled, even for an unknown id, so
    // the switch is checked before any id lookup.
    for (const Case& c : gated) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        expectError(authed(c.method, c.path, c.body), 409, "feature_disabled", off);
    }
    // Each gated route still asks for a session first.
    expectError(request("GET", "/api/files/outbox/" + some), 401, "unpaired", "This device is not paired.");

    // Clearing one outbox record still works while off, and it deletes the stored copy.
    EXPECT_EQ(body(authed("DELETE", "/api/files/records/outbox/" + some))["data"], Json({{"cleared", true}}));
    EXPECT_EQ(runtime->outboxFiles().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(data.path() / "transfers/outbox" / some));
    EXPECT_EQ(body(authed("DELETE", "/api/files/records/inbox/" + received["id"].get<std::string>()))["data"],
              Json({{"cleared", true}}));
    EXPECT_EQ(body(authed("DELETE", "/api/files/records"))["data"], Json({{"cleared", true}}));
    EXPECT_TRUE(runtime->outboxFiles().empty());
    // Each of the three clearings pushes once.
    EXPECT_EQ(stateChanges.load(), 3);
    // Clearing an inbox record leaves the received file in the inbox.
    EXPECT_EQ(readFile(inbox() / "kept.txt"), "k");

    switchFileTransfer(true);
    Json files = body(authed("GET", "/api/files"))["data"];
    EXPECT_EQ(files["inbox"], Json::array());
    EXPECT_EQ(files["outbox"], Json::array());
    // The upload that waited is still there to finish.
    EXPECT_EQ(chunk(pending, 0, "12345").status, 200);
    EXPECT_EQ(authed("POST", "/api/files/inbox/" + pending + "/complete").status, 200);
}

TEST_F(FileRoutes, RevealAnswersTheInboxPath) {
    // The inbox is deleted first, so revealing it has to recreate it.
    std::filesystem::remove_all(inbox());
    EXPECT_EQ(body(authed("POST", "/api/files/reveal-inbox"))["data"], Json({{"path", inbox().string()}}));
    EXPECT_TRUE(std::filesystem::is_directory(inbox()));
}

// The adapter set's file manager is asked, never the desktop's own.
TEST_F(FileRoutes, RevealsGoToTheAdapterSetsFileManager) {
    auto manager = fake<FakeFileManager>();
    ASSERT_TRUE(manager);
    // Revealing the inbox shows the folder and no file.
    ASSERT_EQ(authed("POST", "/api/files/reveal-inbox").status, 200);
    EXPECT_EQ(manager->shownFolders(), std::vector<std::filesystem::path>{inbox()});
    EXPECT_TRUE(manager->shownFiles().empty());

    // Completing an upload shows the received file itself.
    upload("seen.txt", "hello", 1);
    EXPECT_EQ(manager->shownFiles(), std::vector<std::filesystem::path>{inbox() / "seen.txt"});
}

// The data directory, and with the Fake adapters the inbox, on a 1 MiB disk.
class FileRoutesOnASmallDisk : public FileRoutes {
protected:
    // Does nothing, so each test can check that the disk mounted before calling begin() on a path
    // there.
    void SetUp() override {}
    void TearDown() override {
        FileRoutes::TearDown();  // the runtime goes before its disk
        disk.reset();
    }
    // The disk is created with the fixture, 1 MiB in size.
    std::unique_ptr<veltrane::testing::SmallDisk> disk = std::make_unique<veltrane::testing::SmallDisk>(kMiB);
};

TEST_F(FileRoutesOnASmallDisk, AFullDiskFailsTheChunkAndARetryCompletesTheFile) {
    if (!disk->mounted()) GTEST_SKIP() << disk->reason();
    begin(optionsFor(disk->path() / "data"));
    // Leaves about 200 KiB free, so some of the 600 KiB, sent in 64 KiB chunks, can't fit.
    writeFile(disk->path() / "filler", std::string(disk->freeBytes() - 200 * 1024, 'f'));

    const std::string bytes = patternBytes(600 * 1024, 4);
    const std::size_t step = 64 * 1024;
    const std::string id = startUpload("big.bin", bytes.size())["id"];
    std::size_t accepted = 0;
    HTTPReply failed;
    while (accepted < bytes.size()) {
        HTTPReply reply = chunk(id, accepted, std::string_view(bytes).substr(accepted, step));
        if (reply.status != 200) {
            failed = reply;
            break;
        }
        // The server's received count is used as the next offset, so a retry resumes from whatever
        // bytes were kept.
        accepted = body(reply)["data"]["received"];
    }
    // A status of 0 is the default HTTPReply, meaning the loop ended without any chunk failing.
    ASSERT_NE(failed.status, 0) << "the disk never filled";
    expectError(failed, 422, "invalid_state", "The Mac could not complete that action.");
    {
        std::lock_guard lock(logLock);
        EXPECT_THAT(log, HasSubstr("handler error: writing "));
        EXPECT_THAT(log, HasSubstr("No space left on device"));
    }
    // The failed chunk left the upload incomplete, so completing it is refused.
    expectError(authed("POST", "/api/files/inbox/" + id + "/complete"), 409, "conflict", "Upload is incomplete.");

    std::filesystem::remove(disk->path() / "filler");
    // With the filler gone, the chunks resume at the offset the server reported and all succeed.
    while (accepted < bytes.size()) {
        HTTPReply reply = chunk(id, accepted, std::string_view(bytes).substr(accepted, step));
        ASSERT_EQ(reply.status, 200) << reply.body;
        accepted = body(reply)["data"]["received"];
    }
    Json done = body(authed("POST", "/api/files/inbox/" + id + "/complete"))["data"];
    EXPECT_EQ(readFile(disk->path() / "data/inbox" / done["name"].get<std::string>()), bytes);
}

// The disk fills after an upload's bytes moved into the inbox: one page is
// left, which the staging record takes and the longer index does not. Then
// it fills to the last byte before the lists are cleared. Both are done and
// answered so; the index on disk is saved once there is room again.
TEST_F(FileRoutesOnASmallDisk, AnIndexThatCannotBeSavedLeavesDeliveriesAndClearingsDone) {
    if (!disk->mounted()) GTEST_SKIP() << disk->reason();
    const std::filesystem::path folder = disk->path() / "data";
    const std::filesystem::path index = folder / "transfers/index.json";
    // The page size from sysconf is the space left free when the disk is filled below.
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    begin(optionsFor(folder));
    std::vector<std::filesystem::path> offeredFiles;
    // Twenty records with 150-character names make the index larger than one page, as checked
    // below.
    for (char letter = 'a'; letter < 'a' + 20; ++letter) offeredFiles.push_back(offered(std::string(150, letter), "o"));
    runtime->addOutboxFiles(offeredFiles);
    const std::string before = readFile(index);
    ASSERT_GT(before.size(), page) << "the index outgrows the page left";
    const std::string id = startUpload("late.txt", 4)["id"];
    // All 4 bytes are staged before the disk fills, so only the completion has to write
    // afterwards.
    ASSERT_EQ(chunk(id, 0, "late").status, 200);
    stateChanges = 0;
    const std::string failed = "could not save " + index.string() + ": No space left on device";
    auto saidLines = [&](const std::string& text) {
        std::lock_guard lock(logLock);
        std::size_t count = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
        return count;
    };

    // Only one page is left, which is too little for the index.
    ASSERT_TRUE(disk->fill(page));
    // The completion still succeeds, the file reaches the inbox, and the listing holds the record
    // even though the index save failed.
    HTTPReply done = authed("POST", "/api/files/inbox/" + id + "/complete");
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(body(done)["data"]["id"], id);
    EXPECT_EQ(body(done)["data"]["name"], "late.txt");
    EXPECT_EQ(readFile(folder / "inbox/late.txt"), "late");
    EXPECT_EQ(body(authed("GET", "/api/files"))["data"]["inbox"][0], body(done)["data"]);
    EXPECT_EQ(stateChanges.load(), 1);
    // The index on disk keeps its earlier contents, and the failed save is logged once.
    EXPECT_EQ(readFile(index), before);
    EXPECT_EQ(saidLines(failed), 1u);

    // Filled to the last byte without freeing any first: the host would
    // save the index in between.
    ASSERT_TRUE(disk->fill());
    // Clearing also succeeds and pushes, and again the index on disk is left as it was.
    HTTPReply cleared = authed("DELETE", "/api/files/records");
    ASSERT_EQ(cleared.status, 200) << cleared.body;
    EXPECT_EQ(body(cleared)["data"], Json({{"cleared", true}}));
    EXPECT_EQ(stateChanges.load(), 2) << "the clients hear of it";
    Json files = body(authed("GET", "/api/files"))["data"];
    EXPECT_EQ(files["inbox"], Json::array());
    EXPECT_EQ(files["outbox"], Json::array());
    EXPECT_EQ(readFile(index), before);
    EXPECT_EQ(saidLines(failed), 1u) << "once per reason";

    disk->empty();
    // With room again, the next clearing saves the index, logs that it was saved again, and leaves
    // the outbox and staging folders empty.
    ASSERT_EQ(authed("DELETE", "/api/files/records").status, 200);
    EXPECT_EQ(saidLines("saved " + index.string() + " again"), 1u);
    EXPECT_EQ(JSON::parse(readFile(index)), Json::parse(R"({"inbox":[],"outbox":[]})"));
    EXPECT_TRUE(std::filesystem::is_empty(folder / "transfers/outbox"));
    EXPECT_TRUE(std::filesystem::is_empty(folder / "transfers/staging"));
}

// An upload left unfinished is kept for the tablet, and a start says so.
TEST_F(FileRoutes, AStartSaysHowManyUnfinishedUploadsAreKept) {
    const std::string id = startUpload("half.bin", 10)["id"];
    ASSERT_EQ(chunk(id, 0, "12345").status, 200);
    // The runtime is stopped and destroyed while the upload is half done, with 5 of 10 bytes
    // received.
    runtime->stop();
    runtime.reset();
    {
        std::lock_guard lock(logLock);
        // Clears the log so that only lines from the new runtime's start are checked.
        log.clear();
    }
    // A new runtime on the same data directory finds the staged upload and logs its count and byte
    // total.
    begin(optionsFor(data.path()));
    {
        std::lock_guard lock(logLock);
        EXPECT_THAT(
            log, HasSubstr("[deck] 1 unfinished upload (5 bytes) in " + (data.path() / "transfers/staging").string() +
                           " is kept for the tablet to resume\n"));
    }
    // The upload resumes at offset 5, the count of bytes kept, and completes into the whole
    // ten-byte file.
    EXPECT_EQ(chunk(id, 5, "67890").status, 200);
    EXPECT_EQ(authed("POST", "/api/files/inbox/" + id + "/complete").status, 200);
    EXPECT_EQ(readFile(inbox() / "half.bin"), "1234567890");
}

}  // namespace
}  // namespace veltrane::deck::testing
