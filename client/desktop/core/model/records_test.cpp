/*
 * Checks which field values the desktop records accept and how the records look as JSON. The
 * validation tests share one scheme: build a record that passes, apply one table row's change to
 * it, call Validate, and expect either success or INVALID_INPUT. The tests named Records then
 * encode to exact text, read it back, and confirm that a refused document leaves its target
 * unchanged. Both halves start from the same sample records, so a changed sample can shift a
 * validation boundary here as well as the expected JSON text.
 */
#include "client/desktop/core/model/records.h"

#include <gtest/gtest.h>

#include <string>

#include "client/desktop/core/model/testing/sample_records.h"

namespace kestrove::desktop {
namespace {

// The first digest equals the id that sampleNode() sets and the second its connectionFingerprint.
// The exact node text expected further down is put together from these two, so they have to stay
// in step with the sample.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

Account validAccount() { return testing::sampleAccount(); }

ProxyNode validNode() { return testing::sampleNode(); }

// A snapshot whose values sit where the table rows need them: changing one field is enough to
// cross a limit, because the rest already pass.
Snapshot validSnapshot() {
  Snapshot s;
  s.productId = "kestrove-network";
  s.environment = "production";
  s.adapterId = "panel";
  s.accountId = "acc-1";
  s.sessionGeneration = "gen";
  s.opSeq = 3;
  s.account = validAccount();
  s.nodes = {validNode()};
  s.fullSyncCompletedAt = 1'700'000'000'000;
  s.maxAgeAtCommitSec = 3600;
  // This is the latest value allowed: 1'700'000'000'000 + 3600 * 1000 = 1'700'003'600'000. The row
  // that adds 1 ms is refused because there is no slack here.
  s.usableUntil = s.fullSyncCompletedAt + 3600 * 1000;
  s.contentHash = kDigestA;
  return s;
}

// Fills both optional members, snapshot and account, so that rows can break something inside them
// or clear them. The single restriction also matters to the round-trip test, which searches the
// encoded text for that one-element list.
Persisted validPersisted() {
  Persisted p;
  p.schemaVersion = 1;
  p.productId = "kestrove-network";
  p.environment = "production";
  p.session = {"acc-1", "user@example.com", "token", "gen"};
  p.snapshot = validSnapshot();
  p.account = validAccount();
  p.restrictions = {ErrorCode::QUOTA_EXHAUSTED};
  p.timeUpper = 1'700'000'000'000;
  return p;
}

// One table row: a label for failure messages, a change to a passing record, and whether the
// result should still pass. The change is a plain function pointer, so the lambdas in the tables
// must not capture anything.
template <typename T>
struct MutationCase {
  const char* name;
  void (*mutate)(T&);
  bool ok;
};

// Runs one table against records from `make`. T must be deduced alike from both arguments, and N
// comes from the array, so a table can grow without a count to update.
template <typename T, std::size_t N>
void runCases(T (*make)(), const MutationCase<T> (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each row keeps one row's change from leaking into the next.
    T value = make();
    c.mutate(value);
    Status s = value.Validate();
    if (c.ok) {
      EXPECT_TRUE(s.ok());
    } else {
      // The fatal form is needed because the next line reads the error, which a successful status
      // does not have. It returns from this function, so the remaining rows of the table are not
      // run after such a failure.
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().ownCode(), ErrorCode::INVALID_INPUT);
    }
  }
}

TEST(AccountValidate, RulesAndCrossRules) {
  // Most rows change one field, including those that test two together: resetting expiresAt is
  // refused because the sample's expiryKind is "finite". Byte counts are decimal text, so their
  // limit is a number of digits: "1" with 30 zeros has 31 and is refused, while thirty nines pass.
  static const MutationCase<Account> kCases[] = {
      {"valid", [](Account&) {}, true},
      {"empty id", [](Account& a) { a.accountId.clear(); }, false},
      {"id of 256", [](Account& a) { a.accountId = std::string(256, 'x'); }, true},
      {"id of 257", [](Account& a) { a.accountId = std::string(257, 'x'); }, false},
      {"id of 256 code points",
       [](Account& a) {
         a.accountId.clear();
         // Each append adds one code point in three UTF-8 bytes. The result is 256 code points but
         // 768 bytes, so the row passes only if the limit does not count bytes.
         for (int i = 0; i < 256; ++i) a.accountId += "\xE4\xB8\xAD";
       },
       true},
      {"bad email", [](Account& a) { a.email = "user"; }, false},
      {"empty plan", [](Account& a) { a.planName.clear(); }, true},
      {"plan of 257", [](Account& a) { a.planName = std::string(257, 'p'); }, false},
      {"session status", [](Account& a) { a.sessionStatus = "Valid"; }, false},
      {"service allowed", [](Account& a) { a.serviceAllowed = "maybe"; }, false},
      {"banned", [](Account& a) { a.banned = ""; }, false},
      {"has plan", [](Account& a) { a.hasPlan = "true"; }, false},
      {"traffic", [](Account& a) { a.trafficExhausted = "YES"; }, false},
      {"expiry kind", [](Account& a) { a.expiryKind = "never"; }, false},
      {"finite without expiry", [](Account& a) { a.expiresAt.reset(); }, false},
      {"unlimited with expiry", [](Account& a) { a.expiryKind = "unlimited"; }, false},
      {"unknown with expiry", [](Account& a) { a.expiryKind = "unknown"; }, false},
      {"unlimited without expiry",
       [](Account& a) {
         // Both fields have to change together, since an expiry time is accepted with the kind
         // "finite" and refused with the other two kinds.
         a.expiryKind = "unlimited";
         a.expiresAt.reset();
       },
       true},
      {"unknown without expiry",
       [](Account& a) {
         a.expiryKind = "unknown";
         a.expiresAt.reset();
       },
       true},
      {"bad expiry time", [](Account& a) { a.expiresAt = "2027-01-01"; }, false},
      {"quota kind", [](Account& a) { a.quotaKind = "none"; }, false},
      {"finite without quota", [](Account& a) { a.quotaBytes.reset(); }, false},
      {"unlimited with quota", [](Account& a) { a.quotaKind = "unlimited"; }, true},
      {"unlimited without quota",
       [](Account& a) {
         // The quota is looser than the expiry: "unlimited" passes with a byte count still set, as
         // in the row above, and also without one.
         a.quotaKind = "unlimited";
         a.quotaBytes.reset();
       },
       true},
      {"used 00", [](Account& a) { a.usedBytes = "00"; }, false},
      {"used 31 digits", [](Account& a) { a.usedBytes = "1" + std::string(30, '0'); }, false},
      {"used 30 digits", [](Account& a) { a.usedBytes = "9" + std::string(29, '9'); }, true},
      {"used absent", [](Account& a) { a.usedBytes.reset(); }, true},
      {"quota negative", [](Account& a) { a.quotaBytes = "-1"; }, false},
      {"reset time", [](Account& a) { a.resetAt = "2027-02-01T00:00:00+08:00"; }, true},
      {"bad reset time", [](Account& a) { a.resetAt = "soon"; }, false},
      {"bad observed time", [](Account& a) { a.observedAt = ""; }, false},
      {"empty endpoint", [](Account& a) { a.sourceEndpointId.clear(); }, false},
      {"endpoint of 257", [](Account& a) { a.sourceEndpointId = std::string(257, 'e'); }, false},
      {"evidence of 513", [](Account& a) { a.authorizationEvidence = std::string(513, 'e'); },
       false},
      {"allowed without evidence", [](Account& a) { a.authorizationEvidence.clear(); }, false},
      {"unknown without evidence",
       [](Account& a) {
         // Evidence is required for the sample's "yes" but not for "unknown", so the same empty
         // text that fails in the row above passes here.
         a.serviceAllowed = "unknown";
         a.authorizationEvidence.clear();
       },
       true},
  };
  runCases(validAccount, kCases);
}

TEST(SessionValidate, Rules) {
  // The token may be empty and has an upper limit of 8192, whereas the account id and the
  // generation must not be empty.
  static const MutationCase<Session> kCases[] = {
      {"valid", [](Session&) {}, true},
      {"empty token", [](Session& s) { s.token.clear(); }, true},
      {"token of 8192", [](Session& s) { s.token = std::string(8192, 't'); }, true},
      {"token of 8193", [](Session& s) { s.token = std::string(8193, 't'); }, false},
      {"empty generation", [](Session& s) { s.generation.clear(); }, false},
      {"empty account", [](Session& s) { s.accountId.clear(); }, false},
      {"bad email", [](Session& s) { s.email = "a@b"; }, false},
  };
  // The unary plus turns the lambda into a function pointer. Template deduction does not apply
  // that conversion by itself, so without the plus T could not be deduced from this argument.
  runCases(
      +[] {
        return Session{"acc-1", "user@example.com", "token", "gen"};
      },
      kCases);
}

TEST(ProxyNodeValidate, Rules) {
  // Port 0 and port 65535 are both accepted, and the values just outside them are refused. The
  // protocol "unsupported" is a legal value, so a node the client cannot use can still be stored,
  // while an unlisted name such as "http" is refused.
  static const MutationCase<ProxyNode> kCases[] = {
      {"valid", [](ProxyNode&) {}, true},
      {"upper-case id", [](ProxyNode& n) { n.id = std::string(64, 'A'); }, false},
      {"short id", [](ProxyNode& n) { n.id = std::string(63, 'a'); }, false},
      {"name of 257", [](ProxyNode& n) { n.name = std::string(257, 'n'); }, false},
      {"group of 257", [](ProxyNode& n) { n.group = std::string(257, 'g'); }, false},
      {"protocol", [](ProxyNode& n) { n.protocol = "http"; }, false},
      {"unsupported", [](ProxyNode& n) { n.protocol = "unsupported"; }, true},
      {"host of 253", [](ProxyNode& n) { n.host = std::string(253, 'h'); }, true},
      {"host of 254", [](ProxyNode& n) { n.host = std::string(254, 'h'); }, false},
      {"port 0", [](ProxyNode& n) { n.port = 0; }, true},
      {"port 65535", [](ProxyNode& n) { n.port = 65535; }, true},
      {"port 65536", [](ProxyNode& n) { n.port = 65536; }, false},
      {"port -1", [](ProxyNode& n) { n.port = -1; }, false},
      {"credential of 2049", [](ProxyNode& n) { n.credential = std::string(2049, 'c'); }, false},
      {"transport", [](ProxyNode& n) { n.transport = "grpc"; }, false},
      {"security", [](ProxyNode& n) { n.security = "xtls"; }, false},
      {"ipv6", [](ProxyNode& n) { n.ipv6 = "yes"; }, false},
      {"verified ipv6", [](ProxyNode& n) { n.ipv6 = "verified"; }, true},
      {"fingerprint digest", [](ProxyNode& n) { n.connectionFingerprint = "x"; }, false},
  };
  runCases(validNode, kCases);
}

TEST(SnapshotValidate, Rules) {
  // The 5000-node row repeats one node, id included, and is expected to pass: Validate does not
  // demand distinct ids. The safe-integer limit applies in both directions, with -kMaxSafeInteger
  // itself still accepted.
  static const MutationCase<Snapshot> kCases[] = {
      {"valid", [](Snapshot&) {}, true},
      {"no nodes", [](Snapshot& s) { s.nodes.clear(); }, true},
      {"5000 nodes", [](Snapshot& s) { s.nodes.assign(5000, validNode()); }, true},
      {"5001 nodes", [](Snapshot& s) { s.nodes.assign(5001, validNode()); }, false},
      {"opSeq beyond safe", [](Snapshot& s) { s.opSeq = kMaxSafeInteger + 1; }, false},
      {"opSeq at -safe", [](Snapshot& s) { s.opSeq = -kMaxSafeInteger; }, true},
      {"max age 599", [](Snapshot& s) { s.maxAgeAtCommitSec = 599; }, false},
      {"max age 604801", [](Snapshot& s) { s.maxAgeAtCommitSec = 604801; }, false},
      {"max age 604800", [](Snapshot& s) { s.maxAgeAtCommitSec = 604800; }, true},
      {"negative quarantine", [](Snapshot& s) { s.quarantinedNodeCount = -1; }, false},
      {"content hash", [](Snapshot& s) { s.contentHash = ""; }, false},
      {"usable 1 ms too long", [](Snapshot& s) { s.usableUntil += 1; }, false},
      {"usable before sync", [](Snapshot& s) { s.usableUntil = s.fullSyncCompletedAt - 1; }, true},
      {"sync beyond safe",
       [](Snapshot& s) {
         // Setting usableUntil to 0 puts it before the sync time, which is allowed by itself, so
         // the sync time is left as the value that is out of range.
         s.fullSyncCompletedAt = kMaxSafeInteger + 1;
         s.usableUntil = 0;
       },
       false},
      {"usable beyond safe", [](Snapshot& s) { s.usableUntil = -kMaxSafeInteger - 1; }, false},
      {"invalid account", [](Snapshot& s) { s.account.email = "x"; }, false},
      {"invalid last node",
       [](Snapshot& s) {
         // The first node stays valid, so the refusal has to come from a check that goes on to the
         // last one.
         s.nodes.push_back(validNode());
         s.nodes.back().port = 70000;
       },
       false},
  };
  runCases(validSnapshot, kCases);
}

TEST(PersistedValidate, Rules) {
  // The later rows break a nested record and expect the failure to surface from the outer
  // Validate. The "unknown code" row depends on 27 not being a known ErrorCode; giving a new code
  // that value would turn the row's result around.
  static const MutationCase<Persisted> kCases[] = {
      {"valid", [](Persisted&) {}, true},
      {"schema 2", [](Persisted& p) { p.schemaVersion = 2; }, false},
      {"no snapshot or account",
       [](Persisted& p) {
         p.snapshot.reset();
         p.account.reset();
       },
       true},
      {"no restrictions", [](Persisted& p) { p.restrictions.clear(); }, true},
      {"unknown code", [](Persisted& p) { p.restrictions.push_back(static_cast<ErrorCode>(27)); },
       false},
      {"time beyond safe", [](Persisted& p) { p.timeUpper = kMaxSafeInteger + 1; }, false},
      {"invalid session", [](Persisted& p) { p.session.generation.clear(); }, false},
      {"invalid snapshot node", [](Persisted& p) { p.snapshot->nodes[0].id = "x"; }, false},
      {"invalid account", [](Persisted& p) { p.account->accountId.clear(); }, false},
  };
  runCases(validPersisted, kCases);
}

TEST(PreferencesValidate, Rules) {
  // An unset nodeId passes, as the defaults show, but a set one must not be empty. The names are
  // case-sensitive: "System" is refused although "system" is the default theme.
  static const MutationCase<Preferences> kCases[] = {
      {"defaults", [](Preferences&) {}, true},
      {"global", [](Preferences& p) { p.mode = "global"; }, true},
      {"mode", [](Preferences& p) { p.mode = "direct"; }, false},
      {"node", [](Preferences& p) { p.nodeId = std::string(64, 'a'); }, true},
      {"empty node", [](Preferences& p) { p.nodeId = ""; }, false},
      {"node of 257", [](Preferences& p) { p.nodeId = std::string(257, 'a'); }, false},
      {"ask", [](Preferences& p) { p.closeBehavior = "ask"; }, true},
      {"close", [](Preferences& p) { p.closeBehavior = "quit"; }, false},
      {"dark", [](Preferences& p) { p.theme = "dark"; }, true},
      {"theme", [](Preferences& p) { p.theme = "System"; }, false},
  };
  runCases(Preferences::Defaults, kCases);
}

TEST(Records, PreferencesCanonicalForm) {
  // Compares the whole text, so member order and spacing are part of what is fixed. An unset
  // nodeId is written as null, not dropped.
  EXPECT_EQ(EncodeJSON(Preferences::Defaults()).value(),
            R"({"mode":"rule","nodeId":null,"autoConnect":false,"launchAtLogin":false,)"
            R"("closeBehavior":"tray","theme":"system"})");
  Preferences p;
  ASSERT_TRUE(DecodeStrict(R"({"mode":"global","nodeId":"n1","autoConnect":true,)"
                           R"("launchAtLogin":false,"closeBehavior":"ask","theme":"dark"})",
                           p, 16384)
                  .ok());
  EXPECT_EQ(p.nodeId, "n1");
  // Every member is required.
  Preferences before = p;
  // This text lacks nodeId. Having no node must be said with null, because a missing member is an
  // error.
  Status s = DecodeStrict(R"({"mode":"rule","autoConnect":true,"launchAtLogin":false,)"
                          R"("closeBehavior":"ask","theme":"dark"})",
                          p, 16384);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().ownCode(), ErrorCode::INVALID_INPUT);
  // The refused text had the mode "rule" while the target held "global", so a read that stored
  // members as it went would show up here.
  EXPECT_EQ(p, before);
}

TEST(Records, NodeOptionalMembersAreLeftOutWhenUnset) {
  ProxyNode n = validNode();
  n.method = "";  // set but empty: still written
  auto bytes = EncodeJSON(n);
  ASSERT_TRUE(bytes.ok());
  // Two kinds of unset member appear in this text: region and incompatibility are written as null,
  // while flow is left out altogether. Moving a member from one kind to the other changes the
  // stored form.
  EXPECT_EQ(*bytes, R"({"id":")" + kDigestA +
                        R"(","name":"Tokyo 1","group":"Asia","region":null,"order":0,)"
                        R"("protocol":"vless","host":"node.example.com","port":443,)"
                        R"("credential":"uuid","method":"","transport":"tcp","security":"reality",)"
                        R"("sni":"www.example.com","compatible":true,"incompatibility":null,)"
                        R"("tcp":true,"udp":false,"ipv6":"unknown","connectionFingerprint":")" +
                        kDigestB + R"(","source":"subscription"})");
  ProxyNode back;
  ASSERT_TRUE(DecodeStrict(*bytes, back, bytes->size()).ok());
  EXPECT_EQ(back, n);
  // A member missing from the text comes back unset, not as an empty string. The empty method, by
  // contrast, survives the round trip as a set value.
  EXPECT_FALSE(back.flow.has_value());
}

TEST(Records, SessionRecordRoundTripAndNestedFailures) {
  const Persisted p = validPersisted();
  auto bytes = EncodeJSON(p);
  ASSERT_TRUE(bytes.ok());
  Persisted back;
  ASSERT_TRUE(DecodeStrict(*bytes, back, 33554432).ok());
  EXPECT_EQ(back, p);
  // Encoding the decoded record again must give the same bytes, which equality of the records
  // alone would not show.
  EXPECT_EQ(EncodeJSON(back).value(), *bytes);

  struct Case {
    const char* name;
    std::string from;
    std::string to;
  };
  // Each row edits the encoded text in one place, some of them deep inside the snapshot's node.
  // "schema 2" is well-formed and has the right type, so its refusal shows that reading applies
  // the record's rules as well as the JSON types.
  const Case kCases[] = {
      {"restriction outside the table", R"(["QUOTA_EXHAUSTED"])", R"(["QUOTA_EXHAUSTED","NOPE"])"},
      {"restrictions null", R"("restrictions":["QUOTA_EXHAUSTED"])", R"("restrictions":null)"},
      {"schema 2", R"("schemaVersion":1)", R"("schemaVersion":2)"},
      {"port as text", R"("port":443)", R"("port":"443")"},
      {"port 1.5", R"("port":443)", R"("port":1.5)"},
      {"unknown node member", R"("source":"subscription")", R"("source":"s","extra":1)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string doc = *bytes;
    const auto at = doc.find(c.from);
    // Stops the test if the encoder's text no longer contains the piece to replace; otherwise
    // replace would throw on the npos position.
    ASSERT_NE(at, std::string::npos);
    doc.replace(at, c.from.size(), c.to);
    // The target starts as a full record, so the comparison at the end of the loop can tell an
    // untouched target from a partly overwritten one.
    Persisted target = p;
    Status s = DecodeStrict(doc, target, 33554432);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().ownCode(), ErrorCode::INVALID_INPUT);
    EXPECT_EQ(target, p);
  }

  // A snapshot and an account given as null are absent; empty restrictions are present.
  Persisted minimal = p;
  minimal.snapshot.reset();
  minimal.account.reset();
  minimal.restrictions.clear();
  auto small = EncodeJSON(minimal);
  ASSERT_TRUE(small.ok());
  EXPECT_NE(small->find(R"("snapshot":null,"account":null,"restrictions":[])"), std::string::npos);
  // `back` still holds the full record from the first read, so this read has to clear its snapshot
  // and account, not merely skip them.
  ASSERT_TRUE(DecodeStrict(*small, back, small->size()).ok());
  EXPECT_EQ(back, minimal);
}

}  // namespace
}  // namespace kestrove::desktop
