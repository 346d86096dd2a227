/*
 * Wraps libpulse's asynchronous API in blocking calls. A shared Loop holds the threaded main loop
 * and its context. Each request takes the loop lock and starts a libpulse operation whose callback
 * fills a request object on the caller's stack and signals the loop; Loop::await then waits until
 * the operation is done or the context fails. List requests gather one item per callback until the
 * end marker, and success requests keep the flag the server returned. Each Recording shares the
 * Loop, so its stream callbacks and teardown lock the same main loop.
 */
#include "platform/audio/PulseClient.h"

#include <charconv>
#include <climits>

namespace veltrane::audio {

// Both the call name and the raw libpulse code are kept so callers can match on them, as the tap
// code does for PA_ERR_NOENTITY and PA_ERR_ACCESS.
PulseError::PulseError(std::string call, int code)
    : std::runtime_error(call + " returned " + std::to_string(-code)), call_(std::move(call)), code_(code) {}

// Accepts only plain decimal text: no sign, spaces or other characters, and at most 10 digits so
// the value fits in long long before the range check. Leading zeros pass, so "0042" gives 42,
// while "0" and "2147483648" fail the 1..INT_MAX check and empty text fails at once.
std::optional<pid_t> parseStrictPID(std::string_view text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > INT_MAX) return std::nullopt;
    return static_cast<pid_t>(value);
}

// Holds the main loop and context that every request and Recording uses; being shared, it stays
// allocated while any Recording still holds it. newSinkInput is read by the subscribe callback on
// the loop thread, so it is only assigned under the loop lock.
struct PulseClient::Loop {
    pa_threaded_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;
    std::function<void(std::uint32_t)> newSinkInput;  // on the loop thread only

    // RAII guard for the main-loop lock, which libpulse's threaded main loop needs around every
    // context and stream call made from another thread.
    struct Lock {
        explicit Lock(pa_threaded_mainloop* m) : m_(m) { pa_threaded_mainloop_lock(m_); }
        ~Lock() { pa_threaded_mainloop_unlock(m_); }
        pa_threaded_mainloop* m_;
    };

    // Good states are the connecting ones and ready; failed or terminated states end every wait.
    bool contextGood() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context)); }
    // Without a context, a connection-terminated code is reported.
    int lastError() const { return context ? pa_context_errno(context) : PA_ERR_CONNECTIONTERMINATED; }

    // With the lock held: waits for `op`, which signals the loop when done.
    void await(pa_operation* op, const char* call) {
        // A null operation means libpulse would not start it; the context's errno says why.
        if (!op) throw PulseError(call, lastError());
        // The wait releases the lock while asleep so the loop thread can run the callback. Both
        // request callbacks and the context's state callback signal, so a dropped connection also
        // wakes this loop and ends it with the operation not done.
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && contextGood())
            pa_threaded_mainloop_wait(mainloop);
        bool finished = pa_operation_get_state(op) == PA_OPERATION_DONE;
        pa_operation_unref(op);
        // Any state other than DONE, such as a cancel after the context failed, counts as failure;
        // the operation is unreferenced before the throw.
        if (!finished) throw PulseError(call, lastError());
    }
};

namespace {

// Passing 0 lets the loop thread go on at once instead of waiting for the woken caller to accept.
void signalLoop(pa_threaded_mainloop* m) { pa_threaded_mainloop_signal(m, 0); }

// A null proplist and a missing key both give nullopt.
std::optional<std::string> property(pa_proplist* list, const char* key) {
    const char* value = list ? pa_proplist_gets(list, key) : nullptr;
    if (!value) return std::nullopt;
    return std::string(value);
}

// Per-item callback shape of libpulse list queries: items arrive one at a time on the loop thread,
// and a call with eol set or with no info ends the list. convert is a captureless lambda turned
// into a function pointer.
template <class Info, class Item>
struct ListRequest {
    pa_threaded_mainloop* mainloop;
    std::vector<Item> items;
    Item (*convert)(const Info*);
    static void callback(pa_context*, const Info* info, int eol, void* self) {
        auto* request = static_cast<ListRequest*>(self);
        if (eol || !info) {
            signalLoop(request->mainloop);
            return;
        }
        request->items.push_back(request->convert(info));
    }
};

// For operations that only report success; success stays false until the callback runs.
struct SuccessRequest {
    pa_threaded_mainloop* mainloop;
    bool success = false;
    static void callback(pa_context*, int success, void* self) {
        auto* request = static_cast<SuccessRequest*>(self);
        request->success = success != 0;
        signalLoop(request->mainloop);
    }
};

}  // namespace

// Builds the loop and context, installs callbacks, connects without autospawning a server and
// blocks until the context is ready. On each failure what was already made is freed before the
// throw, so a thrown constructor leaves nothing allocated.
PulseClient::PulseClient(const std::string& clientName) : loop_(std::make_shared<Loop>()) {
    loop_->mainloop = pa_threaded_mainloop_new();
    if (!loop_->mainloop) throw PulseError("pa_threaded_mainloop_new", PA_ERR_INTERNAL);
    pa_threaded_mainloop_set_name(loop_->mainloop, "pulse");
    loop_->context = pa_context_new(pa_threaded_mainloop_get_api(loop_->mainloop), clientName.c_str());
    if (!loop_->context) {
        pa_threaded_mainloop_free(loop_->mainloop);
        throw PulseError("pa_context_new", PA_ERR_INTERNAL);
    }
    Loop* raw = loop_.get();
    // Wakes any waiter on every context state change; this is what lets the ready-wait below and
    // await notice a lost connection.
    pa_context_set_state_callback(
        loop_->context, [](pa_context*, void* self) { signalLoop(static_cast<Loop*>(self)->mainloop); }, raw);
    pa_context_set_subscribe_callback(
        loop_->context,
        [](pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* self) {
            auto* loop = static_cast<Loop*>(self);
            // Only new sink inputs reach the handler; removals and changes are ignored.
            if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SINK_INPUT &&
                (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_NEW && loop->newSinkInput)
                loop->newSinkInput(index);
        },
        raw);
    int failure = 0;
    const char* call = nullptr;
    // A null server lets libpulse pick the server from the environment.
    if (pa_context_connect(loop_->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        failure = pa_context_errno(loop_->context);
        call = "pa_context_connect";
    } else if (pa_threaded_mainloop_start(loop_->mainloop) < 0) {
        failure = PA_ERR_INTERNAL;
        call = "pa_threaded_mainloop_start";
    } else {
        // Waiting happens under the lock, with the state callback signalling each transition until
        // ready or failed.
        Loop::Lock lock(loop_->mainloop);
        for (;;) {
            auto state = pa_context_get_state(loop_->context);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) {
                failure = pa_context_errno(loop_->context);
                call = "pa_context_connect";
                break;
            }
            pa_threaded_mainloop_wait(loop_->mainloop);
        }
    }
    // call is set exactly when one of the three steps failed.
    if (call) {
        pa_threaded_mainloop_stop(loop_->mainloop);
        pa_context_disconnect(loop_->context);
        pa_context_unref(loop_->context);
        pa_threaded_mainloop_free(loop_->mainloop);
        // When the context's errno is still zero, connection refused is reported instead.
        throw PulseError(call, failure ? failure : PA_ERR_CONNECTIONREFUSED);
    }
}

// The subscribe callback is cleared under the lock so no new-sink-input handler runs during
// teardown. The loop is stopped outside the lock, as libpulse requires, and only then are the
// context and loop freed.
PulseClient::~PulseClient() {
    {
        Loop::Lock lock(loop_->mainloop);
        pa_context_set_subscribe_callback(loop_->context, nullptr, nullptr);
        pa_context_disconnect(loop_->context);
    }
    pa_threaded_mainloop_stop(loop_->mainloop);
    pa_context_unref(loop_->context);
    pa_threaded_mainloop_free(loop_->mainloop);
}

std::vector<PulseClientInfo> PulseClient::clients() {
    ListRequest<pa_client_info, PulseClientInfo> request{loop_->mainloop, {}, [](const pa_client_info* info) {
        PulseClientInfo item;
        item.index = info->index;
        // A pid property that is not strict decimal, such as one with a sign, leaves pid empty;
        // the client itself is still listed.
        if (auto pid = property(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)) item.pid = parseStrictPID(*pid);
        item.applicationID = property(info->proplist, PA_PROP_APPLICATION_ID);
        return item;
    }};
    Loop::Lock lock(loop_->mainloop);
    loop_->await(pa_context_get_client_info_list(loop_->context, decltype(request)::callback, &request),
                 "pa_context_get_client_info_list");
    return std::move(request.items);
}

std::vector<PulseSinkInputInfo> PulseClient::sinkInputs() {
    ListRequest<pa_sink_input_info, PulseSinkInputInfo> request{
        loop_->mainloop, {}, [](const pa_sink_input_info* info) {
            return PulseSinkInputInfo{info->index, info->client, info->sink, info->owner_module, info->sample_spec};
        }};
    Loop::Lock lock(loop_->mainloop);
    loop_->await(pa_context_get_sink_input_info_list(loop_->context, decltype(request)::callback, &request),
                 "pa_context_get_sink_input_info_list");
    return std::move(request.items);
}

std::vector<PulseSinkInfo> PulseClient::sinks() {
    ListRequest<pa_sink_info, PulseSinkInfo> request{loop_->mainloop, {}, [](const pa_sink_info* info) {
        PulseSinkInfo item;
        item.index = info->index;
        item.name = info->name ? info->name : "";
        item.monitorSource = info->monitor_source_name ? info->monitor_source_name : "";
        item.ownerModule = info->owner_module;
        // pa_proplist_iterate walks every key and each value is copied as a string, so all of the
        // sink's properties, the owner ones included, reach the caller.
        void* state = nullptr;
        while (const char* key = pa_proplist_iterate(info->proplist, &state))
            if (auto value = property(info->proplist, key)) item.properties[key] = *value;
        return item;
    }};
    Loop::Lock lock(loop_->mainloop);
    loop_->await(pa_context_get_sink_info_list(loop_->context, decltype(request)::callback, &request),
                 "pa_context_get_sink_info_list");
    return std::move(request.items);
}

std::vector<PulseModuleInfo> PulseClient::modules() {
    ListRequest<pa_module_info, PulseModuleInfo> request{loop_->mainloop, {}, [](const pa_module_info* info) {
        return PulseModuleInfo{info->index, info->name ? info->name : "", info->argument ? info->argument : ""};
    }};
    Loop::Lock lock(loop_->mainloop);
    loop_->await(pa_context_get_module_info_list(loop_->context, decltype(request)::callback, &request),
                 "pa_context_get_module_info_list");
    return std::move(request.items);
}

// Empty when the server reports no default sink.
std::string PulseClient::defaultSinkName() { return serverInfo().defaultSink; }

PulseServerInfo PulseClient::serverInfo() {
    struct Request {
        pa_threaded_mainloop* mainloop;
        PulseServerInfo info;
    } request{loop_->mainloop, {}};
    Loop::Lock lock(loop_->mainloop);
    loop_->await(pa_context_get_server_info(
                     loop_->context,
                     [](pa_context*, const pa_server_info* info, void* self) {
                         auto* r = static_cast<Request*>(self);
                         // A null info keeps cookie 0 and an empty default sink; the loop is
                         // signalled either way so await returns.
                         if (info) {
                             r->info.cookie = info->cookie;
                             if (info->default_sink_name) r->info.defaultSink = info->default_sink_name;
                         }
                         signalLoop(r->mainloop);
                     },
                     &request),
                 "pa_context_get_server_info");
    return request.info;
}

std::uint32_t PulseClient::loadModule(const std::string& name, const std::string& argument) {
    struct Request {
        pa_threaded_mainloop* mainloop;
        std::uint32_t index = PA_INVALID_INDEX;
    } request{loop_->mainloop};
    Loop::Lock lock(loop_->mainloop);
    loop_->await(pa_context_load_module(
                     loop_->context, name.c_str(), argument.c_str(),
                     [](pa_context*, std::uint32_t index, void* self) {
                         auto* r = static_cast<Request*>(self);
                         r->index = index;
                         signalLoop(r->mainloop);
                     },
                     &request),
                 "pa_context_load_module");
    // The operation can finish DONE while the server rejects the module, so that failure shows
    // only as an invalid index.
    if (request.index == PA_INVALID_INDEX) throw PulseError("pa_context_load_module", loop_->lastError());
    return request.index;
}

void PulseClient::unloadModule(std::uint32_t index) {
    SuccessRequest request{loop_->mainloop};
    Loop::Lock lock(loop_->mainloop);
    loop_->await(pa_context_unload_module(loop_->context, index, SuccessRequest::callback, &request),
                 "pa_context_unload_module");
    // A DONE operation can still carry success 0, for example for an index the server no longer
    // has; it becomes a PulseError with the context's errno.
    if (!request.success) throw PulseError("pa_context_unload_module", loop_->lastError());
}

void PulseClient::moveSinkInput(std::uint32_t sinkInput, std::uint32_t sink) {
    SuccessRequest request{loop_->mainloop};
    Loop::Lock lock(loop_->mainloop);
    loop_->await(pa_context_move_sink_input_by_index(loop_->context, sinkInput, sink, SuccessRequest::callback, &request),
                 "pa_context_move_sink_input_by_index");
    if (!request.success) throw PulseError("pa_context_move_sink_input_by_index", loop_->lastError());
}

void PulseClient::onNewSinkInput(std::function<void(std::uint32_t)> handler) {
    SuccessRequest request{loop_->mainloop};
    Loop::Lock lock(loop_->mainloop);
    // The handler is stored before subscribing and under the lock, so an event right after the
    // subscription finds it and the loop thread never reads it mid-assignment. The mask covers
    // sink inputs only.
    loop_->newSinkInput = std::move(handler);
    loop_->await(pa_context_subscribe(loop_->context, PA_SUBSCRIPTION_MASK_SINK_INPUT, SuccessRequest::callback, &request),
                 "pa_context_subscribe");
    if (!request.success) throw PulseError("pa_context_subscribe", loop_->lastError());
}

std::unique_ptr<PulseClient::Recording> PulseClient::record(const std::string& source, const pa_sample_spec& sampleFormat,
                                                            std::uint32_t fragmentBytes,
                                                            std::optional<std::uint32_t> monitoredSinkInput,
                                                            std::function<void(const void*, std::size_t)> onData) {
    // The Recording holds the shared Loop so its destructor can lock the main loop.
    std::unique_ptr<Recording> recording(new Recording());
    recording->loop_ = loop_;
    recording->onData_ = std::move(onData);
    // lock is declared after recording, so on a throw below it is released first and ~Recording
    // can then take the lock to disconnect the half-made stream.
    Loop::Lock lock(loop_->mainloop);
    recording->stream_ = pa_stream_new(loop_->context, "Veltrane Application Audio", &sampleFormat, nullptr);
    if (!recording->stream_) throw PulseError("pa_stream_new", loop_->lastError());
    // State changes signal through the Loop, while reads get the Recording; the wait below depends
    // on the state signal.
    pa_stream_set_state_callback(
        recording->stream_, [](pa_stream*, void* self) { signalLoop(static_cast<Loop*>(self)->mainloop); },
        loop_.get());
    pa_stream_set_read_callback(recording->stream_, Recording::onRead, recording.get());
    if (monitoredSinkInput && pa_stream_set_monitor_stream(recording->stream_, *monitoredSinkInput) < 0)
        throw PulseError("pa_stream_set_monitor_stream", loop_->lastError());
    // -1 leaves each field to the server; only fragsize, the size the server aims for in each
    // delivered read, is chosen.
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = fragmentBytes;
    // ADJUST_LATENCY makes fragsize steer the server's latency; DONT_MOVE keeps the stream on this
    // source.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(recording->stream_, source.c_str(), &attributes, flags) < 0)
        throw PulseError("pa_stream_connect_record", loop_->lastError());
    for (;;) {
        auto state = pa_stream_get_state(recording->stream_);
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state)) throw PulseError("pa_stream_connect_record", loop_->lastError());
        pa_threaded_mainloop_wait(loop_->mainloop);
    }
    // Read from the ready stream rather than copied from the request.
    recording->sampleFormat_ = *pa_stream_get_sample_spec(recording->stream_);
    return recording;
}

// What one wake-up finds is handed on as one piece: a piece per server chunk
// would multiply the work downstream for nothing.
void PulseClient::Recording::onRead(pa_stream* stream, std::size_t, void* self) {
    auto* recording = static_cast<Recording*>(self);
    recording->scratch_.clear();
    const void* data = nullptr;
    std::size_t bytes = 0;
    bool gathered = false;
    // Each peek gives one chunk, and the loop drains all that is readable now. Example: with 4096
    // bytes readable, a first peek of 4096 is passed straight on without copying; a first peek of
    // 1024 is copied into scratch_ with the later chunks and delivered as one 4096-byte call.
    while (pa_stream_readable_size(stream) > 0) {
        // A peek error or an empty peek stops gathering; what was gathered so far is still
        // delivered.
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
        // Fast path only when the first chunk is everything readable; its data pointer may be null
        // for a hole and is handed on as it is.
        if (!gathered && recording->scratch_.empty() && pa_stream_readable_size(stream) == bytes) {
            recording->onData_(data, bytes);
            pa_stream_drop(stream);
            return;
        }
        gathered = true;
        const auto* from = static_cast<const std::uint8_t*>(data);
        // In the gathered path, a hole (null data with a size) becomes that many zero bytes.
        if (from)
            recording->scratch_.insert(recording->scratch_.end(), from, from + bytes);
        else
            recording->scratch_.resize(recording->scratch_.size() + bytes, 0);
        pa_stream_drop(stream);
    }
    if (!recording->scratch_.empty()) recording->onData_(recording->scratch_.data(), recording->scratch_.size());
}

// A Recording whose stream was never made has nothing to undo. Callbacks are cleared before
// disconnecting so no read lands on a Recording being destroyed.
PulseClient::Recording::~Recording() {
    if (!stream_) return;
    Loop::Lock lock(loop_->mainloop);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
}

}  // namespace veltrane::audio
