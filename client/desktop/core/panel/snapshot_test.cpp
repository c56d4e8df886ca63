/*
 * Checks the authorisation snapshot from expiry parsing through to the connect gate, mostly with
 * tables of small edits to a known-good fixture. Small builders return the build, session, account
 * and nodes by value, so each row starts from fresh copies and no state passes between tests.
 * `created` runs these through `CreateSnapshot`, and its result feeds the tightening and gate
 * tests. Almost every time is written relative to `kSyncAt` and `kExpiry`, one hour apart, so a
 * change to the sample account's expiry shifts expectations throughout. Rows named "X beats Y"
 * make both reasons true at once to pin the order in which they are judged.
 */
#include "client/desktop/core/panel/snapshot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "client/base/json_codec.h"
#include "client/base/sha256.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/common/validation.h"
#include "client/desktop/core/model/testing/sample_records.h"

namespace kestrove::desktop {
namespace {

// The two ends of the range double as answers of `expiryMillis`: the largest for no expiry, the
// smallest for an unreadable one. As inputs they expose arithmetic that would overflow.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// 2027-01-01T00:00:00Z, the fixture account's expiry.
constexpr std::int64_t kExpiry = 1798761600000;
// The sync time of the fixture snapshot: one hour before the expiry.
constexpr std::int64_t kSyncAt = kExpiry - 3600000;

// Both have the length of a SHA-256 digest in hex. The content hash test expects the first as the
// sample node's id and the second as its connection fingerprint, so they must match the sample
// record.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

// Sets the three members the gate compares with the snapshot. Because `created` uses the same
// build, a snapshot matches it until a test changes one side.
BuildConfig testBuild() {
  BuildConfig b;
  b.productId = "kestrove-network";
  b.environment = "production";
  b.adapterId = "v2board-explicit-v1";
  return b;
}

Session testSession() { return testing::sampleSession(); }

// Servable at any time before `kExpiry`: its expiry is finite, service is allowed and no judgement
// restricts it. Tests that expect a single reason depend on this starting point.
Account account() { return testing::sampleAccount(); }

// Changes the kind and removes the text together, so the maximum age alone sets the deadline of a
// snapshot made from this account.
Account unlimited() {
  Account a = account();
  a.expiryKind = "unlimited";
  a.expiresAt.reset();
  return a;
}

// With markup characters in its name, an empty short id and UDP, for the content hash.
ProxyNode node() {
  ProxyNode n = testing::sampleNode();
  n.name = "Tokyo <1> & co";
  n.shortId = "";
  n.udp = true;
  n.source = "sub";
  return n;
}

// Passing `{}` gives an empty node list, not the default one, because the braces initialise the
// vector parameter.
ParsedNodes parsed(std::vector<ProxyNode> nodes = {node()}) {
  ParsedNodes p;
  p.nodes = std::move(nodes);
  return p;
}

// With the default arguments the age would allow 7200 s, but the account expires after 3600 s, so
// the deadline is `kExpiry`. A failed creation is recorded without stopping the test, and an empty
// snapshot is returned, so later checks in the same test may fail as well.
Snapshot created(const Account& a = account(), std::int64_t now = kSyncAt,
                 std::int64_t maxAge = 7200) {
  auto s = CreateSnapshot(testBuild(), testSession(), a, parsed(), now, maxAge, 7);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? *s : Snapshot{};
}

// Turns the answer into text so that a failed comparison prints a code name, and so that an open
// gate reads differently from every code.
std::string codeText(std::optional<ErrorCode> code) {
  return code ? std::string(codeName(*code)) : std::string("open");
}

// An unexpected success is recorded as a failure here, before the code is compared by the caller.
ErrorCode codeOfCreate(const Result<Snapshot>& result) {
  EXPECT_FALSE(result.ok());
  return CodeOf(result);
}

// ---- expiryMillis ---------------------------------------------------------------------------

TEST(ExpiryMillis, ReadsRFC3339AndDropsSubMillisecondFractions) {
  // The texts are views of string literals, which live for the whole program, so the table can be
  // constexpr.
  struct Case {
    std::optional<std::string_view> text;
    std::int64_t millis;
  };
  // A fraction is cut, never rounded: .0009 s is 0.9 ms and gives 0. Before the epoch that still
  // means towards the past: 23:59:59 is -1000, its .9999 adds 999, and the result is -1. Year 0
  // counts as a leap year, so noon on its 29 February lies 59.5 days, or 5140800000 ms, after its
  // first instant. The refused rows each break one detail, such as a lower-case z, a missing colon
  // in the offset or a trailing newline.
  constexpr Case kCases[] = {
      {std::nullopt, kInt64Max},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2027-01-01T00:00:00Z", kExpiry},
      // Offsets move the instant the other way: both are 2023-12-31T23:30:00Z.
      {"2024-01-01T00:30:00+01:00", 1704065400000},
      {"2023-12-31T18:00:00-05:30", 1704065400000},
      {"2026-12-16T08:00:00+08:00", 1797379200000},
      {"1970-01-01T00:00:00.5Z", 500},
      {"1970-01-01T00:00:00.05Z", 50},
      {"1970-01-01T00:00:00.123Z", 123},
      {"1970-01-01T00:00:00.123999999Z", 123},
      {"1970-01-01T00:00:00.0009Z", 0},
      // Before the epoch the fraction still counts forwards from the whole second.
      {"1969-12-31T23:59:59.9999Z", -1},
      {"1969-12-31T23:59:59Z", -1000},
      {"0000-01-01T00:00:00Z", -62167219200000},
      {"0000-02-29T12:00:00Z", -62162078400000},
      {"9999-12-31T23:59:59.999Z", 253402300799999},
      // Unreadable texts count as expired long ago.
      {"", kInt64Min},
      {"2023-02-29T00:00:00Z", kInt64Min},
      {"2024-01-01T24:00:00Z", kInt64Min},
      {"2024-01-01T23:59:60Z", kInt64Min},
      {"2024-01-01T00:00:00z", kInt64Min},
      {"2024-01-01 00:00:00Z", kInt64Min},
      {"2024-01-01T00:00:00", kInt64Min},
      {"2024-01-01T00:00:00.Z", kInt64Min},
      {"2024-01-01T00:00:00+0800", kInt64Min},
      {"2024-01-01", kInt64Min},
      {"2024-01-01T00:00:00Z\n", kInt64Min},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text ? std::string(*c.text) : std::string("none"));
    EXPECT_EQ(expiryMillis(c.text), c.millis);
  }
}

// Every date-time of a spread over the whole four-digit year range agrees with the C library's
// calendar (timegm), offsets and fractions included.
TEST(ExpiryMillis, AgreesWithTheCLibraryCalendar) {
  // The seed is fixed, so repeated runs of the same build test the same dates and a failure can be
  // reproduced.
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  auto next = [&state](std::uint64_t bound) {
    // The state is unsigned, so the multiplication wraps modulo 2^64 by definition. A signed type
    // would overflow here.
    state = state * 6364136223846793005u + 1442695040888963407u;
    // The low bits of such a generator repeat quickly, so the top 31 are used. They also fit an
    // int, and the bound must not be zero.
    return static_cast<int>((state >> 33) % bound);
  };
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int i = 0; i < 20000; ++i) {
    const int year = next(10000);
    const int month = 1 + next(12);
    // Centuries are leap years only when divisible by 400: 2000 is one, 1900 is not, and year 0
    // is.
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    // The leap flag adds one to February's bound, so a leap year draws days 1 to 29 and other
    // years 1 to 28. The date is therefore always one the calendar has.
    const int day = 1 + next(static_cast<std::uint64_t>(kDays[month - 1] + (month == 2 && leap)));
    const int hour = next(24), minute = next(60), second = next(60);
    const int fraction = next(1000);
    // About a third of the cases are forced to UTC. The others range from -1439 to 1439 minutes,
    // which keeps the hour part at 23 or below.
    const int offsetMinutes = next(3) == 0 ? 0 : next(24 * 60) * (next(2) == 0 ? 1 : -1);
    char text[128];
    char zone[32] = "Z";
    // The sign is written separately and both parts use the absolute value, since a negative
    // remainder would print a second minus: -330 becomes -05:30. A zero offset keeps the Z.
    if (offsetMinutes != 0) {
      std::snprintf(zone, sizeof zone, "%c%02d:%02d", offsetMinutes > 0 ? '+' : '-',
                    std::abs(offsetMinutes) / 60, std::abs(offsetMinutes) % 60);
    }
    // Three padded digits give the milliseconds and a fourth random digit must be dropped. A
    // fraction of 7 followed by 9 is written .0079 and still counts as 7 ms.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%d%s", year, month, day,
                  hour, minute, second, fraction, next(10), zone);
    // Zeroing the structure first leaves no field indeterminate. `timegm` reads it as UTC, so the
    // machine's time zone does not affect the expected value.
    std::tm tm{};
    // `tm_year` counts from 1900 and `tm_mon` from 0, so year 0 is stored as -1900 and January as
    // 0.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // Local time at a positive offset is ahead of UTC, so the offset is subtracted: +01:00 takes
    // away 60 * 60000 = 3600000 ms. The fraction is added after the whole second, also before the
    // epoch.
    const std::int64_t want = static_cast<std::int64_t>(timegm(&tm)) * 1000 + fraction -
                              std::int64_t{offsetMinutes} * 60000;
    SCOPED_TRACE(text);
    // Stops at the first mismatch, as one wrong calendar rule could otherwise report thousands of
    // failures.
    ASSERT_EQ(expiryMillis(std::string_view(text)), want);
  }
}

// ---- Restriction ----------------------------------------------------------------------------

TEST(Restriction, FirstMatchingRowDecides) {
  struct Case {
    const char* name;
    void (*mutate)(Account&);
    std::int64_t now;
    std::optional<ErrorCode> want;
  };
  // The unreadable expiry is judged at the smallest possible now. It converts to that same value,
  // and an expiry equal to now has passed, so such an account is expired at every time.
  const Case kCases[] = {
      {"servable", [](Account&) {}, kExpiry - 1, std::nullopt},
      {"session invalid beats banned",
       [](Account& a) {
         a.sessionStatus = "invalid";
         a.banned = "yes";
       },
       0, ErrorCode::AUTH_INVALID},
      {"banned beats used-up quota",
       [](Account& a) {
         a.banned = "yes";
         a.trafficExhausted = "yes";
       },
       0, ErrorCode::ACCOUNT_BANNED},
      {"no plan", [](Account& a) { a.hasPlan = "no"; }, 0, ErrorCode::NO_SERVICE},
      {"service refused", [](Account& a) { a.serviceAllowed = "no"; }, 0, ErrorCode::NO_SERVICE},
      {"no service beats expired", [](Account& a) { a.hasPlan = "no"; }, kExpiry,
       ErrorCode::NO_SERVICE},
      {"expiry exactly now", [](Account&) {}, kExpiry, ErrorCode::ACCOUNT_EXPIRED},
      {"expiry one millisecond ahead", [](Account&) {}, kExpiry - 1, std::nullopt},
      {"expired beats used-up quota", [](Account& a) { a.trafficExhausted = "yes"; }, kExpiry,
       ErrorCode::ACCOUNT_EXPIRED},
      {"unreadable finite expiry", [](Account& a) { a.expiresAt = "2023-02-29T00:00:00Z"; },
       kInt64Min, ErrorCode::ACCOUNT_EXPIRED},
      {"unknown expiry never expires",
       [](Account& a) {
         // The expiry kind has to be looked at before the time. A missing text converts to the
         // largest integer, which at this now would count as reached and wrongly give
         // ACCOUNT_EXPIRED.
         a.expiryKind = "unknown";
         a.expiresAt.reset();
       },
       kInt64Max, std::nullopt},
      {"unlimited ignores a stray expiry text", [](Account& a) { a.expiryKind = "unlimited"; },
       kInt64Max, std::nullopt},
      {"quota exactly used up",
       [](Account& a) {
         // The used bytes are raised to the sample quota of 1073741824 to make the record
         // consistent. Other rows show that the exhausted flag alone is enough while the used
         // bytes stay at 0.
         a.usedBytes = "1073741824";
         a.trafficExhausted = "yes";
       },
       0, ErrorCode::QUOTA_EXHAUSTED},
      {"every judgement unknown",
       [](Account& a) {
         // Not knowing is no reason to restrict here, but it is not permission either:
         // `SnapshotGate` still answers NO_SERVICE when `serviceAllowed` is "unknown".
         a.sessionStatus = "unknown";
         a.serviceAllowed = "unknown";
         a.banned = "unknown";
         a.hasPlan = "unknown";
         a.trafficExhausted = "unknown";
         a.expiryKind = "unknown";
         a.expiresAt.reset();
       },
       kInt64Max, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh account for each row keeps one row's edits from reaching the next.
    Account a = account();
    c.mutate(a);
    EXPECT_EQ(codeText(Restriction(c.now, a)), codeText(c.want));
  }
}

// ---- CreateSnapshot -------------------------------------------------------------------------

TEST(CreateSnapshot, FillsEveryMemberAndStoresCleanly) {
  ParsedNodes p = parsed({node(), node()});
  // The ids differ so that a swapped or repeated node would show in the comparison of the lists.
  p.nodes[1].id = kDigestB;
  // Only the number of these entries is expected in the snapshot, here 3.
  p.quarantined = {{2, "bad"}, {5, "bad"}, {6, "bad"}};
  // The flag is carried over as given, even though this list has nodes.
  p.authoritativeEmpty = true;
  // `p` is copied into the by-value parameter, not moved, because its nodes are compared with the
  // result below.
  auto s = CreateSnapshot(testBuild(), testSession(), account(), p, kSyncAt, 1800, 42);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->productId, "kestrove-network");
  EXPECT_EQ(s->environment, "production");
  EXPECT_EQ(s->adapterId, "v2board-explicit-v1");
  EXPECT_EQ(s->accountId, "acc-1");
  EXPECT_EQ(s->sessionGeneration, "gen-1");
  EXPECT_EQ(s->opSeq, 42);
  EXPECT_EQ(s->account, account());
  EXPECT_EQ(s->nodes, p.nodes);
  EXPECT_EQ(s->fullSyncCompletedAt, kSyncAt);
  // 1800 s is 1800000 ms, half the time left before the account expires, so the age decides.
  EXPECT_EQ(s->usableUntil, kSyncAt + 1800000);
  EXPECT_EQ(s->maxAgeAtCommitSec, 1800);
  EXPECT_EQ(s->quarantinedNodeCount, 3);
  EXPECT_TRUE(s->authoritativeEmpty);
  EXPECT_TRUE(matchesDigest(s->contentHash));

  // The stored form reads back to the same record.
  auto text = EncodeJSON(*s);
  ASSERT_TRUE(text.ok());
  Snapshot back;
  ASSERT_TRUE(DecodeStrict(*text, back, text->size()).ok());
  EXPECT_EQ(back, *s);
}

TEST(CreateSnapshot, DeadlineIsTheEarlierOfExpiryAndMaximumAge) {
  struct Case {
    const char* name;
    Account account;
    std::int64_t now;
    std::int64_t maxAge;
    std::int64_t want;
  };
  // The age is in seconds and times are in milliseconds: 7200 s would reach kSyncAt + 7200000,
  // past the expiry at kSyncAt + 3600000, so the expiry wins. An account that has already expired
  // is still accepted, and its deadline then lies before the sync time, here by 5 ms.
  const Case kCases[] = {
      {"no expiry", unlimited(), kSyncAt, 600, kSyncAt + 600000},
      {"unknown expiry",
       [] {
         // An unknown expiry has no text and so sets no limit. Even the longest age, 604800 s, is
         // granted in full.
         Account a = unlimited();
         a.expiryKind = "unknown";
         return a;
       }(),
       kSyncAt, 604800, kSyncAt + 604800000},
      {"expiry before the maximum age", account(), kSyncAt, 7200, kExpiry},
      {"expiry after the maximum age", account(), kSyncAt, 1800, kSyncAt + 1800000},
      {"expiry exactly at the maximum age", account(), kSyncAt, 3600, kExpiry},
      {"already expired", account(), kExpiry + 5, 600, kExpiry},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto s = CreateSnapshot(testBuild(), testSession(), c.account, parsed(), c.now, c.maxAge, 1);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->usableUntil, c.want);
  }
}

TEST(CreateSnapshot, NumbersOutsideTheirRangesAreRefused) {
  struct Case {
    const char* name;
    std::int64_t now;
    std::int64_t maxAge;
    std::int64_t syncNumber;
    bool ok;
  };
  // The latest sync time whose shortest deadline still fits: adding 600 s, or 600000 ms, lands
  // exactly on the largest safe integer.
  constexpr std::int64_t kLatest = kMaxSafeInteger - 600000;
  // The rows at the largest 64-bit integer need range checks ahead of the arithmetic. Turning that
  // age into milliseconds, or adding any age to that now, would overflow a signed integer, which
  // is undefined behaviour.
  constexpr Case kCases[] = {
      {"age 599", kSyncAt, 599, 1, false},
      {"age 600", kSyncAt, 600, 1, true},
      {"age 604800", kSyncAt, 604800, 1, true},
      {"age 604801", kSyncAt, 604801, 1, false},
      {"age far too large", kSyncAt, kInt64Max, 1, false},
      {"age negative", kSyncAt, -600, 1, false},
      {"now -1", -1, 600, 1, false},
      {"now 0", 0, 600, 1, true},
      {"deadline exactly the largest safe integer", kLatest, 600, 1, true},
      {"deadline one beyond", kLatest + 1, 600, 1, false},
      {"now at the largest integer", kInt64Max, 600, 1, false},
      {"sync number -1", kSyncAt, 600, -1, false},
      {"sync number 0", kSyncAt, 600, 0, true},
      {"sync number largest safe integer", kSyncAt, 600, kMaxSafeInteger, true},
      {"sync number one beyond", kSyncAt, 600, kMaxSafeInteger + 1, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The account must have no expiry here. With a finite one the earlier expiry would become the
    // deadline, and the rows about a deadline beyond the safe range would not reach that limit.
    auto s = CreateSnapshot(testBuild(), testSession(), unlimited(), parsed(), c.now, c.maxAge,
                            c.syncNumber);
    if (c.ok) {
      EXPECT_TRUE(s.ok()) << s.error().message();
    } else {
      EXPECT_EQ(codeOfCreate(s), ErrorCode::INVALID_INPUT);
    }
  }
}

TEST(CreateSnapshot, RefusesWhatTheSnapshotRecordCannotHold) {
  struct Case {
    const char* name;
    void (*mutate)(Account&, ParsedNodes&);
  };
  // Each row breaks one rule of a valid pair. Allowed service needs evidence, a finite expiry
  // needs a time, and that time must be a real date: 2027 has no 29 February.
  const Case kCases[] = {
      {"service allowed without evidence",
       [](Account& a, ParsedNodes&) { a.authorizationEvidence.clear(); }},
      {"finite expiry without a time", [](Account& a, ParsedNodes&) { a.expiresAt.reset(); }},
      {"unreadable expiry", [](Account& a, ParsedNodes&) { a.expiresAt = "2027-02-29T00:00:00Z"; }},
      {"5001 nodes", [](Account&, ParsedNodes& p) { p.nodes.assign(5001, node()); }},
      {"a node without a digest id", [](Account&, ParsedNodes& p) { p.nodes[0].id = "abc"; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Account a = account();
    ParsedNodes p = parsed();
    c.mutate(a, p);
    EXPECT_EQ(codeOfCreate(CreateSnapshot(testBuild(), testSession(), a, p, kSyncAt, 600, 1)),
              ErrorCode::INVALID_INPUT);
  }
  // The largest list the record holds is accepted.
  ParsedNodes most = parsed();
  // The nodes are all identical, so this also shows that repeated ids are not a reason to refuse a
  // snapshot.
  most.nodes.assign(kMaxSnapshotNodes, node());
  EXPECT_TRUE(CreateSnapshot(testBuild(), testSession(), account(), most, kSyncAt, 600, 1).ok());
}

// The label covers the account and the nodes in declaration order, unset optional node members
// left out, unset nullable members as null and markup characters as they are. Written by hand.
TEST(CreateSnapshot, ContentHashLabelsAccountAndNodes) {
  // Spelled out instead of encoded, so a change in member order, null handling or escaping fails
  // here and does not silently change the label. An empty short id is set and therefore written as
  // "", while `region` and `resetAt` are unset and appear as null.
  const std::string text =
      R"({"account":{"accountId":"acc-1","email":"user@example.com","planName":"Pro",)"
      R"("sessionStatus":"valid","serviceAllowed":"yes","banned":"no","hasPlan":"yes",)"
      R"("trafficExhausted":"no","expiryKind":"finite","expiresAt":"2027-01-01T00:00:00Z",)"
      R"("quotaKind":"finite","usedBytes":"0","quotaBytes":"1073741824","resetAt":null,)"
      R"("observedAt":"2026-12-16T05:00:00Z","sourceEndpointId":"api-1",)"
      R"("authorizationEvidence":"panel:subscribe"},"nodes":[{"id":")" +
      kDigestA +
      R"(","name":"Tokyo <1> & co","group":"Asia","region":null,"order":0,"protocol":"vless",)"
      R"("host":"node.example.com","port":443,"credential":"uuid","transport":"tcp",)"
      R"("security":"reality","sni":"www.example.com","shortId":"","compatible":true,)"
      R"("incompatibility":null,"tcp":true,"udp":true,"ipv6":"unknown","connectionFingerprint":")" +
      kDigestB + R"(","source":"sub"}]})";
  auto want = sha256Hex(text);
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(created().contentHash, *want);

  // With no nodes the label must cover an empty array, not a missing member or null.
  auto empty = CreateSnapshot(testBuild(), testSession(), account(), parsed({}), kSyncAt, 600, 1);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->nodes.empty());
  // The searched text is 9 characters long, so the cut falls just after its opening bracket. The
  // added characters close the array and the object.
  const std::string emptyText = text.substr(0, text.find(R"("nodes":[)") + 9) + "]}";
  auto wantEmpty = sha256Hex(emptyText);
  ASSERT_TRUE(wantEmpty.ok());
  EXPECT_EQ(empty->contentHash, *wantEmpty);

  // Only the content counts: the time, age and sync number do not change the label.
  auto later =
      CreateSnapshot(testBuild(), testSession(), account(), parsed(), kSyncAt + 99, 1800, 9);
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->contentHash, *want);
}

// ---- TightenSnapshot ------------------------------------------------------------------------

TEST(TightenSnapshot, LowersTheDeadlineAndNeverRaisesIt) {
  // Made with a two-hour age, but the account expires after one: the deadline is kExpiry.
  const Snapshot base = created(unlimited(), kSyncAt, 7200);
  // An account without expiry leaves the deadline to the age alone, an hour past `kExpiry`. That
  // gap is what allows both a shorter age and the expiring account to lower it, and the rows below
  // rely on it.
  ASSERT_EQ(base.usableUntil, kSyncAt + 7200000);
  const Account expiring = account();  // expires at kSyncAt + 1 h
  // Expires a day after `kExpiry`, 25 hours after the sync and well beyond the deadline, so it
  // must change nothing.
  Account later = account();
  later.expiresAt = "2027-01-02T00:00:00Z";

  // The account pointer is borrowed from the locals above, which outlive the table. Null means
  // that no account limits the deadline.
  struct Case {
    const char* name;
    std::int64_t maxAge;
    const Account* account;
    std::int64_t want;
  };
  // The result is the smallest of three times. For age 600 with the expiring account these are the
  // old deadline at 7200000 ms after the sync, the age at 600000 and the expiry at 3600000, so
  // 600000 wins. Ages outside 0..604800 are clamped first: the largest integer becomes 604800,
  // which is still later than the old deadline.
  const Case kCases[] = {
      {"same age", 7200, nullptr, kSyncAt + 7200000},
      {"longer age keeps the deadline", 604800, nullptr, kSyncAt + 7200000},
      {"age beyond the bound is clamped", kInt64Max, nullptr, kSyncAt + 7200000},
      {"shorter age", 1800, nullptr, kSyncAt + 1800000},
      {"age 0 ends it at the sync time", 0, nullptr, kSyncAt},
      {"negative age counts as 0", -5, nullptr, kSyncAt},
      {"lowest age", kInt64Min, nullptr, kSyncAt},
      {"account expiring earlier", 7200, &expiring, kExpiry},
      {"account expiring later", 7200, &later, kSyncAt + 7200000},
      {"age below the account's expiry", 600, &expiring, kSyncAt + 600000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Starting from a copy of the base and changing one member makes the comparison cover the
    // whole record, so tightening may touch nothing but the deadline.
    Snapshot want = base;
    want.usableUntil = c.want;
    EXPECT_EQ(TightenSnapshot(c.maxAge, c.account, base), want);
  }

  // Tightening twice never brings back what the first took.
  const Snapshot once = TightenSnapshot(600, nullptr, base);
  // Both new limits, two hours and 25 hours after the sync, are later than the ten minutes already
  // set, so the deadline stays.
  EXPECT_EQ(TightenSnapshot(7200, &later, once).usableUntil, kSyncAt + 600000);
}

TEST(TightenSnapshot, ExtremeTimesDoNotOverflow) {
  Snapshot s = created();
  // These times are set directly, since `CreateSnapshot` refuses values beyond the safe-integer
  // range. Adding 604800000 ms to this sync time would overflow, so the sum has to stop at the
  // largest integer, which leaves the deadline where it was.
  s.fullSyncCompletedAt = kInt64Max - 5;
  s.usableUntil = kInt64Max;
  EXPECT_EQ(TightenSnapshot(604800, nullptr, s).usableUntil, kInt64Max);
  // At the other end the sum fits, and it must be used: the deadline drops from the largest
  // integer to 600000 ms above the smallest.
  s.fullSyncCompletedAt = kInt64Min;
  EXPECT_EQ(TightenSnapshot(600, nullptr, s).usableUntil, kInt64Min + 600000);
}

// ---- SnapshotGate ---------------------------------------------------------------------------

struct GateInputs {
  // The defaults together give an open gate, so the code a row gets comes from its own edits. The
  // session and snapshot are optional so that a row can remove them.
  BuildConfig build = testBuild();
  std::optional<Session> session = testSession();
  // Made an hour before the account expires, with a two-hour age: usable until kExpiry.
  std::optional<Snapshot> snapshot = created();
  bool attempted = true;
  bool trusted = true;
  // One millisecond after the sync, inside both the account's expiry and the deadline.
  std::int64_t now = kSyncAt + 1;
  RestrictionSet restrictions;

  // Empty optionals become null pointers, which the gate takes as "none". The others point into
  // this object and are needed only during the call.
  std::optional<ErrorCode> gate() const {
    return SnapshotGate(build, session ? &*session : nullptr, snapshot ? &*snapshot : nullptr,
                        attempted, trusted, now, restrictions);
  }
};

TEST(SnapshotGate, AnswersTheFirstBlockingReasonInOrder) {
  struct Case {
    const char* name;
    void (*mutate)(GateInputs&);
    std::optional<ErrorCode> want;
  };
  const Case kCases[] = {
      {"open", [](GateInputs&) {}, std::nullopt},
      {"open right at the sync time", [](GateInputs& g) { g.now = kSyncAt; }, std::nullopt},

      // 1. Identity.
      {"no session", [](GateInputs& g) { g.session.reset(); }, ErrorCode::AUTH_INVALID},
      {"no session beats everything later",
       [](GateInputs& g) {
         // Every later check that these inputs can fail is made to fail as well, so only a gate
         // that looks at the session first gives AUTH_INVALID.
         g.session.reset();
         g.attempted = false;
         g.trusted = false;
         g.snapshot.reset();
       },
       ErrorCode::AUTH_INVALID},
      {"sticky AUTH_INVALID with a session",
       [](GateInputs& g) { g.restrictions = {ErrorCode::AUTH_INVALID}; }, ErrorCode::AUTH_INVALID},
      {"sticky AUTH_INVALID beats no sync yet",
       [](GateInputs& g) {
         g.restrictions = {ErrorCode::AUTH_INVALID};
         g.attempted = false;
       },
       ErrorCode::AUTH_INVALID},

      // 2. Nothing tried since start-up, even with a valid stored snapshot.
      {"no sync attempted", [](GateInputs& g) { g.attempted = false; },
       ErrorCode::CONTROL_UNAVAILABLE},
      {"no sync attempted beats untrusted clock",
       [](GateInputs& g) {
         g.attempted = false;
         g.trusted = false;
       },
       ErrorCode::CONTROL_UNAVAILABLE},

      // 3. Clock.
      {"untrusted clock", [](GateInputs& g) { g.trusted = false; }, ErrorCode::CLOCK_UNTRUSTED},
      {"untrusted clock beats no snapshot",
       [](GateInputs& g) {
         g.trusted = false;
         g.snapshot.reset();
       },
       ErrorCode::CLOCK_UNTRUSTED},

      // 4. The snapshot must belong to this build, account and login.
      {"no snapshot", [](GateInputs& g) { g.snapshot.reset(); }, ErrorCode::CONTROL_UNAVAILABLE},
      {"other product", [](GateInputs& g) { g.snapshot->productId = "other"; },
       ErrorCode::CONTROL_UNAVAILABLE},
      {"other environment", [](GateInputs& g) { g.build.environment = "test"; },
       ErrorCode::CONTROL_UNAVAILABLE},
      {"other adapter", [](GateInputs& g) { g.snapshot->adapterId = "v2board-legacy"; },
       ErrorCode::CONTROL_UNAVAILABLE},
      {"other account", [](GateInputs& g) { g.session->accountId = "acc-2"; },
       ErrorCode::CONTROL_UNAVAILABLE},
      {"earlier login", [](GateInputs& g) { g.session->generation = "gen-2"; },
       ErrorCode::CONTROL_UNAVAILABLE},
      {"earlier login beats sticky restrictions and a banned account",
       [](GateInputs& g) {
         // The snapshot still carries "gen-1" and so belongs to another login. What it says about
         // the account must not be reported, and even a sticky code waits behind this check.
         g.session->generation = "gen-2";
         g.restrictions = {ErrorCode::NO_SERVICE};
         g.snapshot->account.banned = "yes";
       },
       ErrorCode::CONTROL_UNAVAILABLE},

      // 5. Sticky restrictions, in their fixed order.
      {"sticky NO_SERVICE although the account allows service",
       [](GateInputs& g) { g.restrictions = {ErrorCode::NO_SERVICE}; }, ErrorCode::NO_SERVICE},
      {"sticky banned first",
       [](GateInputs& g) {
         // The set keeps bits and not the order of insertion, so the gate's own order decides:
         // banned, no service, expired, quota, then no nodes. This row and the three after it
         // check that chain link by link.
         g.restrictions = {ErrorCode::NO_AUTHORIZED_NODES, ErrorCode::QUOTA_EXHAUSTED,
                           ErrorCode::ACCOUNT_BANNED, ErrorCode::NO_SERVICE};
       },
       ErrorCode::ACCOUNT_BANNED},
      {"sticky no service before expired",
       [](GateInputs& g) {
         g.restrictions = {ErrorCode::ACCOUNT_EXPIRED, ErrorCode::NO_SERVICE};
       },
       ErrorCode::NO_SERVICE},
      {"sticky expired before quota",
       [](GateInputs& g) {
         g.restrictions = {ErrorCode::QUOTA_EXHAUSTED, ErrorCode::ACCOUNT_EXPIRED};
       },
       ErrorCode::ACCOUNT_EXPIRED},
      {"sticky quota before no nodes",
       [](GateInputs& g) {
         g.restrictions = {ErrorCode::NO_AUTHORIZED_NODES, ErrorCode::QUOTA_EXHAUSTED};
       },
       ErrorCode::QUOTA_EXHAUSTED},
      {"sticky no nodes with nodes present",
       [](GateInputs& g) { g.restrictions = {ErrorCode::NO_AUTHORIZED_NODES}; },
       ErrorCode::NO_AUTHORIZED_NODES},
      {"sticky restriction beats the account's own",
       [](GateInputs& g) {
         // Judged on its own, a banned account comes before a used-up quota. The quota code wins
         // here because all sticky codes are checked before the snapshot's account.
         g.restrictions = {ErrorCode::QUOTA_EXHAUSTED};
         g.snapshot->account.banned = "yes";
       },
       ErrorCode::QUOTA_EXHAUSTED},
      {"other sticky codes do not close the gate",
       [](GateInputs& g) {
         // The set can hold any code of the table, but these do not block. NO_COMPATIBLE_NODES and
         // SNAPSHOT_EXPIRED are worked out afresh from the snapshot, so a remembered one has no
         // effect.
         g.restrictions = {ErrorCode::RATE_LIMITED, ErrorCode::CONTROL_UNAVAILABLE,
                           ErrorCode::SUBSCRIPTION_INVALID, ErrorCode::NO_COMPATIBLE_NODES,
                           ErrorCode::SNAPSHOT_EXPIRED};
       },
       std::nullopt},

      // 6. The snapshot's account judged at now.
      {"account session invalid",
       [](GateInputs& g) { g.snapshot->account.sessionStatus = "invalid"; },
       ErrorCode::AUTH_INVALID},
      {"account banned", [](GateInputs& g) { g.snapshot->account.banned = "yes"; },
       ErrorCode::ACCOUNT_BANNED},
      {"account without plan", [](GateInputs& g) { g.snapshot->account.hasPlan = "no"; },
       ErrorCode::NO_SERVICE},
      {"account expires exactly now", [](GateInputs& g) { g.now = kExpiry; },
       ErrorCode::ACCOUNT_EXPIRED},
      {"account expires a millisecond from now", [](GateInputs& g) { g.now = kExpiry - 1; },
       std::nullopt},
      {"quota used up", [](GateInputs& g) { g.snapshot->account.trafficExhausted = "yes"; },
       ErrorCode::QUOTA_EXHAUSTED},
      {"expired account beats an expired snapshot",
       [](GateInputs& g) {
         // Both limits have passed, so the answer shows that the account is judged before the
         // deadline.
         g.snapshot->usableUntil = kSyncAt;
         g.now = kExpiry + 1;
       },
       ErrorCode::ACCOUNT_EXPIRED},

      // 7. Only an account that positively allows service authorises.
      {"service unknown", [](GateInputs& g) { g.snapshot->account.serviceAllowed = "unknown"; },
       ErrorCode::NO_SERVICE},

      // 8. Deadline.
      {"now exactly the deadline",
       [](GateInputs& g) {
         // The deadline itself is already too late: at kSyncAt + 1000 the gate is closed, and at
         // kSyncAt + 999, in the next row, it is still open.
         g.snapshot->usableUntil = kSyncAt + 1000;
         g.now = kSyncAt + 1000;
       },
       ErrorCode::SNAPSHOT_EXPIRED},
      {"a millisecond before the deadline",
       [](GateInputs& g) {
         g.snapshot->usableUntil = kSyncAt + 1000;
         g.now = kSyncAt + 999;
       },
       std::nullopt},
      {"tightened to age 0",
       [](GateInputs& g) {
         // Age 0 moves the deadline to the sync time. As the deadline is exclusive, the snapshot
         // cannot serve even at that very instant.
         g.snapshot = TightenSnapshot(0, nullptr, *g.snapshot);
         g.now = kSyncAt;
       },
       ErrorCode::SNAPSHOT_EXPIRED},
      {"expired snapshot beats no nodes",
       [](GateInputs& g) {
         g.snapshot->nodes.clear();
         // The last millisecond before the account expires. One later and the answer would be
         // ACCOUNT_EXPIRED, hiding the order of deadline and nodes.
         g.now = kExpiry - 1;
         g.snapshot->usableUntil = kExpiry - 1;
       },
       ErrorCode::SNAPSHOT_EXPIRED},

      // 9 to 11. Nodes.
      {"no nodes", [](GateInputs& g) { g.snapshot->nodes.clear(); },
       ErrorCode::NO_AUTHORIZED_NODES},
      {"all incompatible",
       [](GateInputs& g) {
         g.snapshot->nodes.assign(3, node());
         for (auto& n : g.snapshot->nodes) n.compatible = false;
       },
       ErrorCode::NO_COMPATIBLE_NODES},
      {"all without UDP",
       [](GateInputs& g) {
         g.snapshot->nodes.assign(3, node());
         for (auto& n : g.snapshot->nodes) n.udp = false;
       },
       ErrorCode::NO_COMPATIBLE_NODES},
      {"all without TCP", [](GateInputs& g) { g.snapshot->nodes[0].tcp = false; },
       ErrorCode::NO_COMPATIBLE_NODES},
      {"each node lacks something else",
       [](GateInputs& g) {
         // Every property is present somewhere in the list, but no single node has all three. A
         // gate that checked each property across the whole list would open here by mistake.
         g.snapshot->nodes.assign(3, node());
         g.snapshot->nodes[0].compatible = false;
         g.snapshot->nodes[1].tcp = false;
         g.snapshot->nodes[2].udp = false;
       },
       ErrorCode::NO_COMPATIBLE_NODES},
      {"one usable node among unusable ones",
       [](GateInputs& g) {
         // The fourth node is left untouched, and one node that is compatible and has both TCP and
         // UDP is enough.
         g.snapshot->nodes.assign(4, node());
         g.snapshot->nodes[0].compatible = false;
         g.snapshot->nodes[1].tcp = false;
         g.snapshot->nodes[2].udp = false;
       },
       std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, which includes making the snapshot again, so edits do not carry
    // over.
    GateInputs g;
    c.mutate(g);
    EXPECT_EQ(codeText(g.gate()), codeText(c.want));
  }
}

// A restored snapshot keeps the gate closed until this run has attempted a sync; a failed
// attempt then lets it serve while it is within its deadline.
TEST(SnapshotGate, StoredSnapshotServesOnlyAfterAnAttempt) {
  GateInputs g;
  g.snapshot = created(unlimited());  // usable for the whole two hours
  // The snapshot is valid and within its deadline, so the missing attempt is the only thing that
  // closes the gate.
  g.attempted = false;
  EXPECT_EQ(codeText(g.gate()), "CONTROL_UNAVAILABLE");
  // The gate learns only that an attempt was made, not how it ended, so nothing else needs to
  // change for the stored snapshot to serve.
  g.attempted = true;
  EXPECT_EQ(codeText(g.gate()), "open");
  g.now = g.snapshot->usableUntil - 1;
  EXPECT_EQ(codeText(g.gate()), "open");
  g.now = g.snapshot->usableUntil;
  EXPECT_EQ(codeText(g.gate()), "SNAPSHOT_EXPIRED");
}

TEST(RestrictionSet, HoldsCodesFromTheSessionRecord) {
  // Holds a repeated code and a value one past the last valid one. The first must count once, and
  // the second must be dropped before it reaches the bitset, whose `set` and `test` throw for a
  // position out of range.
  const std::vector<ErrorCode> stored = {ErrorCode::QUOTA_EXHAUSTED, ErrorCode::NO_SERVICE,
                                         ErrorCode::QUOTA_EXHAUSTED,
                                         static_cast<ErrorCode>(kErrorCodeCount)};
  RestrictionSet set(stored);
  // The extra parentheses keep the preprocessor from splitting the braced list at its comma.
  // Equality compares the bits, so order and repetition do not matter.
  EXPECT_EQ(set, (RestrictionSet{ErrorCode::NO_SERVICE, ErrorCode::QUOTA_EXHAUSTED}));
  EXPECT_TRUE(set.contains(ErrorCode::NO_SERVICE));
  EXPECT_FALSE(set.contains(ErrorCode::AUTH_INVALID));
  // Asking about a code outside the table must answer false and not throw.
  EXPECT_FALSE(set.contains(static_cast<ErrorCode>(kErrorCodeCount)));
  set.clear();
  EXPECT_TRUE(set.empty());
}

}  // namespace
}  // namespace kestrove::desktop
