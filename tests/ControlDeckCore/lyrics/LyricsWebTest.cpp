// The providers against the services' stand-in: what they send, in which
// order, with which headers, and what they make of each answer.
#include "ControlDeckCore/lyrics/LyricsWeb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/bundle/BundleInfo.h"
#include "tests/support/LyricsStub.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDirectory.h"

namespace veltrane::lyrics {
namespace {

using nlohmann::json;
using testing::LyricsStub;

constexpr const char* kLyricPath = "/lyric/fcgi-bin/fcg_query_lyric_new.fcg";

class LyricsWebTest : public ::testing::Test {
protected:
    // Started once for the whole suite. release() hands ownership to the raw static pointer, which
    // TearDownTestSuite deletes. If start fails, the error text is printed, the pointer stays
    // null, and every SetUp then fails on it.
    static void SetUpTestSuite() {
        std::string error;
        stub_ = LyricsStub::start(error).release();
        ASSERT_TRUE(stub_) << error;
    }
    static void TearDownTestSuite() {
        delete stub_;
        stub_ = nullptr;
    }
    // Points the providers at the stub through the endpoints variable, and the bundle-info
    // variable at a file in this test's own folder. Only forbidOutsideLookups writes that file.
    // The ScopedEnvironment member restores both variables when the test ends.
    void SetUp() override {
        ASSERT_TRUE(stub_);
        environment_.set(LyricsEndpoints::kVariable, stub_->endpointsJSON());
        environment_.set(bundle::BundleInfo::kFileVariable, (folder_.path() / "Info.json").string());
    }

    // The fixture files' routes with `extra` rules tried first.
    static void routes(json extra) {
        // The fixture table is read from the source tree, so these tests need VELTRANE_SOURCE_DIR
        // at build time. Moving `extra` in first puts its rules ahead of the fixture's.
        std::ifstream file(std::string(VELTRANE_SOURCE_DIR) + "/tools/lyrics-stub/fixtures/routes.json");
        json all = std::move(extra);
        for (auto& rule : json::parse(file)) all.push_back(std::move(rule));
        // Tests rely on each routes() call starting a fresh request log. The loops below call it
        // once per case and then expect exactly that case's requests.
        ASSERT_TRUE(stub_->setRoutes(all));
    }
    // Replaces the whole table with only the given rules. With an empty array, no request matches
    // any rule, so every lookup misses.
    static void onlyRoutes(json rules) { ASSERT_TRUE(stub_->setRoutes(std::move(rules))); }

    void forbidOutsideLookups() {
        // Sets the licensed-content flag in the bundle-info file that SetUp pointed at. With it
        // set, the QQ calls below return nothing and send no request at all.
        std::ofstream(folder_.path() / "Info.json") << R"({"VeltraneLicensedMusicContent":true})";
    }

    static std::string header(const json& entry, const std::string& name) {
        for (const auto& h : entry["headers"]) {
            if (h[0] == name) return h[1];
        }
        return "<none>";
    }

    // Inline static, so it needs no out-of-class definition and every test in the suite shares one
    // stub.
    static inline LyricsStub* stub_ = nullptr;
    testing::TempDirectory folder_;
    testing::ScopedEnvironment environment_;
};

// Keeps only the line texts, so expectations ignore the timestamps.
std::vector<std::string> texts(const LyricsSnapshot& s) {
    std::vector<std::string> out;
    for (const auto& line : s.lines) out.push_back(line.text);
    return out;
}

TEST_F(LyricsWebTest, LrclibExactLookupSendsItsItemsInOrderWithTheSessionHeaders) {
    struct Case {
        OptionalText artist, album;
        double duration;
        std::string request;
    };
    // The expected targets show the item order: track, artist, album, duration. An empty string
    // and nullopt both drop an item. The duration is rounded to whole seconds (215.5 gives 216,
    // 215.4 gives 215), and it is left out in the cases with 1.0 and 0.
    const Case cases[] = {
        {"Alpha", "Demo", 215.5, "/api/get?track_name=Track One&artist_name=Alpha&album_name=Demo&duration=216"},
        {"Alpha", std::nullopt, 215.4, "/api/get?track_name=Track One&artist_name=Alpha&duration=215"},
        {"", "", 1.0, "/api/get?track_name=Track One"},
        {std::nullopt, "Demo", 0, "/api/get?track_name=Track One&album_name=Demo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        routes(json::array());
        const auto snapshot = LyricsLookup::lrclib("Track One", c.artist, c.album, c.duration);
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->provider, "lrclib");
        EXPECT_TRUE(snapshot->synced);
        EXPECT_EQ(texts(*snapshot), (std::vector<std::string>{"First line", "Second line", "Third line"}));
        EXPECT_EQ(snapshot->plain, "First line\nSecond line\nThird line");
        const auto log = stub_->log();
        // A hit on the exact lookup ends the lookup, so exactly one request is sent.
        ASSERT_EQ(stub_->requests(), std::vector<std::string>{c.request}) << "no search after a hit";
        EXPECT_EQ(header(log[0], "User-Agent"), LyricsLookup::kUserAgent);
        // Pins the constant's length as well as its use, so any edit to the string fails here.
        EXPECT_EQ(std::string(LyricsLookup::kUserAgent).size(), 117u);
        EXPECT_EQ(header(log[0], "Accept"), "application/json,text/javascript,*/*;q=0.8");
        // lrclib requests carry no Referer, unlike the QQ requests below.
        EXPECT_EQ(header(log[0], "Referer"), "<none>");
    }
}

TEST_F(LyricsWebTest, LrclibSearchesOnlyWhenTheExactLookupGivesNothing) {
    // A 404 that carries a record is still an answer.
    routes(json::array({{{"path", "/api/get"}, {"status", 404}, {"file", "lrclib_plain_only.json"}}}));
    auto snapshot = LyricsLookup::lrclib("Track One", "Alpha", std::nullopt, 215);
    ASSERT_TRUE(snapshot);
    EXPECT_FALSE(snapshot->synced);
    EXPECT_EQ(snapshot->plain, "Only plain words\nno times");
    // Only the exact lookup went out; the plain-only record stopped the search.
    EXPECT_EQ(stub_->requests().size(), 1u);

    // Not found, then blank lyrics: both fall through to the search, whose
    // closest record with the same title and artist key wins (the earlier of
    // two equally close ones).
    for (const char* file : {"lrclib_not_found.json", "lrclib_blank.json"}) {
        SCOPED_TRACE(file);
        // The 404 body decides the outcome. Neither file yields usable lyrics, so the search for
        // "artist title" follows.
        routes(json::array({{{"path", "/api/get"}, {"status", 404}, {"file", file}}}));
        snapshot = LyricsLookup::lrclib("Track One", "Alpha", std::nullopt, 215);
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(texts(*snapshot), std::vector<std::string>{"From the search"});
        EXPECT_EQ(stub_->requests(),
                  (std::vector<std::string>{"/api/get?track_name=Track One&artist_name=Alpha&duration=215",
                                            "/api/search?q=Alpha Track One"}));
    }

    // With no rules, both the exact lookup and the search miss, and the lookup gives up after
    // exactly those two requests.
    onlyRoutes(json::array());
    EXPECT_FALSE(LyricsLookup::lrclib("Track One", "Alpha", std::nullopt, 215));
    EXPECT_EQ(stub_->requests().size(), 2u) << "no aliases, no third request";
}

TEST_F(LyricsWebTest, QueryTextArrivesUnchanged) {
    // Mixes URL-reserved characters, a CJK character and an emoji, to check that the encoding is
    // reversible.
    const std::string title = "C++ & Co #1 = 100% ? 周 🎵";
    routes(json::array());
    LyricsLookup::lrclib(title, "A+B", std::nullopt, 0);
    const auto log = stub_->log();
    ASSERT_GE(log.size(), 1u);
    // The stub's decoded query must equal the input exactly. So + is not read as a space, and &, #
    // and = do not split the query.
    EXPECT_EQ(log[0]["query"][0][1], title);
    EXPECT_EQ(log[0]["query"][1][1], "A+B");
    // The raw target must carry the percent-encoded title, with spaces as %20 rather than +.
    EXPECT_NE(log[0]["target"].get<std::string>().find("C%2B%2B%20%26%20Co%20%231%20%3D%20100%25%20%3F%20%E5%91%A8"),
              std::string::npos);
}

TEST_F(LyricsWebTest, QQLyricAnswersInEveryWrapping) {
    // The expected texts keep &, angle brackets and quotes literally, whatever form they take in
    // each wrapping.
    const std::vector<std::string> synced{"Rain & shine", "Don't <stop>", "\"Blue\" sky"};
    struct Case {
        std::string mid;
        std::optional<bool> synced;  // none: no snapshot
    };
    // "tags" yields an unsynced snapshot carrying the instrumental notice. "blocked" yields no
    // snapshot, yet its request is still sent and checked.
    const Case cases[] = {{"plain", true}, {"base64", true}, {"callback", true},
                          {"jsonp", true}, {"tags", false},  {"blocked", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mid);
        routes(json::array());
        // The mid is padded with whitespace; the logged songmid shows it is trimmed before
        // sending.
        const auto snapshot = LyricsLookup::qqLyric(" " + c.mid + "\n");
        ASSERT_EQ(snapshot.has_value(), c.synced.has_value());
        const auto log = stub_->log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0]["path"], kLyricPath);
        EXPECT_EQ(log[0]["query"],
                  json::parse(R"([["format","json"],["nobase64","1"],["songmid",")" + c.mid + R"("]])"));
        // QQ requests send the stub's origin as the Referer.
        EXPECT_EQ(header(log[0], "Referer"), stub_->origin());
        if (!snapshot) continue;
        EXPECT_EQ(snapshot->provider, "qqmusic");
        EXPECT_EQ(snapshot->synced, *c.synced);
        if (*c.synced) {
            EXPECT_EQ(texts(*snapshot), synced);
        } else {
            EXPECT_EQ(snapshot->plain, LyricsLookup::kInstrumentalNotice);
        }
    }
    routes(json::array());
    // A whitespace-only mid sends nothing at all.
    EXPECT_FALSE(LyricsLookup::qqLyric("  "));
    EXPECT_TRUE(stub_->log().empty());
}

TEST_F(LyricsWebTest, GetJSONDecodesOnlyObjectsAndArrays) {
    struct Case {
        json rule;
        std::optional<json> expected;
    };
    // A 404 body is still decoded. JSONP wrappers are stripped whatever the callback name or
    // leading text, and gzip is undone. An empty body, HTML, a bare number and a broken callback
    // give nothing. So does a body padded one byte past 4 << 20, which is 4,194,304 bytes.
    const Case cases[] = {
        {{{"body", R"({"a":1})"}, {"status", 404}}, json{{"a", 1}}},
        {{{"body", "  callback({\"a\":[1]})\n"}}, json{{"a", json::array({1})}}},
        {{{"body", "x MusicJsonCallback({\"b\":2});"}}, json{{"b", 2}}},
        {{{"body", "[1,2]"}, {"gzip", true}}, json::array({1, 2})},
        {{{"body", ""}}, std::nullopt},
        {{{"body", "<html>busy</html>"}}, std::nullopt},
        {{{"body", "42"}}, std::nullopt},
        {{{"body", "callback(})"}}, std::nullopt},
        {{{"body", "[]"}, {"pad", (4 << 20) + 1}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule.dump().substr(0, 80));
        json rule = c.rule;
        // Every case is served at the same path; onlyRoutes replaces the table each time.
        rule["path"] = "/any";
        onlyRoutes(json::array({rule}));
        // 2.2 is the caller's limit in seconds, equal to the request's own limit named in the
        // black-hole test, so neither limit cuts the other short here.
        const auto value = LyricsLookup::getJSON(stub_->origin() + "/any", std::nullopt, 2.2);
        ASSERT_EQ(value.has_value(), c.expected.has_value());
        if (value) {
            EXPECT_EQ(*value, *c.expected);
        }
    }
    // With no URL, getJSON returns nothing.
    EXPECT_FALSE(LyricsLookup::getJSON(std::nullopt, std::nullopt, 2.2));
}

TEST_F(LyricsWebTest, FullQQSearchMissSendsEveryQueryInOrder) {
    onlyRoutes(json::array());
    EXPECT_FALSE(LyricsLookup::findQQTrack("Song (Live)", "Artist", 200));
    // " (Live)" is removed from the title in the client-search term.
    const std::string client = "?format=json&p=1&n=5&w=Artist Song";
    // With every request missing, the order is: both client searches, then four smartbox keys.
    // Those keys are artist plus stripped title, the stripped title, the full title, and artist
    // plus full title.
    EXPECT_EQ(stub_->requests(), (std::vector<std::string>{
                                     "/soso/fcgi-bin/search_for_qq_cp" + client,
                                     "/soso/fcgi-bin/client_search_cp" + client,
                                     "/splcloud/fcgi-bin/smartbox_new.fcg?key=Artist Song&format=json",
                                     "/splcloud/fcgi-bin/smartbox_new.fcg?key=Song&format=json",
                                     "/splcloud/fcgi-bin/smartbox_new.fcg?key=Song (Live)&format=json",
                                     "/splcloud/fcgi-bin/smartbox_new.fcg?key=Artist Song (Live)&format=json",
                                 }));
    // Every query, not just the first, carries the Referer.
    for (const auto& entry : stub_->log()) EXPECT_EQ(header(entry, "Referer"), stub_->origin());
}

TEST_F(LyricsWebTest, QQTrackFromTheClientSearchOrTheSmartboxWithItsAlbum) {
    routes(json::array());
    auto track = LyricsLookup::findQQTrack("Qing Tian", "Zhou", 271);
    ASSERT_TRUE(track);
    // The fixture's row supplies duration 270 in place of the asked 271, along with the album name
    // and both mids. One request is enough.
    EXPECT_EQ(*track, (LibraryTrack{"Qing Tian", "Zhou", "Ye Hui Mei", 270, "003bbb", "000MkMni19ClKG"}));
    EXPECT_EQ(stub_->requests().size(), 1u);

    // No client rows: the smartbox finds the song, whose album comes from
    // the song detail.
    routes(
        json::array({{{"path", "/soso/fcgi-bin/search_for_qq_cp"}, {"status", 404}},
                     {{"path", "/soso/fcgi-bin/client_search_cp"}, {"body", "{\"data\":{\"song\":{\"list\":[]}}}"}}}));
    track = LyricsLookup::findQQTrack("Qing Tian", "Zhou", 271);
    ASSERT_TRUE(track);
    EXPECT_EQ(*track, (LibraryTrack{"Qing Tian", "Zhou", std::nullopt, 271, "005ddd", "003RMaRI1iFoYd"}));
    const auto requests = stub_->requests();
    // The four requests are both client searches, the first smartbox key, and then the song-detail
    // query for the mid the smartbox found.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(
        requests[3],
        "/cgi-bin/musicu.fcg?data="
        R"({"songinfo":{"module":"music.pf_song_detail_svr","method":"get_song_detail_yqq","param":{"song_mid":"005ddd"}}})");
}

TEST_F(LyricsWebTest, ContentPolicyAndUnsendableIdsAskNothing) {
    routes(json::array());
    // An id with a dash, or one that is only whitespace, is refused before any request.
    EXPECT_FALSE(LyricsLookup::qqAlbumMid("00-1"));
    EXPECT_FALSE(LyricsLookup::qqAlbumMid(" "));
    EXPECT_TRUE(stub_->log().empty());
    // Surrounding spaces are trimmed; the fixture maps this song mid to that album mid.
    EXPECT_EQ(LyricsLookup::qqAlbumMid(" 005ddd "), "003RMaRI1iFoYd");

    forbidOutsideLookups();
    routes(json::array());
    EXPECT_FALSE(LyricsLookup::qqLyric("plain"));
    EXPECT_FALSE(LyricsLookup::findQQTrack("Qing Tian", "Zhou", 271));
    EXPECT_FALSE(LyricsLookup::qqAlbumMid("005ddd"));
    EXPECT_TRUE(stub_->log().empty());
}

TEST_F(LyricsWebTest, CatalogHitsAcrossCountriesOnceEachBestFirst) {
    routes(json::array());
    // One search per country, in the given order; nullopt sends no country parameter. The term
    // joins artist and title.
    const auto hits = LyricsLookup::catalogHits("Track One", "Alpha", 215, "Demo", {"tw", std::nullopt});
    EXPECT_EQ(stub_->requests(),
              (std::vector<std::string>{"/search?term=Alpha Track One&media=music&entity=song&limit=8&country=tw",
                                        "/search?term=Alpha Track One&media=music&entity=song&limit=8"}));
    // The closest hit comes first: matching title, album and duration, ahead of the "Alpha & Beta"
    // row.
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].title, "Track One");
    EXPECT_EQ(hits[0].album, "Demo");
    EXPECT_DOUBLE_EQ(hits[0].duration, 215.3);
    EXPECT_EQ(hits[1].artist, "Alpha & Beta");

    routes(json::array());
    // An empty title sends no request and gives no hits.
    EXPECT_TRUE(LyricsLookup::catalogHits("", std::nullopt, 215, std::nullopt, {"tw"}).empty());
    EXPECT_TRUE(stub_->log().empty());
}

TEST_F(LyricsWebTest, CoversAreKeptUnderBothKeysAndOnlyFromTheWeb) {
    // A redirect from a web path to a file URL, for the refused cases below.
    routes(json::array({{{"path", "/image/to-file"}, {"status", 302}, {"location", "file:///etc/hostname"}}}));
    // The hit's title and artist differ from the track's. The cover is stored under both pairs,
    // and the URL serves a real image from the stub.
    const CatalogHit hit{"Track One (Remix)", "Alpha & Beta", std::nullopt, 216, stub_->origin() + "/image/cover.png"};
    LyricsLookup::rememberCover(hit, "Track One", std::nullopt);
    const auto cover = LyricsLookup::cachedCover("Track One", std::nullopt);
    ASSERT_TRUE(cover);
    EXPECT_EQ(cover->substr(0, 2), "\xFF\xD8") << "kept in display form";
    EXPECT_EQ(LyricsLookup::cachedCover("Track One (Remix)", "Alpha & Beta"), cover);
    // Only those exact pairs are keys, so the same title with another artist misses.
    EXPECT_FALSE(LyricsLookup::cachedCover("Track One", "Alpha"));

    // Three refused sources: a file URL, a web URL that redirects to a file, and a path with no
    // rule. None of them may leave a cached cover.
    for (const std::string& url : std::vector<std::string>{"file:///etc/hostname", stub_->origin() + "/image/to-file",
                                                           stub_->origin() + "/missing"}) {
        SCOPED_TRACE(url);
        LyricsLookup::rememberCover({"T", "A", std::nullopt, 1, url}, "Other", "Someone");
        EXPECT_FALSE(LyricsLookup::cachedCover("Other", "Someone"));
    }
}

TEST_F(LyricsWebTest, DownloadsAreBoundedBySize) {
    // One byte over the download limit, a one-byte body padded to 1000 bytes, and an empty body.
    onlyRoutes(json::array({{{"path", "/big"}, {"pad", LyricsLookup::kMaxDownloadBytes + 1}},
                            {{"path", "/fits"}, {"body", "x"}, {"pad", 1000}},
                            {{"path", "/empty"}, {"body", ""}}}));
    // Going over the limit gives nothing, not a truncated body.
    EXPECT_FALSE(LyricsLookup::downloadData(stub_->origin() + "/big", 5));
    EXPECT_EQ(LyricsLookup::downloadData(stub_->origin() + "/fits", 5)->size(), 1000u);
    // An empty body counts as no data.
    EXPECT_FALSE(LyricsLookup::downloadData(stub_->origin() + "/empty", 5));
}

TEST_F(LyricsWebTest, ConcurrentLookupsShareTheSession) {
    // 8 threads times 5 lookups is 40. Every lookup must succeed and log exactly one request, so
    // shared use of the session neither drops nor duplicates requests.
    routes(json::array());
    std::vector<std::thread> threads;
    // Atomic because all eight threads increment it.
    std::atomic<int> found{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                if (LyricsLookup::lrclib("Track One", "Alpha", "Demo", 215)) ++found;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(found, 40);
    EXPECT_EQ(stub_->log().size(), 40u);
}

// Time-outs: a listener that never answers. Each call's two possible limits
// (the caller's and the request's own 2.2 s) are far apart, and the bounds sit
// between them, so a slow machine cannot pass the wrong one or fail the right one.
TEST(LyricsBlackHoleTest, RequestsGiveUpAtTheirOwnLimit) {
    std::string error;
    // In this mode the listener never answers, so only time limits end a request.
    auto hole = LyricsStub::start(error, LyricsStub::Mode::blackHole);
    ASSERT_TRUE(hole) << error;
    // This test has no fixture, so a ScopedVariable points the endpoints at the black hole for its
    // duration.
    testing::ScopedVariable endpoints(LyricsEndpoints::kVariable, hole->endpointsJSON().c_str());
    using Clock = std::chrono::steady_clock;
    auto timed = [](auto&& call) {
        const auto start = Clock::now();
        call();
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    const std::string url = hole->origin() + "/api/get";
    // With a 60 s caller limit, the request's own 2.2 s limit must end the call: at least 2.15 s
    // and well under 30 s.
    double seconds = timed([&] { EXPECT_FALSE(LyricsLookup::getJSON(url, std::nullopt, 60.0)); });
    EXPECT_GE(seconds, 2.15);
    EXPECT_LT(seconds, 30.0);
    // Here the 0.3 s caller limit ends the call first, well before the request's 2.2 s limit.
    seconds = timed([&] { EXPECT_FALSE(LyricsLookup::getJSON(url, std::nullopt, 0.3)); });
    EXPECT_GE(seconds, 0.25);
    EXPECT_LT(seconds, 2.15);
    // downloadData honours its caller limit in the same way.
    seconds = timed([&] { EXPECT_FALSE(LyricsLookup::downloadData(url, 0.3)); });
    EXPECT_GE(seconds, 0.25);
    EXPECT_LT(seconds, 2.15);
    // lrclib asks twice (the exact record, then a search): two of its own limits.
    seconds = timed([&] { EXPECT_FALSE(LyricsLookup::lrclib("Song", "Artist", std::nullopt, 200)); });
    // Two requests at 2.2 s each make 4.4 s; 4.35 leaves slack for timer granularity.
    EXPECT_GE(seconds, 4.35);
    EXPECT_LT(seconds, 30.0);
}

}  // namespace
}  // namespace veltrane::lyrics
