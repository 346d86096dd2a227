// Places another local user can prepare before the user starts a program:
// the host's data folder and the application's fallback runtime folder.
// Nothing planted there is trusted or written through.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/Files.h"
#include "tests/support/HostProcess.h"
#include "tests/support/LoopbackHTTP.h"
#include "tests/support/TempDirectory.h"

namespace stdfs = std::filesystem;
using veltrane::testing::HostProcess;
using veltrane::testing::readFile;
using veltrane::testing::TempDirectory;

namespace {

// Owner given to planted folders and files. The refusal texts expected below name it as nobody,
// uid 65534, so changing this number means changing them too.
constexpr uid_t kOtherUser = 65534;   // nobody
// Only the group-writable case uses it, as the group of a folder the user still owns.
constexpr gid_t kOtherGroup = 65534;  // nogroup: shared by several accounts
// Contents of precious.txt, read back after every case to show that no write went through a link
// to it.
const std::string kPrecious = "the user's own words\n";
// Server id of the planted pairing. Finding it in the host's saved identity afterwards would mean
// the plant was taken in as the host's own.
const std::string kPlantedServer = "0BADC0DE-0000-4000-8000-000000000000";
// Name of the planted chunk, which must still be under transfers/staging as <id>.part after the
// refusal.
const std::string kTransferId = "0BADC0DE-0000-4000-8000-0000000000AA";

void put(const stdfs::path& file, const std::string& bytes) { veltrane::testing::writeFile(file, bytes); }

// `folder` made by hand with `mode`, owned by `owner`.
void makeFolder(const stdfs::path& folder, mode_t mode, uid_t owner) {
    // create_directories also makes any missing parents, and those keep the test's own owner and
    // mode; only the last folder gets `mode` and `owner`.
    stdfs::create_directories(folder);
    // chmod comes before chown, because after the chown only a privileged caller may change the
    // mode. An ASSERT here only leaves this helper, which is why the caller checks HasFatalFailure
    // after planting.
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    // The uid is also passed as the group id, so a folder given to nobody lands in group 65534 as
    // well.
    ASSERT_EQ(::chown(folder.c_str(), owner, owner), 0) << folder;
}

// symlink_status does not follow links, so a symbolic link to a regular file answers false.
bool isRegularFile(const stdfs::path& file) { return stdfs::is_regular_file(stdfs::symlink_status(file)); }

// A pairing of another user's device, as they would plant it.
std::string plantedIdentity() {
    // serverId is kPlantedServer and the single device carries a token, as a real pairing file
    // would. The cases compare read-backs with this exact text.
    return R"({"serverId":")" + kPlantedServer +
           R"(","devices":[{"id":"EV11","name":"evil","token":"planted-token","pairedAt":0}]})";
}

mode_t fileMode(const stdfs::path& path) {
    struct stat info {};
    // lstat reports on a link itself rather than its target. The 07777 mask keeps the set-id and
    // sticky bits, so a setgid folder reads 02770, and a path that cannot be examined reads 0.
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

std::vector<std::string> entriesOf(const stdfs::path& folder) {
    std::vector<std::string> names;
    // Every entry counts, hidden names included. A folder that does not exist makes
    // directory_iterator throw.
    for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Sorted so that comparisons with expected lists do not depend on the order the filesystem
    // returns.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Each case plants something in a place under `home`, starts the real
// program pointed at it, and says what must be seen: a refusal that names the
// folder (exit 1), or a program that runs without trusting what was planted.
// The user's own file `precious.txt` beside it must never change.
TEST(PlantedPlaces, NothingAnotherUserPlantsIsTrustedOrWrittenThrough) {
    // deck runs CONTROL_DECK_BINARY on a data folder. application runs VELTRANE_BINARY, whose
    // fallback runtime folder lies under TMPDIR.
    enum class Program { deck, application };
    struct Case {
        const char* what;
        Program program;
        bool asAnotherUser;  // the plant is owned by another uid: needs root to chown
        // Receives the place under test and the path of precious.txt, so that a plant can link to
        // the user's file.
        std::function<void(const stdfs::path& place, const stdfs::path& precious)> plant;
        // What the program says on standard error (refused) or logs (running).
        std::function<std::string(const stdfs::path& place)> said;
        // True means exit status 1 with `said` on standard error. False means the program starts,
        // shows a pairing code, and has `said` on standard output.
        bool refused;
        // Runs once the program has ended, to check what is left in the place.
        std::function<void(const stdfs::path& place)> after;
    };
    const std::vector<Case> cases = {
        {"the data folder is another user's, with a temporary linked to the user's file", Program::deck, true,
         [](const stdfs::path& data, const stdfs::path& precious) {
             // Mode 0777 and owned by uid 65534. The ownership alone is reason enough for the
             // refusal.
             makeFolder(data, 0777, kOtherUser);
             // A temporary with the identity's name that would be written through to precious.txt
             // if it were followed.
             stdfs::create_symlink(precious, data / "identity.json.tmp");
         },
         [](const stdfs::path& data) {
             // Matched as a substring of standard error, final newline included.
             return data.string() +
                    " is owned by another user (nobody, uid 65534), who could change its files at will; "
                    "use a folder of your own\n";
         },
         true,
         [](const stdfs::path& data) {
             // symlink_status is used so that a link named identity.json would also count as
             // something made.
             EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(data / "identity.json")));
             // status follows to the folder. perms::all is 0777, the mode it was planted with, so
             // no chmod reached it.
             EXPECT_EQ(stdfs::status(data).permissions(), stdfs::perms::all) << "another user's folder stays theirs";
         }},
        {"a temporary linked to the user's file, in the user's own folder left open to all", Program::deck, false,
         [](const stdfs::path& data, const stdfs::path& precious) {
             // The user's own folder, but writable by all. It is refused for the mode alone, even
             // though the owner matches.
             makeFolder(data, 0777, ::geteuid());
             stdfs::create_symlink(precious, data / "identity.json.tmp");
         },
         [](const stdfs::path& data) {
             return data.string() +
                    " is yours and can be written by others (mode 0777), who could have put files of theirs in "
                    "it; it is not used, and it was left as it was\n";
         },
         true,
         [](const stdfs::path& data) {
             EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(data / "identity.json")));
             // is_symlink reads the link itself, so this holds whether or not its target still
             // exists.
             EXPECT_TRUE(stdfs::is_symlink(data / "identity.json.tmp")) << "what is in it is not touched";
             EXPECT_EQ(stdfs::status(data).permissions(), stdfs::perms::all) << "not narrowed";
         }},
        {"a pairing planted by a member of the group that can write the user's folder", Program::deck, true,
         [](const stdfs::path& data, const stdfs::path&) {
             // 02770 is group rwx plus set-group-ID, so any member of kOtherGroup may add files.
             makeFolder(data, 02770, ::geteuid());
             ASSERT_EQ(::chown(data.c_str(), ::geteuid(), kOtherGroup), 0);
             // The mode is set again after the group change. This makes sure the setgid bit that
             // the later check expects is present, whatever the chown did to it.
             ASSERT_EQ(::chmod(data.c_str(), 02770), 0);
             put(data / "identity.json", plantedIdentity());
         },
         [](const stdfs::path& data) {
             // The mode is printed as four octal digits: 02770 appears as 2770, and 0777 as 0777
             // in the case above.
             return data.string() +
                    " is yours and can be written by others (mode 2770), who could have put files of theirs in "
                    "it; it is not used, and it was left as it was\n";
         },
         true,
         [](const stdfs::path& data) {
             // Each streamed text in these checks names what went wrong if its check fails. Here
             // the planted file must still be byte for byte as planted.
             EXPECT_EQ(readFile(data / "identity.json"), plantedIdentity()) << "taken in and saved as the user's";
             EXPECT_EQ(fileMode(data), 02770u) << "not narrowed";
             // The only entry is the planted file, so no lock, temporary or backup was made beside
             // it.
             EXPECT_EQ(entriesOf(data), std::vector<std::string>{"identity.json"}) << "something was made in it";
         }},
        {"another user's folder holding a damaged transfer index and a chunk", Program::deck, true,
         [](const stdfs::path& data, const stdfs::path&) {
             // Another user's folder with a damaged index and a chunk, both things a recovery
             // might move aside or delete.
             makeFolder(data, 0777, kOtherUser);
             stdfs::create_directories(data / "transfers" / "staging");
             put(data / "transfers" / "index.json", "{damaged");
             put(data / "transfers" / "staging" / (kTransferId + ".part"), "chunk");
         },
         [](const stdfs::path& data) {
             return data.string() +
                    " is owned by another user (nobody, uid 65534), who could change its files at will; "
                    "use a folder of your own\n";
         },
         true,
         [](const stdfs::path& data) {
             // After the refusal, the damaged index keeps both its text and its name.
             EXPECT_EQ(readFile(data / "transfers" / "index.json"), "{damaged") << "moved aside";
             EXPECT_EQ(readFile(data / "transfers" / "staging" / (kTransferId + ".part")), "chunk") << "deleted";
             EXPECT_EQ(entriesOf(data), std::vector<std::string>{"transfers"});
             // Together, the three listings show that nothing was added, renamed or removed at any
             // level.
             EXPECT_EQ(entriesOf(data / "transfers"), (std::vector<std::string>{"index.json", "staging"}));
             EXPECT_EQ(entriesOf(data / "transfers" / "staging"), std::vector<std::string>{kTransferId + ".part"});
         }},
        {"identity.json linked to another user's pairing file", Program::deck, false,
         [](const stdfs::path& data, const stdfs::path& precious) {
             // Mode 0700 and the user's own, so the folder passes; only the link inside it is at
             // fault.
             makeFolder(data, 0700, ::geteuid());
             // The link's target lies in home beside precious.txt, outside the data folder.
             const stdfs::path planted = precious.parent_path() / "planted.json";
             put(planted, R"({"serverId":")" + kPlantedServer + R"(","devices":[]})");
             stdfs::create_symlink(planted, data / "identity.json");
         },
         [](const stdfs::path& data) {
             // The moved-aside name continues after the trailing dash, so only its start is
             // matched in standard output.
             return (data / "identity.json").string() + " is a symbolic link, which is not followed; it was moved to " +
                    (data / "identity.json.damaged-").string();
         },
         false,
         [](const stdfs::path& data) {
             // A new, regular identity.json must now stand where the link was.
             ASSERT_TRUE(isRegularFile(data / "identity.json"));
             EXPECT_THAT(readFile(data / "identity.json"), ::testing::Not(::testing::HasSubstr(kPlantedServer)))
                 << "the planted identity was taken for the host's own";
             // The link's target is unchanged, so nothing was written through the link either.
             EXPECT_EQ(readFile(data.parent_path() / "planted.json"),
                       R"({"serverId":")" + kPlantedServer + R"(","devices":[]})");
         }},
        {"a pairing file of another user's in the user's own folder", Program::deck, true,
         [](const stdfs::path& data, const stdfs::path&) {
             makeFolder(data, 0700, ::geteuid());
             put(data / "identity.json", plantedIdentity());
             // Only the file is given away; the folder stays the user's with mode 0700.
             ASSERT_EQ(::chown((data / "identity.json").c_str(), kOtherUser, kOtherUser), 0);
         },
         [](const stdfs::path& data) {
             return (data / "identity.json").string() +
                    " is owned by another user, so it is not read as yours; it was moved to " +
                    (data / "identity.json.damaged-").string();
         },
         false,
         [](const stdfs::path& data) {
             ASSERT_TRUE(isRegularFile(data / "identity.json"));
             EXPECT_THAT(readFile(data / "identity.json"), ::testing::Not(::testing::HasSubstr(kPlantedServer)))
                 << "the planted pairing was taken for the user's own";
             const std::vector<std::string> names = entriesOf(data);
             // The suffix after identity.json.damaged- is not known here, so the moved file is
             // found by its prefix.
             const auto aside = std::find_if(names.begin(), names.end(), [](const std::string& name) {
                 return name.starts_with("identity.json.damaged-");
             });
             ASSERT_NE(aside, names.end());
             // The moved file holds exactly what was planted, so it was renamed rather than
             // rewritten.
             EXPECT_EQ(readFile(data / *aside), plantedIdentity()) << "kept aside whole";
         }},
        {"the fallback runtime folder made open to all by another user", Program::application, true,
         [](const stdfs::path& temporary, const stdfs::path&) {
             // Named veltrane-<real uid> under the TMPDIR given to the application, the same form
             // the expected message uses.
             makeFolder(temporary / ("veltrane-" + std::to_string(::getuid())), 0777, kOtherUser);
         },
         [](const stdfs::path& temporary) {
             // The application puts "veltrane: " before its refusal. The literal is split across
             // lines but reads as one sentence.
             return "veltrane: " + (temporary / ("veltrane-" + std::to_string(::getuid()))).string() +
                    " is owned by another user (nobody, uid 65534), who could change its files at will; use a folder "
                    "of "
                    "your own\n";
         },
         true,
         [](const stdfs::path& temporary) {
             const stdfs::path folder = temporary / ("veltrane-" + std::to_string(::getuid()));
             // is_empty on a folder is true only if the folder has no entries at all.
             EXPECT_TRUE(stdfs::is_empty(folder)) << "no lock or socket was made in it";
         }},
    };

    // Each case gets a fresh home, a fresh port and a freshly started program.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // chown to another uid needs root, so those cases are announced as skipped in gtest's
        // style, and the other cases still run.
        if (c.asAnotherUser && ::geteuid() != 0) {
            std::printf("[  SKIPPED ] %s: giving a folder to another user (uid %u) needs root\n", c.what,
                        static_cast<unsigned>(kOtherUser));
            continue;
        }
        // The home and everything planted in it go away when this TempDirectory leaves scope at
        // the end of the pass.
        TempDirectory home;
        const stdfs::path precious = home.path() / "precious.txt";
        put(precious, kPrecious);
        ::chmod(precious.c_str(), 0644);
        // For the deck, the place is its data folder, home/deck. For the application, home/tmp
        // serves as TMPDIR.
        const stdfs::path place = home.path() / (c.program == Program::deck ? "deck" : "tmp");
        c.plant(place, precious);
        // ASSERTs in plant only left the lambda. A fatal failure there ends the whole test here,
        // so no later case runs on a half-made plant.
        if (::testing::Test::HasFatalFailure()) return;

        const std::uint16_t port = veltrane::testing::freeLoopbackPort();
        std::optional<HostProcess> program;
        if (c.program == Program::deck) {
            program.emplace(CONTROL_DECK_BINARY, veltrane::testing::hostArguments(port, place), /*testMode=*/true);
        } else {
            // Through env, as HostProcess starts everything: no runtime
            // folder, the temporary folder under test, a deck of its own.
            program.emplace("/usr/bin/env",
                            std::vector<std::string>{"-u", "XDG_RUNTIME_DIR", "TMPDIR=" + place.string(),
                                                     "QT_QPA_PLATFORM=offscreen",
                                                     "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
                                                     "XDG_DATA_HOME=" + (home.path() / "data").string(),
                                                     "VELTRANE_DECK_PORT=" + std::to_string(port),
                                                     "VELTRANE_DECK_LOOPBACK_ONLY=1", "VELTRANE_FAKE_ADAPTERS=1",
                                                     VELTRANE_BINARY});
        }
        ASSERT_TRUE(program->started());
        if (c.refused) {
            // A program that starts instead prints its ready line (or its
            // pairing code) and is ended by the test.
            const std::optional<std::string> line =
                program->waitForLine(std::regex("ready|PAIRING_CODE [0-9]{6}"));
            EXPECT_FALSE(line.has_value()) << "it started: " << program->out();
            // A program that did start is ended, so that the wait for its exit below does not hang
            // on it.
            if (line) program->signal(SIGTERM);
            // Only exit status 1 passes, and standard error is shown if it does not.
            EXPECT_EQ(program->waitForExit(), std::optional<int>(1)) << program->err();
            EXPECT_THAT(program->err(), ::testing::HasSubstr(c.said(place)));
        } else {
            // A pairing code shows that the program came up despite the plant.
            ASSERT_TRUE(program->pairingCode().has_value()) << program->out() << program->err();
            EXPECT_THAT(program->out(), ::testing::HasSubstr(c.said(place)));
            // The running program must also end on SIGTERM.
            EXPECT_TRUE(program->exitsOn(SIGTERM));
        }
        c.after(place);
        // Checked in every case, whether the program refused or ran.
        EXPECT_EQ(readFile(precious), kPrecious) << "the user's file was written through a link";
        // The 0644 set before planting must still hold: owner read and write, group and others
        // read.
        EXPECT_EQ(stdfs::status(precious).permissions(),
                  stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read |
                      stdfs::perms::others_read);
    }
}
