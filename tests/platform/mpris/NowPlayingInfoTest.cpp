/*
 * Checks how an MPRIS player's bus properties become a now-playing dictionary, a playback status,
 * an artwork path and a bundle identifier. The helpers in the anonymous namespace build bus values
 * and a player's property dictionary. Each table-driven test passes its cases through
 * PlayerProperties or the player-name functions and labels every case with SCOPED_TRACE, so a
 * failing row names itself. The fixed read time kReadAt is the source of every expected timestamp.
 */
#include "platform/mpris/NowPlayingInfo.h"

#include <gtest/gtest.h>

using namespace veltrane::mpris;

namespace {

BusValue text(std::string s) { return BusValue{std::move(s)}; }
BusValue integer(std::int64_t i) { return BusValue{i}; }
// Wraps each string as a text value inside a BusArray, the shape a list of artists takes on the
// bus.
BusValue texts(std::vector<std::string> list) {
    BusArray array;
    for (auto& s : list) array.push_back(text(std::move(s)));
    return BusValue{std::move(array)};
}

// PlaybackStatus and Metadata always come first, with the metadata nested as one value; extra
// entries such as Position or Rate are appended after them.
BusDict player(std::string status, BusDict metadata, BusDict extra = {}) {
    BusDict properties{{"PlaybackStatus", text(std::move(status))}, {"Metadata", BusValue::of(std::move(metadata))}};
    for (auto& entry : extra) properties.push_back(std::move(entry));
    return properties;
}

// 1,800,000,000 seconds after the epoch, which is why the mpv case expects a timestamp of
// InfoDate{1.8e9}.
const auto kReadAt = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

}  // namespace

TEST(PlayerProperties, FillsTheDictionary) {
    struct Case {
        const char* name;
        BusDict properties;
        InfoDictionary expected;
    };
    // Lengths and positions are microseconds: 60,029,388 becomes 60.029388 s and 1,500,000 becomes
    // 1.5 s. Only the first case has a Position, and only it gets an elapsed time and a timestamp.
    // A paused player reports a rate of 0.0 even though its Rate is 1.0. An integer title is
    // carried as an int64. A list album, a text length and a text rate are dropped. An artist list
    // with no text in it yields an empty dictionary. The track id never appears in any expected
    // dictionary.
    const Case cases[] = {
        {"mpv playing",
         player("Playing",
                {{"xesam:title", text("T")},
                 {"xesam:artist", texts({"A & B"})},
                 {"xesam:album", text("Al")},
                 {"mpris:length", integer(60'029'388)},
                 {"mpris:trackid", text("/0")}},
                {{"Position", integer(1'500'000)}, {"Rate", BusValue{1.0}}}),
         {{std::string(info::kTitle), std::string("T")},
          {std::string(info::kArtist), std::string("A & B")},
          {std::string(info::kAlbum), std::string("Al")},
          {std::string(info::kDuration), 60.029388},
          {std::string(info::kElapsedTime), 1.5},
          {std::string(info::kTimestamp), InfoDate{1.8e9}},
          {std::string(info::kPlaybackRate), 1.0}}},
        {"paused keeps no rate; artists joined; a double length",
         player("Paused", {{"xesam:artist", texts({"Alpha", "Beta"})}, {"mpris:length", BusValue{2.5e6}}},
                {{"Rate", BusValue{1.0}}}),
         {{std::string(info::kArtist), std::string("Alpha, Beta")},
          {std::string(info::kDuration), 2.5},
          {std::string(info::kPlaybackRate), 0.0}}},
        {"a plain-string artist; other types carried or dropped",
         player("Playing",
                {{"xesam:artist", text("Solo")},
                 {"xesam:title", integer(7)},
                 {"xesam:album", texts({"x"})},
                 {"mpris:length", text("60")}},
                {{"Rate", text("fast")}}),
         {{std::string(info::kArtist), std::string("Solo")}, {std::string(info::kTitle), std::int64_t{7}}}},
        {"an artist list without texts", player("Playing", {{"xesam:artist", BusValue{BusArray{integer(1)}}}}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // info takes the properties, the time they were read and a third argument, passed as null
        // in every case here.
        EXPECT_EQ(PlayerProperties::info(c.properties, kReadAt, nullptr), c.expected);
    }
}

TEST(PlayerProperties, TellsWhatPlaysNothing) {
    struct Case {
        const char* name;
        BusDict properties;
        PlaybackStatus status;
        bool nothing;
    };
    // A track id of "/noplaylist" counts as nothing playing even while the status is Playing. A
    // status that is not text reads as stopped. A dictionary without Metadata plays nothing.
    const Case cases[] = {
        {"playing with tags", player("Playing", {{"xesam:title", text("T")}}), PlaybackStatus::playing, false},
        {"idle mpv", player("Playing", {{"mpris:trackid", text("/noplaylist")}}), PlaybackStatus::playing, true},
        {"stopped", player("Stopped", {{"xesam:title", text("T")}}), PlaybackStatus::stopped, true},
        {"a status of another type", BusDict{{"PlaybackStatus", integer(1)}}, PlaybackStatus::stopped, true},
        {"no metadata", BusDict{{"PlaybackStatus", text("Paused")}}, PlaybackStatus::paused, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PlayerProperties::status(c.properties), c.status);
        EXPECT_EQ(PlayerProperties::playsNothing(c.properties), c.nothing);
    }
}

TEST(PlayerProperties, ArtworkPathOnlyForLocalFiles) {
    struct Case {
        std::string url;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"file:///music/cover.jpg", "/music/cover.jpg"},
        {"file://localhost/music/Folder.jpg", "/music/Folder.jpg"},
        {"file:///music/My%20Album/cover%2Ejpg", "/music/My Album/cover.jpg"},
        {"file:///music/bad%zzname", "/music/bad%zzname"},
        {"file:///music/trailing%2", "/music/trailing%2"},
        {"file:///music/nul%00.jpg", std::nullopt},
        {"https://example.invalid/cover.jpg", std::nullopt},
        {"file://otherhost/cover.jpg", std::nullopt},
        {"file://", std::nullopt},
        {"cover.jpg", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(PlayerProperties::artworkPath(player("Playing", {{"mpris:artUrl", text(c.url)}})), c.path);
    }
    // An artUrl that is not text gives no path either.
    EXPECT_EQ(PlayerProperties::artworkPath(player("Playing", {{"mpris:artUrl", integer(3)}})), std::nullopt);
}

TEST(PlayerNames, PlayersAndTheirIdentifiers) {
    // A bus name qualifies only with the exact MediaPlayer2 prefix and a non-empty rest, and
    // playerctld is excluded.
    EXPECT_TRUE(isPlayerBusName("org.mpris.MediaPlayer2.mpv"));
    EXPECT_TRUE(isPlayerBusName("org.mpris.MediaPlayer2.mpv.instance123"));
    EXPECT_FALSE(isPlayerBusName("org.mpris.MediaPlayer2.playerctld"));
    EXPECT_FALSE(isPlayerBusName("org.mpris.MediaPlayer2."));
    EXPECT_FALSE(isPlayerBusName("org.mpris.MediaPlayer3.mpv"));

    struct Case {
        const char* busName;
        std::optional<std::string> desktopEntry;
        const char* bundleId;
    };
    // A non-empty desktop entry wins. Otherwise the name after the prefix is used, with a
    // ".instance" suffix removed only when digits follow it: "vlc.instance" and "instance12x" are
    // kept whole. An empty desktop entry falls back to the bus name.
    const Case cases[] = {
        {"org.mpris.MediaPlayer2.mpv", "mpv", "mpv"},
        {"org.mpris.MediaPlayer2.mpv.instance4242", std::nullopt, "mpv"},
        {"org.mpris.MediaPlayer2.vlc.instance", std::nullopt, "vlc.instance"},
        {"org.mpris.MediaPlayer2.chromium.instance12x", std::nullopt, "chromium.instance12x"},
        {"org.mpris.MediaPlayer2.spotify", "", "spotify"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.busName);
        EXPECT_EQ(playerBundleId(c.busName, c.desktopEntry), c.bundleId);
    }
}

// A player listing thousands of long names joins a bounded text: whole names,
// at most kMaxArtistNames of them, stopping once kMaxArtistBytes are held.
TEST(PlayerProperties, JoinsABoundedArtistList) {
    struct Case {
        const char* name;
        std::size_t names, nameBytes;
        std::size_t expectedNames;
    };
    // Names of 1,000 bytes stop at 5 because the byte bound is reached first. One-byte names stop
    // at the name bound instead.
    const Case cases[] = {
        {"10,000 names of 1,000 bytes", 10'000, 1'000, 5},
        {"10,000 one-byte names", 10'000, 1, PlayerProperties::kMaxArtistNames},
        {"a few short names, all kept", 3, 5, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto info = PlayerProperties::info(
            player("Playing",
                   {{"xesam:artist", texts(std::vector<std::string>(c.names, std::string(c.nameBytes, 'n')))}}),
            kReadAt, nullptr);
        const auto* joined = std::get_if<std::string>(&info.at(std::string(info::kArtist)));
        ASSERT_TRUE(joined);
        // Counts names by counting ", " separators, starting from one name.
        std::size_t names = 1;
        for (std::size_t at = joined->find(", "); at != std::string::npos; at = joined->find(", ", at + 2)) ++names;
        EXPECT_EQ(names, c.expectedNames);
        // Whole names plus two bytes per separator: three 5-byte names give 3·5 + 2·2 = 19 bytes.
        EXPECT_EQ(joined->size(), c.expectedNames * c.nameBytes + (c.expectedNames - 1) * 2);
    }
}
