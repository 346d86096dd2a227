/*
 * Tests PulseAudioSystem against a private PulseAudio server that the fixture starts, whose two
 * sinks "speakers" and "headphones" appear as devices. SetUp maps each device's uid to its
 * DeviceID, so tests pick devices by sink name. Writes are checked both by the next read and by
 * pactl output from the server. Changes made with pactl are checked through listeners delivered on
 * a SerialQueue. Other tests read from another thread while writing, stop and restart the server
 * so that reads go empty and then return, and use an address where no server listens.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/PulseAudioSystem.h"
#include "platform/dispatch/SerialQueue.h"
#include "tests/support/Eventually.h"
#include "tools/pulse/PrivatePulseServer.h"

using veltrane::audio::DeviceID;
using veltrane::audio::kNoDevice;
using veltrane::audio::Listener;
using veltrane::audio::Property;
using veltrane::audio::PulseAudioSystem;
using veltrane::dispatch::SerialQueue;
using veltrane::testing::EventCounter;
using veltrane::testing::eventually;
using veltrane::testing::PrivatePulseServer;

namespace {

// server is declared before audio, so the server is constructed before the system connects and
// destroyed after it.
class PulseAudioSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Where no private server can start, the tests are skipped rather than failed, with the
        // server's own reason.
        if (!server.running()) GTEST_SKIP() << "no private PulseAudio server: " << server.failure();
        audio = std::make_unique<PulseAudioSystem>(server.address());
        ASSERT_TRUE(audio->isConnected());
        ASSERT_EQ(audio->unreachableReason(), std::nullopt);
        auto devices = audio->devices();
        ASSERT_TRUE(devices);
        // value() throws for a device without a uid. The size check also catches two devices with
        // the same uid, since they would share one entry.
        for (DeviceID d : *devices) byName[audio->uid(d).value()] = d;
        ASSERT_EQ(byName.size(), 2u);
    }

    // A listener that counts its calls into `counter`, which it keeps alive:
    // a late event may still be delivered after the test body has ended.
    static std::shared_ptr<const Listener> counting(const std::shared_ptr<EventCounter>& counter) {
        // The lambda holds its own copy of the shared pointer, so the counter lives as long as the
        // listener does.
        return std::make_shared<const Listener>([counter] { counter->add(); });
    }
    static std::shared_ptr<EventCounter> counter() { return std::make_shared<EventCounter>(); }

    PrivatePulseServer server;
    std::unique_ptr<PulseAudioSystem> audio;
    std::map<std::string, DeviceID> byName;
    std::shared_ptr<SerialQueue> queue = SerialQueue::create("test.audio");
};

TEST_F(PulseAudioSystemTest, ShowsSinksAsDevices) {
    // at throws if either sink is absent, so a misnamed server setup fails loudly here.
    DeviceID speakers = byName.at("speakers"), headphones = byName.at("headphones");
    EXPECT_NE(speakers, kNoDevice);
    EXPECT_NE(headphones, kNoDevice);
    EXPECT_EQ(audio->name(speakers), "Speakers");
    EXPECT_EQ(audio->name(headphones), "Headphones");
    EXPECT_EQ(audio->defaultOutput(), speakers);
    EXPECT_EQ(audio->outputChannelCount(speakers), 2u);
    EXPECT_EQ(audio->mute(speakers), false);
    // 1.0 is the full level, 100 % on the server.
    EXPECT_FLOAT_EQ(audio->mainVolume(speakers).value(), 1.0f);
    EXPECT_EQ(audio->serverAddress(), server.address());
    // A uid lookup on kNoDevice or on an id past every device gives empty rather than throwing.
    EXPECT_FALSE(audio->uid(kNoDevice));
    EXPECT_FALSE(audio->uid(headphones + 100));
}

TEST_F(PulseAudioSystemTest, WritesReachTheServerAndTheNextRead) {
    DeviceID speakers = byName.at("speakers"), headphones = byName.at("headphones");

    // 0.404 must show on the server as 40 %, and it must read back within 1e-4.
    ASSERT_TRUE(audio->setMainVolume(speakers, 0.404f));
    EXPECT_NEAR(audio->mainVolume(speakers).value(), 0.404, 1e-4);
    EXPECT_NE(server.pactlLine({"get-sink-volume", "speakers"}).find("/  40% /"), std::string::npos)
        << server.pactlLine({"get-sink-volume", "speakers"});

    // A channel alone: the main volume is the louder channel.
    ASSERT_TRUE(audio->setChannelVolume(speakers, 1, 0.25f));
    // Channels are numbered from 1. Channel 2 keeps 0.404, so the main volume, the louder channel,
    // stays 0.404.
    EXPECT_NEAR(audio->channelVolume(speakers, 1).value(), 0.25, 1e-4);
    EXPECT_NEAR(audio->channelVolume(speakers, 2).value(), 0.404, 1e-4);
    EXPECT_NEAR(audio->mainVolume(speakers).value(), 0.404, 1e-4);
    // The main volume keeps the balance.
    ASSERT_TRUE(audio->setMainVolume(speakers, 0.808f));
    // Raising the main volume from 0.404 to 0.808 doubles each channel, so channel 1 goes from
    // 0.25 to 0.5, checked with a looser 1e-3.
    EXPECT_NEAR(audio->channelVolume(speakers, 1).value(), 0.5, 1e-3);
    EXPECT_NEAR(audio->channelVolume(speakers, 2).value(), 0.808, 1e-4);

    // No separate main channel, no third channel.
    EXPECT_FALSE(audio->channelVolume(speakers, 0));
    // On a two-channel sink, indexes 0 and 3 both read empty and refuse writes.
    EXPECT_FALSE(audio->setChannelVolume(speakers, 0, 0.5f));
    EXPECT_FALSE(audio->channelVolume(speakers, 3));
    EXPECT_FALSE(audio->setChannelVolume(speakers, 3, 0.5f));

    ASSERT_TRUE(audio->setMute(speakers, true));
    EXPECT_EQ(audio->mute(speakers), true);
    EXPECT_EQ(server.pactlLine({"get-sink-mute", "speakers"}), "Mute: yes");

    ASSERT_TRUE(audio->setDefaultOutput(headphones));
    EXPECT_EQ(audio->defaultOutput(), headphones);
    EXPECT_EQ(server.pactlLine({"get-default-sink"}), "headphones");

    // Writes to an unknown device, or to kNoDevice, report failure.
    EXPECT_FALSE(audio->setMute(headphones + 100, true));
    EXPECT_FALSE(audio->setDefaultOutput(kNoDevice));
}

TEST_F(PulseAudioSystemTest, LevelsAreClampedBothWays) {
    DeviceID speakers = byName.at("speakers");
    // Levels clamp into 0–1: 1.7 reads 1.0 and -0.3 reads 0.0.
    ASSERT_TRUE(audio->setMainVolume(speakers, 1.7f));
    EXPECT_FLOAT_EQ(audio->mainVolume(speakers).value(), 1.0f);
    ASSERT_TRUE(audio->setMainVolume(speakers, -0.3f));
    EXPECT_FLOAT_EQ(audio->mainVolume(speakers).value(), 0.0f);
    // Amplified above 100 % elsewhere still reads as the full level.
    ASSERT_EQ(server.pactl({"set-sink-volume", "speakers", "150%"}).status, 0);
    // A change made through pactl reaches the system asynchronously, so eventually polls until the
    // 150 % level reads as the clamped 1.0.
    ASSERT_TRUE(eventually([&] { return audio->mainVolume(speakers) == 1.0f; }));
    EXPECT_FLOAT_EQ(audio->channelVolume(speakers, 1).value(), 1.0f);
}

TEST_F(PulseAudioSystemTest, ChangesMadeElsewhereReachListenersAndReads) {
    DeviceID speakers = byName.at("speakers");
    // Each property gets its own counter. otherDevice watches the headphones' volume to show that
    // events are kept per device.
    auto volumeChanges = counter(), muteChanges = counter(), defaultChanges = counter(),
         deviceChanges = counter(), otherDevice = counter();
    // Kept in a variable because removeListener is later given this same listener.
    auto onVolume = counting(volumeChanges);
    audio->addListener(Property::mainVolume, speakers, queue, onVolume);
    audio->addListener(Property::mute, speakers, queue, counting(muteChanges));
    // The default output and the device list belong to no single device, so they are watched with
    // kNoDevice.
    audio->addListener(Property::defaultOutput, kNoDevice, queue, counting(defaultChanges));
    audio->addListener(Property::devices, kNoDevice, queue, counting(deviceChanges));
    audio->addListener(Property::mainVolume, byName.at("headphones"), queue, counting(otherDevice));

    ASSERT_EQ(server.pactl({"set-sink-volume", "speakers", "30%"}).status, 0);
    // Once the listener has been called, a read must already show the new 30 % level.
    ASSERT_TRUE(volumeChanges->waitFor(1));
    EXPECT_NEAR(audio->mainVolume(speakers).value(), 0.30, 1e-3);

    ASSERT_EQ(server.pactl({"set-sink-mute", "speakers", "1"}).status, 0);
    ASSERT_TRUE(muteChanges->waitFor(1));
    EXPECT_EQ(audio->mute(speakers), true);

    ASSERT_EQ(server.pactl({"set-default-sink", "headphones"}).status, 0);
    ASSERT_TRUE(defaultChanges->waitFor(1));
    EXPECT_EQ(audio->defaultOutput(), byName.at("headphones"));

    // Loading a null sink adds a third device, which the devices listener must announce.
    ASSERT_EQ(server.pactl({"load-module", "module-null-sink", "sink_name=extra"}).status, 0);
    ASSERT_TRUE(deviceChanges->waitFor(1));
    EXPECT_EQ(audio->devices()->size(), 3u);

    // A removed listener hears nothing more. Events arrive in order, so once
    // the later mute change is heard the volume change has been delivered.
    audio->removeListener(Property::mainVolume, speakers, onVolume);
    // The count is taken after the removal. Waiting for the second mute event then bounds the time
    // in which a stray volume event could have been delivered.
    int heard = volumeChanges->count();
    ASSERT_EQ(server.pactl({"set-sink-volume", "speakers", "60%"}).status, 0);
    ASSERT_EQ(server.pactl({"set-sink-mute", "speakers", "0"}).status, 0);
    ASSERT_TRUE(muteChanges->waitFor(2));
    EXPECT_EQ(volumeChanges->count(), heard);
    // Only the speakers' volume changed, so the headphones' listener must never have fired.
    EXPECT_EQ(otherDevice->count(), 0) << "another device's listener heard the speakers";
}

TEST_F(PulseAudioSystemTest, ReadsStayUsableWhileOtherThreadsWrite) {
    DeviceID speakers = byName.at("speakers");
    std::atomic<bool> stop{false};
    // Reads devices, volumes and uids as fast as possible while the main thread writes. A crash or
    // hang here is the failure being tested.
    std::thread reader([&] {
        while (!stop) {
            auto devices = audio->devices();
            if (devices)
                for (DeviceID d : *devices) (void)audio->mainVolume(d), (void)audio->uid(d);
        }
    });
    // 21 writes step through 0, 0.05 … 1.0, so the last write leaves 1.0, which is checked after
    // the join.
    for (int i = 0; i <= 20; ++i) ASSERT_TRUE(audio->setMainVolume(speakers, static_cast<float>(i) / 20));
    stop = true;
    reader.join();
    EXPECT_FLOAT_EQ(audio->mainVolume(speakers).value(), 1.0f);
}

TEST_F(PulseAudioSystemTest, LostServerEmptiesReadsAndIsReconnected) {
    // Each delivery records how many devices it could read then (-1: none).
    struct Seen {
        std::mutex mutex;
        std::vector<int> sizes;
    };
    // Shared, so that a delivery arriving after the test body ends still has valid storage; the
    // mutex guards against the queue thread appending while the test reads.
    auto seen = std::make_shared<Seen>();
    PulseAudioSystem* system = audio.get();
    audio->addListener(Property::devices, kNoDevice, queue, std::make_shared<const Listener>([seen, system] {
        auto devices = system->devices();
        std::lock_guard lock(seen->mutex);
        // -1 records a delivery that found no device list to read.
        seen->sizes.push_back(devices ? static_cast<int>(devices->size()) : -1);
    }));
    auto sawDevices = [&](int size) {
        std::lock_guard lock(seen->mutex);
        return std::count(seen->sizes.begin(), seen->sizes.end(), size) > 0;
    };

    // Stopping the server must be announced through the devices listener, which then reads no
    // list.
    server.stop();
    ASSERT_TRUE(eventually([&] { return sawDevices(-1); })) << "the loss was not announced";
    EXPECT_FALSE(audio->isConnected());
    // Whichever attempt failed last says why: the loss, or a retry refused.
    const std::optional<std::string> reason = audio->unreachableReason();
    // Either the loss itself or a refused retry may be the last attempt, so either message is
    // accepted.
    EXPECT_TRUE(reason == "Connection terminated" || reason == "Connection refused") << reason.value_or("(none)");
    EXPECT_FALSE(audio->devices());
    EXPECT_FALSE(audio->defaultOutput());
    EXPECT_FALSE(audio->mainVolume(byName.at("speakers")));
    EXPECT_FALSE(audio->setMainVolume(byName.at("speakers"), 0.5f));
    // No delivery since the stop has read two devices, so a later count of 2 can only follow the
    // reconnection.
    EXPECT_FALSE(sawDevices(2)) << ::testing::PrintToString(seen->sizes);

    // Every delivery since the stop read fewer devices, so one that reads
    // both again was announced by the reconnection.
    ASSERT_TRUE(server.start()) << server.failure();
    ASSERT_TRUE(eventually([&] { return sawDevices(2); })) << "the reconnection was not announced";
    EXPECT_TRUE(audio->isConnected());
    EXPECT_EQ(audio->unreachableReason(), std::nullopt);
    ASSERT_TRUE(audio->defaultOutput());
    // After the restart, the default output is again the speakers sink.
    EXPECT_EQ(audio->uid(*audio->defaultOutput()), "speakers");
}

TEST(PulseAudioSystemWithoutServer, ReadsAreEmptyAndWritesFail) {
    // A socket path that does not exist, so the connection is refused from the start and any id,
    // here 1, reads empty or fails to write.
    PulseAudioSystem audio("unix:/nonexistent/veltrane/native");
    EXPECT_FALSE(audio.isConnected());
    EXPECT_EQ(audio.unreachableReason(), "Connection refused");
    EXPECT_FALSE(audio.devices());
    EXPECT_FALSE(audio.defaultOutput());
    EXPECT_FALSE(audio.uid(1));
    EXPECT_FALSE(audio.mainVolume(1));
    EXPECT_FALSE(audio.setMainVolume(1, 0.5f));
    EXPECT_FALSE(audio.setMute(1, true));
    EXPECT_FALSE(audio.setDefaultOutput(1));
}

}  // namespace
