// The WebSocket channel, driven by tools/ws_peer.py on python3-websockets: a
// client that nobody here wrote.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "ControlDeckCore/adapters/FakeMediaAdapter.h"
#include "ControlDeckCore/adapters/FakeNotifier.h"
#include "tests/ControlDeckCore/runtime/RuntimeFixture.h"

namespace veltrane::deck::testing {
namespace {

// Pairs a tablet, then runs a scripted WebSocket peer against the started runtime. The peer's
// steps take the form "open:X[:session]", "X:send:text", "X:recv", "X:until:text", "X:close" or
// "http:METHOD path session body". Its events come back as JSON objects tagged by socket.
class WebSocketChannelTest : public RuntimeFixture {
protected:
    void SetUp() override {
        // Settings are changed after start, so the runtime is already listening when stats are
        // turned off.
        startRuntime();
        // No periodic state pushes, so every state a socket sees has a cause here.
        DeckSettings settings = runtime->settings();
        settings.systemStatsEnabled = false;
        runtime->updateSettings(settings);
        pair();
    }

    std::vector<Json> peer(const std::vector<std::string>& steps) { return runPeer(steps); }

    // The messages one socket received, in order, with its close code last
    // ("closed <code>") when the server closed it.
    static std::vector<std::string> seenBy(const std::vector<Json>& events, const std::string& socket) {
        std::vector<std::string> seen;
        for (const Json& e : events) {
            // Events of other sockets are skipped, and so are events with no socket field.
            if (e.value("socket", "") != socket) continue;
            if (e["event"] == "message") seen.push_back(e["text"]);
            if (e["event"] == "closed") seen.push_back("closed " + std::to_string(e["code"].get<int>()));
            if (e["event"] == "timeout") seen.push_back("timeout");
        }
        // Timeouts are appended whichever socket they belong to. A stalled run therefore shows
        // "timeout" at the end of every socket's list, where the seen.back() checks catch it.
        for (const Json& e : events)
            if (e["event"] == "timeout") seen.push_back("timeout");
        return seen;
    }

    static std::string typeOf(const std::string& message) {
        std::optional<Json> json = JSON::parse(message);
        // An unparsable message, or JSON that is not an object, gives an empty type.
        return json && json->is_object() ? json->value("type", "") : "";
    }

    // The step by which `socket` says hello with the tablet's session.
    std::string hello(const std::string& socket) const {
        // Builds a step of the form "H:send:{...}" that carries the paired tablet's session in the
        // hello message.
        return socket + ":send:" + JSON::text(Json{{"type", "hello"}, {"session", tablet.session}});
    }
};

TEST_F(WebSocketChannelTest, BearerAtTheUpgradeGetsOneStateUnasked) {
    // "open:A:<session>" passes the session at the upgrade. The first recv gets the state without
    // any request, and the pong echoes the ping's t.
    auto seen = seenBy(peer({"open:A:" + tablet.session, "A:recv", R"(A:send:{"type":"ping","t":5})", "A:recv"}), "A");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(typeOf(seen[0]), "state");
    // The pushed state's serverId must equal the one REST reports.
    EXPECT_EQ(JSON::parse(seen[0]).value()["payload"]["serverId"], body(authed("GET", "/api/state"))["data"]["serverId"]);
    EXPECT_EQ(seen[1], R"({"t":5,"type":"pong"})");
}

TEST_F(WebSocketChannelTest, UnauthenticatedSocketGetsPongsAndErrorsButNoState) {
    // The sends pair with the expected list: t as a number, missing t (null) and a nested t are
    // echoed; a command and an unknown type get unpaired; non-JSON text and a JSON array get
    // malformed; a final ping shows the socket is still open.
    auto seen = seenBy(peer({"open:U",
                             R"(U:send:{"type":"ping","t":5})", "U:recv",
                             R"(U:send:{"type":"ping"})", "U:recv",
                             R"(U:send:{"type":"ping","t":{"a":[1,"x"]}})", "U:recv",
                             R"(U:send:{"type":"command","payload":{"type":"toggle_mute"}})", "U:recv",
                             R"(U:send:{"type":"what"})", "U:recv",
                             "U:send:not json", "U:recv",
                             "U:send:[1,2]", "U:recv",
                             R"(U:send:{"type":"ping","t":6})", "U:recv"}),
                       "U");
    const std::string unpaired = R"({"error":{"code":"unpaired","message":"Authenticate first."},"type":"error"})";
    const std::string malformed =
        R"({"error":{"code":"malformed_payload","message":"Invalid WebSocket frame."},"type":"error"})";
    EXPECT_EQ(seen, (std::vector<std::string>{R"({"t":5,"type":"pong"})", R"({"t":null,"type":"pong"})",
                                              R"({"t":{"a":[1,"x"]},"type":"pong"})", unpaired, unpaired, malformed,
                                              malformed, R"({"t":6,"type":"pong"})"}));
}

TEST_F(WebSocketChannelTest, FailedHelloAnswersAnErrorThenCloses) {
    // An unknown session, a missing session and a non-string session must all fail the same way.
    for (const std::string hello : {R"({"type":"hello","session":"not-a-session"})", R"({"type":"hello"})",
                                    R"({"type":"hello","session":42})"}) {
        SCOPED_TRACE(hello);
        // The expected list ends with "closed 4001", so the server closes the socket before the
        // peer's own close step.
        auto seen = seenBy(peer({"open:U", "U:send:" + hello, "U:close"}), "U");
        EXPECT_EQ(seen, (std::vector<std::string>{
                            R"({"error":{"code":"unpaired","message":"This device is not paired."},"type":"error"})",
                            "closed 4001"}));
    }
}

TEST_F(WebSocketChannelTest, HelloAuthenticatesAndCommandsAnswerBeforeTheirState) {
    auto seen = seenBy(peer({"open:H", hello("H"), "H:recv",
                             R"(H:send:{"type":"command","payload":{"type":"lock_mac"}})", "H:recv", "H:recv",
                             R"(H:send:{"type":"command"})", "H:recv",
                             R"(H:send:{"type":"command","payload":{"type":"open_url","url":"ftp://x"}})", "H:recv",
                             R"(H:send:{"type":"whatever"})",
                             R"(H:send:{"type":"ping","t":1})", "H:recv"}),
                       "H");
    // Six messages: the state after hello, the lock result, its state push, two error results and
    // the pong. The unknown type has no recv step, because nothing answers it.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(typeOf(seen[0]), "state");
    EXPECT_EQ(seen[1], R"({"data":{"locked":true},"ok":true,"type":"command_result"})");
    EXPECT_EQ(typeOf(seen[2]), "state");
    // A command without a payload is rejected as invalid_action, with the text naming the type
    // "command".
    EXPECT_EQ(seen[3], "{\"error\":{\"code\":\"invalid_action\",\"message\":\"Action type \u201Ccommand\u201D is not "
                       "allowed.\"},\"ok\":false,\"type\":\"command_result\"}");
    // An ftp URL is rejected as malformed_payload, not as an action type that is not allowed.
    EXPECT_EQ(seen[4], R"({"error":{"code":"malformed_payload","message":"The request body is not a valid command."},"ok":false,"type":"command_result"})");
    // Nothing answers the unknown type: the next message is the pong.
    EXPECT_EQ(seen[5], R"({"t":1,"type":"pong"})");
}

// A failure that is none of the API's errors: over REST the generic text, in
// the socket's command_result that failure's own description; either way the
// log says it.
TEST_F(WebSocketChannelTest, AnUnexpectedFailureCarriesItsOwnTextWhereRestAnswersTheGenericOne) {
    struct Said {
        // The mutex guards the counter because log lines may arrive from the runtime's threads
        // while the test reads it.
        std::mutex lock;
        std::size_t reasons = 0;
    };
    auto said = std::make_shared<Said>();  // the runtime outlives this body
    runtime->setOnLog([said](const std::string& line) {
        std::lock_guard lock(said->lock);
        // Counts only handler errors about the screenshot write, so unrelated log lines do not
        // change the total.
        if (line.starts_with("[deck] handler error: Could not write the screenshot ")) ++said->reasons;
    });
    // A file where the screenshots folder was: no picture can be written.
    std::filesystem::remove_all(data.path() / "screenshots");
    std::ofstream(data.path() / "screenshots") << "not a folder";
    // The same failure over REST comes back as 422 invalid_state with the generic text.
    expectError(authed("POST", "/api/command", R"({"type":"take_screenshot"})"), 422, "invalid_state",
                "The Mac could not complete that action.");
    auto seen = seenBy(peer({"open:H", hello("H"), "H:recv",
                             R"(H:send:{"type":"command","payload":{"type":"take_screenshot"}})", "H:recv"}),
                       "H");
    ASSERT_EQ(seen.size(), 2u);
    const Json result = JSON::parse(seen[1]).value_or(Json());
    EXPECT_EQ(result.value("type", ""), "command_result") << seen[1];
    EXPECT_EQ(result.value("ok", true), false) << seen[1];
    EXPECT_EQ(result["error"].value("code", ""), "invalid_state") << seen[1];
    // The file name is 36 characters of uppercase hex digits and dashes. Matching a pattern avoids
    // depending on the exact generated name.
    EXPECT_TRUE(std::regex_match(result["error"].value("message", ""),
                                 std::regex("Could not write the screenshot [0-9A-F-]{36}\\.png\\.")))
        << seen[1];
    std::lock_guard lock(said->lock);
    // One log line from the REST call and one from the socket command.
    EXPECT_EQ(said->reasons, 2u) << "once for each channel";
}

TEST_F(WebSocketChannelTest, CommandStatePushReachesEveryAuthenticatedSocketAndNoOther) {
    const std::string command = JSON::text(Json{{"type", "lock_mac"}});
    // The http step runs the REST command from inside the peer script, so it happens after all
    // three sockets are open and before the recv steps that follow it.
    auto events = peer({"open:A:" + tablet.session, "A:recv", "open:B", hello("B"), "B:recv",
                        "open:U", R"(U:send:{"type":"ping","t":1})", "U:recv",
                        "http:POST /api/command " + tablet.session + " " + command,
                        "A:recv", "B:recv",
                        // Were a state sent to U, it would come before this pong.
                        R"(U:send:{"type":"ping","t":2})", "U:recv"});
    bool answered = false;
    for (const Json& e : events)
        if (e["event"] == "http") {
            // The REST answer has no "type" field, unlike the socket's command_result.
            EXPECT_EQ(e["status"], 200);
            EXPECT_EQ(e["body"], R"({"data":{"locked":true},"ok":true})");
            answered = true;
        }
    EXPECT_TRUE(answered);
    for (const char* socket : {"A", "B"}) {
        auto seen = seenBy(events, socket);
        // Each authenticated socket sees its first state plus exactly one push, whether it
        // authenticated at the upgrade (A) or by hello (B).
        ASSERT_EQ(seen.size(), 2u) << socket;
        EXPECT_EQ(typeOf(seen[0]), "state");
        EXPECT_EQ(typeOf(seen[1]), "state");
    }
    // The unauthenticated socket sees only its two pongs.
    EXPECT_EQ(seenBy(events, "U"),
              (std::vector<std::string>{R"({"t":1,"type":"pong"})", R"({"t":2,"type":"pong"})"}));
}

// The adapters and the timer engine call back while the command runs; a
// ping sent once the result is in is answered after all the command set off.
TEST_F(WebSocketChannelTest, OneCommandIsOneStatePush) {
    for (const std::string command : {R"({"type":"set_volume","level":0.3})", R"({"type":"toggle_mute"})",
                                      R"({"type":"start_timer","seconds":60,"label":"tea"})",
                                      R"({"type":"volume_up"})"}) {
        SCOPED_TRACE(command);
        auto seen = seenBy(peer({"open:A:" + tablet.session, "A:recv",
                                 R"(A:send:{"type":"command","payload":)" + command + "}", "A:until:command_result",
                                 R"(A:send:{"type":"ping","t":1})", R"(A:until:"pong")"}),
                           "A");
        ASSERT_FALSE(seen.empty());
        // A timeout would mean the pong never came, so the type check below would mean nothing.
        ASSERT_NE(seen.back(), "timeout");
        std::vector<std::string> types;
        for (const std::string& message : seen) types.push_back(typeOf(message));
        // Exactly one state lies between the result and the pong, however many adapter or timer
        // callbacks the command caused.
        EXPECT_EQ(types, (std::vector<std::string>{"state", "command_result", "state", "pong"}));
    }
}

TEST_F(WebSocketChannelTest, FinishedTimerSendsItsEventThenTheState) {
    const std::string start = JSON::text(
        Json{{"type", "command"}, {"payload", {{"type", "start_timer"}, {"seconds", 1}, {"label", "Tea"}}}});
    // Reads until the completion event, then one more message, which must be the state that
    // follows it.
    auto seen = seenBy(peer({"open:A:" + tablet.session, "A:recv", "A:send:" + start, "A:recv",
                             "A:until:timer.completed", "A:recv"}),
                       "A");
    // At least the first state, the result, its push, the event and the final state; timer ticks
    // may add more messages in between.
    ASSERT_GE(seen.size(), 5u);
    Json result = JSON::parse(seen[1]).value();
    ASSERT_EQ(result["ok"], true) << seen[1];
    const std::string id = result["data"]["id"];
    EXPECT_EQ(result["data"]["remaining"], 1);
    // The event is second to last, right before the final state.
    EXPECT_EQ(seen[seen.size() - 2],
              JSON::text(Json{{"type", "event"}, {"name", "timer.completed"}, {"payload", {{"id", id}, {"label", "Tea"}}}}));
    Json after = JSON::parse(seen.back()).value();
    EXPECT_EQ(after["type"], "state");
    // The finished timer is gone from the state.
    EXPECT_EQ(after["payload"]["timers"], Json::array());
    runtime->settings();  // orders the notifier's record before this read
    auto notifier = fake<FakeNotifier>();
    EXPECT_EQ(notifier->finished, (std::vector<std::pair<std::string, std::string>>{{id, "Tea"}}));
}

TEST_F(WebSocketChannelTest, RevokingTheDeviceClosesItsSockets) {
    // Copied before the second pair() call, so C keeps a session of the first device.
    PairedTablet other = tablet;
    PairedTablet revoked = pair("Second");
    // The revoked device holds two sockets, A authenticated at the upgrade and B by hello. C
    // belongs to the other device, which also performs the DELETE.
    auto events = peer({"open:A:" + revoked.session, "A:recv", "open:B", hello("B"), "B:recv",
                        "open:C:" + other.session, "C:recv",
                        "http:DELETE /api/devices/" + revoked.deviceId + " " + other.session,
                        "A:close", "B:close", R"(C:send:{"type":"ping","t":3})", "C:until:pong"});
    // Both routes to authentication end with close code 4001, while C still gets its pong.
    EXPECT_EQ(seenBy(events, "A").back(), "closed 4001");
    EXPECT_EQ(seenBy(events, "B").back(), "closed 4001");
    auto seen = seenBy(events, "C");
    EXPECT_EQ(seen.back(), R"({"t":3,"type":"pong"})");
}

TEST_F(WebSocketChannelTest, SocketsThatNeverAuthenticateAreClosed) {
    // Two seconds of grace for a socket that has not authenticated; the cap of 64 is not reached
    // here.
    runtime->setWaitingSocketLimits({std::chrono::seconds(2), 64});
    // H authenticates by hello before its grace runs out; U never does. H's
    // grace ends before U's, so once U is closed H has outlived its own.
    auto events = peer({"open:A:" + tablet.session, "A:recv", "open:H", hello("H"), "H:recv",
                        "open:U", R"(U:send:{"type":"ping","t":0})", "U:close",
                        R"(A:send:{"type":"ping","t":1})", "A:recv", R"(H:send:{"type":"ping","t":2})", "H:recv"});
    // U's ping is still answered before authentication; then the server closes it with 4001 once
    // the grace runs out.
    EXPECT_EQ(seenBy(events, "U"), (std::vector<std::string>{R"({"t":0,"type":"pong"})", "closed 4001"}));
    EXPECT_EQ(seenBy(events, "A").back(), R"({"t":1,"type":"pong"})");
    EXPECT_EQ(seenBy(events, "H").back(), R"({"t":2,"type":"pong"})");
}

TEST_F(WebSocketChannelTest, WaitingSocketsAreCapped) {
    // A long grace, so only the cap of 2 can close anything in this test.
    runtime->setWaitingSocketLimits({std::chrono::seconds(60), 2});
    // Each pong proves its socket is registered before the next one opens.
    auto events = peer({"open:U1", R"(U1:send:{"type":"ping","t":1})", "U1:recv",
                        "open:U2", R"(U2:send:{"type":"ping","t":2})", "U2:recv",
                        "open:U3", "U3:close",
                        "open:A:" + tablet.session, "A:recv",
                        R"(U1:send:{"type":"ping","t":4})", "U1:recv"});
    // The third waiting socket is refused with 1013, the WebSocket code for "try again later".
    EXPECT_EQ(seenBy(events, "U3"), (std::vector<std::string>{"closed 1013"}));
    // A socket authenticated at the upgrade does not count against the cap.
    EXPECT_EQ(typeOf(seenBy(events, "A").front()), "state");
    // U1, one of the first two waiting sockets, is still open.
    EXPECT_EQ(seenBy(events, "U1").back(), R"({"t":4,"type":"pong"})");
}

// A player that takes a command and acts on it later, as players on the
// session bus do: the command's answer has gone out before it changes.
class LaterPlayer : public FakeMediaAdapter {
public:
    // These overrides do nothing, so a command leaves the fields unchanged until the test calls
    // act().
    void playPause() override {}
    void seek(double) override {}
    void setLiked(std::optional<bool>) override {}
    // The player acts: its new values, then the change it announces.
    void act(const std::function<void(Fields&)>& change) {
        // Fields change before changed() fires, so whatever state the announcement triggers
        // carries the new values.
        fields.modify(change);
        changed();
    }
};

class LaterPlayerChannel : public WebSocketChannelTest {
protected:
    void SetUp() override {
        // The adapter must be swapped before the base SetUp, because startRuntime() builds the
        // runtime from adapters.
        adapters.media = player;
        WebSocketChannelTest::SetUp();
    }
    std::shared_ptr<LaterPlayer> player = std::make_shared<LaterPlayer>();
};

// A media command answers with the player's values read at that moment,
// before the player has acted; the state pushed once it has carries the new
// ones.
TEST_F(LaterPlayerChannel, MediaCommandsAnswerTheValuesOfTheMomentAndThePushCarriesTheChange) {
    struct Case {
        Json command;
        Json answer;  // the command's data
        std::function<void(FakeMediaAdapter::Fields&)> change;
        std::string pushed;  // in the state pushed after the change
    };
    // Each answer holds the values before the change: the seek answers elapsed 12 although 30 was
    // asked; like answers false; play/pause answers not playing.
    const Case cases[] = {
        {{{"type", "media_seek"}, {"position", 30}},
         {{"elapsed", 12}, {"elapsedKnown", true}},
         [](FakeMediaAdapter::Fields& f) { f.elapsed = 30; },
         R"("elapsed":30,)"},
        {{{"type", "media_like"}, {"liked", true}},
         {{"liked", false}},
         [](FakeMediaAdapter::Fields& f) { f.liked = true; },
         R"("liked":true)"},
        {{{"type", "media_play_pause"}}, {{"playing", false}}, [](FakeMediaAdapter::Fields& f) { f.isPlaying = true; },
         R"("playing":true)"},
    };
    for (const Case& c : cases) {
        const std::string type = c.command["type"];
        SCOPED_TRACE(type);
        const std::string send = JSON::text(Json{{"type", "command"}, {"payload", c.command}});
        // The callback runs for each peer event. When the command_result arrives, the player acts.
        // The last step then waits for the pushed state that contains the new value.
        auto events = runPeer({"open:A:" + tablet.session, "A:recv", "A:send:" + send, "A:until:command_result",
                               "A:until:" + c.pushed},
                              [&](const Json& e) {
                                  if (e["event"] == "message" &&
                                      e["text"].get<std::string>().find("command_result") != std::string::npos)
                                      player->act(c.change);
                              });
        auto seen = seenBy(events, "A");
        ASSERT_GE(seen.size(), 3u);
        ASSERT_NE(seen.back(), "timeout");
        // seen[1] is the command's result, because seen[0] is the first state the socket got at
        // the upgrade.
        Json result = JSON::parse(seen[1]).value();
        EXPECT_EQ(result["type"], "command_result");
        EXPECT_EQ(result["data"], c.answer) << seen[1];
        EXPECT_EQ(typeOf(seen.back()), "state");
        // The pushed state holds the changed value, unlike the answer checked above.
        EXPECT_NE(seen.back().find(c.pushed), std::string::npos);
    }
}

}  // namespace
}  // namespace veltrane::deck::testing
