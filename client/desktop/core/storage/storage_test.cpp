/*
 * Runs `AtomicWrite` and `readBounded` against real files in a scratch directory and checks what
 * is left on disk as well as what is returned. The write tests follow one replacement through its
 * stages: new content in a temporary file, the guard's answer, then the rename or the cleanup. The
 * read tests cover the size limit and separate three outcomes: a missing file, another opening
 * failure, and a refusal with `STORAGE_FAILED`. Error checks rely on `firstCode()` being empty for
 * plain platform errors and on `CodeOf` for the application's own codes.
 */
#include "client/desktop/core/storage/storage.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client/desktop/core/common/errors.h"
#include "client/base/testing/scratch_dir.h"

namespace kestrove::desktop {
namespace {

// Googletest builds a new fixture object for each test, so no test sees files another one wrote
// through its `dir_`. The exact directory listings below depend on that.
class AtomicWriteTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
};

TEST_F(AtomicWriteTest, CreatesOwnerOnlyDirectoriesAndFile) {
  const std::string path = dir_.path() + "/a/b/policy.json";
  ASSERT_TRUE(AtomicWrite(path, "{\"v\":1}", nullptr).ok());
  EXPECT_EQ(readFile(path), "{\"v\":1}");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir_.path() + "/a"), 0700u);
  EXPECT_EQ(modeOf(dir_.path() + "/a/b"), 0700u);
  // Comparing the whole listing, not just looking for the file, also shows that no temporary file
  // stayed behind.
  EXPECT_EQ(listDir(dir_.path() + "/a/b"), std::set<std::string>{"policy.json"});
}

TEST_F(AtomicWriteTest, ReplacesTheOldContentWhole) {
  const std::string path = dir_.path() + "/prefs.json";
  // The long first content matters: writing "b" over it in place without truncating would leave
  // 4999 old bytes behind it.
  ASSERT_TRUE(AtomicWrite(path, std::string(5000, 'a'), nullptr).ok());
  ASSERT_TRUE(AtomicWrite(path, "b", nullptr).ok());
  EXPECT_EQ(readFile(path), "b");
  ASSERT_TRUE(AtomicWrite(path, "", nullptr).ok());
  EXPECT_EQ(readFile(path), "");
  EXPECT_EQ(listDir(dir_.path()), std::set<std::string>{"prefs.json"});
}

TEST_F(AtomicWriteTest, GuardSeesTheNewContentOnDiskBesideTheOldFile) {
  const std::string path = dir_.path() + "/policy.json";
  ASSERT_TRUE(AtomicWrite(path, "old", nullptr).ok());
  // Counts the calls, because the expectations inside the guard would prove nothing if it never
  // ran.
  int asked = 0;
  auto guard = [&] {
    ++asked;
    // The old file is still in place, and the new content is complete in a temporary file.
    EXPECT_EQ(readFile(path), "old");
    std::set<std::string> names = listDir(dir_.path());
    // Two names: the old file and exactly one temporary file, which the loop then checks.
    EXPECT_EQ(names.size(), 2u);
    for (const std::string& name : names) {
      if (name == "policy.json") continue;
      EXPECT_TRUE(RE2::FullMatch(name, R"(policy\.json\.[0-9]+\.tmp)")) << name;
      EXPECT_EQ(readFile(dir_.path() + "/" + name), "new content");
      EXPECT_EQ(modeOf(dir_.path() + "/" + name), 0600u);
    }
    return true;
  };
  ASSERT_TRUE(AtomicWrite(path, "new content", guard).ok());
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(readFile(path), "new content");
}

TEST_F(AtomicWriteTest, GuardSayingNoKeepsTheOldFileAndLeavesNoTemporary) {
  const std::string path = dir_.path() + "/policy.json";
  ASSERT_TRUE(AtomicWrite(path, "old", nullptr).ok());
  Status result = AtomicWrite(path, "new", [] { return false; });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(CodeOf(result.error()), ErrorCode::CANCELLED);
  EXPECT_EQ(readFile(path), "old");
  EXPECT_EQ(listDir(dir_.path()), std::set<std::string>{"policy.json"});

  // A cancelled first write leaves no file at all.
  const std::string fresh = dir_.path() + "/fresh.json";
  EXPECT_EQ(CodeOf(AtomicWrite(fresh, "x", [] { return false; }).error()), ErrorCode::CANCELLED);
  EXPECT_EQ(listDir(dir_.path()), std::set<std::string>{"policy.json"});
}

TEST_F(AtomicWriteTest, PlatformFailuresArePlainErrorsAndLeaveNoTemporary) {
  // The directory cannot be made: a file stands where it should be.
  const std::string blocker = dir_.path() + "/blocker";
  ASSERT_TRUE(AtomicWrite(blocker, "x", nullptr).ok());
  Status noDir = AtomicWrite(blocker + "/sub/file.json", "y", nullptr);
  ASSERT_FALSE(noDir.ok());
  // An empty `firstCode()` means the failure carries no application code, so callers can tell it
  // from a cancelled write.
  EXPECT_FALSE(noDir.error().firstCode().has_value()) << noDir.error().describe();

  // The rename cannot replace a non-empty directory.
  const std::string target = dir_.path() + "/target.json";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  // The inner file is what makes the target directory non-empty.
  ASSERT_TRUE(AtomicWrite(target + "/inner", "z", nullptr).ok());
  Status noRename = AtomicWrite(target, "y", nullptr);
  ASSERT_FALSE(noRename.ok());
  EXPECT_FALSE(noRename.error().firstCode().has_value()) << noRename.error().describe();
  // The extra parentheses are needed: without them the preprocessor would take the comma between
  // the two names as a separator of macro arguments.
  EXPECT_EQ(listDir(dir_.path()), (std::set<std::string>{"blocker", "target.json"}));
}

class ReadBoundedTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
};

TEST_F(ReadBoundedTest, LimitIsInclusive) {
  struct Case {
    std::size_t size;
    std::int64_t limit;
    bool ok;
  };
  // Pairs on both sides of the limit: 100 bytes pass a limit of 100 and 101 do not. A limit of 0
  // still accepts an empty file, and a negative limit refuses the 10-byte one.
  static constexpr Case kCases[] = {
      {0, 0, true},          {0, 10, true},        {1, 0, false},
      {99, 100, true},       {100, 100, true},     {101, 100, false},
      {70000, 65536, false}, {65536, 65536, true}, {10, -1, false},
  };
  const std::string path = dir_.path() + "/file";
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << " limit " << c.limit);
    std::string content(c.size, 'q');
    // Since 7 is odd, the pattern runs through all 256 byte values before repeating, starting with
    // a zero byte. A reader that stopped at a zero or altered high bytes would fail the
    // comparison.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(AtomicWrite(path, content, nullptr).ok());
    Result<std::string> got = readBounded(path, c.limit);
    // An assertion rather than an expectation, since the branches below take the value or the
    // error on the strength of it.
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, content);
    } else {
      EXPECT_EQ(CodeOf(got.error()), ErrorCode::STORAGE_FAILED);
    }
  }
}

TEST_F(ReadBoundedTest, MissingFileIsTheOpeningErrorUnchanged) {
  Result<std::string> got = readBounded(dir_.path() + "/absent.json", 100);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(isNotExist(got.error())) << got.error().describe();
  EXPECT_FALSE(got.error().firstCode().has_value());

  // A missing directory on the way is "does not exist" too.
  Result<std::string> deeper = readBounded(dir_.path() + "/no/such/file", 100);
  ASSERT_FALSE(deeper.ok());
  EXPECT_TRUE(isNotExist(deeper.error()));

  // Neither an application code nor a plain error with another reason may pass for a missing file.
  EXPECT_FALSE(isNotExist(NewAppError(ErrorCode::STORAGE_FAILED)));
  EXPECT_FALSE(isNotExist(Error::plain("open x: Permission denied")));
}

TEST_F(ReadBoundedTest, OtherOpeningErrorsAreNotMissingFiles) {
  // A file where a directory should be: the open fails, but nothing says the file is absent.
  const std::string file = dir_.file("plain");
  ASSERT_TRUE(AtomicWrite(file, "x", nullptr).ok());
  // Path lookup through a regular file fails with "not a directory", which differs from "no such
  // file".
  Result<std::string> got = readBounded(file + "/child.json", 100);
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(isNotExist(got.error())) << got.error().describe();
  EXPECT_FALSE(got.error().firstCode().has_value());
}

TEST_F(ReadBoundedTest, NonRegularFilesAreRefusedWithoutBlocking) {
  const std::string fifo = dir_.path() + "/fifo";
  // A plain blocking open of a FIFO for reading waits for a writer, and none exists here, so such
  // a reader would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Result<std::string> fromFifo = readBounded(fifo, 100);
  ASSERT_FALSE(fromFifo.ok());
  EXPECT_EQ(CodeOf(fromFifo.error()), ErrorCode::STORAGE_FAILED);

  // A directory can be opened for reading, so it must be refused for its type; hence the code
  // instead of a plain opening error.
  Result<std::string> fromDir = readBounded(dir_.path(), 100);
  ASSERT_FALSE(fromDir.ok());
  EXPECT_EQ(CodeOf(fromDir.error()), ErrorCode::STORAGE_FAILED);
}

}  // namespace
}  // namespace kestrove::desktop
