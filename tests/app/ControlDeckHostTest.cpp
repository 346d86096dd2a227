// The control-deck program as a user runs it: a real process on a loopback
// port with its own data directory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ControlDeckCore/runtime/DeckCommand.h"
#include "ControlDeckCore/runtime/DeckRuntime.h"
#include "ControlDeckCore/shared/JSON.h"
#include "platform/process/Shell.h"
#include "platform/system/UUID.h"
#include "tests/support/AccessControl.h"
#include "tests/support/Files.h"
#include "tests/support/HostProcess.h"
#include "tests/support/LoopbackHTTP.h"
#include "tests/support/ExitStatuses.h"
#include "tests/support/ProgramImage.h"

namespace veltrane {
namespace {

using deck::Json;
using deck::JSON;
using testing::bearer;
using testing::HostProcess;
using testing::httpRequest;

class ControlDeckHost : public ::testing::Test {
protected:
    void SetUp() override {
        data = std::filesystem::temp_directory_path() / ("veltrane-host-" + sys::uuidString());
        port = testing::freeLoopbackPort();
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(data, ignored);
    }
    std::vector<std::string> arguments() const { return testing::hostArguments(port, data); }
    std::regex listeningLine() const { return testing::listeningLine(port); }
    static Json data_of(const testing::HTTPReply& reply) { return JSON::parse(reply.body).value_or(Json())["data"]; }

    std::filesystem::path data;
    std::uint16_t port = 0;
};

TEST_F(ControlDeckHost, ListensPreparesTheDataDirectoryAndStopsCleanly) {
    HostProcess host(CONTROL_DECK_BINARY, arguments());
    ASSERT_TRUE(host.waitForLine(listeningLine())) << host.out() << host.err();
    EXPECT_TRUE(std::filesystem::is_directory(data / "screenshots"));
    EXPECT_TRUE(std::filesystem::is_directory(data / "transfers"));
    EXPECT_FALSE(std::filesystem::exists(data / "settings.json"));
    EXPECT_EQ(httpRequest(port, "GET", "/api/health").status, 200);

    // A second identical process finds the port taken.
    HostProcess second(CONTROL_DECK_BINARY, arguments());
    std::optional<int> failed = second.waitForExit();
    ASSERT_TRUE(failed.has_value());
    EXPECT_NE(*failed, 0);
    EXPECT_THAT(second.err(), ::testing::HasSubstr("Port " + std::to_string(port) +
                                                   " is already in use. Quit the other Veltrane window, then choose "
                                                   "New code."));
    // The host's own log says so, and what it means for the tablets.
    EXPECT_THAT(second.out(), ::testing::HasSubstr("[deck] port " + std::to_string(port) +
                                                   " is taken by another program; a tablet that reaches it there "
                                                   "gives it its device token"));

    host.signal(SIGTERM);
    EXPECT_EQ(host.waitForExit(), std::optional<int>(0)) << host.err();
}

// A data folder that cannot be created is the one thing said, naming the
// name at fault: no file in it was found, so none is reported damaged.
TEST_F(ControlDeckHost, AnImpossibleDataFolderIsSaidOnceAndFirst) {
    std::filesystem::create_directories(data);
    testing::writeFile(data / "file", "x");
    const std::filesystem::path impossible = data / "file" / "deck";
    HostProcess host(CONTROL_DECK_BINARY, testing::hostArguments(port, impossible));
    EXPECT_EQ(host.waitForExit(), std::optional<int>(1));
    EXPECT_EQ(host.err(), impossible.string() + " cannot be used: " + (data / "file").string() + " is not a folder\n");
    EXPECT_THAT(host.out(), ::testing::Not(::testing::HasSubstr("[deck]")));
}

// Help and version answer at once; the data directory named before them is
// never created, so nothing of the host started.
TEST_F(ControlDeckHost, HelpAndVersionPrintAndStartNothing) {
    for (const char* request : {"--help", "-h", "--version"}) {
        HostProcess host(CONTROL_DECK_BINARY, {"--data-dir", data.string(), "--port", std::to_string(port), request});
        EXPECT_EQ(host.waitForExit(), std::optional<int>(0)) << request << host.err();
        EXPECT_EQ(host.err(), "") << request;
        EXPECT_FALSE(std::filesystem::exists(data)) << request;
        EXPECT_THAT(host.out(), ::testing::Not(::testing::HasSubstr("[deck]"))) << request;
    }
    HostProcess help(CONTROL_DECK_BINARY, {"--help"});
    ASSERT_EQ(help.waitForExit(), std::optional<int>(0));
    for (const char* option : {"--port", "--loopback", "--data-dir", "--static-dir", "--name", "--auto-approve",
                               "--fake-adapters", "--version", "PAIRING_CODE", "Veltrane Control Deck"})
        EXPECT_THAT(help.out(), ::testing::HasSubstr(option));
    HostProcess version(CONTROL_DECK_BINARY, {"--version"});
    ASSERT_EQ(version.waitForExit(), std::optional<int>(0));
    EXPECT_THAT(version.out(), ::testing::MatchesRegex("control-deck [0-9]+\\.[0-9]+\\.[0-9]+\n"));
}

TEST_F(ControlDeckHost, RefusesABadCommandLineNamingTheProblem) {
    struct Case {
        std::vector<std::string> arguments;
        std::string named;
    };
    const Case cases[] = {
        {{"--port", "abc"}, "option --port: 'abc'"},
        {{"--port", "99999"}, "option --port: '99999'"},
        {{"--port=9000x"}, "option --port: '9000x'"},
        {{"--bogus"}, "unknown option --bogus"},
        {{"--bogus=1"}, "unknown option --bogus"},
        {{"-x"}, "unknown option -x"},
        {{"stray"}, "unexpected argument 'stray'"},
        {{"--port"}, "option --port needs a value"},
        {{"--data-dir="}, "option --data-dir: an empty value"},
        {{"--loopback=no"}, "option --loopback takes no value"},
        {{"--help=me"}, "option --help takes no value"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"--data-dir", data.string(), "--loopback"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        HostProcess host(CONTROL_DECK_BINARY, arguments);
        EXPECT_EQ(host.waitForExit(), std::optional<int>(2)) << c.named;
        EXPECT_THAT(host.err(), ::testing::HasSubstr("control-deck: " + c.named));
        EXPECT_THAT(host.err(), ::testing::HasSubstr("--help"));
        EXPECT_FALSE(std::filesystem::exists(data)) << c.named;
    }
}

TEST_F(ControlDeckHost, TakesOptionsWrittenWithEquals) {
    HostProcess host(CONTROL_DECK_BINARY, {"--fake-adapters", "--loopback", "--port=" + std::to_string(port),
                                           "--data-dir=" + data.string(), "--name=Desk Two"});
    ASSERT_TRUE(host.waitForLine(listeningLine())) << host.out() << host.err();
    Json health = data_of(httpRequest(port, "GET", "/api/health"));
    EXPECT_EQ(health["name"], "Desk Two") << health;
    EXPECT_TRUE(std::filesystem::is_directory(data));
    host.signal(SIGTERM);
    EXPECT_EQ(host.waitForExit(), std::optional<int>(0)) << host.err();
}

// A --static-dir that is no folder leaves the built-in page in its place: the
// host says so once at start. A folder that is there answers its index.html
// for a path with no file, outside /api/.
TEST_F(ControlDeckHost, NamesAStaticFolderThatIsNotThereOnceAtStart) {
    const std::filesystem::path web = data.string() + "-web";
    std::filesystem::create_directories(web);
    std::ofstream(web / "index.html") << "<p>dashboard</p>";
    struct Case {
        std::string name;
        std::filesystem::path folder;
        bool named;               // the start logs the fallback line
        std::string missingFile;  // the body of GET /no/such/page.png
    };
    const Case cases[] = {
        {"missing folder", data.string() + "-nowhere", true,
         "Dashboard assets are missing. Build the dashboard and restart Veltrane Control Deck."},
        {"a file, not a folder", web / "index.html", true,
         "Dashboard assets are missing. Build the dashboard and restart Veltrane Control Deck."},
        {"folder", web, false, "<p>dashboard</p>"},
    };
    const std::string fallback = "is not a folder; serving the built-in page instead";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = arguments();
        args.insert(args.end(), {"--static-dir", c.folder.string()});
        HostProcess host(CONTROL_DECK_BINARY, args);
        ASSERT_TRUE(host.waitForLine(listeningLine())) << host.out() << host.err();
        const testing::HTTPReply root = httpRequest(port, "GET", "/");
        EXPECT_EQ(root.status, 200);
        EXPECT_THAT(root.body, ::testing::HasSubstr(c.named ? "<title>Veltrane Control Deck</title>" : "dashboard"));
        EXPECT_EQ(httpRequest(port, "GET", "/no/such/page.png").body, c.missingFile);
        EXPECT_EQ(httpRequest(port, "GET", "/api/no-such-route").status, 404);
        host.signal(SIGTERM);
        ASSERT_EQ(host.waitForExit(), std::optional<int>(0)) << host.err();
        const std::string log = host.out();
        const std::string line =
            "[deck] --static-dir \"" + std::filesystem::absolute(c.folder).string() + "\" " + fallback + "\n";
        std::size_t count = 0;
        for (std::size_t at = log.find(fallback); at != std::string::npos; at = log.find(fallback, at + 1)) ++count;
        EXPECT_EQ(count, c.named ? 1u : 0u) << log;
        if (c.named) {
            EXPECT_THAT(log, ::testing::HasSubstr(line));
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(web, ignored);
}

// A dashboard folder another user could change is refused before anything
// listens: one sentence on standard error names it and why, and exit 1.
TEST_F(ControlDeckHost, RefusesAStaticFolderOthersCouldChange) {
    struct Case {
        std::string name;
        bool needsRoot;  // giving a folder to another group
        std::function<std::filesystem::path(const std::filesystem::path& web)> make;
        std::function<std::string(const std::filesystem::path& web)> said;
    };
    const Case cases[] = {
        {"open to all", false,
         [](const std::filesystem::path& web) {
             ::chmod(web.c_str(), 0777);
             return web;
         },
         [](const std::filesystem::path& web) {
             return "The dashboard folder " + web.string() +
                    " is yours and can be written by others (mode 0777), who could have put files of theirs in it; it "
                    "is not "
                    "used, and it was left as it was\n";
         }},
        {"inside a folder a shared group can write", true,
         [](const std::filesystem::path& web) {
             const std::filesystem::path shared = web / "shared";
             std::filesystem::create_directories(shared / "site");
             EXPECT_EQ(::chown(shared.c_str(), ::geteuid(), 65534), 0);  // nogroup
             ::chmod(shared.c_str(), 0775);
             return shared / "site";
         },
         [](const std::filesystem::path& web) {
             return "The dashboard folder " + (web / "shared" / "site").string() +
                    " cannot be trusted: " + (web / "shared").string() +
                    " on the way is yours and can be written by its group (gid 65534, mode 0775), whose members could "
                    "swap what "
                    "is in it\n";
         }},
        // Its mode, 0775 with root's private group, hides the entry.
        {"open to another user by its access control list", false,
         [](const std::filesystem::path& web) {
             const int error = testing::setAccessList(web, "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x");
             return error == 0 ? web : std::filesystem::path();  // none: no lists on this file system
         },
         [](const std::filesystem::path& web) {
             return "The dashboard folder " + web.string() +
                    " is yours and can be written by another user (nobody, uid 65534) through its access control list, "
                    "who could "
                    "have put files of theirs in it; it is not used, and it was left as it was\n";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            std::printf("[  SKIPPED ] %s: needs root\n", c.name.c_str());
            continue;
        }
        const std::filesystem::path web = data.string() + "-web";
        std::filesystem::create_directories(web);
        testing::writeFile(web / "index.html", "<p>dashboard</p>");
        const std::filesystem::path folder = c.make(web);
        if (folder.empty()) {
            std::printf("[  SKIPPED ] %s: the file system keeps no access control lists\n", c.name.c_str());
            continue;
        }
        std::vector<std::string> args = arguments();
        args.insert(args.end(), {"--static-dir", folder.string()});
        HostProcess host(CONTROL_DECK_BINARY, args);
        EXPECT_EQ(host.waitForExit(), std::optional<int>(1));
        EXPECT_EQ(host.err(), c.said(web));
        EXPECT_THAT(host.out(), ::testing::Not(::testing::HasSubstr("listening")));
        std::error_code ignored;
        std::filesystem::remove_all(web, ignored);
    }
}

// A dashboard file swapped for a FIFO, even between a look at it and its
// open, is never waited on: every request for it is answered, and the
// routes the runtime's queue answers still answer afterwards.
TEST_F(ControlDeckHost, AFIFOInTheStaticFolderHoldsUpNoRoute) {
    const std::filesystem::path web = data.string() + "-web";
    std::filesystem::create_directories(web);
    testing::writeFile(web / "index.html", "<p>dashboard</p>");
    testing::writeFile(web / "page.html", "<p>page</p>");
    ASSERT_EQ(::mkfifo((web / "pipe.fifo").c_str(), 0600), 0);
    std::filesystem::copy_file(web / "page.html", web / "pipe.html");
    std::vector<std::string> args = arguments();
    args.insert(args.end(), {"--static-dir", web.string()});
    HostProcess host(CONTROL_DECK_BINARY, args);
    ASSERT_TRUE(host.waitForLine(listeningLine())) << host.out() << host.err();

    // pipe.html is a regular file and a FIFO in turn, as fast as renames go,
    // while it is asked for; the FIFO by a second name of pipe.fifo.
    std::atomic<bool> asking{true};
    std::thread swapper([&] {
        for (bool fifo = true; asking.load(); fifo = !fifo) {
            std::error_code ignored;
            if (fifo)
                ::link((web / "pipe.fifo").c_str(), (web / "next").c_str());
            else
                std::filesystem::copy_file(web / "page.html", web / "next",
                                           std::filesystem::copy_options::overwrite_existing, ignored);
            ::rename((web / "next").c_str(), (web / "pipe.html").c_str());
        }
    });
    int answered = 0;
    for (int i = 0; i < 200; ++i) {
        const testing::HTTPReply reply = httpRequest(port, "GET", "/pipe.html");
        if (reply.status == 0) break;
        EXPECT_EQ(reply.status, 200);
        EXPECT_THAT(reply.body, ::testing::AnyOf("<p>page</p>", "<p>dashboard</p>"));
        ++answered;
    }
    asking = false;
    swapper.join();
    EXPECT_EQ(answered, 200) << "a request for the FIFO went unanswered";
    EXPECT_EQ(httpRequest(port, "GET", "/api/health").status, 200);
    EXPECT_EQ(httpRequest(port, "GET", "/api/state").status, 401);
    EXPECT_EQ(httpRequest(port, "GET", "/page.html").body, "<p>page</p>");
    host.signal(SIGTERM);
    EXPECT_EQ(host.waitForExit(), std::optional<int>(0)) << host.err();
    std::error_code ignored;
    std::filesystem::remove_all(web, ignored);
}

// Root's data file is the user's data (a backup put back with sudo cp, or a
// file a host once run with sudo wrote): read when the user can read it, and
// replaced by the user's own at the next save; otherwise set aside with a
// line that says whose it is, what is lost and how to have it back. The host
// runs as another account (nobody) so that root's file is not its own.
TEST_F(ControlDeckHost, RootsDataFilesAreTheUsers) {
    if (::geteuid() != 0) GTEST_SKIP() << "a file of root's beside another account's host needs root";
    constexpr uid_t kUser = 65534;
    // The token "tablet-token", as identity.json keeps it (SHA-256).
    const std::string identity = R"({"serverId":"6C1F2E4A-0B7D-4C55-9A0E-3F1B2C3D4E5F","devices":[{"id":"TAB1",)"
                                 R"("name":"Tablet","kind":"tablet","tokenHash":")"
                                 "6fe728b3f33f84b6bb0f253a8967fdd1253b1d330f954a6a7672f3ec8fa9cc9e\"}]}";
    const std::string tabletSession = JSON::text(Json{{"deviceId", "TAB1"}, {"deviceToken", "tablet-token"}});
    struct Case {
        const char* what;
        mode_t mode;
        uid_t folderOwner;
        int session;  // what the paired tablet's session request gets; 0: the host refuses to start
    };
    const Case cases[] = {
        {"readable", 0644, kUser, 200},
        {"unreadable", 0600, kUser, 401},
        {"in a data folder of root's", 0644, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::create_directories(data);
        ASSERT_EQ(::chmod(data.c_str(), 0755), 0);  // root's, on the way
        const std::filesystem::path deck = data / "deck";
        std::filesystem::create_directories(deck);
        ASSERT_EQ(::chmod(deck.c_str(), 0700), 0);
        ASSERT_EQ(::chown(deck.c_str(), c.folderOwner, c.folderOwner), 0);
        testing::writeFile(deck / "identity.json", identity);
        ASSERT_EQ(::chmod((deck / "identity.json").c_str(), c.mode), 0);

        std::vector<std::string> args = {"--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser),
                                         "--clear-groups", CONTROL_DECK_BINARY};
        for (const std::string& argument : testing::hostArguments(port, deck)) args.push_back(argument);
        HostProcess host("/usr/bin/setpriv", args, /*testMode=*/true);
        if (c.session == 0) {
            EXPECT_EQ(host.waitForExit(), std::optional<int>(1));
            EXPECT_EQ(host.err(), deck.string() + " is root's (uid 0), so its settings and paired tablets are not "
                                                  "used; run sudo chown -R \"$USER\": " +
                                      deck.string() + " and start the host again\n");
            std::error_code ignored;
            std::filesystem::remove_all(data, ignored);
            continue;
        }
        ASSERT_TRUE(host.waitForLine(listeningLine())) << host.out() << host.err();
        const testing::HTTPReply session = httpRequest(port, "POST", "/api/session", tabletSession);
        EXPECT_EQ(session.status, c.session) << session.body;
        if (c.session == 200) {
            EXPECT_THAT(host.out(), ::testing::Not(::testing::HasSubstr("identity.json")));
            // The next save makes it the user's own.
            const std::string token = data_of(session)["session"];
            EXPECT_EQ(httpRequest(port, "PATCH", "/api/devices/TAB1", JSON::text(Json{{"name", "Renamed"}}),
                                  testing::bearer(token))
                          .status,
                      200);
            struct stat info {};
            ASSERT_EQ(::stat((deck / "identity.json").c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, kUser);
        } else {
            const std::regex line("\\[deck\\] " + (deck / "identity.json").string() +
                                  " is root's and cannot be read \\(Permission denied\\); it was moved to " +
                                  (deck / "identity.json.damaged-").string() +
                                  "[0-9TZ]+, so the paired tablets must pair again; to use it again, stop the host, "
                                  "run sudo chown \"\\$USER\": " +
                                  (deck / "identity.json.damaged-").string() + "[0-9TZ]+ and rename it back to " +
                                  (deck / "identity.json").string());
            EXPECT_TRUE(host.waitForLine(line).has_value()) << host.out();
        }
        EXPECT_TRUE(host.exitsOn(SIGTERM));
        std::error_code ignored;
        std::filesystem::remove_all(data, ignored);
        port = testing::freeLoopbackPort();
    }
}

TEST_F(ControlDeckHost, StopsWithZeroOnInterrupt) {
    HostProcess host(CONTROL_DECK_BINARY, arguments());
    ASSERT_TRUE(host.waitForLine(listeningLine())) << host.out() << host.err();
    host.signal(SIGINT);
    EXPECT_EQ(host.waitForExit(), std::optional<int>(0)) << host.err();
}

// A service manager may stop the host the moment it started it: a stop that
// comes while the program still loads its libraries, before any of its code
// runs, ends it with 0 like any other.
TEST_F(ControlDeckHost, AStopWhileItLoadsEndsWithZero) {
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        HostProcess host(CONTROL_DECK_BINARY, arguments());
        ASSERT_TRUE(testing::awaitImage(host.pid(), CONTROL_DECK_BINARY)) << host.err();
        host.signal(SIGTERM);
        EXPECT_EQ(host.waitForExit(), std::optional<int>(0)) << "143 is death by the signal; " << host.err();
    }
}

// The running host carries its own name where people look for it (ps -C,
// pgrep -x, killall, top), not its image's, from the moment it serves.
TEST_F(ControlDeckHost, RunsUnderItsOwnName) {
    HostProcess host(CONTROL_DECK_BINARY, arguments());
    ASSERT_TRUE(host.waitForLine(listeningLine())) << host.out() << host.err();
    EXPECT_THAT(testing::lookupsMissing(host.pid(), "control-deck"), ::testing::IsEmpty());
    EXPECT_TRUE(host.exitsOn(SIGTERM));
}

// From the exec on, the host bears its own name, also while its image still
// loads its libraries: a script that starts it and at once looks it up by
// name finds it.
TEST_F(ControlDeckHost, BearsItsOwnNameFromItsStart) {
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        HostProcess host(CONTROL_DECK_BINARY, arguments());
        ASSERT_TRUE(testing::awaitImage(host.pid(), CONTROL_DECK_BINARY)) << host.err();
        EXPECT_EQ(testing::commOf(host.pid()), "control-deck");
        EXPECT_THAT(testing::lookupsMissing(host.pid(), "control-deck"), ::testing::IsEmpty());
        EXPECT_TRUE(host.exitsOn(SIGTERM));
    }
}

// The launcher copied without its image says which file is missing, and
// exits 127 as a shell does for a program it cannot find, also with its
// standard error closed.
TEST_F(ControlDeckHost, ALauncherWithoutItsImageSaysSoAndExits127) {
    const std::filesystem::path alone = data / "pkg" / "control-deck";
    std::filesystem::create_directories(alone.parent_path());
    std::filesystem::copy_file(CONTROL_DECK_BINARY, alone);
    const process::ShellResult told = process::Shell::run(alone.string(), {"--version"}, 60.0);
    EXPECT_EQ(told.status, 127);
    EXPECT_THAT(told.stderr,
                ::testing::HasSubstr("cannot start " + sys::programImage(alone).string() + ", the program's image"));
    const process::ShellResult closed =
        process::Shell::run("/bin/sh", {"-c", "exec \"$0\" --version 2>&-", alone.string()}, 60.0);
    EXPECT_EQ(closed.status, 127);
}

// Each status the help lists is one the program ends with, and the cases
// below are every way it ends.
TEST_F(ControlDeckHost, TheHelpListsEveryExitStatusItUses) {
    std::filesystem::create_directories(data);
    testing::writeFile(data / "file", "x");
    struct Case {
        int status;
        std::filesystem::path program;
        std::vector<std::string> arguments;
    };
    const std::vector<Case> cases = {
        {0, CONTROL_DECK_BINARY, {"--version"}},
        {1, CONTROL_DECK_BINARY, testing::hostArguments(port, data / "file" / "deck")},
        {2, CONTROL_DECK_BINARY, {"--bogus"}},
        {126, testing::launcherCopy(CONTROL_DECK_BINARY, data / "unrunnable", true), {"--version"}},
        {127, testing::launcherCopy(CONTROL_DECK_BINARY, data / "alone", false), {"--version"}},
    };
    std::set<int> used;
    for (const Case& c : cases) {
        const process::ShellResult ended = process::Shell::run(c.program.string(), c.arguments, 60.0);
        EXPECT_EQ(ended.status, c.status) << c.program << " " << c.arguments.front() << ": " << ended.stderr;
        used.insert(c.status);
    }
    HostProcess stopped(CONTROL_DECK_BINARY, arguments());
    ASSERT_TRUE(stopped.waitForLine(listeningLine())) << stopped.err();
    EXPECT_TRUE(stopped.exitsOn(SIGTERM));
    HostProcess help(CONTROL_DECK_BINARY, {"--help"});
    ASSERT_EQ(help.waitForExit(), std::optional<int>(0));
    EXPECT_EQ(testing::exitStatusesListed(help.out()), used) << help.out();
}

TEST_F(ControlDeckHost, TestModePairsEndToEnd) {
    HostProcess host(CONTROL_DECK_BINARY, arguments(), /*testMode=*/true);
    std::optional<std::string> codeLine = host.waitForLine(std::regex("PAIRING_CODE [0-9]{6}"));
    ASSERT_TRUE(codeLine) << host.out() << host.err();
    const std::string code = codeLine->substr(std::string("PAIRING_CODE ").size());

    Json paired = data_of(httpRequest(port, "POST", "/api/pairing/request",
                                      JSON::text(Json{{"code", code}, {"deviceName", "Host Tab"}})));
    ASSERT_EQ(paired["status"], "approved") << paired;
    const std::string deviceId = paired["deviceId"];
    const std::string deviceToken = paired["deviceToken"];

    Json session = data_of(httpRequest(port, "POST", "/api/session",
                                       JSON::text(Json{{"deviceId", deviceId}, {"deviceToken", deviceToken}})));
    const std::string token = session["session"];
    ASSERT_FALSE(token.empty());

    Json devices = data_of(httpRequest(port, "GET", "/api/devices", {}, bearer(token)));
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["id"], deviceId);
    EXPECT_EQ(devices[0]["name"], "Host Tab");

    Json state = data_of(httpRequest(port, "GET", "/api/state", {}, bearer(token)));
    EXPECT_EQ(state.size(), 17u) << state;

    // One request was accepted above; seven more fill the 10 s window.
    for (int i = 0; i < 7; ++i) httpRequest(port, "POST", "/api/pairing/request", R"({"code":"000000"})");
    testing::HTTPReply ninth = httpRequest(port, "POST", "/api/pairing/request", R"({"code":"000000"})");
    EXPECT_EQ(ninth.status, 422);
    EXPECT_EQ(JSON::parse(ninth.body).value_or(Json())["error"]["message"],
              "Too many pairing attempts. Wait a moment and try again.");

    host.signal(SIGTERM);
    EXPECT_EQ(host.waitForExit(), std::optional<int>(0));
}

// A session of a tablet that paired with the code the host printed.
struct PairedTablet {
    std::string deviceToken;
    std::string session;
};

PairedTablet pairWithPrintedCode(HostProcess& host, std::uint16_t port, const std::string& name) {
    std::optional<std::string> codeLine = host.waitForLine(std::regex("PAIRING_CODE [0-9]{6}"));
    if (!codeLine) return {};
    const std::string code = codeLine->substr(std::string("PAIRING_CODE ").size());
    Json paired =
        JSON::parse(httpRequest(port, "POST", "/api/pairing/request",
                                JSON::text(Json{{"code", code}, {"deviceName", name}, {"deviceKind", "tablet"}}))
                        .body)
            .value_or(Json())["data"];
    if (!paired.contains("deviceToken")) return {};
    Json session =
        JSON::parse(
            httpRequest(port, "POST", "/api/session",
                        JSON::text(Json{{"deviceId", paired["deviceId"]}, {"deviceToken", paired["deviceToken"]}}))
                .body)
            .value_or(Json())["data"];
    if (!session.contains("session")) return {};
    return {paired["deviceToken"], session["session"]};
}

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// A run with pairing, clipboard history, a screenshot and an upload leaves
// nothing in the data directory that others may read, except the received
// file, which has the mode the user's umask gives; and its log tells what
// happened without a token, the pairing code or the clipboard text.
TEST_F(ControlDeckHost, KeepsItsDataPrivateAndLogsWhatHappenedWithoutSecrets) {
    std::filesystem::create_directories(data / "screenshots");
    std::ofstream(data / "actions.json") << "[]";
    std::ofstream(data / "settings.json") << R"({"clipboardEnabled": true, "clipboardHistoryEnabled": true})";
    ::chmod(data.c_str(), 0755);
    ::chmod((data / "screenshots").c_str(), 0755);
    ::chmod((data / "actions.json").c_str(), 0644);
    ::chmod((data / "settings.json").c_str(), 0644);
    const mode_t mask = ::umask(022);
    ::umask(mask);

    std::vector<std::string> args = arguments();
    args.push_back("--auto-approve");
    HostProcess host(CONTROL_DECK_BINARY, args);
    ASSERT_TRUE(host.waitForLine(listeningLine())) << host.out() << host.err();
    EXPECT_EQ(modeOf(data), 0700u);

    const PairedTablet tablet = pairWithPrintedCode(host, port, "Perm Tab");
    ASSERT_FALSE(tablet.session.empty()) << host.out();
    const auto auth = bearer(tablet.session);
    const std::string clipboardText = "clip-secret-7f3a";
    auto command = [&](const Json& body) { return httpRequest(port, "POST", "/api/command", JSON::text(body), auth); };
    ASSERT_EQ(command({{"type", "copy_text"}, {"text", clipboardText}}).status, 200);
    ASSERT_EQ(command({{"type", "take_screenshot"}}).status, 200);
    EXPECT_EQ(command({{"type", "set_output_device"}, {"deviceId", "no-such-output"}}).status, 404);

    const std::string content = "hello tablet";
    Json started = data_of(httpRequest(port, "POST", "/api/files/inbox",
                                       JSON::text(Json{{"name", "notes.txt"}, {"size", content.size()}}), auth));
    const std::string id = started["id"];
    ASSERT_EQ(httpRequest(port, "PUT", "/api/files/inbox/" + id + "?offset=0", content, auth).status, 200);
    ASSERT_EQ(httpRequest(port, "POST", "/api/files/inbox/" + id + "/complete", {}, auth).status, 200);

    for (const char* line :
         {R"(\[deck\] pairing request from "Perm Tab" \("tablet"\): approved automatically)",
          R"(\[deck\] session opened for "Perm Tab")", R"(\[deck\] command set_output_device failed: not_found)",
          R"(\[deck\] received "notes\.txt" \(12 bytes\) from "Perm Tab")"})
        EXPECT_TRUE(host.waitForLine(std::regex(line))) << line << "\n" << host.out();

    const std::filesystem::path received = data / "inbox" / "notes.txt";
    EXPECT_TRUE(std::filesystem::exists(received));
    EXPECT_EQ(modeOf(received), 0666u & ~mask);
    std::vector<std::string> open;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
        const bool inReceived = entry.path().parent_path() == data / "inbox";
        if ((modeOf(entry.path()) & 077) != 0 && !inReceived && entry.path() != data / "inbox")
            open.push_back(entry.path().lexically_relative(data).string());
    }
    EXPECT_THAT(open, ::testing::IsEmpty());
    EXPECT_FALSE(std::filesystem::is_empty(data / "screenshots"));
    EXPECT_TRUE(std::filesystem::exists(data / "clipboard-history.json"));

    host.signal(SIGTERM);
    EXPECT_EQ(host.waitForExit(), std::optional<int>(0)) << host.err();
    const std::string log = host.out();
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(tablet.session)));
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(tablet.deviceToken)));
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(clipboardText)));
    // The code appears only where the host offers it.
    std::smatch offered;
    ASSERT_TRUE(std::regex_search(log, offered, std::regex("PAIRING_CODE ([0-9]{6})")));
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(offered[1].str()) != std::string::npos) {
            EXPECT_THAT(line, ::testing::HasSubstr("PAIRING_CODE"));
        }
    }
}

// docs/API.md as a client author reads it.
struct ApiDocument {
    std::vector<std::vector<std::string>> tableRows;  // cells of every "| ... |" line, trimmed
    std::string shell;                                // the ```sh blocks in order
    std::string python;                               // the ```python blocks in order

    static ApiDocument read() {
        std::ifstream in(VELTRANE_API_DOC);
        ApiDocument doc;
        std::string* block = nullptr;
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("```")) {
                block = block ? nullptr : line == "```sh" ? &doc.shell : line == "```python" ? &doc.python : nullptr;
                if (!block && line != "```") ADD_FAILURE() << "unknown block kind: " << line;
                continue;
            }
            if (block) {
                *block += line + "\n";
            } else if (line.starts_with("|")) {
                std::vector<std::string> cells;
                std::istringstream row(line.substr(1));
                for (std::string cell; std::getline(row, cell, '|');) {
                    const auto first = cell.find_first_not_of(' ');
                    const auto last = cell.find_last_not_of(' ');
                    cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
                }
                doc.tableRows.push_back(std::move(cells));
            }
        }
        return doc;
    }

    bool hasRowStarting(const std::string& first) const {
        return std::any_of(tableRows.begin(), tableRows.end(),
                           [&](const auto& row) { return !row.empty() && row[0] == first; });
    }
};

bool documents(const std::vector<std::string>& row, const deck::DeckRuntime::RouteName& route) {
    if (row.size() < 2) return false;
    const std::string method = route.method.empty() ? "any" : "`" + std::string(route.method) + "`";
    if (row[0] != method) return false;
    const std::string& path = row[1];
    if (route.path.empty()) return path == "any path" || path == "any other path";
    const std::string start = "`" + std::string(route.path);
    if (!route.prefix) return path == start + "`";
    const std::string end = std::string(route.suffix) + "`";
    return path.size() > start.size() + end.size() && path.starts_with(start) && path.ends_with(end);
}

TEST(ApiDocument, NamesEveryRouteAndEveryCommand) {
    const ApiDocument doc = ApiDocument::read();
    ASSERT_FALSE(doc.tableRows.empty()) << VELTRANE_API_DOC;
    const auto routes = deck::DeckRuntime::routeNames();
    EXPECT_GE(routes.size(), 35u);
    for (const auto& route : routes) {
        const bool found = std::any_of(doc.tableRows.begin(), doc.tableRows.end(),
                                       [&](const auto& row) { return documents(row, route); });
        EXPECT_TRUE(found) << "route " << (route.method.empty() ? "(any method)" : route.method) << " " << route.path
                           << (route.prefix ? "..." : "") << route.suffix << " is not in the document";
    }
    for (std::string_view type : deck::DeckCommand::allowlist())
        EXPECT_TRUE(doc.hasRowStarting("`" + std::string(type) + "`"))
            << "command " << type << " is not in the document";
    for (const char* message : {"hello", "ping", "command", "state", "pong", "command_result", "error", "event",
                                "timer.completed", "lyrics.clock"})
        EXPECT_TRUE(doc.hasRowStarting("`" + std::string(message) + "`")) << "message " << message;
}

class ApiDocumentExamples : public ControlDeckHost {
protected:
    static constexpr const char* kPythonPreamble =
        "import os\nos.chdir('@WORK@')\nos.environ['DECK'] = '@DECK@'\nos.environ['CODE'] = '@CODE@'\n";

    struct Outcome {
        std::optional<int> status;
        std::string out;
        std::string err;
        std::string hostLog;
    };

    // Runs `program` with `options` on `script` (written with `preamble` in
    // front) against a fresh host started as the document says. @CODE@ is
    // the code the host offers, or with `wrongCode` one it did not.
    // `inspect` sees the folder the client ran in before it is removed.
    Outcome runWith(const std::string& program, std::vector<std::string> options, const std::string& preamble,
                    const std::string& script, bool wrongCode = false,
                    const std::function<void(const std::filesystem::path&)>& inspect = {}) {
        std::vector<std::string> args = arguments();
        args.push_back("--auto-approve");
        HostProcess host(CONTROL_DECK_BINARY, args);
        std::optional<std::string> codeLine = host.waitForLine(std::regex("PAIRING_CODE [0-9]{6}"));
        if (!codeLine) {
            ADD_FAILURE() << host.out() << host.err();
            return {};
        }
        const std::filesystem::path work = data.string() + "-work-" + sys::uuidString();
        std::filesystem::create_directories(work);
        std::string code = codeLine->substr(std::string("PAIRING_CODE ").size());
        if (wrongCode) code[0] = static_cast<char>('0' + (code[0] - '0' + 1) % 10);
        std::string filled = preamble;
        for (auto [key, value] : {std::pair<std::string, std::string>{"@WORK@", work.string()},
                                  {"@DECK@", "http://127.0.0.1:" + std::to_string(port)},
                                  {"@CODE@", code}})
            for (std::size_t at; (at = filled.find(key)) != std::string::npos;) filled.replace(at, key.size(), value);
        const std::filesystem::path file = work / "examples";
        std::ofstream(file) << filled << script;
        options.push_back(file.string());
        HostProcess client(program, options);
        Outcome outcome;
        outcome.status = client.waitForExit();
        outcome.out = client.out();
        outcome.err = client.err();
        host.signal(SIGTERM);
        EXPECT_EQ(host.waitForExit(), std::optional<int>(0)) << host.err();
        outcome.hostLog = host.out() + host.err();
        if (inspect) inspect(work);
        std::error_code ignored;
        std::filesystem::remove_all(work, ignored);
        return outcome;
    }

    // The same with the offered code, which must succeed; its output.
    std::string run(const std::string& program, const std::string& preamble, const std::string& script,
                    const std::function<void(const std::filesystem::path&)>& inspect = {}) {
        const Outcome outcome = runWith(program, {}, preamble, script, false, inspect);
        EXPECT_EQ(outcome.status, std::optional<int>(0)) << outcome.out << outcome.err;
        return outcome.out;
    }
};

TEST_F(ApiDocumentExamples, ShellExamplesRunAgainstTheHost) {
    const ApiDocument doc = ApiDocument::read();
    ASSERT_FALSE(doc.shell.empty());
    // Pasted in a folder others may read, as a home of mode 0755 is: no file
    // the examples leave, the device token's above all, can be read by
    // another user. (TMPDIR keeps their scratch folder inside ours.)
    std::size_t files = 0;
    const auto nothingForOthers = [&](const std::filesystem::path& work) {
        namespace fs = std::filesystem;
        fs::permissions(work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        for (auto at = fs::recursive_directory_iterator(work); at != fs::recursive_directory_iterator(); ++at) {
            if (!at->is_regular_file() || at->path() == work / "examples") continue;  // the test's own script
            ++files;
            bool reachable = true;  // every folder from `work` down lets others through
            for (fs::path folder = at->path().parent_path();; folder = folder.parent_path()) {
                reachable = reachable && (fs::status(folder).permissions() & fs::perms::others_exec) != fs::perms::none;
                if (folder == work) break;
            }
            const bool readable = (at->status().permissions() & fs::perms::others_read) != fs::perms::none;
            EXPECT_FALSE(reachable && readable) << at->path() << " can be read by other users";
        }
    };
    const std::string out = run(
        "/usr/bin/bash", "set -euo pipefail\ncd '@WORK@'\nexport DECK='@DECK@' CODE='@CODE@' TMPDIR='@WORK@'\n",
        doc.shell, nothingForOthers);
    EXPECT_GE(files, 3u) << "the examples saved their answers somewhere else";
    EXPECT_THAT(out, ::testing::HasSubstr(R"("status":"approved")"));
    EXPECT_THAT(out, ::testing::HasSubstr(R"("theme":"dark")"));
    EXPECT_THAT(out, ::testing::HasSubstr(R"("code":"not_found")"));
    EXPECT_THAT(out, ::testing::HasSubstr(R"("name":"notes.txt")"));
    // No application behind the host: mirroring never gets past starting.
    EXPECT_THAT(out, ::testing::HasSubstr(R"({"data":{"status":"starting"},"ok":true})"));
}

TEST_F(ApiDocumentExamples, PythonExamplesRunAgainstTheHost) {
    const ApiDocument doc = ApiDocument::read();
    ASSERT_FALSE(doc.python.empty());
    const std::string out = run("/usr/bin/python3", kPythonPreamble, doc.python);
    EXPECT_THAT(out, ::testing::HasSubstr("{'t': 42, 'type': 'pong'}"));
    EXPECT_THAT(out, ::testing::HasSubstr("'name': 'report.bin', 'size': 3145745"));
    EXPECT_THAT(out, ::testing::HasSubstr("'code': 'not_found'"));
}

// A code the host did not offer, as a reader who mistyped it: the examples
// stop at the refusal and say it with the deck's own message, send nothing
// more, and the shell they were pasted into stays open.
TEST_F(ApiDocumentExamples, ExamplesStopAtARefusedCode) {
    const ApiDocument doc = ApiDocument::read();
    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> options;
        std::string preamble;
        std::string script;
        int status;
        std::string out;  // the end of standard output
        std::string err;  // in standard error
    };
    const std::vector<Case> cases = {
        {"shell, interactive",
         "/usr/bin/bash",
         {"--norc", "--noprofile", "-i"},
         "unset HISTFILE\ncd '@WORK@'\nexport DECK='@DECK@' CODE='@CODE@' TMPDIR='@WORK@'\n",
         doc.shell + "echo \"shell still open after status $?\"\n",
         0,
         "shell still open after status 1\n",
         "pairing.json has no field data.requestId; the deck answered invalid_state: That pairing code is incorrect."},
        {"python",
         "/usr/bin/python3",
         {},
         kPythonPreamble,
         doc.python,
         1,
         "",
         "pairing refused (invalid_state): That pairing code is incorrect."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = runWith(c.program, c.options, c.preamble, c.script, /*wrongCode=*/true);
        EXPECT_EQ(outcome.status, std::optional<int>(c.status)) << outcome.out << outcome.err;
        EXPECT_TRUE(outcome.out.ends_with(c.out)) << outcome.out;
        EXPECT_THAT(outcome.err, ::testing::HasSubstr(c.err));
        EXPECT_THAT(outcome.err, ::testing::Not(::testing::HasSubstr("Traceback")));
        // The refused pairing is the only request the host turned down.
        const std::regex refusal("refused|failed");
        std::vector<std::string> turnedDown;
        std::istringstream log(outcome.hostLog);
        for (std::string line; std::getline(log, line);)
            if (std::regex_search(line, refusal)) turnedDown.push_back(line);
        EXPECT_THAT(turnedDown, ::testing::ElementsAre(::testing::HasSubstr("pairing request"))) << outcome.hostLog;
    }
}

}  // namespace
}  // namespace veltrane
