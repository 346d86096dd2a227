// What a tablet declares when it starts an upload, through the route's body
// reading and the transfer service over an in-memory disk. The input is the
// start body, then optionally a NUL and the first chunk's "offset" value.
// A body is refused with the route's errors or starts an upload whose
// record and staging entry hold the safe forms of what was declared; the
// chunk lands only at offset 0; a complete upload is stored under a safe
// inbox name, a second one of the same name under another, and a reloaded
// service shows both.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "ControlDeckCore/shared/UTF8.h"
#include "ControlDeckCore/transfer/FileTransferService.h"
#include "ControlDeckCore/transfer/StagingMeta.h"
#include "fuzz/FuzzTarget.h"
#include "fuzz/RouteBody.h"

using namespace veltrane::deck;
using Path = std::filesystem::path;

using veltrane::fuzzing::require;

namespace {

// Files and folders in memory; every operation succeeds.
class MemoryStorage : public veltrane::fs::TransferStorage {
public:
    // Keys are full paths; a folder exists only as an entry in folders, never in files.
    std::map<Path, std::string> files;
    std::set<Path> folders;

    // Records the folder and each ancestor short of the root, so "/data/transfers/staging" adds
    // three entries.
    HeldFolder createDirectories(const Path& folder) override {
        for (Path p = folder; !p.empty() && p != p.root_path(); p = p.parent_path()) folders.insert(p);
        return {folder, nullptr};  // nothing here can be moved behind the service's back
    }
    void writeWhole(const Path& file, std::string_view bytes) override { files[file] = std::string(bytes); }
    // at() throws unless the file was written first; the content is cut or zero-padded to offset
    // before the bytes are appended, so "abcd" written with "X" at offset 2 becomes "abX".
    void writeAt(const Path& file, std::uint64_t offset, std::string_view bytes) override {
        std::string& content = files.at(file);
        content.resize(offset);
        content += bytes;
    }
    // A folder reports size 0, a file its byte count, and an unknown path nullopt.
    std::optional<Item> inspect(const Path& path) override {
        if (folders.count(path)) return Item{true, 0};
        auto it = files.find(path);
        if (it == files.end()) return std::nullopt;
        return Item{false, it->second.size()};
    }
    bool nameTaken(const Path& path) override { return folders.count(path) || files.count(path); }
    std::optional<std::string> readWhole(const Path& file) override {
        auto it = files.find(file);
        if (it == files.end()) return std::nullopt;
        return it->second;
    }
    // Copies the stored bytes into an anonymous memory file; failing to create it or to write
    // every byte gives nullopt.
    std::optional<OpenFile> openRegular(const Path& file) override {
        auto it = files.find(file);
        if (it == files.end()) return std::nullopt;
        auto descriptor = std::make_shared<const veltrane::sys::FileDescriptor>(::memfd_create("file", MFD_CLOEXEC));
        const std::string& bytes = it->second;
        if (descriptor->get() < 0 ||
            ::write(descriptor->get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            return std::nullopt;
        return OpenFile{std::move(descriptor), bytes.size()};
    }
    // Refuses when the destination is any file or folder; at() throws if the source does not
    // exist.
    bool moveWithoutReplacing(const Path& from, const Path& to) override {
        if (nameTaken(to)) return false;
        files[to] = files.at(from);
        files.erase(from);
        return true;
    }
    void copyFile(const Path& from, const Path& to) override { files[to] = files.at(from); }
    // Matching is by whole path components, so removing "/data/x" drops "/data/x" and "/data/x/a"
    // but keeps "/data/xy"; only the exact folder entry leaves folders, not folders below it.
    bool removeAll(const Path& path) override {
        std::erase_if(files, [&](const auto& entry) {
            auto [end, _] = std::mismatch(path.begin(), path.end(), entry.first.begin(), entry.first.end());
            return end == path.end();
        });
        folders.erase(path);
        return true;
    }
    // Direct children only, files before folders, each group in sorted path order.
    std::vector<std::string> entries(const Path& folder) override {
        std::vector<std::string> names;
        for (const auto& [path, bytes] : files)
            if (path.parent_path() == folder) names.push_back(path.filename().string());
        for (const Path& path : folders)
            if (path.parent_path() == folder) names.push_back(path.filename().string());
        return names;
    }
    std::size_t removeAbandonedTemporaries(const Path&) override { return 0; }  // writes leave none
};

const Path kData = "/data";
const Path kInbox = "/inbox";

// The same component rules that checkSafeName requires, applied to what the service actually
// recorded.
void checkStoredName(const std::string& name) {
    require(!name.empty() && name != "." && name != "..");
    require(name.find_first_of(std::string("/\\:\0", 4)) == std::string::npos);
    require(utf8::isValid(name) && name.size() <= FileTransferService::kNameByteLimit);
}

// The record's name must be a single component within the file-name limit, and the inbox copy must
// hold exactly the uploaded bytes.
void checkStored(MemoryStorage& storage, const FileRecord& record, const std::string& bytes) {
    require(FileTransferService::isWellFormedId(record.id));
    require(Path(record.name).filename() == record.name &&
            record.name.size() <= FileTransferService::kFileNameByteLimit);
    auto stored = storage.readWhole(kInbox / record.name);
    require(stored && *stored == bytes);
}

}  // namespace

VELTRANE_FUZZ_TARGET(fuzz_upload_metadata) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    const std::string_view body = input.substr(0, nul);
    // The offset text is everything after the first NUL, further NULs included; without a NUL
    // there is no offset at all.
    const std::map<std::string, std::string> query =
        nul == std::string_view::npos
            ? std::map<std::string, std::string>{}
            : std::map<std::string, std::string>{{"offset", std::string(input.substr(nul + 1))}};

    // Counting only non-objects as well-formed-but-wrong means malformedPayload is accepted solely
    // for JSON that is not an object.
    auto read =
        veltrane::fuzzing::readRouteBody(body, UploadStart::parse, [](const Json& json) { return json.is_object(); });
    if (!read) return 0;
    const UploadStart& start = *read;
    const Json object = *JSON::parse(body);
    const Json* declaredName = JSON::member(object, "name");
    // The name is the "name" member when it is a string, otherwise empty; the size is the integer
    // "size" member, otherwise -1.
    require(start.name == (declaredName && declaredName->is_string() ? declaredName->get<std::string>() : ""));
    require(start.size == JSON::toInt(JSON::member(object, "size")).value_or(-1));

    auto storage = std::make_shared<MemoryStorage>();
    auto service = std::make_unique<FileTransferService>(kData, kInbox, storage);
    FileRecord record;
    try {
        record = service->startInbox(start.name, start.size, start.mime);
    } catch (const DeckError& error) {
        require(error.kind() == DeckError::Case::tooLarge);
        require(start.size < 0 || start.size > FileTransferService::kMaxFileSize);
        return 0;
    }
    require(start.size >= 0 && start.size <= FileTransferService::kMaxFileSize);
    checkStoredName(record.name);
    require(record.name == FileTransferService::safeName(start.name));
    require(record.size == start.size);
    require(record.mime == FileTransferService::safeMime(start.mime) && record.mime.find('/') != std::string::npos);
    // The staging entry lives at /data/transfers/staging/<id>.json and must decode to the record's
    // own fields with nothing received yet.
    auto staged = storage->readWhole(kData / "transfers/staging" / (record.id + ".json"));
    require(staged.has_value());
    auto meta = StagingMeta::decode(*JSON::parse(*staged));
    require(meta.id == record.id && meta.name == record.name && meta.size == record.size && meta.mime == record.mime &&
            meta.received == 0);

    // Small uploads are sent whole in one chunk at the declared offset.
    const std::int64_t offset = chunkOffset(query);
    // Larger uploads stop here, which keeps each run's chunk at 64 bytes or fewer.
    if (start.size > 64) return 0;
    // A declared size of 0 sends no chunk and goes straight to completion.
    const std::string bytes(static_cast<std::size_t>(start.size), 'b');
    if (!bytes.empty()) {
        try {
            // The call must report the whole declared size as received, and may succeed only at
            // offset 0; any other offset has to be refused with conflict.
            require(service->appendChunk(record.id, offset, bytes) == start.size);
            require(offset == 0);
        } catch (const DeckError& error) {
            require(offset != 0 && error.kind() == DeckError::Case::conflict);
            return 0;
        }
    }
    FileRecord first = service->completeInbox(record.id);
    checkStored(*storage, first, bytes);
    // A second, empty upload under the same declared name must land under a different inbox name.
    FileRecord again = service->completeInbox(service->startInbox(start.name, 0, start.mime).id);
    checkStored(*storage, again, "");
    require(again.name != first.name);

    // A service that reads the index back shows both, newest first.
    FileTransferService reloaded(kData, kInbox, storage);
    // A service built fresh over the same storage has to reproduce the state, with exactly the two
    // uploads and the later one first.
    require(reloaded.publicState() == service->publicState());
    require(reloaded.publicState()["inbox"].size() == 2);
    require(reloaded.publicState()["inbox"][0]["name"] == again.name);
    return 0;
}
