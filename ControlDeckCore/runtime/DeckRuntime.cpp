// Construction, life cycle, polling and the application interface.

#include "ControlDeckCore/runtime/DeckRuntime.h"

#include "ControlDeckCore/shared/JSONWriter.h"

#include <condition_variable>
#include <system_error>
#include <thread>

#include "ControlDeckCore/media/MediaRemoteNowPlaying.h"
#include "ControlDeckCore/runtime/PersistedIdentity.h"
#include "ControlDeckCore/runtime/RuntimeFiles.h"
#include "ControlDeckCore/runtime/StateWriter.h"
#include "ControlDeckCore/shared/JSONWriter.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/system/UUID.h"

namespace veltrane::deck {

namespace {

// Signalled by the server's ready callback, which may come after start()
// has given up waiting; the latch outlives that wait.
class ReadyLatch {
public:
    void signal() {
        std::lock_guard lock(mutex_);
        signalled_ = true;
        ready_.notify_all();
    }
    void wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, timeout, [&] { return signalled_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    bool signalled_ = false;
};

DeckSettings loadSettings(FileStore& store, const RuntimeOptions& options) {
    const bool existed = store.exists(FileStore::settingsFile);
    DeckSettings settings =
        store.loadKeepingDamaged<DeckSettings>(FileStore::settingsFile)
            .value_or(DeckSettings::makeDefault(DeckSettings::defaultDeviceName(), DeckSettings::defaultPort));
    if (!existed || settings.deviceName.empty()) settings.deviceName = options.deviceName;
    if (options.port != RuntimeOptions::kDefaultPort) settings.port = options.port;
    return settings;
}

PersistedIdentity loadIdentity(FileStore& store) {
    std::optional<PersistedIdentity> identity;
    store.readKeepingDamaged(FileStore::identityFile, [&](std::string_view bytes) {
        if (std::optional<Json> json = FileStore::decode(bytes))
            identity = PersistedIdentity::decode(*json, std::chrono::system_clock::now());
        return identity.has_value();
    });
    return identity.value_or(PersistedIdentity{sys::uuidString(), {}});
}

LayoutDocument loadLayout(FileStore& store) {
    return LayoutDocument::recover(store.readKeepingDamaged(FileStore::layoutFile, [](std::string_view bytes) {
        try {
            LayoutDocument::parseRequest(bytes);
            return true;
        } catch (const DeckError&) {
            return false;
        }
    }));
}

HTTPServerOptions serverOptions(const RuntimeOptions& options) {
    HTTPServerOptions server;
    if (options.socketPings) {
        server.webSocketLimits.silenceBeforePing = options.socketPings->silenceBeforePing;
        server.webSocketLimits.answerDeadline = options.socketPings->answerDeadline;
    }
    return server;
}

// The dashboard folder, checked as every trusted folder is but only read
// from, so an installed copy may be root's. One that is not there (or is no
// folder) leaves the built-in page; one another user could change refuses the
// start, before anything in it is served.
std::shared_ptr<const sys::TrustedFolder> openStaticFolder(const std::filesystem::path& folder) {
    try {
        return sys::TrustedFolder::open(folder, sys::MissingFolder::refused, sys::FolderUse::served);
    } catch (const sys::FolderRefused& refused) {
        if (refused.code() == std::errc::no_such_file_or_directory || refused.code() == std::errc::not_a_directory)
            return nullptr;
        const std::string sentence = refused.what();
        const std::string name = folder.string();
        throw sys::FolderRefused(
            "The dashboard folder " +
                (sentence.rfind(name, 0) == 0 ? sentence : name + " cannot be opened: " + sentence),
            refused.code());
    }
}

}  // namespace

std::shared_ptr<DeckRuntime> DeckRuntime::create(RuntimeOptions options, std::optional<AdapterSet> adapters) {
    // The host's adapters log before the runtime exists: their lines reach
    // the application's log callback once it does.
    auto owner = std::make_shared<LockedValue<std::weak_ptr<DeckRuntime>>>();
    const DeckLogger logger([owner, standardOutput = DeckLogger::standardOutputSink()](const std::string& line) {
        if (auto self = owner->wrappedValue().lock()) {
            if (LogCallback callback = self->onLog()) callback(line);
        }
        standardOutput(line);
    });
    AdapterSet set = adapters                   ? std::move(*adapters)
                     : options.useFakeAdapters ? AdapterSet::fake()
                                               : AdapterSet::mac(logger);
    std::shared_ptr<DeckRuntime> runtime(new DeckRuntime(std::move(options), std::move(set)));
    owner->setWrappedValue(runtime);
    runtime->logger_ = logger;
    runtime->wireAdapters();
    runtime->wireSaveRetries();
    return runtime;
}

DeckRuntime::DeckRuntime(RuntimeOptions options, AdapterSet adapters)
    : options_(std::move(options)),
      adapters_(std::move(adapters)),
      store_(options_.dataDirectory),
      files_(makeFileTransferService(store_, adapters_)),
      pairing_(sys::uuidString(), options_.autoApprovePairing),
      server_(HTTPServer::create(serverOptions(options_))),
      queue_(dispatch::SerialQueue::create("deck.runtime")),
      settings_(loadSettings(store_, options_)),
      layout_(loadLayout(store_)),
      actions_(store_.loadKeepingDamaged<std::vector<CustomActionDef>>(FileStore::actionsFile)
                   .value_or(std::vector<CustomActionDef>{})),
      clipboardHistory_(store_.loadKeepingDamaged<std::vector<ClipboardHistoryItem>>(FileStore::clipboardHistoryFile)
                            .value_or(std::vector<ClipboardHistoryItem>{})) {
    // Pairings, clipboard text and screenshots: folders and files found
    // readable by others (an older version, a copied folder) are narrowed.
    store_.narrowPermissions(files_->inboxDir());
    PersistedIdentity identity = loadIdentity(store_);
    pairing_.setServerId(identity.serverId);
    for (PairedDevice& device : identity.devices) pairing_.insertDevice(std::move(device));
    published_.update(settings_, pairing_, *adapters_.clipboard);
}

DeckRuntime::~DeckRuntime() { polls_.cancel(); }

void DeckRuntime::wireAdapters() {
    std::weak_ptr<DeckRuntime> weak = weak_from_this();
    // Adapter and timer callbacks may come from any queue. One made during
    // the runtime's own work (the command or the tick that caused it) runs
    // inside it and joins its one push; from elsewhere it is queued.
    auto hop = [weak](std::function<void(DeckRuntime&)> work) {
        auto self = weak.lock();
        if (!self) return;
        auto run = [weak, work = std::move(work)] {
            if (auto runtime = weak.lock()) runtime->onQueue([&] { work(*runtime); });
        };
        if (self->queue_->isCurrent())
            run();
        else
            self->queue_->async(std::move(run));
    };
    auto refresh = [hop](bool onlyForClients) {
        hop([onlyForClients](DeckRuntime& r) {
            if (!onlyForClients || r.roster_.hasAuthenticated()) r.statePushes_.refresh();
        });
    };
    adapters_.volume->setOnChange([weak, refresh] {
        auto self = weak.lock();
        if (self && self->volumeCommands_.takesReport()) refresh(/*onlyForClients=*/false);
    });
    adapters_.media->setOnChange([refresh] { refresh(/*onlyForClients=*/true); });
    // A tick comes every 16 ms while a track plays: when nothing of the
    // runtime runs or waits, the adapter's thread writes it as the runtime's
    // work instead of waking the runtime's thread for each one.
    adapters_.media->setOnLyricClock([weak](const lyrics::LyricClockTick& tick) {
        auto self = weak.lock();
        if (!self) return;
        auto work = [weak, tick] {
            auto r = weak.lock();
            if (!r) return;
            r->onQueue([&] {
                if (r->roster_.hasAuthenticated())
                    r->roster_.broadcastText(lyricClockEventText(tick), /*spread=*/false);
            });
        };
        if (!self->queue_->runIfIdle(work, dispatch::Duration::zero())) self->queue_->async(std::move(work));
    });
    timers_.onChange = [refresh] { refresh(/*onlyForClients=*/true); };
    // The tick that ends a timer pushes the state once its event is out.
    timers_.onFinished = [hop](const DeckTimer& timer) {
        hop([timer](DeckRuntime& r) {
            r.adapters_.notifier->timerFinished(timer.id, timer.label);
            r.broadcast({{"type", "event"},
                         {"name", "timer.completed"},
                         {"payload", {{"id", timer.id}, {"label", timer.label}}}});
            r.statePushes_.refresh();
        });
    };
}

void DeckRuntime::wireSaveRetries() {
    // Cued from whatever thread saved (the transfer service saves on the
    // application's too): the retries run on the queue, where the savers do.
    std::weak_ptr<DeckRuntime> weak = weak_from_this();
    store_.log()->setOnRetryWanted([weak](DataFileLog::RetryCue cue) {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak, cue] {
            auto runtime = weak.lock();
            if (!runtime) return;
            runtime->onQueue([&] {
                if (cue == DataFileLog::RetryCue::roomAgain)
                    runtime->retryFailedSaves();
                else
                    runtime->polls_.resumeRetries();
            });
        });
    });
}

void DeckRuntime::retryFailedSaves() {
    onQueue([&] {
        const std::shared_ptr<DataFileLog>& log = store_.log();
        log->retryFailed();
        // On the queue, as every cue to resume is: none comes between.
        if (!log->waiting()) polls_.suspendRetries();
    });
}

void DeckRuntime::start() {
    // What loading found is said now, once the caller has set its log
    // callback; saves said from here on go straight to the log.
    std::weak_ptr<DeckRuntime> weakForLog = weak_from_this();
    store_.log()->setSink([weakForLog](const std::string& message) {
        if (auto self = weakForLog.lock()) self->logger_.info(message);
    });
    // A folder that cannot be created, or that another user could change, is
    // refused before anything listens: one sentence names it and why.
    store_.requireUsableRoot();
    if (options_.staticDirectory) {
        if (auto folder = openStaticFolder(*options_.staticDirectory))
            staticFolder_ = std::make_unique<StaticFolder>(std::move(folder), logger_);
    }

    std::weak_ptr<DeckRuntime> weak = weak_from_this();
    server_->handler = requestHandler(weak);
    server_->handlerQueue = requestQueue(weak);
    server_->wsHandler = [weak](const HTTPRequest& request, std::shared_ptr<WebSocket> socket) {
        if (auto self = weak.lock()) self->handleWS(request, std::move(socket));
    };
    auto ready = std::make_shared<ReadyLatch>();
    server_->onReady = [ready](std::uint16_t) { ready->signal(); };

    struct Listen {
        std::uint16_t port;
        std::string name;
        std::string serverId;
    };
    const Listen listen = runOn(*queue_, [&] {
        return Listen{settings_.port, settings_.deviceName, pairing_.serverId()};
    });
    server_->start(listen.port, listen.name, options_.bindLoopbackOnly, listen.serverId);

    ready->wait(kReadyWait);
    if (server_->port() == 0) std::this_thread::sleep_for(kReadyGrace);
    if (server_->bindFailed() || server_->port() == 0) {
        const bool inUse = server_->bindError() == std::optional<std::string>("address in use");
        server_->stop();
        // The port is first come, first served: what holds it meets the tablets
        // that reconnect, and their tokens.
        if (inUse)
            logger_.info("port " + std::to_string(listen.port) +
                         " is taken by another program; a tablet that reaches it there gives it its device token, "
                         "so if that program is not yours, revoke the tablet's device (Paired devices…, or "
                         "DELETE /api/devices/{id}) and pair it again");
        throw DeckError::invalidState(
            inUse ? "Port " + std::to_string(listen.port) +
                        " is already in use. Quit the other Veltrane window, then choose New code."
                  : "Could not bind the Control Deck HTTP port.");
    }
    published_.setListening(true);
    startPolling();

    dispatch::MainQueue::shared().async([weak] {
        MediaRemoteNowPlaying::enableClient();
        if (auto self = weak.lock()) self->adapters_.media->refresh();
    });

    const std::uint16_t bound = port();
    logger_.info(options_.bindLoopbackOnly ? "listening on 127.0.0.1:" + std::to_string(bound) + " (loopback only)"
                                           : "listening on 0.0.0.0:" + std::to_string(bound) + " (LAN)");
    if (options_.autoApprovePairing) {
        const PairingOffer offer = beginPairing();
        logger_.info("PAIRING_CODE " + offer.code + " (auto-approve, 5 min)");
        DeckLogger::standardOutputSink()("PAIRING_CODE " + offer.code);
    }
}

void DeckRuntime::stop() {
    polls_.cancel();
    server_->stop();
    published_.setListening(false);
}

void DeckRuntime::startPolling() {
    std::weak_ptr<DeckRuntime> weak = weak_from_this();
    auto poll = [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->onQueue([&] {
            self->timers_.tick(TimerEngine::Clock::now());
            // Every 2.5 s for statistics: waking a network thread to share
            // out a few writes would cost more than the writes.
            if (self->roster_.hasAuthenticated() && self->settings_.systemStatsEnabled)
                self->statePushes_.refreshStatistics();
        });
    };
    auto media = [weak] {
        auto self = weak.lock();
        if (!self) return;
        const bool wanted = runOn(*self->queue_, [&] {
            const bool client = self->roster_.hasAuthenticated();
            // Nothing to refresh for until a tablet authenticates, which
            // resumes the timer.
            if (!client) self->polls_.suspendMedia();
            return self->settings_.mediaEnabled && client;
        });
        // A slow now-playing read must never hold the runtime queue.
        if (wanted) self->adapters_.media->refresh();
    };
    auto retry = [weak] {
        if (auto self = weak.lock()) self->retryFailedSaves();
    };
    // A second start replaces the first one's timers.
    polls_.start(*queue_, std::move(poll), std::move(media), std::move(retry));
}

std::uint16_t DeckRuntime::port() const {
    const std::uint16_t bound = server_->port();
    return bound != 0 ? bound : published_.settingsPort();
}

std::vector<std::string> DeckRuntime::dashboardURLs() const {
    const std::string port = std::to_string(this->port());
    std::vector<std::string> urls{"http://127.0.0.1:" + port + "/"};
    for (const std::string& address : adapters_.network->ipv4Addresses())
        urls.push_back("http://" + address + ":" + port + "/");
    return urls;
}

std::vector<PairedDevice> DeckRuntime::devices() const {
    return runOn(*queue_, [&] { return pairing_.allDevices(); });
}

std::vector<PairingRequest> DeckRuntime::pendingPairing() const {
    return runOn(*queue_, [&] {
        std::vector<PairingRequest> pending;
        for (const auto& [id, request] : pairing_.requests())
            if (request.status == PairingRequest::kPending) pending.push_back(request);
        return pending;
    });
}

std::filesystem::path DeckRuntime::mirroringTicketsURL() const {
    return options_.dataDirectory / VeltraneLink::kFolderName / VeltraneLink::kFileName;
}

DeckState DeckRuntime::uiState() const {
    return runOn(*queue_, [&] {
        DeckState state;
        state.isRunning = published_.listening();
        state.port = port();
        state.dashboardURLs = dashboardURLs();
        const std::set<std::string> connected = connectedDeviceIds();
        for (PairedDevice device : pairing_.allDevices()) {
            device.connected = !device.revoked && connected.count(device.id) > 0;
            state.devices.push_back(std::move(device));
        }
        for (const auto& [id, request] : pairing_.requests())
            if (request.status == PairingRequest::kPending) state.pendingPairing.push_back(request);
        state.settings = settings_;
        return state;
    });
}

DeckSettings DeckRuntime::settings() const {
    return runOn(*queue_, [&] { return settings_; });
}

void DeckRuntime::setSettings(DeckSettings settings) {
    onQueue([&] { settings_ = std::move(settings); });
}

LayoutDocument DeckRuntime::layout() const {
    return runOn(*queue_, [&] { return layout_; });
}

std::vector<CustomActionDef> DeckRuntime::actions() const {
    return runOn(*queue_, [&] { return actions_; });
}

void DeckRuntime::updateSettings(DeckSettings settings) {
    onQueue([&] {
        settings_ = std::move(settings);
        saveSettings(store_, settings_);
        broadcastState();
    });
}

void DeckRuntime::resetConfiguration() {
    onQueue([&] {
        store_.resetConfiguration();
        settings_ = DeckSettings::makeDefault(options_.deviceName, options_.port);
        layout_ = LayoutDocument::makeDefault();
        actions_.clear();
        clipboardHistory_.clear();
        saveSettings(store_, settings_);
        store_.saveLayout(layout_);
        pairingRoutes_.forgetAll();
        broadcastState();
    });
}

VeltraneLink& DeckRuntime::veltraneLink() {
    // Through the data folder checked at the start, never its name again.
    if (!veltraneLink_) veltraneLink_ = std::make_unique<VeltraneLink>(store_.dataFolder());
    return *veltraneLink_;
}

void DeckRuntime::setMirroringState(std::uint16_t port, bool ready, std::optional<std::string> error) {
    std::weak_ptr<DeckRuntime> weak = weak_from_this();
    queue_->async([weak, port, ready, error = std::move(error)] {
        auto self = weak.lock();
        if (!self) return;
        self->onQueue([&] {
            self->veltraneLink().setState(port, ready, error);
            // Nothing to tell the application; the log says a failure.
            self->persistGrants();
        });
    });
}

void DeckRuntime::revokeDevice(const std::string& id) {
    onQueue([&] {
        pairingRoutes_.revoke(id);
        broadcastState();
    });
}

void DeckRuntime::renameDevice(const std::string& id, const std::string& name) {
    onQueue([&] {
        pairing_.rename(id, name);
        persistIdentity();
    });
}

void DeckRuntime::dropDeviceSockets(const std::string& deviceId) {
    onQueue([&] { roster_.dropDevice(deviceId, SocketRoster::kClosePolicy); });
}

}  // namespace veltrane::deck
