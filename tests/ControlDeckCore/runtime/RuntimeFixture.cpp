/*
 * Starts a DeckRuntime over the fixture's adapters and gives runtime tests their shared helpers:
 * HTTP requests to its port, JSON body parsing, checks of the error envelope, a Python WebSocket
 * peer driven by step arguments, and tablet pairing. startRuntime has to come before request,
 * runPeer or pair, since each reads runtime->port(). pair stores the paired tablet, whose session
 * later peer steps open with. TearDown stops and drops whatever runtime the test left.
 */
#include "tests/ControlDeckCore/runtime/RuntimeFixture.h"

#include <chrono>
#include <csignal>
#include <stdexcept>

#include "platform/process/ChildProcess.h"

namespace veltrane::deck::testing {

void RuntimeFixture::TearDown() {
    // A test that never called startRuntime leaves runtime null, which this check skips.
    if (runtime) runtime->stop();
    runtime.reset();
}

RuntimeOptions RuntimeFixture::optionsFor(const std::filesystem::path& directory) const {
    RuntimeOptions options;
    // Port 0 asks for any free port; request and runPeer read the chosen one back through
    // runtime->port().
    options.port = 0;
    options.dataDirectory = directory;
    options.useFakeAdapters = true;
    options.deviceName = "Test Desk";
    options.bindLoopbackOnly = true;
    return options;
}

std::shared_ptr<DeckRuntime> RuntimeFixture::startRuntime(RuntimeOptions options) {
    // The runtime takes adapters as they are at this call, so a test sets adapters.media and the
    // rest before starting.
    runtime = DeckRuntime::create(std::move(options), adapters);
    runtime->start();
    return runtime;
}

HTTPReply RuntimeFixture::request(const std::string& method, const std::string& target, const std::string& body,
                                  const HeaderList& headers) const {
    return veltrane::testing::httpRequest(runtime->port(), method, target, body, headers);
}

Json RuntimeFixture::body(const HTTPReply& reply) {
    std::optional<Json> json = JSON::parse(reply.body);
    // Throws rather than adding a failure, so the test stops at a body that is not JSON and the
    // message shows that body.
    if (!json) throw std::runtime_error("not JSON: " + reply.body);
    return *json;
}

void RuntimeFixture::expectError(const HTTPReply& reply, int status, const std::string& code,
                                 const std::string& message) {
    // Passes only when the status matches and the body has "ok": false with the given error code
    // and message.
    EXPECT_EQ(reply.status, status) << reply.body;
    Json error = body(reply)["error"];
    EXPECT_EQ(error["code"], code);
    EXPECT_EQ(error["message"], message);
    EXPECT_EQ(body(reply)["ok"], false);
}

std::vector<Json> RuntimeFixture::runPeer(const std::vector<std::string>& steps,
                                          const std::function<void(const Json&)>& onEvent) {
    // The steps go after --url as separate arguments; the peer must write one JSON object per
    // stdout line, and each becomes one returned event.
    std::vector<std::string> args = {std::string(VELTRANE_SOURCE_DIR) + "/tools/ws_peer.py", "--url",
                                     "ws://127.0.0.1:" + std::to_string(runtime->port()) + "/ws"};
    args.insert(args.end(), steps.begin(), steps.end());
    std::string error;
    auto child = process::ChildProcess::spawn("/usr/bin/python3", args, error);
    if (!child) throw std::runtime_error(error);
    std::string out, err;
    std::vector<Json> events;
    // Only a guard against hanging; the peer guards each wait itself.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto takeLines = [&] {
        // Takes every complete line and leaves a partial tail in out for the next pump: from
        // {"a":1}\n{"b" it yields one event and keeps {"b".
        for (std::size_t end; (end = out.find('\n')) != std::string::npos; out.erase(0, end + 1)) {
            std::optional<Json> line = JSON::parse(out.substr(0, end));
            if (!line) throw std::runtime_error("peer wrote: " + out);
            events.push_back(*line);
            if (onEvent) onEvent(*line);
        }
    };
    // pump is given 200 ms per call, so the loop returns to check giveUp even while the peer
    // writes nothing.
    while (child->pump(std::chrono::milliseconds(200), [&](auto stream, const char* data, std::size_t size) {
        (stream == process::ChildProcess::Stream::out ? out : err).append(data, size);
    })) {
        takeLines();
        if (std::chrono::steady_clock::now() > giveUp) {
            child->sendSignal(SIGKILL);
            ADD_FAILURE() << "peer hung after " << events.size() << " observations";
            break;
        }
    }
    // Picks up lines that arrived in the final pump, after the loop has ended.
    takeLines();
    EXPECT_TRUE(err.empty()) << err;
    // Any stderr output, or a last line with no newline, fails the test.
    EXPECT_TRUE(out.empty()) << "unfinished peer output: " << out;
    return events;
}

PairedTablet RuntimeFixture::pair(const std::string& name) {
    const PairingOffer offer = runtime->beginPairing();
    HTTPReply requested = request("POST", "/api/pairing/request",
                                  JSON::text(Json{{"code", offer.code}, {"deviceName", name}, {"deviceKind", "tablet"}}));
    if (requested.status != 200) throw std::runtime_error("pairing request failed: " + requested.body);
    const std::string requestId = body(requested)["data"]["requestId"];
    Json data = body(requested)["data"];
    // An offer that is not pending needs no approval, and the request reply already carries
    // deviceId and deviceToken.
    if (data["status"] == "pending") {
        runtime->approvePairing(requestId);
        data = body(request("GET", "/api/pairing/wait?requestId=" + requestId))["data"];
    }
    PairedTablet paired{data["deviceId"], data["deviceToken"], {}};
    HTTPReply session = request("POST", "/api/session",
                                JSON::text(Json{{"deviceId", paired.deviceId}, {"deviceToken", paired.deviceToken}}));
    if (session.status != 200) throw std::runtime_error("session failed: " + session.body);
    paired.session = body(session)["data"]["session"];
    tablet = paired;
    return paired;
}

}  // namespace veltrane::deck::testing
