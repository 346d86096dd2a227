// The runtime's settings and records as data files.

#include "ControlDeckCore/runtime/RuntimeFiles.h"

#include "ControlDeckCore/shared/JSON.h"
#include "platform/fs/TransferStorage.h"

namespace veltrane::deck {

namespace {

// Holds each record's encode() in vector order; an empty vector yields an empty array, so an empty
// list is still written.
template <class Record>
Json encodedList(const std::vector<Record>& records) {
    Json list = Json::array();
    for (const Record& record : records) list.push_back(record.encode());
    return list;
}

}  // namespace

std::shared_ptr<FileTransferService> makeFileTransferService(const FileStore& store, const AdapterSet& adapters) {
    // Both reveal callbacks hold their own copy of this shared_ptr, so the file manager lives as
    // long as the service keeps them.
    std::shared_ptr<FileRevealing> manager = adapters.files;
    FileTransferService::Reveal reveal{
        [manager](const std::filesystem::path& folder) { manager->showFolder(folder); },
        [manager](const std::filesystem::path& file) { manager->showFile(file); },
    };
    // Where the inbox lies depends on whether the file manager uses user folders; the service also
    // gets local storage, systemNow as its clock and the store's log.
    return std::make_shared<FileTransferService>(store.dataFolder(), store.inboxDirectory(!manager->usesUserFolders()),
                                                 fs::TransferStorage::local(), std::move(reveal), systemNow,
                                                 store.log());
}

void saveSettings(FileStore& store, const DeckSettings& settings) {
    store.write(FileStore::settingsFile, settings.encode());
}

void saveActions(FileStore& store, const std::vector<CustomActionDef>& actions) {
    store.write(FileStore::actionsFile, encodedList(actions));
}

void saveClipboardHistory(FileStore& store, const std::vector<ClipboardHistoryItem>& history) {
    store.write(FileStore::clipboardHistoryFile, encodedList(history));
}

}  // namespace veltrane::deck
