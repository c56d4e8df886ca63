/*
 * Pins the sealed format with fixed keys and nonces, then checks what opening refuses. One test
 * compares whole files against stored hex, so a change of layout, cipher or additional data shows
 * up even if sealing and opening still agree with each other. The others damage, shorten or
 * mis-key a file and expect STORAGE_LOCKED, or pass wrong key and nonce sizes and expect an error.
 */
#include "client/desktop/core/storage/session_file.h"

#include <gtest/gtest.h>

#include <string>

#include "client/base/encoding.h"
#include "client/desktop/core/common/errors.h"

namespace kestrove::desktop {
namespace {

// Gives `n` bytes rising from `first`: counting(3, 100) is 100, 101, 102. As neighbours differ, a
// shifted or swapped byte changes the result.
std::string counting(std::size_t n, int first) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(first + static_cast<int>(i));
  return out;
}

const std::string kKey = counting(32, 0);
const std::string kNonce = counting(12, 100);

TEST(SessionFile, MatchesTheStoredFormatByteForByte) {
  // Files written by earlier builds must keep opening: these are AES-256-GCM over the record with
  // the magic as additional data, computed independently of this code.
  struct Case {
    const char* plaintext;
    const char* fileHex;
  };
  // The empty plaintext is the smallest file, 32 + 0 + 16 = 48 bytes, and takes the path that
  // skips the text update.
  static constexpr Case kCases[] = {
      {R"({"schemaVersion":1})",
       "4b455354524f56452d53455353494f4e2d5632006465666768696a6b6c6d6e6f3339ad05118c3bff68072d9bb3"
       "0a04df78f37b18ff50c74858774216e2ad2677cecf29"},
      {"",
       "4b455354524f56452d53455353494f4e2d5632006465666768696a6b6c6d6e6ffb3faad7df8910d53b303690"
       "33aceffa"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.plaintext);
    Result<std::string> file = sealSessionFile(kKey, kNonce, c.plaintext);
    ASSERT_TRUE(file.ok()) << file.error().describe();
    EXPECT_EQ(hexEncode(*file), c.fileHex);
    EXPECT_EQ(file->size(), 32 + std::string_view(c.plaintext).size() + 16);
    // The explicit length keeps the zero byte, at which a plain literal would end.
    EXPECT_EQ(file->substr(0, 20), std::string_view("KESTROVE-SESSION-V2\0", 20));
    EXPECT_EQ(file->substr(20, 12), kNonce);

    // Opens the stored bytes rather than the file just sealed, so both directions are tied to the
    // format separately.
    Result<std::string> opened = openSessionFile(kKey, *hexDecode(c.fileHex));
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, c.plaintext);
  }
}

TEST(SessionFile, AnyChangedByteLocks) {
  const std::string plaintext = R"({"session":{"token":"secret-token"}})";
  Result<std::string> file = sealSessionFile(kKey, kNonce, plaintext);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->find("secret-token"), std::string::npos);

  struct Case {
    const char* region;
    std::size_t offset;
  };
  // Takes the first and last byte of each region, where an offset wrong by one would show. Offset
  // 19 proves that the zero byte counts as part of the magic.
  const Case cases[] = {
      {"magic", 0},
      {"magic's zero byte", 19},
      {"nonce", 20},
      {"nonce end", 31},
      {"ciphertext", 32},
      {"ciphertext end", 32 + plaintext.size() - 1},
      {"tag", 32 + plaintext.size()},
      {"tag end", file->size() - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    std::string damaged = *file;
    damaged[c.offset] = static_cast<char>(damaged[c.offset] ^ 0x01);
    Result<std::string> opened = openSessionFile(kKey, damaged);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(CodeOf(opened.error()), ErrorCode::STORAGE_LOCKED);
  }

  std::string otherKey = kKey;
  // This byte was 5, so the key really differs, by a single byte.
  otherKey[5] = 'x';
  EXPECT_EQ(CodeOf(openSessionFile(otherKey, *file).error()), ErrorCode::STORAGE_LOCKED);
}

TEST(SessionFile, ShortFilesLock) {
  const std::string magic(kSessionMagic);
  const std::string header = magic + kNonce;
  // The lengths are 0, 19, 20, 31, 32, 47 and 48. Only the last is long enough to reach the
  // cipher, where its made-up tag fails.
  for (const std::string& file :
       {std::string(), magic.substr(0, 19), magic, header.substr(0, 31), header,
        header + std::string(15, 'x'), header + std::string(16, 'x')}) {
    SCOPED_TRACE(file.size());
    Result<std::string> opened = openSessionFile(kKey, file);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(CodeOf(opened.error()), ErrorCode::STORAGE_LOCKED);
  }
}

TEST(SessionFile, KeyAndNonceSizesAreChecked) {
  // 16 bytes would suit AES-128, but only 32 are accepted here.
  EXPECT_FALSE(sealSessionFile(counting(16, 0), kNonce, "x").ok());
  // GCM itself can work with a 16-byte nonce, so the refusal comes from the explicit size check.
  EXPECT_FALSE(sealSessionFile(kKey, counting(16, 0), "x").ok());
  EXPECT_FALSE(openSessionFile(counting(31, 0), std::string(64, 'x')).ok());
}

}  // namespace
}  // namespace kestrove::desktop
