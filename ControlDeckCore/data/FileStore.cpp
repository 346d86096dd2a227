#include "ControlDeckCore/data/FileStore.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "platform/fs/Descriptor.h"
#include "platform/fs/UserDirectories.h"
#include "platform/system/PrivateFile.h"
#include "platform/system/TrustedFolder.h"

namespace veltrane::deck {

namespace {

bool hasPNGExtension(const fs::Path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".png";
}

// Joined as text: an id starting with "/" must not replace the folder.
fs::Path screenshotIn(const fs::Path& folder, const std::string& id) {
    return fs::Path(folder.native() + "/" + id + ".png");
}

}  // namespace

FileStore::FileStore(fs::Path root, std::shared_ptr<fs::FileSystem> files, std::shared_ptr<DataFileLog> log)
    : root_(std::move(root)), files_(std::move(files)), log_(std::move(log)) {
    try {
        folder_ = sys::TrustedFolder::open(root_);
        // Only the user writes in it, so nothing is lost by also taking away
        // what others could read of it.
        if (std::error_code error = sys::makePrivateDirectory(folder_->path()))
            throw sys::FolderRefused("Could not make " + root_.string() + " private: " + error.message(), error);
    } catch (const sys::FolderRefused& refused) {
        // Said by start(); nothing is read from it or made in it meanwhile.
        refusal_ = fs::rootsFolderRefusal(root_, root_, "its settings and paired tablets are not used")
                       .value_or(refused.what());
        return;
    }
    try {
        // Inside the held root: the walk starts from its descriptor.
        screenshots_ = sys::TrustedFolder::open(file(screenshotsFolder));
    } catch (const sys::FolderRefused& refused) {
        log_->said(fs::rootsFolderRefusal(file(screenshotsFolder), shown(screenshotsFolder), "screenshots are not kept")
                       .value_or(std::string(refused.what()) + "; screenshots are not kept"));
    }
    files_->createDirectories(file(transfersFolder));
}

// Through the checked folder's descriptor: a name on the way to it that is
// swapped later cannot lead a read or a save elsewhere.
fs::Path FileStore::file(std::string_view name) const { return dataFolder() / std::string(name); }

fs::Path FileStore::shown(std::string_view name) const { return root_ / std::string(name); }

fs::Path FileStore::heldScreenshot(const std::string& id) const {
    return screenshots_ ? screenshotIn(screenshots_->path(), id) : fs::Path();
}

fs::Path FileStore::dataFolder() const { return folder_ ? folder_->path() : fs::Path(); }

void FileStore::requireUsableRoot() const {
    if (refusal_) throw sys::FolderRefused(*refusal_);
}

std::optional<std::string> FileStore::encode(const Json& value) { return JSON::prettyText(value); }

void FileStore::write(std::string_view name, const Json& value) {
    auto bytes = encode(value);
    if (refusal_) {
        log_->saveFailed(shown(name).string(), *refusal_, false);
        return;
    }
    if (!bytes) {
        log_->saveFailed(shown(name).string(), "its content cannot be written as JSON", files_->fileExists(file(name)));
        return;
    }
    writeBytes(std::string(name), std::move(*bytes));
}

void FileStore::writeBytes(const std::string& name, std::string bytes) {
    const fs::Path target = file(name);
    const fs::Path temporary = file(name + std::string(temporarySuffix));
    // What a killed save left, or a link put in its place, goes first: the
    // temporary is always made new, never through a link.
    files_->removeFile(temporary);
    std::error_code error = files_->write(temporary, bytes, /*durable=*/true);
    if (!error) error = files_->replace(target, temporary);
    if (!error) {
        log_->saved(shown(name).string());
        return;
    }
    // A cut or unplaced temporary holds nothing the next save needs. A file
    // that did not exist is not written directly either: a kill during that
    // write would leave it empty, and the next start would call it damaged.
    files_->removeFile(temporary);
    // Every change of a data file is saved, so these bytes are the latest
    // value until a later save of the file replaces this retry.
    const bool existed = files_->fileExists(target);
    log_->saveFailed(shown(name).string(), error.message(), existed,
                     [this, name, bytes = std::move(bytes)] { writeBytes(name, bytes); });
}

std::optional<std::string> FileStore::readKeepingDamaged(std::string_view name,
                                                         const std::function<bool(std::string_view)>& usable) {
    if (refusal_) return std::nullopt;
    const fs::Path path = file(name);
    const std::string said = shown(name).string();
    std::error_code error;
    std::optional<std::string> bytes = files_->read(path, error);
    if (bytes && !bytes->empty() && usable(*bytes)) return bytes;
    if (!bytes && (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory))
        return std::nullopt;
    if (!bytes && error == std::errc::is_a_directory) {
        log_->said("cannot read " + said + ": " + error.message() + "; the defaults are used");
        return std::nullopt;
    }
    // Root's file that the user cannot read (one a host run with sudo wrote)
    // is the user's own data all the same: kept aside, and how to have it
    // back is said with what is lost meanwhile.
    if (!bytes && error == std::errc::permission_denied && ::geteuid() != 0 && files_->owner(path) == uid_t{0}) {
        keepRootsFileAside(name, error);
        return std::nullopt;
    }
    // A link is never followed: another user may have put it there, to a
    // pairing of theirs or a file of ours. Nor is a file of theirs taken in.
    const std::string what =
        !bytes && error == std::errc::too_many_symbolic_link_levels ? "is a symbolic link, which is not followed"
        : !bytes && error == std::errc::operation_not_permitted ? "is owned by another user, so it is not read as yours"
        : !bytes                                                ? "cannot be read (" + error.message() + ")"
        : bytes->empty()                                        ? "is empty"
                                                                : "is damaged";
    std::error_code moved;
    if (std::optional<std::string> asideName = moveAside(name, moved)) {
        log_->said(said + " " + what + "; it was moved to " + shown(*asideName).string() +
                   ", and the defaults are used");
        return std::nullopt;
    }
    log_->said(said + " " + what + " and could not be moved aside (" + moved.message() +
               "); the defaults are used");
    return std::nullopt;
}

std::optional<std::string> FileStore::moveAside(std::string_view name, std::error_code& failure) {
    for (int attempt = 1; attempt <= DataFileLog::kDamagedNameAttempts; ++attempt) {
        const std::string asideName =
            DataFileLog::damagedName(std::string(name), std::chrono::system_clock::now(), attempt);
        failure = files_->rename(file(name), file(asideName));
        if (!failure) return asideName;
        if (failure != std::errc::file_exists) break;
    }
    return std::nullopt;
}

void FileStore::keepRootsFileAside(std::string_view name, const std::error_code& error) {
    const std::string said = shown(name).string();
    const std::string lost = name == identityFile ? "the paired tablets must pair again"
                             : name == settingsFile ? "the settings are back to their defaults"
                             : name == layoutFile   ? "the dashboard shows the default layout"
                             : name == actionsFile  ? "the custom actions are not offered"
                             : name == clipboardHistoryFile ? "the clipboard history starts empty"
                                                            : "the defaults are used";
    const std::string head = said + " is root's and cannot be read (" + error.message() + ")";
    std::error_code failure;
    if (std::optional<std::string> aside = moveAside(name, failure)) {
        const std::string moved = shown(*aside).string();
        log_->said(head + "; it was moved to " + moved + ", so " + lost + "; to use it again, stop the host, run " +
                   "sudo chown \"$USER\": " + moved + " and rename it back to " + said);
        return;
    }
    log_->said(head + " and could not be moved aside (" + failure.message() + "), so " + lost +
               "; to use it again, stop the host and run sudo chown \"$USER\": " + said);
}

std::optional<std::string> FileStore::read(std::string_view name) const {
    if (refusal_) return std::nullopt;
    return files_->readFile(file(name));
}

bool FileStore::exists(std::string_view name) const { return !refusal_ && files_->fileExists(file(name)); }

fs::Path FileStore::screenshotURL(const std::string& id) const {
    return screenshotIn(shown(screenshotsFolder), id);
}

void FileStore::saveScreenshot(const std::string& id, std::string_view png) {
    if (refusal_) throw std::runtime_error(*refusal_);
    const fs::Path path = heldScreenshot(id);
    if (!path.empty() && files_->writeFile(path, png, false)) {
        screenshotOrder_.taken(path.filename().string());
        return;
    }
    // A half-written picture would be listed and served as if it were whole.
    if (!path.empty()) files_->removeFile(path);
    throw std::runtime_error("Could not write the screenshot " + id + ".png.");
}

std::optional<std::string> FileStore::screenshot(const std::string& id) const {
    if (!screenshots_) return std::nullopt;
    // Another user's file is not a picture this store took. A second name is
    // no sign of one: no one else can add names to the held folder.
    auto opened = fs::openUsersFileIn(screenshots_->descriptor(), id + ".png");
    if (!opened) return std::nullopt;
    return fs::readOpenedFile(*opened);
}

void FileStore::deleteScreenshot(const std::string& id) {
    const fs::Path path = heldScreenshot(id);
    if (path.empty() || !files_->fileExists(path)) return;
    if (!files_->removeFile(path))
        throw std::runtime_error("Could not delete the screenshot " + screenshotURL(id).string());
}

void FileStore::pruneScreenshots(std::size_t count) {
    if (!screenshots_) return;
    auto entries = files_->listDirectory(screenshots_->path());
    if (!entries) return;
    std::vector<fs::DirectoryEntry> pictures;
    for (auto& entry : *entries)
        if (!entry.isDirectory && hasPNGExtension(entry.path)) pictures.push_back(std::move(entry));
    for (const fs::Path& path : screenshotOrder_.surplus(std::move(pictures), count)) files_->removeFile(path);
}

void FileStore::resetConfiguration() {
    if (refusal_) return;
    for (auto name : {settingsFile, layoutFile, identityFile, actionsFile, clipboardHistoryFile}) {
        files_->removeFile(file(name));
        // What memory holds now is the default, which a missing file gives
        // too: a value that waited to be saved must not come back.
        log_->dropped(shown(name).string());
    }
}

void FileStore::narrowPermissions(const fs::Path& receivedFiles) const {
    namespace stdfs = std::filesystem;
    constexpr stdfs::perms kShared = stdfs::perms::group_all | stdfs::perms::others_all;
    std::error_code ec;
    auto narrow = [&](const stdfs::path& path) {
        std::error_code ignored;
        stdfs::permissions(path, kShared, stdfs::perm_options::remove | stdfs::perm_options::nofollow, ignored);
    };
    // Another user's folder is left alone: the store uses nothing in it.
    if (refusal_) return;
    const stdfs::path root = dataFolder();
    narrow(root);
    const stdfs::path keep = stdfs::weakly_canonical(receivedFiles, ec);
    stdfs::recursive_directory_iterator it(root, stdfs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
        const stdfs::file_status status = it->symlink_status(ec);
        if (ec) break;
        if (stdfs::is_symlink(status)) continue;
        if (stdfs::is_directory(status) && !keep.empty() && stdfs::weakly_canonical(it->path(), ec) == keep) {
            it.disable_recursion_pending();
            continue;
        }
        narrow(it->path());
    }
}

fs::Path FileStore::inboxDirectory(bool useFakeAdapters) const {
    // As named: the folder is shown to the user, and opened by the same rule again.
    fs::Path inbox = shown(inboxFolder);
    if (useFakeAdapters) return inbox;
    return fs::downloadsDirectory().value_or(inbox) / std::string(receivedFilesFolder);
}

}  // namespace veltrane::deck
