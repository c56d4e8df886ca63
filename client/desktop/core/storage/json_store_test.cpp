/*
 * Exercises saving and loading one typed record in a scratch directory: the exact bytes written,
 * the size limit, the guard, and the error code for each kind of failure. The tests look at the
 * file and its directory directly as well as through the store, so a refused or cancelled save has
 * to leave the earlier content in place and no temporary file beside it. Bad content is planted
 * with the atomic write beneath the store and must come back from a load as an error, with the
 * file unchanged.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/storage/storage.h"
#include "client/base/testing/scratch_dir.h"

namespace kestrove::desktop {
namespace {

// A record shaped like the stored ones: a text, a list that must be present, a validated number.
struct Sample {
  std::string name;
  // The default is an empty list, which counts as present. Only an explicit reset makes the list
  // absent, and that is encoded as null.
  std::optional<std::vector<std::string>> tags = std::vector<std::string>{};
  std::int64_t count = 0;

  // Zero is the lowest accepted count; the tests use -1 and -5 for the refused side.
  Status Validate() const {
    if (count < 0) return NewAppError(ErrorCode::INVALID_INPUT);
    return okStatus();
  }
  // The order of the fields here is the order of the members in the encoded text, so the literal
  // JSON strings expected below depend on it.
  static constexpr auto jsonFields() {
    return std::tuple{jsonField("name", &Sample::name), jsonField("tags", &Sample::tags),
                      jsonField("count", &Sample::count)};
  }
};

Sample sample(std::string name, std::int64_t count = 1) {
  return Sample{std::move(name), std::vector<std::string>{"a"}, count};
}

class JSONStoreTest : public ::testing::Test {
 protected:
  // A new scratch directory has no "data" inside it, so the first save must create it, and its
  // absence later shows that no write was begun.
  std::string path() const { return dir_.file("data/sample.json"); }
  JSONStore<Sample> store(std::int64_t maxBytes = 16384) { return {path(), maxBytes}; }

  ScratchDir dir_;
};

TEST_F(JSONStoreTest, MissingFileLoadsAsAbsentThenSavedRecordLoadsBack) {
  JSONStore<Sample> s = store();
  Result<std::optional<Sample>> none = s.Load();
  ASSERT_TRUE(none.ok()) << none.error().describe();
  // A missing file is a successful load with an empty value, which lets callers tell first use
  // from a failure.
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(s.Save(sample("first", 7), nullptr).ok());
  EXPECT_EQ(readFile(path()), R"({"name":"first","tags":["a"],"count":7})");
  EXPECT_EQ(modeOf(path()), 0600u);

  Result<std::optional<Sample>> loaded = s.Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().describe();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->name, "first");
  EXPECT_EQ((*loaded)->count, 7);
  EXPECT_EQ((*loaded)->tags, std::vector<std::string>{"a"});
}

TEST_F(JSONStoreTest, EncodingOfExactlyMaxBytesIsSavedOneMoreIsRefused) {
  // The literal is 37 bytes long, so the four-letter name below encodes to 38 and is the first
  // size over the limit.
  const std::size_t exact = std::string(R"({"name":"abc","tags":["a"],"count":1})").size();
  JSONStore<Sample> s = store(static_cast<std::int64_t>(exact));
  ASSERT_TRUE(s.Save(sample("abc"), nullptr).ok());
  EXPECT_EQ(readFile(path()).size(), exact);
  ASSERT_TRUE(s.Load().ok());

  Status tooLong = s.Save(sample("abcd"), nullptr);
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(CodeOf(tooLong.error()), ErrorCode::STORAGE_FAILED);
  // The refused save leaves the 37-byte record from the first save, and the directory listing
  // shows no leftover temporary file.
  EXPECT_EQ(readFile(path()), R"({"name":"abc","tags":["a"],"count":1})");
  EXPECT_EQ(listDir(dir_.file("data")), std::set<std::string>{"sample.json"});
}

TEST_F(JSONStoreTest, RecordsTheReaderWouldRefuseAreNeverWritten) {
  Sample absentList = sample("x");
  absentList.tags.reset();  // written as null, which the reader refuses
  Sample invalid = sample("x", -1);
  struct Case {
    const char* name;
    const Sample* value;
  };
  const Case cases[] = {{"required list left absent", &absentList},
                        {"fails its validation", &invalid}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JSONStore<Sample> s = store();
    // This guard would allow the write, so the refusal can only come from the store's own check of
    // the record; being called at all fails the test.
    Status saved = s.Save(*c.value, [] {
      ADD_FAILURE() << "the guard is asked only for data that will be written";
      return true;
    });
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(CodeOf(saved.error()), ErrorCode::STORAGE_FAILED);
    EXPECT_FALSE(fileExists(dir_.file("data"))) << "not even the directory is made";
  }
}

TEST_F(JSONStoreTest, GuardSayingNoIsCancelledAndKeepsTheOldFile) {
  JSONStore<Sample> s = store();
  ASSERT_TRUE(s.Save(sample("old"), nullptr).ok());
  const std::string before = readFile(path());
  Status saved = s.Save(sample("new"), [] { return false; });
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(CodeOf(saved.error()), ErrorCode::CANCELLED);
  EXPECT_EQ(readFile(path()), before);
  EXPECT_EQ(listDir(dir_.file("data")), std::set<std::string>{"sample.json"});
}

TEST_F(JSONStoreTest, PlatformFailuresAreStorageFailed) {
  // A file stands where the data directory should be.
  ASSERT_TRUE(AtomicWrite(dir_.file("data"), "x", nullptr).ok());
  // The parent of the target is a regular file, so the directory the save needs cannot be made.
  Status saved = store().Save(sample("x"), nullptr);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(CodeOf(saved.error()), ErrorCode::STORAGE_FAILED);
  // A path that runs through a regular file must not be taken for a missing file, or a broken data
  // directory would look like first use.
  Result<std::optional<Sample>> loaded = store().Load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(CodeOf(loaded.error()), ErrorCode::STORAGE_FAILED);
}

TEST_F(JSONStoreTest, BadFilesFailToLoadAndAreLeftAlone) {
  const std::string valid = R"({"name":"abc","tags":[],"count":1})";
  // The valid text is 34 bytes, so the limit is 35: one trailing space still fits, while the two
  // spaces of the first case make 36.
  const std::int64_t limit = static_cast<std::int64_t>(valid.size()) + 1;
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"maxBytes + 1 bytes", valid + "  "},
      {"not JSON", "{\"name\":"},
      {"undeclared member", R"({"name":"a","tags":[],"count":1,"x":1})"},
      {"missing member", R"({"name":"a","tags":[]})"},
      {"null list", R"({"name":"a","tags":null,"count":1})"},
      {"fails its validation", R"({"name":"a","tags":[],"count":-5})"},
      {"duplicate member", R"({"name":"a","name":"b","tags":[],"count":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(AtomicWrite(path(), c.content, nullptr).ok());
    Result<std::optional<Sample>> loaded = store(limit).Load();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(CodeOf(loaded.error()), ErrorCode::STORAGE_FAILED);
    // A failed load neither deletes nor rewrites the file.
    EXPECT_EQ(readFile(path()), c.content);
  }

  // White space up to the limit is still a valid file.
  ASSERT_TRUE(AtomicWrite(path(), valid + " ", nullptr).ok());
  Result<std::optional<Sample>> loaded = store(limit).Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().describe();
  EXPECT_EQ((*loaded)->name, "abc");
}

}  // namespace
}  // namespace kestrove::desktop
