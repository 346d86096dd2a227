// HTTPServer: static files, their content types and the built-in page.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ControlDeckCore/server/http/HTTPServer.h"
#include "ControlDeckCore/server/http/HTTPText.h"
#include "ControlDeckCore/shared/MIMEType.h"
#include "platform/fs/Descriptor.h"
#include "platform/system/TrustedFolder.h"

namespace veltrane::deck {

namespace {

// What `name` in the open folder `at` is when it cannot be served as a
// folder or a file: a link, a FIFO, a device or a socket, as the rest of a
// sentence; nullopt for a missing name or a plain file. Asked only after an
// open failed or found no regular file, so a served file costs nothing more.
std::optional<std::string> notServable(int at, const std::string& name, const struct stat* opened) {
    struct stat info {};
    if (opened) info = *opened;
    else if (::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (S_ISLNK(info.st_mode)) return std::string("is a symbolic link, which is not followed");
    if (S_ISFIFO(info.st_mode)) return std::string("is a FIFO (named pipe)");
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return std::string("is a device");
    if (S_ISSOCK(info.st_mode)) return std::string("is a socket");
    return std::nullopt;
}

// Opens what `names` lead to below the open folder `root`, one name at a
// time from the descriptor just judged, never following a link: one could
// lead to a file of the user's that the folder's owner was never meant to
// serve. Every folder on the way, and one a path ends at (which gives its
// index.html), is judged by the folder rule, the file by the file rule, each
// once, on the one fstat of the very descriptor then read, so nothing can be
// put between the judgement and the use. Opened without blocking: a FIFO or
// device put in the folder would hold the runtime's queue. Nothing when there
// is no regular file to serve; `refused` then says what was not served and
// why, unless it was simply missing.
std::optional<veltrane::fs::RegularFile> walkServed(int root, std::vector<std::string>& names, std::string& refused,
                                                    uid_t user) {
    sys::FileDescriptor held;
    int at = root;
    std::string below;
    for (std::size_t i = 0; i < names.size(); ++i) {
        below += (below.empty() ? "" : "/") + names[i];
        const bool last = i + 1 == names.size();
        // A name on the way must be a folder before anything is opened as it.
        sys::FileDescriptor opened(::openat(at, names[i].c_str(),
                                            O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW |
                                                (last ? 0 : O_DIRECTORY)));
        struct stat info {};
        const bool examined = opened.get() >= 0 && ::fstat(opened.get(), &info) == 0;
        if (!examined || (!S_ISDIR(info.st_mode) && !(last && S_ISREG(info.st_mode)))) {
            if (std::optional<std::string> what = notServable(at, names[i], examined ? &info : nullptr))
                refused = below + " " + *what + "; it is not served";
            return std::nullopt;
        }
        if (S_ISDIR(info.st_mode)) {
            if (std::optional<std::string> why = sys::untrustedFolder(opened.get(), info, user, sys::FolderUse::served)) {
                refused = below + " " + *why + "; nothing in it is served";
                return std::nullopt;
            }
            if (last) names.emplace_back("index.html");
            held = std::move(opened);
            at = held.get();
            continue;
        }
        if (std::optional<std::string> why = sys::untrustedFile(opened.get(), info, user)) {
            refused = below + " " + *why + "; it is not served";
            return std::nullopt;
        }
        return veltrane::fs::RegularFile{std::make_unique<sys::FileDescriptor>(std::move(opened)),
                                         static_cast<std::uint64_t>(info.st_size)};
    }
    return std::nullopt;
}

// The common case in fewer system calls: the whole path resolved in one
// openat2 that follows no link and never leaves `root`, the file judged on
// its descriptor as the walk judges it, and each folder on the way by one
// fstatat of its name. Only folders that plainly pass are taken so: the
// user's or root's, with no write bit for the group (the access control
// list's mask) or others. No one else can change a name on such a way, so
// the folders judged are the ones the open went through. Anything else
// (a folder the path ends at, a link, a folder that needs a closer look, a
// kernel without openat2) is nullopt, and the walk decides and says why.
std::optional<veltrane::fs::RegularFile> openServedAtOnce(int root, const std::vector<std::string>& names,
                                                          uid_t user) {
    std::string path;
    for (const std::string& name : names) path += (path.empty() ? "" : "/") + name;
    struct open_how how {};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    sys::FileDescriptor opened(static_cast<int>(::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how)));
    struct stat info {};
    if (opened.get() < 0 || ::fstat(opened.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (sys::untrustedFile(opened.get(), info, user)) return std::nullopt;
    std::size_t end = 0;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        end += names[i].size() + (i ? 1 : 0);
        struct stat folder {};
        if (::fstatat(root, path.substr(0, end).c_str(), &folder, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(folder.st_mode) || (folder.st_uid != user && folder.st_uid != 0) ||
            (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return std::nullopt;
    }
    return veltrane::fs::RegularFile{std::make_unique<sys::FileDescriptor>(std::move(opened)),
                                     static_cast<std::uint64_t>(info.st_size)};
}

std::optional<veltrane::fs::RegularFile> openServed(int root, std::vector<std::string>& names, std::string& refused) {
    if (names.empty()) names.emplace_back("index.html");
    // The process's own, for good: not asked again at every request.
    static const uid_t user = ::geteuid();
    if (std::optional<veltrane::fs::RegularFile> served = openServedAtOnce(root, names, user)) return served;
    return walkServed(root, names, refused, user);
}

}  // namespace

std::optional<HTTPResponse> HTTPServer::file(int root, std::string_view path, std::string* refused) {
    // A decoded "%00" must never reach the file system, where it would cut
    // the name short.
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    std::string_view relative = path.substr(path.empty() ? 0 : 1);
    std::vector<std::string> names;
    for (std::string_view piece : http::splitDroppingEmpty(relative, '/'))
        if (piece != "." && piece != "..") names.emplace_back(piece);
    std::string why;
    std::optional<veltrane::fs::RegularFile> opened = openServed(root, names, why);
    if (refused) *refused = std::move(why);
    if (!opened) return std::nullopt;
    // As large as it was when judged: one that grows meanwhile is served as it was.
    std::optional<std::string> bytes = veltrane::fs::readOpenedFile(*opened, nullptr, /*asOpened=*/true);
    if (!bytes) return std::nullopt;
    return HTTPResponse::bytes(200, std::move(*bytes), mimeType(names.back()));
}

HTTPResponse HTTPServer::builtInPage() {
    static constexpr std::string_view kPage =
        "<!doctype html>\n"
        "<html lang=\"en\">\n"
        "<head>\n"
        "<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>Veltrane Control Deck</title>\n"
        "<style>\n"
        "body{margin:0;min-height:100vh;display:grid;place-items:center;background:#000;color:#fff;"
        "font:17px system-ui,sans-serif}\n"
        "main{max-width:28rem;padding:2rem}\n"
        "h1{font-size:28px}\n"
        "p{color:rgba(235,235,245,.6);line-height:1.4}\n"
        "</style>\n"
        "</head>\n"
        "<body>\n"
        "<main>\n"
        "<h1>Veltrane Control Deck</h1>\n"
        "<p>The companion is running, but dashboard assets are not bundled yet. Open this URL from a tablet after "
        "building the dashboard, or run the packaged app.</p>\n"
        "</main>\n"
        "</body>\n"
        "</html>\n";
    return HTTPResponse::html(200, kPage);
}

}  // namespace veltrane::deck
