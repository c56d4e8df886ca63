/*
 * Checks SHA-256 against known digests, first in one call and then streamed in pieces, so both
 * paths must agree on the same table. Further tests follow a streaming hash through a move and
 * past its finish, where errors must come back as values. The last test covers the constant-time
 * comparison through both its overloads.
 */
#include "client/base/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/base/encoding.h"

namespace kestrove {
namespace {

// The input owns its bytes because some are built at run time; the digest may be a view because it
// points at string literals.
struct Vector {
  std::string input;
  std::string_view digest;
};

// The published SHA-256 examples, and inputs around the 55/56/64-byte padding boundaries.
std::vector<Vector> knownVectors() {
  // Padding adds one marker byte and an eight-byte length to a 64-byte block. So 55 bytes still
  // fit in one block (55 + 1 + 8 = 64), while 56 spill into a second, and 64 fill a block before
  // any padding.
  return {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
}

TEST(Sha256, KnownVectors) {
  for (const Vector& v : knownVectors()) {
    // The input is cut to 60 characters to keep the million-byte case readable in a failure; the
    // size tells the cases apart.
    SCOPED_TRACE(v.input.substr(0, 60) + " (" + std::to_string(v.input.size()) + " bytes)");
    Result<Sha256Digest> digest = sha256(v.input);
    ASSERT_TRUE(digest.ok()) << digest.error().describe();
    EXPECT_EQ(hexEncode(*digest), v.digest);
    Result<std::string> hex = sha256Hex(v.input);
    ASSERT_TRUE(hex.ok());
    EXPECT_EQ(*hex, v.digest);
  }
}

TEST(Sha256, StreamingInOddChunksEqualsOneShot) {
  for (const Vector& v : knownVectors()) {
    // 63, 64 and 65 straddle the block size, so pieces end just before, on and just after a block
    // boundary; 1000 spans several blocks in one update.
    for (std::size_t chunk : {1u, 3u, 7u, 63u, 64u, 65u, 1000u}) {
      if (v.input.size() > 100000 && chunk < 63)
        continue;  // a million one-byte calls prove nothing more
      SCOPED_TRACE(std::to_string(v.input.size()) + " bytes in chunks of " + std::to_string(chunk));
      Sha256 hash;
      // substr shortens the last piece to what is left. For the empty input the loop does not run,
      // and the digest comes from the empty update below alone.
      for (std::size_t pos = 0; pos < v.input.size(); pos += chunk) {
        ASSERT_TRUE(hash.update(std::string_view(v.input).substr(pos, chunk)).ok());
      }
      ASSERT_TRUE(hash.update(std::string_view()).ok());  // an empty piece changes nothing
      Result<Sha256Digest> digest = hash.finish();
      ASSERT_TRUE(digest.ok()) << digest.error().describe();
      EXPECT_EQ(hexEncode(*digest), v.digest);
    }
  }
}

TEST(Sha256, MovedHashContinuesAndFinishedHashRefusesMore) {
  Sha256 first;
  ASSERT_TRUE(first.update(std::string_view("a")).ok());
  // The move hands over the context with "a" already absorbed, so adding "bc" through the
  // byte-span overload must give the digest of "abc".
  Sha256 second = std::move(first);
  const std::vector<std::uint8_t> bc = {'b', 'c'};
  ASSERT_TRUE(second.update(bc).ok());
  Result<Sha256Digest> digest = second.finish();
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(hexEncode(*digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Once finished, the hash is spent: a plain error, not a digest of nothing or a crash.
  Status more = second.update(std::string_view("d"));
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(more.error().firstCode(), std::nullopt);
  EXPECT_NE(more.error().message().find("no hash in progress"), std::string::npos);
  // The first finish released the context even though it succeeded, so a second one finds none and
  // reports a plain error.
  Result<Sha256Digest> again = second.finish();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().firstCode(), std::nullopt);
}

TEST(ConstantTimeEqual, ComparesWholeContentAndLength) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  static constexpr Case kCases[] = {
      {"", "", true},
      {"digest", "digest", true},
      {"digest", "digesT", false},  // last byte differs
      {"Digest", "digest", false},  // first byte differs
      {"digest", "diges", false},   // a prefix is not equal
      {"", "x", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},  // past a NUL
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(constantTimeEqual(c.a, c.b), c.equal);
    // The same bytes are viewed as unsigned to reach the other overload, which has its own length
    // check and comparison.
    const std::span<const std::uint8_t> a(reinterpret_cast<const std::uint8_t*>(c.a.data()),
                                          c.a.size());
    const std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(c.b.data()),
                                          c.b.size());
    EXPECT_EQ(constantTimeEqual(a, b), c.equal);
  }
  Result<Sha256Digest> x = sha256("x"), y = sha256("y");
  ASSERT_TRUE(x.ok() && y.ok());
  // The temporary result lives until the end of the full expression, so the span over its digest
  // stays valid during the comparison.
  EXPECT_TRUE(constantTimeEqual(*x, *sha256("x")));
  EXPECT_FALSE(constantTimeEqual(*x, *y));
}

}  // namespace
}  // namespace kestrove
