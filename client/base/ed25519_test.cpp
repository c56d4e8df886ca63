/*
 * Checks PEM framing first, then the Ed25519 keys that travel in it, so a PEM failure also
 * explains failures in the key tests below. Keys are generated afresh where a test needs one;
 * signing, verifying and round trips through PKCS#8, SPKI and PEM are held against each other
 * instead of against fixed vectors. Refusals run from tables of named cases, and the trace set in
 * each loop tells which row failed.
 */
#include "client/base/ed25519.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "client/base/pem.h"

namespace kestrove {
namespace {

// A well-formed public key of another algorithm, so that refusing it tests the check of the key
// type and not only DER parsing. With `der` null, i2d_PUBKEY allocates the buffer itself, which is
// why the bytes are copied out before OPENSSL_free releases it.
std::string rsaSPKI() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return out;
}

TEST(Pem, FirstBlockWithTextBeforeAndAfter) {
  const std::string pem = encodePEM("PUBLIC KEY", "hello world");
  auto block = decodePEM("comment line\n" + pem + "\n  \n");
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->type, "PUBLIC KEY");
  EXPECT_EQ(block->bytes, "hello world");
  EXPECT_TRUE(onlyWhiteSpace(block->rest));

  // Decoding stops after the first block, so a caller that wants exactly one must look at `rest`
  // itself, as `fromPEM` does when `nothingAfter` is set.
  auto two = decodePEM(pem + encodePEM("OTHER", "x"));
  ASSERT_TRUE(two.has_value());
  EXPECT_FALSE(onlyWhiteSpace(two->rest)) << "a second block stays in the rest";
}

TEST(Pem, MalformedBlocksAreNotBlocks) {
  const std::string good = encodePEM("PUBLIC KEY", "abc");
  struct Case {
    const char* name;
    std::string text;
  };
  // YWJj is the base64 of "abc", so each hand-written body but the one with "*" would decode; the
  // framing alone must cause the refusal there.
  const Case cases[] = {
      {"no block", "just text"},
      {"begin not at line start", "x" + good},
      {"end names another type",
       "-----BEGIN PUBLIC KEY-----\nYWJj\n-----END PRIVATE KEY-----\n"},
      {"no end line", "-----BEGIN PUBLIC KEY-----\nYWJj\n"},
      {"bad base64", "-----BEGIN PUBLIC KEY-----\nYW*j\n-----END PUBLIC KEY-----\n"},
      {"text after the end on its line",
       "-----BEGIN PUBLIC KEY-----\nYWJj\n-----END PUBLIC KEY----- trailing\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decodePEM(c.text).has_value());
  }
  // CRLF line endings and a body split across lines are fine.
  auto crlf = decodePEM("-----BEGIN PUBLIC KEY-----\r\nYW\r\nJj\r\n-----END PUBLIC KEY-----\r\n");
  ASSERT_TRUE(crlf.has_value());
  // The line break falls inside a base64 group (YW, then Jj), so the body has to be joined before
  // it is decoded.
  EXPECT_EQ(crlf->bytes, "abc");
}

TEST(Ed25519, SignVerifyAndKeyRoundTrips) {
  auto key = Ed25519PrivateKey::generate();
  ASSERT_TRUE(key.ok());
  auto sig = key->sign("kestrove-helper-v1");
  ASSERT_TRUE(sig.ok());
  const Ed25519PublicKey pub = key->publicKey();
  EXPECT_TRUE(pub.verify("kestrove-helper-v1", *sig));
  EXPECT_FALSE(pub.verify("kestrove-helper-v2", *sig));
  // One bit changes and the length stays 64, so the refusal must come from the signature
  // arithmetic and not from the size check.
  std::string flipped = *sig;
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  EXPECT_FALSE(pub.verify("kestrove-helper-v1", flipped));
  // With 63 bytes, `verify` returns false on the size alone, before any OpenSSL call.
  EXPECT_FALSE(pub.verify("kestrove-helper-v1", sig->substr(0, 63)));

  // The public half is compared after the private key was written and read back, which shows that
  // the same secret came through.
  auto again = Ed25519PrivateKey::fromPKCS8(key->toPKCS8());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->publicKey().raw(), pub.raw());

  // `toSPKI` encodes through OpenSSL while `fromSPKI` compares against a fixed 12-byte prefix, so
  // equal raw keys also show that the two agree on where the 32 key bytes begin.
  auto fromPem = Ed25519PublicKey::fromPEM(encodePEM("PUBLIC KEY", pub.toSPKI()), true);
  ASSERT_TRUE(fromPem.ok());
  EXPECT_EQ(fromPem->raw(), pub.raw());
}

// A verifier answers as its key does, as often as it is asked: every signature is checked on a
// context of its own, never on the prepared one, which a one-shot check would use up.
TEST(Ed25519, VerifierAnswersAsItsKeyEveryTime) {
  const Ed25519PrivateKey key = Ed25519PrivateKey::generate().value();
  const Ed25519PrivateKey stranger = Ed25519PrivateKey::generate().value();
  const std::string sig = key.sign("kestrove-helper-v1").value();
  std::string flipped = sig;
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  struct Case {
    const char* name;
    std::string message;
    std::string signature;
    bool valid;
  };
  // The wrong lengths 63, 65 and 0 stop at the size check, the other invalid rows reach OpenSSL.
  // The empty message is a valid input: its signature has the full 64 bytes and must be accepted.
  const Case cases[] = {
      {"its signature", "kestrove-helper-v1", sig, true},
      {"another message", "kestrove-helper-v2", sig, false},
      {"a flipped bit", "kestrove-helper-v1", flipped, false},
      {"too short", "kestrove-helper-v1", sig.substr(0, 63), false},
      {"too long", "kestrove-helper-v1", sig + "x", false},
      {"empty", "kestrove-helper-v1", "", false},
      {"another key's", "kestrove-helper-v1", stranger.sign("kestrove-helper-v1").value(), false},
      {"an empty message", "", key.sign("").value(), true},
  };
  const Ed25519Verifier verifier(key.publicKey());
  EXPECT_EQ(verifier.key().raw(), key.publicKey().raw());
  // Later rounds reuse the same verifier after both accepted and refused signatures, so state left
  // behind by an earlier check would show as a changed answer.
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      // The plain key builds a new context for each call and so serves as the reference for the
      // verifier on the next line.
      EXPECT_EQ(key.publicKey().verify(c.message, c.signature), c.valid);
      EXPECT_EQ(verifier.verify(c.message, c.signature), c.valid);
    }
  }
  // A copy shares the prepared key and answers alike.
  const Ed25519Verifier copy = verifier;
  EXPECT_TRUE(copy.verify("kestrove-helper-v1", sig));
  EXPECT_FALSE(Ed25519Verifier(stranger.publicKey()).verify("kestrove-helper-v1", sig));
}

// Takes the DER by value, so the caller's string stays intact for the next case; `at` throws on an
// offset outside it instead of writing there.
std::string replaced(std::string der, std::size_t at, char byte) {
  der.at(at) = byte;
  return der;
}

TEST(Ed25519, RefusesOtherKeysAndFramings) {
  auto key = Ed25519PrivateKey::generate();
  ASSERT_TRUE(key.ok());
  const std::string spki = key->publicKey().toSPKI();
  struct Case {
    const char* name;
    std::string pem;
    bool nothingAfter;
  };
  // In the SPKI, offset 8 is the last byte of the algorithm identifier and offset 9 the tag of the
  // bit string. Changing either keeps the 44 bytes but breaks the prefix match, so OpenSSL's
  // decoder gets the input. The row with parameters adds a two-byte NULL and raises both sequence
  // lengths by two, 0x2a to 0x2c and 0x05 to 0x07, so its DER stays well formed.
  const Case cases[] = {
      {"rsa key", encodePEM("PUBLIC KEY", rsaSPKI()), true},
      {"wrong type", encodePEM("RSA PUBLIC KEY", spki), true},
      {"second block", encodePEM("PUBLIC KEY", spki) + encodePEM("PUBLIC KEY", spki), true},
      {"text after", encodePEM("PUBLIC KEY", spki) + "x", true},
      {"trailing der bytes", encodePEM("PUBLIC KEY", spki + std::string(1, '\0')), true},
      {"truncated der", encodePEM("PUBLIC KEY", spki.substr(0, spki.size() - 1)), true},
      // Of an Ed25519 key's length, but another algorithm's or another type's.
      {"x25519 key", encodePEM("PUBLIC KEY", replaced(spki, 8, '\x6e')), true},
      {"not a bit string", encodePEM("PUBLIC KEY", replaced(spki, 9, '\x04')), true},
      {"algorithm with parameters",
       encodePEM("PUBLIC KEY", std::string("\x30\x2c\x30\x07\x06\x03\x2b\x65\x70\x05\x00", 11) +
                                   spki.substr(9)),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Ed25519PublicKey::fromPEM(c.pem, c.nothingAfter).error().is(ErrorCode::INVALID_INPUT));
  }
  // The same text as the "text after" row, accepted here only because `nothingAfter` is false.
  EXPECT_TRUE(Ed25519PublicKey::fromPEM(encodePEM("PUBLIC KEY", spki) + "x", false).ok())
      << "the hello key reads only the first block";
  EXPECT_TRUE(Ed25519PrivateKey::fromPKCS8("not der").error().is(ErrorCode::INVALID_INPUT));
}

}  // namespace
}  // namespace kestrove
