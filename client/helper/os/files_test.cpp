/*
 * Runs the file functions on real files in a scratch directory. Most tests perform an operation,
 * then compare the contents, the mode and the directory listing. The listing matters as much as
 * the contents, since a forgotten temporary file would appear there. A failure passed on from the
 * system has no code of its own, while a refused kind of file has INVALID_INPUT.
 */
#include "client/helper/os/files.h"
#include "client/base/testing/scratch_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kestrove::helper {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.path();
  }

  std::string path(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  // Returns a marker instead of failing, so an unreadable file shows up as a mismatch in the
  // caller's comparison.
  static std::string contents(const std::string& p) {
    const Result<std::string> bytes = readFilePrefix(p, 1 << 20);
    return bytes.ok() ? *bytes : "<unreadable>";
  }
  // The assertions need a function that returns void, and a failed one leaves only this helper:
  // the calling test runs on.
  static void put(const std::string& p, std::string_view bytes) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  // `readdir` promises no order, which does not matter while the expected lists hold a single
  // name. A directory that cannot be opened gives an empty list.
  static std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    return names;
  }
  // A missing file gives 0, which differs from the modes the tests expect.
  static mode_t modeOf(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  ScratchDir scratch_;
  std::string root_;
};

TEST_F(FilesTest, AtomicWriteCreatesDirectoriesAndReplacesTheFile) {
  const std::string target = path("state/sub/network.json");
  ASSERT_TRUE(writeFileAtomic(target, "first").ok());
  EXPECT_EQ(contents(target), "first");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(modeOf(path("state")), 0700u);
  ASSERT_TRUE(writeFileAtomic(target, "second").ok());
  EXPECT_EQ(contents(target), "second");
  // Two writes, one file: neither temporary file was left beside the target.
  EXPECT_EQ(entries(path("state/sub")), std::vector<std::string>{"network.json"});
}

TEST_F(FilesTest, FailedAtomicWriteLeavesTheTargetAndNoTemporaryFile) {
  // The target is a non-empty directory, so the final move fails after the temporary file was
  // written.
  const std::string target = path("dir/target");
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  put(target + "/keep", "kept");
  const Status s = writeFileAtomic(target, "new");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().ownCode(), std::nullopt);  // the operating system's failure, unchanged
  // The temporary file would have been created here, next to the target, so the listing shows that
  // it was removed.
  EXPECT_EQ(entries(path("dir")), std::vector<std::string>{"target"});
  EXPECT_EQ(contents(target + "/keep"), "kept");
}

TEST_F(FilesTest, CreateOnlyWriteNeverReplacesAnExistingFile) {
  const std::string target = path("state/server-key.pk8");
  // The directory does not exist yet: create-only applies to the file, and missing parents are
  // still made.
  ASSERT_TRUE(writeFileAtomic(target, "first", 0600, AtomicWrite::kCreateOnly).ok());
  EXPECT_EQ(contents(target), "first");
  EXPECT_EQ(modeOf(target), 0600u);
  const Status again = writeFileAtomic(target, "second", 0600, AtomicWrite::kCreateOnly);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().ownCode(), std::nullopt);  // EEXIST, as the system reports it
  EXPECT_EQ(contents(target), "first");
  // The refused write must also remove its own temporary file.
  EXPECT_EQ(entries(path("state")), std::vector<std::string>{"server-key.pk8"});
}

TEST_F(FilesTest, AtomicWriteIntoAFileInsteadOfADirectoryFails) {
  put(path("file"), "x");
  // A regular file stands where the target's directory would have to be, so the write can neither
  // use nor create that directory.
  const Status s = writeFileAtomic(path("file/target"), "new");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(contents(path("file")), "x");
}

TEST_F(FilesTest, CopyFileCopiesWithTheGivenMode) {
  // Longer than the 65536-byte buffer of the copy loop: three full chunks and a last one of 3392
  // bytes. The source has no execute permission, so the 0755 below must come from the argument.
  put(path("src"), std::string(200000, 'q'));
  ASSERT_TRUE(copyFile(path("src"), path("out/dst"), 0755).ok());
  EXPECT_EQ(contents(path("out/dst")), std::string(200000, 'q'));
  EXPECT_EQ(modeOf(path("out/dst")), 0755u);
  EXPECT_EQ(modeOf(path("out")), 0755u);
  EXPECT_EQ(entries(path("out")), std::vector<std::string>{"dst"});
}

TEST_F(FilesTest, CopyFileFailuresLeaveTheDestination) {
  put(path("dst"), "old");
  const Status missing = copyFile(path("nothing"), path("dst"), 0644);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().ownCode(), std::nullopt);
  // A directory can be opened for reading, so this is refused by the type check and not by the
  // opening, hence the code.
  const Status dir = copyFile(root_, path("dst"), 0644);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().ownCode(), ErrorCode::INVALID_INPUT);
  EXPECT_EQ(contents(path("dst")), "old");
  EXPECT_EQ(entries(root_), std::vector<std::string>{"dst"});
}

TEST_F(FilesTest, ReplaceFileMovesOverTheDestination) {
  put(path("a"), "new");
  put(path("b"), "old");
  ASSERT_TRUE(replaceFile(path("a"), path("b")).ok());
  EXPECT_EQ(contents(path("b")), "new");
  EXPECT_EQ(entries(root_), std::vector<std::string>{"b"});
  // The first move took the source away, so there is nothing left to move.
  EXPECT_FALSE(replaceFile(path("a"), path("b")).ok());
}

TEST_F(FilesTest, DigestFileOfARegularFile) {
  put(path("abc"), "abc");
  const Result<std::string> d = digestFile(path("abc"));
  ASSERT_TRUE(d.ok());
  // The same digest as for the text "abc", as the file holds just these three bytes.
  EXPECT_EQ(*d, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(FilesTest, DigestFileRefusesWhatIsNotASmallRegularFile) {
  // A sparse file one byte over the limit takes no space.
  const int fd = ::open(path("big").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // The size becomes 2147483649, so the file is refused by its reported size, without reading two
  // gigabytes.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kDigestFileLimit + 1)), 0);
  ::close(fd);
  // Nothing ever opens this pipe for writing, so a blocking open in `digestFile` would hang the
  // test.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"a directory", root_},
      {"a file one byte over the limit", path("big")},
      {"a pipe", path("fifo")},
      {"a device", "/dev/null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> d = digestFile(c.path);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().ownCode(), ErrorCode::INVALID_INPUT);
  }
  // Not being able to open a file is no refusal: the system's failure comes back without a code.
  const Result<std::string> missing = digestFile(path("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().ownCode(), std::nullopt);
}

TEST_F(FilesTest, ReadFilePrefixReportsAMissingFile) {
  // Starts at a value the function does not store, so the first check proves that it was written.
  // On success it must be set back to 0, or the old ENOENT would suggest a missing file.
  int err = -1;
  const Result<std::string> r = readFilePrefix(path("none"), 10, &err);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(err, ENOENT);
  put(path("long"), "0123456789abc");
  const Result<std::string> prefix = readFilePrefix(path("long"), 10, &err);
  ASSERT_TRUE(prefix.ok());
  EXPECT_EQ(err, 0);
  EXPECT_EQ(*prefix, "0123456789a");  // one byte more than the limit
}

}  // namespace
}  // namespace kestrove::helper
