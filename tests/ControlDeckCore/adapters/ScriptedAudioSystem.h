/*
 * Stands in for the audio server in tests. The test sets the devices, the default output, the
 * server address and an unreachable reason, and each AudioSystem call answers from that state
 * under one mutex. Reads go through read(), which fails for an unknown device or an empty
 * property. Writes go through write(), which fails for an unknown device or one that refuses
 * writes. Listeners registered with addListener are fired only when the test calls announce(),
 * which posts them to their own queues.
 */
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/AudioSystem.h"

namespace veltrane::testing {

// An audio system whose every reading is set by the test: a property left
// empty fails to read, a device that refuses writes fails every write.
class ScriptedAudioSystem : public audio::AudioSystem {
public:
    // An optional left empty makes that reading fail. muted starts as false, so mute reads succeed
    // unless the test clears it. channels defaults to 2 and always reads.
    struct Device {
        std::string uid;
        std::string name;
        std::uint32_t channels = 2;
        std::optional<float> main;
        std::optional<float> channel1;
        std::optional<float> channel2;
        std::optional<bool> muted = false;
        bool refusesWrites = false;
    };
    // The public view of a registered listener, without its queue or callback, so tests can
    // compare what is registered with ==.
    struct Registration {
        audio::Property property;
        audio::DeviceID device;
        bool operator==(const Registration&) const = default;
    };

    // Replaces any device already stored under id, dropping its old values.
    void setDevice(audio::DeviceID id, Device device) {
        std::lock_guard lock(mutex_);
        devices_[id] = std::move(device);
    }
    // Uses at(), so editing an id never set throws std::out_of_range. The edit runs under the
    // non-recursive mutex, so it must not call back into this object.
    template <class Edit>
    void editDevice(audio::DeviceID id, Edit edit) {
        std::lock_guard lock(mutex_);
        edit(devices_.at(id));
    }
    void setDefault(std::optional<audio::DeviceID> device) {
        std::lock_guard lock(mutex_);
        default_ = device;
    }
    // While set, setDefaultOutput fails for every device and the default stays as it was.
    void refuseDefaultChange(bool refuse) {
        std::lock_guard lock(mutex_);
        refuseDefaultChange_ = refuse;
    }
    void setServer(std::optional<std::string> server) {
        std::lock_guard lock(mutex_);
        server_ = std::move(server);
    }
    // What unreachableReason() answers; the devices stay as set.
    void setUnreachable(std::optional<std::string> reason) {
        std::lock_guard lock(mutex_);
        unreachable_ = std::move(reason);
    }
    // A copy taken under the lock, in registration order; a listener added twice appears twice.
    std::vector<Registration> registrations() const {
        std::lock_guard lock(mutex_);
        std::vector<Registration> out;
        for (const auto& r : listeners_) out.push_back({r.property, r.device});
        return out;
    }
    // Tells the listeners of `property` on `device`, as the audio server would.
    void announce(audio::Property property, audio::DeviceID device) {
        // Matches are copied under the lock and posted only after it is released, so a listener
        // that reads properties back from this object does not block on mutex_. A queue already
        // destroyed is skipped without notice, and each listener runs later on its queue, not
        // inside announce().
        std::vector<Listening> due;
        {
            std::lock_guard lock(mutex_);
            for (const auto& r : listeners_)
                if (r.property == property && r.device == device) due.push_back(r);
        }
        for (auto& r : due)
            if (auto queue = r.queue.lock()) queue->async([listener = r.listener] { (*listener)(); });
    }

    std::optional<audio::DeviceID> defaultOutput() override {
        std::lock_guard lock(mutex_);
        return default_;
    }
    // An id with no device is refused just as refusal mode refuses, so the default never points at
    // an unknown id through this call.
    bool setDefaultOutput(audio::DeviceID device) override {
        std::lock_guard lock(mutex_);
        if (refuseDefaultChange_ || !devices_.count(device)) return false;
        default_ = device;
        return true;
    }
    // Never fails: the ids come out in ascending order from the map, and the list is empty when no
    // device is set.
    std::optional<std::vector<audio::DeviceID>> devices() override {
        std::lock_guard lock(mutex_);
        std::vector<audio::DeviceID> ids;
        for (const auto& [id, device] : devices_) ids.push_back(id);
        return ids;
    }
    std::optional<std::uint32_t> outputChannelCount(audio::DeviceID device) override {
        return read<std::uint32_t>(device, [](const Device& d) { return d.channels; });
    }
    std::optional<std::string> uid(audio::DeviceID device) override {
        return read<std::string>(device, [](const Device& d) { return d.uid; });
    }
    std::optional<std::string> name(audio::DeviceID device) override {
        return read<std::string>(device, [](const Device& d) { return d.name; });
    }
    std::optional<float> mainVolume(audio::DeviceID device) override {
        return read<float>(device, [](const Device& d) { return d.main; });
    }
    // Only elements 1 and 2 exist; element 0 or 3 reads as failed even on a known device.
    std::optional<float> channelVolume(audio::DeviceID device, unsigned element) override {
        return read<float>(device, [element](const Device& d) {
            return element == 1 ? d.channel1 : element == 2 ? d.channel2 : std::nullopt;
        });
    }
    std::optional<bool> mute(audio::DeviceID device) override {
        // afterMuteRead runs after read() has released the lock, so the hook may call back into
        // this object.
        auto muted = read<bool>(device, [](const Device& d) { return d.muted; });
        if (afterMuteRead) afterMuteRead(device);
        return muted;
    }
    // Runs after each mute reading (a device's last), outside the lock; set
    // it before the reader can run.
    std::function<void(audio::DeviceID)> afterMuteRead;
    bool setMainVolume(audio::DeviceID device, float level) override {
        // One level goes to main and both channels, so a later channel read matches the main
        // level, e.g. 0.5 makes all three read 0.5.
        return write(device, [level](Device& d) { d.main = d.channel1 = d.channel2 = level; });
    }
    bool setChannelVolume(audio::DeviceID device, unsigned element, float level) override {
        // Elements other than 1 and 2 fail before the device is looked up.
        if (element != 1 && element != 2) return false;
        return write(device, [&](Device& d) { (element == 1 ? d.channel1 : d.channel2) = level; });
    }
    bool setMute(audio::DeviceID device, bool muted) override {
        return write(device, [muted](Device& d) { d.muted = muted; });
    }
    void addListener(audio::Property property, audio::DeviceID device, std::shared_ptr<dispatch::DispatchQueue> queue,
                     std::shared_ptr<const audio::Listener> listener) override {
        std::lock_guard lock(mutex_);
        listeners_.push_back({property, device, queue, std::move(listener)});
    }
    // A match needs the same listener pointer, not an equal callback; every entry with that
    // property, device and pointer is removed.
    void removeListener(audio::Property property, audio::DeviceID device,
                        const std::shared_ptr<const audio::Listener>& listener) override {
        std::lock_guard lock(mutex_);
        std::erase_if(listeners_, [&](const Listening& r) {
            return r.property == property && r.device == device && r.listener == listener;
        });
    }
    std::optional<std::string> serverAddress() const override {
        std::lock_guard lock(mutex_);
        return server_;
    }
    std::optional<std::string> unreachableReason() const override {
        std::lock_guard lock(mutex_);
        return unreachable_;
    }

private:
    // The queue is held weakly, so a registration never keeps a queue alive.
    struct Listening {
        audio::Property property;
        audio::DeviceID device;
        std::weak_ptr<dispatch::DispatchQueue> queue;
        std::shared_ptr<const audio::Listener> listener;
    };

    // `get` answers a value or an empty optional (a failed read).
    template <class T, class Get>
    std::optional<T> read(audio::DeviceID device, Get get) const {
        std::lock_guard lock(mutex_);
        auto found = devices_.find(device);
        if (found == devices_.end()) return std::nullopt;
        // get returns either a plain value or an optional; both convert to std::optional<T>, so an
        // empty property fails exactly as a missing device does.
        return get(found->second);
    }
    template <class Change>
    bool write(audio::DeviceID device, Change change) {
        std::lock_guard lock(mutex_);
        auto found = devices_.find(device);
        // A refused write changes nothing on the device.
        if (found == devices_.end() || found->second.refusesWrites) return false;
        change(found->second);
        return true;
    }

    // Guards every field below; mutable so the const readers can lock it.
    mutable std::mutex mutex_;
    std::map<audio::DeviceID, Device> devices_;
    std::optional<audio::DeviceID> default_;
    bool refuseDefaultChange_ = false;
    std::optional<std::string> server_;
    std::optional<std::string> unreachable_;
    std::vector<Listening> listeners_;
};

}  // namespace veltrane::testing
