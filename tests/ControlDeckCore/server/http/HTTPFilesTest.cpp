/*
 * Tests serving files from a held folder. HTTPServer::file takes the descriptor of a folder opened
 * through TrustedFolder plus a request path, and returns a response or nothing. The fixture builds
 * a small tree in a temporary directory and keeps every opened folder in `held`, so each
 * descriptor stays open for the whole test. Cases cover how paths resolve; refusal of missing,
 * special, NUL-bearing and linked entries; serving the held folder after its name is reused; the
 * ownership and permission rule with its `refused` text; StaticFolder logging each refusal once;
 * and the built-in placeholder page.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ControlDeckCore/server/http/HTTPServer.h"
#include "ControlDeckCore/server/http/StaticFolder.h"
#include "platform/system/TrustedFolder.h"
#include "tests/support/AccessControl.h"
#include "tests/support/TempDirectory.h"

using namespace veltrane::deck;
namespace fs = std::filesystem;

namespace {
// A file named secret exists both inside www and one level above it with different text, so a path
// that escaped the root would return "outside" instead of "inner secret".
class StaticFiles : public ::testing::Test {
protected:
    void SetUp() override {
        root = base / "www";
        fs::create_directories(root / "assets");
        fs::create_directories(root / "docs");
        put(root / "index.html", "<h1>home</h1>");
        put(root / "assets" / "APP.JS", "js()");
        put(root / "docs" / "index.html", "docs");
        put(root / "secret", "inner secret");
        put(base / "secret", "outside");
    }
    static void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    // `folder` held open, as the runtime holds its dashboard folder.
    int served(const fs::path& folder) {
        // Each call opens the folder afresh; pushing the result into `held` keeps it alive, so the
        // returned raw descriptor stays valid until the fixture is torn down.
        held.push_back(veltrane::sys::TrustedFolder::open(folder, veltrane::sys::MissingFolder::refused,
                                                          veltrane::sys::FolderUse::served));
        return held.back()->descriptor();
    }

    std::vector<std::shared_ptr<const veltrane::sys::TrustedFolder>> held;

    // `folder` is declared before `base`, so the temporary directory exists by the time base is
    // initialised from its path.
    veltrane::testing::TempDirectory folder;
    fs::path base = folder.path();
    fs::path root;
};
}  // namespace

TEST_F(StaticFiles, ResolvesInsideTheRoot) {
    struct Case {
        const char* path;
        const char* body;
        const char* type;
    } cases[] = {
        {"/", "<h1>home</h1>", "text/html; charset=utf-8"},
        {"/index.html", "<h1>home</h1>", "text/html; charset=utf-8"},
        {"/assets/APP.JS", "js()", "text/javascript; charset=utf-8"},
        {"/docs", "docs", "text/html; charset=utf-8"},  // a directory serves its index.html
        {"/../secret", "inner secret", "application/octet-stream"},
        {"/assets/../APP.JS", "js()", "text/javascript; charset=utf-8"},  // ".." is dropped, not followed
        {"/./assets//APP.JS", "js()", "text/javascript; charset=utf-8"},
    };
    for (const auto& c : cases) {
        // "/../secret" yields the inner file: the leading ".." is dropped rather than climbing to
        // base.
        auto response = HTTPServer::file(served(root), c.path);
        ASSERT_TRUE(response.has_value()) << c.path;
        EXPECT_EQ(response->status, 200) << c.path;
        EXPECT_EQ(response->body, c.body) << c.path;
        EXPECT_EQ(response->headers, (std::map<std::string, std::string>{{"Content-Type", c.type}})) << c.path;
    }
}

TEST_F(StaticFiles, MissingUnreadableAndNULPathsGiveNoResponse) {
    EXPECT_FALSE(HTTPServer::file(served(root), "/missing.js").has_value());
    EXPECT_FALSE(HTTPServer::file(served(root), "/assets").has_value()) << "a directory without index.html";
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    // A FIFO is refused by its type, since opening and reading it would wait for a writer.
    EXPECT_FALSE(HTTPServer::file(served(root), "/pipe").has_value()) << "a FIFO would block the reader";
    // "/secret%00.png" decodes to a NUL: the file system would see "secret".
    EXPECT_FALSE(HTTPServer::file(served(root), std::string("/secret\0.png", 12)).has_value());
    EXPECT_FALSE(HTTPServer::file(served(root), std::string("/secret\0", 8)).has_value());
    // Root ignores permission bits and would read the locked file, so this check runs only for
    // other users.
    if (::geteuid() != 0) {
        put(root / "locked", "x");
        fs::permissions(root / "locked", fs::perms::none);
        EXPECT_FALSE(HTTPServer::file(served(root), "/locked").has_value());
    }
}

// A link in the folder could lead to any file the user can read; served
// files are the folder's own.
TEST_F(StaticFiles, ALinkInTheFolderIsNotFollowed) {
    // The link points at base/secret, whose text is "outside".
    fs::create_symlink(base / "secret", root / "leak.txt");
    EXPECT_FALSE(HTTPServer::file(served(root), "/leak.txt").has_value());
    // The plain file next to the link is still served, so the refusal is about the link, not the
    // name or place.
    EXPECT_EQ(HTTPServer::file(served(root), "/secret")->body, "inner secret") << "its own files are served";
}

// Links inside the folder lead anywhere the user can read: none is followed,
// whether it stands for a folder on the way or for the file.
TEST_F(StaticFiles, NoLinkInsideTheFolderIsFollowed) {
    fs::create_directories(base / "elsewhere");
    put(base / "elsewhere" / "index.html", "outside");
    // One absolute link leading out of the root, and one relative link to a sibling inside it;
    // neither is followed.
    fs::create_directory_symlink(base / "elsewhere", root / "linked");
    fs::create_directory_symlink("assets", root / "inner");
    const int folder = served(root);
    for (const char* path : {"/linked/index.html", "/linked", "/inner/APP.JS"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(HTTPServer::file(folder, path).has_value());
    }
    EXPECT_EQ(HTTPServer::file(folder, "/assets/APP.JS")->body, "js()");
}

// What is served is the folder that was checked and held, whatever its name
// is made to stand for afterwards.
TEST_F(StaticFiles, TheHeldFolderIsServedWhenItsNameIsSwapped) {
    // Opened before the rename, so the descriptor refers to the original directory now called
    // moved, not to the new one at the old name.
    const int folder = served(root);
    fs::rename(root, base / "moved");
    fs::create_directories(root);
    put(root / "index.html", "swapped in");
    EXPECT_EQ(HTTPServer::file(folder, "/")->body, "<h1>home</h1>");
    EXPECT_EQ(HTTPServer::file(folder, "/assets/APP.JS")->body, "js()");
}

TEST_F(StaticFiles, RootWithTrailingSlashOrDotsStillContainsItsFiles) {
    // "www/" and "www/assets/.." both name the root, and both open to the same folder.
    auto response = HTTPServer::file(served(fs::path(root.string() + "/")), "/assets/APP.JS");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, "js()");
    auto dotted = HTTPServer::file(served(root / "assets" / ".."), "/index.html");
    ASSERT_TRUE(dotted.has_value());
    EXPECT_EQ(dotted->body, "<h1>home</h1>");
}

namespace {
// An account other than root and this user; chown to it needs root.
constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;
}  // namespace

// Below the folder every folder is judged as the folder itself was, and every
// file by the file rule, on the descriptor that is then read: what fails is
// not served, and `refused` names it below the folder and why.
TEST_F(StaticFiles, EveryFolderAndFileBelowIsJudgedByTheTrustRule) {
    // Cases that hand files to another owner need lchown, which only root may do; without root
    // they are skipped.
    const bool asRoot = ::geteuid() == 0;
    // lchown changes the entry itself, not a link's target.
    auto giveAway = [](const fs::path& path) { return ::lchown(path.c_str(), kOtherUser, kOtherGroup) == 0; };
    struct Case {
        const char* what;
        bool needsRoot;
        // Changes the tree under the folder `r`; returns why the case cannot run here, or "".
        std::function<std::string(const fs::path& r)> make;
        const char* path;
        const char* body;     // nullptr: not served
        std::string refused;  // what `refused` says
    };
    const std::string notServedFrom = "; nothing in it is served";
    const Case cases[] = {
        {"a subfolder others can write, with another user's file", true,
         [&](const fs::path& r) {
             fs::create_directories(r / "js");
             ::chmod((r / "js").c_str(), 0777);
             put(r / "js" / "app.js", "planted()");
             giveAway(r / "js" / "app.js");
             return std::string();
         },
         "/js/app.js", nullptr,
         "js is yours and can be written by others (mode 0777), who could have put files of theirs in it" +
             notServedFrom},
        {"a subfolder another user may write through its access control list", true,
         [](const fs::path& r) {
             fs::create_directories(r / "js");
             put(r / "js" / "app.js", "planted()");
             const int error = veltrane::testing::setAccessList(r / "js", "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x");
             return error ? "no access control lists here: " + std::string(std::strerror(error)) : std::string();
         },
         "/js/app.js", nullptr,
         "js is yours and can be written by another user (nobody, uid 65534) through its access control list, who "
         "could have put "
         "files of theirs in it" +
             notServedFrom},
        {"another user's subfolder on the way", true,
         [&](const fs::path& r) {
             giveAway(r / "assets");
             return std::string();
         },
         "/assets/APP.JS", nullptr,
         "assets is owned by another user (nobody, uid 65534), who could change its files at will" + notServedFrom},
        {"a folder the path ends at that others can write", false,
         [](const fs::path& r) {
             ::chmod((r / "docs").c_str(), 0777);
             return std::string();
         },
         "/docs", nullptr,
         "docs is yours and can be written by others (mode 0777), who could have put files of theirs in it" +
             notServedFrom},
        // No one else can add a name in a folder that passes the rule.
        {"a file with a second name", false,
         [](const fs::path& r) {
             // The second name lies outside the root, in the temporary directory. The file is
             // still served because the folder it is reached through passes the rule.
             fs::create_hard_link(r / "assets" / "APP.JS", r / ".." / "elsewhere.js");
             return std::string();
         },
         "/assets/APP.JS", "js()", ""},
        {"the user's own link to a file", false,
         [](const fs::path& r) {
             fs::create_symlink("index.html", r / "home.html");
             return std::string();
         },
         "/home.html", nullptr, "home.html is a symbolic link, which is not followed; it is not served"},
        {"the user's own link on the way", false,
         [](const fs::path& r) {
             fs::create_directory_symlink("assets", r / "js");
             return std::string();
         },
         "/js/APP.JS", nullptr, "js is a symbolic link, which is not followed; it is not served"},
        {"a FIFO", false,
         [](const fs::path& r) {
             // mkfifo's errno text becomes the skip reason if the file system cannot make one.
             return ::mkfifo((r / "feed.json").c_str(), 0600) == 0 ? std::string() : std::strerror(errno);
         },
         "/feed.json", nullptr, "feed.json is a FIFO (named pipe); it is not served"},
        {"a device", true,
         [](const fs::path& r) {
             return ::mknod((r / "null.js").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0 ? std::string()
                                                                                         : std::strerror(errno);
         },
         "/null.js", nullptr, "null.js is a device; it is not served"},
        {"a missing file", false, [](const fs::path&) { return std::string(); }, "/assets/gone.js", nullptr, ""},
        {"another user's file", true,
         [&](const fs::path& r) {
             giveAway(r / "index.html");
             return std::string();
         },
         "/", nullptr,
         "index.html is owned by another user (nobody, uid 65534), who could change it at will; it is not served"},
        {"a file others can write", false,
         [](const fs::path& r) {
             ::chmod((r / "index.html").c_str(), 0666);
             return std::string();
         },
         "/index.html", nullptr,
         "index.html is yours and can be written by anyone (mode 0666), who could change what it says; it is not "
         "served"},
        {"the user's own nested folders", false,
         [](const fs::path& r) {
             fs::create_directories(r / "a" / "b" / "c");
             put(r / "a" / "b" / "c" / "deep.js", "deep()");
             return std::string();
         },
         "/a/b/c/deep.js", "deep()", ""},
        // root's group has no other member on Debian: root's private group.
        {"a folder its owner's private group may write", true,
         [](const fs::path& r) {
             ::chmod((r / "assets").c_str(), 0775);
             ::lchown((r / "assets").c_str(), 0, 0);
             // Mode 0775 makes assets group-writable by root's own group, which the rule accepts,
             // so APP.JS is served.
             return std::string();
         },
         "/assets/APP.JS", "js()", ""},
    };
    // Each case builds its own tree in a fresh temporary directory, so changes such as chmod or
    // chown never leak into the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !asRoot) {
            std::printf("[  SKIPPED ] %s: other owners need root\n", c.what);
            continue;
        }
        veltrane::testing::TempDirectory temp;
        const fs::path www = temp.path() / "www";
        for (const fs::path& made : {www / "assets", www / "docs"}) fs::create_directories(made);
        put(www / "index.html", "<h1>home</h1>");
        put(www / "assets" / "APP.JS", "js()");
        put(www / "docs" / "index.html", "docs");
        // The folder is opened before the case changes the tree, so a refusal here comes from
        // checks made on this request.
        const int folder = served(www);
        if (const std::string skip = c.make(www); !skip.empty()) {
            std::printf("[  SKIPPED ] %s: %s\n", c.what, skip.c_str());
            continue;
        }
        // Preset to a sentinel so that a call which never writes `refused` fails the comparison;
        // cases that expect "" show that file clears it both when serving and when the file is
        // missing.
        std::string refused = "not emptied";
        std::optional<HTTPResponse> response = HTTPServer::file(folder, c.path, &refused);
        if (c.body) {
            EXPECT_TRUE(response.has_value());
            if (response) {
                EXPECT_EQ(response->body, c.body);
            }
        } else {
            // The body is printed only when the expectation fails, that is only when a response
            // exists.
            EXPECT_FALSE(response.has_value()) << response->body;
        }
        EXPECT_EQ(refused, c.refused);
    }
}

// A refusal is said once, in one line naming the place under the folder's
// own name, however often a dashboard asks for what is in it.
TEST_F(StaticFiles, AStaticFolderSaysEachRefusalOnce) {
    // perms::all is mode 0777, the same text the refusal line reports.
    fs::permissions(root / "assets", fs::perms::all);
    put(root / "assets" / "more.js", "more()");
    std::mutex lock;
    std::vector<std::string> lines;
    // The logger appends under the same mutex the test takes before reading `lines`.
    StaticFolder folder(veltrane::sys::TrustedFolder::open(root, veltrane::sys::MissingFolder::refused,
                                                           veltrane::sys::FolderUse::served),
                        DeckLogger([&](const std::string& line) {
                            std::lock_guard hold(lock);
                            lines.push_back(line);
                        }));
    // Three refused requests for two files in one folder must produce exactly one line, which
    // names the folder by root's full path.
    for (const char* path : {"/assets/APP.JS", "/assets/more.js", "/assets/APP.JS"})
        EXPECT_FALSE(folder.file(path).has_value()) << path;
    // The refusal covers only assets; docs, a sibling folder, is still served.
    ASSERT_TRUE(folder.file("/docs").has_value());
    EXPECT_EQ(folder.file("/docs")->body, "docs");
    std::lock_guard hold(lock);
    EXPECT_EQ(lines,
              std::vector<std::string>{"[deck] " + root.string() +
                                       "/assets is yours and can be written by others (mode 0777), who could have put "
                                       "files of theirs in it; nothing in it is served"});
}

// The placeholder is checked by fragments of text and style, and must contain no script or link
// tag, so it loads with nothing else fetched.
TEST(BuiltInPage, IsTheSelfContainedPlaceholder) {
    auto page = HTTPServer::builtInPage();
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers, (std::map<std::string, std::string>{{"Content-Type", "text/html; charset=utf-8"}}));
    for (const char* part : {"<html lang=\"en\">", "<meta charset=\"utf-8\">", "width=device-width",
                             "<title>Veltrane Control Deck</title>", "<h1>Veltrane Control Deck</h1>",
                             "The companion is running, but dashboard assets are not bundled yet. Open this URL from a "
                             "tablet after building the dashboard, or run the packaged app.",
                             "rgba(235,235,245,.6)", "max-width:28rem", "padding:2rem", "17px", "font-size:28px",
                             "line-height:1.4"})
        EXPECT_NE(page.body.find(part), std::string::npos) << part;
    EXPECT_EQ(page.body.find("<script"), std::string::npos);
    EXPECT_EQ(page.body.find("<link"), std::string::npos);
}
