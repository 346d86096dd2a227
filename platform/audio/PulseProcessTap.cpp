/*
 * Taps the audio of chosen processes on a PulseAudio server: a null sink is made for the session,
 * the selected processes' sink inputs are moved onto it, and its monitor is recorded and cut into
 * float buffers. When unmuted, loopbacks play the monitor back to the sinks the streams came from.
 * Each stream's origin is written to a record on disk before it moves, and modules carry owner pid
 * and start-time properties, so undoAbandonedTaps can put back what a killed session left. Public
 * calls take mutex_, and new streams are routed from a serial queue.
 */
#include "platform/audio/PulseProcessTap.h"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "platform/system/ProcessStart.h"
#include "platform/system/UUID.h"

namespace veltrane::audio {
namespace {

// Turns PulseError into TapFailure; the flag is true only for an access error from loading a
// module.
template <class F>
auto asTapFailure(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const PulseError& error) {
        throw TapFailure(error.what(), error.code() == PA_ERR_ACCESS && error.call() == "pa_context_load_module");
    }
}

// Undoing races with the owner's own teardown and with other helpers
// starting: what is gone already needs no undoing.
template <class F>
void unlessGone(F&& step) {
    // Only PA_ERR_NOENTITY is swallowed; any other error still propagates.
    try {
        step();
    } catch (const PulseError& error) {
        if (error.code() != PA_ERR_NOENTITY) throw;
    }
}

// Linear search by name; PA_INVALID_INDEX when no sink matches.
std::uint32_t sinkIndexNamed(const std::vector<PulseSinkInfo>& sinks, const std::string& name) {
    for (const auto& sink : sinks)
        if (sink.name == name) return sink.index;
    return PA_INVALID_INDEX;
}

// The owner properties are quoted into both stream property lists, so each loopback's module
// argument names its owner and an abandoned one can be found later. The dont_move flags keep the
// loopback on the sinks named here. Source comes first and is followed by a space, which the
// search in undoSessionLocked relies on.
std::string loopbackArgument(const std::string& monitor, const std::string& sink, const std::string& owner) {
    return "source=" + monitor + " sink=" + sink + " latency_msec=20 source_dont_move=true sink_dont_move=true" +
           " sink_input_properties=\"" + owner + "\" source_output_properties=\"" + owner + "\"";
}

// rfind from position 0 is a starts-with test.
bool isSessionSink(const std::string& name) { return name.rfind(PulseProcessTap::kSinkPrefix, 0) == 0; }

}  // namespace

std::shared_ptr<PulseProcessTap> PulseProcessTap::connect(std::function<void(const std::string&)> report,
                                                          std::function<void(const std::string&)> log,
                                                          std::filesystem::path recordFolder) {
    // Built only through a shared_ptr because create hands weak_from_this to the new-stream
    // handler.
    return std::shared_ptr<PulseProcessTap>(new PulseProcessTap(std::move(report), std::move(log), std::move(recordFolder)));
}

PulseProcessTap::PulseProcessTap(std::function<void(const std::string&)> report,
                                 std::function<void(const std::string&)> log, std::filesystem::path recordFolder)
    : report_(std::move(report)),
      log_(std::move(log)),
      records_(std::move(recordFolder)),
      ownPID_(::getpid()),
      ownStart_(sys::processStartTime(::getpid()).value_or(0)),
      routingQueue_(dispatch::SerialQueue::create("com.tovrik.orrisfold.audio-tap-routing")) {
    // An unreachable server makes construction throw TapFailure.
    client_ = asTapFailure([] { return std::make_unique<PulseClient>("Veltrane Application Audio"); });
}

PulseProcessTap::~PulseProcessTap() {
    // Undoes the session as destroy would.
    std::lock_guard lock(mutex_);
    destroyLocked();
}

std::vector<AudioProcessObject> PulseProcessTap::processObjects() {
    auto clients = asTapFailure([&] { return client_->clients(); });
    std::map<pid_t, AudioProcessObject> byPID;
    // Several clients of one process merge into one object, and the first non-empty application id
    // in client order becomes its bundleID. Clients without a strict pid are left out; results
    // come in ascending pid order from the map.
    for (const auto& client : clients) {
        if (!client.pid) continue;
        auto& object = byPID[*client.pid];
        object.pid = *client.pid;
        if (!object.bundleID && client.applicationID && !client.applicationID->empty())
            object.bundleID = client.applicationID;
    }
    std::vector<AudioProcessObject> objects;
    for (auto& [pid, object] : byPID) objects.push_back(std::move(object));
    return objects;
}

// Before this session loads anything: sessions whose owner is gone are
// undone, with their record where they left one (a kill during start-up may
// come before it), else by the owner their modules name.
void PulseProcessTap::undoAbandonedTaps() {
    std::lock_guard lock(mutex_);
    asTapFailure([&] {
        // The cookie tells whether a record was written for this run of the server.
        const std::uint32_t server = client_->serverInfo().cookie;
        for (const auto& entry : records_.read()) {
            // Unreadable records are logged and kept.
            if (!entry.record) {
                if (log_) log_("Session record " + entry.file.string() + " left as it is: " + entry.why);
                continue;
            }
            const TapRecord& record = *entry.record;
            // A running owner keeps its session.
            if (tapOwnerRuns(record.owner, record.ownerStart)) continue;
            if (record.server != server) {
                // Its streams and sink indexes mean nothing on this server.
                if (log_)
                    log_("Session record " + entry.file.string() +
                         " left as it is: it was written for another sound server");
                continue;
            }
            // The recorded origins send streams back where they came from. If the undo throws, the
            // record stays and the whole pass ends with a TapFailure.
            undoSessionLocked(record.sink, &record.streams);
            records_.remove(record.owner);
        }
        // Catches sessions that left no record: the sink's owner properties name the owner.
        // Origins are unknown here, so streams go to the default sink. This session's own sink is
        // skipped.
        for (const auto& sink : client_->sinks()) {
            if (!isSessionSink(sink.name) || sink.name == sinkName_) continue;
            auto pid = sink.properties.find(kOwnerProperty);
            if (pid == sink.properties.end()) continue;
            auto start = sink.properties.find(kOwnerStartProperty);
            auto owner = tapOwnerOf(pid->second, start == sink.properties.end() ? "" : start->second);
            if (!owner || tapOwnerRuns(owner->pid, owner->startTime)) continue;
            undoSessionLocked(sink.name, nullptr);
        }
        // Loopbacks outlive their sink when a kill came between the two unloads.
        for (const auto& module : client_->modules()) {
            // Both module kinds carry the owner properties in their argument; each whose owner no
            // longer runs is unloaded.
            if (module.name != "module-loopback" && module.name != "module-null-sink") continue;
            auto owner = tapOwnerNamedIn(module.argument, kOwnerProperty, kOwnerStartProperty);
            if (!owner || tapOwnerRuns(owner->pid, owner->startTime)) continue;
            unlessGone([&] { client_->unloadModule(module.index); });
        }
    });
}

// Loopbacks reading the sink's monitor are unloaded first, then streams still on the sink move
// away, then the sink's module is unloaded. The trailing space in the search keeps a monitor name
// from matching a longer one that begins with it.
void PulseProcessTap::undoSessionLocked(const std::string& sinkName, const std::map<std::uint32_t, std::string>* homes) {
    auto sinks = client_->sinks();
    auto dead = std::find_if(sinks.begin(), sinks.end(), [&](const PulseSinkInfo& s) { return s.name == sinkName; });
    if (dead == sinks.end()) return;
    for (const auto& module : client_->modules())
        if (module.name == "module-loopback" &&
            module.argument.find("source=" + dead->monitorSource + " ") != std::string::npos)
            unlessGone([&] { client_->unloadModule(module.index); });
    const std::string fallback = client_->defaultSinkName();
    // The default sink is no refuge when it is the sink being removed.
    const std::uint32_t fallbackIndex = fallback == dead->name ? PA_INVALID_INDEX : sinkIndexNamed(sinks, fallback);
    for (const auto& input : client_->sinkInputs()) {
        if (input.sink != dead->index) continue;
        std::uint32_t home = PA_INVALID_INDEX;
        if (homes) {
            auto recorded = homes->find(input.index);
            // A recorded origin counts only if it still exists and is not a session sink; else the
            // default sink is used, and with neither the stream stays where it is.
            if (recorded != homes->end() && !recorded->second.empty() && !isSessionSink(recorded->second))
                home = sinkIndexNamed(sinks, recorded->second);
        }
        if (home == PA_INVALID_INDEX) home = fallbackIndex;
        if (home != PA_INVALID_INDEX) unlessGone([&] { client_->moveSinkInput(input.index, home); });
    }
    // Sinks without an owner module are left loaded.
    if (dead->ownerModule != PA_INVALID_INDEX) unlessGone([&] { client_->unloadModule(dead->ownerModule); });
}

// With pid 1234 and start 5678 this gives the owner key =1234, a space, then the start key =5678,
// the form the module arguments and undo scans use.
std::string PulseProcessTap::ownerProperties() const {
    return std::string(kOwnerProperty) + "=" + std::to_string(ownPID_) + " " + kOwnerStartProperty + "=" +
           std::to_string(ownStart_);
}

// A write failure is logged once per tap and leaves recordWritten_ as it was.
void PulseProcessTap::writeRecordLocked() {
    TapRecord record{ownPID_, ownStart_, serverCookie_, sinkName_, moved_};
    if (auto error = records_.write(record)) {
        // Capture goes on; only the undo after a kill would be less exact.
        if (log_ && !recordFailureLogged_)
            log_("Could not write the session record " + records_.fileOf(ownPID_).string() + ": " + error.message());
        recordFailureLogged_ = true;
        return;
    }
    recordWritten_ = true;
}

// Removes only a record this tap managed to write.
void PulseProcessTap::removeRecordLocked() {
    if (recordWritten_) records_.remove(ownPID_);
    recordWritten_ = false;
}

void PulseProcessTap::create(const TapDescription& description) {
    std::lock_guard lock(mutex_);
    // One sink per tap; create works again only after destroy.
    if (sinkModule_ != PA_INVALID_INDEX) throw TapFailure("the tap exists already");
    asTapFailure([&] {
        // A fresh UUID gives each session its own sink name. The format is fixed at 48 kHz stereo
        // float, the 8-byte frames startReading assumes.
        std::string name = kSinkPrefix + sys::uuidString();
        std::string argument = "sink_name=" + name +
                               " rate=48000 channels=2 format=float32le"
                               " sink_properties=\"device.description='Veltrane Session Audio' " +
                               ownerProperties() + "\"";
        // Kept in the record so a later start can tell whether its indexes still belong to this
        // server run.
        serverCookie_ = client_->serverInfo().cookie;
        sinkName_ = name;
        moved_.clear();
        // On disk before the sink exists, so no kill can leave it unrecorded.
        writeRecordLocked();
        try {
            // If loading fails, the record written above is removed again.
            sinkModule_ = client_->loadModule("module-null-sink", argument);
        } catch (...) {
            removeRecordLocked();
            throw;
        }
        try {
            // Any failure once the sink exists unloads it again through destroyLocked.
            sinkIndex_ = sinkIndexNamed(client_->sinks(), name);
            if (sinkIndex_ == PA_INVALID_INDEX) throw PulseError("pa_context_get_sink_info_list", PA_ERR_NOENTITY);
            std::weak_ptr<PulseProcessTap> weak = weak_from_this();
            // The event's index is ignored; a full reroute on the serial queue handles it. Weak
            // pointers keep a queued job from extending the tap's or the queue's life, and the
            // work leaves the loop thread because the handler may not call into the client.
            client_->onNewSinkInput([weak, queue = std::weak_ptr(routingQueue_)](std::uint32_t) {
                if (auto q = queue.lock())
                    q->async([weak] {
                        if (auto self = weak.lock()) self->onNewStream();
                    });
            });
            description_ = description;
            routeLocked();
        } catch (...) {
            destroyLocked();
            throw;
        }
    });
}

void PulseProcessTap::update(const TapDescription& description) {
    std::lock_guard lock(mutex_);
    if (sinkModule_ == PA_INVALID_INDEX) throw TapFailure("the tap is gone");
    // Rerouting at once moves newly wanted streams in, sends dropped ones back and makes the
    // loopbacks follow the mute setting.
    description_ = description;
    asTapFailure([&] { routeLocked(); });
}

void PulseProcessTap::onNewStream() {
    std::lock_guard lock(mutex_);
    // Runs on the routing queue, so a tap destroyed meanwhile is skipped and failures go to
    // report_ instead of being thrown.
    if (sinkModule_ == PA_INVALID_INDEX) return;
    try {
        asTapFailure([&] { routeLocked(); });
    } catch (const TapFailure& failure) {
        if (report_) report_(failure.what());
    }
}

void PulseProcessTap::routeLocked() {
    // Works from one snapshot of inputs, clients and sinks in four steps: pick streams to move,
    // move them, return streams no longer wanted, then match loopbacks to origins.
    auto inputs = client_->sinkInputs();
    auto clients = client_->clients();
    auto sinks = client_->sinks();
    std::map<std::uint32_t, pid_t> clientPID;
    for (const auto& client : clients)
        if (client.pid) clientPID[client.index] = *client.pid;
    std::map<std::uint32_t, std::string> sinkName;
    for (const auto& sink : sinks) sinkName[sink.index] = sink.name;
    const std::set<pid_t> wanted(description_.processes.begin(), description_.processes.end());
    // A stream is wanted when its client's pid is in the description; a stream whose client has no
    // pid never is.
    auto tapped = [&](const PulseSinkInputInfo& input) {
        auto pid = clientPID.find(input.client);
        return pid != clientPID.end() && wanted.count(pid->second) > 0;
    };

    std::vector<std::uint32_t> moving;
    for (const auto& input : inputs) {
        if (input.sink == sinkIndex_ || moved_.count(input.index) || !tapped(input)) continue;
        auto from = sinkName.find(input.sink);
        // The origin name stays empty when the stream's sink is missing from the snapshot.
        moved_[input.index] = from == sinkName.end() ? std::string() : from->second;
        moving.push_back(input.index);
    }
    // Where they came from is on disk before any of them moves.
    bool recordChanged = false;
    if (!moving.empty()) writeRecordLocked();
    // A vanished stream is simply forgotten. On any other error it and all later ones leave
    // moved_, the record is rewritten and the error propagates, while earlier moves stay done.
    for (std::size_t i = 0; i < moving.size(); ++i) {
        try {
            client_->moveSinkInput(moving[i], sinkIndex_);
        } catch (const PulseError& error) {
            recordChanged = true;
            if (error.code() == PA_ERR_NOENTITY) {  // it ended meanwhile
                moved_.erase(moving[i]);
                continue;
            }
            // Not moved: a later round tries them again.
            for (std::size_t j = i; j < moving.size(); ++j) moved_.erase(moving[j]);
            writeRecordLocked();
            throw;
        }
    }
    std::string fallback;
    // Entries for ended streams are dropped and still wanted ones stay. Others go back to their
    // origin or else the default sink, fetched once, but only while still on this tap's sink,
    // since they may have been moved elsewhere. The entry is dropped even when no home is found.
    for (auto it = moved_.begin(); it != moved_.end();) {
        auto input = std::find_if(inputs.begin(), inputs.end(), [&](const auto& i) { return i.index == it->first; });
        if (input == inputs.end()) {
            it = moved_.erase(it);
            recordChanged = true;
            continue;
        }
        if (tapped(*input)) {
            ++it;
            continue;
        }
        std::uint32_t home = sinkIndexNamed(sinks, it->second);
        if (home == PA_INVALID_INDEX) {
            if (fallback.empty()) fallback = client_->defaultSinkName();
            home = sinkIndexNamed(sinks, fallback);
        }
        if (home != PA_INVALID_INDEX && home != sinkIndex_ && input->sink == sinkIndex_)
            client_->moveSinkInput(input->index, home);
        it = moved_.erase(it);
        recordChanged = true;
    }
    if (recordChanged) writeRecordLocked();

    std::set<std::string> heardOn;
    // Unmuted, one loopback serves each distinct origin still present: streams from A, A and B
    // need loopbacks to A and B. Muted, the set is empty and every loopback is unloaded.
    if (description_.mute == TapMute::unmuted)
        for (const auto& [input, home] : moved_)
            if (!home.empty() && sinkIndexNamed(sinks, home) != PA_INVALID_INDEX) heardOn.insert(home);
    for (auto it = loopbacks_.begin(); it != loopbacks_.end();) {
        if (heardOn.count(it->first)) {
            ++it;
            continue;
        }
        client_->unloadModule(it->second);
        it = loopbacks_.erase(it);
    }
    // Loopbacks are keyed by origin name, so unchanged ones are not reloaded across rounds.
    for (const auto& home : heardOn)
        if (!loopbacks_.count(home))
            loopbacks_[home] =
                client_->loadModule("module-loopback", loopbackArgument(sinkName_ + ".monitor", home, ownerProperties()));
}

void PulseProcessTap::startReading(std::function<void(FloatBufferList)> onCycle) {
    std::lock_guard lock(mutex_);
    if (sinkModule_ == PA_INVALID_INDEX) throw TapFailure("the tap is gone");
    // Matches the sink's fixed format: 2 channels of 4-byte floats, 8 bytes per frame.
    pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, 48000, 2};
    // Assigning replaces, and so disconnects, any earlier recording.
    recording_ = asTapFailure([&] {
        return client_->record(
            sinkName_ + ".monitor", sampleFormat, static_cast<std::uint32_t>(kFragmentFrames * 8), std::nullopt,
            [onCycle = std::move(onCycle)](const void* data, std::size_t bytes) {
                // Enough zeros for one cycle, used when the data is a hole.
                static const std::vector<float> silence(kMaxCycleFrames * 2, 0.0f);
                // A trailing partial frame is dropped. Example: 8·(kMaxCycleFrames+10) bytes give
                // one full cycle, then one of 10 frames.
                std::size_t frames = bytes / 8;
                const float* samples = static_cast<const float*>(data);
                while (frames > 0) {
                    std::size_t cycle = std::min(frames, kMaxCycleFrames);
                    // The last field is in bytes: cycle frames times 8.
                    FloatBuffer buffer{2, samples ? samples : silence.data(), cycle * 8};
                    onCycle(FloatBufferList(&buffer, 1));
                    if (samples) samples += cycle * 2;
                    frames -= cycle;
                }
            });
    });
}

void PulseProcessTap::stopReading() {
    // The recording is destroyed after mutex_ is released, so mutex_ is not held while its
    // destructor waits for the main-loop lock.
    std::unique_ptr<PulseClient::Recording> ending;
    {
        std::lock_guard lock(mutex_);
        ending = std::move(recording_);
    }
}

void PulseProcessTap::destroy() {
    std::lock_guard lock(mutex_);
    destroyLocked();
}

bool PulseProcessTap::exists() const {
    std::lock_guard lock(mutex_);
    return sinkModule_ != PA_INVALID_INDEX;
}

std::string PulseProcessTap::sinkName() const {
    std::lock_guard lock(mutex_);
    return sinkModule_ == PA_INVALID_INDEX ? std::string() : sinkName_;
}

// Each step goes on when an earlier one failed: whatever can be put back is.
void PulseProcessTap::destroyLocked() {
    // Reading stops first so no data arrives while routing is undone.
    recording_.reset();
    // Without a sink, only a record may be left to clear.
    if (sinkModule_ == PA_INVALID_INDEX) {
        removeRecordLocked();
        return;
    }
    // A missing object counts as undone.
    auto attempt = [](auto&& step) {
        try {
            step();
            return true;
        } catch (const PulseError& error) {
            return error.code() == PA_ERR_NOENTITY;
        }
    };
    for (const auto& [home, module] : loopbacks_) attempt([&, m = module] { client_->unloadModule(m); });
    loopbacks_.clear();
    std::vector<PulseSinkInfo> sinks;
    std::vector<PulseSinkInputInfo> inputs;
    std::string fallback;
    // A failed query leaves its list or name empty, so fewer streams can be moved, but the later
    // steps still run.
    attempt([&] { sinks = client_->sinks(); });
    attempt([&] { inputs = client_->sinkInputs(); });
    attempt([&] { fallback = client_->defaultSinkName(); });
    const std::uint32_t fallbackIndex = fallback == sinkName_ ? PA_INVALID_INDEX : sinkIndexNamed(sinks, fallback);
    for (const auto& input : inputs) {
        if (input.sink != sinkIndex_) continue;
        auto from = moved_.find(input.index);
        std::uint32_t home = from == moved_.end() ? PA_INVALID_INDEX : sinkIndexNamed(sinks, from->second);
        // Streams this tap did not move, or whose origin is gone, go to the default sink unless
        // that sink is this one.
        if (home == PA_INVALID_INDEX || home == sinkIndex_) home = fallbackIndex;
        if (home != PA_INVALID_INDEX) attempt([&] { client_->moveSinkInput(input.index, home); });
    }
    moved_.clear();
    // A sink that could not be unloaded keeps its record for the next start.
    if (attempt([&] { client_->unloadModule(sinkModule_); })) removeRecordLocked();
    // The indexes are reset even after a failed unload, so the tap reads as gone and create may
    // run again.
    sinkModule_ = PA_INVALID_INDEX;
    sinkIndex_ = PA_INVALID_INDEX;
}

}  // namespace veltrane::audio
