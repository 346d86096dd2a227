// HTTPServer: static files, their content types and the built-in page.
#include <string>
#include <system_error>
#include <vector>

#include "ControlDeckCore/server/http/HTTPServer.h"
#include "ControlDeckCore/server/http/HTTPText.h"
#include "ControlDeckCore/shared/MIMEType.h"
#include "platform/fs/Descriptor.h"

namespace veltrane::deck {

std::optional<HTTPResponse> HTTPServer::file(int root, std::string_view path) {
    // A decoded "%00" must never reach the file system, where it would cut
    // the name short.
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    std::string_view relative = path == "/" ? std::string_view("index.html") : path.substr(path.empty() ? 0 : 1);
    std::vector<std::string> names;
    for (std::string_view piece : http::splitDroppingEmpty(relative, '/'))
        if (piece != "." && piece != "..") names.emplace_back(piece);

    // Opened name by name from the folder's descriptor, never following a
    // link: one could lead to a file of the user's that the folder's owner
    // was never meant to serve. Only regular files, opened without blocking:
    // a FIFO or device put in the folder, even between a look and the open,
    // would hold the runtime's queue.
    std::error_code error;
    std::optional<veltrane::fs::RegularFile> opened = veltrane::fs::openRegularFileIn(root, names, &error);
    if (!opened && error == std::errc::is_a_directory) {
        names.emplace_back("index.html");
        opened = veltrane::fs::openRegularFileIn(root, names);
    }
    if (!opened) return std::nullopt;
    std::optional<std::string> bytes = veltrane::fs::readOpenedFile(*opened);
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
