/*
 * Exercises the server's WebSocket layer at three levels: the static frame helpers (encode,
 * decode, assemble, closeReply) against byte-exact tables, a socket driven over a FakeConnection
 * whose delivered bytes, sent frames and cancellations the tests inspect, and broadcast across
 * many sockets. Socket callbacks run on the socket's own queue, so tests either poll with
 * eventually or drain that queue with a no-op sync before reading counters. Client frames come
 * from clientFrame, masked unless its third argument says otherwise, while server frames are
 * compared unmasked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ControlDeckCore/server/http/WebSocket.h"
#include "bench/ClientFrames.h"
#include "tests/ControlDeckCore/server/http/FakeConnection.h"
#include "tests/ControlDeckCore/server/http/Frames.h"
#include "tests/support/Eventually.h"

using namespace veltrane;
using namespace veltrane::deck;
using veltrane::testing::bytes;
using veltrane::testing::clientFrame;
using veltrane::testing::eventually;
using namespace std::chrono_literals;

// The second header byte holds the length when it fits in 7 bits; otherwise it holds 126 followed
// by a 16-bit length, or 127 followed by a 64-bit length, both big-endian. Traced: 125 gives 0x7D,
// 126 gives 0x7E 0x00 0x7E, and 65535 still fits 16 bits. 65536 needs 0x7F and eight bytes ending
// 0x01 0x00 0x00, so the frame is 10 header bytes plus payload. The first byte is 0x80 | opcode,
// and server frames carry no mask bit.
TEST(WebSocketFrames, EncodeLengthForms) {
    EXPECT_EQ(WebSocket::encode(1, std::string(125, 'a')).substr(0, 2), bytes({0x81, 0x7D}));
    EXPECT_EQ(WebSocket::encode(1, std::string(126, 'a')).substr(0, 4), bytes({0x81, 0x7E, 0x00, 0x7E}));
    EXPECT_EQ(WebSocket::encode(1, std::string(65535, 'a')).substr(0, 4), bytes({0x81, 0x7E, 0xFF, 0xFF}));
    auto big = WebSocket::encode(1, std::string(65536, 'a'));
    EXPECT_EQ(big.substr(0, 10), bytes({0x81, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}));
    EXPECT_EQ(big.size(), 65536u + 10);
    // Opcode 8 gives 0x88; the payload 0x03 0xE9 is close code 1001 in network order, passed
    // through as opaque bytes.
    EXPECT_EQ(WebSocket::encode(8, bytes({0x03, 0xE9})), bytes({0x88, 0x02, 0x03, 0xE9}));
    // Opcode 10 gives 0x8A, and a two-byte payload needs no extended length.
    EXPECT_EQ(WebSocket::encode(10, "xy"), bytes({0x8A, 0x02, 'x', 'y'}));
}

TEST(WebSocketFrames, Decode) {
    using Frame = WebSocket::Frame;
    // 0xFF is the mask bit plus the 127 marker, and the eight bytes after it are the 64-bit length
    // in the trailing comment; no payload follows.
    const std::string over = bytes({0x81, 0xFF, 0, 0, 0, 0, 0, 0x0F, 0x42, 0x41});   // 1,000,001
    const std::string exact = bytes({0x81, 0xFF, 0, 0, 0, 0, 0, 0x0F, 0x42, 0x40});  // 1,000,000
    const std::string ping125 = clientFrame(9, std::string(125, 'p'));
    // The first byte of a masked one-byte text frame, replaced.
    auto withFirstByte = [](int first) { return bytes({first}) + clientFrame(1, "x").substr(1); };
    // A case with no frame and no failure means "incomplete, wait for more"; left shows what
    // decode must leave in the buffer after taking one frame.
    struct Case {
        const char* name;
        std::string buffer;
        std::optional<Frame> frame;
        std::string left;  // ignored when the frame fails
        int failure = 0;   // the close code a violation is answered with
    } cases[] = {
        {"one byte", bytes({0x81}), std::nullopt, bytes({0x81})},
        {"16-bit length not there yet", bytes({0x81, 0xFE, 0x00}), std::nullopt, bytes({0x81, 0xFE, 0x00})},
        {"masked hello", clientFrame(1, "hello") + "rest", Frame{1, "hello"}, "rest"},
        {"payload still arriving", clientFrame(1, "hello").substr(0, 8), std::nullopt,
         clientFrame(1, "hello").substr(0, 8)},
        {"no final bit", withFirstByte(0x01), Frame{1, "x", false}, ""},
        {"continuation", clientFrame(0, "part"), Frame{0, "part"}, ""},
        {"exactly the limit waits for its payload", exact, std::nullopt, exact},
        {"126-byte payload", clientFrame(2, std::string(126, 'z')), Frame{2, std::string(126, 'z')}, ""},
        {"ping of 125 bytes", ping125, Frame{9, std::string(125, 'p')}, ""},
        {"empty close", clientFrame(8, ""), Frame{8, ""}, ""},
        // Violations, each known before the payload is there.
        {"RSV1", withFirstByte(0xC1), {}, {}, 1002},
        {"RSV2", withFirstByte(0xA1), {}, {}, 1002},
        {"RSV3", withFirstByte(0x91), {}, {}, 1002},
        {"RSV bits without the final bit", withFirstByte(0x71), {}, {}, 1002},
        {"opcode 3", withFirstByte(0x83), {}, {}, 1002},
        {"opcode 7", withFirstByte(0x87), {}, {}, 1002},
        {"opcode 0xB", withFirstByte(0x8B), {}, {}, 1002},
        {"opcode 0xF", withFirstByte(0x8F), {}, {}, 1002},
        {"unmasked, on two bytes", bytes({0x81, 0x02}), {}, {}, 1002},
        {"unmasked 64-bit length", bytes({0x82, 0x7F}), {}, {}, 1002},
        {"ping without the final bit", bytes({0x09, 0x80}), {}, {}, 1002},
        {"close without the final bit", clientFrame(8, "", true, false), {}, {}, 1002},
        {"pong without the final bit", clientFrame(10, "p", true, false), {}, {}, 1002},
        {"ping of 126 bytes, header only", bytes({0x89, 0xFE}), {}, {}, 1002},
        {"ping of 900 KB, header only", bytes({0x89, 0xFF}), {}, {}, 1002},
        {"close of 126 bytes", clientFrame(8, std::string(126, 'c')), {}, {}, 1002},
        {"over-long on its header alone", over, {}, {}, 1009},
        {"64-bit length with its top bit set", bytes({0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 1}), {}, {}, 1009},
    };
    // Each case decodes a copy so the original stays for comparison. On success decode removes
    // exactly one frame, mask included, and keeps trailing bytes. On a violation it throws before
    // touching the buffer, so the caller can answer with the close code while the bytes still
    // stand.
    for (auto& c : cases) {
        std::string buffer = c.buffer;
        try {
            EXPECT_EQ(WebSocket::decode(buffer), c.frame) << c.name;
            EXPECT_EQ(buffer, c.left) << c.name;
            // Reaching this line means decode returned, so a case that expected a violation fails
            // here.
            EXPECT_EQ(c.failure, 0) << c.name << ": decoded";
        } catch (const WebSocketViolation& violation) {
            EXPECT_EQ(violation.code(), c.failure) << c.name << ": " << violation.what();
            EXPECT_EQ(buffer, c.buffer) << c.name << ": a refused frame leaves the buffer alone";
        }
    }
}

// The benchmarks' clients hold sockets for minutes; an answer to a ping that
// the server does not take as its pong (unmasked, another opcode or payload)
// has them dropped as silent in the middle of a measurement.
TEST(WebSocketFrames, ABenchClientAnswersAPingWithThePongTheServerTakes) {
    // 125 odd byte values 1, 3, …, 249: the largest payload a control frame may carry, with most
    // bytes outside ASCII.
    std::string everyByte;
    for (int b = 0; b < 125; ++b) everyByte += static_cast<char>(b * 2 + 1);
    for (const std::string& ping : {std::string(), std::string("x"), std::string("abcd"), everyByte}) {
        SCOPED_TRACE(ping.size());
        // The ping is followed by unrelated bytes, so takeFrame must report in used exactly where
        // the frame ends.
        const std::string sent = WebSocket::encode(WebSocket::kPing, ping) + "next";
        std::uint8_t opcode = 0;
        std::string_view payload;
        std::size_t used = 0;
        ASSERT_TRUE(bench::takeFrame(sent, opcode, payload, used));
        EXPECT_EQ(opcode, WebSocket::kPing);
        EXPECT_EQ(sent.substr(used), "next");
        // Decoding the reply with the server's own decoder must give a pong with the same payload
        // and consume the whole string. decode refuses unmasked or non-final control frames, so
        // this also checks the reply's framing.
        std::string answer = bench::pongFor(payload);
        EXPECT_EQ(WebSocket::decode(answer), (WebSocket::Frame{WebSocket::kPong, ping}));
        EXPECT_EQ(answer, "");
    }
}

TEST(WebSocketFrames, AssembleJoinsFragmentsInOrder) {
    using Frame = WebSocket::Frame;
    // Two fragments of half bytes make the largest message the cases expect to pass; one more byte
    // in the second must fail with 1009.
    const std::size_t half = WebSocket::kMaxClientPayload / 2;
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        // Messages completed before any violation; failure 0 means the frames were all accepted.
        std::vector<Frame> messages;  // before the failure, if any
        int failure;
    } cases[] = {
        {"a whole frame passes", {Frame{1, "a"}}, {Frame{1, "a"}}, 0},
        {"three fragments", {Frame{1, "a", false}, Frame{0, "b", false}, Frame{0, "c"}}, {Frame{1, "abc"}}, 0},
        {"a binary message keeps its opcode", {Frame{2, "x", false}, Frame{0, "y"}}, {Frame{2, "xy"}}, 0},
        {"a character cut between fragments", {Frame{1, "\xE2\x9C", false}, Frame{0, "\x93"}}, {Frame{1, "\u2713"}}, 0},
        {"binary need not be UTF-8", {Frame{2, "\xFF\xC3"}}, {Frame{2, "\xFF\xC3"}}, 0},
        {"exactly the limit",
         {Frame{1, std::string(half, 'a'), false}, Frame{0, std::string(half, 'b')}},
         {Frame{1, std::string(half, 'a') + std::string(half, 'b')}},
         0},
        {"a continuation with nothing open", {Frame{1, "first"}, Frame{0, "lost"}}, {Frame{1, "first"}}, 1002},
        {"a new message while one is open", {Frame{1, "old", false}, Frame{1, "new"}}, {}, 1002},
        {"a new fragmented message while one is open", {Frame{2, "old", false}, Frame{1, "n", false}}, {}, 1002},
        {"invalid UTF-8 in a whole text", {Frame{1, "ok"}, Frame{1, "\xC3\x28"}}, {Frame{1, "ok"}}, 1007},
        {"a text that ends inside a character", {Frame{1, "a\xE2\x9C", false}, Frame{0, "b"}}, {}, 1007},
        {"one byte past the limit",
         {Frame{1, std::string(half, 'a'), false}, Frame{0, std::string(half + 1, 'b')}},
         {},
         1009},
    };
    // open carries a started, unfinished message between calls. assemble returns a message only
    // when a final frame completes it and throws at the first violation, so messages keeps what
    // came before. UTF-8 is checked on the joined text: E2 9C followed by 93 is valid, but a text
    // ending after E2 9C fails with 1007.
    for (const Case& c : cases) {
        std::optional<Frame> open;
        std::vector<Frame> messages;
        int failure = 0;
        try {
            for (const Frame& frame : c.frames) {
                if (auto message = WebSocket::assemble(open, frame)) messages.push_back(*message);
            }
        } catch (const WebSocketViolation& violation) {
            failure = violation.code();
        }
        EXPECT_EQ(messages, c.messages) << c.name;
        EXPECT_EQ(failure, c.failure) << c.name;
    }
}

TEST(WebSocketFrames, CloseReplyEchoesSendableCodesOnly) {
    // Builds a close payload as the code's two big-endian bytes followed by the reason, e.g. 4001
    // gives 0x0F 0xA1.
    auto close = [](int code, std::string reason = {}) { return bytes({code >> 8, code & 0xFF}) + reason; };
    // Expected replies: an empty payload answers 1000 and accepted codes are echoed. A one-byte
    // payload, or a code the cases list as not sendable (below 1000, 1004 to 1006, 1015, 1016,
    // 2999, 5000 and up), gives 1002. A reason that is not valid UTF-8, including one cut
    // mid-character, gives 1007.
    const std::pair<std::string, int> cases[] = {
        {"", 1000},
        {close(1000), 1000},
        {close(1001, "going away"), 1001},
        {close(1003), 1003},
        {close(1007), 1007},
        {close(1011), 1011},
        {close(1014), 1014},
        {close(3000), 3000},
        {close(4001, "bye \xE2\x9C\x93"), 4001},
        {close(4999), 4999},
        {"\x03", 1002},  // one byte
        {close(0), 1002},
        {close(999), 1002},
        {close(1004), 1002},
        {close(1005), 1002},
        {close(1006), 1002},
        {close(1015), 1002},
        {close(1016), 1002},
        {close(2999), 1002},
        {close(5000), 1002},
        {close(65535), 1002},
        {close(1000, "\xC3\x28"), 1007},
        {close(4001, "cut \xE2\x9C"), 1007},
    };
    // A violation arrives as WebSocketViolation rather than a return value, so both paths fold
    // into got.
    for (const auto& [payload, expected] : cases) {
        int got = 0;
        try {
            got = WebSocket::closeReply(payload);
        } catch (const WebSocketViolation& violation) {
            got = violation.code();
        }
        EXPECT_EQ(got, expected) << ::testing::PrintToString(payload);
    }
}

namespace {
// A socket over a fake connection, recording its callbacks.
struct Rig {
    // The release callback counts how often the socket hands back its connection, and tests wait
    // for released == 1 as the sign that closing has finished. onText and onClose are set before
    // start() so frames read afterwards reach them.
    explicit Rig(WebSocket::Limits limits = {}) {
        socket = WebSocket::create(
            connection, [this](WebSocket*) { ++released; }, limits);
        // onText runs on the socket's queue, not the test thread, so texts is guarded by mutex and
        // read only through received().
        socket->onText = [this](const std::string& text) {
            std::lock_guard lock(mutex);
            texts.push_back(text);
        };
        socket->onClose = [this] { ++closes; };
        socket->start();
    }
    ~Rig() {
        // Let work already on the socket's queue finish before the counters go.
        auto queue = socket->queue();
        socket.reset();
        queue->sync([] {});
    }
    // Returns a copy taken under the lock, so callers compare without holding it.
    std::vector<std::string> received() {
        std::lock_guard lock(mutex);
        return texts;
    }
    // Lets work already queued for the socket (closes, callbacks) run.
    void settle() { socket->queue()->sync([] {}); }

    // Declared before socket, so it is destroyed after it and still exists while the socket is
    // torn down.
    std::shared_ptr<veltrane::testing::FakeConnection> connection = veltrane::testing::FakeConnection::create();
    std::shared_ptr<WebSocket> socket;
    std::mutex mutex;
    std::vector<std::string> texts;
    // Atomic because the socket's queue increments these while the test thread reads them.
    std::atomic<int> closes{0};
    std::atomic<int> released{0};
};
using veltrane::testing::kCloseNormal;
}  // namespace

TEST(WebSocketConnection, TextFramesWholeSplitAndTogether) {
    Rig rig;
    const std::string hello = clientFrame(1, "hello");
    // Five bytes stop inside the six-byte header of a masked short frame (two header bytes plus a
    // four-byte mask), so nothing can decode yet; settle shows no callback is pending rather than
    // merely late.
    rig.connection->deliver(hello.substr(0, 5));
    rig.settle();
    EXPECT_TRUE(rig.received().empty());
    rig.connection->deliver(hello.substr(5));
    ASSERT_TRUE(eventually([&] { return rig.received().size() == 1; }));
    // Two frames in a single delivery must both be decoded from the same read.
    rig.connection->deliver(clientFrame(1, "one") + clientFrame(1, "two"));
    ASSERT_TRUE(eventually([&] { return rig.received().size() == 3; }));
    EXPECT_EQ(rig.received(), (std::vector<std::string>{"hello", "one", "two"}));
    EXPECT_TRUE(rig.connection->sent().empty());
}

// Binary messages and unsolicited pongs give neither callback nor reply; the text after them shows
// decoding continued past them.
TEST(WebSocketConnection, BinaryAndPongsAreIgnored) {
    Rig rig;
    rig.connection->deliver(clientFrame(2, "bin") + clientFrame(10, "p") + clientFrame(1, "after"));
    ASSERT_TRUE(eventually([&] { return rig.received().size() == 1; }));
    EXPECT_EQ(rig.received().front(), "after");
    EXPECT_TRUE(rig.connection->sent().empty());
}

TEST(WebSocketConnection, AFragmentedTextMessageArrivesWhole) {
    Rig rig;
    // As a browser sends a long message: a ping between the fragments, and a
    // character cut in two at a fragment's end.
    rig.connection->deliver(clientFrame(1, "{\"t\":\"\xC3", true, false) + clientFrame(9, "p") +
                            clientFrame(0, "\xBC", true, false));
    // Waiting for the pong shows the middle ping was answered while the text message was still
    // open.
    ASSERT_TRUE(eventually([&] { return rig.connection->sent().size() == 1; }));
    EXPECT_TRUE(rig.received().empty()) << "nothing before the final fragment";
    rig.connection->deliver(clientFrame(0, "\"}") + clientFrame(1, "after"));
    ASSERT_TRUE(eventually([&] { return rig.received().size() == 2; }));
    // 0xC3 and 0xBC, split across fragments, rejoin into one valid UTF-8 character.
    EXPECT_EQ(rig.received(), (std::vector<std::string>{"{\"t\":\"\xC3\xBC\"}", "after"}));
    EXPECT_EQ(rig.connection->sent(), std::vector<std::string>{bytes({0x8A, 0x01, 'p'})});
    EXPECT_FALSE(rig.socket->closed());
}

TEST(WebSocketConnection, PingIsAnsweredWithItsPayload) {
    Rig rig;
    rig.connection->deliver(clientFrame(9, "xy"));
    ASSERT_TRUE(eventually([&] { return rig.connection->sent().size() == 1; }));
    // The pong echoes the ping's two payload bytes, unmasked.
    EXPECT_EQ(rig.connection->sent().front(), bytes({0x8A, 0x02, 'x', 'y'}));
    EXPECT_FALSE(rig.socket->closed());
}

TEST(WebSocketConnection, ViolationsFailTheConnectionWithTheirCode) {
    // Each is followed by a ping and a text that must go unanswered.
    const std::string after = clientFrame(9, "p") + clientFrame(1, "after");
    // The 900 KB ping arrives cut to its first 64 KB, so its refusal must come from the header
    // alone. The last case joins a full-size first fragment with one more byte.
    const struct {
        const char* name;
        std::string bytes;
        int code;
    } cases[] = {
        {"unmasked frame", clientFrame(1, "hi", false), 1002},
        {"ping without the final bit", clientFrame(9, "p", true, false), 1002},
        {"ping of 900 KB, header and a little payload", clientFrame(9, std::string(900'000, 'p')).substr(0, 64 * 1024),
         1002},
        {"RSV1 on a text", bytes({0xC1}) + clientFrame(1, "x").substr(1), 1002},
        {"opcode 3", clientFrame(3, "x"), 1002},
        {"opcode 0xB", clientFrame(0xB, "x"), 1002},
        {"continuation with nothing open", clientFrame(0, "x"), 1002},
        {"new text inside a fragmented one", clientFrame(1, "a", true, false) + clientFrame(1, "b"), 1002},
        {"invalid UTF-8 text", clientFrame(1, "\xC3\x28"), 1007},
        {"invalid UTF-8 across fragments", clientFrame(1, "\xE2", true, false) + clientFrame(0, "\x28"), 1007},
        {"close with one byte", clientFrame(8, "\x03"), 1002},
        {"close with code 1005", clientFrame(8, bytes({0x03, 0xED})), 1002},
        {"close with code 2999", clientFrame(8, bytes({0x0B, 0xB7})), 1002},
        {"close reason not UTF-8", clientFrame(8, bytes({0x03, 0xE8, 0xFF})), 1007},
        {"over-long frame", bytes({0x81, 0xFF, 0, 0, 0, 0, 0, 0x0F, 0x42, 0x41}), 1009},
        {"fragments joining past the limit",
         clientFrame(1, std::string(WebSocket::kMaxClientPayload, 'a'), true, false) + clientFrame(0, "b"), 1009},
    };
    // A fresh Rig per case, since a failed socket stays closed. Release is the last step of
    // failing, so after settle each case must show exactly one close frame carrying its code in
    // network order, no text (not even the trailing "after"), one onClose and a cancelled
    // connection.
    for (const auto& c : cases) {
        Rig rig;
        rig.connection->deliver(c.bytes + after);
        ASSERT_TRUE(eventually([&] { return rig.released == 1; })) << c.name;
        rig.settle();
        EXPECT_EQ(rig.connection->sent(), std::vector<std::string>{bytes({0x88, 0x02, c.code >> 8, c.code & 0xFF})})
            << c.name;
        EXPECT_TRUE(rig.received().empty()) << c.name;
        EXPECT_EQ(rig.closes, 1) << c.name;
        EXPECT_TRUE(rig.socket->closed()) << c.name;
        EXPECT_GE(rig.connection->cancelCount(), 1) << c.name;
    }
}

TEST(WebSocketConnection, APeersCloseIsEchoedWithItsCode) {
    // An empty payload and code 1000 both get kCloseNormal. Other codes are echoed as the two code
    // bytes alone, so the reply to 4001 drops the reason "bye ✓".
    const std::pair<std::string, std::string> cases[] = {
        {"", kCloseNormal},
        {bytes({0x03, 0xE8}), kCloseNormal},
        {bytes({0x03, 0xE9}), bytes({0x88, 0x02, 0x03, 0xE9})},
        {bytes({0x0F, 0xA1}) + "bye \xE2\x9C\x93", bytes({0x88, 0x02, 0x0F, 0xA1})},
    };
    for (const auto& [payload, answer] : cases) {
        Rig rig;
        rig.connection->deliver(clientFrame(8, payload));
        ASSERT_TRUE(eventually([&] { return rig.released == 1; })) << payload;
        EXPECT_EQ(rig.connection->sent(), std::vector<std::string>{answer}) << payload;
        EXPECT_EQ(rig.closes, 1);
    }
}

// A peer's close does not stop decoding of bytes already buffered behind it: the text after it
// still reaches onText.
TEST(WebSocketConnection, FramesBehindACloseAreStillHandled) {
    Rig rig;
    rig.connection->deliver(clientFrame(8, "") + clientFrame(1, "late"));
    ASSERT_TRUE(eventually([&] { return rig.released == 1; }));
    EXPECT_EQ(rig.received(), std::vector<std::string>{"late"});
}

// Only the first close sends a frame, here 1001 as 0x03 0xE9. The later close, send and ping are
// dropped without error, and onClose still runs once.
TEST(WebSocketConnection, CloseSendsOnceThenNothing) {
    Rig rig;
    rig.socket->close(1001);
    rig.socket->close(1000);
    rig.socket->send("too late");
    rig.socket->ping();
    ASSERT_TRUE(eventually([&] { return rig.released == 1; }));
    rig.settle();
    EXPECT_EQ(rig.connection->sent(), std::vector<std::string>{bytes({0x88, 0x02, 0x03, 0xE9})});
    EXPECT_EQ(rig.closes, 1);
}

// End of stream ends the socket without a close frame, because no one is left to read it; a later
// close is a no-op.
TEST(WebSocketConnection, PeerEndOfStreamClosesWithoutAFrameAndReleasesTheConnection) {
    Rig rig;
    rig.connection->endStream();
    ASSERT_TRUE(eventually([&] { return rig.released == 1; }));
    EXPECT_EQ(rig.closes, 1);
    EXPECT_TRUE(rig.connection->sent().empty());
    EXPECT_GE(rig.connection->cancelCount(), 1) << "the descriptor must not outlive the stream";
    rig.socket->close(1000);
    rig.settle();
    EXPECT_TRUE(rig.connection->sent().empty());
}

// The server's release hook is separate from onClose, so both run once even after a test replaces
// onClose.
TEST(WebSocketConnection, ReplacedOnCloseAndTheServersHookBothRunOnce) {
    Rig rig;
    std::atomic<int> first{0}, second{0};
    rig.socket->onClose = [&] { ++first; };
    rig.socket->onClose = [&] { ++second; };  // a single slot: replaces the one before
    rig.connection->endStream();
    ASSERT_TRUE(eventually([&] { return rig.released == 1; }));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

// ping() sends an empty ping, 0x89 0x00. The JSON text is compared byte for byte, so the
// serializer's sorted key order and its escaping of "/" as "\/" are part of the wire format.
TEST(WebSocketConnection, SendPingAndJSON) {
    Rig rig;
    rig.socket->send("hi");
    rig.socket->ping();
    rig.socket->sendJSON(Json{{"type", "state"}, {"a", "b/c"}});
    ASSERT_TRUE(eventually([&] { return rig.connection->sent().size() == 3; }));
    auto sent = rig.connection->sent();
    EXPECT_EQ(sent[0], bytes({0x81, 0x02, 'h', 'i'}));
    EXPECT_EQ(sent[1], bytes({0x89, 0x00}));
    EXPECT_EQ(sent[2], WebSocket::encode(1, R"({"a":"b\/c","type":"state"})"));
}

// Bytes read along with the upgrade request are passed to start() and decoded before anything the
// connection delivers later, so "early" precedes "later".
TEST(WebSocketConnection, BytesReceivedWithTheUpgradeAreDecodedFirst) {
    auto connection = veltrane::testing::FakeConnection::create();
    auto socket = WebSocket::create(connection);
    std::mutex mutex;
    std::vector<std::string> texts;
    socket->onText = [&](const std::string& t) {
        std::lock_guard lock(mutex);
        texts.push_back(t);
    };
    socket->start(clientFrame(1, "early"));
    connection->deliver(clientFrame(1, "later"));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return texts.size() == 2;
    }));
    EXPECT_EQ(texts, (std::vector<std::string>{"early", "later"}));
}

// stall keeps written frames waiting, as a client that stopped reading would. A 600-byte text
// needs the 16-bit length form, so each frame is 604 bytes. One frame waits under the 1000-byte
// limit, but a second would make 1208, so the socket closes instead of queuing it.
TEST(WebSocketConnection, AClientThatStopsReadingIsClosedAtTheQueueLimit) {
    WebSocket::Limits limits;
    limits.maxQueuedBytes = 1000;
    Rig rig(limits);
    rig.connection->stall();
    const std::string text(600, 's');
    rig.socket->send(text);
    rig.settle();
    EXPECT_EQ(rig.closes, 0) << "under the limit";
    rig.socket->send(text);  // 1,208 bytes would wait
    ASSERT_TRUE(eventually([&] { return rig.released == 1; }));
    EXPECT_EQ(rig.closes, 1);
    EXPECT_TRUE(rig.socket->closed());
    EXPECT_GE(rig.connection->cancelCount(), 1);
    EXPECT_EQ(rig.connection->sent().size(), 1u) << "the second frame was never queued";
}

// The limit applies to the backlog a frame joins, not to the frame's size. The 1504-byte frame
// goes out onto an empty queue, yet a 3-byte frame behind it closes the socket.
TEST(WebSocketConnection, OneMessageLargerThanTheLimitStillGoesOutAlone) {
    WebSocket::Limits limits;
    limits.maxQueuedBytes = 1000;
    Rig rig(limits);
    rig.connection->stall();
    rig.socket->send(std::string(1500, 'b'));
    rig.settle();
    EXPECT_EQ(rig.closes, 0);
    EXPECT_EQ(rig.connection->sent().size(), 1u);
    rig.socket->send("x");  // now behind a backlog past the limit
    ASSERT_TRUE(eventually([&] { return rig.released == 1; }));
    EXPECT_EQ(rig.closes, 1);
}

// With the reader stalled, close(4001) still queues its frame (0x0F 0xA1). The socket then waits
// only closeGrace, 50 ms, for the peer before releasing.
TEST(WebSocketConnection, CloseToAClientThatDoesNotReadEndsAfterTheGrace) {
    WebSocket::Limits limits;
    limits.closeGrace = 50ms;
    Rig rig(limits);
    rig.connection->stall();
    rig.socket->close(4001);
    ASSERT_TRUE(eventually([&] { return rig.released == 1; }));
    EXPECT_EQ(rig.closes, 1);
    EXPECT_GE(rig.connection->cancelCount(), 1);
    EXPECT_EQ(rig.connection->sent(), std::vector<std::string>{bytes({0x88, 0x02, 0x0F, 0xA1})});
}

namespace {
// Counts only empty pings, the form ping() sends.
std::size_t pingsSent(const veltrane::testing::FakeConnection& connection) {
    const auto sent = connection.sent();
    return static_cast<std::size_t>(std::count(sent.begin(), sent.end(), bytes({0x89, 0x00})));
}
}  // namespace

// Whatever the client sends after a ping proves it is there: the deadline is
// long, so only an answer that did not count could stop the next ping.
TEST(WebSocketConnection, ASilentClientIsPingedAndAnyFrameAnswers) {
    const struct {
        const char* name;
        std::string answer;
    } cases[] = {
        {"pong", clientFrame(10, "")},
        {"text", clientFrame(1, "{}")},
        {"its own ping", clientFrame(9, "p")},
    };
    // Each case starts its own Rig with 20 ms of silence before pinging. After the first ping, the
    // case's frame must count as the answer and restart the silence timer, so a second ping
    // follows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebSocket::Limits limits;
        limits.silenceBeforePing = 20ms;
        limits.answerDeadline = std::chrono::hours(1);
        Rig rig(limits);
        ASSERT_TRUE(eventually([&] { return pingsSent(*rig.connection) == 1; }));
        rig.connection->deliver(c.answer);
        ASSERT_TRUE(eventually([&] { return pingsSent(*rig.connection) == 2; }));
        EXPECT_FALSE(rig.socket->closed());
        EXPECT_EQ(rig.closes, 0);
    }
}

// After 20 ms of silence one ping goes out; with no frame back within 50 ms the socket is dropped,
// released and its connection cancelled.
TEST(WebSocketConnection, AClientThatAnswersNoPingIsDroppedAfterTheDeadline) {
    WebSocket::Limits limits;
    limits.silenceBeforePing = 20ms;
    limits.answerDeadline = 50ms;
    Rig rig(limits);
    ASSERT_TRUE(eventually([&] { return rig.released == 1; }));
    EXPECT_EQ(rig.closes, 1);
    EXPECT_TRUE(rig.socket->closed());
    EXPECT_GE(rig.connection->cancelCount(), 1);
    // Gone: no close frame waits for a reader that is not there.
    EXPECT_EQ(rig.connection->sent(), std::vector<std::string>{bytes({0x89, 0x00})});
}

TEST(WebSocketConnection, DroppingTheLastReferenceCancelsTheConnection) {
    auto connection = veltrane::testing::FakeConnection::create();
    {
        auto socket = WebSocket::create(connection);
        socket->start();
        // receivePending shows a read is outstanding, so the cancel checked below comes from the
        // socket's destruction at the end of the scope.
        ASSERT_TRUE(eventually([&] { return connection->receivePending(); }));
    }
    EXPECT_GE(connection->cancelCount(), 1);
}

TEST(WebSocketBroadcast, EveryOpenSocketGetsTheFrameBeforeItReturns) {
    // More sockets than one thread writes alone, so the network threads share them.
    constexpr std::size_t kSockets = 5 * WebSocket::kBroadcastSlice + 3;
    std::vector<std::shared_ptr<veltrane::testing::FakeConnection>> connections;
    std::vector<std::shared_ptr<WebSocket>> sockets;
    for (std::size_t i = 0; i < kSockets; ++i) {
        connections.push_back(veltrane::testing::FakeConnection::create());
        sockets.push_back(WebSocket::create(connections.back()));
    }
    // The socket closed beforehand gets only its own close frame, 1000 as 0x03 0xE8, and nothing
    // from the broadcast or the later send.
    sockets[3]->close(1000);
    const std::string state = R"({"payload":{},"type":"state"})";

    // broadcast returns only after every open socket has the frame queued, which is why "after"
    // must follow it on each connection.
    WebSocket::broadcast(sockets, state);
    // Whatever is sent to a socket afterwards follows the broadcast.
    for (auto& socket : sockets) socket->send("after");

    const std::vector<std::string> expected{WebSocket::encode(1, state), WebSocket::encode(1, "after")};
    for (std::size_t i = 0; i < kSockets; ++i) {
        if (i == 3)
            EXPECT_EQ(connections[i]->sent(), std::vector<std::string>{bytes({0x88, 0x02, 0x03, 0xE8})});
        else
            EXPECT_EQ(connections[i]->sent(), expected) << "socket " << i;
    }
    WebSocket::broadcast({}, state);  // nothing to do, nothing to fail
}
