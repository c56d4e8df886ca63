#include "client/base/atomic_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "client/base/testing/error_codes.h"
#include "client/base/testing/scratch_dir.h"

namespace kestrove {
namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  static std::string contents(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static std::set<std::string> entries(const std::string& p) {
    std::set<std::string> names;
    DIR* d = ::opendir(p.c_str());
    if (d == nullptr) return names;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(d);
    return names;
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  ScratchDir dir_;
};

TEST_F(AtomicFileTest, WritesInPiecesWithTheGivenModesAndReplacesOnCommit) {
  ASSERT_TRUE(writeFileAtomic(path("units/kestrove.service"), "old").ok());
  auto file = AtomicFile::create(path("units/kestrove.service"), 0644, 0755);
  ASSERT_TRUE(file.ok()) << file.error().describe();
  ASSERT_TRUE(file->write("[Unit]\n").ok());
  ASSERT_TRUE(file->write(std::string(70000, 'x')).ok());
  // Nothing is replaced before the commit.
  EXPECT_EQ(contents(path("units/kestrove.service")), "old");
  ASSERT_TRUE(file->commit().ok());
  EXPECT_EQ(contents(path("units/kestrove.service")), "[Unit]\n" + std::string(70000, 'x'));
  EXPECT_EQ(modeOf(path("units/kestrove.service")), 0644u);
  EXPECT_EQ(entries(path("units")), std::set<std::string>{"kestrove.service"});
}

TEST_F(AtomicFileTest, AFileDroppedWithoutCommitLeavesNothingBehind) {
  {
    auto file = AtomicFile::create(path("state.json"), 0600);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->write("partial").ok());
    EXPECT_EQ(entries(dir_.path()).size(), 1u);
  }
  EXPECT_TRUE(entries(dir_.path()).empty());
}

TEST_F(AtomicFileTest, ARefusingGuardIsCancelledAndKeepsTheOldFile) {
  ASSERT_TRUE(writeFileAtomic(path("policy.json"), "old").ok());
  AtomicWriteOptions options;
  options.guard = [] { return false; };
  const Status result = writeFileAtomic(path("policy.json"), "new", options);
  EXPECT_EQ(failureCode(result), ErrorCode::CANCELLED);
  EXPECT_EQ(contents(path("policy.json")), "old");
  EXPECT_EQ(entries(dir_.path()), std::set<std::string>{"policy.json"});
}

TEST_F(AtomicFileTest, PlatformFailuresArePlainErrorsAndLeaveNoTemporary) {
  ASSERT_TRUE(writeFileAtomic(path("blocker"), "x").ok());
  const Status noDirectory = writeFileAtomic(path("blocker/sub/file"), "y");
  ASSERT_FALSE(noDirectory.ok());
  EXPECT_EQ(noDirectory.error().firstCode(), std::nullopt) << noDirectory.error().describe();

  // A non-empty directory cannot be renamed over: the failure comes at the very end.
  ASSERT_TRUE(writeFileAtomic(path("target/inner"), "z").ok());
  const Status noRename = writeFileAtomic(path("target"), "y");
  ASSERT_FALSE(noRename.ok());
  EXPECT_EQ(noRename.error().firstCode(), std::nullopt) << noRename.error().describe();
  EXPECT_EQ(entries(dir_.path()), (std::set<std::string>{"blocker", "target"}));
  EXPECT_EQ(entries(path("target")), std::set<std::string>{"inner"});
}

TEST(ParentDirectoryTest, Table) {
  struct Case {
    const char* path;
    const char* parent;
  };
  static constexpr Case kCases[] = {
      {"/var/lib/kestrove/state.json", "/var/lib/kestrove"},
      {"/var/lib/kestrove/", "/var/lib"},
      {"/state.json", "/"},
      {"state.json", "."},
      {"a//b", "a"},
      {"/", "/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parentDirectory(c.path), c.parent);
  }
}

}  // namespace
}  // namespace kestrove
