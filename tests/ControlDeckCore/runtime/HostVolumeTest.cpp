// The host volume adapter behind a running runtime: commands reach a real
// (private) PulseAudio server, and changes made there reach the tablets.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "ControlDeckCore/adapters/MacVolumeAdapter.h"
#include "platform/audio/PulseAudioSystem.h"
#include "tests/ControlDeckCore/runtime/RuntimeFixture.h"
#include "tests/support/Eventually.h"
#include "tests/support/ScopedEnvironment.h"
#include "tools/pulse/PrivatePulseServer.h"

namespace veltrane::deck::testing {
namespace {

using veltrane::testing::EventCounter;
using veltrane::testing::eventually;
using veltrane::testing::PrivatePulseServer;
using veltrane::testing::ScopedEnvironment;

class HostVolumeTest : public RuntimeFixture {
protected:
    void SetUp() override {
        if (!server.running()) GTEST_SKIP() << "no private PulseAudio server: " << server.failure();
        // The poll is slowed down so that only the server's change events can
        // bring outside changes in; the fallback runner only counts, so nothing
        // ever reaches the user's own audio server.
        adapters.volume = MacVolumeAdapter::create(
            std::make_shared<audio::PulseAudioSystem>(server.address()),
            [scripts = scripts](const std::string&, const std::vector<std::string>&,
                                double) -> MacVolumeAdapter::CommandResult {
                ++*scripts;
                return {"not run in this test", false, {}};
            },
            3600);
        startRuntime();
        // No periodic state pushes, so a state a socket sees has a cause here.
        DeckSettings settings = runtime->settings();
        settings.systemStatsEnabled = false;
        runtime->updateSettings(settings);
        pair();
    }

    // Runs tools/ws_peer.py with `steps`; `onEvent` sees each observation as
    // it comes, so the test can act while the peer waits. Returns them all.
    static std::vector<Json> statesOf(const std::vector<Json>& events) {
        std::vector<Json> states;
        for (const Json& e : events) {
            EXPECT_NE(e["event"], "timeout") << "the peer gave up waiting";
            if (e["event"] != "message") continue;
            std::optional<Json> message = JSON::parse(e["text"].get<std::string>());
            if (message && message->value("type", "") == "state") states.push_back((*message)["payload"]);
        }
        return states;
    }

    PrivatePulseServer server;
    std::shared_ptr<std::atomic<int>> scripts = std::make_shared<std::atomic<int>>(0);
};

TEST_F(HostVolumeTest, SetVolumeCommandMovesTheDefaultSink) {
    HTTPReply reply = authed("POST", "/api/command", JSON::text(Json{{"type", "set_volume"}, {"level", 0.404}}));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_NEAR(body(reply)["data"]["volume"].get<double>(), 0.404, 1e-3) << reply.body;
    std::string line = server.pactlLine({"get-sink-volume", "@DEFAULT_SINK@"});
    EXPECT_NE(line.find("/  40% /"), std::string::npos) << line;

    reply = authed("POST", "/api/command", JSON::text(Json{{"type", "set_mute"}, {"muted", true}}));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(server.pactlLine({"get-sink-mute", "@DEFAULT_SINK@"}), "Mute: yes");

    Json state = body(authed("GET", "/api/state"))["data"];
    EXPECT_NEAR(state["volume"].get<double>(), 0.404, 1e-3);
    EXPECT_EQ(state["muted"], true);
    EXPECT_EQ(*scripts, 0) << "the server took every write itself";
}

TEST_F(HostVolumeTest, ChangesMadeOnTheServerArePushedToTheTablet) {
    // Each change is made only once the socket has seen the state before it.
    // 25% is a whole step of the server's scale, so its text is exactly 0.25.
    int statesSeen = 0;
    auto events = runPeer({"open:A:" + tablet.session, "A:recv", R"(A:until:"muted":true)", R"(A:until:"volume":0.25)"},
                       [&](const Json& e) {
                           if (e["event"] != "message") return;
                           std::optional<Json> message = JSON::parse(e["text"].get<std::string>());
                           if (!message || message->value("type", "") != "state") return;
                           const Json& payload = (*message)["payload"];
                           if (statesSeen++ == 0) {
                               ASSERT_EQ(server.pactl({"set-sink-mute", "@DEFAULT_SINK@", "1"}).status, 0);
                           } else if (payload["muted"] == true && payload["volume"].get<double>() > 0.5) {
                               ASSERT_EQ(server.pactl({"set-sink-volume", "@DEFAULT_SINK@", "25%"}).status, 0);
                           }
                       });
    auto states = statesOf(events);
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states.front()["muted"], false);
    EXPECT_NEAR(states.front()["volume"].get<double>(), 1.0, 1e-3);
    EXPECT_EQ(states.back()["muted"], true);
    EXPECT_NEAR(states.back()["volume"].get<double>(), 0.25, 1e-3);
    EXPECT_EQ(*scripts, 0);
}

// An output that is not the current one is followed as the current one is:
// each change made on the server is one push. A command that succeeds after
// them marks the end, so a second push of either would be counted.
TEST_F(HostVolumeTest, ChangesToAnotherOutputArePushedOnceEach) {
    const std::string ended = JSON::text(Json{{"type", "command"}, {"payload", {{"type", "pause_timer"}, {"id", "none"}}}});
    auto events = runPeer({"open:A:" + tablet.session, "A:recv", R"(A:until:"id":"headphones","muted":false,"name":"Headphones","volume":0.25)",
                           R"(A:until:"id":"headphones","muted":true)", "A:send:" + ended, "A:until:command_result", "A:recv"},
                          [&](const Json& e) {
                              if (e["event"] != "message") return;
                              const std::string text = e["text"];
                              if (text.find(R"("type":"state")") == std::string::npos) return;
                              if (text.find(R"("volume":0.25)") == std::string::npos) {
                                  ASSERT_EQ(server.pactl({"set-sink-volume", "headphones", "25%"}).status, 0);
                              } else if (text.find(R"("id":"headphones","muted":true)") == std::string::npos) {
                                  ASSERT_EQ(server.pactl({"set-sink-mute", "headphones", "1"}).status, 0);
                              }
                          });
    auto states = statesOf(events);
    ASSERT_EQ(states.size(), 4u) << "the first state, one per change, the command's";
    const auto headphones = [](const Json& state) {
        for (const Json& output : state["outputs"])
            if (output["id"] == "headphones") return output;
        return Json();
    };
    EXPECT_EQ(headphones(states[0]), (Json{{"current", false}, {"id", "headphones"}, {"muted", false},
                                           {"name", "Headphones"}, {"volume", 1.0}}));
    EXPECT_EQ(headphones(states[1])["volume"], 0.25);
    EXPECT_EQ(headphones(states[1])["muted"], false);
    EXPECT_EQ(headphones(states[2])["muted"], true);
    for (const Json& state : states) {
        EXPECT_EQ(state["volume"], 1.0) << "the current output stays as it was";
        EXPECT_EQ(state["muted"], false);
    }
    EXPECT_EQ(*scripts, 0);
}

// A server that hangs instead of ending (SIGSTOP): a wedged or busy server,
// or one still starting, behaves alike. The fallback is the real pactl,
// pointed at the same server, so it hangs too.
class HostVolumeHungServerTest : public RuntimeFixture {
protected:
    void SetUp() override {
        if (!server.running()) GTEST_SKIP() << "no private PulseAudio server: " << server.failure();
        adapters.volume = MacVolumeAdapter::create(std::make_shared<audio::PulseAudioSystem>(server.address()),
                                                   MacVolumeAdapter::shellRunner(), 3600);
        startRuntime();
        DeckSettings settings = runtime->settings();
        settings.systemStatsEnabled = false;
        runtime->updateSettings(settings);
        pair();
        // Levels the server reported, unlike the fresh server's own.
        ASSERT_EQ(server.pactl({"set-sink-volume", "speakers", "50%"}).status, 0);
        ASSERT_TRUE(eventually([&] { return state()["volume"] == 0.5; }));
    }
    void TearDown() override {
        server.stop();
        RuntimeFixture::TearDown();
    }

    Json state() { return body(authed("GET", "/api/state"))["data"]; }

    PrivatePulseServer server;
};

TEST_F(HostVolumeHungServerTest, NoChangeIsAnsweredDoneAndNoOneWaits) {
    server.pause();
    const std::regex failed(
        R"(No sound server answers \([^)]+\), so the (volume|mute state) was not changed\.)");
    // The first waits for our own client's request, the second for pactl's;
    // then no output is known, so naming one fails at once.
    const struct {
        Json command;
        bool waits;
    } cases[] = {
        {{{"type", "set_volume"}, {"level", 0.8}}, true},
        {{{"type", "toggle_mute"}}, true},
        {{{"type", "set_volume"}, {"level", 0.8}, {"deviceId", "headphones"}}, false},
        {{{"type", "set_volume"}, {"level", 0.3}, {"deviceId", "speakers"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(JSON::text(c.command));
        // The command, then a ping on the same socket: the ping is answered
        // while the command waits for the server. Once it is, another
        // tablet asks for the state.
        std::future<HTTPReply> asked;
        bool stateFirst = false;
        std::vector<Json> seen;
        for (const Json& e : runPeer({"open:A:" + tablet.session, "A:recv",
                                      "A:send:" + JSON::text(Json{{"type", "command"}, {"payload", c.command}}),
                                      R"(A:send:{"type":"ping","t":1})", "A:until:command_result",
                                      R"(A:send:{"type":"ping","t":2})", R"(A:until:"t":2)"},
                                     [&](const Json& e) {
                                         if (e["event"] != "message") return;
                                         const Json message = JSON::parse(e["text"].get<std::string>()).value();
                                         if (message["type"] == "pong" && !asked.valid())
                                             asked = std::async(std::launch::async, [&] { return authed("GET", "/api/state"); });
                                         if (message["type"] == "command_result")
                                             stateFirst = asked.valid() && asked.wait_for(std::chrono::seconds(0)) ==
                                                                               std::future_status::ready;
                                     })) {
            ASSERT_NE(e["event"], "timeout") << "the peer gave up waiting";
            if (e["event"] != "message") continue;
            Json message = JSON::parse(e["text"].get<std::string>()).value();
            if (message["type"] != "state") seen.push_back(std::move(message));
        }
        ASSERT_EQ(seen.size(), 3u) << ::testing::PrintToString(seen);
        const Json& result = seen[0]["type"] == "command_result" ? seen[0] : seen[1];
        EXPECT_EQ(result["ok"], false) << JSON::text(result);
        EXPECT_EQ(result["error"]["code"], "invalid_state");
        const std::string message = result["error"]["message"];
        EXPECT_TRUE(std::regex_match(message, failed)) << message;
        if (c.waits) {
            EXPECT_EQ(seen[0]["type"], "pong") << "the ping waited for the command";
            EXPECT_TRUE(stateFirst) << "the state was not answered while the command waited";
        }
        ASSERT_TRUE(asked.valid());
        const Json state = body(asked.get())["data"];
        EXPECT_EQ(state["volume"], 0.5) << "the last level the server reported";
        EXPECT_EQ(state["muted"], false);
    }
    // Over REST alike.
    expectError(authed("POST", "/api/command", JSON::text(cases[0].command)), 422, "invalid_state",
                "The Mac could not complete that action.");

    // Going on, the server is followed again: whatever it applied late shows.
    server.resume();
    ASSERT_TRUE(eventually([&] {
        const Json now = this->state();
        const std::string level = server.pactlLine({"get-sink-volume", "speakers"});
        const std::string mute = server.pactlLine({"get-sink-mute", "speakers"});
        if (now["outputs"].empty() || mute.empty()) return false;
        const bool muted = mute == "Mute: yes";
        const double volume = now["volume"];
        return now["muted"] == muted && level.find(" " + std::to_string(std::lround(volume * 100)) + "% /") != std::string::npos;
    }));
    HTTPReply reply = authed("POST", "/api/command", JSON::text(Json{{"type", "set_volume"}, {"level", 0.25}}));
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(server.pactlLine({"get-sink-volume", "speakers"}).find("/  25% /"), std::string::npos);
}

// The host's own adapter, as the runtime builds it, pointed by PULSE_SERVER
// at a private server's address while that server is down, then up, then
// down again.
class HostVolumeWithoutServerTest : public RuntimeFixture {
protected:
    // What the adapter says of the server, counted by kind.
    struct Said {
        std::mutex mutex;
        std::vector<std::string> lines;
        EventCounter gone, back;
    };

    void SetUp() override {
        if (!server.running()) GTEST_SKIP() << "no private PulseAudio server: " << server.failure();
        server.stop();
        environment.set("PULSE_SERVER", server.address());
        adapters.volume = MacVolumeAdapter::create(DeckLogger([said = said](const std::string& line) {
            std::lock_guard lock(said->mutex);
            said->lines.push_back(line);
            if (line.starts_with("[deck] no sound server answers (")) said->gone.add();
            if (line == "[deck] the sound server answers again") said->back.add();
        }));
        startRuntime();
        DeckSettings settings = runtime->settings();
        settings.systemStatsEnabled = false;
        runtime->updateSettings(settings);
        pair();
    }

    Json state() { return body(authed("GET", "/api/state"))["data"]; }
    HTTPReply command(const Json& command) { return authed("POST", "/api/command", JSON::text(command)); }
    std::string lines() {
        std::lock_guard lock(said->mutex);
        return ::testing::PrintToString(said->lines);
    }

    const std::vector<Json> commands = {{{"type", "set_volume"}, {"level", 0.3}, {"deviceId", "speakers"}},
                                        {{"type", "set_volume"}, {"level", 0.2}},
                                        {{"type", "volume_up"}},
                                        {{"type", "set_mute"}, {"muted", true}}};

    ScopedEnvironment environment;
    PrivatePulseServer server;
    std::shared_ptr<Said> said = std::make_shared<Said>();
};

TEST_F(HostVolumeWithoutServerTest, VolumeCommandsFailUntilAServerAnswers) {
    ASSERT_EQ(said->gone.count(), 1) << "no server at the start is said once: " << lines();
    const Json before = state();
    EXPECT_TRUE(before["outputs"].empty());
    for (const Json& c : commands) {
        SCOPED_TRACE(JSON::text(c));
        expectError(command(c), 422, "invalid_state", "The Mac could not complete that action.");
        const Json after = state();
        EXPECT_EQ(after["volume"], before["volume"]);
        EXPECT_EQ(after["muted"], before["muted"]);
    }

    // Over the WebSocket the failure says why; no state follows a failure,
    // only the command that succeeds after them (an unknown timer is no error).
    std::vector<std::string> steps = {"open:A:" + tablet.session, "A:recv"};
    for (const Json& c : commands) {
        steps.push_back("A:send:" + JSON::text(Json{{"type", "command"}, {"payload", c}}));
        steps.push_back("A:until:command_result");
    }
    steps.push_back("A:send:" +
                    JSON::text(Json{{"type", "command"}, {"payload", {{"type", "pause_timer"}, {"id", "none"}}}}));
    steps.push_back("A:until:command_result");
    steps.push_back("A:recv");
    std::vector<Json> messages;
    for (const Json& e : runPeer(steps)) {
        ASSERT_EQ(e["event"] == "timeout", false) << "the peer gave up waiting";
        if (e["event"] == "message") messages.push_back(JSON::parse(e["text"].get<std::string>()).value());
    }
    ASSERT_EQ(messages.size(), 7u) << ::testing::PrintToString(messages);
    EXPECT_EQ(messages[0]["type"], "state");
    for (std::size_t i = 1; i <= 4; ++i) {
        EXPECT_EQ(messages[i]["type"], "command_result");
        EXPECT_EQ(messages[i]["ok"], false);
        EXPECT_EQ(messages[i]["error"]["code"], "invalid_state");
        const std::string message = messages[i]["error"]["message"];
        const std::regex said(R"(No sound server answers \([^)]+\), so the (volume|mute state) was not changed\.)");
        EXPECT_TRUE(std::regex_match(message, said)) << message;
    }
    EXPECT_EQ(messages[5]["ok"], true);
    EXPECT_EQ(messages[6]["type"], "state");
    EXPECT_EQ(messages[6]["payload"]["volume"], before["volume"]);
    EXPECT_EQ(said->gone.count(), 1) << "failed commands add no line: " << lines();

    // A server comes up: the state follows it and the same commands work.
    ASSERT_TRUE(server.start()) << server.failure();
    ASSERT_TRUE(said->back.waitFor(1)) << lines();
    ASSERT_TRUE(eventually([&] { return !state()["outputs"].empty(); }));
    EXPECT_EQ(state()["volume"], 1.0) << "the fresh server's own level";
    for (const Json& c : commands) {
        HTTPReply reply = command(c);
        EXPECT_EQ(reply.status, 200) << JSON::text(c) << ": " << reply.body;
    }
    std::string line = server.pactlLine({"get-sink-volume", "@DEFAULT_SINK@"});
    EXPECT_NE(line.find("/  25% /"), std::string::npos) << line;
    EXPECT_EQ(server.pactlLine({"get-sink-mute", "@DEFAULT_SINK@"}), "Mute: yes");
    Json now = state();
    EXPECT_NEAR(now["volume"].get<double>(), 0.25, 1e-3);
    EXPECT_EQ(now["muted"], true);

    // It goes again: said once more, and the last reported levels stand.
    server.stop();
    ASSERT_TRUE(said->gone.waitFor(2)) << lines();
    for (const Json& c : commands) {
        SCOPED_TRACE(JSON::text(c));
        expectError(command(c), 422, "invalid_state", "The Mac could not complete that action.");
    }
    now = state();
    EXPECT_TRUE(now["outputs"].empty());
    EXPECT_NEAR(now["volume"].get<double>(), 0.25, 1e-3);
    EXPECT_EQ(now["muted"], true);
    EXPECT_EQ(said->gone.count(), 2) << lines();
    EXPECT_EQ(said->back.count(), 1) << lines();
}

}  // namespace
}  // namespace veltrane::deck::testing
