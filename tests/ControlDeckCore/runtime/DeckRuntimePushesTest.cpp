// What reaches a tablet's socket and when: the state pushes that follow a
// command and the adapters' own reports, and the pings that find a tablet
// gone. The sockets are the test toolkit's raw client, driven step by step.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ControlDeckCore/adapters/FakeMediaAdapter.h"
#include "ControlDeckCore/adapters/FakeVolumeAdapter.h"
#include "platform/dispatch/SerialQueue.h"
#include "tests/ControlDeckCore/runtime/RuntimeFixture.h"
#include "tests/support/Eventually.h"
#include "tests/support/PairedTablet.h"

namespace veltrane::deck::testing {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::eventually;
using veltrane::testing::EventCounter;

// The host volume adapter's timing: a change the runtime makes is reported
// at once, and the audio server's event for it once more a moment later, from
// the adapter's own queue, with nothing new in it.
class EchoingVolumeAdapter : public FakeVolumeAdapter {
public:
    using FakeVolumeAdapter::setVolume;
    void setVolume(double level, const std::optional<std::string>& deviceId) override {
        FakeVolumeAdapter::setVolume(level, deviceId);
        echo();
    }
    void setMuted(bool muted) override {
        FakeVolumeAdapter::setMuted(muted);
        echo();
    }
    // Reports made from the audio queue so far.
    std::shared_ptr<EventCounter> echoes = std::make_shared<EventCounter>();

private:
    void echo() {
        audio_->async([callback = onChange(), echoes = echoes] {
            if (callback) callback();
            echoes->add();
        });
    }
    std::shared_ptr<dispatch::SerialQueue> audio_ = dispatch::SerialQueue::create("test.audio");
};

// A tablet's socket and the messages it was sent, in order.
class TabletSocket {
public:
    TabletSocket(std::uint16_t port, const std::string& session)
        : tablet_(port, session, [this](const std::string& text) { received(text); }) {}

    std::vector<Json> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::size_t count() const { return messages().size(); }
    // Waits for a message of `type` after the first `from`; its index.
    std::optional<std::size_t> awaitType(const std::string& type, std::size_t from = 0) const {
        std::optional<std::size_t> found;
        eventually([&] {
            const std::vector<Json> seen = messages();
            for (std::size_t i = from; i < seen.size() && !found; ++i)
                if (seen[i].value("type", "") == type) found = i;
            return found.has_value();
        });
        return found;
    }
    // The state messages among those from `from` up to `to`.
    std::size_t statesBetween(std::size_t from, std::size_t to) const {
        const std::vector<Json> seen = messages();
        std::size_t states = 0;
        for (std::size_t i = from; i < to && i < seen.size(); ++i) states += seen[i].value("type", "") == "state";
        return states;
    }
    // The state pushes set off by what `act` does, counted once a ping sent
    // after it is answered: the runtime handles that ping after everything
    // `act` queued.
    std::size_t pushesOf(const std::function<void()>& act) {
        const std::size_t before = count();
        act();
        tablet_.send(R"({"type":"ping","t":1})");
        const std::optional<std::size_t> pong = awaitType("pong", before);
        EXPECT_TRUE(pong) << "no pong";
        return pong ? statesBetween(before, *pong) : 0;
    }
    void send(const std::string& text) { tablet_.send(text); }
    void sleep() { tablet_.sleep(); }

private:
    void received(const std::string& text) {
        std::optional<Json> json = JSON::parse(text);
        std::lock_guard lock(mutex_);
        messages_.push_back(json.value_or(Json()));
    }
    mutable std::mutex mutex_;
    std::vector<Json> messages_;
    veltrane::testing::PairedTablet tablet_;  // last: its reader goes before the messages
};

class StatePushTest : public RuntimeFixture {
protected:
    void start(RuntimeOptions options) {
        startRuntime(std::move(options));
        // No periodic pushes: every state a socket sees has a cause here.
        DeckSettings settings = runtime->settings();
        settings.systemStatsEnabled = false;
        runtime->updateSettings(settings);
    }
    // A track that plays: its elapsed and elapsedAt move with every state written.
    void playTrack() {
        fake<FakeMediaAdapter>()->fields.modify([](FakeMediaAdapter::Fields& f) {
            f.isPlaying = true;
            f.elapsed = 30;
            f.elapsedCapturedAt = std::chrono::system_clock::now();
        });
    }
    std::unique_ptr<TabletSocket> connect(const PairedTablet& paired) {
        auto socket = std::make_unique<TabletSocket>(runtime->port(), paired.session);
        EXPECT_TRUE(socket->awaitType("state")) << "no state after the upgrade";
        return socket;
    }
    // Whether `/api/devices` lists `deviceId` as connected.
    std::optional<bool> listedConnected(const std::string& deviceId) const {
        const Json devices = body(authed("GET", "/api/devices"))["data"];
        for (const Json& device : devices)
            if (device.value("id", "") == deviceId) return device.value("connected", false);
        return std::nullopt;
    }
};

TEST_F(StatePushTest, OneCommandIsOnePushThoughTheAdapterReportsItAgainLater) {
    auto volume = std::make_shared<EchoingVolumeAdapter>();
    adapters.volume = volume;
    start(optionsFor(data.path()));
    pair();
    playTrack();
    auto socket = connect(tablet);
    int echoes = 0;
    for (const std::string command : {R"({"type":"set_volume","level":0.3})", R"({"type":"volume_up"})",
                                      R"({"type":"toggle_mute"})", R"({"type":"set_mute","muted":true})"}) {
        SCOPED_TRACE(command);
        const std::size_t pushes = socket->pushesOf([&] {
            const std::size_t before = socket->count();
            socket->send(R"({"type":"command","payload":)" + command + "}");
            ASSERT_TRUE(socket->awaitType("command_result", before));
            // The adapter's second report is in before the ping is sent.
            ASSERT_TRUE(volume->echoes->waitFor(++echoes));
        });
        EXPECT_EQ(pushes, 1u);
    }
}

// A report from outside is pushed when it tells the tablet something, and
// only then; a playhead read again where it was expected is nothing new.
TEST_F(StatePushTest, AnAdaptersOwnReportIsPushedOnlyWhenItChangesSomething) {
    start(optionsFor(data.path()));
    pair();
    playTrack();
    auto socket = connect(tablet);
    auto media = fake<FakeMediaAdapter>();
    using Fields = FakeMediaAdapter::Fields;
    const auto now = [] { return std::chrono::system_clock::now(); };
    const struct {
        const char* name;
        std::function<void(Fields&)> change;
        std::size_t pushes;
    } cases[] = {
        {"nothing changed", [](Fields&) {}, 0},
        {"the playhead read again where it runs to",
         [&](Fields& f) {
             const auto at = now();
             f.elapsed += std::chrono::duration<double>(at - f.elapsedCapturedAt).count();
             f.elapsedCapturedAt = at;
         },
         0},
        {"a seek", [&](Fields& f) { f.elapsed = 150, f.elapsedCapturedAt = now(); }, 1},
        {"paused", [](Fields& f) { f.isPlaying = false; }, 1},
        {"the paused playhead read again later", [&](Fields& f) { f.elapsedCapturedAt = now(); }, 0},
        {"another track", [](Fields& f) { f.title = "Another Track"; }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(socket->pushesOf([&] {
            media->fields.modify(c.change);
            media->onChange()();
        }),
                  c.pushes);
    }
}

// A tablet that sleeps answers no ping: with short deadlines the runtime drops
// its socket and the other tablet is told it is gone; the awake one, which
// answers, stays.
TEST_F(StatePushTest, ATabletThatStopsAnsweringIsDroppedAndShownDisconnected) {
    RuntimeOptions options = optionsFor(data.path());
    // The awake tablet's answers have seconds to spare, however loaded the machine.
    options.socketPings = RuntimeOptions::SocketPings{200ms, 5s};
    start(std::move(options));
    const PairedTablet asleep = pair("Asleep");
    const PairedTablet awake = pair("Awake");
    auto sleeper = connect(asleep);
    auto other = connect(awake);
    ASSERT_EQ(listedConnected(asleep.deviceId), true);

    sleeper->sleep();
    const auto lastSaysAsleepIsGone = [&] {
        const std::vector<Json> seen = other->messages();
        for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
            if (it->value("type", "") != "state") continue;
            for (const Json& device : (*it)["payload"]["connectedDevices"])
                if (device.value("id", "") == asleep.deviceId) return !device.value("connected", true);
            return false;
        }
        return false;
    };
    EXPECT_TRUE(eventually(lastSaysAsleepIsGone));
    EXPECT_EQ(listedConnected(asleep.deviceId), false);
    EXPECT_EQ(listedConnected(awake.deviceId), true) << "it answered every ping";
    EXPECT_EQ(other->pushesOf([] {}), 0u) << "still served";
}

}  // namespace
}  // namespace veltrane::deck::testing
