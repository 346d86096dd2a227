// Which sockets a state message goes to.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ControlDeckCore/runtime/SocketRoster.h"
#include "tests/ControlDeckCore/server/http/FakeConnection.h"

namespace veltrane::deck {
namespace {

using veltrane::testing::FakeConnection;

// A message whose fingerprint is its whole text.
StateMessage plain(std::string text) {
    StateMessage message{std::move(text), {}};
    message.fingerprint = StateFingerprinter().of(message.text);
    return message;
}

struct RosterSocket {
    std::shared_ptr<FakeConnection> connection = FakeConnection::create();
    std::shared_ptr<WebSocket> socket = WebSocket::create(connection);
    // The state messages it was sent.
    std::size_t states(const std::string& message) const {
        const std::string frame = WebSocket::encode(WebSocket::kText, message);
        const auto sent = connection->sent();
        return static_cast<std::size_t>(std::count(sent.begin(), sent.end(), frame));
    }
};

TEST(SocketRoster, AStateGoesOnlyWhereItIsNewUnlessForced) {
    SocketRoster roster;
    RosterSocket a, b, waiting;
    roster.admit(a.socket, "tab-1");
    roster.admit(b.socket, "tab-2");
    ASSERT_TRUE(roster.admitWaiting(waiting.socket));
    const StateMessage first = plain(R"({"payload":{"volume":0.5},"type":"state"})");
    const StateMessage second = plain(R"({"payload":{"volume":0.6},"type":"state"})");
    const StatePushes::Push changed{.spread = true}, forced{.spread = true, .forced = true};

    roster.sendState(a.socket.get(), first);  // as after its hello
    roster.broadcastState(first, changed);
    EXPECT_EQ(a.states(first.text), 1u) << "it had this state already";
    EXPECT_EQ(b.states(first.text), 1u);

    roster.broadcastState(first, changed);
    EXPECT_EQ(a.states(first.text) + b.states(first.text), 2u) << "nobody gets the same state twice";

    roster.broadcastState(second, changed);
    roster.broadcastState(first, changed);
    EXPECT_EQ(a.states(second.text), 1u);
    EXPECT_EQ(a.states(first.text), 2u) << "back to an earlier state is a change";

    roster.broadcastState(first, forced);
    EXPECT_EQ(a.states(first.text), 3u);
    EXPECT_EQ(b.states(first.text), 3u);
    EXPECT_TRUE(waiting.connection->sent().empty()) << "unauthenticated sockets get no state";
}

TEST(SocketRoster, ADeviceLeavesWithItsLastSocket) {
    SocketRoster roster;
    RosterSocket first, second, waiting;
    EXPECT_TRUE(roster.admit(first.socket, "tab"));
    EXPECT_FALSE(roster.admit(second.socket, "tab")) << "already connected";
    ASSERT_TRUE(roster.admitWaiting(waiting.socket));
    EXPECT_FALSE(roster.remove(waiting.socket));
    EXPECT_FALSE(roster.remove(first.socket)) << "the other socket keeps it connected";
    EXPECT_TRUE(roster.remove(second.socket));
    EXPECT_TRUE(roster.connectedDeviceIds().empty());
}

// A client that leaks sockets on reconnect holds no more than its device's
// share: each socket past the bound closes that device's oldest, with the
// code and reason a tablet can act on; other devices keep theirs.
TEST(SocketRoster, ADeviceHoldsAtMostItsBoundAndLosesItsOldestFirst) {
    constexpr std::size_t kBound = SocketRoster::kMaxSocketsPerDevice;
    constexpr std::size_t kPast = 3;
    std::string superseded{static_cast<char>(SocketRoster::kCloseSuperseded >> 8),
                           static_cast<char>(SocketRoster::kCloseSuperseded & 0xFF)};
    superseded += SocketRoster::kSupersededReason;
    const std::string closeFrame = WebSocket::encode(WebSocket::kClose, superseded);

    SocketRoster roster;
    RosterSocket other, waiting;
    roster.admit(other.socket, "tab-2");
    ASSERT_TRUE(roster.admitWaiting(waiting.socket));
    std::vector<RosterSocket> leaked(kBound + kPast);
    for (RosterSocket& socket : leaked) roster.admit(socket.socket, "tab-1");
    // The same socket saying "hello" again is not one more.
    roster.admit(leaked.back().socket, "tab-1");

    for (std::size_t i = 0; i < leaked.size(); ++i) {
        SCOPED_TRACE(i);
        const bool oldest = i < kPast;
        EXPECT_EQ(leaked[i].socket->closed(), oldest);
        EXPECT_EQ(leaked[i].connection->sent(), oldest ? std::vector<std::string>{closeFrame}
                                                       : std::vector<std::string>{});
        EXPECT_EQ(roster.find(leaked[i].socket.get()) != nullptr, !oldest);
    }
    EXPECT_FALSE(other.socket->closed());
    EXPECT_FALSE(waiting.socket->closed());
    EXPECT_EQ(roster.connectedDeviceIds(), (std::set<std::string>{"tab-1", "tab-2"}));
    // A closed one's removal, when its close comes round, finds nothing.
    EXPECT_FALSE(roster.remove(leaked.front().socket));
}

}  // namespace
}  // namespace veltrane::deck
