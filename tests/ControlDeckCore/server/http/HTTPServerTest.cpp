// The server over real loopback sockets: what a handler receives, what a
// client reads back, and how connections end.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "ControlDeckCore/server/http/HTTPServer.h"
#include "platform/process/Shell.h"
#include "platform/dispatch/DispatchQueue.h"
#include "tests/ControlDeckCore/server/http/FakeConnection.h"
#include "tests/ControlDeckCore/server/http/Frames.h"
#include "tests/ControlDeckCore/server/http/ServerRig.h"
#include "tests/support/Eventually.h"
#include "tests/support/Files.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/TempDirectory.h"

using namespace veltrane;
using namespace veltrane::deck;
using namespace std::chrono_literals;
using veltrane::testing::bytes;
using veltrane::testing::clientFrame;
using veltrane::testing::eventually;
using veltrane::testing::LoopbackSocket;
using veltrane::testing::ServerRig;

namespace {

// Answers every request with what the handler saw, and where it ran.
HTTPResponse echo(const HTTPRequest& request) {
    Json headers = Json::object();
    for (const auto& [k, v] : request.headers) headers[k] = v;
    Json query = Json::object();
    for (const auto& [k, v] : request.query) query[k] = v;
    auto bearer = request.bearer();
    return HTTPResponse::json(200, Json{{"method", request.method},
                                        {"path", request.path},
                                        {"query", query},
                                        {"headers", headers},
                                        {"body", request.body},
                                        {"remoteHost", request.remoteHost},
                                        {"bearer", bearer ? Json(*bearer) : Json()},
                                        {"queue", dispatch::DispatchQueue::currentLabel()}});
}

// Installs echo() and counts its calls.
std::shared_ptr<std::atomic<int>> countingEcho(HTTPServer& server) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    server.handler = [calls](const HTTPRequest& request) {
        ++*calls;
        return echo(request);
    };
    return calls;
}

std::optional<Json> echoed(std::uint16_t port, const std::string& request) {
    auto raw = veltrane::testing::exchange(port, request);
    if (!raw) return std::nullopt;
    auto response = veltrane::testing::parseResponse(*raw);
    if (!response) return std::nullopt;
    return JSON::parse(response->body);
}

using veltrane::testing::kCloseNormal;
using veltrane::testing::kExpected101;
using veltrane::testing::kKey;
using veltrane::testing::kUpgrade;

}  // namespace

TEST(HTTPServer, HandlerReceivesTheRequestAsParsed) {
    ServerRig rig;
    rig.server->handler = echo;
    ASSERT_NE(rig.start(), 0);
    struct Case {
        const char* name;
        std::string request;
        Json expected;  // members the echo must hold
    } cases[] = {
        {"headers", "GET /h HTTP/1.1\r\nContent-Type:  text/plain \t\r\nX-Twice: 1\r\nX-Twice: 2\r\n\r\n",
         {{"headers", {{"content-type", "text/plain"}, {"x-twice", "2"}}},
          {"remoteHost", "127.0.0.1"},
          {"queue", "deck.http.work"}}},
        {"query", "GET /x?k=1&k=2&flag&v=%E2%9C%93&p=a+b&%6B=v&bad=%zz HTTP/1.1\r\n\r\n",
         {{"path", "/x"},
          {"query", {{"k", "2"}, {"flag", ""}, {"v", "\u2713"}, {"p", "a+b"}, {"%6B", "v"}, {"bad", "%zz"}}}}},
        {"trailing slash", "GET /api/state/ HTTP/1.1\r\n\r\n", {{"path", "/api/state"}}},
        {"two slashes", "GET // HTTP/1.1\r\n\r\n", {{"path", "/"}}},
        {"encoded space", "GET /a%20b HTTP/1.1\r\n\r\n", {{"path", "/a b"}}},
        {"question mark only", "GET ? HTTP/1.1\r\n\r\n", {{"path", "/"}, {"query", Json::object()}}},
        {"body with +5", "POST /p HTTP/1.1\r\nContent-Length: +5\r\n\r\n12345", {{"body", "12345"}}},
        {"letters as length", "POST /p HTTP/1.1\r\nContent-Length: abc\r\n\r\nxyz", {{"body", ""}}},
        {"negative length", "POST /p HTTP/1.1\r\nContent-Length: -1\r\n\r\nxyz", {{"body", ""}}},
        {"bearer", "GET /b HTTP/1.1\r\nAuthorization: Bearer  tok \r\n\r\n", {{"bearer", "tok"}}},
        {"session fallback", "GET /b HTTP/1.1\r\nAuthorization: Basic eA==\r\nX-Deck-Session: s1\r\n\r\n",
         {{"bearer", "s1"}}},
        {"no headers, no bearer", "GET /b HTTP/1.1\r\n\r\n", {{"bearer", nullptr}, {"headers", Json::object()}}},
        {"lower-case get is not upgraded",
         "get /ws HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: abc\r\n\r\n",
         {{"method", "get"}, {"path", "/ws"}, {"queue", "deck.http.work"}}},
        {"/ws without upgrade header", "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\n\r\n", {{"path", "/ws"}}},
        {"OPTIONS on the connection's queue", "OPTIONS /anything HTTP/1.1\r\n\r\n",
         {{"method", "OPTIONS"}, {"queue", "deck.http.conn"}}},
        {"health on the connection's queue", "GET /api/health HTTP/1.1\r\n\r\n", {{"queue", "deck.http.conn"}}},
        {"health needs exact GET", "get /api/health HTTP/1.1\r\n\r\n", {{"queue", "deck.http.work"}}},
        {"health needs the exact path", "GET /api/health/ HTTP/1.1\r\n\r\n",
         {{"path", "/api/health"}, {"queue", "deck.http.conn"}}},
    };
    for (const auto& c : cases) {
        auto json = echoed(rig.port, c.request);
        ASSERT_TRUE(json.has_value()) << c.name;
        for (const auto& [key, value] : c.expected.items()) EXPECT_EQ((*json)[key], value) << c.name << ": " << key;
    }
}

TEST(HTTPServer, APlacedHandlerRunsAsItsQueuesWorkAndAnswersTheSameBytes) {
    ServerRig rig;
    rig.server->handler = [](const HTTPRequest& request) {
        return request.path == "/same" ? HTTPResponse::ok(Json{{"same", true}}) : echo(request);
    };
    auto serial = dispatch::SerialQueue::create("deck.runtime");
    rig.server->handlerQueue = [serial](const HTTPRequest& request) -> std::shared_ptr<dispatch::DispatchQueue> {
        if (request.path == "/elsewhere") return nullptr;
        return serial;
    };
    ASSERT_NE(rig.start(), 0);
    const std::pair<std::string, std::string> cases[] = {
        {"/placed", "deck.runtime"}, {"/elsewhere", "deck.http.work"}, {"/api/health", "deck.http.conn"}};
    for (const auto& [path, queue] : cases) {
        auto json = echoed(rig.port, "GET " + path + " HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(json.has_value()) << path;
        EXPECT_EQ((*json)["queue"], queue) << path;
    }
    // Placement changes where the handler runs, never what is written.
    auto placed = veltrane::testing::exchange(rig.port, "GET /same HTTP/1.1\r\n\r\n");
    rig.server->handlerQueue = nullptr;
    serial->sync([] {});  // nothing of the placed request is left on its queue
    auto unplaced = veltrane::testing::exchange(rig.port, "GET /same HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(placed && unplaced);
    EXPECT_EQ(*placed, *unplaced);
}

// Brief work is taken by the connection's own thread when its queue is idle,
// and waits its turn on the queue when it is not; either way it runs as the
// queue's work and writes the same bytes.
TEST(HTTPServer, BriefPlacedWorkRunsWhereTheQueueIsFreeAndAsItsWork) {
    ServerRig rig;
    auto serial = dispatch::SerialQueue::create("deck.runtime");
    std::promise<std::thread::id> queueThread;
    serial->async([&] { queueThread.set_value(std::this_thread::get_id()); });
    const std::thread::id serialThread = queueThread.get_future().get();
    struct Run {
        std::thread::id thread;
        std::string label;
    };
    std::mutex mutex;
    std::vector<Run> runs;
    rig.server->handler = [&](const HTTPRequest&) {
        std::lock_guard lock(mutex);
        runs.push_back({std::this_thread::get_id(), dispatch::DispatchQueue::currentLabel()});
        return HTTPResponse::ok(Json{{"same", true}});
    };
    rig.server->handlerQueue = [serial](const HTTPRequest&) { return HTTPServer::Placement(serial, true); };
    ASSERT_NE(rig.start(), 0);
    const std::string request = "GET /brief HTTP/1.1\r\n\r\n";

    ASSERT_TRUE(eventually([&] { return serial->runIfIdle([] {}); }));  // its thread has gone idle
    auto idle = veltrane::testing::exchange(rig.port, request);

    // Busy: the request waits for the queue and is answered from its thread.
    std::promise<void> release;
    std::promise<void> holding;
    serial->async([&] {
        holding.set_value();
        release.get_future().wait();
    });
    holding.get_future().wait();
    auto busyAnswer = std::async(std::launch::async, [&] { return veltrane::testing::exchange(rig.port, request); });
    EXPECT_EQ(busyAnswer.wait_for(200ms), std::future_status::timeout) << "answered while the queue was busy";
    release.set_value();
    auto busy = busyAnswer.get();

    ASSERT_TRUE(idle && busy);
    EXPECT_EQ(*idle, *busy);
    std::lock_guard lock(mutex);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_NE(runs[0].thread, serialThread);
    EXPECT_EQ(runs[0].label, "deck.runtime");
    EXPECT_EQ(runs[1].thread, serialThread);
    EXPECT_EQ(runs[1].label, "deck.runtime");
}

TEST(HTTPServer, EveryAnswerCarriesLengthCloseAndCrossOriginLines) {
    ServerRig rig;
    rig.server->handler = [](const HTTPRequest& request) {
        int status = std::stoi(request.path.substr(1));
        return HTTPResponse{status, {{"X-Own", "1"}, {"connection", "keep-alive"}}, "body"};
    };
    ASSERT_NE(rig.start(), 0);
    const std::pair<int, const char*> cases[] = {
        {200, "OK"},           {204, "No Content"}, {400, "Bad Request"},     {401, "Unauthorized"},
        {403, "Forbidden"},    {404, "Not Found"},  {409, "Conflict"},        {413, "Payload Too Large"},
        {422, "Unprocessable Entity"},              {500, "Error"},           {206, "Error"},
    };
    const std::map<std::string, std::string> expectedHeaders = {
        {"X-Own", "1"},
        {"Content-Length", "4"},
        {"Connection", "close"},
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Headers", "Authorization, Content-Type, X-Deck-Session"},
        {"Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS"},
    };
    for (const auto& [status, phrase] : cases) {
        auto raw = veltrane::testing::exchange(rig.port, "GET /" + std::to_string(status) + " HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(raw.has_value()) << status;
        auto response = veltrane::testing::parseResponse(*raw);
        ASSERT_TRUE(response.has_value()) << *raw;
        EXPECT_EQ(response->statusLine, "HTTP/1.1 " + std::to_string(status) + " " + phrase);
        EXPECT_EQ(response->headers, expectedHeaders) << status;
        EXPECT_EQ(response->body, "body");
    }
}

TEST(HTTPServer, DefaultHandlerAnswersNotFound) {
    ServerRig rig;
    ASSERT_NE(rig.start(), 0);
    auto response = veltrane::testing::parseResponse(veltrane::testing::exchange(rig.port, "GET /x HTTP/1.1\r\n\r\n").value_or(""));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(response->headers.at("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response->body, "not found");
}

TEST(HTTPServer, OversizedContentLengthIsRefusedFromTheHeadAlone) {
    ServerRig rig;
    auto calls = countingEcho(*rig.server);
    ASSERT_NE(rig.start(), 0);
    auto socket = LoopbackSocket::connect(rig.port);
    // The head only: the answer must not wait for a body that never comes.
    ASSERT_TRUE(socket.sendAll("POST /api/files/inbox HTTP/1.1\r\nContent-Length: 1572865\r\n\r\n"));
    auto raw = socket.readToEnd();
    ASSERT_TRUE(raw.has_value()) << "no answer before the guard ran out";
    auto response = veltrane::testing::parseResponse(*raw);
    ASSERT_TRUE(response.has_value()) << *raw;
    EXPECT_EQ(response->statusLine, "HTTP/1.1 413 Payload Too Large");
    EXPECT_EQ(response->body,
              R"({"error":{"code":"payload_too_large","message":"That file is larger than the 256 MB limit."},"ok":false})");
    EXPECT_EQ(response->headers.at("Connection"), "close");
    EXPECT_EQ(*calls, 0);

    auto atLimit = veltrane::testing::exchange(rig.port, "POST /u HTTP/1.1\r\nContent-Length: 1572864\r\n\r\n" +
                                                std::string(1'572'864, 'b'));
    ASSERT_TRUE(atLimit.has_value());
    EXPECT_EQ(atLimit->rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(*calls, 1);
}

TEST(HTTPServer, IncompleteRequestsAreDroppedWithoutAnAnswer) {
    ServerRig rig;
    auto calls = countingEcho(*rig.server);
    ASSERT_NE(rig.start(), 0);

    auto halfHead = LoopbackSocket::connect(rig.port);
    ASSERT_TRUE(halfHead.sendAll("GET / HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_TRUE(halfHead.silentFor(200ms)) << "a head without its blank line is not answered";
    halfHead.shutdownWrite();
    EXPECT_EQ(halfHead.readToEnd(), std::optional<std::string>("")) << "closed once the client is done";

    // Past 1,605,632 bytes of a body still short of its length the server
    // gives up (a head that long is answered: see below).
    auto flood = LoopbackSocket::connect(rig.port);
    const std::string head =
        "POST /u HTTP/1.1\r\nX-Fill: " + std::string(60'000, 'a') + "\r\nContent-Length: 1572864\r\n\r\n";
    flood.sendAll(head + std::string(HTTPServer::kMaxIncompleteBuffer - head.size() + 1, 'b'));
    EXPECT_EQ(flood.readToEnd(), std::optional<std::string>(""));
    EXPECT_EQ(*calls, 0);
}

namespace {
constexpr std::string_view kMalformedBody =
    R"({"error":{"code":"malformed_payload","message":"The request body is not a valid command."},"ok":false})";
constexpr std::string_view kTooLargeBody =
    R"({"error":{"code":"payload_too_large","message":"That file is larger than the 256 MB limit."},"ok":false})";
constexpr std::string_view kNotImplementedBody =
    R"({"error":{"code":"not_implemented","message":"Send the request body with a Content-Length."},"ok":false})";

// A refusal's answer as a client reads it: the status line and the API's
// error form, then the close.
void expectRefusal(const std::optional<std::string>& raw, std::string_view statusLine, std::string_view body) {
    ASSERT_TRUE(raw.has_value()) << "no answer before the guard";
    auto response = veltrane::testing::parseResponse(*raw);
    ASSERT_TRUE(response.has_value()) << raw->substr(0, 200);
    EXPECT_EQ(response->statusLine, statusLine);
    EXPECT_EQ(response->headers.at("Connection"), "close");
    EXPECT_EQ(response->headers.at("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(response->body, body);
}

// What a client that sends its whole request, then reads, gets.
struct Sent {
    bool whole = false;  // every byte was taken
    std::optional<std::string> answer;
    bool reset = false;  // the read ended in a reset, not the end of the stream
};

// Sends `request` from a thread of its own (a server that refuses it stops
// reading, so a send may wait until the answer is read) while reading the
// answer to its end, then waits for the sending to end.
Sent sendWhileReading(std::uint16_t port, const std::string& request) {
    auto socket = LoopbackSocket::connect(port);
    Sent sent;
    std::thread sender([&socket, &request, &sent] { sent.whole = socket.sendAll(request); });
    sent.answer = socket.readToEnd();
    sender.join();
    sent.reset = socket.wasReset();
    return sent;
}

// The answer to a refused head: 400 in the API's error form, then the close.
void expectRefusedInTheErrorForm(const std::optional<std::string>& raw) {
    expectRefusal(raw, "HTTP/1.1 400 Bad Request", kMalformedBody);
}
}  // namespace

// A head that breaks the line rules, or frames its body ambiguously, is
// answered 400 as soon as its offending bytes are in and the connection
// closed: the client still holds its side open and the deadline is far off,
// so only the server's answer and close end the read. The handler never
// sees it.
TEST(HTTPServer, AMalformedHeadIsAnswered400AtOnceAndClosed) {
    auto options = ServerRig::options();
    options.requestDeadline = std::chrono::hours(1);
    ServerRig rig(options);
    auto calls = countingEcho(*rig.server);
    ASSERT_NE(rig.start(), 0);
    const std::string cases[] = {
        "GET /\xff HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\nX-Name: \xC0\x80",  // head unfinished
        // A line folded onto the one before it, or one that would hide a
        // header from a reader that skips it.
        "GET / HTTP/1.1\r\nX-A: 1\r\n continued\r\n\r\n",
        "GET / HTTP/1.1\r\n\tAuthorization: Bearer x\r\n\r\n",
        "GET / HTTP/1.1\nHost: x\n\n",
        "GET / HTTP/1.1\r\nHost: x\n",
        "GET\r\n\r\n",
        "GET / HTTP/1.1\r\nX-Long: " + std::string(HTTPRequestParser::kMaxLine, 'a'),  // unfinished
        // The last length would have the server wait for 398 bytes more.
        "POST /api/command HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 400\r\n\r\n{}",
        "POST /api/command HTTP/1.1\r\nContent-Length: 2, 400\r\n\r\n{}",
        std::string("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: ") + kKey +
            "\r\nSec-WebSocket-Key: " + kKey + "\r\n\r\n",
    };
    for (const std::string& request : cases) {
        SCOPED_TRACE(request.substr(0, 80));
        auto socket = LoopbackSocket::connect(rig.port);
        ASSERT_TRUE(socket.sendAll(request));
        expectRefusedInTheErrorForm(socket.readToEnd());
    }
    EXPECT_EQ(*calls, 0);
    // The same value twice frames the body as once.
    auto folded = echoed(rig.port, "POST /p HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}");
    ASSERT_TRUE(folded.has_value());
    EXPECT_EQ((*folded)["body"], "{}");
}

// A megabyte of credentials is refused once the line passes its limit, in
// the API's error form, without waiting for the rest of it (which the
// client may still be sending when the answer comes).
TEST(HTTPServer, AnOverLongHeaderIsRefusedInTheErrorFormBeforeItsRest) {
    ServerRig rig;
    auto calls = countingEcho(*rig.server);
    ASSERT_NE(rig.start(), 0);
    for (const char* header : {"Authorization: Bearer ", "X-Deck-Session: "}) {
        SCOPED_TRACE(header);
        auto socket = LoopbackSocket::connect(rig.port);
        const std::string request =
            std::string("GET /api/state HTTP/1.1\r\n") + header + std::string(1 << 20, 'a') + "\r\n\r\n";
        // Fails part-way once the server has closed on what it did not read.
        std::thread sender([&socket, &request] { (void)socket.sendAll(request); });
        auto raw = socket.readToEnd();
        sender.join();
        expectRefusedInTheErrorForm(raw);
    }
    EXPECT_EQ(*calls, 0);
}

// A request that frames its body with Transfer-Encoding is answered at its
// blank line in the API's error form, and no handler sees it (its body would
// read as empty, or as the raw chunks): 501 for a body in chunks, which the
// server does not take, 400 for a framing that cannot be read at all. The
// client still sends its body and holds its side open; it reads the answer
// and the end of the stream, not a reset.
TEST(HTTPServer, ATransferCodingIsAnsweredAtOnceAndNeverHandled) {
    auto options = ServerRig::options();
    options.requestDeadline = std::chrono::hours(1);
    ServerRig rig(options);
    auto calls = countingEcho(*rig.server);
    ASSERT_NE(rig.start(), 0);
    constexpr std::string_view k501 = "HTTP/1.1 501 Error";
    constexpr std::string_view k400 = "HTTP/1.1 400 Bad Request";
    const std::string chunks = "5\r\nhello\r\n0\r\n\r\n";
    const struct {
        const char* name;
        std::string request;
        std::string_view statusLine;
        std::string_view body;
    } cases[] = {
        {"chunked", "POST /api/command HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, k501,
         kNotImplementedBody},
        {"chunked after another coding", "POST /p HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunks, k501,
         kNotImplementedBody},
        {"chunked with a length",
         "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n" + chunks, k400, kMalformedBody},
        {"a length, then chunked",
         "POST /p HTTP/1.1\r\nContent-Length: 15\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, k400, kMalformedBody},
        {"not ending in chunked", "POST /p HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nhello", k400, kMalformedBody},
        {"in HTTP/1.0", "POST /p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, k400, kMalformedBody},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto socket = LoopbackSocket::connect(rig.port);
        ASSERT_TRUE(socket.sendAll(c.request));
        expectRefusal(socket.readToEnd(), c.statusLine, c.body);
        EXPECT_FALSE(socket.wasReset());
    }
    EXPECT_EQ(*calls, 0);
}

// A refused request whose bytes are still on their way (a head over the
// limit, of many lines or of one; a body over the limit or in chunks) is
// answered, and the server then stops sending and reads and drops what
// still comes: the client sends every byte, then reads the answer and the
// end of the stream. Closed at once with those bytes unread, the connection
// was reset, and a client still sending got "connection reset" instead.
TEST(HTTPServer, ARefusedRequestStillArrivingIsReadAndDroppedSoItsAnswerIsRead) {
    ServerRig rig;
    auto calls = countingEcho(*rig.server);
    ASSERT_NE(rig.start(), 0);
    std::string manyLines = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 40; ++i) manyLines += "X-Fill-" + std::to_string(i) + ": " + std::string(60'000, 'a') + "\r\n";
    std::string chunked = "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 16; ++i) chunked += "10000\r\n" + std::string(65'536, 'c') + "\r\n";
    const struct {
        const char* name;
        std::string request;
        std::string_view statusLine;
        std::string_view body;
    } cases[] = {
        {"40 lines of 60 KB", manyLines + "\r\n", "HTTP/1.1 400 Bad Request", kMalformedBody},
        {"one line of 1 MiB", "GET / HTTP/1.1\r\nAuthorization: Bearer " + std::string(1 << 20, 'a') + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request", kMalformedBody},
        {"a body over the limit", "POST /p HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n" + std::string(2'000'000, 'b'),
         "HTTP/1.1 413 Payload Too Large", kTooLargeBody},
        {"a megabyte in chunks", chunked + "0\r\n\r\n", "HTTP/1.1 501 Error", kNotImplementedBody},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Sent sent = sendWhileReading(rig.port, c.request);
        EXPECT_TRUE(sent.whole) << "the server stopped taking the request's bytes";
        expectRefusal(sent.answer, c.statusLine, c.body);
        EXPECT_FALSE(sent.reset);
    }
    EXPECT_EQ(*calls, 0);
}

// What a refused connection still reads is bounded: a peer that holds its
// side open is closed after the linger, one that goes on sending once it
// has sent kLingerBytes more (or the linger ends first).
TEST(HTTPServer, ARefusedConnectionLingersWithinItsBounds) {
    ServerRig rig;
    auto calls = countingEcho(*rig.server);
    ASSERT_NE(rig.start(), 0);

    auto holding = LoopbackSocket::connect(rig.port);
    ASSERT_TRUE(holding.sendAll("GET / HTTP/1.1\r\n\tfolded\r\n\r\n"));
    expectRefusedInTheErrorForm(holding.readToEnd());
    EXPECT_TRUE(veltrane::testing::eventually([&] { return veltrane::testing::connectionsServedOn(rig.port) == 0; }))
        << "the server still holds a connection whose peer never closes";

    auto endless = LoopbackSocket::connect(rig.port);
    ASSERT_TRUE(endless.sendAll("POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = "100000\r\n" + std::string(1 << 20, 'c') + "\r\n";
    constexpr std::size_t kPlenty = std::size_t{64} << 20;
    std::size_t sent = 0;
    while (sent < kPlenty && endless.sendAll(chunk)) sent += chunk.size();
    EXPECT_LT(sent, kPlenty) << "the server went on reading";
    expectRefusal(endless.readToEnd(), "HTTP/1.1 501 Error", kNotImplementedBody);
    EXPECT_TRUE(veltrane::testing::eventually([&] { return veltrane::testing::connectionsServedOn(rig.port) == 0; }));
    EXPECT_EQ(*calls, 0);
}

// When connections run out, a refused connection still lingering makes room
// first: its peer has its answer, while the oldest connection may be a
// tablet whose request is still on its way. The linger is long here and the
// refused peer keeps sending, so only the eviction can end it.
TEST(HTTPServer, AtCapacityALingeringRefusalIsClosedBeforeTheOldestUnfinishedRequest) {
    auto options = ServerRig::options();
    options.maxConnections = 4;
    options.requestDeadline = std::chrono::hours(1);
    options.refusalLinger = std::chrono::hours(1);
    ServerRig rig(options);
    auto calls = countingEcho(*rig.server);
    ASSERT_NE(rig.start(), 0);

    // An unfinished head, sent once the server reads the ones before it (so
    // that arrivals keep this order).
    std::size_t heads = 0;
    auto unfinished = [&](const std::string& path) {
        auto socket = LoopbackSocket::connect(rig.port);
        const std::string head = "GET " + path + " HTTP/1.1\r\nX-Pad: " + std::string(200, 'p');
        EXPECT_TRUE(socket.sendAll(head));
        heads += head.size();
        EXPECT_TRUE(eventually([&] { return rig.server->requestBytesHeld() >= heads; }))
            << path << ": " << rig.server->requestBytesHeld() << " of " << heads;
        return socket;
    };
    auto oldest = unfinished("/oldest");

    auto refused = LoopbackSocket::connect(rig.port);
    const std::string chunk = "400\r\n" + std::string(1024, 'c') + "\r\n";
    ASSERT_TRUE(refused.sendAll("POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk));
    // The answer and the end of the server's sending: it lingers, reading on.
    expectRefusal(refused.readToEnd(), "HTTP/1.1 501 Error", kNotImplementedBody);
    ASSERT_TRUE(refused.sendAll(chunk));

    // The last free slots, then one more than the server holds.
    std::vector<LoopbackSocket> fillers;
    for (const char* path : {"/a", "/b", "/c"}) fillers.push_back(unfinished(path));
    // Closed, the server's side answers the next byte with a reset.
    ASSERT_TRUE(eventually([&] { return !refused.sendAll("c"); })) << "the lingering refusal was not closed";

    ASSERT_TRUE(oldest.sendAll("\r\n\r\n"));
    auto answer = oldest.readToEnd();
    ASSERT_TRUE(answer.has_value());
    EXPECT_NE(answer->find("/oldest"), std::string::npos) << "the oldest was closed: " << answer->substr(0, 80);
    EXPECT_EQ(*calls, 1);
}

// With the bytes of unfinished requests over the budget, the connection that
// has been sending the longest goes first; one that holds nothing stays, and
// so does the newer one, which is answered once its request is whole.
TEST(HTTPServer, OverTheBudgetTheOldestUnfinishedRequestIsDropped) {
    auto options = ServerRig::options();
    options.unauthenticatedBufferBudget = 1'048'576;
    ServerRig rig(options);
    auto calls = countingEcho(*rig.server);
    ASSERT_NE(rig.start(), 0);
    // Buffers grow by half, so each request below holds between what it sent
    // and half as much again (under 1,000,000 bytes): one fits the budget,
    // two unfinished ones do not.
    const std::string head = "POST /u HTTP/1.1\r\nContent-Length: 650000\r\n\r\n";
    const std::string half = head + std::string(600'000, 'b');

    auto silent = LoopbackSocket::connect(rig.port);
    auto oldest = LoopbackSocket::connect(rig.port);
    ASSERT_TRUE(oldest.sendAll(half));
    ASSERT_TRUE(veltrane::testing::eventually([&] { return rig.server->requestBytesHeld() >= half.size(); }))
        << rig.server->requestBytesHeld();
    auto newer = LoopbackSocket::connect(rig.port);
    ASSERT_TRUE(newer.sendAll(half));
    EXPECT_EQ(oldest.readToEnd(), std::optional<std::string>("")) << "dropped unanswered";

    ASSERT_TRUE(newer.sendAll(std::string(50'000, 'c')));
    auto answer = newer.readToEnd();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer->substr(0, 80);

    ASSERT_TRUE(silent.sendAll("GET /still-here HTTP/1.1\r\n\r\n"));
    auto late = silent.readToEnd();
    ASSERT_TRUE(late.has_value());
    EXPECT_NE(late->find("/still-here"), std::string::npos) << late->substr(0, 80);
    EXPECT_EQ(*calls, 2);
    EXPECT_TRUE(veltrane::testing::eventually([&] { return rig.server->requestBytesHeld() == 0; }));
}

TEST(HTTPServer, ARequestMustArriveBeforeItsDeadline) {
    auto options = ServerRig::options();
    options.requestDeadline = 300ms;
    ServerRig rig(options);
    rig.server->handler = echo;
    ASSERT_NE(rig.start(), 0);
    auto slow = LoopbackSocket::connect(rig.port);
    ASSERT_TRUE(slow.sendAll("GET / HTTP/1.1\r\n"));
    EXPECT_EQ(slow.readToEnd(), std::optional<std::string>("")) << "dropped silently after the deadline";
    // A request that completes in time is answered as usual.
    EXPECT_TRUE(echoed(rig.port, "GET /api/health HTTP/1.1\r\n\r\n").has_value());
    // With nothing left to sweep the sweep rests (after at most one of its
    // 150 ms periods); the next connection that stalls starts it again.
    std::this_thread::sleep_for(400ms);
    auto later = LoopbackSocket::connect(rig.port);
    ASSERT_TRUE(later.sendAll("GET / HTTP/1.1\r\n"));
    EXPECT_EQ(later.readToEnd(), std::optional<std::string>("")) << "dropped after the sweep had rested";
}

TEST(HTTPServer, OnlyTheFirstRequestOfAConnectionIsServed) {
    ServerRig rig;
    auto calls = countingEcho(*rig.server);
    ASSERT_NE(rig.start(), 0);
    auto raw = veltrane::testing::exchange(rig.port, "GET /one HTTP/1.1\r\n\r\nGET /two HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(raw.has_value());
    auto response = veltrane::testing::parseResponse(*raw);
    ASSERT_TRUE(response.has_value()) << *raw;
    EXPECT_EQ(JSON::parse(response->body).value_or(Json())["path"], "/one");
    EXPECT_EQ(*calls, 1);
}

TEST(HTTPServer, AThrowingHandlerClosesTheConnectionAndIsLogged) {
    ServerRig rig;
    rig.server->handler = [](const HTTPRequest&) -> HTTPResponse { throw std::runtime_error("boom"); };
    ASSERT_NE(rig.start(), 0);
    EXPECT_EQ(veltrane::testing::exchange(rig.port, "GET /x HTTP/1.1\r\n\r\n"), std::optional<std::string>(""));
    auto lines = ServerRig::log().all();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[deck] request handler failed: boom"), lines.end());
}

TEST(HTTPServer, OptionsAndHealthAreAnsweredWhileEveryWorkThreadIsBlocked) {
    auto options = ServerRig::options();
    options.workThreads = 2;
    ServerRig rig(options);
    std::mutex mutex;
    std::condition_variable changed;
    int blocked = 0;
    bool release = false;
    rig.server->handler = [&](const HTTPRequest& request) {
        if (request.path == "/block") {
            std::unique_lock lock(mutex);
            ++blocked;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
        }
        return echo(request);
    };
    ASSERT_NE(rig.start(), 0);
    std::vector<LoopbackSocket> waiting;
    for (int i = 0; i < 3; ++i) {  // two fill the work threads, one waits behind them
        waiting.push_back(LoopbackSocket::connect(rig.port));
        ASSERT_TRUE(waiting.back().sendAll("POST /block HTTP/1.1\r\n\r\n"));
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return blocked == 2; }));
    }
    auto options1 = echoed(rig.port, "OPTIONS /api/command HTTP/1.1\r\n\r\n");
    auto health = echoed(rig.port, "GET /api/health HTTP/1.1\r\n\r\n");
    {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    ASSERT_TRUE(options1.has_value());
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ((*options1)["queue"], "deck.http.conn");
    EXPECT_EQ((*health)["queue"], "deck.http.conn");
    for (auto& socket : waiting) {
        auto raw = socket.readToEnd();
        ASSERT_TRUE(raw.has_value());
        EXPECT_EQ(raw->rfind("HTTP/1.1 200 OK", 0), 0u);
    }
}

TEST(HTTPServer, BindingAPortInUseReportsAddressInUse) {
    ServerRig first;
    ASSERT_NE(first.start(), 0);
    ServerRig second;
    EXPECT_EQ(second.start(first.port), 0) << "onReady(0) on failure";
    EXPECT_TRUE(second.server->bindFailed());
    EXPECT_EQ(second.server->bindError(), std::optional<std::string>("address in use"));
    EXPECT_EQ(second.server->port(), 0);
    // The first server is untouched, and the second can bind elsewhere.
    auto answer = veltrane::testing::exchange(first.port, "GET /api/health HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->rfind("HTTP/1.1 404 Not Found", 0), 0u);
    EXPECT_NE(second.start(), 0);
    EXPECT_FALSE(second.server->bindFailed());
    EXPECT_EQ(second.server->bindError(), std::nullopt);
}

TEST(HTTPServer, StopReleasesThePortAndRestartServes) {
    ServerRig rig;
    rig.server->handler = echo;
    ASSERT_NE(rig.start(), 0);
    const auto port = rig.port;
    rig.server->stop();
    EXPECT_FALSE(LoopbackSocket::tryConnect(port).valid()) << "nothing listens after stop()";
    ASSERT_EQ(rig.start(port), port);
    EXPECT_TRUE(echoed(port, "GET /again HTTP/1.1\r\n\r\n").has_value());
}

// --- WebSocket upgrade -----------------------------------------------------

namespace {
// A server whose WebSockets the runtime-like table takes.
class HTTPServerWebSocket : public ::testing::Test {
protected:
    void SetUp() override {
        clients.install(*rig.server);
        ASSERT_NE(rig.start(), 0);
    }
    ServerRig rig;
    veltrane::testing::RuntimeClients clients;
};

LoopbackSocket upgraded(std::uint16_t port, const std::string& extra = {}) {
    auto socket = LoopbackSocket::connect(port);
    socket.sendAll(kUpgrade + extra);
    auto head = socket.readHead();
    EXPECT_EQ(head, std::optional<std::string>(kExpected101));
    return socket;
}
}  // namespace

TEST_F(HTTPServerWebSocket, UpgradeAnswersExactlyAndEchoes) {
    // A frame sent right behind the handshake is not lost.
    auto socket = upgraded(rig.port, clientFrame(1, "early"));
    EXPECT_EQ(socket.readExactly(7), std::optional<std::string>(bytes({0x81, 0x05}) + "early"));
    socket.sendAll(clientFrame(1, "hello"));
    EXPECT_EQ(socket.readExactly(7), std::optional<std::string>(bytes({0x81, 0x05}) + "hello"));
    ASSERT_TRUE(eventually([&] { return rig.server->clientCount() == 1; }));
}

TEST_F(HTTPServerWebSocket, UpgradeHeaderInAnyLetterCase) {
    auto socket = LoopbackSocket::connect(rig.port);
    socket.sendAll(std::string("GET /ws HTTP/1.1\r\nupgrade: WebSocket\r\nsec-websocket-key: ") + kKey + "\r\n\r\n");
    EXPECT_EQ(socket.readHead(), std::optional<std::string>(kExpected101));
}

TEST(HTTPServerWebSocketUpgrade, MissingKeyIsRefusedWith400) {
    // Made before the server, so it outlives the handler that counts into it.
    std::atomic<int> upgrades{0};
    ServerRig rig;
    rig.server->wsHandler = [&](const HTTPRequest&, std::shared_ptr<WebSocket>) { ++upgrades; };
    ASSERT_NE(rig.start(), 0);
    auto raw = veltrane::testing::exchange(rig.port, "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n");
    ASSERT_TRUE(raw.has_value());
    auto response = veltrane::testing::parseResponse(*raw);
    ASSERT_TRUE(response.has_value()) << *raw;
    EXPECT_EQ(response->statusLine, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(response->body, "missing websocket key");
    EXPECT_EQ(response->headers.at("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response->headers.at("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(response->headers.at("Connection"), "close");
    EXPECT_EQ(upgrades, 0);
}

TEST(HTTPServerWebSocketUpgrade, AKeyThatIsNotA16ByteNonceIsRefusedWith400) {
    // Made before the server: the upgrade at the end reaches the handler after
    // the 101 has gone out, possibly after the test body has returned.
    std::atomic<int> upgrades{0};
    ServerRig rig;
    rig.server->wsHandler = [&](const HTTPRequest&, std::shared_ptr<WebSocket>) { ++upgrades; };
    ASSERT_NE(rig.start(), 0);
    const std::pair<const char*, std::string> cases[] = {
        {"short", "abc"},
        {"empty", ""},
        // Longer lines are refused as a malformed head before a key is read.
        {"60 KB", std::string(60 * 1024, 'A')},
        {"pad missing", "dGhlIHNhbXBsZSBub25jZQ"},
        {"24 characters of 18 bytes", "AAAAAAAAAAAAAAAAAAAAAAAA"},
        {"not the Base64 alphabet", "dGhlIHNhbXBsZSBub25jZ!=="},
        {"URL-safe alphabet", "dGhlIHNhbXBsZSBub25jZ-=="},
        {"pad bits set", "dGhlIHNhbXBsZSBub25jZR=="},
        {"two keys' worth", std::string(kKey) + kKey},
    };
    for (const auto& [name, key] : cases) {
        auto raw = veltrane::testing::exchange(
            rig.port, "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: " + key + "\r\n\r\n");
        ASSERT_TRUE(raw.has_value()) << name;
        auto response = veltrane::testing::parseResponse(*raw);
        ASSERT_TRUE(response.has_value()) << name << ": " << raw->substr(0, 200);
        EXPECT_EQ(response->statusLine, "HTTP/1.1 400 Bad Request") << name;
        EXPECT_EQ(response->body, "invalid websocket key") << name;
    }
    EXPECT_EQ(upgrades, 0);
    // The RFC's own example key still upgrades.
    auto socket = LoopbackSocket::connect(rig.port);
    socket.sendAll(kUpgrade);
    EXPECT_EQ(socket.readHead(), std::optional<std::string>(kExpected101));
    EXPECT_TRUE(eventually([&] { return upgrades == 1; }));
}

TEST_F(HTTPServerWebSocket, AnUnmaskedFrameGetsCloseWith1002ThenEndOfStream) {
    auto socket = upgraded(rig.port);
    socket.sendAll(clientFrame(1, "hi", /*masked=*/false));
    EXPECT_EQ(socket.readToEnd(), std::optional<std::string>(bytes({0x88, 0x02, 0x03, 0xEA})));
    ASSERT_TRUE(eventually([&] { return rig.server->clientCount() == 0 && clients.size() == 0; }));
    EXPECT_EQ(clients.closed(), 1);
}

TEST_F(HTTPServerWebSocket, RuntimeAndServerCloseCallbacksBothRunOnPeerEndOfStream) {
    {
        auto socket = upgraded(rig.port);
        ASSERT_TRUE(eventually([&] { return rig.server->clientCount() == 1 && clients.size() == 1; }));
    }  // the client just drops the connection
    ASSERT_TRUE(eventually([&] { return rig.server->clientCount() == 0 && clients.size() == 0; }));
    EXPECT_EQ(clients.closed(), 1);
}

TEST_F(HTTPServerWebSocket, StopClosesEverySocketWith1000) {
    std::vector<LoopbackSocket> sockets;
    for (int i = 0; i < 3; ++i) sockets.push_back(upgraded(rig.port));
    ASSERT_TRUE(eventually([&] { return rig.server->clientCount() == 3; }));
    rig.server->stop();
    EXPECT_EQ(rig.server->clientCount(), 0u);
    for (auto& socket : sockets) EXPECT_EQ(socket.readToEnd(), std::optional<std::string>(kCloseNormal));
    ASSERT_TRUE(eventually([&] { return clients.size() == 0; }));
}

// A request whose first read is not whole moves to another network loop:
// it is still answered, and a WebSocket made from it still echoes, is told
// of the server's stop and closes.
TEST_F(HTTPServerWebSocket, RequestsThatArriveInPiecesAreServedWhereTheyMoved) {
    countingEcho(*rig.server);
    for (const std::string& request : {std::string("GET /slow?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"), kUpgrade}) {
        auto socket = LoopbackSocket::connect(rig.port);
        const std::size_t cut = request.size() / 2;
        ASSERT_TRUE(socket.sendAll(request.substr(0, cut)));
        // The first part is held: the connection has left its accepting loop.
        ASSERT_TRUE(eventually([&] { return rig.server->requestBytesHeld() > 0; }));
        ASSERT_TRUE(socket.sendAll(request.substr(cut)));
        if (request != kUpgrade) {
            auto answer = socket.readToEnd();
            ASSERT_TRUE(answer.has_value());
            auto response = veltrane::testing::parseResponse(*answer);
            ASSERT_TRUE(response.has_value());
            auto body = JSON::parse(response->body);
            ASSERT_TRUE(body.has_value()) << response->body;
            EXPECT_EQ(body->value("path", ""), "/slow");
            continue;
        }
        EXPECT_EQ(socket.readHead(), std::optional<std::string>(kExpected101));
        socket.sendAll(clientFrame(1, "hello"));
        EXPECT_EQ(socket.readExactly(7), std::optional<std::string>(bytes({0x81, 0x05}) + "hello"));
        ASSERT_TRUE(eventually([&] { return rig.server->clientCount() == 1; }));
        rig.server->stop();
        EXPECT_EQ(socket.readToEnd(), std::optional<std::string>(kCloseNormal));
    }
    EXPECT_TRUE(eventually([&] { return rig.server->requestBytesHeld() == 0; }));
}

TEST(HTTPServerWebSocketUpgrade, StopClosesSocketsThatOnlyTheServerHolds) {
    std::atomic<int> upgrades{0};
    ServerRig rig;
    rig.server->wsHandler = [&](const HTTPRequest&, std::shared_ptr<WebSocket>) { ++upgrades; };
    ASSERT_NE(rig.start(), 0);
    std::vector<LoopbackSocket> sockets;
    for (int i = 0; i < 3; ++i) sockets.push_back(upgraded(rig.port));
    ASSERT_TRUE(eventually([&] { return rig.server->clientCount() == 3; }));
    rig.server->stop();
    for (auto& socket : sockets) EXPECT_EQ(socket.readToEnd(), std::optional<std::string>(kCloseNormal));
    EXPECT_EQ(upgrades, 3);
}

TEST(HTTPServerWebSocketQueue, AClientThatStopsReadingIsClosedAndOthersCarryOn) {
    ServerRig rig;
    struct Named {
        std::mutex mutex;
        std::map<std::string, std::shared_ptr<WebSocket>> sockets;
        std::map<std::string, int> closes;
    };
    auto named = std::make_shared<Named>();
    rig.server->wsHandler = [named](const HTTPRequest& request, std::shared_ptr<WebSocket> socket) {
        const std::string name = request.query.at("name");
        std::weak_ptr<WebSocket> weak = socket;
        socket->onText = [weak](const std::string& text) {
            if (auto s = weak.lock()) s->send(text);
        };
        socket->onClose = [weakNamed = std::weak_ptr<Named>(named), name] {
            auto named = weakNamed.lock();
            if (!named) return;
            std::lock_guard lock(named->mutex);
            ++named->closes[name];
        };
        std::lock_guard lock(named->mutex);
        named->sockets[name] = socket;
    };
    ASSERT_NE(rig.start(), 0);
    auto connect = [&](const std::string& name) {
        auto socket = LoopbackSocket::connect(rig.port);
        std::string request = kUpgrade;
        request.replace(request.find("/ws"), 3, "/ws?name=" + name);
        socket.sendAll(request);
        EXPECT_EQ(socket.readHead(), std::optional<std::string>(kExpected101));
        return socket;
    };
    auto reader = connect("reader");
    auto sleeper = connect("sleeper");  // never reads
    std::shared_ptr<WebSocket> toReader, toSleeper;
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(named->mutex);
        return named->sockets.size() == 2;
    }));
    {
        std::lock_guard lock(named->mutex);
        toReader = named->sockets["reader"];
        toSleeper = named->sockets["sleeper"];
    }
    // 48 MiB is far beyond the kernel's buffers and the 8 MiB limit.
    const std::string chunk(64 * 1024, 's');
    for (int i = 0; i < 768 && !toSleeper->closed(); ++i) toSleeper->send(chunk);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(named->mutex);
        return named->closes["sleeper"] == 1;
    })) << "the socket of a client that reads nothing must close";

    // The other client is not affected: 4 MiB (under the limit) and an echo.
    const std::string block(64 * 1024, 'r');
    for (int i = 0; i < 64; ++i) toReader->send(block);
    const std::string frame = WebSocket::encode(WebSocket::kText, block);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(reader.readExactly(frame.size()), std::optional<std::string>(frame)) << i;
    reader.sendAll(clientFrame(1, "still here"));
    EXPECT_EQ(reader.readExactly(12), std::optional<std::string>(bytes({0x81, 0x0A}) + "still here"));
    std::lock_guard lock(named->mutex);
    EXPECT_EQ(named->closes["reader"], 0);
    EXPECT_FALSE(toReader->closed());
}

TEST_F(HTTPServerWebSocket, InteropWithPythonWebsockets) {
    auto result = process::Shell::run("/usr/bin/python3",
                                      {std::string(VELTRANE_SOURCE_DIR) + "/tools/ws_interop_client.py",
                                       "ws://127.0.0.1:" + std::to_string(rig.port) + "/ws"},
                                      60);
    EXPECT_EQ(result.status, 0) << result.stdout << result.stderr;
    EXPECT_EQ(result.stdout, "echo:ok\npong:xy\nclose:1000\n") << result.stderr;
    ASSERT_TRUE(eventually([&] { return rig.server->clientCount() == 0 && clients.size() == 0; }));
}

// Raw frames from a client that python3-websockets frames and parses: each
// violation gets its close code and the TCP connection ends; valid
// fragments, pings and closes still work.
TEST_F(HTTPServerWebSocket, RawFramesFromAnIndependentClient) {
    auto close = [](int code, std::string reason = {}) {
        return clientFrame(8, bytes({code >> 8, code & 0xFF}) + reason);
    };
    auto hex = [](const std::string& data) {
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (unsigned char c : data) (out += digits[c >> 4]) += digits[c & 0xF];
        return out;
    };
    const std::string ping125(125, 'p');
    const struct {
        const char* name;
        std::string bytes;
        std::string seen;
    } cases[] = {
        // Valid traffic.
        {"fragmented text with a ping between",
         clientFrame(1, "he", true, false) + clientFrame(9, "mid") + clientFrame(0, "l", true, false) +
             clientFrame(0, "lo") + close(1000),
         "pong " + hex("mid") + "\ntext hello\nclose 1000\nended\n"},
        {"a character split across fragments",
         clientFrame(1, "\xE2\x9C", true, false) + clientFrame(0, "\x93") + close(1000),
         "text \u2713\nclose 1000\nended\n"},
        {"ping of 125 bytes", clientFrame(9, ping125) + close(1000), "pong " + hex(ping125) + "\nclose 1000\nended\n"},
        {"empty ping", clientFrame(9, "") + clientFrame(8, ""), "pong \nclose 1000\nended\n"},
        {"close 1001 echoed", close(1001, "going away"), "close 1001\nended\n"},
        {"close 4001 with a reason echoed", close(4001, "bye \xE2\x9C\x93"), "close 4001\nended\n"},
        {"server close", clientFrame(1, "bye"), "close 4001\nended\n"},
        // Violations: nothing is answered after them.
        {"ping without the final bit", clientFrame(9, "p", true, false) + clientFrame(1, "x"), "close 1002\nended\n"},
        {"ping of 126 bytes", clientFrame(9, std::string(126, 'p')), "close 1002\nended\n"},
        {"ping of 900 KB", clientFrame(9, std::string(900'000, 'p')), "close 1002\nended\n"},
        {"close of 126 bytes", clientFrame(8, bytes({0x03, 0xE8}) + std::string(124, 'r')), "close 1002\nended\n"},
        {"RSV1", bytes({0xC1}) + clientFrame(1, "x").substr(1), "close 1002\nended\n"},
        {"RSV3", bytes({0x91}) + clientFrame(1, "x").substr(1), "close 1002\nended\n"},
        {"opcode 3", clientFrame(3, "x"), "close 1002\nended\n"},
        {"opcode 0xB", clientFrame(0xB, "x"), "close 1002\nended\n"},
        {"unmasked", clientFrame(1, "x", false), "close 1002\nended\n"},
        {"continuation with nothing open", clientFrame(0, "x"), "close 1002\nended\n"},
        {"new text inside a fragmented one", clientFrame(1, "a", true, false) + clientFrame(1, "b"),
         "close 1002\nended\n"},
        {"invalid UTF-8", clientFrame(1, "ok") + clientFrame(1, "\xC3\x28") + clientFrame(1, "x"),
         "text ok\nclose 1007\nended\n"},
        {"invalid UTF-8 across fragments", clientFrame(1, "\xE2", true, false) + clientFrame(0, "("),
         "close 1007\nended\n"},
        {"close reason not UTF-8", close(1000, "\xFF"), "close 1007\nended\n"},
        {"close with one byte", clientFrame(8, "\x03"), "close 1002\nended\n"},
        {"close code 999", close(999), "close 1002\nended\n"},
        {"close code 1005", close(1005), "close 1002\nended\n"},
        {"close code 1015", close(1015), "close 1002\nended\n"},
        {"close code 2999", close(2999), "close 1002\nended\n"},
        {"frame over the limit", clientFrame(2, std::string(WebSocket::kMaxClientPayload + 1, 'b')),
         "close 1009\nended\n"},
        {"message over the limit",
         clientFrame(2, std::string(WebSocket::kMaxClientPayload, 'b'), true, false) + clientFrame(0, "b"),
         "close 1009\nended\n"},
    };
    veltrane::testing::TempDirectory folder;
    const std::string url = "ws://127.0.0.1:" + std::to_string(rig.port) + "/ws";
    for (const auto& c : cases) {
        const auto file = folder.path() / "frames";
        veltrane::testing::writeFile(file, c.bytes);
        auto result = process::Shell::run(
            "/usr/bin/python3", {std::string(VELTRANE_SOURCE_DIR) + "/tools/ws_frame_probe.py", url, file.string()},
            60);
        EXPECT_EQ(result.stdout, c.seen) << c.name << "\n" << result.stderr;
        EXPECT_EQ(result.status, 0) << c.name;
    }
    ASSERT_TRUE(eventually([&] { return rig.server->clientCount() == 0 && clients.size() == 0; }));
    EXPECT_EQ(clients.closed(), static_cast<int>(std::size(cases)));
}
