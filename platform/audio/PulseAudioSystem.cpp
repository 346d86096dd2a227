/*
 * Keeps a locked in-memory copy of PulseAudio's sinks and default sink that callers read without
 * blocking, while writes go to the server and are waited for with a timeout. A threaded PulseAudio
 * mainloop owns the context: connect and onContextState lead to startSync, whose two replies fill
 * the copy and mark it synced. Subscription events then keep it current through changeMirror,
 * which compares old and new state and queues matching listeners on their dispatch queues. When
 * the connection ends, connectionLost empties the copy, records a reason and sets a reconnect
 * timer. The PulseAudioSystem methods forward to Impl, with device IDs one above sink indices.
 */
#include "platform/audio/PulseAudioSystem.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/system/SanitizerBuild.h"

namespace veltrane::audio {

namespace {

// Sink indices start at 0, while 0 means "no device" to our callers.
DeviceID deviceOf(std::uint32_t index) { return index + 1; }
// Only valid for a real device: kNoDevice would wrap to the largest index, so readSink rejects it
// before calling this.
std::uint32_t indexOf(DeviceID device) { return device - 1; }

pa_volume_t toPulse(float level) {
    double clamped = std::clamp(static_cast<double>(level), 0.0, 1.0);
    return static_cast<pa_volume_t>(std::lround(clamped * PA_VOLUME_NORM));
}

// Above 100 % (software amplification) still reads as the full level.
float fromPulse(pa_volume_t volume) {
    // For example, 32768 reads as 0.5 and 98304 (150 %) reads as 1.0.
    return static_cast<float>(std::min(1.0, static_cast<double>(volume) / PA_VOLUME_NORM));
}

// One sink as last heard from the server; `name` is matched against the default sink name and
// `volume` holds one value per channel.
struct Sink {
    std::string name;
    std::string description;
    pa_cvolume volume{};
    bool muted = false;
};

// A property and device that a mirror update touched; fire matches both fields against each
// registration.
struct Change {
    Property property;
    DeviceID device;
};

// Completion of one server request, waited for outside the mainloop lock so
// the wait can time out.
class Waiter {
public:
    // The flag is set under the mutex before notifying, so a waiter checking the predicate cannot
    // miss the completion.
    void finish() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
    }
    // Returns on completion or after the timeout alike; the caller learns which by reading the
    // operation's state.
    void waitFor(double seconds) {
        std::unique_lock lock(mutex_);
        done_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return finished_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
};

// Holds the threaded mainloop's lock for a scope; the loop's own callbacks already run under it,
// which is why await refuses to run on that thread.
class MainloopLock {
public:
    explicit MainloopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~MainloopLock() { pa_threaded_mainloop_unlock(loop_); }
    MainloopLock(const MainloopLock&) = delete;
    MainloopLock& operator=(const MainloopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

}  // namespace

// Callbacks get `this` as their user data, so the destructor must end the context and the loop
// before the object goes away.
class PulseAudioSystem::Impl {
public:
    // Starts the loop thread, connects under the loop lock, then blocks up to kConnectTimeout
    // until the first attempt either syncs or fails.
    explicit Impl(std::optional<std::string> server) : server_(std::move(server)) {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) {
            noClient();
            return;
        }
        api_ = pa_threaded_mainloop_get_api(loop_);
        pa_threaded_mainloop_set_name(loop_, "pulse");
        // A loop that will not start is freed and nulled, so the destructor and await see no loop
        // at all.
        if (pa_threaded_mainloop_start(loop_) < 0) {
            pa_threaded_mainloop_free(loop_);
            loop_ = nullptr;
            noClient();
            return;
        }
        {
            MainloopLock lock(loop_);
            connect();
        }
        // On timeout the constructor returns anyway; unreachableReason stays empty until the
        // attempt ends.
        std::unique_lock lock(mirrorMutex_);
        attemptOver_.wait_for(lock, std::chrono::duration<double>(kConnectTimeout), [this] { return attemptDone_; });
    }

    // stopping_ is set under the lock so a pending callback or retry timer cannot start a new
    // connection while the loop is being torn down.
    ~Impl() {
        if (!loop_) return;
        {
            MainloopLock lock(loop_);
            stopping_ = true;
            if (retry_) api_->time_free(retry_);
            retry_ = nullptr;
            dropContext();
        }
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }

    // True only between a completed sync and the next loss of the connection.
    bool isConnected() const {
        std::lock_guard lock(mirrorMutex_);
        return synced_;
    }

    std::optional<std::string> unreachableReason() const {
        std::lock_guard lock(mirrorMutex_);
        // The first attempt may still be under way after the constructor gave
        // up waiting: a slow start is not a server gone.
        if (synced_ || !attemptDone_) return std::nullopt;
        // kNoAnswerYet covers an attempt that is over but left no reason text.
        return lostReason_.empty() ? std::string(kNoAnswerYet) : lostReason_;
    }

    // Reads the mirror. `read` gets the sink and returns the answer.
    template <class T, class Read>
    std::optional<T> readSink(DeviceID device, Read read) const {
        // The kNoDevice test also keeps indexOf from wrapping; an unsynced mirror is empty, so it
        // answers nothing.
        if (device == kNoDevice) return std::nullopt;
        std::lock_guard lock(mirrorMutex_);
        if (!synced_) return std::nullopt;
        auto found = sinks_.find(indexOf(device));
        if (found == sinks_.end()) return std::nullopt;
        return read(found->second);
    }

    // Resolved on each call: a default naming a sink not yet in the mirror gives no answer.
    std::optional<DeviceID> defaultOutput() const {
        std::lock_guard lock(mirrorMutex_);
        if (!synced_) return std::nullopt;
        DeviceID device = resolvedDefault();
        if (device == kNoDevice) return std::nullopt;
        return device;
    }

    // std::map keeps the list in ascending sink index order.
    std::optional<std::vector<DeviceID>> devices() const {
        std::lock_guard lock(mirrorMutex_);
        if (!synced_) return std::nullopt;
        std::vector<DeviceID> list;
        for (const auto& [index, sink] : sinks_) list.push_back(deviceOf(index));
        return list;
    }

    // The server sets the default sink by name, so the name is read from the mirror first.
    bool setDefaultOutput(DeviceID device) {
        auto name = readSink<std::string>(device, [](const Sink& s) { return s.name; });
        if (!name) return false;
        bool ok = requestSuccess([&](pa_context* c, pa_context_success_cb_t cb, void* data) {
            return pa_context_set_default_sink(c, name->c_str(), cb, data);
        });
        // Refetching server info before returning puts the new default into the mirror, so a read
        // right after this call already sees it.
        if (ok) await([this](pa_context* c) { return pa_context_get_server_info(c, &Impl::onServerInfo, this); });
        return ok;
    }

    // Changes the sink's volume vector with `change` and writes it back.
    template <class Edit>
    bool writeVolume(DeviceID device, Edit edit) {
        // Edits a copy of the mirrored volume vector; when `edit` refuses (a channel out of range,
        // say) no request is sent.
        auto volume = readSink<pa_cvolume>(device, [](const Sink& s) { return s.volume; });
        if (!volume || !edit(*volume)) return false;
        std::uint32_t index = indexOf(device);
        bool ok = requestSuccess([&](pa_context* c, pa_context_success_cb_t cb, void* data) {
            return pa_context_set_sink_volume_by_index(c, index, &*volume, cb, data);
        });
        // The refetch updates the mirror and fires listeners before the call returns, instead of
        // waiting for the subscription event.
        if (ok) refetchSink(index);
        return ok;
    }

    bool setMute(DeviceID device, bool muted) {
        // The read only checks that the device exists in a synced mirror.
        if (!readSink<bool>(device, [](const Sink&) { return true; })) return false;
        std::uint32_t index = indexOf(device);
        bool ok = requestSuccess([&](pa_context* c, pa_context_success_cb_t cb, void* data) {
            return pa_context_set_sink_mute_by_index(c, index, muted ? 1 : 0, cb, data);
        });
        if (ok) refetchSink(index);
        return ok;
    }

    // Duplicates are kept: a listener added twice is queued twice for each matching change.
    void addListener(Property property, DeviceID device, std::shared_ptr<dispatch::DispatchQueue> queue,
                     std::shared_ptr<const Listener> listener) {
        std::lock_guard lock(listenerMutex_);
        registrations_.push_back({property, device, std::move(queue), std::move(listener)});
    }

    // Removes every registration matching all three, compared by listener pointer.
    void removeListener(Property property, DeviceID device, const std::shared_ptr<const Listener>& listener) {
        std::lock_guard lock(listenerMutex_);
        std::erase_if(registrations_, [&](const Registration& r) {
            return r.property == property && r.device == device && r.listener == listener;
        });
    }

private:
    // The queue is weak so a registration does not keep it alive; registrations whose queue is
    // gone are skipped by fire but stay in the list.
    struct Registration {
        Property property;
        DeviceID device;
        std::weak_ptr<dispatch::DispatchQueue> queue;
        std::shared_ptr<const Listener> listener;
    };

    // ---- requests from callers' threads ----

    // Starts a request with `start` and waits for it to complete. A server
    // that does not answer in time is disconnected (and retried later), so
    // later calls fail at once instead of waiting again.
    template <class Start>
    bool await(Start start) {
        // On the loop thread the wait would block the thread that must finish the request, so it
        // fails at once.
        if (!loop_ || pa_threaded_mainloop_in_thread(loop_)) return false;
        Waiter waiter;
        pa_operation* operation = nullptr;
        pa_context* context = nullptr;
        {
            MainloopLock lock(loop_);
            context = context_;
            // A context that is missing or still connecting fails without waiting.
            if (!context || pa_context_get_state(context) != PA_CONTEXT_READY) return false;
            operation = start(context);
            if (!operation) return false;
            // The callback is set while the lock keeps the loop from running, so the request
            // cannot finish before it is installed.
            pa_operation_set_state_callback(
                operation, [](pa_operation*, void* data) { static_cast<Waiter*>(data)->finish(); }, &waiter);
        }
        // The wait's result is ignored; the state read under the lock below decides the outcome.
        waiter.waitFor(kOperationTimeout);
        MainloopLock lock(loop_);
        // Callbacks run under the mainloop lock, so once the request is
        // cancelled here none can reach `waiter` after we return.
        pa_operation_state_t state = pa_operation_get_state(operation);
        pa_operation_set_state_callback(operation, nullptr, nullptr);
        if (state == PA_OPERATION_RUNNING) {
            pa_operation_cancel(operation);
            // A reconnect during the wait may have replaced the context; only the one this request
            // ran on is disconnected.
            if (context_ == context) {
                // Our own disconnection leaves the context without an error of its own.
                disconnectError_ = PA_ERR_TIMEOUT;
                pa_context_disconnect(context);
                // Heard by connectionLost within the call when it reports the
                // end; when it does not, the next loss is not this one.
                disconnectError_ = PA_OK;
            }
        }
        pa_operation_unref(operation);
        // A request cancelled by the server or by the timeout counts as failed.
        return state == PA_OPERATION_DONE;
    }

    template <class Start>
    bool requestSuccess(Start start) {
        // `success` starts at 0, so the call returns true only when the request completed and the
        // server reported success.
        int success = 0;
        auto done = [](pa_context*, int ok, void* data) { *static_cast<int*>(data) = ok; };
        return await([&](pa_context* c) { return start(c, done, &success); }) && success;
    }

    // The result is ignored: onSinkInfo updates the mirror and fires the listeners.
    void refetchSink(std::uint32_t index) {
        await([this, index](pa_context* c) { return pa_context_get_sink_info_by_index(c, index, &Impl::onSinkInfo, this); });
    }

    // ---- on the mainloop thread, or under the mainloop lock ----

    void connect() {
        // Any old context is dropped first so its callbacks cannot reach this object; a failure to
        // create or connect goes to connectionLost, which sets a retry.
        dropContext();
        context_ = pa_context_new(api_, kClientName);
        if (!context_) return connectionLost();
        pa_context_set_state_callback(context_, &Impl::onContextState, this);
        // NOAUTOSPAWN keeps the library from starting a server; a null address leaves the choice
        // to the library's defaults.
        if (pa_context_connect(context_, server_ ? server_->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            connectionLost();
    }

    void dropContext() {
        if (!context_) return;
        // The callbacks are cleared before disconnecting, so the discarded context's end does not
        // run connectionLost.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }

    static void onContextState(pa_context* context, void* data) {
        auto* self = static_cast<Impl*>(data);
        // Ignores a context that has already been replaced.
        if (context != self->context_) return;
        switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY: self->startSync(); break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED: self->connectionLost(); break;
        default: break;
        }
    }

    void startSync() {
        // The subscription is made before the two reads, so changes made while they run are heard
        // as events.
        pa_context_set_subscribe_callback(context_, &Impl::onEvent, this);
        auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER);
        release(pa_context_subscribe(context_, mask, nullptr, nullptr));
        // Two replies are due, server info and the end of the sink list; each calls syncStepDone
        // once.
        pendingSync_ = 2;
        release(pa_context_get_server_info(context_, &Impl::onSyncServerInfo, this));
        release(pa_context_get_sink_info_list(context_, &Impl::onSyncSinkInfo, this));
    }

    static void release(pa_operation* operation) {
        if (operation) pa_operation_unref(operation);
    }

    static void onSyncServerInfo(pa_context*, const pa_server_info* info, void* data) {
        auto* self = static_cast<Impl*>(data);
        // A failed read still counts as done, so the sync cannot stall waiting for it.
        if (info) self->applyServer(*info);
        self->syncStepDone();
    }

    static void onSyncSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data) {
        auto* self = static_cast<Impl*>(data);
        // The list calls back once per sink with eol 0 and once more at its end (negative on
        // error); only that last call counts as a step.
        if (eol == 0 && info) return self->applySink(*info);
        self->syncStepDone();
    }

    void syncStepDone() {
        // For example, 2 becomes 1 after server info and 0 at the end of the sink list, which
        // marks the mirror synced.
        if (--pendingSync_ > 0) return;
        {
            std::lock_guard lock(mirrorMutex_);
            synced_ = true;
            lostReason_.clear();
        }
        // On the first connection no listener exists yet; after a reconnect this tells listeners
        // the devices and default are back.
        fire({{Property::devices, kNoDevice}, {Property::defaultOutput, kNoDevice}});
        // Only now may the constructor return: a listener added after it
        // must not hear the first connection.
        {
            std::lock_guard lock(mirrorMutex_);
            attemptDone_ = true;
        }
        attemptOver_.notify_all();
    }

    void connectionLost() {
        // The reason is chosen in order: our own timeout marker, the context's error,
        // PA_ERR_INTERNAL when there is no context, then a generic termination.
        int error = disconnectError_;
        disconnectError_ = PA_OK;
        if (error == PA_OK) error = context_ ? pa_context_errno(context_) : PA_ERR_INTERNAL;
        if (error == PA_OK) error = PA_ERR_CONNECTIONTERMINATED;
        std::vector<Change> changes;
        {
            std::lock_guard lock(mirrorMutex_);
            lostReason_ = pa_strerror(error);
            // Listeners are told only when a synced mirror was lost, not when a connection attempt
            // failed.
            if (synced_) changes = {{Property::devices, kNoDevice}, {Property::defaultOutput, kNoDevice}};
            synced_ = false;
            sinks_.clear();
            defaultSinkName_.clear();
            // Wakes a constructor still waiting on its first attempt.
            attemptDone_ = true;
        }
        attemptOver_.notify_all();
        fire(changes);
        // A pending retry_ keeps a second report of the same failure from setting a second timer.
        if (stopping_ || retry_) return;
        timeval when{};
        pa_gettimeofday(&when);
        pa_timeval_add(&when, static_cast<pa_usec_t>(kReconnectInterval * PA_USEC_PER_SEC));
        retry_ = api_->time_new(api_, &when, &Impl::onRetry, this);
    }

    static void onRetry(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* data) {
        auto* self = static_cast<Impl*>(data);
        // The one-shot event is freed and retry_ cleared before connect, so a failure inside
        // connect can set the next timer.
        api->time_free(event);
        self->retry_ = nullptr;
        if (!self->stopping_) self->connect();
    }

    static void onEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* data) {
        auto* self = static_cast<Impl*>(data);
        auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        // A new or changed sink is refetched by index; a removed one is dropped from the mirror
        // without a request.
        if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
            if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) return self->removeSink(index);
            release(pa_context_get_sink_info_by_index(context, index, &Impl::onSinkInfo, self));
        } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            // Server events may move the default sink, so the server info is read again.
            release(pa_context_get_server_info(context, &Impl::onServerInfo, self));
        }
    }

    // A failed read (eol < 0) means the sink is gone; its removal event follows.
    static void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data) {
        // Success only when info is present and eol is 0.
        if (eol == 0 && info) static_cast<Impl*>(data)->applySink(*info);
    }

    static void onServerInfo(pa_context*, const pa_server_info* info, void* data) {
        if (info) static_cast<Impl*>(data)->applyServer(*info);
    }

    // Each mirror change collects what it changed and, once the mirror is in
    // sync, tells the listeners of those properties.
    template <class Mutate>
    void changeMirror(Mutate mutate) {
        // Comparing the resolved default before and after catches the default sink appearing,
        // vanishing or being renamed to.
        std::vector<Change> changes;
        {
            std::lock_guard lock(mirrorMutex_);
            DeviceID before = resolvedDefault();
            mutate(changes);
            if (resolvedDefault() != before) changes.push_back({Property::defaultOutput, kNoDevice});
            // Before sync nothing is announced; the end of the sync announces devices and default
            // instead.
            if (!synced_) changes.clear();
        }
        fire(changes);
    }

    void applySink(const pa_sink_info& info) {
        changeMirror([&](std::vector<Change>& changes) {
            // Null strings become empty; an empty name never resolves as the default.
            Sink next{info.name ? info.name : "", info.description ? info.description : "", info.volume,
                      info.mute != 0};
            DeviceID device = deviceOf(info.index);
            auto found = sinks_.find(info.index);
            if (found == sinks_.end()) {
                // A sink new to the mirror announces only the device list, not its volume or mute.
                changes.push_back({Property::devices, kNoDevice});
            } else {
                // Any channel differing counts as a main volume change; there is no per-channel
                // property to report.
                if (!pa_cvolume_equal(&found->second.volume, &next.volume))
                    changes.push_back({Property::mainVolume, device});
                if (found->second.muted != next.muted) changes.push_back({Property::mute, device});
            }
            sinks_[info.index] = std::move(next);
        });
    }

    void removeSink(std::uint32_t index) {
        changeMirror([&](std::vector<Change>& changes) {
            // erase returns 0 for an unknown index, so no change is reported for it.
            if (sinks_.erase(index)) changes.push_back({Property::devices, kNoDevice});
        });
    }

    void applyServer(const pa_server_info& info) {
        changeMirror([&](std::vector<Change>&) {
            // Only stores the name; changeMirror works out whether the resolved default moved.
            defaultSinkName_ = info.default_sink_name ? info.default_sink_name : "";
        });
    }

    // Needs mirrorMutex_.
    DeviceID resolvedDefault() const {
        // A linear scan by name; the first match in index order wins.
        for (const auto& [index, sink] : sinks_)
            if (sink.name == defaultSinkName_ && !sink.name.empty()) return deviceOf(index);
        return kNoDevice;
    }

    // Only queues work, so it is safe on the mainloop thread.
    void fire(const std::vector<Change>& changes) {
        // Matches are collected under listenerMutex_ and queued after it is released; each
        // registration is queued at most once per call however many changes match.
        if (changes.empty()) return;
        std::vector<std::pair<std::shared_ptr<dispatch::DispatchQueue>, std::shared_ptr<const Listener>>> due;
        {
            std::lock_guard lock(listenerMutex_);
            for (const auto& r : registrations_) {
                bool matches = std::any_of(changes.begin(), changes.end(), [&](const Change& c) {
                    return c.property == r.property && c.device == r.device;
                });
                if (!matches) continue;
                if (auto queue = r.queue.lock()) due.emplace_back(std::move(queue), r.listener);
            }
        }
        for (auto& entry : due) entry.first->async([listener = entry.second] { (*listener)(); });
    }

    // Used only by the constructor when the loop cannot be created or started.
    void noClient() {
        std::lock_guard lock(mirrorMutex_);
        lostReason_ = kNoClient;
        attemptDone_ = true;  // none will be made
    }

    static constexpr const char* kNoAnswerYet = "No answer yet";
    static constexpr const char* kNoClient = "The PulseAudio client could not start";

    // Empty lets libpulse pick the server from its defaults.
    const std::optional<std::string> server_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_mainloop_api* api_ = nullptr;

    // Under the mainloop lock.
    pa_context* context_ = nullptr;
    // Non-null while a reconnect timer is pending.
    pa_time_event* retry_ = nullptr;
    bool stopping_ = false;
    // Replies still due before the mirror counts as synced.
    int pendingSync_ = 0;
    int disconnectError_ = PA_OK;  // why we disconnected, when we did

    // Guards the fields below through defaultSinkName_; mutable so const reads can lock it.
    mutable std::mutex mirrorMutex_;
    std::condition_variable attemptOver_;
    // Set when the first attempt ends and never cleared.
    bool attemptDone_ = false;
    bool synced_ = false;
    std::string lostReason_;  // why the last connection ended or failed
    // Keyed by PulseAudio sink index, not by DeviceID.
    std::map<std::uint32_t, Sink> sinks_;
    std::string defaultSinkName_;

    // Guards registrations_ only, kept apart from mirrorMutex_.
    std::mutex listenerMutex_;
    std::vector<Registration> registrations_;
};

// Blocks for as long as Impl's constructor waits on the first connection attempt.
PulseAudioSystem::PulseAudioSystem(std::optional<std::string> server)
    : server_(server), impl_(std::make_unique<Impl>(std::move(server))) {}

PulseAudioSystem::~PulseAudioSystem() = default;

bool PulseAudioSystem::isConnected() const { return impl_->isConnected(); }

std::optional<std::string> PulseAudioSystem::unreachableReason() const { return impl_->unreachableReason(); }

std::optional<DeviceID> PulseAudioSystem::defaultOutput() { return impl_->defaultOutput(); }

bool PulseAudioSystem::setDefaultOutput(DeviceID device) { return impl_->setDefaultOutput(device); }

std::optional<std::vector<DeviceID>> PulseAudioSystem::devices() { return impl_->devices(); }

std::optional<std::uint32_t> PulseAudioSystem::outputChannelCount(DeviceID device) {
    // The channel count of the sink's volume vector serves as its output channel count.
    return impl_->readSink<std::uint32_t>(device, [](const Sink& s) { return std::uint32_t{s.volume.channels}; });
}

std::optional<std::string> PulseAudioSystem::uid(DeviceID device) {
    // The sink's server name serves as its identity; its description, below, serves as the display
    // name.
    return impl_->readSink<std::string>(device, [](const Sink& s) { return s.name; });
}

std::optional<std::string> PulseAudioSystem::name(DeviceID device) {
    return impl_->readSink<std::string>(device, [](const Sink& s) { return s.description; });
}

std::optional<float> PulseAudioSystem::mainVolume(DeviceID device) {
    // The loudest channel is the main level: channels at 0.4 and 0.8 read 0.8.
    return impl_->readSink<float>(device, [](const Sink& s) { return fromPulse(pa_cvolume_max(&s.volume)); });
}

bool PulseAudioSystem::setMainVolume(DeviceID device, float level) {
    return impl_->writeVolume(device, [level](pa_cvolume& volume) {
        // Scaling sets the loudest channel to the target and keeps the ratios: 0.4 and 0.8 set to
        // 0.5 become about 0.25 and 0.5.
        return pa_cvolume_scale(&volume, toPulse(level)) != nullptr;
    });
}

std::optional<float> PulseAudioSystem::channelVolume(DeviceID device, unsigned element) {
    if (element == 0) return std::nullopt;  // sinks have no main channel of their own
    auto volume = impl_->readSink<pa_cvolume>(device, [](const Sink& s) { return s.volume; });
    if (!volume || element > volume->channels) return std::nullopt;
    // Element 1 is the first channel, values[0].
    return fromPulse(volume->values[element - 1]);
}

bool PulseAudioSystem::setChannelVolume(DeviceID device, unsigned element, float level) {
    if (element == 0) return false;
    // An element past the last channel makes the edit refuse, so nothing is written.
    return impl_->writeVolume(device, [element, level](pa_cvolume& volume) {
        if (element > volume.channels) return false;
        volume.values[element - 1] = toPulse(level);
        return true;
    });
}

std::optional<bool> PulseAudioSystem::mute(DeviceID device) {
    // Empty when the device is unknown or the mirror is not synced.
    return impl_->readSink<bool>(device, [](const Sink& s) { return s.muted; });
}

bool PulseAudioSystem::setMute(DeviceID device, bool muted) { return impl_->setMute(device, muted); }

void PulseAudioSystem::addListener(Property property, DeviceID device, std::shared_ptr<dispatch::DispatchQueue> queue,
                                   std::shared_ptr<const Listener> listener) {
    impl_->addListener(property, device, std::move(queue), std::move(listener));
}

void PulseAudioSystem::removeListener(Property property, DeviceID device,
                                      const std::shared_ptr<const Listener>& listener) {
    impl_->removeListener(property, device, listener);
}

}  // namespace veltrane::audio

#if defined(VELTRANE_THREAD_SANITIZER)
// libpulse is not built for ThreadSanitizer and publishes its lazily made
// internal mutexes through its own atomics, which the sanitizer cannot see;
// the first lock of such a mutex on another thread then looks like a race.
// Only accesses inside libpulse's mutex functions are excused: our own state
// is still checked.
extern "C" const char* __tsan_default_suppressions() {
    // One "race:function" entry per line of the returned text.
    return "race:pa_mutex_lock\n"
           "race:pa_mutex_unlock\n";
}
#endif
