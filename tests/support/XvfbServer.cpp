/*
 * Starts Xvfb through a shell with -displayfd 1, so the server itself picks a display number and
 * writes it to standard output once it accepts clients. firstLine reads that number, and it
 * becomes the ":N" name. XvfbDisplay wraps a started server together with a scoped DISPLAY
 * variable. The server's destructor sends SIGTERM and polls until the child has ended.
 * unheldDisplay and waitForLines stand on their own: one scans for a display number with neither
 * lock file nor socket, the other polls a file until its text ends in a line break.
 */
#include "tests/support/XvfbServer.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/Eventually.h"
#include "tests/support/Files.h"

namespace veltrane::testing {

using namespace std::chrono_literals;

std::unique_ptr<XvfbServer> XvfbServer::start(int width, int height, std::string& error) {
    // -displayfd writes the chosen number once the server accepts clients.
    std::string command = "exec Xvfb -displayfd 1 -nolisten tcp -noreset -screen 0 " + std::to_string(width) + "x" +
                          std::to_string(height) + "x24 2>/dev/null";
    // exec makes the shell become Xvfb, so the SIGTERM and SIGKILL sent to the child reach the
    // server itself.
    auto child = process::ChildProcess::spawn("/bin/sh", {"-c", command}, error);
    if (!child) return nullptr;
    auto number = firstLine(*child);
    if (!number) {
        error = "Xvfb did not report a display";
        child->sendSignal(SIGKILL);
        return nullptr;
    }
    return std::unique_ptr<XvfbServer>(new XvfbServer(std::move(child), ":" + *number));
}

std::unique_ptr<XvfbDisplay> XvfbDisplay::start(int width, int height, std::string& error) {
    auto server = XvfbServer::start(width, height, error);
    if (!server) return nullptr;
    return std::unique_ptr<XvfbDisplay>(new XvfbDisplay(std::move(server)));
}

XvfbServer::~XvfbServer() {
    child_->sendSignal(SIGTERM);
    eventually([&] { return !child_->isRunning(); });
}

std::string unheldDisplay() {
    // Counts up from 97 past each number whose lock file or socket exists: with /tmp/.X97-lock and
    // /tmp/.X11-unix/X98 present, the answer is ":99".
    int number = 97;
    while (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock") ||
           std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)))
        ++number;
    return ":" + std::to_string(number);
}

std::optional<std::string> firstLine(process::ChildProcess& child) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Stops at the first line break, after 60 seconds, or once the pipes close; each pump waits at
    // most 200 ms, so the deadline is looked at again at least that often, and pieces from either
    // stream land in `out`.
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline && child.pipesOpen())
        child.pump(200ms, [&](process::ChildProcess::Stream, const char* d, std::size_t n) { out.append(d, n); });
    auto newline = out.find('\n');
    // Text with no line break, or one that starts with a line break (an empty first line), gives
    // none.
    if (newline == std::string::npos || newline == 0) return std::nullopt;
    return out.substr(0, newline);
}

std::string waitForLines(const std::filesystem::path& file) {
    std::string text;
    eventually([&] {
        text = std::filesystem::exists(file) ? readFile(file) : "";
        return !text.empty() && text.back() == '\n';
    });
    // Text is given back only when it ends in a line break; a file still missing its last line
    // break when the polling ends gives empty text.
    return !text.empty() && text.back() == '\n' ? text : "";
}

}  // namespace veltrane::testing
