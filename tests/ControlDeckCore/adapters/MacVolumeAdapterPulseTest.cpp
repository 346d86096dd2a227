/*
 * Runs the volume adapter against a private PulseAudio server through PulseAudioSystem. It checks
 * that listing, setting and selecting sinks reach the server, and that changes made from outside
 * with pactl reach the adapter's cache and its change callback. The fixture skips every test when
 * the private server is not running. make() builds an adapter whose command runner counts each
 * fallback script run in scripts, and whose callback counts changes. A last test points the
 * adapter at a socket nothing listens on, to see each read fall back and each setter throw.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>

#include "ControlDeckCore/adapters/MacVolumeAdapter.h"
#include "ControlDeckCore/shared/DeckError.h"
#include "platform/audio/PulseAudioSystem.h"
#include "tests/support/Eventually.h"
#include "tools/pulse/PrivatePulseServer.h"

using namespace veltrane::deck;
using veltrane::audio::PulseAudioSystem;
using veltrane::testing::EventCounter;
using veltrane::testing::eventually;
using veltrane::testing::PrivatePulseServer;

namespace {

// Wraps the adapter's own shell runner so each command still runs but first bumps the shared
// counter; the lambda holds a copy of the shared_ptr, keeping the counter alive with it.
MacVolumeAdapter::CommandRunner shellRunner(std::shared_ptr<std::atomic<int>> runs) {
    return [runs, run = MacVolumeAdapter::shellRunner()](const std::string& path,
                                                         const std::vector<std::string>& arguments, double timeout) {
        ++*runs;
        return run(path, arguments, timeout);
    };
}

// Returns a copy of the output with the given id, or nullopt when none matches; callers that
// dereference the result assume the id is listed.
std::optional<AudioOutput> find(const std::vector<AudioOutput>& outputs, const std::string& id) {
    for (const auto& o : outputs)
        if (o.id == id) return o;
    return std::nullopt;
}

// Runs action and returns the DeckError it throws, or nullopt when it returns normally; any other
// exception passes through.
template <class Action>
std::optional<DeckError> errorOf(Action action) {
    try {
        action();
    } catch (const DeckError& error) {
        return error;
    }
    return std::nullopt;
}

// Against a private PulseAudio server with the null sinks "speakers"
// (default) and "headphones".
class MacVolumeAdapterPulseTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server.running()) GTEST_SKIP() << "no private PulseAudio server: " << server.failure();
    }

    // `poll` slowed down shows what the server's change events alone bring.
    std::shared_ptr<MacVolumeAdapter> make(double poll = MacVolumeAdapter::kPollInterval) {
        auto adapter =
            MacVolumeAdapter::create(std::make_shared<PulseAudioSystem>(server.address()), shellRunner(scripts), poll);
        // changes is copied into the lambda, so the callback keeps the counter alive for as long
        // as the adapter holds it.
        adapter->setOnChange([changes = changes] { changes->add(); });
        return adapter;
    }

    PrivatePulseServer server;
    std::shared_ptr<std::atomic<int>> scripts = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<EventCounter> changes = std::make_shared<EventCounter>();
};

TEST_F(MacVolumeAdapterPulseTest, ListsTheSinks) {
    auto adapter = make();
    auto outputs = adapter->outputs();
    ASSERT_EQ(outputs.size(), 2u);
    // Each sink is read as id, description, level 1.0, unmuted, and whether it is the default;
    // only "speakers" is current.
    EXPECT_EQ(outputs[0], (AudioOutput{"speakers", "Speakers", 1.0, false, true}));
    EXPECT_EQ(outputs[1], (AudioOutput{"headphones", "Headphones", 1.0, false, false}));
    EXPECT_EQ(adapter->volume(), 1.0);
    EXPECT_FALSE(adapter->isMuted());
}

TEST_F(MacVolumeAdapterPulseTest, SetVolumeMovesTheDefaultSink) {
    auto adapter = make();
    // pactl shows 0.404 as 40%, yet the adapter reads back about 0.404 within 1e-4, so the level
    // is not rounded to whole percents on its way.
    adapter->setVolume(0.404);
    std::string line = server.pactlLine({"get-sink-volume", "@DEFAULT_SINK@"});
    EXPECT_NE(line.find("/  40% /"), std::string::npos) << line;
    EXPECT_NEAR(adapter->volume(), 0.404, 1e-4);
    adapter->setMuted(true);
    EXPECT_EQ(server.pactlLine({"get-sink-mute", "@DEFAULT_SINK@"}), "Mute: yes");
    adapter->setVolume(0.25, std::optional<std::string>("headphones"));
    line = server.pactlLine({"get-sink-volume", "headphones"});
    EXPECT_NE(line.find("/  25% /"), std::string::npos) << line;
    EXPECT_NEAR(adapter->volume(), 0.404, 1e-4) << "headphones are not the default output";
    // No script ran: every write here went through PulseAudioSystem and none took the pactl
    // fallback.
    EXPECT_EQ(*scripts, 0) << "the server took every write itself";
    // The headphones' listed level is awaited rather than read at once, because it changes only
    // when the adapter's cache catches up.
    ASSERT_TRUE(eventually([&] { return find(adapter->outputs(), "headphones")->volume < 0.26; }));
}

TEST_F(MacVolumeAdapterPulseTest, ChangesMadeElsewhereReachOnChangeWithoutThePoll) {
    // With a poll interval of an hour, any update seen here comes from the server's change events.
    auto adapter = make(3600);
    int before = changes->count();
    ASSERT_EQ(server.pactl({"set-sink-mute", "speakers", "1"}).status, 0);
    ASSERT_TRUE(changes->waitFor(before + 1));
    // The change counted may be an earlier one (the subscription's first
    // reading); with the poll an hour away only the server's events can
    // bring the mute.
    ASSERT_TRUE(eventually([&] { return adapter->isMuted() && find(adapter->outputs(), "speakers")->muted; }));

    before = changes->count();
    ASSERT_EQ(server.pactl({"set-sink-volume", "speakers", "30%"}).status, 0);
    ASSERT_TRUE(changes->waitFor(before + 1));
    ASSERT_TRUE(eventually([&] { return std::abs(adapter->volume() - 0.30) < 1e-3; }));

    // A new default output moves the listeners with it.
    ASSERT_EQ(server.pactl({"set-default-sink", "headphones"}).status, 0);
    ASSERT_TRUE(eventually([&] { return find(adapter->outputs(), "headphones")->current; }));
    // isMuted now reports the headphones, which were never muted, although the speakers stay
    // muted.
    EXPECT_FALSE(adapter->isMuted());
    before = changes->count();
    ASSERT_EQ(server.pactl({"set-sink-volume", "headphones", "20%"}).status, 0);
    ASSERT_TRUE(changes->waitFor(before + 1));
    ASSERT_TRUE(eventually([&] { return std::abs(adapter->volume() - 0.20) < 1e-3; }));

    // A new sink is listed.
    ASSERT_EQ(server.pactl({"load-module", "module-null-sink", "sink_name=hdmi",
                            "sink_properties=device.description=HDMI"}).status, 0);
    // A sink loaded at runtime is listed, with its description as its name.
    ASSERT_TRUE(eventually([&] { return find(adapter->outputs(), "hdmi").has_value(); }));
    EXPECT_EQ(find(adapter->outputs(), "hdmi")->name, "HDMI");
}

TEST_F(MacVolumeAdapterPulseTest, SelectOutputMakesItTheDefaultSink) {
    auto adapter = make();
    int before = changes->count();
    // At least one change is announced before selectOutput returns, since the count is checked
    // right after the call without waiting.
    adapter->selectOutput("headphones");
    EXPECT_GT(changes->count(), before);
    EXPECT_EQ(server.pactlLine({"get-default-sink"}), "headphones");
    auto outputs = adapter->outputs();
    EXPECT_TRUE(find(outputs, "headphones")->current);
    EXPECT_FALSE(find(outputs, "speakers")->current);

    // An unknown id is a notFound DeckError, both when selecting it and when setting its volume,
    // and these failed attempts leave the default sink as it was.
    auto error = errorOf([&] { adapter->selectOutput("nowhere"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, DeckError::notFound());
    error = errorOf([&] { adapter->setVolume(0.5, std::optional<std::string>("nowhere")); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, DeckError::notFound());
    EXPECT_EQ(server.pactlLine({"get-default-sink"}), "headphones");
}

// Without a server every read falls back, the setters try pactl, which
// fails too, so they throw and the levels stay; naming an output fails the
// same way, since none is known while no server answers.
TEST(MacVolumeAdapterWithoutServer, AnswersWithoutCrashing) {
    auto scripts = std::make_shared<std::atomic<int>>(0);
    // The address names a socket that does not exist; the logger discards its lines so the
    // no-server message stays out of the test output.
    auto adapter = MacVolumeAdapter::create(std::make_shared<PulseAudioSystem>("unix:/nonexistent/veltrane/native"),
                                            shellRunner(scripts), MacVolumeAdapter::kPollInterval,
                                            DeckLogger([](const std::string&) {}));
    EXPECT_TRUE(adapter->outputs().empty());
    // With no server, volume falls back to 0.5 and mute to false.
    EXPECT_EQ(adapter->volume(), 0.5);
    EXPECT_FALSE(adapter->isMuted());

    const std::vector<std::function<void()>> attempts = {
        [&] { adapter->setVolume(0.3); },
        [&] { adapter->setMuted(true); },
        [&] { adapter->selectOutput("speakers"); },
        [&] { adapter->setVolume(0.2, std::optional<std::string>("speakers")); },
    };
    for (const auto& attempt : attempts) {
        try {
            attempt();
            ADD_FAILURE() << "a change nobody applied did not throw";
        } catch (const DeckError& error) {
            ADD_FAILURE() << "answered " << error.code() << ", not as no server answering";
        } catch (const std::runtime_error& error) {
            // Each setter's error is a plain runtime_error whose message begins "No sound server
            // answers (", not a DeckError.
            EXPECT_EQ(std::string(error.what()).rfind("No sound server answers (", 0), 0u) << error.what();
        }
    }
    // Only setVolume without an id and setMuted, the two changes of the default output, tried
    // pactl. The two calls naming "speakers" failed before any script ran, since no output is
    // known.
    EXPECT_EQ(*scripts, 2) << "pactl tried for the default output's changes only";
    EXPECT_EQ(adapter->volume(), 0.5);
    EXPECT_FALSE(adapter->isMuted());
    // A forced refresh still finds no outputs and does not throw.
    adapter->refreshCache(true);
    EXPECT_TRUE(adapter->outputs().empty());
}

}  // namespace
