// The state object and the broadcasts that carry it to tablets.

#include <set>
#include <string>

#include "ControlDeckCore/runtime/DeckRuntime.h"
#include "ControlDeckCore/runtime/StateWriter.h"

namespace veltrane::deck {

Json DeckRuntime::audioOutputs() {
    JSONWriter writer;
    writeAudioOutputs(writer, adapters_.volume->outputs());
    return std::move(writer).json();
}

Json DeckRuntime::displayOutputs() {
    JSONWriter writer;
    writeDisplayOutputs(writer, adapters_.brightness->displays());
    return std::move(writer).json();
}

std::string DeckRuntime::stateText() {
    return onQueue([&] { return stateWriter_.text(); });
}

Json DeckRuntime::buildState() { return JSON::parse(stateText()).value_or(Json::object()); }

void DeckRuntime::broadcastState(bool spread) {
    onQueue([&] { statePushes_.request({.spread = spread, .forced = true}); });
}

void DeckRuntime::broadcast(const Json& message, bool spread) {
    onQueue([&] {
        if (roster_.hasAuthenticated()) roster_.broadcastText(JSON::text(message), spread);
    });
}

std::set<std::string> DeckRuntime::connectedDeviceIds() const {
    return runOn(*queue_, [&] { return roster_.connectedDeviceIds(); });
}

}  // namespace veltrane::deck
