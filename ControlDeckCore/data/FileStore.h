#pragma once
// The Control Deck's data directory: its fixed folders, the one encoder and
// decoder of its JSON files, the safe write every data file goes through,
// screenshots and the reset of the configuration.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ControlDeckCore/data/LayoutDocument.h"
#include "ControlDeckCore/data/ScreenshotOrder.h"
#include "ControlDeckCore/shared/DataFileLog.h"
#include "ControlDeckCore/shared/Decoding.h"
#include "ControlDeckCore/shared/JSON.h"
#include "platform/fs/FileSystem.h"
#include "platform/system/TrustedFolder.h"

namespace veltrane::deck {

class FileStore {
public:
    static constexpr std::string_view settingsFile = "settings.json";
    static constexpr std::string_view layoutFile = "layout.json";
    static constexpr std::string_view actionsFile = "actions.json";
    static constexpr std::string_view clipboardHistoryFile = "clipboard-history.json";
    static constexpr std::string_view identityFile = "identity.json";
    static constexpr std::string_view screenshotsFolder = "screenshots";
    static constexpr std::string_view transfersFolder = "transfers";
    static constexpr std::string_view temporarySuffix = ".tmp";
    // Where received files go without a downloads folder, and under fake
    // adapters.
    static constexpr std::string_view inboxFolder = "inbox";
    static constexpr std::string_view receivedFilesFolder = "Veltrane Control Deck";

    // Opens `root` as a trusted folder (sys::openTrustedFolder: checked from
    // "/" down, made 0700 when missing) and keeps it open: every file and
    // folder in it is reached through that descriptor, never through the
    // name again. Then creates its screenshots and transfers folders; a
    // subfolder that cannot be created is skipped. A root that cannot be
    // trusted (another user's, one others can write, one on a way others
    // can change, one that cannot be created) is refused before anything
    // in it is read, moved or made, and requireUsableRoot() says why.
    // Failed saves and damaged files are said through `log`.
    explicit FileStore(fs::Path root, std::shared_ptr<fs::FileSystem> files = fs::FileSystem::local(),
                       std::shared_ptr<DataFileLog> log = std::make_shared<DataFileLog>());

    // The root as named: for sentences.
    const fs::Path& root() const { return root_; }
    // The root through its checked descriptor, for the files in it; empty
    // when the root was refused.
    fs::Path dataFolder() const;
    // Throws sys::FolderRefused, one sentence naming the folder, the name at
    // fault and why, when the root was refused at construction.
    void requireUsableRoot() const;
    const std::shared_ptr<DataFileLog>& log() const { return log_; }

    // The encoder: sorted keys, pretty-printed; dates are ISO 8601 texts in
    // the records' JSON. nullopt when the value cannot be written.
    static std::optional<std::string> encode(const Json& value);
    // The decoder's reading of file bytes; nullopt when they are not JSON.
    static std::optional<Json> decode(std::string_view bytes) { return coding::parse(bytes); }

    // Writes a data file whole: encode, write "<name>.tmp" durably, rename it
    // over "<name>". A save that cannot complete leaves "<name>" as it was
    // and no temporary behind, and is said through the log (once per file
    // and reason); the caller keeps its value in memory, and the log keeps
    // the bytes as the save's retry until a later save of the file replaces
    // them. The temporary is made new (a leftover or a link of that name is
    // removed first), and no file is ever written directly, not even a
    // missing one.
    void write(std::string_view name, const Json& value);
    void saveLayout(const LayoutDocument& layout) { write(layoutFile, layout.encode()); }

    // A data file's bytes; nullopt when missing or unreadable.
    std::optional<std::string> read(std::string_view name) const;
    bool exists(std::string_view name) const;
    // A data file decoded as T; nullopt when missing, unreadable or not a T.
    template <class T>
    std::optional<T> load(std::string_view name) const {
        auto bytes = read(name);
        if (!bytes) return std::nullopt;
        auto json = decode(*bytes);
        if (!json) return std::nullopt;
        try {
            return coding::decode<T>(*json);
        } catch (const DecodingError&) {
            return std::nullopt;
        }
    }
    // layout.json, or the default layout when it is missing, empty or bad.
    LayoutDocument loadLayout() const { return LayoutDocument::recover(read(layoutFile)); }

    // Loading at start: a data file's bytes when `usable` takes them. A file
    // that is there but empty, unreadable or not usable is renamed
    // "<name>.damaged-<UTC time>" and said on one line, so the next save
    // cannot overwrite the only copy; nullopt then, as for a missing file. A
    // symbolic link is not followed, and a file another user owns is not
    // read as this user's data: both are kept aside the same way. Root's
    // file is the user's data: read when the user can read it, else kept
    // aside with a line that says what is not used because of it and how to
    // have it back. A folder in the file's place stays, and is said.
    std::optional<std::string> readKeepingDamaged(std::string_view name,
                                                  const std::function<bool(std::string_view)>& usable);
    // The same for a data file decoded as T.
    template <class T>
    std::optional<T> loadKeepingDamaged(std::string_view name) {
        std::optional<T> value;
        readKeepingDamaged(name, [&](std::string_view bytes) {
            auto json = decode(bytes);
            if (!json) return false;
            try {
                value = coding::decode<T>(*json);
                return true;
            } catch (const DecodingError&) {
                return false;
            }
        });
        return value;
    }

    // The screenshots folder is opened by the trusted-folder rule inside the
    // root at construction and kept open: a picture is saved, served,
    // deleted and pruned in that folder, wherever it or the root is moved
    // later and whatever is then put at their names.

    // root/screenshots/<id>.png as named, the id taken verbatim: for sentences.
    fs::Path screenshotURL(const std::string& id) const;
    // Writes <id>.png plainly and notes it as the newest. A write that fails
    // leaves no part of the file behind and throws std::runtime_error.
    void saveScreenshot(const std::string& id, std::string_view png);
    // The bytes of <id>.png, read from the file opened without following a
    // link or blocking and judged there: a regular file of this user's (or
    // root's), whatever other names it has. nullopt when missing or not
    // such a file.
    std::optional<std::string> screenshot(const std::string& id) const;
    // Deletes <id>.png; a missing one is no error. Throws std::runtime_error
    // naming it when it cannot be deleted.
    void deleteScreenshot(const std::string& id);
    // Deletes all but the `count` newest *.png files (any case) of the
    // screenshots folder, newest in the order this store saved them (see
    // ScreenshotOrder); other files and folders stay.
    void pruneScreenshots(std::size_t count);
    // Deletes settings, layout, identity, actions and clipboard history, and
    // any save of them that waits; folders and temporary files stay.
    void resetConfiguration();

    // Makes the data directory this user's alone: the root and every folder
    // in it lose their group and other permissions, and so does every file,
    // except inside `receivedFiles` (the user's own folder, which keeps the
    // modes the user's umask gave). Symbolic links are not followed. Works on
    // the disk itself, whatever FileSystem the store writes through.
    void narrowPermissions(const fs::Path& receivedFiles) const;

    // Where received files go: "Veltrane Control Deck" in the user's
    // downloads folder (or in root/inbox when there is none); root/inbox
    // itself under fake adapters.
    fs::Path inboxDirectory(bool useFakeAdapters) const;

private:
    // Renames a data file "<name>.damaged-<UTC time>" (a later attempt's
    // number added within one second); the name given, or nullopt with why.
    std::optional<std::string> moveAside(std::string_view name, std::error_code& failure);
    // Root's data file the user cannot read: set aside, and said with what
    // is not used because of it and the commands that give it back.
    void keepRootsFileAside(std::string_view name, const std::error_code& error);
    void writeBytes(const std::string& name, std::string bytes);
    fs::Path file(std::string_view name) const;
    // <id>.png in the held screenshots folder; empty when there is none.
    fs::Path heldScreenshot(const std::string& id) const;
    fs::Path shown(std::string_view name) const;

    fs::Path root_;
    std::shared_ptr<const sys::TrustedFolder> folder_;
    std::shared_ptr<const sys::TrustedFolder> screenshots_;  // null when it was refused or folder_ is
    std::optional<std::string> refusal_;  // why root_ is not used; set at construction only
    std::shared_ptr<fs::FileSystem> files_;
    std::shared_ptr<DataFileLog> log_;
    ScreenshotOrder screenshotOrder_;
};

}  // namespace veltrane::deck
