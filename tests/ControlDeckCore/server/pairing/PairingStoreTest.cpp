/*
 * Exercises PairingStore as it takes a device from a six-digit pairing code, through a request
 * that is approved, denied or auto-approved, to a paired device whose one-time token buys
 * thirty-day sessions checked by authenticate. The fixture hands the store two clock functions it
 * moves by hand. Expiry is measured on the monotonic ticks, while shown expiry dates, createdAt
 * and lastSeen come from the wall clock, so WallStep cases step one clock without the other.
 * Failures are DeckError values compared whole through expectError, and devices and sessions keep
 * only the SHA-256 hash of the token handed out.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "ControlDeckCore/shared/DeckError.h"
#include "ControlDeckCore/server/pairing/PairingStore.h"
#include "ControlDeckCore/server/pairing/Token.h"

using namespace veltrane::deck;
using std::chrono::seconds;

namespace {

// Dereferenced without a check, so the literal must parse; dates later in the file such as
// "2025-01-31T12:00:30Z" are this instant plus 30 s.
const Date kStart = *iso8601::parse("2025-01-31T12:00:00Z");
// Upper-case hex only, in 8-4-4-4-12 groups; request, device and session ids are matched against
// it.
const std::regex kUUID("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

// A second of life, then a step of the wall clock alone (NTP, resume, a
// board without a battery-backed clock), then time passing on both clocks.
struct WallStep {
    const char* what;
    // Applied to the wall clock alone, after the first second; later then moves both clocks.
    seconds step;
    seconds later;
    bool holds;  // whether what was issued at the start is still accepted
};

// A store on clocks the test moves by hand: `now` is the wall clock, which
// may step on its own; `ticks` the monotonic one.
struct Fixture {
    // now starts at kStart and ticks at the monotonic zero, so ticks always equals the time passed
    // since the fixture was made.
    Date now = kStart;
    SteadyTime ticks{};
    PairingStore store;
    explicit Fixture(bool autoApprove = false)
        : store("SERVER", autoApprove, [this] { return now; }, [this] { return ticks; }) {}

    // Time passing: both clocks move.
    void pass(seconds span) {
        now += span;
        ticks += span;
    }
    void live(const WallStep& c) {
        pass(seconds(1));
        // Traced for "an hour back, then the five minutes run out": ticks reach 1 s + 299 s = 300
        // s, the expiry point, while the wall clock still reads almost an hour before the shown
        // expiry.
        now += c.step;
        pass(c.later);
    }

    // A paired device (approved request, token collected) and its plain token.
    PairingStore::IssuedDevice pair(const std::string& name = "Tab") {
        // Each call begins a fresh pairing, since approval clears the code. The dereferences hold
        // because an approved request carries a device id, and its token until taken.
        auto offer = store.beginPairing();
        auto request = store.requestPairing(offer.code, name, "tablet");
        auto approved = store.approve(request.id);
        return {*approved.deviceId, *store.takeDeviceToken(request.id)};
    }
};

// Runs `action`, expecting it to throw exactly `expected`.
void expectError(const std::function<void()>& action, const DeckError& expected, const std::string& what) {
    // Only DeckError is caught, so any other exception ends the test with an error. The comparison
    // covers the whole error, not just its code.
    try {
        action();
        ADD_FAILURE() << what << ": no error, expected " << expected.code();
    } catch (const DeckError& e) {
        EXPECT_EQ(e, expected) << what << ": got " << e.code() << " " << e.message();
    }
}

void expectCodeExpired(PairingStore& store, const std::string& code, const std::string& what) {
    // The code-expired message answers an expired code and also the case where no code was ever
    // offered.
    expectError([&] { store.requestPairing(code, "Tab", "tablet"); },
                DeckError::invalidState(PairingStore::kCodeExpiredMessage), what);
}

std::string lastDigitChanged(std::string code) {
    // Adds one to the last digit modulo 10, so '9' becomes '0' and the result always differs in
    // one digit; the code's last character must be a digit.
    code.back() = static_cast<char>('0' + (code.back() - '0' + 1) % 10);
    return code;
}

// Each ASCII digit as the same digit of another script (3-byte UTF-8 forms).
std::string inScript(const std::string& code, char32_t zero) {
    std::string out;
    for (char c : code) {
        // Traced with zero U+FF10: '5' becomes U+FF15, written as 0xEF 0xBC 0x95.
        char32_t cp = zero + static_cast<char32_t>(c - '0');
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

}  // namespace

TEST(PairingStore, BeginPairingOffersACodeForFiveMinutesAndDropsRequests) {
    Fixture f;
    auto first = f.store.beginPairing();
    f.store.requestPairing(first.code, "Tab", "tablet");
    ASSERT_EQ(f.store.requests().size(), 1u);

    // The second offer replaces the first code, and the request made under that code is dropped
    // with it.
    auto offer = f.store.beginPairing();
    EXPECT_EQ(offer.code.size(), 6u);
    EXPECT_EQ(offer.expires, kStart + seconds(300));
    EXPECT_EQ(f.store.pairingCode(), offer.code);
    EXPECT_EQ(f.store.pairingExpires(), offer.expires);
    EXPECT_TRUE(f.store.requests().empty());
}

TEST(PairingStore, RequestPairingChecksExpiryBeforeTheDigits) {
    using Transform = std::function<std::string(const std::string&)>;
    const Transform same = [](const std::string& c) { return c; };
    const std::string expired = PairingStore::kCodeExpiredMessage;
    const std::string incorrect = PairingStore::kCodeIncorrectMessage;
    struct Case {
        const char* what;
        int after;  // seconds after the code was offered
        // Applied to the offered code to build what the client sends.
        Transform sent;
        std::string error;  // empty: accepted
    } cases[] = {
        {"the code itself", 0, same, ""},
        {"just before expiry", 299, same, ""},
        {"at expiry", 300, same, expired},
        {"wrong code after expiry says expired", 301, lastDigitChanged, expired},
        {"wrong last digit", 10, lastDigitChanged, incorrect},
        {"spaces and a dash between digits",
         0, [](const std::string& c) { return " " + c.substr(0, 3) + " - " + c.substr(3) + " "; }, ""},
        {"letters around the digits", 0, [](const std::string& c) { return "code:" + c + "!"; }, ""},
        {"nothing sent", 0, [](const std::string&) { return std::string(); }, incorrect},
        {"one digit short", 0, [](const std::string& c) { return c.substr(1); }, incorrect},
        {"an extra digit", 0, [](const std::string& c) { return c + "0"; }, incorrect},
        {"Arabic-Indic digits are numbers but not the code",
         0, [](const std::string& c) { return inScript(c, U'\u0660'); }, incorrect},
        {"full-width digits", 0, [](const std::string& c) { return inScript(c, U'\uFF10'); }, incorrect},
        {"a trailing fraction is a number", 0, [](const std::string& c) { return c + "\u00BD"; }, incorrect},
        {"a digit with a combining mark", 0, [](const std::string& c) { return c + "\u0301"; }, incorrect},
    };
    // Accepted at 299 s, expired at 300 s, so the window is 0 to 299 s. After expiry even a wrong
    // code reports expired, so expiry is checked first. Spaces, dashes and letters around or
    // between the digits are ignored. Digits of other scripts, a fraction sign or a combining mark
    // after the code make it incorrect.
    for (const auto& c : cases) {
        Fixture f;
        auto offer = f.store.beginPairing();
        f.pass(seconds(c.after));
        const std::string sent = c.sent(offer.code);
        if (c.error.empty()) {
            auto request = f.store.requestPairing(sent, "Tab", "tablet");
            EXPECT_EQ(request.code, offer.code) << c.what;
            EXPECT_EQ(request.status, "pending") << c.what;
        } else {
            expectError([&] { f.store.requestPairing(sent, "Tab", "tablet"); }, DeckError::invalidState(c.error),
                        c.what);
            EXPECT_TRUE(f.store.requests().empty()) << c.what << ": a refused request is not stored";
        }
    }
}

TEST(PairingStore, ACodeLastsFiveMinutesWhateverTheWallClockDoes) {
    using std::chrono::hours;
    // Traced for "an hour ahead, just inside": ticks reach 1 s + 298 s = 299 s, still valid; the
    // wall clock's extra hour does not count.
    const WallStep cases[] = {
        {"an hour ahead", hours(1), seconds(0), true},
        {"an hour back", -hours(1), seconds(0), true},
        {"years ahead, as a board without a clock at boot", hours(24 * 365 * 3), seconds(0), true},
        {"an hour back, then the five minutes run out", -hours(1), seconds(299), false},
        {"an hour ahead, just inside the five minutes", hours(1), seconds(298), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        auto offer = f.store.beginPairing();
        // The expiry a client is shown stays kStart + 300 s, a wall-clock date fixed when the code
        // is offered.
        EXPECT_EQ(offer.expires, kStart + seconds(300)) << "the shown expiry stays a date";
        f.live(c);
        if (c.holds)
            EXPECT_NO_THROW(f.store.requestPairing(offer.code, "Tab", "tablet"));
        else
            expectCodeExpired(f.store, offer.code, c.what);
    }
}

TEST(PairingStore, RequestWithoutAnOfferedCodeIsExpired) {
    Fixture f;
    // With no code ever offered, any code is answered as expired rather than incorrect.
    expectCodeExpired(f.store, "000000", "no code offered");
}

TEST(PairingStore, NewRequestRecordsTheDeviceWithDefaultsForEmptyValues) {
    struct Case {
        // An empty name becomes "Tablet" and an empty kind "unknown", while a single space is kept
        // as is.
        std::string name, kind, storedName, storedKind;
    } cases[] = {
        {"Anna's tablet", "tablet", "Anna's tablet", "tablet"},
        {"", "", "Tablet", "unknown"},
        {" ", " ", " ", " "},  // emptiness only, no trimming
    };
    for (const auto& c : cases) {
        Fixture f;
        auto offer = f.store.beginPairing();
        auto request = f.store.requestPairing(offer.code, c.name, c.kind);
        EXPECT_TRUE(std::regex_match(request.id, kUUID)) << request.id;
        EXPECT_EQ(request.deviceName, c.storedName);
        EXPECT_EQ(request.name(), c.storedName);
        EXPECT_EQ(request.deviceKind, c.storedKind);
        EXPECT_EQ(request.kind(), c.storedKind);
        EXPECT_EQ(request.createdAt, kStart);
        EXPECT_FALSE(request.deviceId);
        EXPECT_FALSE(request.deviceToken);
        // The returned request equals the one stored under its id, with no device or token yet.
        EXPECT_EQ(f.store.requests().at(request.id), request);
        EXPECT_TRUE(f.store.devices().empty());
        EXPECT_EQ(f.store.pairingCode(), offer.code) << "a pending request keeps the code";
    }
}

// Repeating the code while a request is pending returns that request unchanged, even five seconds
// later with another name and kind. Once it is denied, the same code opens a new request that
// takes the new details.
TEST(PairingStore, RepeatWhilePendingReturnsTheSameRequest) {
    Fixture f;
    auto offer = f.store.beginPairing();
    auto first = f.store.requestPairing(offer.code, "First", "tablet");
    f.now += seconds(5);
    auto again = f.store.requestPairing(offer.code, "Other name", "phone");
    EXPECT_EQ(again, first) << "same id, name and kind not updated";
    EXPECT_EQ(f.store.requests().size(), 1u);

    f.store.deny(first.id);
    auto fresh = f.store.requestPairing(offer.code, "Other name", "phone");
    EXPECT_NE(fresh.id, first.id) << "after a denial the code gives a new request";
    EXPECT_EQ(fresh.deviceName, "Other name");
}

// Requested at kStart and approved 20 s later, the device takes the approval time as both
// createdAt and lastSeen. The code and its expiry are cleared, so the code then answers expired.
TEST(PairingStore, ApproveIssuesADeviceAndClearsTheCode) {
    Fixture f;
    auto offer = f.store.beginPairing();
    auto request = f.store.requestPairing(offer.code, "Tab", "tablet");
    f.now += seconds(20);
    auto approved = f.store.approve(request.id);

    EXPECT_EQ(approved.status, "approved");
    ASSERT_TRUE(approved.deviceId && approved.deviceToken);
    EXPECT_EQ(approved.deviceToken->size(), 43u);
    EXPECT_EQ(f.store.requests().at(request.id), approved);
    EXPECT_FALSE(f.store.pairingCode());
    EXPECT_FALSE(f.store.pairingExpires());

    const auto& device = f.store.devices().at(*approved.deviceId);
    EXPECT_EQ(device.id, *approved.deviceId);
    EXPECT_TRUE(std::regex_match(device.id, kUUID));
    EXPECT_EQ(device.name, "Tab");
    EXPECT_EQ(device.kind, "tablet");
    EXPECT_EQ(device.tokenHash, Token::sha256(*approved.deviceToken)) << "only the hash is kept";
    EXPECT_EQ(device.createdAt, kStart + seconds(20));
    EXPECT_EQ(device.lastSeen, kStart + seconds(20));
    EXPECT_FALSE(device.revoked);

    expectCodeExpired(f.store, offer.code, "code used up by the approval");
}

// approve on a denied request returns it unchanged and creates no device, and a second approval
// returns the same request with still one device. Denying after approval marks the request denied
// and drops the uncollected token, but keeps the device id and the paired device. Unknown ids give
// notFound for both calls.
TEST(PairingStore, ApproveAndDenyOnRequestsThatAreNotPending) {
    Fixture f;
    auto offer = f.store.beginPairing();
    auto request = f.store.requestPairing(offer.code, "Tab", "tablet");
    f.store.deny(request.id);
    auto denied = f.store.requests().at(request.id);
    EXPECT_EQ(denied.status, "denied");
    EXPECT_EQ(f.store.pairingCode(), offer.code) << "a denial keeps the code valid";
    EXPECT_EQ(f.store.approve(request.id), denied) << "approve returns a denied request unchanged";
    EXPECT_TRUE(f.store.devices().empty());

    auto second = f.store.requestPairing(offer.code, "Tab", "tablet");
    auto approved = f.store.approve(second.id);
    EXPECT_EQ(f.store.approve(second.id), approved) << "a second approval changes nothing";
    EXPECT_EQ(f.store.devices().size(), 1u);

    f.store.deny(second.id);
    const auto& after = f.store.requests().at(second.id);
    EXPECT_EQ(after.status, "denied");
    EXPECT_EQ(after.deviceId, approved.deviceId) << "the device id stays";
    EXPECT_FALSE(after.deviceToken) << "the uncollected token is dropped";
    EXPECT_EQ(f.store.devices().count(*approved.deviceId), 1u) << "the device stays paired";

    expectError([&] { f.store.approve("nope"); }, DeckError::notFound(), "approve unknown");
    expectError([&] { f.store.deny("nope"); }, DeckError::notFound(), "deny unknown");
}

// With autoApprove the same requestPairing call returns an approved request, stores the device and
// uses up the code.
TEST(PairingStore, AutoApproveAnswersApprovedAtOnce) {
    Fixture f(true);
    auto offer = f.store.beginPairing();
    auto request = f.store.requestPairing(offer.code, "Tab", "tablet");
    EXPECT_EQ(request.status, "approved");
    ASSERT_TRUE(request.deviceId && request.deviceToken);
    EXPECT_EQ(f.store.devices().at(*request.deviceId).tokenHash, Token::sha256(*request.deviceToken));
    EXPECT_FALSE(f.store.pairingCode());
    expectCodeExpired(f.store, offer.code, "code used up by auto-approval");
}

// The plain token comes out once: afterwards both takeDeviceToken and the stored request hold
// none. An unknown id gives an empty result, not an error.
TEST(PairingStore, DeviceTokenIsHandedOutExactlyOnce) {
    Fixture f;
    auto offer = f.store.beginPairing();
    auto pending = f.store.requestPairing(offer.code, "Tab", "tablet");
    EXPECT_FALSE(f.store.takeDeviceToken(pending.id)) << "no token before approval";
    auto approved = f.store.approve(pending.id);

    EXPECT_EQ(f.store.takeDeviceToken(pending.id), approved.deviceToken);
    EXPECT_FALSE(f.store.takeDeviceToken(pending.id));
    EXPECT_FALSE(f.store.requests().at(pending.id).deviceToken);
    EXPECT_FALSE(f.store.takeDeviceToken("unknown"));
}

// Revocation is checked before the token, so a revoked device answers revoked even with a wrong
// token. An unknown device or a wrong, foreign or empty token answers unauthorized, and no failed
// attempt stores a session.
TEST(PairingStore, CreateSessionChecksDeviceRevocationAndToken) {
    Fixture f;
    auto good = f.pair("Good");
    auto gone = f.pair("Gone");
    f.store.revoke(gone.id);
    struct Case {
        const char* what;
        std::string deviceId, token;
        DeckError error;
    } cases[] = {
        {"unknown device", "NOPE", good.token, DeckError::unauthorized()},
        {"wrong token", good.id, good.token + "x", DeckError::unauthorized()},
        {"another device's token", good.id, gone.token, DeckError::unauthorized()},
        {"empty token", good.id, "", DeckError::unauthorized()},
        {"revoked device with its token", gone.id, gone.token, DeckError::revoked()},
        {"revoked device with a wrong token", gone.id, "wrong", DeckError::revoked()},
    };
    for (const auto& c : cases) {
        expectError([&] { f.store.createSession(c.deviceId, c.token); }, c.error, c.what);
        EXPECT_TRUE(f.store.sessions().empty()) << c.what;
    }
}

// 2,592,000 s is thirty days of 86,400 s, counted from the session's creation 60 s after kStart.
TEST(PairingStore, SessionsLastThirtyDays) {
    Fixture f;
    auto device = f.pair();
    f.now += seconds(60);
    auto session = f.store.createSession(device.id, device.token);
    EXPECT_EQ(session.session.size(), 43u);
    EXPECT_EQ(session.expiresAt, kStart + seconds(60) + seconds(2'592'000));
    EXPECT_EQ(f.store.devices().at(device.id).lastSeen, f.now);
    ASSERT_EQ(f.store.sessions().size(), 1u);
    const Session stored = f.store.sessions().begin()->second;
    EXPECT_EQ(stored.tokenHash, Token::sha256(session.session)) << "only the hash is kept";
    EXPECT_EQ(stored.deviceId, device.id);
    EXPECT_EQ(stored.createdAt, f.now);

    struct Case {
        const char* what;
        Date at;
        bool valid;
    } cases[] = {
        {"a day later", f.now + seconds(86'400), true},
        {"at the expiry instant", session.expiresAt, true},
        {"a second after expiry", session.expiresAt + seconds(1), false},
    };
    // The cases share f and run in order, each moving both clocks from the current now to its at:
    // one day on, then the expiry instant, which still authenticates, then one second more, which
    // fails and removes the session so a retry finds it unknown. Each success sets lastSeen to
    // that moment.
    for (const auto& c : cases) {
        f.pass(std::chrono::duration_cast<seconds>(c.at - f.now));
        if (c.valid) {
            auto auth = f.store.authenticate(session.session);
            // The context holds the device id, the stored session's id and the device's name,
            // "Tab" from pair's default.
            EXPECT_EQ(auth, (AuthContext{device.id, stored.id, "Tab"})) << c.what;
            EXPECT_EQ(f.store.devices().at(device.id).lastSeen, c.at) << c.what;
        } else {
            expectError([&] { f.store.authenticate(session.session); }, DeckError::unauthorized(), c.what);
            EXPECT_TRUE(f.store.sessions().empty()) << "the expired session is removed";
            expectError([&] { f.store.authenticate(session.session); }, DeckError::unauthorized(), "then unknown");
        }
    }
}

TEST(PairingStore, ASessionLastsThirtyDaysWhateverTheWallClockDoes) {
    using std::chrono::hours;
    constexpr seconds kThirtyDays{2'592'000};
    // Traced: "an hour ahead, at the last second" gives 1 s + 30 d − 1 s = exactly 30 d on ticks,
    // still valid, while "an hour back, then thirty days" gives 30 d + 1 s and fails. Forty days
    // ahead alone passes the shown date on the wall clock, yet ticks show one second.
    const WallStep cases[] = {
        {"an hour ahead", hours(1), seconds(0), true},
        {"an hour back", -hours(1), seconds(0), true},
        {"forty days ahead", hours(24 * 40), seconds(0), true},
        {"an hour ahead, at the thirty days' last second", hours(1), kThirtyDays - seconds(1), true},
        {"an hour back, then the thirty days run out", -hours(1), kThirtyDays, false},
        {"forty days ahead, then the thirty days run out", hours(24 * 40), kThirtyDays, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        auto device = f.pair();
        auto session = f.store.createSession(device.id, device.token);
        // expiresAt is a wall-clock date computed at creation and does not follow the later step.
        EXPECT_EQ(session.expiresAt, kStart + kThirtyDays) << "the tablet is told a date";
        f.live(c);
        if (c.holds) {
            std::optional<AuthContext> auth;
            EXPECT_NO_THROW(auth = f.store.authenticate(session.session));
            EXPECT_EQ(auth ? auth->deviceId : "", device.id);
            EXPECT_EQ(f.store.devices().at(device.id).lastSeen, f.now) << "last seen stays a wall-clock date";
        } else {
            expectError([&] { f.store.authenticate(session.session); }, DeckError::unauthorized(), c.what);
            EXPECT_TRUE(f.store.sessions().empty()) << "the expired session is removed";
        }
    }
}

// Traced: kept and B's first session are made at tick 0. A 40-day wall-clock jump purges nothing
// when B's session is created. The wall clock then goes back 80 days while ticks advance 2,592,001
// s, one past thirty days, so creating fresh purges both.
TEST(PairingStore, ANewSessionPurgesByTheMonotonicClockOnly) {
    // A stepped wall clock must not purge a live session nor keep a dead one.
    Fixture f;
    auto a = f.pair("A");
    auto b = f.pair("B");
    auto kept = f.store.createSession(a.id, a.token);
    f.now += std::chrono::hours(24 * 40);
    f.store.createSession(b.id, b.token);
    EXPECT_EQ(f.store.authenticate(kept.session).deviceId, a.id) << "forty days ahead on the wall clock only";

    f.now -= std::chrono::hours(24 * 80);
    f.pass(seconds(2'592'001));
    auto fresh = f.store.createSession(b.id, b.token);
    EXPECT_EQ(f.store.sessions().size(), 1u) << "thirty days passed: both older sessions are gone";
    EXPECT_EQ(f.store.authenticate(fresh.session).deviceId, b.id);
}

TEST(PairingStore, AuthenticateRefusesMissingAndUnknownBearers) {
    Fixture f;
    auto device = f.pair();
    auto session = f.store.createSession(device.id, device.token);
    // Absent, empty, a session token with an extra character, and the device token, which is not a
    // session.
    const std::optional<std::string> bearers[] = {std::nullopt, std::string(), session.session + "x",
                                                  device.token};
    for (const auto& bearer : bearers)
        expectError([&] { f.store.authenticate(bearer); }, DeckError::unauthorized(), bearer.value_or("(none)"));
    // Failed attempts leave the real session in place.
    EXPECT_EQ(f.store.sessions().size(), 1u);
}

// Traced: old is made at tick 0 and recent at 2,591,990. At 2,592,001 old is one second past
// thirty days and is purged when fresh is created, without ever being presented, while recent is
// only 11 s old.
TEST(PairingStore, CreatingASessionPurgesExpiredOnes) {
    Fixture f;
    auto a = f.pair("A");
    auto b = f.pair("B");
    auto old = f.store.createSession(a.id, a.token);
    f.pass(seconds(2'592'000 - 10));
    auto recent = f.store.createSession(b.id, b.token);
    EXPECT_EQ(f.store.sessions().size(), 2u) << "a session at its last seconds stays";

    f.pass(seconds(11));  // `old` has expired, never presented again
    auto fresh = f.store.createSession(b.id, b.token);
    EXPECT_EQ(f.store.sessions().size(), 2u);
    for (const auto& [id, s] : f.store.sessions()) EXPECT_NE(s.tokenHash, Token::sha256(old.session));
    EXPECT_EQ(f.store.authenticate(recent.session).deviceId, b.id) << "a device may hold several sessions";
    EXPECT_EQ(f.store.authenticate(fresh.session).deviceId, b.id);
}

// Sessions are opened one second apart so their age order is clear. Past SessionTable::kPerDevice
// the oldest are retired first, and another device's session is neither counted nor retired.
TEST(PairingStore, ADeviceKeepsABoundedNumberOfSessionsNewestLast) {
    Fixture f;
    auto tablet = f.pair("Tablet");
    auto other = f.pair("Other");
    const auto kept = f.store.createSession(other.id, other.token);
    std::vector<std::string> opened;
    constexpr std::size_t kExtra = 3;
    for (std::size_t i = 0; i < SessionTable::kPerDevice + kExtra; ++i) {
        f.pass(seconds(1));
        opened.push_back(f.store.createSession(tablet.id, tablet.token).session);
    }

    std::size_t tabletSessions = 0;
    for (const auto& [id, session] : f.store.sessions()) tabletSessions += session.deviceId == tablet.id;
    EXPECT_EQ(tabletSessions, SessionTable::kPerDevice);
    EXPECT_EQ(f.store.sessions().size(), SessionTable::kPerDevice + 1) << "another device's session is not counted";
    for (std::size_t i = 0; i < opened.size(); ++i) {
        SCOPED_TRACE("session " + std::to_string(i));
        if (i < kExtra)
            expectError([&] { f.store.authenticate(opened[i]); }, DeckError::unauthorized(), "retired, oldest first");
        else
            EXPECT_EQ(f.store.authenticate(opened[i]).deviceId, tablet.id);
    }
    EXPECT_EQ(f.store.authenticate(kept.session).deviceId, other.id);

    // The indexes follow removals: after a revoke the device starts afresh.
    f.store.revoke(tablet.id);
    // Only the other device's session remains.
    EXPECT_EQ(f.store.sessions().size(), 1u);
    for (const auto& token : opened)
        expectError([&] { f.store.authenticate(token); }, DeckError::unauthorized(), "revoked and removed");
}

// revoke keeps the device listed with its flag and removes its sessions, so their bearers answer
// unauthorized, not revoked. New sessions are refused as revoked, other devices are untouched, and
// revoking an unknown id is silent.
TEST(PairingStore, RevokedDeviceLosesSessionsAndCannotOpenNewOnes) {
    Fixture f;
    auto device = f.pair();
    auto other = f.pair("Other");
    auto s1 = f.store.createSession(device.id, device.token);
    auto s2 = f.store.createSession(device.id, device.token);
    auto kept = f.store.createSession(other.id, other.token);

    f.store.revoke(device.id);
    EXPECT_TRUE(f.store.devices().at(device.id).revoked) << "a revoked device stays listed";
    for (const auto& s : {s1, s2})
        expectError([&] { f.store.authenticate(s.session); }, DeckError::unauthorized(), "session of revoked device");
    expectError([&] { f.store.createSession(device.id, device.token); }, DeckError::revoked(), "new session");
    EXPECT_EQ(f.store.authenticate(kept.session).deviceId, other.id);

    f.store.revoke("unknown");  // no error
    EXPECT_EQ(f.store.devices().size(), 2u);
}

TEST(PairingStore, SessionOfADeviceMarkedRevokedAnswersRevoked) {
    // A device list reloaded with the device revoked, its session still held.
    Fixture f;
    auto device = f.pair();
    auto session = f.store.createSession(device.id, device.token);
    auto copy = f.store.devices().at(device.id);
    copy.revoked = true;
    // insertDevice under an existing id replaces the stored device. The session survives, and
    // authenticate answers revoked because its device is flagged.
    f.store.insertDevice(copy);
    expectError([&] { f.store.authenticate(session.session); }, DeckError::revoked(), "revoked flag");
}

// Names are stored exactly as given: leading and trailing spaces, non-ASCII text, or empty.
TEST(PairingStore, RenameKeepsTheNameAsGiven) {
    Fixture f;
    auto device = f.pair();
    f.store.rename(device.id, "  Kitchen tablet \u2014 \u53A8\u623F ");
    EXPECT_EQ(f.store.devices().at(device.id).name, "  Kitchen tablet \u2014 \u53A8\u623F ");
    f.store.rename(device.id, "");
    EXPECT_EQ(f.store.devices().at(device.id).name, "");
    expectError([&] { f.store.rename("nope", "x"); }, DeckError::notFound(), "rename unknown");
}

// forgetAll also clears the offered code, so the old code answers expired rather than incorrect.
TEST(PairingStore, ForgetAllDropsEverythingAndTheCode) {
    Fixture f;
    auto device = f.pair();
    auto session = f.store.createSession(device.id, device.token);
    auto offer = f.store.beginPairing();
    f.store.requestPairing(offer.code, "Tab", "tablet");

    f.store.forgetAll();
    EXPECT_TRUE(f.store.devices().empty());
    EXPECT_TRUE(f.store.sessions().empty());
    EXPECT_TRUE(f.store.requests().empty());
    EXPECT_FALSE(f.store.pairingCode());
    expectError([&] { f.store.authenticate(session.session); }, DeckError::unauthorized(), "old session");
    expectCodeExpired(f.store, offer.code, "old code");
}

// Traced: older is paired at 0 s, newer at 10 s and revoked at 20 s, then older's session at 30 s
// sets its lastSeen to 30 s. Ordered by lastSeen, newest first, the list is older (30), revoked
// (20), newer (10). The connected ids are passed in, and a revoked id among them still shows
// false.
TEST(PairingStore, PublicDevicesNewestFirstWithConnectionFlags) {
    Fixture f;
    auto older = f.pair("Older");
    f.now += seconds(10);
    auto newer = f.pair("Newer");
    f.now += seconds(10);
    auto revoked = f.pair("Revoked");
    f.store.revoke(revoked.id);
    f.now += seconds(10);
    f.store.createSession(older.id, older.token);  // seen last: first in the list

    auto list = f.store.publicDevices({older.id, revoked.id});
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], Json({{"id", older.id},
                             {"name", "Older"},
                             {"kind", "tablet"},
                             {"revoked", false},
                             {"connected", true},
                             {"lastSeen", "2025-01-31T12:00:30Z"},
                             {"createdAt", "2025-01-31T12:00:00Z"}}));
    EXPECT_EQ(list[1]["id"], revoked.id);
    EXPECT_EQ(list[1]["revoked"], true);
    EXPECT_EQ(list[1]["connected"], false) << "a revoked device is never shown connected";
    EXPECT_EQ(list[2]["id"], newer.id);
    EXPECT_EQ(list[2]["connected"], false);
    // An empty connected set still lists every device.
    EXPECT_EQ(f.store.publicDevices({}).size(), 3u);
}

TEST(PairingStore, InsertedDevicesAreStoredUnderTheirOwnIds) {
    Fixture f;
    // Fields in order: id, name, kind, tokenHash, createdAt, lastSeen, revoked, then a flag left
    // false. Storing the hash of "t" lets createSession accept the plain "t", and the expiry
    // counts from the wall clock at kStart.
    PairedDevice device{"ABC", "Loaded", "tablet", Token::sha256("t"), kStart, kStart, false, false};
    f.store.insertDevice(device);
    EXPECT_EQ(f.store.devices().at("ABC"), device);
    EXPECT_EQ(f.store.allDevices(), std::vector<PairedDevice>{device});
    EXPECT_EQ(f.store.createSession("ABC", "t").expiresAt, kStart + seconds(2'592'000));
}
