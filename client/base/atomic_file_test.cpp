/*
 * Exercises atomic replacement on real files in a scratch directory. Most tests write through
 * `writeFileAtomic` or `AtomicFile`, then compare both the destination's contents and the full
 * directory listing, because a leftover temporary file shows up only in the listing. Failures are
 * provoked at different stages: while directories are made, at the guard, at the final rename or
 * link, and in the flush after it. Two tables cover the pure functions that recognise temporary
 * names and find parent directories.
 */
#include "client/base/atomic_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "client/base/testing/error_codes.h"
#include "client/base/testing/scratch_dir.h"

namespace kestrove {
namespace {

// Names are resolved inside the scratch directory, and the static helpers read the result back
// with plain system and stream calls instead of the code under test.
class AtomicFileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  static std::string contents(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Gives an ordered set, since readdir promises no order. A directory that cannot be opened gives
  // an empty set.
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
    // The mask drops the file type and keeps the permission and special bits. A missing file gives
    // 0, which differs from the mode expected below.
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  ScratchDir dir_;
};

TEST_F(AtomicFileTest, WritesInPiecesWithTheGivenModesAndReplacesOnCommit) {
  // Makes the directory and an old file with the default mode 0600, so the later check for 0644
  // shows that the mode comes from the new file.
  ASSERT_TRUE(writeFileAtomic(path("units/kestrove.service"), "old").ok());
  auto file = AtomicFile::create(path("units/kestrove.service"), 0644, 0755);
  ASSERT_TRUE(file.ok()) << file.error().describe();
  ASSERT_TRUE(file->write("[Unit]\n").ok());
  // A large second piece checks that successive writes append and that the whole length arrives.
  ASSERT_TRUE(file->write(std::string(70000, 'x')).ok());
  // Nothing is replaced before the commit.
  EXPECT_EQ(contents(path("units/kestrove.service")), "old");
  ASSERT_TRUE(file->commit().ok());
  EXPECT_EQ(contents(path("units/kestrove.service")), "[Unit]\n" + std::string(70000, 'x'));
  EXPECT_EQ(modeOf(path("units/kestrove.service")), 0644u);
  // The temporary name must be gone once it has become the destination.
  EXPECT_EQ(entries(path("units")), std::set<std::string>{"kestrove.service"});
}

TEST_F(AtomicFileTest, AFileDroppedWithoutCommitLeavesNothingBehind) {
  {
    // The inner scope ends the file's life before the last check, so it is the destructor that has
    // to clean up.
    auto file = AtomicFile::create(path("state.json"), 0600);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->write("partial").ok());
    // The one entry is the temporary file; the destination does not exist yet.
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
  // The guard is asked when the temporary file is already complete, so the listing shows that
  // refusal removes it.
  EXPECT_EQ(entries(dir_.path()), std::set<std::string>{"policy.json"});
}

TEST_F(AtomicFileTest, PlatformFailuresArePlainErrorsAndLeaveNoTemporary) {
  ASSERT_TRUE(writeFileAtomic(path("blocker"), "x").ok());
  // "blocker" is a regular file, so looking up "blocker/sub" fails with ENOTDIR and no temporary
  // file is ever created.
  const Status noDirectory = writeFileAtomic(path("blocker/sub/file"), "y");
  ASSERT_FALSE(noDirectory.ok());
  // A system failure carries no `ErrorCode`, which sets it apart from the guard's CANCELLED.
  EXPECT_EQ(noDirectory.error().firstCode(), std::nullopt) << noDirectory.error().describe();

  // A non-empty directory cannot be renamed over: the failure comes at the very end.
  ASSERT_TRUE(writeFileAtomic(path("target/inner"), "z").ok());
  const Status noRename = writeFileAtomic(path("target"), "y");
  ASSERT_FALSE(noRename.ok());
  EXPECT_EQ(noRename.error().firstCode(), std::nullopt) << noRename.error().describe();
  EXPECT_EQ(entries(dir_.path()), (std::set<std::string>{"blocker", "target"}));
  EXPECT_EQ(entries(path("target")), std::set<std::string>{"inner"});
}

TEST_F(AtomicFileTest, AFailingDirectoryFlushAfterTheRenameStillReportsTheNewFile) {
  // Once renamed, the new file is what every reader (and the next start) sees: reporting a
  // failure would make the caller act as if the old one were kept.
  ASSERT_TRUE(writeFileAtomic(path("preferences.json"), "old").ok());
  int flushes = 0;
  AtomicWriteOptions options;
  // Stands in for the directory flush, counts its calls and fails each time.
  options.sync = [&](const std::string& dir) -> Status {
    ++flushes;
    EXPECT_EQ(dir, dir_.path());
    return Error::plain("sync directory " + dir + ": Input/output error");
  };
  for (const AtomicWriteMode how : {AtomicWriteMode::kReplace, AtomicWriteMode::kCreateOnly}) {
    SCOPED_TRACE(static_cast<int>(how));
    // The create-only round needs a name that does not exist yet, while the replacing round starts
    // from the old file written above.
    const std::string target =
        path(how == AtomicWriteMode::kReplace ? "preferences.json" : "server-key.pk8");
    options.how = how;
    const Status written = writeFileAtomic(target, "new", options);
    EXPECT_TRUE(written.ok()) << written.error().describe();
    EXPECT_EQ(contents(target), "new");
  }
  // One flush for each mode: both the rename path and the link path reach it.
  EXPECT_EQ(flushes, 2);
  EXPECT_EQ(entries(dir_.path()), (std::set<std::string>{"preferences.json", "server-key.pk8"}));

  // A failure before the rename still leaves the old file and no temporary one.
  options.how = AtomicWriteMode::kCreateOnly;
  // The file now exists, so link fails with EEXIST before the flush is reached.
  EXPECT_FALSE(writeFileAtomic(path("server-key.pk8"), "newer", options).ok());
  EXPECT_EQ(contents(path("server-key.pk8")), "new");
  EXPECT_EQ(entries(dir_.path()), (std::set<std::string>{"preferences.json", "server-key.pk8"}));
}

TEST_F(AtomicFileTest, NonceNamesAreTheTargetANonceAndTmp) {
  auto file = AtomicFile::create(path("network.json"), 0600, 0700, TemporaryName::kNonce);
  ASSERT_TRUE(file.ok());
  // The extra 1 skips the slash between the directory and the entry's name.
  const std::string name = file->temporaryPath().substr(dir_.path().size() + 1);
  EXPECT_TRUE(isNonceTemporaryOf("network.json", name)) << name;
  // For this destination that is 13 + 48 + 4 = 65 characters.
  EXPECT_EQ(name.size(), std::string("network.json.").size() + 48 + 4);
  // The second temporary file lives beside the first for the same destination, which works because
  // their names differ. Neither is committed, so both go at the end of the test.
  auto decimal = AtomicFile::create(path("network.json"), 0600);
  ASSERT_TRUE(decimal.ok());
  EXPECT_FALSE(
      isNonceTemporaryOf("network.json", decimal->temporaryPath().substr(dir_.path().size() + 1)));
}

TEST(NonceTemporaryNameTest, Table) {
  const std::string hex48(48, 'a');
  struct Case {
    std::string destination;
    std::string name;
    bool temporary;
  };
  // Most refused names differ from a valid one in a single respect: length, letter case, a
  // non-hexadecimal digit, the suffix or the separator. The "resolv.conf" row has 71 characters
  // where 64 are needed, so a longer destination's file is not taken for its own. The last row has
  // a well-formed tail but an empty destination.
  const Case kCases[] = {
      {"network.json", "network.json." + hex48 + ".tmp", true},
      {"network.json", "network.json.0123456789abcdef0123456789abcdef0123456789abcdef.tmp", true},
      {"resolv.conf", "resolv.conf." + hex48 + ".tmp", true},
      {"resolv.conf.backup", "resolv.conf.backup." + hex48 + ".tmp", true},
      {"resolv.conf", "resolv.conf.backup." + hex48 + ".tmp", false},  // another target's
      {"network.json", "network.json." + std::string(47, 'a') + ".tmp", false},
      {"network.json", "network.json." + std::string(49, 'a') + ".tmp", false},
      {"network.json", "network.json." + std::string(48, 'A') + ".tmp", false},
      {"network.json", "network.json." + std::string(47, 'a') + "g.tmp", false},
      {"network.json", "network.json.1234567890.tmp", false},  // a decimal name
      {"network.json", "network.json." + hex48 + ".tmq", false},
      {"network.json", "network.json_" + hex48 + ".tmp", false},
      {"network.json", "network.json", false},
      {"network.json", "", false},
      {"", "." + hex48 + ".tmp", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.destination + " / " + c.name);
    EXPECT_EQ(isNonceTemporaryOf(c.destination, c.name), c.temporary);
  }
}

TEST_F(AtomicFileTest, RemovingNonceTemporariesTouchesOnlyTheTargetsOwn) {
  const std::string nonce = "0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string own = "network.json." + nonce + ".tmp";
  const std::string ownLink = "network.json." + std::string(48, 'f') + ".tmp";
  // A directory whose name matches fully, so only the check of the file type can spare it.
  const std::string ownDirectory = "network.json." + std::string(48, 'e') + ".tmp";
  // Near misses that must survive: the destination itself, a decimal temporary name, upper-case
  // digits, another destination's temporary file and an unrelated file.
  const std::set<std::string> others = {
      "network.json",
      "network.json.1234567890.tmp",
      "network.json." + std::string(48, 'A') + ".tmp",
      "installation.json." + nonce + ".tmp",
      "notes.txt",
  };
  for (const std::string& name : others) ASSERT_TRUE(writeFileAtomic(path(name), "x").ok());
  ASSERT_TRUE(writeFileAtomic(path(own), "partial").ok());
  // A link, as one being put in place leaves it: removed as a link, its target untouched.
  ASSERT_EQ(::symlink(path("notes.txt").c_str(), path(ownLink).c_str()), 0);
  ASSERT_EQ(::mkdir(path(ownDirectory).c_str(), 0700), 0);

  ASSERT_TRUE(removeNonceTemporaries(path("network.json")).ok());
  // What should remain is the near misses and the directory; the regular file and the link are
  // gone.
  std::set<std::string> left = others;
  left.insert(ownDirectory);
  EXPECT_EQ(entries(dir_.path()), left);
  EXPECT_EQ(contents(path("notes.txt")), "x");
  // Nothing left to remove, and a directory that is not there, are fine.
  EXPECT_TRUE(removeNonceTemporaries(path("network.json")).ok());
  // Opening the directory fails with ENOENT, which counts as having nothing to remove.
  EXPECT_TRUE(removeNonceTemporaries(path("missing/network.json")).ok());
}

TEST(ParentDirectoryTest, Table) {
  struct Case {
    const char* path;
    const char* parent;
  };
  // The rows cover a trailing slash, a name right below the root, a bare name, a doubled slash and
  // the root, which is its own parent.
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
