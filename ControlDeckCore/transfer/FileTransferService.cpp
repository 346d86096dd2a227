#include "ControlDeckCore/transfer/FileTransferService.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "ControlDeckCore/shared/DeckError.h"
#include "ControlDeckCore/shared/DeckLogger.h"
#include "ControlDeckCore/shared/MIMEType.h"
#include "ControlDeckCore/transfer/FileTransferNames.h"
#include "ControlDeckCore/transfer/StagingMeta.h"
#include "platform/system/UUID.h"
#include "platform/system/TrustedFolder.h"

namespace veltrane::deck {

namespace {

constexpr const char* kStagingFolder = "transfers/staging";
constexpr const char* kOutboxFolder = "transfers/outbox";
constexpr const char* kIndexFile = "transfers/index.json";
constexpr const char* kInbox = "inbox";
constexpr const char* kOutbox = "outbox";
// A free name is chosen again when another program takes it between the
// check and the move; this many times in a row means something is wrong.
constexpr int kMoveAttempts = 8;

template <class T>
void keepNewest(std::vector<T>& records, std::size_t count) {
    if (records.size() > count) records.resize(count);
}

}  // namespace

FileTransferService::FileTransferService(const Path& dataRoot, Path inboxDir,
                                         std::shared_ptr<fs::TransferStorage> storage, Reveal reveal, DeckClock clock,
                                         std::shared_ptr<DataFileLog> log)
    : inboxDir_(std::move(inboxDir)),
      stagingDir_(dataRoot / kStagingFolder),
      outboxDir_(dataRoot / kOutboxFolder),
      indexURL_(dataRoot / kIndexFile),
      storage_(std::move(storage)),
      reveal_(std::move(reveal)),
      clock_(std::move(clock)),
      log_(std::move(log)) {
    // A refused data folder: nothing is made, read or removed before the
    // start says why.
    if (dataRoot.empty()) return;
    for (const Path& folder : {inboxDir_, stagingDir_, outboxDir_}) {
        try {
            storage_->createDirectories(folder);
        } catch (const std::system_error& error) {
            // Said now, not first at an upload; each operation that needs
            // the folder opens it again or fails.
            log_->said(error.what());
        }
    }
    loadIndex();
    settleStaging();
}

void FileTransferService::loadIndex() {
    const std::optional<std::string> bytes = storage_->readWhole(indexURL_);
    if (bytes && !bytes->empty()) {
        if (auto json = JSON::parse(*bytes)) {
            try {
                index_ = TransferIndex::decode(*json);
                return;
            } catch (const std::exception&) {
                index_ = {};
            }
        }
    }
    if (!bytes && !storage_->nameTaken(indexURL_)) return;
    const std::string shown = sys::shownPath(indexURL_).string();
    const std::string what = !bytes ? "cannot be read" : bytes->empty() ? "is empty" : "is damaged";
    if (auto item = storage_->inspect(indexURL_); item && item->isDirectory) {
        log_->said("cannot read " + shown + ": it is a folder; the transfer lists start empty");
        return;
    }
    // Kept, so the next save of the lists cannot overwrite the only copy.
    std::string failure = "every name was taken";
    try {
        for (int attempt = 1; attempt <= DataFileLog::kDamagedNameAttempts; ++attempt) {
            const Path aside =
                indexURL_.parent_path() / DataFileLog::damagedName(indexURL_.filename().string(), clock_(), attempt);
            if (storage_->moveWithoutReplacing(indexURL_, aside)) {
                log_->said(shown + " " + what + "; it was moved to " + sys::shownPath(aside).string() +
                           ", and the transfer lists start empty");
                return;
            }
        }
    } catch (const std::system_error& error) {
        failure = error.code().message();
    }
    log_->said(shown + " " + what + " and could not be moved aside (" + failure + "); the transfer lists start empty");
}

void FileTransferService::settleStaging() {
    for (const Path& folder : {stagingDir_, indexURL_.parent_path()}) storage_->removeAbandonedTemporaries(folder);
    std::size_t unfinished = 0;
    std::uint64_t unfinishedBytes = 0;
    for (const std::string& entry : storage_->entries(stagingDir_)) {
        const Path path = stagingDir_ / entry;
        const std::string extension = path.extension().string();
        const std::string id = path.stem().string();
        if (!isWellFormedId(id) || (extension != ".json" && extension != ".part")) continue;
        const bool hasBytes = storage_->nameTaken(stagingFile(id, ".part"));
        if (extension == ".part") {
            // Bytes without a staging record: no request can reach them.
            if (!storage_->nameTaken(stagingFile(id, ".json"))) {
                storage_->removeAll(path);
            } else if (auto item = storage_->inspect(path); item && !item->isDirectory) {
                ++unfinished;
                unfinishedBytes += item->size;
            }
            continue;
        }
        auto meta = loadStaging(id);
        if (!meta || meta->id != id) continue;  // not ours to judge: requests answer notFound for it
        if (meta->delivering && !hasBytes) {
            recordDelivery(*meta);
        } else if (meta->delivering) {
            // Killed before the move: still pending, and a completion chooses its name afresh.
            meta->delivering.reset();
            try {
                storage_->writeWhole(stagingFile(id, ".json"), JSON::text(meta->encode()));
            } catch (const std::exception&) {
                // A stale name is harmless: completing names the destination again before moving.
            }
        } else if (!hasBytes) {
            // A record without bytes (a start or cancel cut short) could never take a chunk or complete.
            storage_->removeAll(path);
        }
    }
    // They never expire (the tablet may resume any of them), so the space
    // they hold is said.
    if (unfinished > 0)
        log_->said(std::to_string(unfinished) + (unfinished == 1 ? " unfinished upload (" : " unfinished uploads (") +
                   std::to_string(unfinishedBytes) + " bytes) in " + sys::shownPath(stagingDir_).string() +
                   (unfinished == 1 ? " is" : " are") + " kept for the tablet to resume");
}

Json FileTransferService::publicState() const {
    JSONWriter writer;
    writer.beginObject();
    writePublicMembers(writer);
    writer.endObject();
    return std::move(writer).json();
}

void FileTransferService::writePublicMembers(JSONWriter& writer) const {
    auto writeRecords = [&writer](const std::vector<FileRecord>& records) {
        writer.beginArray();
        for (std::size_t i = 0; i < records.size() && i < kRecordsKept; ++i) writer.value(dict(records[i]));
        writer.endArray();
    };
    std::lock_guard lock(lock_);
    writer.key("inbox");
    writeRecords(index_.inbox);
    writer.member("inboxDir", inboxDir_.native());
    writer.key("outbox");
    writeRecords(index_.outbox);
}

std::vector<FileRecord> FileTransferService::outboxRecords() const {
    std::lock_guard lock(lock_);
    return index_.outbox;
}

FileTransferService::Path FileTransferService::stagingFile(const std::string& id, std::string_view extension) const {
    return stagingDir_ / (id + std::string(extension));
}

FileTransferService::Path FileTransferService::outboxFolder(const std::string& id) const { return outboxDir_ / id; }

std::optional<StagingMeta> FileTransferService::loadStaging(const std::string& id) const {
    auto bytes = storage_->readWhole(stagingFile(id, ".json"));
    if (!bytes) return std::nullopt;
    auto json = JSON::parse(*bytes);
    if (!json) return std::nullopt;
    try {
        StagingMeta meta = StagingMeta::decode(*json);
        // The destination becomes a record's name: one component of the inbox, nothing else.
        if (meta.delivering && (meta.delivering->empty() || *meta.delivering == "." || *meta.delivering == ".." ||
                                meta.delivering->find('/') != std::string::npos))
            return std::nullopt;
        return meta;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool FileTransferService::saveIndex() {
    try {
        storage_->writeWhole(indexURL_, JSON::text(index_.encode()));
    } catch (const std::system_error& error) {
        // Made again from the lists as they are then, under the lock again.
        log_->saveFailed(sys::shownPath(indexURL_).string(), error.code().message(), storage_->nameTaken(indexURL_),
                         [this] {
                             std::lock_guard lock(lock_);
                             saveIndex();
                         });
        return false;
    }
    log_->saved(sys::shownPath(indexURL_).string());
    for (const Path& path : std::exchange(unneededOnceSaved_, {})) storage_->removeAll(path);
    return true;
}

void FileTransferService::removeOnceSaved(Path path) {
    if (std::find(unneededOnceSaved_.begin(), unneededOnceSaved_.end(), path) == unneededOnceSaved_.end())
        unneededOnceSaved_.push_back(std::move(path));
}

Date FileTransferService::now() const {
    // Whole seconds, as the index stores them: a reloaded record equals the one made.
    return std::chrono::floor<std::chrono::seconds>(clock_());
}

FileRecord FileTransferService::startInbox(const std::string& name, std::int64_t size,
                                           const std::optional<std::string>& mime) {
    // A negative size read as unsigned is huge: a missing size (-1) is refused too.
    if (static_cast<std::uint64_t>(size) > static_cast<std::uint64_t>(kMaxFileSize)) throw DeckError::tooLarge();
    StagingMeta meta{sys::uuidString(), safeName(name), size, safeMime(mime), 0, now(), std::nullopt};
    {
        std::lock_guard lock(lock_);
        try {
            storage_->writeWhole(stagingFile(meta.id, ".json"), JSON::text(meta.encode()));
            storage_->writeWhole(stagingFile(meta.id, ".part"), {});
        } catch (...) {
            // Half a staging entry would accept chunks it cannot store.
            storage_->removeAll(stagingFile(meta.id, ".json"));
            storage_->removeAll(stagingFile(meta.id, ".part"));
            throw;
        }
    }
    return {meta.id, meta.name, meta.size, meta.mime, meta.createdAt};
}

std::int64_t FileTransferService::appendChunk(const std::string& id, std::int64_t offset, std::string_view data) {
    if (!isWellFormedId(id)) throw DeckError::notFound();
    if (data.size() > kMaxChunkSize) throw DeckError::tooLarge();
    const auto length = static_cast<std::int64_t>(data.size());
    std::lock_guard lock(lock_);
    auto meta = loadStaging(id);
    if (!meta) throw DeckError::notFound();
    if (offset != meta->received) throw DeckError::conflict(kOffsetMismatch);
    if (offset + length > meta->size) throw DeckError::malformedPayload();
    // Written at `received`, after cutting the file there: bytes that an
    // earlier failed attempt left behind never become part of the upload.
    try {
        storage_->writeAt(stagingFile(id, ".part"), static_cast<std::uint64_t>(offset), data);
    } catch (const fs::CannotContinue& cannot) {
        // Every resume would fail the same way: the upload starts again,
        // as one whose staged bytes are gone.
        restartUpload(*meta, cannot.what());
        if (offset != 0) throw DeckError::conflict(kOffsetMismatch);
        storage_->writeAt(stagingFile(id, ".part"), 0, data);
    }
    meta->received += length;
    storage_->writeWhole(stagingFile(id, ".json"), JSON::text(meta->encode()));
    return meta->received;
}

void FileTransferService::restartUpload(StagingMeta& meta, const std::string& why) {
    // Replaced by a rename, never written through: whatever held the name
    // (a link, a FIFO, a file of another user's) is left as it is.
    storage_->writeWhole(stagingFile(meta.id, ".part"), {});
    meta.received = 0;
    storage_->writeWhole(stagingFile(meta.id, ".json"), JSON::text(meta.encode()));
    log_->said(why + "; the upload of " + DeckLogger::quoted(meta.name) + " starts again from 0");
}

FileTransferService::Path FileTransferService::uniqueURL(const Path& dir, const std::string& name) const {
    if (!storage_->nameTaken(dir / name)) return dir / name;
    for (int n = kFirstAlternative; n <= kLastAlternative; ++n) {
        Path candidate = dir / transfer::numberedName(name, n);
        if (!storage_->nameTaken(candidate)) return candidate;
    }
    return dir / transfer::prefixedName(sys::uuidString() + "-", name, kFileNameByteLimit);
}

FileRecord FileTransferService::completeInbox(const std::string& id) {
    if (!isWellFormedId(id)) throw DeckError::notFound();
    std::lock_guard lock(lock_);
    auto meta = loadStaging(id);
    if (!meta) {
        // Delivered before a restart: the client may never have heard the
        // answer, so the first retry in this process hears it.
        auto record =
            std::find_if(index_.inbox.begin(), index_.inbox.end(), [&](const FileRecord& r) { return r.id == id; });
        if (record != index_.inbox.end() && answered_.insert(id).second) return *record;
        throw DeckError::notFound();
    }
    // The bytes already moved: answered unless this process answered it,
    // and recorded unless a kill came before the index was written.
    if (meta->delivering && !storage_->nameTaken(stagingFile(id, ".part"))) {
        if (answered_.contains(id)) throw DeckError::notFound();
        return answer(recordDelivery(*meta));
    }
    if (meta->received != meta->size) throw DeckError::conflict(kIncomplete);
    // The folder that was checked is the one written into: another user who
    // moves it away and puts a folder of theirs at its name gets nothing.
    const fs::TransferStorage::HeldFolder inbox = storage_->createDirectories(inboxDir_);
    // Never replaces a file: when another program takes the chosen name
    // first, the next free one is chosen. On failure the staging files stay
    // and the upload can be completed again.
    for (int attempt = 0;; ++attempt) {
        if (attempt == kMoveAttempts)
            throw std::system_error(EEXIST, std::generic_category(), "choosing a free name in " + sys::shownPath(inboxDir_).string());
        Path destination = uniqueURL(inbox.path, meta->name);
        meta->delivering = destination.filename().string();
        storage_->writeWhole(stagingFile(id, ".json"), JSON::text(meta->encode()));
        if (storage_->moveWithoutReplacing(stagingFile(id, ".part"), destination)) {
            storage_->giveUserFileMode(destination);
            break;
        }
    }
    return answer(recordDelivery(*meta));
}

FileRecord FileTransferService::answer(FileRecord record) {
    answered_.insert(record.id);
    // Ids the index no longer lists would find nothing anyway.
    if (answered_.size() > 2 * kRecordsKept)
        std::erase_if(answered_, [&](const std::string& answered) {
            return std::none_of(index_.inbox.begin(), index_.inbox.end(),
                                [&](const FileRecord& r) { return r.id == answered; });
        });
    return record;
}

FileRecord FileTransferService::recordDelivery(const StagingMeta& meta) {
    auto listed =
        std::find_if(index_.inbox.begin(), index_.inbox.end(), [&](const FileRecord& r) { return r.id == meta.id; });
    FileRecord record =
        listed != index_.inbox.end() ? *listed : FileRecord{meta.id, *meta.delivering, meta.received, meta.mime, now()};
    if (listed == index_.inbox.end()) {
        index_.inbox.insert(index_.inbox.begin(), record);
        keepNewest(index_.inbox, kRecordsKept);
    }
    // The file is delivered whether or not the index can be saved: the
    // record lives in memory, and the staging record that names the file
    // stays until an index on disk lists it, so the next start records it
    // too. Once it is only a repetition it goes; one that cannot be removed
    // is settled by id at the next start.
    removeOnceSaved(stagingFile(meta.id, ".json"));
    saveIndex();
    return record;
}

void FileTransferService::cancelInbox(const std::string& id) {
    if (!isWellFormedId(id)) return;
    std::lock_guard lock(lock_);
    if (auto meta = loadStaging(id); meta && meta->delivering && !storage_->nameTaken(stagingFile(id, ".part"))) {
        // Already in the inbox: too late to cancel, and the record is owed.
        recordDelivery(*meta);
        return;
    }
    // The record first: a record without its bytes would read, after a kill,
    // as a delivery whose move happened. Bytes without a record go at start.
    storage_->removeAll(stagingFile(id, ".json"));
    storage_->removeAll(stagingFile(id, ".part"));
}

std::vector<FileRecord> FileTransferService::addOutbox(const std::vector<Path>& urls) {
    std::lock_guard lock(lock_);
    storage_->createDirectories(outboxDir_);
    std::vector<FileRecord> added;
    // Trims the list and writes the index however the loop ends: copies made
    // before a refused file stay offered.
    struct Finish {
        FileTransferService& self;
        ~Finish() {
            if (self.index_.outbox.size() > kRecordsKept) {
                for (std::size_t i = kRecordsKept; i < self.index_.outbox.size(); ++i)
                    self.storage_->removeAll(self.outboxFolder(self.index_.outbox[i].id));
                keepNewest(self.index_.outbox, kRecordsKept);
            }
            self.saveIndex();
        }
    } finish{*this};
    for (const Path& url : urls) {
        auto item = storage_->inspect(url);
        if (!item || item->isDirectory) continue;
        if (item->size < 1 || item->size > static_cast<std::uint64_t>(kMaxFileSize)) throw DeckError::tooLarge();
        std::string id = sys::uuidString();
        std::string name = safeName(url.filename().string());
        storage_->createDirectories(outboxFolder(id));
        try {
            storage_->copyFile(url, outboxFolder(id) / name);
        } catch (...) {
            storage_->removeAll(outboxFolder(id));
            throw;
        }
        FileRecord record{id, name, static_cast<std::int64_t>(item->size), mimeType(name), now()};
        index_.outbox.insert(index_.outbox.begin(), record);
        added.push_back(std::move(record));
    }
    return added;
}

FileTransferService::OutboxFile FileTransferService::outboxFile(const std::string& id) const {
    if (!isWellFormedId(id)) throw DeckError::notFound();
    std::lock_guard lock(lock_);
    auto record =
        std::find_if(index_.outbox.begin(), index_.outbox.end(), [&](const FileRecord& r) { return r.id == id; });
    if (record == index_.outbox.end()) throw DeckError::notFound();
    Path url = outboxFolder(id) / record->name;
    auto file = storage_->openRegular(url);
    if (!file) throw DeckError::notFound();
    return {*record, std::move(url), std::move(*file)};
}

void FileTransferService::removeOutbox(const std::string& id) {
    if (!isWellFormedId(id)) throw DeckError::notFound();
    std::lock_guard lock(lock_);
    auto matches = [&](const FileRecord& r) { return r.id == id; };
    if (std::none_of(index_.outbox.begin(), index_.outbox.end(), matches)) throw DeckError::notFound();
    std::erase_if(index_.outbox, matches);
    storage_->removeAll(outboxFolder(id));
    saveIndex();
}

void FileTransferService::clearRecords(const std::optional<std::string>& direction,
                                       const std::optional<std::string>& id) {
    if (direction && *direction != kInbox && *direction != kOutbox) throw DeckError::malformedPayload();
    if (id && (!isWellFormedId(*id) || !direction)) throw DeckError::notFound();
    auto matches = [&](const FileRecord& r) { return !id || r.id == *id; };
    const bool inbox = !direction || *direction == kInbox;
    const bool outbox = !direction || *direction == kOutbox;
    std::lock_guard lock(lock_);
    std::vector<std::string> dropped;
    if (outbox)
        for (const FileRecord& r : index_.outbox)
            if (matches(r)) dropped.push_back(r.id);
    if (inbox) std::erase_if(index_.inbox, matches);
    if (outbox) std::erase_if(index_.outbox, matches);
    // The lists are cleared whether or not the index can be saved. Copies go
    // only once the index on disk no longer lists them: until then a restart
    // lists them again, and their downloads must still work.
    for (const std::string& gone : dropped) removeOnceSaved(outboxFolder(gone));
    saveIndex();
}

void FileTransferService::revealInbox() const {
    try {
        storage_->createDirectories(inboxDir_);
    } catch (const std::system_error&) {
        // The file manager says so itself.
    }
    if (reveal_.openFolder) reveal_.openFolder(inboxDir_);
}

void FileTransferService::revealInboxSelecting(const std::string& name) const {
    // Record names are safe names; anything else is not looked up.
    const bool plainName = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
    if (plainName && storage_->inspect(inboxDir_ / name)) {
        if (reveal_.selectFile) reveal_.selectFile(inboxDir_ / name);
        return;
    }
    revealInbox();
}

}  // namespace veltrane::deck
