// POST /api/veltrane/mirroring: starting the sender, its error, and tickets.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>

#include "platform/crypto/Crypto.h"
#include "platform/dispatch/MainQueue.h"
#include "tests/ControlDeckCore/runtime/RuntimeFixture.h"

namespace veltrane::deck::testing {
namespace {

// Each test starts the runtime, counts every mirroring request it passes to the application, and
// pairs the fixture's tablet so `ask` can send that tablet's session.
class MirroringRouteTest : public RuntimeFixture {
protected:
    void SetUp() override {
        startRuntime();
        // The tests drain the main queue before they read this count, so a request already posted
        // there is counted before the check.
        runtime->setOnMirroringRequest([this] { ++requests; });
        pair();
    }

    HTTPReply ask() { return authed("POST", "/api/veltrane/mirroring"); }

    // Reads the grants file straight from disk. A missing or unparsable file gives an empty Json
    // instead of an error.
    Json grants() const {
        std::ifstream in(data.path() / "Connection" / "stream-grants.json");
        return JSON::parse(std::string(std::istreambuf_iterator<char>(in), {})).value_or(Json());
    }

    std::atomic<int> requests{0};
};

TEST_F(MirroringRouteTest, NotReadyAnswersStartingAndAsksTheApplicationOnce) {
    // Port 5901, not ready and no error: the route answers "starting" without a port or ticket,
    // and asks the application to start the sender.
    runtime->setMirroringState(5901, false, std::nullopt);
    HTTPReply reply = ask();
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, R"({"data":{"status":"starting"},"ok":true})");
    auto& main = dispatch::MainQueue::shared();
    // The request to the application is posted rather than made inline, so the test pumps the main
    // queue for up to ten seconds until it arrives. Draining afterwards shows that no second
    // request follows.
    ASSERT_TRUE(main.runUntil([&] { return requests.load() > 0; }, dispatch::seconds(10)));
    main.drain();
    EXPECT_EQ(requests.load(), 1);
    // A sender that is not ready hands out no ticket, so the tickets list stays empty.
    EXPECT_EQ(grants()["tickets"], Json::array());
}

TEST_F(MirroringRouteTest, ReportedErrorAnswers422WithItsText) {
    // Ready but with an error: the error wins. Its text becomes the 422 message under the
    // invalid_state code.
    runtime->setMirroringState(5901, true, "Screen Recording permission is missing.");
    HTTPReply reply = ask();
    EXPECT_EQ(reply.status, 422);
    EXPECT_EQ(reply.body,
              R"({"error":{"code":"invalid_state","message":"Screen Recording permission is missing."},"ok":false})");
    dispatch::MainQueue::shared().drain();
    // No start request is made while the sender reports an error.
    EXPECT_EQ(requests.load(), 0);
}

TEST_F(MirroringRouteTest, ReadyHandsOutATicketRecordedInTheGrantsFile) {
    runtime->setMirroringState(5901, true, std::nullopt);
    HTTPReply reply = ask();
    ASSERT_EQ(reply.status, 200) << reply.body;
    Json data = body(reply)["data"];
    EXPECT_EQ(data["status"], "ready");
    EXPECT_EQ(data["port"], 5901);
    const std::string ticket = data["ticket"];
    // The ticket must be exactly six decimal digits. The size check then limits the data to
    // status, port and ticket.
    EXPECT_TRUE(std::regex_match(ticket, std::regex("[0-9]{6}"))) << ticket;
    EXPECT_EQ(data.size(), 3u);

    Json file = grants();
    EXPECT_EQ(file["devices"], Json::array({tablet.deviceId}));
    ASSERT_EQ(file["tickets"].size(), 1u);
    // The file stores the ticket as its SHA-256 hex, tied to the asking device and to the loopback
    // address the test connects from.
    EXPECT_EQ(file["tickets"][0]["hash"], crypto::sha256Hex(ticket));
    EXPECT_EQ(file["tickets"][0]["deviceId"], tablet.deviceId);
    EXPECT_EQ(file["tickets"][0]["remoteHost"], "127.0.0.1");

    // A second request replaces the device's ticket.
    const std::string second = body(ask())["data"]["ticket"];
    file = grants();
    ASSERT_EQ(file["tickets"].size(), 1u);
    EXPECT_EQ(file["tickets"][0]["hash"], crypto::sha256Hex(second));
    dispatch::MainQueue::shared().drain();
    // A ready sender needs no start request, even after two asks.
    EXPECT_EQ(requests.load(), 0);
}

// The data folder is moved away and another folder is put at its name
// (another user's, when the test may give it away): the grants go into the
// folder checked at the start, never into the one at its name now.
TEST_F(MirroringRouteTest, GrantsAreWrittenIntoTheCheckedFolderAfterItsNameIsReplanted) {
    runtime->setMirroringState(5901, true, std::nullopt);
    TemporaryDirectory aside;
    const std::filesystem::path moved = aside.path() / "deck";
    // The runtime checked its data folder at start. Renaming that folder and creating an empty one
    // at its old path shows whether the grants follow the folder or the path.
    std::filesystem::rename(data.path(), moved);
    std::filesystem::create_directory(data.path());
    // Only root can chown. As root, the new folder is given to uid and gid 65534 so that it
    // belongs to another user.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(data.path().c_str(), 65534, 65534), 0);
    }

    HTTPReply reply = ask();
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::ifstream in(moved / "Connection" / "stream-grants.json");
    const Json file = JSON::parse(std::string(std::istreambuf_iterator<char>(in), {})).value_or(Json());
    ASSERT_EQ(file["tickets"].size(), 1u) << file;
    EXPECT_EQ(file["tickets"][0]["hash"], crypto::sha256Hex(body(reply)["data"]["ticket"].get<std::string>()));
    // The folder now at the old path stays empty, so nothing was written to it by path.
    EXPECT_TRUE(std::filesystem::is_empty(data.path())) << "written into the folder put at its name";
    dispatch::MainQueue::shared().drain();
}

TEST_F(MirroringRouteTest, NeedsASession) {
    // `request` sends no bearer header, unlike `ask`, so the route refuses with 401 and never asks
    // the application.
    EXPECT_EQ(request("POST", "/api/veltrane/mirroring").status, 401);
    dispatch::MainQueue::shared().drain();
    EXPECT_EQ(requests.load(), 0);
}

}  // namespace
}  // namespace veltrane::deck::testing
