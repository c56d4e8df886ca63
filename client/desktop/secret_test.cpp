/*
 * Drives the key provider against a fake credential store and scripted random sources. Besides the
 * returned key or error, the tests count reads, writes and random fills, because the main promise
 * is about what does not happen: an entry that exists, or might exist, is not replaced. The tests
 * fall into creation and caching, unusable entries, and stores or random sources that fail.
 */
#include "client/desktop/secret.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/base/encoding.h"
#include "client/base/testing/fake_random.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/testing/fake_credential_store.h"

namespace kestrove::desktop {
namespace {

constexpr char kService[] = "com.kestrove.network";
// Spelled out instead of built from kService and kUser, so a change to the stored name fails here;
// keys already saved under it would no longer be found.
constexpr char kTarget[] = "com.kestrove.network:session-key";
constexpr char kUser[] = "session-key";

// Counts up from `first`, so bytes(3, 'A') is "ABC". Distinct neighbouring bytes make a shifted or
// truncated key show up in a comparison.
std::string bytes(std::size_t n, char first) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(first + static_cast<char>(i));
  return out;
}

class KeyProviderTest : public ::testing::Test {
 protected:
  // Declaration order matters: provider_ is built from store_ and keeps a reference to random_, so
  // both must come before it and be destroyed after it.
  std::shared_ptr<FakeCredentialStore> store_ = std::make_shared<FakeCredentialStore>();
  FixedRandom random_{bytes(32, 'A')};
  systemKeyProvider provider_{kService, store_, random_};
};

TEST_F(KeyProviderTest, AbsentEntryWithoutCreateIsUnavailableAndCreatesNothing) {
  Result<std::string> key = provider_.Key(false);
  ASSERT_FALSE(key.ok());
  EXPECT_TRUE(isSystemKeyStorageUnavailable(key.error())) << key.error().describe();
  EXPECT_FALSE(isKeychainItemMissing(key.error())) << "the internal error stays inside";
  EXPECT_EQ(key.error().message(), "system key storage unavailable");
  EXPECT_EQ(store_->writes(), 0);
  EXPECT_EQ(store_->size(), 0u);
  // No random bytes may even be drawn when creation was not asked for.
  EXPECT_EQ(random_.fills(), 0);
}

TEST_F(KeyProviderTest, CreatesOnceThenServesTheCachedKey) {
  Result<std::string> first = provider_.Key(true);
  ASSERT_TRUE(first.ok()) << first.error().describe();
  EXPECT_EQ(*first, bytes(32, 'A'));

  std::optional<FakeCredentialStore::Entry> entry = store_->entry(kTarget);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->user, kUser);
  // 32 bytes make ten full groups of three and one of two, eleven groups of four characters: 44
  // with the padding.
  EXPECT_EQ(entry->secret.size(), 44u);
  EXPECT_EQ(entry->secret, base64Encode(bytes(32, 'A'), Base64Form::Standard));
  EXPECT_EQ(store_->writes(), 1);

  // Creation itself reads the store first, to learn that the entry is absent, so later reads are
  // compared with this baseline and not with zero.
  const int readsAfterCreate = store_->reads();
  for (bool create : {false, true, false}) {
    Result<std::string> again = provider_.Key(create);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *first);
  }
  EXPECT_EQ(store_->reads(), readsAfterCreate) << "the cached key needs no store";
  EXPECT_EQ(store_->writes(), 1);
}

TEST_F(KeyProviderTest, ExistingEntryIsReadNeverReplaced) {
  const std::string stored = bytes(32, 'a');
  store_->put(kTarget, kUser, base64Encode(stored, Base64Form::Standard));
  Result<std::string> key = provider_.Key(true);
  ASSERT_TRUE(key.ok()) << key.error().describe();
  EXPECT_EQ(*key, stored);
  EXPECT_EQ(store_->writes(), 0);
  // Even with create set, a found entry ends the search before the random source is touched.
  EXPECT_EQ(random_.fills(), 0);

  // Another process with a fresh provider sees the same key.
  systemKeyProvider other(kService, store_, random_);
  Result<std::string> otherKey = other.Key(false);
  ASSERT_TRUE(otherKey.ok());
  EXPECT_EQ(*otherKey, stored);
}

TEST_F(KeyProviderTest, CallersGetTheirOwnCopies) {
  Result<std::string> first = provider_.Key(true);
  ASSERT_TRUE(first.ok());
  const std::string original = *first;
  (*first)[0] = static_cast<char>(~(*first)[0]);
  first->append("tampered");
  Result<std::string> second = provider_.Key(false);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, original);
}

TEST_F(KeyProviderTest, WellFormedEntryOfAnotherLengthLocksEveryCall) {
  // The sizes lie on both sides of 32, its direct neighbours included. Size 0 is the odd one: the
  // entry exists with an empty text, which must count as a key of wrong length and not as an
  // absent entry.
  for (std::size_t size : {16u, 0u, 31u, 33u, 64u}) {
    SCOPED_TRACE(size);
    const std::string stored = base64Encode(bytes(size, 'k'), Base64Form::Standard);
    auto store = std::make_shared<FakeCredentialStore>();
    store->put(kTarget, kUser, stored);
    systemKeyProvider provider(kService, store, random_);
    // Repeated calls show that the refusal is not a one-time state: no wrong-length key gets
    // cached, and create does not overwrite it.
    for (bool create : {true, false, true}) {
      Result<std::string> key = provider.Key(create);
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(CodeOf(key.error()), ErrorCode::STORAGE_LOCKED);
      EXPECT_FALSE(isSystemKeyStorageUnavailable(key.error()));
    }
    EXPECT_EQ(store->entry(kTarget)->secret, stored) << "neither repaired nor replaced";
    EXPECT_EQ(store->writes(), 0);
  }
}

TEST_F(KeyProviderTest, EntryThatIsNotStrictBase64IsUnavailable) {
  const std::string canonical = base64Encode(bytes(32, 'A'), Base64Form::Standard);
  ASSERT_EQ(canonical.back(), '=');
  std::string nonCanonical = canonical;
  // Index 42 is the last character before the '='. The final byte is 'A' + 31 = 0x60, whose low
  // four bits are zero, so this character is 'A' (value 0); 'B' (value 1) sets one of the two
  // unused bits.
  nonCanonical[42] = static_cast<char>(nonCanonical[42] + 1);  // leftover bits no longer zero
  // The URL-safe case starts at 0xfb because its first six bits, 111110, are 62, which that
  // alphabet writes as '-' and the standard one as '+'.
  const std::string cases[] = {
      canonical.substr(0, 43),                           // unpadded
      base64Encode(bytes(32, '\xfb'), Base64Form::Url),  // the URL-safe alphabet
      nonCanonical,
      " " + canonical,
      canonical + "\n",
      "not base64 at all!",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto store = std::make_shared<FakeCredentialStore>();
    store->put(kTarget, kUser, text);
    systemKeyProvider provider(kService, store, random_);
    for (bool create : {false, true}) {
      Result<std::string> key = provider.Key(create);
      ASSERT_FALSE(key.ok());
      EXPECT_TRUE(isSystemKeyStorageUnavailable(key.error())) << key.error().describe();
    }
    // An undecodable text stays in place even with create, since it is not a missing entry.
    EXPECT_EQ(store->entry(kTarget)->secret, text);
    EXPECT_EQ(store->writes(), 0);
  }
}

TEST_F(KeyProviderTest, LockedOrBrokenStoreIsNeverTakenForAnAbsentEntry) {
  // A locked keyring, a dismissed unlock, a service that does not answer: with create the
  // provider must not write a new key over an entry it could not see.
  const std::string existing = base64Encode(bytes(32, 'x'), Base64Form::Standard);
  store_->put(kTarget, kUser, existing);
  store_->failReads(Error::plain("secret service: the default keyring is locked"));
  for (bool create : {true, false}) {
    Result<std::string> key = provider_.Key(create);
    ASSERT_FALSE(key.ok());
    EXPECT_TRUE(isSystemKeyStorageUnavailable(key.error()));
  }
  EXPECT_EQ(store_->writes(), 0);
  EXPECT_EQ(random_.fills(), 0);

  // Once the keyring opens, the existing key comes back.
  store_->failReads(std::nullopt);
  // The earlier failures left nothing cached, so this call goes back to the store; create is set
  // on purpose, to show that the old key still wins.
  Result<std::string> key = provider_.Key(true);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, bytes(32, 'x'));
}

TEST_F(KeyProviderTest, FailedCreationIsUnavailableAndNotCached) {
  store_->failWrites(Error::plain("secret service: store: no answer"));
  Result<std::string> key = provider_.Key(true);
  ASSERT_FALSE(key.ok());
  EXPECT_TRUE(isSystemKeyStorageUnavailable(key.error()));
  EXPECT_EQ(store_->size(), 0u);

  // A later call tries again and succeeds.
  store_->failWrites(std::nullopt);
  // This works only because the failed attempt did not keep its key: a cached one would be
  // returned without another write, and the store would stay empty.
  Result<std::string> retry = provider_.Key(true);
  ASSERT_TRUE(retry.ok()) << retry.error().describe();
  EXPECT_EQ(store_->size(), 1u);

  FailingRandom noRandom;
  auto empty = std::make_shared<FakeCredentialStore>();
  systemKeyProvider withoutRandom(kService, empty, noRandom);
  Result<std::string> noKey = withoutRandom.Key(true);
  ASSERT_FALSE(noKey.ok());
  EXPECT_TRUE(isSystemKeyStorageUnavailable(noKey.error()));
  // The random source fails before the store is asked to write anything.
  EXPECT_EQ(empty->writes(), 0);
}

TEST(KeyProviderWithoutStore, IsUnavailable) {
  // A null store is a supported state, reported as unavailable before any read is tried.
  systemKeyProvider provider(kService, nullptr);
  Result<std::string> key = provider.Key(true);
  ASSERT_FALSE(key.ok());
  EXPECT_TRUE(isSystemKeyStorageUnavailable(key.error()));
}

}  // namespace
}  // namespace kestrove::desktop
