#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ControlDeckCore/adapters/AdapterSet.h"
#include "ControlDeckCore/data/ClipboardHistoryItem.h"
#include "ControlDeckCore/data/CustomActionDef.h"
#include "ControlDeckCore/data/DeckSettings.h"
#include "ControlDeckCore/data/FileStore.h"
#include "ControlDeckCore/data/LayoutDocument.h"
#include "ControlDeckCore/runtime/AppIcons.h"
#include "ControlDeckCore/runtime/DeckCommand.h"
#include "ControlDeckCore/runtime/DeckState.h"
#include "ControlDeckCore/runtime/PairingRoutes.h"
#include "ControlDeckCore/runtime/PollTimers.h"
#include "ControlDeckCore/runtime/PublishedValues.h"
#include "ControlDeckCore/runtime/QueueHop.h"
#include "ControlDeckCore/runtime/RuntimeOptions.h"
#include "ControlDeckCore/runtime/SocketAdmission.h"
#include "ControlDeckCore/runtime/SocketRoster.h"
#include "ControlDeckCore/runtime/StatePushes.h"
#include "ControlDeckCore/runtime/StateWriter.h"
#include "ControlDeckCore/runtime/TimerEngine.h"
#include "ControlDeckCore/runtime/VolumeCommands.h"
#include "ControlDeckCore/server/http/HTTPServer.h"
#include "ControlDeckCore/server/http/StaticFolder.h"
#include "ControlDeckCore/server/http/WebSocket.h"
#include "ControlDeckCore/server/pairing/PairingRecords.h"
#include "ControlDeckCore/server/pairing/PairingStore.h"
#include "ControlDeckCore/server/pairing/VeltraneLink.h"
#include "ControlDeckCore/shared/DeckError.h"
#include "ControlDeckCore/shared/DeckLogger.h"
#include "ControlDeckCore/shared/JSON.h"
#include "ControlDeckCore/shared/JSONWriter.h"
#include "ControlDeckCore/shared/LockedValue.h"
#include "ControlDeckCore/transfer/FileTransferService.h"
#include "platform/dispatch/SerialQueue.h"

namespace veltrane::deck {

// The Control Deck's central object, the one thing a host creates. It owns
// the server, the stores, the adapters and the timers, and keeps every
// mutable field on its serial queue "deck.runtime". Every public member may
// be called from any thread: it runs its body on that queue (inline when
// already there). The health check and OPTIONS answer from values the queue
// publishes for other threads, without waiting for it.
class DeckRuntime : public std::enable_shared_from_this<DeckRuntime> {
public:
    static constexpr std::string_view kFilesRecordsPrefix = "/api/files/records/";
    static constexpr std::string_view kFilesInboxPrefix = "/api/files/inbox/";
    static constexpr std::string_view kFilesOutboxPrefix = "/api/files/outbox/";
    static constexpr std::string_view kAppsPrefix = "/api/apps/";
    static constexpr std::string_view kIconSuffix = "/icon";
    static constexpr std::string_view kScreenshotsPrefix = "/api/screenshots/";
    static constexpr std::string_view kDevicesPrefix = "/api/devices/";

    // One row of the REST route table as a client author sees it: the method
    // (empty: any), the path or its prefix, and a prefix row's required end.
    struct RouteName {
        std::string_view method;
        std::string_view path;
        bool prefix = false;
        std::string_view suffix;
    };
    static std::vector<RouteName> routeNames();

    using WaitingSocketLimits = SocketRoster::WaitingLimits;

    // Never fails and writes no data file; a missing or undecodable file gives
    // its default. Without an adapter set the options choose the host or the
    // Fake set.
    static std::shared_ptr<DeckRuntime> create(RuntimeOptions options,
                                               std::optional<AdapterSet> adapters = std::nullopt);
    ~DeckRuntime();

    // Life cycle. start() blocks for at most about 3.2 s while the listener
    // becomes ready; it throws the data directory's error, the dashboard
    // folder's (sys::FolderRefused), the server's error, or
    // DeckError::invalidState naming why the port could not be bound.
    void start();
    // Cancels the timers and stops the server (closing every WebSocket).
    // Safe before start() and more than once.
    void stop();

    // Application interface.
    const RuntimeOptions& options() const { return options_; }
    const AdapterSet& adapters() const { return adapters_; }
    const DeckLogger& logger() const { return logger_; }
    std::uint16_t port() const;  // the bound port, else the settings' port
    bool isListening() const { return published_.listening(); }
    // Whether start() holds a dashboard folder; without one "/" is the
    // built-in page.
    bool servesStaticFolder() const { return staticFolder_ != nullptr; }
    std::vector<std::string> dashboardURLs() const;
    std::vector<PairedDevice> devices() const;
    std::vector<PairingRequest> pendingPairing() const;
    std::filesystem::path mirroringTicketsURL() const;
    DeckState uiState() const;
    DeckSettings settings() const;
    void setSettings(DeckSettings settings);
    LayoutDocument layout() const;
    std::vector<CustomActionDef> actions() const;
    // Stores the settings, writes settings.json and broadcasts the state. The
    // running server is not touched: a new port or name applies at the next start.
    void updateSettings(DeckSettings settings);
    void resetConfiguration();
    void setMirroringState(std::uint16_t port, bool ready, std::optional<std::string> error);
    void revokeDevice(const std::string& id);
    void renameDevice(const std::string& id, const std::string& name);
    void dropDeviceSockets(const std::string& deviceId);
    // The state object clients receive as JSON text, written on the runtime
    // queue straight from the runtime's fields and the adapters.
    std::string stateText();
    // The same state as a Json value, read back from stateText() so the two
    // never differ; for tests and the application, not for every request.
    Json buildState();

    // Files the desktop offers for download. Each may be called from any
    // thread; adding and removing broadcast the state when they succeed and
    // throw the transfer service's errors otherwise.
    std::vector<FileRecord> addOutboxFiles(const std::vector<std::filesystem::path>& paths);
    void removeOutboxFile(const std::string& id);
    void revealFileInbox();
    std::vector<FileRecord> outboxFiles() const;

    // Callbacks to the application. onPairingRequest and onMirroringRequest
    // are always called asynchronously on the main queue.
    using StateCallback = std::function<void(const DeckState&)>;
    using PairingCallback = std::function<void(const PairingRequest&)>;
    using LogCallback = std::function<void(const std::string&)>;
    using MirroringCallback = std::function<void()>;
    StateCallback onStateChange() const { return onStateChange_.wrappedValue(); }
    void setOnStateChange(StateCallback callback) { onStateChange_.setWrappedValue(std::move(callback)); }
    PairingCallback onPairingRequest() const { return onPairingRequest_.wrappedValue(); }
    void setOnPairingRequest(PairingCallback callback) { onPairingRequest_.setWrappedValue(std::move(callback)); }
    LogCallback onLog() const { return onLog_.wrappedValue(); }
    void setOnLog(LogCallback callback) { onLog_.setWrappedValue(std::move(callback)); }
    MirroringCallback onMirroringRequest() const { return onMirroringRequest_.wrappedValue(); }
    void setOnMirroringRequest(MirroringCallback callback) { onMirroringRequest_.setWrappedValue(std::move(callback)); }

    // Server identity and pairing.
    PairingOffer beginPairing();
    // The request after the answer (unchanged when it was no longer pending).
    PairingRequest approvePairing(const std::string& id);
    void denyPairing(const std::string& id);
    void forgetAllDevices();
    void rotatePairingIdentity();

    // The request handler that start() installs; it holds the runtime weakly
    // and answers 503 "stopping" once the runtime is gone.
    static std::function<HTTPServer::Handler> requestHandler(std::weak_ptr<DeckRuntime> runtime);
    // Where start() has the server run that handler: the runtime queue, where
    // every route runs anyway, except for icons, which are drawn off it.
    static std::function<HTTPServer::Placer> requestQueue(std::weak_ptr<DeckRuntime> runtime);
    // Tests shorten the grace; the defaults hold otherwise.
    void setWaitingSocketLimits(WaitingSocketLimits limits);

private:
    // The runtime's own parts: each runs on the runtime queue (the icons and
    // the timers say where they differ) and reaches the fields it serves.
    friend class PairingRoutes;
    friend class RouteTable;
    friend class SocketAdmission;
    friend class StatePushes;
    friend class StateWriter;
    friend class VolumeCommands;
    using WSClient = SocketRoster::WSClient;

    static constexpr std::chrono::milliseconds kReadyWait{3000};
    static constexpr std::chrono::milliseconds kReadyGrace{200};
    static constexpr std::size_t kPairingAttemptsPerWindow = 8;
    static constexpr std::chrono::seconds kPairingAttemptWindow{10};
    static constexpr std::size_t kScreenshotsKept = 3;

    // Pairing steps the routes share.
    void persistIdentity();
    // The stream-grants file for the paired devices and live tickets.
    void persistGrants();
    void consumePairingRateLimit();
    HTTPResponse pairingWaitPayload(const PairingRequest& request);

    // Requests.
    HTTPResponse handle(const HTTPRequest& request);
    // What `body` answers to `request`, its failure mapped to the answer
    // and logged; on the runtime queue.
    HTTPResponse respondTo(const HTTPRequest& request, const std::function<HTTPResponse()>& body);
    HTTPResponse dispatchCommand(const std::string& body, const AuthContext& auth);
    void handleWS(const HTTPRequest& request, std::shared_ptr<WebSocket> socket);
    // One text message of a registered socket; on the runtime queue.
    void handleWSText(const WebSocket* id, const std::string& text);
    // Answers the command `commandObject` of the socket `id`, when still
    // registered, with what `run` gives or throws (nothing yet: it is
    // answered later); on the runtime queue.
    void answerWSCommand(const WebSocket* id, const Json& commandObject,
                         const std::function<std::optional<Json>()>& run);

    // Commands, on the runtime queue. execute() never broadcasts: its caller
    // does after a success. The sound server's commands go through
    // volumeCommands_ instead, off the queue.
    Json execute(const DeckCommand& command);
    void recordClipboard(const std::string& text);

    // Data routes.
    HTTPResponse layoutResponse();
    Json appsPayload();
    void applySettings(const std::string& body);
    Json actionsPayload();
    void replaceActions(const std::string& body);
    HTTPResponse serveStatic(const std::string& path);

    // State snapshot and broadcasts, on the runtime queue.
    Json audioOutputs();
    Json displayOutputs();
    // `spread` as for broadcast(). The push goes out once the work under way
    // on the queue ends (see StatePushes), so every request of one command
    // is one push.
    void broadcastState(bool spread = true);
    // `spread`: the writes go over the network threads in small slices (see
    // WebSocket::broadcast); frequent small events mostly from here alone.
    void broadcast(const Json& message, bool spread = true);
    std::set<std::string> connectedDeviceIds() const;

    DeckRuntime(RuntimeOptions options, AdapterSet adapters);

    // Runs `body` on the runtime queue (inline when already there), then
    // republishes the values other threads read.
    // The outermost such body also sends the state pushes it asked for,
    // when it returns.
    template <class F>
    auto onQueue(F&& body) -> decltype(body()) {
        auto republished = [&]() -> decltype(body()) {
            struct Republish {
                DeckRuntime* self;
                explicit Republish(DeckRuntime* runtime) : self(runtime) { self->statePushes_.enter(); }
                ~Republish() {
                    self->statePushes_.leave();
                    self->published_.update(self->settings_, self->pairing_, *self->adapters_.clipboard);
                }
                void done() const { self->statePushes_.bodyReturned(); }
            } republish{this};
            if constexpr (std::is_void_v<decltype(body())>) {
                body();
                republish.done();
            } else {
                decltype(auto) result = body();
                republish.done();
                return result;
            }
        };
        return runOn(*queue_, republished);
    }
    void wireAdapters();
    // Saves that failed are made again once they can be: at the next save
    // that succeeds and on the retry timer while any waits (DataFileLog's
    // retries, run on the queue).
    void wireSaveRetries();
    void retryFailedSaves();
    void startPolling();
    VeltraneLink& veltraneLink();
    HTTPResponse startInbox(const HTTPRequest& request);
    HTTPResponse handleInboxPath(const HTTPRequest& request, const AuthContext& auth);
    HTTPResponse handleOutboxPath(const HTTPRequest& request, const AuthContext& auth);
    Json takeScreenshot(const std::string& mode);

    // Construction, in the order the fields are set.
    const RuntimeOptions options_;
    // The dashboard folder as start() checked it, served from judged to its
    // leaves; set before the server starts.
    std::unique_ptr<StaticFolder> staticFolder_;
    AdapterSet adapters_;
    FileStore store_;
    // Has its own lock: outbox changes come from the application's threads.
    const std::shared_ptr<FileTransferService> files_;
    PairingStore pairing_;
    std::shared_ptr<HTTPServer> server_;
    TimerEngine timers_;
    std::shared_ptr<dispatch::SerialQueue> queue_;
    DeckLogger logger_;

    // Owned by the runtime queue.
    DeckSettings settings_;
    LayoutDocument layout_;
    std::vector<CustomActionDef> actions_;
    std::vector<ClipboardHistoryItem> clipboardHistory_;
    std::optional<std::string> lastScreenshotId_;
    std::optional<Date> lastScreenshotAt_;
    SocketRoster roster_;
    std::deque<std::chrono::steady_clock::time_point> pairingRequestTimes_;
    std::unique_ptr<VeltraneLink> veltraneLink_;
    StateWriter stateWriter_{*this};
    StatePushes statePushes_{*this};
    SocketAdmission admission_{*this};
    PairingRoutes pairingRoutes_{*this};
    VolumeCommands volumeCommands_{*this};
    // Icons are drawn off the runtime queue, under the parts' own lock.
    AppIcons icons_{adapters_.apps};

    // Owned by the thread that calls start() and stop().
    PollTimers polls_;

    // Read from any thread.
    PublishedValues published_;
    LockedValue<StateCallback> onStateChange_;
    LockedValue<PairingCallback> onPairingRequest_;
    LockedValue<LogCallback> onLog_;
    LockedValue<MirroringCallback> onMirroringRequest_;
};

}  // namespace veltrane::deck
