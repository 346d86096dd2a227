/*
 * Drives the runtime's HTTP routes from a paired tablet against a temporary data folder. Each test
 * checks the reply against what lands in the data files and how many state changes were raised.
 * DataRoutes starts and pairs a runtime in SetUp, then zeroes the change counter, so each test
 * counts only its own requests; fileJSON reads a data file back as JSON. StaticFiles builds a
 * dashboard folder before starting the runtime and collects its log lines. That folder sits beside
 * a secret file and holds a subfolder anyone can write. The screenshot and static tests check that
 * files come only from the folder the runtime checked and never from outside the dashboard root.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <vector>

#include "ControlDeckCore/adapters/FakeAppLauncher.h"
#include "ControlDeckCore/data/LayoutDocument.h"
#include "platform/process/Shell.h"
#include "tests/ControlDeckCore/runtime/RuntimeFixture.h"

namespace veltrane::deck::testing {
namespace {

using ::testing::HasSubstr;

class DataRoutes : public RuntimeFixture {
protected:
    // pairing raises state changes of its own, so the counter is reset after it and tests see only
    // their own changes.
    void SetUp() override {
        runtime = DeckRuntime::create(optionsFor(data.path()), adapters);
        runtime->setOnStateChange([this](const DeckState&) { ++stateChanges; });
        runtime->start();
        pair();
        stateChanges = 0;
    }
    // A missing or unparsable file reads as the string "unreadable", which equals no expected
    // object, so the comparison fails and reports it.
    Json fileJSON(const std::string& name) const {
        std::ifstream in(data.path() / name);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return JSON::parse(text).value_or(Json("unreadable"));
    }
    std::atomic<int> stateChanges{0};
};

// The known theme is stored, but mediaEnabled false is not taken: the reply still says true. One
// state change follows the PUT.
TEST_F(DataRoutes, SettingsTakeOnlyAKnownTheme) {
    HTTPReply reply = authed("PUT", "/api/settings", R"({"theme":"dark","mediaEnabled":false})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    Json settings = body(reply)["data"];
    EXPECT_EQ(settings["theme"], "dark");
    EXPECT_EQ(settings["mediaEnabled"], true);
    EXPECT_EQ(settings.size(), 12u);
    EXPECT_EQ(stateChanges.load(), 1);
    EXPECT_EQ(fileJSON("settings.json")["theme"], "dark");
    // The file holds 15 keys against the reply's 12, so some stored settings are never sent back
    // to the tablet.
    EXPECT_EQ(fileJSON("settings.json").size(), 15u);

    // A theme in the wrong case, a theme that is not a string, or no theme at all leaves "dark".
    // Each such PUT still answers 200 and raises a state change, so the count goes from 1 to 4.
    for (const char* ignored : {R"({"theme":"Light"})", R"({"theme":3})", R"({})"}) {
        SCOPED_TRACE(ignored);
        HTTPReply same = authed("PUT", "/api/settings", ignored);
        EXPECT_EQ(same.status, 200);
        EXPECT_EQ(body(same)["data"]["theme"], "dark");
    }
    EXPECT_EQ(stateChanges.load(), 4);
    EXPECT_EQ(body(authed("GET", "/api/settings"))["data"]["theme"], "dark");
}

// The reply is the layout as stored, not as sent: it names an active page and holds a widget at x
// 8 where the request asked for x 11. The file and a later GET hold that same object.
TEST_F(DataRoutes, LayoutReplaceRestoreAndTheirFile) {
    const std::string layout =
        R"({"pages":[{"id":"home","name":"Home","widgets":[{"id":"v","type":"volume","x":11,"y":0,"w":4,"h":2,"settings":{}}]}]})";
    HTTPReply put = authed("PUT", "/api/layout", layout);
    ASSERT_EQ(put.status, 200) << put.body;
    Json stored = body(put)["data"];
    EXPECT_EQ(stored["activePageId"], "system");
    ASSERT_EQ(stored["pages"].size(), 1u);
    EXPECT_EQ(stored["pages"][0]["widgets"][1]["x"], 8);
    EXPECT_EQ(fileJSON("layout.json"), stored);
    EXPECT_EQ(body(authed("GET", "/api/layout"))["data"], stored);

    // Restore writes the default layout to the file and answers it wrapped as
    // {"ok":true,"data":...} with a UTF-8 JSON content type. It raises the second state change.
    HTTPReply restored = authed("POST", "/api/layout/restore");
    EXPECT_EQ(restored.headers["content-type"], "application/json; charset=utf-8");
    EXPECT_EQ(body(restored)["data"], LayoutDocument::makeDefault().encode());
    EXPECT_EQ(restored.body, JSON::text(Json{{"ok", true}, {"data", LayoutDocument::makeDefault().encode()}}));
    EXPECT_EQ(fileJSON("layout.json"), LayoutDocument::makeDefault().encode());
    EXPECT_EQ(stateChanges.load(), 2);

    // A bad layout leaves the stored one as it was.
    EXPECT_EQ(authed("PUT", "/api/layout", "nope").status, 400);
    // An unparsable body is refused with 400, and the file keeps the restored default.
    EXPECT_EQ(fileJSON("layout.json"), LayoutDocument::makeDefault().encode());
}

// An element is kept when it has an id, a title and a known command given as commandType or type.
// A missing icon becomes "star", and a payload that is not an object becomes {}. An unknown
// command, a missing id, an empty object and a bare number are dropped without failing the
// request.
TEST_F(DataRoutes, ActionsKeepValidElementsAndDropTheRest) {
    const std::string actions = R"({"actions":[
        {"id":"a","title":"Lock","type":"lock_mac"},
        {"id":"b","title":"Vol","commandType":"set_volume","icon":"speaker","payload":{"level":1}},
        {"id":"c","title":"Bad","commandType":"format_disk"},
        {"id":"d","title":"Listy","commandType":"toggle_mute","payload":[1,2]},
        {"title":"no id","commandType":"lock_mac"},
        {},
        7
    ]})";
    HTTPReply reply = authed("PUT", "/api/actions", actions);
    ASSERT_EQ(reply.status, 200) << reply.body;
    Json expected = Json::array({
        Json{{"id", "a"}, {"title", "Lock"}, {"icon", "star"}, {"commandType", "lock_mac"}, {"payload", Json::object()}},
        Json{{"id", "b"}, {"title", "Vol"}, {"icon", "speaker"}, {"commandType", "set_volume"}, {"payload", {{"level", 1}}}},
        Json{{"id", "d"}, {"title", "Listy"}, {"icon", "star"}, {"commandType", "toggle_mute"}, {"payload", Json::object()}},
    });
    EXPECT_EQ(body(reply)["data"], expected);
    EXPECT_EQ(body(authed("GET", "/api/actions"))["data"], expected);
    EXPECT_EQ(fileJSON("actions.json"), expected);
    EXPECT_EQ(stateChanges.load(), 1);

    // Each round first stores one action sent as a bare array, then clears it. An object holding
    // an empty list and a bare empty array both clear the list; an object without "actions" is
    // refused with 400.
    for (const char* clear : {R"({"actions":[]})", "[]"}) {
        SCOPED_TRACE(clear);
        authed("PUT", "/api/actions", R"([{"id":"x","title":"t","type":"lock_mac"}])");
        EXPECT_EQ(body(authed("PUT", "/api/actions", clear))["data"], Json::array());
        EXPECT_EQ(fileJSON("actions.json"), Json::array());
    }
    EXPECT_EQ(authed("PUT", "/api/actions", R"({"list":[]})").status, 400);
}

// Each app's icon link is built from its bundle id under /api/apps/.
TEST_F(DataRoutes, AppsListWithIconLinks) {
    Json apps = body(authed("GET", "/api/apps"))["data"];
    ASSERT_EQ(apps.size(), FakeAppLauncher::sampleApps().size());
    EXPECT_EQ(apps[0], Json({{"bundleId", "com.apple.Safari"},
                             {"name", "Safari"},
                             {"path", "/Applications/Safari.app"},
                             {"icon", "/api/apps/com.apple.Safari/icon"}}));
}

// The picture is saved under the upper-case id and asked for in both cases; both serve its bytes
// as image/png. Deleting by the lower-case id removes the file. A second delete of the missing
// file answers 200. The count of 2 matches the two deletes, and an id that is not a UUID gets 404.
TEST_F(DataRoutes, ScreenshotsAreMatchedInEitherCaseAndDeleted) {
    const std::string id = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
    std::filesystem::create_directories(data.path() / "screenshots");
    {
        std::ofstream out(data.path() / "screenshots" / (id + ".png"), std::ios::binary);
        out << "\x89PNG-bytes";
    }
    std::string lower = id;
    // Lower-cases through unsigned char, since std::tolower on a negative char is undefined.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& asked : {id, lower}) {
        SCOPED_TRACE(asked);
        HTTPReply png = authed("GET", "/api/screenshots/" + asked);
        EXPECT_EQ(png.status, 200);
        EXPECT_EQ(png.headers["content-type"], "image/png");
        EXPECT_EQ(png.body, "\x89PNG-bytes");
    }
    EXPECT_EQ(body(authed("DELETE", "/api/screenshots/" + lower))["data"], Json({{"deleted", true}}));
    EXPECT_FALSE(std::filesystem::exists(data.path() / "screenshots" / (id + ".png")));
    EXPECT_EQ(authed("GET", "/api/screenshots/" + id).status, 404);
    // A missing file is no error for a delete.
    EXPECT_EQ(authed("DELETE", "/api/screenshots/" + id).status, 200);
    EXPECT_EQ(stateChanges.load(), 2);
    EXPECT_EQ(authed("DELETE", "/api/screenshots/not-a-uuid").status, 404);
}

// The data folder is moved away and another user puts a folder at its name
// with a picture under the same id: the routes keep to the folder checked at
// the start, so the tablet still sees and deletes the user's own picture.
TEST_F(DataRoutes, ScreenshotsComeFromTheCheckedFolderAfterItsNameIsReplanted) {
    // The data folder is renamed into a temporary folder, and a new folder with a different
    // picture is made under the old name. The routes must still serve and delete the moved
    // picture, leave the planted one, and then answer 404.
    const std::string id = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
    const std::string png = id + ".png";
    {
        std::ofstream out(data.path() / "screenshots" / png, std::ios::binary);
        out << "the user's picture";
    }
    TemporaryDirectory aside;
    const std::filesystem::path moved = aside.path() / "deck";
    std::filesystem::rename(data.path(), moved);
    std::filesystem::create_directories(data.path() / "screenshots");
    {
        std::ofstream out(data.path() / "screenshots" / png, std::ios::binary);
        out << "planted";
    }
    // Only root can give the planted files to another user; without root they stay the test user's
    // own, and the test still runs.
    if (::geteuid() == 0) {
        for (const auto& planted : {data.path(), data.path() / "screenshots", data.path() / "screenshots" / png})
            ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    }

    HTTPReply served = authed("GET", "/api/screenshots/" + id);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "the user's picture");
    EXPECT_EQ(authed("DELETE", "/api/screenshots/" + id).status, 200);
    EXPECT_FALSE(std::filesystem::exists(moved / "screenshots" / png));
    EXPECT_TRUE(std::filesystem::exists(data.path() / "screenshots" / png)) << "the planted picture was deleted";
    EXPECT_EQ(authed("GET", "/api/screenshots/" + id).status, 404);
}

// A picture is served when it is a regular file of the user's, whatever
// other names it has (no one else can add one in the held folder); another
// user's file is not one this program took.
TEST_F(DataRoutes, AScreenshotIsServedWhenItIsTheUsersOwnFile) {
    // Each case makes the picture file in its own way and gives the expected status. A hard link
    // to a file the user owns is served (200). A file given to another user gets 404, and its body
    // must not carry the content.
    struct Case {
        const char* what;
        bool asAnotherUser;
        std::function<void(const std::filesystem::path& picture)> make;
        int status;
    };
    const std::filesystem::path secret = data.path() / "secret.txt";
    const Case cases[] = {
        {"a second name of another file of the user's", false,
         [&](const std::filesystem::path& picture) { std::filesystem::create_hard_link(secret, picture); }, 200},
        {"a file of another user's", true,
         [&](const std::filesystem::path& picture) {
             std::ofstream(picture, std::ios::binary) << "the user's secret";
             ASSERT_EQ(::chown(picture.c_str(), 65534, 65534), 0);
         },
         404},
    };
    const std::string id = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
    const std::filesystem::path picture = data.path() / "screenshots" / (id + ".png");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only root can give a file away. Without root the case is skipped with a printed line in
        // gtest's style rather than GTEST_SKIP, which would also skip the other case.
        if (c.asAnotherUser && ::geteuid() != 0) {
            std::printf("[  SKIPPED ] %s: giving a file to another user needs root\n", c.what);
            continue;
        }
        std::ofstream(secret, std::ios::binary) << "the user's secret";
        c.make(picture);
        // An ASSERT inside the lambda only returns from the lambda, so the test checks for a fatal
        // failure here and stops.
        if (HasFatalFailure()) return;
        HTTPReply reply = authed("GET", "/api/screenshots/" + id);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(reply.body, "the user's secret");
        } else {
            EXPECT_THAT(reply.body, ::testing::Not(HasSubstr("secret")));
        }
        // Removes the picture so the next case can create it again; create_hard_link fails when
        // the target already exists.
        std::filesystem::remove(picture);
    }
}

// With no static directory in the options, / and /index.html get a built-in HTML page, while
// another path such as /settings gets a plain-text 404.
TEST_F(DataRoutes, BuiltInPageWithoutADashboard) {
    for (const char* path : {"/", "/index.html"}) {
        SCOPED_TRACE(path);
        HTTPReply page = request("GET", path);
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
        EXPECT_THAT(page.body, HasSubstr("<title>Veltrane Control Deck</title>"));
        EXPECT_THAT(page.body, HasSubstr("dashboard assets are not bundled yet"));
    }
    HTTPReply missing = request("GET", "/settings");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.headers["content-type"], "text/plain; charset=utf-8");
}

// File transfer is on by default. Turning the setting off makes /api/files answer 409 with a
// message saying so.
TEST_F(DataRoutes, FileTransferIsGated) {
    EXPECT_EQ(body(authed("GET", "/api/files"))["data"]["enabled"], true);
    DeckSettings settings = runtime->settings();
    settings.fileTransferEnabled = false;
    runtime->updateSettings(settings);
    HTTPReply off = authed("GET", "/api/files");
    EXPECT_EQ(off.status, 409);
    EXPECT_EQ(body(off)["error"]["message"], "File transfer is turned off in Veltrane Control Deck settings.");
}

// A dashboard folder beside a secret file that must never be served.
class StaticFiles : public RuntimeFixture {
protected:
    // secret.txt lies one level above the dashboard root, so any path that escapes the root by one
    // segment would reach it.
    void SetUp() override {
        const std::filesystem::path root = site.path() / "dashboard";
        std::filesystem::create_directories(root / "assets");
        std::ofstream(root / "index.html") << "INDEX";
        std::ofstream(root / "assets" / "app.js") << "APP";
        std::ofstream(site.path() / "secret.txt") << "SECRET";
        // A subfolder anyone can write, with another user's script in it.
        std::filesystem::create_directories(root / "js");
        ::chmod((root / "js").c_str(), 0777);
        std::ofstream(root / "js" / "app.js") << "PLANTED";
        if (::geteuid() == 0) ::chown((root / "js" / "app.js").c_str(), 65534, 65534);
        RuntimeOptions options = optionsFor(data.path());
        options.staticDirectory = root;
        runtime = DeckRuntime::create(options, adapters);
        runtime->setOnLog([this](const std::string& line) {
            std::lock_guard hold(logLock);
            log.push_back(line);
        });
        runtime->start();
    }
    // Copies the matching lines under the same lock the log callback takes when it appends.
    std::vector<std::string> linesWith(const std::string& text) {
        std::lock_guard hold(logLock);
        std::vector<std::string> found;
        for (const std::string& line : log)
            if (line.find(text) != std::string::npos) found.push_back(line);
        return found;
    }
    TemporaryDirectory site;
    std::mutex logLock;
    std::vector<std::string> log;  // under logLock
};

// A path with no file that is not under /api gets index.html, so client-side routes load. An
// unknown /api path gets a 404 saying the dashboard assets are missing.
TEST_F(StaticFiles, ServesTheDashboardAndNeverLeavesItsRoot) {
    EXPECT_EQ(request("GET", "/").body, "INDEX");
    EXPECT_EQ(request("GET", "/assets/app.js").body, "APP");
    EXPECT_EQ(request("GET", "/assets/app.js").headers["content-type"], "text/javascript; charset=utf-8");
    // Client-side routes get the dashboard; unknown API paths do not.
    EXPECT_EQ(request("GET", "/pairing").body, "INDEX");
    HTTPReply api = request("GET", "/api/nothing");
    EXPECT_EQ(api.status, 404);
    EXPECT_THAT(api.body, HasSubstr("Dashboard assets are missing"));
}

// Nothing is served from a subfolder others can write: its files get what a
// missing file gets (a client-side route's index.html), and one line names it
// however often it is asked for.
TEST_F(StaticFiles, ASubfolderOthersCanWriteIsNotServedFromAndNamedOnce) {
    // All three asks get index.html with 200, and the log must hold exactly one line for the
    // folder, giving its mode and saying nothing in it is served.
    for (int ask = 0; ask < 3; ++ask) {
        HTTPReply reply = request("GET", "/js/app.js");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "INDEX");
    }
    const std::string folder = (site.path() / "dashboard" / "js").string();
    EXPECT_EQ(linesWith(folder),
              std::vector<std::string>{"[deck] " + folder +
                                       " is yours and can be written by others (mode 0777), who could have put "
                                       "files of theirs in it; nothing in it is served"});
}

// curl sends each target exactly as written (--path-as-is), so the server
// sees the raw dot segments and escapes.
TEST_F(StaticFiles, PathTraversalMatrixNeverServesOutsideTheRoot) {
    // Targets mix raw and percent-encoded dot segments, encoded slashes and backslashes, NUL bytes
    // and doubled slashes. Each aims at secret.txt above the root or at a system password file.
    const char* targets[] = {
        "/../secret.txt",
        "/assets/../../secret.txt",
        "/%2e%2e/secret.txt",
        "/%2E%2E/%2e%2e/secret.txt",
        "/assets/%2e%2e/%2e%2e/secret.txt",
        "/..%2fsecret.txt",
        "/%2e%2e%2fsecret.txt",
        "/assets%2f..%2f..%2fsecret.txt",
        "/..%2f..%2f..%2f..%2fetc%2fpasswd",
        "/../../../../etc/passwd",
        "/secret.txt%00",
        "/secret.txt%00.html",
        "/..%00/secret.txt",
        "/%00../secret.txt",
        "//..//secret.txt",
        "/.%2e/secret.txt",
        "/%2e./secret.txt",
        "/assets/..%5c..%5csecret.txt",
    };
    // Each request goes to the runtime's own port on the loopback address.
    const std::string base = "http://127.0.0.1:" + std::to_string(runtime->port());
    for (const char* target : targets) {
        SCOPED_TRACE(target);
        process::ShellResult result = process::Shell::run("/usr/bin/curl",
                                        {"--path-as-is", "--silent", "--show-error", "--max-time", "30", "--output",
                                         "-", "--write-out", "\n%{http_code}", base + target},
                                        60);
        // Status 0 only means curl got an answer. The body must carry neither the secret's text
        // nor a password-file line, and the code must be 200, 403 or 404.
        ASSERT_EQ(result.status, 0) << result.stderr;
        EXPECT_THAT(result.stdout, ::testing::Not(HasSubstr("SECRET")));
        EXPECT_THAT(result.stdout, ::testing::Not(HasSubstr("root:")));
        // --write-out put the status code after a final newline, so the code is the text after the
        // last one.
        const std::string code = result.stdout.substr(result.stdout.rfind('\n') + 1);
        EXPECT_TRUE(code == "200" || code == "403" || code == "404") << code;
    }
    // The same client reaches files inside the root.
    process::ShellResult inside = process::Shell::run("/usr/bin/curl", {"--path-as-is", "--silent", base + "/assets/app.js"}, 60);
    EXPECT_EQ(inside.stdout, "APP");
}

}  // namespace
}  // namespace veltrane::deck::testing
