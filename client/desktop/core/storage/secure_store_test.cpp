/*
 * Runs SecureStore against files in a scratch directory and a scripted key provider, checking what
 * loads, saves and clears return, which mode the store then reports and what is left on disk. The
 * fixture hands the same path and provider to the stores it opens, so a second store stands for a
 * restarted client. Tests change the provider's behaviour or the file's bytes between calls, so
 * the order of steps matters. The recurring rule is that a file which cannot be opened locks the
 * store and stays unchanged, while a refused save leaves the earlier file and mode alone.
 */
#include "client/desktop/core/storage/secure_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/base/json_codec.h"
#include "client/base/testing/fake_random.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/storage/session_file.h"
#include "client/base/testing/scratch_dir.h"
#include "client/base/testing/error_codes.h"

namespace kestrove::desktop {
namespace {

// A key provider that keeps state like the real one: no key until one is made with create.
class FakeKeyProvider final : public KeyProvider {
 public:
  // WrongLength is a success carrying 16 bytes, so the store has to check the size itself;
  // Unavailable and Locked are errors of different kinds.
  enum class Behaviour { Works, Unavailable, Locked, WrongLength };

  // Records the call before picking an answer, so failing calls count too. Under Works, a missing
  // key is an error unless `create` is true; once made, the same 32 bytes come back on later
  // calls.
  Result<std::string> Key(bool create) override {
    calls.push_back(create);
    switch (behaviour) {
      case Behaviour::Unavailable:
        return ErrSystemKeyStorageUnavailable();
      case Behaviour::Locked:
        return NewAppError(ErrorCode::STORAGE_LOCKED);
      case Behaviour::WrongLength:
        return std::string(16, 'k');
      case Behaviour::Works:
        break;
    }
    if (!key) {
      if (!create) return ErrSystemKeyStorageUnavailable();
      key = std::string(32, '\x5a');
    }
    return *key;
  }

  Behaviour behaviour = Behaviour::Works;
  // Lives as long as the provider rather than one store, so a file sealed by one store opens in
  // the next.
  std::optional<std::string> key;
  std::vector<bool> calls;
};

// A valid record whose token can be varied, so that a test can tell which save it is reading back.
Persisted record(std::string token = "panel-token-secret") {
  Persisted p;
  p.schemaVersion = 1;
  p.productId = "kestrove-network";
  p.environment = "production";
  p.session = Session{"account-1", "user@example.com", std::move(token),
                      "0f8fad5b-d9cb-469f-a165-70867728950e"};
  p.restrictions = {ErrorCode::ACCOUNT_EXPIRED};
  p.timeUpper = 1'700'000'000'000;
  return p;
}

class SecureStoreTest : public ::testing::Test {
 protected:
  // The "data" directory does not exist at first; the first successful write creates it, which
  // lets a test assert that nothing was written at all.
  std::string path() const { return dir_.file("data/session.v2.enc"); }
  // Each call gives a store with nothing in memory yet, so what it loads must come from the disk.
  std::unique_ptr<SecureStore> open() {
    return std::make_unique<SecureStore>(path(), provider_, random_);
  }
  // Seals `plaintext` under the provider's key, as a save would, and puts it in place.
  void writeSealed(const std::string& plaintext) {
    // Keeps a key that is already there, so the file and a store opened afterwards agree on it.
    if (!provider_->key) provider_->key = std::string(32, '\x5a');
    // The seal itself is valid, so when a load of this file locks, the reason is the plaintext and
    // not the cipher.
    Result<std::string> file = sealSessionFile(*provider_->key, std::string(12, 'n'), plaintext);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(AtomicWrite(path(), *file, nullptr).ok());
  }

  ScratchDir dir_;
  // Shared with the stores, so a change of behaviour reaches a store that is already open at its
  // next request for a key.
  std::shared_ptr<FakeKeyProvider> provider_ = std::make_shared<FakeKeyProvider>();
  OsRandom& random_ = osRandom();
};

TEST_F(SecureStoreTest, FirstLoadMakesTheKeyAndFindsNoRecord) {
  auto store = open();
  EXPECT_EQ(store->Mode(), "memory");
  Result<std::optional<Persisted>> loaded = store->Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().describe();
  EXPECT_FALSE(loaded->has_value());
  EXPECT_EQ(store->Mode(), "encrypted");
  // One request, with `create` true: with no file present, there is nothing that a new key would
  // fail to open.
  EXPECT_EQ(provider_->calls, std::vector<bool>{true});
  EXPECT_TRUE(provider_->key.has_value());
  EXPECT_FALSE(fileExists(path()));
}

TEST_F(SecureStoreTest, SavedRecordIsSealedAndLoadsBackInANewProcess) {
  auto store = open();
  ASSERT_TRUE(store->Save(record(), nullptr).ok());
  EXPECT_EQ(store->Mode(), "encrypted");

  const std::string file = readFile(path());
  const std::string plaintext = *EncodeJSON(record());
  // 20 bytes of magic and 12 of nonce make 32, then the ciphertext is as long as the plaintext,
  // then 16 bytes of tag: a 300-byte record would give 348.
  EXPECT_EQ(file.size(), 32 + plaintext.size() + 16);
  EXPECT_EQ(file.substr(0, 20), kSessionMagic);
  EXPECT_EQ(file.find("panel-token-secret"), std::string::npos);
  EXPECT_EQ(modeOf(path()), 0600u);

  // A fresh nonce for every save.
  ASSERT_TRUE(store->Save(record(), nullptr).ok());
  // Bytes 20 to 31 are the nonce. Record and key are the same in both saves, and AES-GCM loses its
  // protection when a nonce repeats under one key.
  EXPECT_NE(readFile(path()).substr(20, 12), file.substr(20, 12));

  auto later = open();
  Result<std::optional<Persisted>> loaded = later->Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().describe();
  ASSERT_TRUE(loaded->has_value());
  // The first dereference unwraps the Result, the second the optional.
  EXPECT_EQ(**loaded, record());
  EXPECT_EQ(later->Mode(), "encrypted");
  // The last entry belongs to the load by `later`, because the saves asked earlier.
  EXPECT_EQ(provider_->calls.back(), false) << "an existing file never makes a key";
}

TEST_F(SecureStoreTest, WithoutKeyStorageTheRecordStaysInMemoryOnly) {
  provider_->behaviour = FakeKeyProvider::Behaviour::Unavailable;
  auto store = open();
  ASSERT_TRUE(store->Save(record("first"), nullptr).ok());
  EXPECT_EQ(store->Mode(), "memory");
  // Looks at the directory rather than the file, so even creating an empty "data" would fail the
  // test.
  EXPECT_FALSE(fileExists(dir_.file("data"))) << "nothing at all reaches the disk";

  Result<std::optional<Persisted>> loaded = store->Load();
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->session.token, "first");
  EXPECT_EQ(store->Mode(), "memory");

  // The next start begins without a session.
  auto restarted = open();
  Result<std::optional<Persisted>> fresh = restarted->Load();
  ASSERT_TRUE(fresh.ok());
  EXPECT_FALSE(fresh->has_value());

  // No provider at all behaves the same.
  SecureStore none(path(), nullptr);
  ASSERT_TRUE(none.Save(record(), nullptr).ok());
  EXPECT_EQ(none.Mode(), "memory");
  EXPECT_FALSE(fileExists(path()));
}

TEST_F(SecureStoreTest, AnyChangedByteLocksUntilClear) {
  // The tag starts right after the ciphertext, so its offset depends on the length of the encoded
  // record.
  const std::size_t plaintextSize = EncodeJSON(record())->size();
  struct Case {
    const char* region;
    std::size_t offset;
  };
  // With the magic at 0, the nonce at 20 and the ciphertext at 32, offset 25 is the sixth nonce
  // byte and 40 the ninth ciphertext byte; the last row hits the sixth byte of the tag.
  const Case cases[] = {
      {"magic", 3},
      {"nonce", 25},
      {"ciphertext", 40},
      {"tag", 32 + plaintextSize + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    // Each round needs an intact file to damage. This save works because the round before ended
    // with a clear and a good save under the same key.
    ASSERT_TRUE(open()->Save(record(), nullptr).ok());
    std::string damaged = readFile(path());
    // XOR with a non-zero mask changes the byte whatever its value, so the damage cannot be a
    // no-op.
    damaged[c.offset] = static_cast<char>(damaged[c.offset] ^ 0x20);
    ASSERT_TRUE(AtomicWrite(path(), damaged, nullptr).ok());

    auto store = open();
    Result<std::optional<Persisted>> loaded = store->Load();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(CodeOf(loaded.error()), ErrorCode::STORAGE_LOCKED);
    EXPECT_EQ(store->Mode(), "locked");

    // Locked: saves are refused and the file stays exactly as it was.
    Status saved = store->Save(record("newer"), nullptr);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(CodeOf(saved.error()), ErrorCode::STORAGE_LOCKED);
    EXPECT_EQ(readFile(path()), damaged);
    EXPECT_EQ(store->Mode(), "locked");

    // Clearing removes the damaged file and ends the lock; the key is still available, so the mode
    // goes straight to encrypted.
    ASSERT_TRUE(store->Clear().ok());
    EXPECT_FALSE(fileExists(path()));
    EXPECT_EQ(store->Mode(), "encrypted");
    ASSERT_TRUE(store->Save(record("after clear"), nullptr).ok());
    Result<std::optional<Persisted>> reloaded = open()->Load();
    ASSERT_TRUE(reloaded.ok());
    EXPECT_EQ((*reloaded)->session.token, "after clear");
  }
}

TEST_F(SecureStoreTest, FilesThatCannotBeOpenedLock) {
  const std::string magic(kSessionMagic);
  Persisted wrongVersion = record();
  wrongVersion.schemaVersion = 2;
  // Edited as text, because the code to be planted is not one that the typed record could be
  // given.
  std::string unknownRestriction = *EncodeJSON(record());
  const std::string known = "\"ACCOUNT_EXPIRED\"";
  // Relies on the encoder writing the code in exactly this form: otherwise `find` gives npos and
  // `replace` throws.
  unknownRestriction.replace(unknownRestriction.find(known), known.size(), "\"NOT_A_CODE\"");

  struct Case {
    const char* name;
    std::string file;  // empty: seal `plaintext`
    std::string plaintext;
  };
  // The first three rows are raw files: 20 + 11 bytes is one short of a header, 20 + 12 is a
  // header without a tag, and 20 + 40 is long enough that the magic alone is refused. The others
  // authenticate but hold a record that must not be accepted.
  const Case cases[] = {
      {"31 bytes with the magic", magic + std::string(11, 'n'), ""},
      {"32 bytes with the magic", magic + std::string(12, 'n'), ""},
      {"wrong magic", "KESTROVE-SESSION-V1" + std::string(1, '\0') + std::string(40, 'x'), ""},
      {"schemaVersion 2", "", *EncodeJSON(wrongVersion)},
      {"unknown restriction", "", unknownRestriction},
      {"not JSON", "", "{\"schemaVersion\":1"},
      {"empty record", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file.empty()) {
      // A fatal assertion inside the helper only returns from the helper; this wrapper ends the
      // test as well.
      ASSERT_NO_FATAL_FAILURE(writeSealed(c.plaintext));
    } else {
      // Sets the key in place, so that the lock comes from the file and not from a missing key.
      provider_->key = std::string(32, '\x5a');
      ASSERT_TRUE(AtomicWrite(path(), c.file, nullptr).ok());
    }
    const std::string before = readFile(path());
    auto store = open();
    Result<std::optional<Persisted>> loaded = store->Load();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(CodeOf(loaded.error()), ErrorCode::STORAGE_LOCKED);
    EXPECT_EQ(store->Mode(), "locked");
    EXPECT_EQ(readFile(path()), before) << "a load never repairs or deletes";
  }
}

TEST_F(SecureStoreTest, FileWithoutItsKeyLocksAndIsKept) {
  ASSERT_TRUE(open()->Save(record(), nullptr).ok());
  const std::string before = readFile(path());
  // Both provider errors must end as STORAGE_LOCKED when a file exists. Without a file,
  // Unavailable merely leaves the store in memory mode.
  for (auto behaviour :
       {FakeKeyProvider::Behaviour::Unavailable, FakeKeyProvider::Behaviour::Locked}) {
    provider_->behaviour = behaviour;
    auto store = open();
    Result<std::optional<Persisted>> loaded = store->Load();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(CodeOf(loaded.error()), ErrorCode::STORAGE_LOCKED);
    EXPECT_EQ(store->Mode(), "locked");
    EXPECT_EQ(CodeOf(store->Save(record("other"), nullptr).error()), ErrorCode::STORAGE_LOCKED);
    EXPECT_EQ(readFile(path()), before);
  }

  // A later load that succeeds unlocks the store.
  provider_->behaviour = FakeKeyProvider::Behaviour::Works;
  auto store = open();
  provider_->behaviour = FakeKeyProvider::Behaviour::Locked;
  // The same store object fails here and succeeds two steps later, so a lock caused by the key
  // storage must not be final.
  ASSERT_EQ(failureCode(store->Load()), ErrorCode::STORAGE_LOCKED);
  provider_->behaviour = FakeKeyProvider::Behaviour::Works;
  ASSERT_TRUE(store->Load().ok());
  EXPECT_EQ(store->Mode(), "encrypted");
  EXPECT_TRUE(store->Save(record("unlocked"), nullptr).ok());
}

TEST_F(SecureStoreTest, GuardIsAskedBeforeStartingBeforeReplacingAndAfter) {
  auto store = open();
  ASSERT_TRUE(store->Save(record("old"), nullptr).ok());
  const std::string before = readFile(path());

  struct Case {
    const char* name;
    int answerNoAt;  // 1-based question that answers no; 0: always yes
    bool saved;
  };
  static constexpr Case kCases[] = {
      {"no at the first question", 1, false},
      {"no just before the replacement", 2, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    // Counts the question, then compares: with `answerNoAt` 2 the first call sees 1 and says yes,
    // the second sees 2 and says no.
    Status result = store->Save(record("new"), [&] { return ++asked != c.answerNoAt; });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(CodeOf(result.error()), ErrorCode::CANCELLED);
    // No further question follows a no.
    EXPECT_EQ(asked, c.answerNoAt);
    EXPECT_EQ(readFile(path()), before);
    // The listing also shows that no temporary file stays behind after a cancelled save.
    EXPECT_EQ(listDir(dir_.file("data")), std::set<std::string>{"session.v2.enc"});
    EXPECT_EQ(store->Mode(), "encrypted");
  }

  // No only after the write: the file is replaced, the record in memory is not.
  int asked = 0;
  // The third question comes after the file has been replaced, so a no there can no longer cancel
  // and the save still reports success.
  ASSERT_TRUE(store->Save(record("written"), [&] { return ++asked != 3; }).ok());
  EXPECT_EQ(asked, 3);
  EXPECT_EQ((*open()->Load())->session.token, "written");
  // With the file gone, a load answers from the record in memory, which is how the test can see
  // that it is still "old".
  ASSERT_EQ(::unlink(path().c_str()), 0);
  Result<std::optional<Persisted>> kept = store->Load();
  ASSERT_TRUE(kept.ok());
  ASSERT_TRUE(kept->has_value());
  EXPECT_EQ((*kept)->session.token, "old");
}

TEST_F(SecureStoreTest, FailedSavesChangeNothing) {
  auto store = open();
  ASSERT_TRUE(store->Save(record("kept"), nullptr).ok());
  const std::string before = readFile(path());

  Persisted invalid = record();
  invalid.session.email = "not an e-mail";
  // Forgets the request made by the first save, so the check below covers the refused one alone.
  provider_->calls.clear();
  Status refused = store->Save(invalid, nullptr);
  EXPECT_EQ(CodeOf(refused.error()), ErrorCode::STORAGE_FAILED);
  EXPECT_TRUE(provider_->calls.empty()) << "invalid data is refused before the key is asked for";

  provider_->behaviour = FakeKeyProvider::Behaviour::WrongLength;
  // The provider reports success here, so the failure has to come from the key's length.
  EXPECT_EQ(CodeOf(store->Save(record("x"), nullptr).error()), ErrorCode::STORAGE_FAILED);
  provider_->behaviour = FakeKeyProvider::Behaviour::Locked;
  // A locked key storage during a save is STORAGE_FAILED, not STORAGE_LOCKED: the store was
  // already open and its mode stays encrypted.
  EXPECT_EQ(CodeOf(store->Save(record("x"), nullptr).error()), ErrorCode::STORAGE_FAILED);
  provider_->behaviour = FakeKeyProvider::Behaviour::Works;

  FailingRandom noRandom;
  // The random source is given at construction, so this needs a store of its own; having completed
  // nothing, it is still in memory mode.
  SecureStore withoutRandom(path(), provider_, noRandom);
  EXPECT_EQ(CodeOf(withoutRandom.Save(record("x"), nullptr).error()), ErrorCode::STORAGE_FAILED);
  EXPECT_EQ(withoutRandom.Mode(), "memory");

  // Checked once for all the refused saves above: none may touch the file, the mode or the
  // directory.
  EXPECT_EQ(readFile(path()), before);
  EXPECT_EQ(store->Mode(), "encrypted");
  EXPECT_EQ(listDir(dir_.file("data")), std::set<std::string>{"session.v2.enc"});
}

TEST_F(SecureStoreTest, ReadAndRemoveFailuresAreStorageFailedAndKeepTheMode) {
  // A directory where the file should be: it cannot be read as a file, nor removed.
  ASSERT_EQ(::mkdir(dir_.file("data").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(path().c_str(), 0700), 0);
  // With an entry inside, even a call that removes empty directories would fail.
  ASSERT_TRUE(AtomicWrite(path() + "/inside", "x", nullptr).ok());
  auto store = open();
  Result<std::optional<Persisted>> loaded = store->Load();
  ASSERT_FALSE(loaded.ok());
  // Not STORAGE_LOCKED: no content was read that could have been judged, so the mode stays where
  // it began.
  EXPECT_EQ(CodeOf(loaded.error()), ErrorCode::STORAGE_FAILED);
  EXPECT_EQ(store->Mode(), "memory");

  Status cleared = store->Clear();
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(CodeOf(cleared.error()), ErrorCode::STORAGE_FAILED);
  EXPECT_EQ(store->Mode(), "memory");
}

TEST_F(SecureStoreTest, ClearForgetsTheRecordAndReportsTheKeyStorage) {
  auto store = open();
  ASSERT_TRUE(store->Save(record(), nullptr).ok());
  ASSERT_TRUE(store->Clear().ok());
  EXPECT_FALSE(fileExists(path()));
  EXPECT_EQ(store->Mode(), "encrypted");
  Result<std::optional<Persisted>> loaded = store->Load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->has_value());

  // Clearing with no file and no key storage: success, memory mode, the kept record gone.
  provider_->behaviour = FakeKeyProvider::Behaviour::Unavailable;
  // Without key storage this save keeps the record in memory, which gives the clear something to
  // forget.
  ASSERT_TRUE(store->Save(record(), nullptr).ok());
  ASSERT_TRUE(store->Clear().ok());
  EXPECT_EQ(store->Mode(), "memory");
  EXPECT_FALSE(store->Load()->has_value());
}

}  // namespace
}  // namespace kestrove::desktop
