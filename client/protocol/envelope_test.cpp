/*
 * Signs policy and release documents with keys made at run time, feeds them to `VerifyEnvelope`
 * whole or damaged, and checks the acceptance or the refusal code that comes back. The envelope
 * tests share one fixture, which holds two key pairs and builds the key map that verification
 * looks key ids up in. The remaining tests need no keys: they check the time parser, the
 * anti-rollback rule and the stored record against tables or literal text. Where a table lists
 * refusals, each row is built to differ from an accepted input in as little as possible, so that a
 * refusal points to one rule.
 */
#include "client/protocol/envelope.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/base/encoding.h"
#include "client/base/sha256.h"
#include "client/base/testing/error_codes.h"
#include "client/protocol/testing/envelope_signer.h"

namespace kestrove::protocol {
namespace {

using testing::envelopeText;
using testing::publicKeyPEM;
using testing::signatureOf;
using testing::signEnvelope;

// Public keys of other kinds, which must never serve as a verification key.
constexpr std::string_view kP256PublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEIgbMP8tDYVQbCcIeCgvTamgXriSd\n"
    "sI1GycIpI+pdwzFSQ+37i8iGzv8LtHqMrIGycUhSPHkAyZqVH/InHoLCjA==\n"
    "-----END PUBLIC KEY-----\n";
// X25519 public keys are 32 bytes long, just as Ed25519 ones are, so a check of the key's length
// alone would let this one through; the key type has to be looked at.
constexpr std::string_view kX25519PublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VuAyEAUE8SjpqTXL2OC8d/5h34BmNcO6uFTD8VH6nYmdhJ5h0=\n"
    "-----END PUBLIC KEY-----\n";

// The one text form an envelope accepts. Cases that need padding call `base64Encode` with the
// other form themselves.
std::string b64(std::string_view bytes) {
  return base64Encode(bytes, Base64Form::UrlUnpadded);
}

// The key pairs are made once for the suite and only read by its tests, while `keys()` builds a
// new map at each call, so no test can disturb another.
class EnvelopeTest : public ::testing::Test {
 protected:
  // The keys differ from run to run, so no signature can be written into a test as a literal; each
  // is computed from `signer()` when needed.
  static void SetUpTestSuite() {
    signer_ = new Ed25519PrivateKey(Ed25519PrivateKey::generate().value());
    other_ = new Ed25519PrivateKey(Ed25519PrivateKey::generate().value());
  }
  static void TearDownTestSuite() {
    delete signer_;
    delete other_;
  }

  static const Ed25519PrivateKey& signer() { return *signer_; }
  static const Ed25519PrivateKey& other() { return *other_; }

  // Several entries hold the signer's own key in a spoilt setting: words or a second block after
  // it, or an id of 129 characters. A document signed by `signer()` under such an id has a good
  // signature, so its refusal must come from the entry's text or the id's length. The overlong id
  // has to be in the map, or it would be refused merely as unknown.
  KeyMap keys() const {
    const std::string pem = publicKeyPEM(signer());
    return {
        {"key-1", pem},
        {"key-2", publicKeyPEM(other())},
        {"p256", std::string(kP256PublicKey)},
        {"x25519", std::string(kX25519PublicKey)},
        {"text-after", pem + "trailing words\n"},
        {"second-block", pem + publicKeyPEM(other())},
        {"padded-after", "comment before the block\n" + pem + " \r\n\t\n"},
        {std::string(kKeyIdMaxLength + 1, 'k'), pem},
    };
  }

  // Signs with `signer()` whatever `keyId` says. The signature covers the label, a line feed and
  // the payload but not the key id, so a test can name any map entry without spoiling the
  // signature.
  std::string signedPolicy(std::string_view payload, std::string keyId = "key-1") const {
    return signEnvelope(signer(), std::move(keyId), kPolicyLabel, payload);
  }

 private:
  // Null until `SetUpTestSuite` has run; `signer()` and `other()` dereference these without a
  // check, so they are usable only while the suite is running.
  static inline Ed25519PrivateKey* signer_ = nullptr;
  static inline Ed25519PrivateKey* other_ = nullptr;
};

TEST_F(EnvelopeTest, ReturnsThePayloadAsSignedAndItsHash) {
  // White space and member order are part of the signed bytes; nothing is re-encoded.
  const std::string payload = "{ \"b\": 1,\n  \"a\": [true, null] }\n";
  auto verified = VerifyEnvelope(signedPolicy(payload), keys(), kPolicyLabel);
  ASSERT_TRUE(verified.ok()) << verified.error().describe();
  EXPECT_EQ(verified->payload, payload);
  EXPECT_EQ(verified->hash, sha256Hex(payload).value());

  auto empty = VerifyEnvelope(signedPolicy("{}"), keys(), kPolicyLabel);
  ASSERT_TRUE(empty.ok());
  // The digest is written out here so that the result is also held against a fixed value, not just
  // against `sha256Hex`, which could share an error with the code under test.
  EXPECT_EQ(empty->hash, "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");

  // Text before the key's PEM block and white space after it are allowed.
  EXPECT_TRUE(VerifyEnvelope(signedPolicy("{}", "padded-after"), keys(), kPolicyLabel).ok());
}

TEST_F(EnvelopeTest, EveryRefusalIsOneCode) {
  // The payload is 19 bytes and the signature 64. Both leave a remainder of 1 when divided by 3,
  // so their padded forms really end in "==" and the padding cases below test something.
  const std::string payload = R"({"policyVersion":1})";
  const std::string payloadB64 = b64(payload);
  const std::string sig = signatureOf(signer(), kPolicyLabel, payload);
  const std::string sigB64 = b64(sig);
  // Signs the given bytes properly, so a refusal can come only from the checks on the payload's
  // content, not from the signature.
  auto signedBytes = [&](std::string_view bytes) { return signedPolicy(bytes); };
  // Keeps the signature of the original payload. A lenient decoder that skipped padding or white
  // space would recover the same bytes and accept them, which is what those rows guard against.
  auto withPayload = [&](std::string text) {
    return envelopeText("key-1", std::move(text), sigB64);
  };
  auto withSignature = [&](std::string text) {
    return envelopeText("key-1", payloadB64, std::move(text));
  };
  std::string flipped = payload;
  // Index 2 is the "p" after the brace and the quote, so the payload becomes {"PolicyVersion":1}.
  // That is still strict JSON, which leaves the signature as the only ground for refusal.
  flipped[2] = 'P';

  struct Case {
    const char* name;
    std::string envelope;
  };
  // The rows that write the envelope out by hand reuse the good payload and, where they have one,
  // the good signature, so their refusal rests on the envelope's members alone.
  const std::vector<Case> cases = {
      {"payload with = padding", withPayload(base64Encode(payload, Base64Form::Url))},
      {"payload with +", withPayload("+" + payloadB64.substr(1))},
      {"payload with /", withPayload(payloadB64.substr(0, payloadB64.size() - 1) + "/")},
      {"payload with white space", withPayload(payloadB64 + " ")},
      // "e31" would decode to "{}" if the leftover bits were ignored.
      {"payload with non-zero trailing bits",
       envelopeText("key-1", "e31", b64(signatureOf(signer(), kPolicyLabel, "{}")))},
      {"empty payload", withPayload("")},
      {"signature with = padding", withSignature(base64Encode(sig, Base64Form::Url))},
      {"signature with /", withSignature("/" + sigB64.substr(1))},
      {"63-byte signature", withSignature(b64(sig.substr(0, 63)))},
      {"65-byte signature", withSignature(b64(sig + "x"))},
      {"empty signature", withSignature("")},
      {"unknown key id", signedPolicy(payload, "key-9")},
      {"empty key id", signedPolicy(payload, "")},
      {"key id of 129 code points", signedPolicy(payload, std::string(kKeyIdMaxLength + 1, 'k'))},
      {"P-256 key", signedPolicy(payload, "p256")},
      {"X25519 key", signedPolicy(payload, "x25519")},
      {"text after the key's block", signedPolicy(payload, "text-after")},
      {"second block after the key", signedPolicy(payload, "second-block")},
      {"signed by the key of another id", envelopeText("key-2", payloadB64, sigB64)},
      {"signed for the release feed", signEnvelope(signer(), "key-1", kReleaseLabel, payload)},
      {"signed without the line feed",
       withSignature(b64(signer().sign(std::string(kPolicyLabel) + payload).value()))},
      {"payload changed after signing", withPayload(b64(flipped))},
      {"payload not UTF-8", signedBytes("\"\xff\"")},
      {"payload with a raw encoded surrogate", signedBytes("\"\xed\xa0\x80\"")},
      {"payload with a repeated member", signedBytes(R"({"a":1,"a":2})")},
      {"payload with text after the value", signedBytes("{} {}")},
      {"payload with a reserved member name", signedBytes(R"({"__proto__":1})")},
      {"payload that is no JSON", signedBytes("policy")},
      {"envelope with another member", R"({"keyId":"key-1","payload":")" + payloadB64 +
                                           R"(","signature":")" + sigB64 + R"(","alg":"ed25519"})"},
      {"envelope without signature", R"({"keyId":"key-1","payload":")" + payloadB64 + R"("})"},
      {"envelope with a member in other case",
       R"({"KeyId":"key-1","payload":")" + payloadB64 + R"(","signature":")" + sigB64 + R"("})"},
      {"envelope repeating a member", R"({"keyId":"key-1","keyId":"key-1","payload":")" +
                                          payloadB64 + R"(","signature":")" + sigB64 + R"("})"},
      {"envelope that is a list", "[]"},
      {"empty text", ""},
  };
  // The control: the unaltered parts are accepted. Without it, every row below could pass because
  // of a mistake in the shared setup.
  ASSERT_TRUE(VerifyEnvelope(withPayload(payloadB64), keys(), kPolicyLabel).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = VerifyEnvelope(c.envelope, keys(), kPolicyLabel);
    EXPECT_EQ(failureCode(r), ErrorCode::POLICY_INVALID);
    // `EXPECT_EQ` does not end the test, so a wrongly accepted envelope still reaches this point
    // and has no error to inspect.
    if (!r.ok()) {
      // Nothing tells the sender which check failed.
      EXPECT_EQ(r.error().cause(), nullptr);
      EXPECT_EQ(r.error().message(), "");
    }
  }
}

TEST_F(EnvelopeTest, EnvelopeTextLimit) {
  const std::string envelope = signedPolicy("{}");
  // Trailing spaces are legal JSON white space, so the text can grow to exactly 262144 bytes with
  // its content unchanged. One more space then fails on size alone.
  const std::string atLimit = envelope + std::string(kEnvelopeMaxBytes - envelope.size(), ' ');
  EXPECT_TRUE(VerifyEnvelope(atLimit, keys(), kPolicyLabel).ok());
  EXPECT_EQ(failureCode(VerifyEnvelope(atLimit + " ", keys(), kPolicyLabel)), ErrorCode::POLICY_INVALID);
}

TEST_F(EnvelopeTest, ValidateGivesThePolicyCode) {
  const std::string sig = b64(signatureOf(signer(), kPolicyLabel, "{}"));
  Envelope e;
  // A 64-byte signature takes 86 characters without padding. Dropping two leaves 84, which decode
  // evenly to 63 bytes, so the text is well formed and only the length rule can refuse it.
  const std::string text = envelopeText("key-1", b64("{}"), sig.substr(0, sig.size() - 2));
  EXPECT_EQ(failureCode(DecodeStrict(text, e, kEnvelopeMaxBytes)), ErrorCode::POLICY_INVALID);
  EXPECT_TRUE(DecodeStrict(envelopeText("key-1", b64("{}"), sig), e, kEnvelopeMaxBytes).ok());
  EXPECT_EQ(e.keyId, "key-1");
}

TEST_F(EnvelopeTest, ReadsUnderTheCallersMode) {
  // A reader that matches member names without regard to case (as the helper's does).
  constexpr JSONReadMode kFolding{.requireMembers = false,
                                  .nameEquals = jsonNameEqualsIgnoreASCIICase};
  const std::string payload = "{}";
  const std::string text = R"({"KEYID":"key-1","Payload":")" + b64(payload) + R"(","signature":")" +
                           b64(signatureOf(signer(), kReleaseLabel, payload)) + R"("})";
  // The same text is refused in the default mode and accepted in the folding one. The spelling of
  // the member names lies outside the signed bytes, so the signature holds either way.
  EXPECT_EQ(failureCode(VerifyEnvelope(text, keys(), kReleaseLabel)), ErrorCode::POLICY_INVALID);
  auto verified = VerifyEnvelope(text, keys(), kReleaseLabel, kFolding);
  ASSERT_TRUE(verified.ok());
  EXPECT_EQ(verified->payload, payload);
}

TEST(SignedTime, ParsesRFC3339ToWholeMilliseconds) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> ms;
  };
  // The second and third rows name the first row's instant: 14:00 less 8 hours is 06:00, and 20:30
  // plus 9:30 is 06:00 the next day. Fractions are cut, not rounded, so .123999999 gives 123.
  // Before 1970 the fraction still counts forward: -1000 + 999 is -1. The leap-day rows cover the
  // century rule, as 2000 has a 29 February and 1900 has none.
  constexpr Case cases[] = {
      {"2026-12-16T06:00:00Z", 1797400800000},
      {"2026-12-16T14:00:00+08:00", 1797400800000},
      {"2026-12-15T20:30:00-09:30", 1797400800000},
      {"2026-12-16T06:00:00.5Z", 1797400800500},
      {"2026-12-16T06:00:00.123Z", 1797400800123},
      {"2026-12-16T06:00:00.123999999Z", 1797400800123},
      {"2026-12-16T06:00:00.000000001Z", 1797400800000},
      {"2000-02-29T23:59:59Z", 951868799000},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.999Z", -1},
      {"0001-01-01T00:00:00Z", -62135596800000},
      {"0000-01-01T00:00:00Z", -62167219200000},
      {"9999-12-31T23:59:59Z", 253402300799000},
      {"2026-12-16T06:00:00.1234567890Z", std::nullopt},  // ten fraction digits
      {"2026-12-16T06:00:00.Z", std::nullopt},
      {"2026-12-16T06:00:00", std::nullopt},
      {"2026-12-16t06:00:00Z", std::nullopt},
      {"2026-12-16T06:00:00z", std::nullopt},
      {"2026-12-16 06:00:00Z", std::nullopt},
      {"2026-12-16T06:00Z", std::nullopt},
      {"2026-12-16T24:00:00Z", std::nullopt},
      {"2026-12-16T23:60:00Z", std::nullopt},
      {"2016-12-31T23:59:60Z", std::nullopt},  // no leap seconds
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2026-04-31T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-00-01T00:00:00Z", std::nullopt},
      {"2026-12-00T00:00:00Z", std::nullopt},
      {"2026-12-16T06:00:00+0800", std::nullopt},
      {"2026-12-16T06:00:00+24:00", std::nullopt},
      {"2026-12-16T06:00:00+08:60", std::nullopt},
      {"2026-12-16T06:00:00Z ", std::nullopt},
      {"+2026-12-16T06:00:00Z", std::nullopt},
      {"2026-1a-16T06:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = signedTime(c.text);
    if (c.ms) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, *c.ms);
    } else {
      EXPECT_EQ(failureCode(r), ErrorCode::INVALID_INPUT);
    }
  }
}

TEST(Watermark, AntiRollback) {
  const std::string h1(64, 'a');
  const std::string h2(64, 'b');
  struct Case {
    const char* name;
    std::optional<Watermark> previous;
    std::int64_t version;
    std::string hash;
    // True means the very document already held, false a new one to accept.
    std::optional<bool> unchanged;  // nothing: refused
  };
  // A higher version counts as new even when its bytes are the same, so the stored version can
  // move on. Hashes are compared as text: the upper-case row is refused although it spells the
  // same hex digits.
  const Case cases[] = {
      {"first document", std::nullopt, 1, h1, false},
      {"higher version", Watermark{5, h1}, 6, h2, false},
      {"higher version, same bytes", Watermark{5, h1}, 6, h1, false},
      {"the same document", Watermark{5, h1}, 5, h1, true},
      {"same version, other bytes", Watermark{5, h1}, 5, h2, std::nullopt},
      {"same version, hash in upper case", Watermark{5, h1}, 5, std::string(64, 'A'), std::nullopt},
      {"lower version", Watermark{5, h1}, 4, h1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = checkWatermark(c.version, c.hash, c.previous);
    // Tests whether a result is expected at all, not its value; rows that expect false take this
    // branch too.
    if (c.unchanged) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, *c.unchanged);
    } else {
      EXPECT_EQ(failureCode(r), ErrorCode::POLICY_INVALID);
    }
  }
  EXPECT_TRUE(sameWatermark({3, h1}, {3, h1}));
  EXPECT_FALSE(sameWatermark({3, h1}, {4, h1}));
  EXPECT_FALSE(sameWatermark({3, h1}, {3, h2}));
}

TEST(Watermark, StoredForm) {
  // The envelope here lacks a payload and a signature, yet it is stored and read back, since the
  // record does not check its content.
  PolicyRecord record{"{\"keyId\":\"k\"}", Watermark{7, std::string(64, 'c')}};
  auto text = EncodeJSON(record);
  ASSERT_TRUE(text.ok());
  // The envelope is written as an escaped string and not as a nested object; this keeps its exact
  // bytes, which re-encoding could change.
  EXPECT_EQ(*text, R"({"envelope":"{\"keyId\":\"k\"}","watermark":{"version":7,"hash":")" +
                       std::string(64, 'c') + R"("}})");
  PolicyRecord back;
  ASSERT_TRUE(DecodeStrict(*text, back, 1048576).ok());
  EXPECT_EQ(back.envelope, record.envelope);
  EXPECT_TRUE(sameWatermark(back.watermark, record.watermark));
  // The watermark lacks its hash. The strict reader itself refuses a missing member, nested ones
  // included, so the code is the general one and not "POLICY_INVALID".
  EXPECT_EQ(failureCode(DecodeStrict(R"({"envelope":"","watermark":{"version":1}})", back, 1048576)),
            ErrorCode::INVALID_INPUT);
}

}  // namespace
}  // namespace kestrove::protocol
