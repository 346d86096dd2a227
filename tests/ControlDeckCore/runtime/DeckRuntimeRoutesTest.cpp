/*
 * Drives the runtime's route table with real loopback HTTP requests and checks status codes, error
 * codes, headers, envelope shape and the lines it logs. RouteTable adds a start that captures
 * every logged line under a mutex, because the runtime logs from its own threads while the test
 * reads. Some tests go beneath HTTP: requestQueue reports where a request would run and whether it
 * counts as brief, and requestHandler is called directly after the runtime is gone. Most tests
 * start the runtime first and pair a tablet only when a session is needed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ControlDeckCore/adapters/FakeClipboard.h"
#include "ControlDeckCore/adapters/FakeNetworkSampler.h"
#include "tests/ControlDeckCore/runtime/RuntimeFixture.h"
#include "tests/support/LoopbackSocket.h"

namespace veltrane::deck::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class RouteTable : public RuntimeFixture {
protected:
    // Starts the runtime with every line it logs kept in `logged`.
    void startRuntimeLogging() {
        // Created and started by hand instead of through startRuntime, so the log callback is set
        // before start and no line logged from start onwards is missed.
        runtime = DeckRuntime::create(optionsFor(data.path()), adapters);
        runtime->setOnLog([this](const std::string& line) {
            std::lock_guard lock(logMutex);
            logged.push_back(line);
        });
        runtime->start();
    }

    // Guards `logged`: the callback appends from the runtime's threads while tests clear and read
    // it.
    std::mutex logMutex;
    std::vector<std::string> logged;
};

// One request and its expected answer. `withSession` adds the paired tablet's bearer header, and
// `body` is sent as given.
struct RouteCase {
    const char* name;
    const char* method;
    const char* target;
    bool withSession;
    const char* body;
    int status;
    const char* code;  // the error code, or "" for a success or non-JSON answer
};

// Access rules and fall-through of the route table, over real HTTP.
TEST_F(RouteTable, AnswersEachRowWithItsAccessRule) {
    // Pairing gives `tablet.session`, which the rows with withSession use.
    startRuntime();
    pair();
    // The rows pin down distinctions that are easy to break. A non-JSON body gives 422
    // invalid_state on session, rename, settings and actions, but 400 malformed_payload on approve
    // and command. Begin and the QR image refuse even with a session. DELETE /api/state is
    // not_found before any session check. A lower-case "get" matches no route. An unknown GET
    // under /api falls through to the static files, so its 404 carries no JSON error code.
    const RouteCase cases[] = {
        {"options any path", "OPTIONS", "/anything/at/all", false, "", 204, ""},
        {"health needs no session", "GET", "/api/health", false, "", 200, ""},
        {"pairing info is open", "GET", "/api/pairing/info", false, "", 200, ""},
        {"begin always 401", "POST", "/api/pairing/begin", false, "", 401, "unpaired"},
        {"begin 401 with a session", "POST", "/api/pairing/begin", true, "{}", 401, "unpaired"},
        {"qr always 404", "GET", "/api/pairing/qr.png", false, "", 404, "not_found"},
        {"qr 404 with a session", "GET", "/api/pairing/qr.png", true, "", 404, "not_found"},
        {"wait without request id", "GET", "/api/pairing/wait", false, "", 404, "not_found"},
        {"wait with unknown id", "GET", "/api/pairing/wait?requestId=nope", false, "", 404, "not_found"},
        {"approve needs a session", "POST", "/api/pairing/approve", false, "{\"id\":\"x\"}", 401, "unpaired"},
        {"approve non-JSON is 400", "POST", "/api/pairing/approve", true, "nope", 400, "malformed_payload"},
        {"approve without id", "POST", "/api/pairing/approve", true, "{}", 400, "malformed_payload"},
        {"approve unknown id", "POST", "/api/pairing/approve", true, "{\"id\":\"x\"}", 404, "not_found"},
        {"deny unknown id", "POST", "/api/pairing/deny", true, "{\"id\":\"x\"}", 404, "not_found"},
        {"session array body", "POST", "/api/session", false, "[]", 400, "malformed_payload"},
        {"session missing token", "POST", "/api/session", false, "{\"deviceId\":\"x\"}", 400, "malformed_payload"},
        {"session unknown device", "POST", "/api/session", false, "{\"deviceId\":\"x\",\"deviceToken\":\"y\"}", 401,
         "unpaired"},
        {"session non-JSON is 422", "POST", "/api/session", false, "nope", 422, "invalid_state"},
        {"state without bearer", "GET", "/api/state", false, "", 401, "unpaired"},
        {"state with bearer", "GET", "/api/state", true, "", 200, ""},
        {"delete state never checks session", "DELETE", "/api/state", false, "", 404, "not_found"},
        {"delete state with session", "DELETE", "/api/state", true, "", 404, "not_found"},
        {"command needs a session", "POST", "/api/command", false, "{}", 401, "unpaired"},
        {"command non-JSON is 400", "POST", "/api/command", true, "nope", 400, "malformed_payload"},
        {"command array is 400", "POST", "/api/command", true, "[]", 400, "malformed_payload"},
        {"layout needs a session", "GET", "/api/layout", false, "", 401, "unpaired"},
        {"apps needs a session", "GET", "/api/apps", false, "", 401, "unpaired"},
        {"settings needs a session", "GET", "/api/settings", false, "", 401, "unpaired"},
        {"devices needs a session", "GET", "/api/devices", false, "", 401, "unpaired"},
        {"actions needs a session", "GET", "/api/actions", false, "", 401, "unpaired"},
        {"files needs a session", "GET", "/api/files", false, "", 401, "unpaired"},
        {"mirroring needs a session", "POST", "/api/veltrane/mirroring", false, "", 401, "unpaired"},
        {"icon needs a session", "GET", "/api/apps/com.apple.Safari/icon", false, "", 401, "unpaired"},
        {"icon of empty id", "GET", "/api/apps/icon", true, "", 404, "not_found"},
        {"icon the fake has none", "GET", "/api/apps/com.apple.Safari/icon", true, "", 404, "not_found"},
        {"screenshot needs a session", "GET", "/api/screenshots/x", false, "", 401, "unpaired"},
        {"screenshot not a uuid", "GET", "/api/screenshots/not-a-uuid", true, "", 404, "not_found"},
        {"rename needs a session", "PATCH", "/api/devices/x", false, "{}", 401, "unpaired"},
        {"rename unknown device", "PATCH", "/api/devices/x", true, "{\"name\":\"n\"}", 404, "not_found"},
        {"rename non-JSON is 422", "PATCH", "/api/devices/x", true, "nope", 422, "invalid_state"},
        {"rename array is 400", "PATCH", "/api/devices/x", true, "[]", 400, "malformed_payload"},
        {"revoke needs a session", "DELETE", "/api/devices/x", false, "", 401, "unpaired"},
        {"settings put array", "PUT", "/api/settings", true, "[]", 400, "malformed_payload"},
        {"settings put non-JSON", "PUT", "/api/settings", true, "nope", 422, "invalid_state"},
        {"actions put non-JSON", "PUT", "/api/actions", true, "nope", 422, "invalid_state"},
        {"actions put text", "PUT", "/api/actions", true, "\"x\"", 400, "malformed_payload"},
        {"layout put array", "PUT", "/api/layout", true, "[]", 400, "malformed_payload"},
        {"post to unknown api path", "POST", "/api/nothing", true, "", 404, "not_found"},
        {"put to unknown path", "PUT", "/elsewhere", false, "", 404, "not_found"},
        {"lower-case method matches nothing", "get", "/api/state", true, "", 404, "not_found"},
        {"get of unknown api path goes to static", "GET", "/api/nothing", false, "", 404, ""},
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a session the header list is empty, so the request carries no bearer at all.
        HTTPReply reply = request(c.method, c.target, c.body, c.withSession ? bearer(tablet.session) : HeaderList{});
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // An empty code marks a success or a non-JSON answer, so for those rows only the status is
        // checked.
        if (*c.code != '\0') {
            EXPECT_EQ(body(reply)["error"]["code"], c.code) << reply.body;
            EXPECT_EQ(body(reply)["ok"], false);
        }
    }
}

// A clipboard read from another program (the selection's owner), as the
// computer's own is.
class OwnedClipboard : public FakeClipboard {
public:
    // Tells the runtime that reading this clipboard waits on another program. Whether a state read
    // counts as brief turns on that.
    bool readsAtOnce() const override { return false; }
};

// Only reads of the runtime's own records may be answered by a connection's
// thread; everything else waits its turn on the runtime queue, and icons are
// drawn off it.
TEST_F(RouteTable, OnlyReadsThatWaitOnNoOtherProgramArePlacedAsBrief) {
    adapters.clipboard = std::make_shared<OwnedClipboard>();
    startRuntime();
    // `requestQueue` returns a function that places a request without running it. Only the method
    // and path are filled in, which is all the placement looks at here.
    const auto place = DeckRuntime::requestQueue(runtime);
    auto placed = [&](const std::string& method, const std::string& path) {
        HTTPRequest request;
        request.method = method;
        request.path = path;
        return place(request);
    };
    struct Case {
        std::string method, path;
        // `onRuntime` expects a non-null queue. `brief` expects the request to be answerable on
        // the connection's own thread.
        bool onRuntime, brief;
    };
    // Only exact upper-case reads of the runtime's records are brief. Commands, writes, the apps
    // list and screenshots wait on the queue, the lower-case method is queued but not brief, and
    // an icon gets no queue at all.
    const Case cases[] = {
        {"GET", "/api/state", true, true},  // the clipboard is off
        {"GET", "/api/settings", true, true},
        {"GET", "/api/layout", true, true},
        {"GET", "/api/devices", true, true},
        {"GET", "/api/actions", true, true},
        {"GET", "/api/pairing/info", true, true},
        {"PUT", "/api/settings", true, false},
        {"POST", "/api/command", true, false},
        {"GET", "/api/apps", true, false},
        {"GET", "/api/screenshots/0F6B3E2A-7C1D-4E55-9A0B-2D3C4E5F6A7B", true, false},
        {"get", "/api/state", true, false},
        {"GET", "/api/apps/org.example.App/icon", false, false},
    };
    for (const Case& c : cases) {
        const HTTPServer::Placement placement = placed(c.method, c.path);
        // A null queue means the request runs off the runtime queue, where icons are drawn.
        ASSERT_EQ(placement.queue != nullptr, c.onRuntime) << c.method << " " << c.path;
        if (placement.queue) {
            // Every queued request goes to the one queue labelled "deck.runtime".
            EXPECT_EQ(placement.queue->label(), "deck.runtime") << c.path;
        }
        EXPECT_EQ(placement.brief, c.brief) << c.method << " " << c.path;
    }

    // With the clipboard on, building the state reads it from its owner.
    DeckSettings settings = runtime->settings();
    // With the clipboard on, building the state reads from the owning program, so /api/state stops
    // being brief while /api/settings stays brief. Turning the clipboard off makes the state brief
    // again.
    settings.clipboardEnabled = true;
    runtime->setSettings(settings);
    EXPECT_FALSE(placed("GET", "/api/state").brief);
    EXPECT_TRUE(placed("GET", "/api/settings").brief);
    settings.clipboardEnabled = false;
    runtime->setSettings(settings);
    EXPECT_TRUE(placed("GET", "/api/state").brief);
}

TEST_F(RouteTable, OptionsAnswersEmptyWithCORSLines) {
    startRuntime();
    HTTPReply reply = request("OPTIONS", "/api/state");
    EXPECT_EQ(reply.status, 204);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.headers["access-control-allow-origin"], "*");
    // Preflight answers carry the wildcard origin and close the connection.
    EXPECT_EQ(reply.headers["connection"], "close");
}

TEST_F(RouteTable, UnknownApiGetIsTheStaticPlainTextNotFound) {
    startRuntime();
    HTTPReply reply = request("GET", "/api/nothing");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.headers["content-type"], "text/plain; charset=utf-8");
    // The fall-through reaches the static handler, and its plain-text missing-assets message is
    // the whole answer.
    EXPECT_EQ(reply.body, "Dashboard assets are missing. Build the dashboard and restart Veltrane Control Deck.");
}

TEST_F(RouteTable, NonJSONPairingBodyIsTheGeneralFailureAndLogged) {
    startRuntimeLogging();
    // A pairing body that is not JSON gets the generic failure text, not the parser's message. The
    // handler's error goes to the log instead.
    HTTPReply reply = request("POST", "/api/pairing/request", "this is not json");
    EXPECT_EQ(reply.status, 422);
    EXPECT_EQ(reply.body,
              R"({"error":{"code":"invalid_state","message":"The Mac could not complete that action."},"ok":false})");
    std::lock_guard lock(logMutex);
    bool said = false;
    // `rfind` from position 0 matches only a line that begins with the prefix.
    for (const std::string& line : logged) said = said || line.rfind("[deck] handler error: ", 0) == 0;
    EXPECT_TRUE(said);
}

// Any device that reaches the port chooses the method: its line can neither
// paint a terminal nor forge a line, nor run to kilobytes; the answer is the
// one a plain unknown method gets.
TEST_F(RouteTable, AMethodFromOutsideReachesTheLogQuotedAndCut) {
    startRuntimeLogging();
    const auto statusLine = [&](const std::string& method) {
        // `exchange` writes raw bytes to the port, so the method can hold bytes an HTTP client
        // would refuse. The status line is everything before the first CRLF.
        std::optional<std::string> answer = veltrane::testing::exchange(
            runtime->port(), method + " /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
        return answer ? answer->substr(0, answer->find("\r\n")) : std::string("no answer");
    };
    // The reference answer for a plain unknown method, which must be some 4xx.
    const std::string plain = statusLine("FORGED");
    ASSERT_THAT(plain, StartsWith("HTTP/1.1 4"));
    // The cases are terminal escape sequences with a bell before a forged tag, raw control bytes,
    // a 60 KiB method, and a 60 KiB method of escape bytes behind a multibyte prefix. The explicit
    // length 19 keeps the embedded NUL and everything after it: 4 + 4 + 4 + 5 + 2 bytes.
    const std::string methods[] = {
        "\x1b[2K\x1b[1G\x1b[32m[deck]\x1b[0m\x07" "FORGED",
        std::string("NUL\0BEL\x07" "DEL\x7f" "CSI\xc2\x9b" "2K", 19),
        std::string(60 * 1024, 'M'),
        "\xe2\x80\xae" + std::string(60 * 1024, '\x1b'),
    };
    for (const std::string& method : methods) {
        {
            std::lock_guard lock(logMutex);
            // Cleared before each request so that the single line counted belongs to this method.
            logged.clear();
        }
        EXPECT_EQ(statusLine(method), plain) << method.size();
        std::lock_guard lock(logMutex);
        ASSERT_EQ(logged.size(), 1u) << method.size();
        const std::string& line = logged.front();
        EXPECT_THAT(line, StartsWith("[deck] request failed: \""));
        EXPECT_THAT(line, HasSubstr("\" /x: "));
        // Under 200 bytes even for a 60 KiB method, so the method is cut rather than copied whole.
        EXPECT_LT(line.size(), 200u);
        // Any byte below 0x20, or equal to 0x7f, left in the line fails the check.
        const auto control = std::find_if(line.begin(), line.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte < 0x20 || byte == 0x7f;
        });
        EXPECT_EQ(control, line.end()) << "a control byte at " << (control - line.begin());
        // Multibyte sequences are checked on their own, because their bytes are all 0x80 or above
        // and pass the control-byte scan.
        EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << line;
        EXPECT_EQ(line.find("\xe2\x80\xae"), std::string::npos) << line;
    }
}

TEST_F(RouteTable, HealthReportsNameServerIdPortAndCode) {
    startRuntime();
    Json health = body(request("GET", "/api/health"))["data"];
    EXPECT_EQ(health["name"], "Test Desk");
    EXPECT_EQ(health["port"], runtime->port());
    EXPECT_EQ(health["pairing"], false);
    // 36 characters is the length of a UUID written with hyphens.
    EXPECT_EQ(health["serverId"].get<std::string>().size(), 36u);
    // Opening a pairing window turns the flag on at once.
    runtime->beginPairing();
    EXPECT_EQ(body(request("GET", "/api/health"))["data"]["pairing"], true);
    // Until a tablet pairs with the code: that uses it up.
    pair();
    EXPECT_EQ(body(request("GET", "/api/health"))["data"]["pairing"], false);
}

TEST_F(RouteTable, PairingInfoAlwaysNeedsPairing) {
    startRuntime();
    pair();
    Json info = body(request("GET", "/api/pairing/info"))["data"];
    // needsPairing stays true even with a tablet already paired.
    EXPECT_EQ(info["needsPairing"], true);
    EXPECT_TRUE(info["addresses"].is_array());
    EXPECT_EQ(info["name"], "Test Desk");
}

TEST_F(RouteTable, AddressesComeFromTheAdapterSet) {
    auto network = fake<FakeNetworkSampler>();
    ASSERT_TRUE(network);
    // The fake's address is set before start, and it is the only address the pairing info lists.
    network->ip = "10.1.2.3";
    startRuntime();
    EXPECT_EQ(body(request("GET", "/api/pairing/info"))["data"]["addresses"], Json::array({"10.1.2.3"}));
    const std::string port = std::to_string(runtime->port());
    // The loopback URL comes first, then each adapter address. Both use the runtime's port and end
    // in a slash.
    EXPECT_EQ(runtime->dashboardURLs(),
              (std::vector<std::string>{"http://127.0.0.1:" + port + "/", "http://10.1.2.3:" + port + "/"}));
}

TEST_F(RouteTable, HandlerAnswersStoppingOnceTheRuntimeIsGone) {
    startRuntime();
    // The handler is taken while the runtime lives and outlives it, so it must answer even after
    // the reset below.
    std::function<HTTPServer::Handler> handler = DeckRuntime::requestHandler(runtime);
    runtime->stop();
    runtime.reset();
    HTTPRequest request;
    request.method = "GET";
    request.path = "/api/state";
    HTTPResponse response = handler(request);
    // A runtime that is gone answers 503 with a plain-text "stopping" body.
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.body, "stopping");
    EXPECT_EQ(response.headers["Content-Type"], "text/plain; charset=utf-8");
}

// Health and OPTIONS read published values: a busy runtime queue never
// holds them up.
TEST_F(RouteTable, HealthAndOptionsAnswerWhileTheRuntimeQueueIsBusy) {
    startRuntime();
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, release = false;
    // The state-change callback blocks inside the runtime's work until released, holding the queue
    // busy.
    runtime->setOnStateChange([&](const DeckState&) {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });
    // updateSettings runs on its own thread, sets off the callback and stays blocked there.
    std::thread busy([&] { runtime->updateSettings(runtime->settings()); });
    {
        std::unique_lock lock(mutex);
        // Requests are sent only once the callback has been entered, so the queue is known to be
        // busy.
        changed.wait(lock, [&] { return entered; });
    }
    EXPECT_EQ(request("GET", "/api/health").status, 200);
    EXPECT_EQ(request("OPTIONS", "/api/state").status, 204);
    {
        std::lock_guard lock(mutex);
        // `release` is set under the lock so the waiting callback cannot miss the change.
        release = true;
    }
    changed.notify_all();
    // The join must come after the release, or the busy thread would never return.
    busy.join();
}

TEST_F(RouteTable, SuccessfulEnvelopeHasSortedKeys) {
    startRuntime();
    pair();
    // "data" sorts before "ok", so a sorted envelope begins with data and ends with ok.
    EXPECT_THAT(authed("GET", "/api/settings").body, StartsWith("{\"data\":{"));
    EXPECT_THAT(authed("GET", "/api/settings").body, HasSubstr("\"ok\":true}"));
}

}  // namespace
}  // namespace veltrane::deck::testing
