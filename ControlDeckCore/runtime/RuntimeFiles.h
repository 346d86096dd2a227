#pragma once

#include <memory>
#include <vector>

#include "ControlDeckCore/adapters/AdapterSet.h"

#include "ControlDeckCore/data/ClipboardHistoryItem.h"
#include "ControlDeckCore/data/CustomActionDef.h"
#include "ControlDeckCore/data/DeckSettings.h"
#include "ControlDeckCore/data/FileStore.h"
#include "ControlDeckCore/transfer/FileTransferService.h"

namespace veltrane::deck {

// The transfer service over the store's folders, revealing through the
// adapters' file manager.
std::shared_ptr<FileTransferService> makeFileTransferService(const FileStore& store, const AdapterSet& adapters);

// The runtime's records written whole through the store; a failed write
// keeps the value in memory, and the store's log says so.
void saveSettings(FileStore& store, const DeckSettings& settings);
void saveActions(FileStore& store, const std::vector<CustomActionDef>& actions);
void saveClipboardHistory(FileStore& store, const std::vector<ClipboardHistoryItem>& history);

}  // namespace veltrane::deck
