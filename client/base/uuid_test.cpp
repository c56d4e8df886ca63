/*
 * Checks the text newUUID builds from fixed bytes, where the whole result is known, then the form
 * and uniqueness of 200 ids from the system's generator. A last test expects the process to die
 * when the random source fails.
 */
#include "client/base/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "client/base/testing/fake_random.h"

namespace kestrove {
namespace {

// The text form: 8-4-4-4-12 lower-case hex digits, version 4, variant 10xx.
bool uuidForm(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 opens the third group and 19 the fourth. Top bits 10 leave only 8, 9, a or b there.
  return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

TEST(NewUUID, VersionAndVariantBitsWhateverTheRandomBytes) {
  // All-zero and all-one bytes are the extremes of the masks; the real generator the common case.
  FixedRandom zeros(std::string(1, '\0'));
  FixedRandom ones(std::string(1, '\xff'));
  EXPECT_EQ(newUUID(zeros), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(newUUID(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");

  // Byte 6 is 0xcd and becomes 0x4d; byte 8 is 0xfe and becomes 0xbe. The other bytes appear
  // unchanged.
  FixedRandom counting(
      std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\xfe\xdc\xba\x98\x76\x54\x32\x10", 16));
  EXPECT_EQ(newUUID(counting), "01234567-89ab-4def-bedc-ba9876543210");

  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = newUUID(osRandom());
    ASSERT_TRUE(uuidForm(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(NewUUIDDeathTest, FailingRandomSourceIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FailingRandom failing;
  EXPECT_DEATH((void)newUUID(failing), "no random bytes");
}

}  // namespace
}  // namespace kestrove
