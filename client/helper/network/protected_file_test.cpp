/*
 * Runs the ownership checks against a real tree of root/dir/file in a scratch directory. One test
 * changes a single property per case and resets the tree in between, another covers links and
 * missing files, and the last starts from a badly open directory and repairs it. They need root,
 * and those that set ACLs also need a file system with ACL support; otherwise they skip.
 */
#include "client/helper/network/protected_file.h"

#include <acl/libacl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "client/base/testing/error_codes.h"
#include "client/base/testing/scratch_dir.h"

namespace kestrove::helper {
namespace {

// Sets an access ACL from its text form ("u::rw-,u:1000:rw-,g::r--,m::rw-,o::r--").
bool setAcl(const std::string& path, const char* text) {
  // False covers both text that does not parse and a file system that refuses ACLs. Tests try it
  // once to decide on skipping, so a later false is a real failure.
  acl_t acl = acl_from_text(text);
  if (acl == nullptr) return false;
  const bool ok = acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl) == 0;
  acl_free(acl);
  return ok;
}

// A tree root/dir/file that passes, and one change to it per case.
class ProtectedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own files as root and others";
    root_ = scratch_.file("root");
    dir_ = root_ + "/dir";
    file_ = dir_ + "/xray";
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
    std::ofstream(file_) << "core";
    // The umask may have cut the mode the stream created the file with, so it is set here exactly.
    // The temporary stream has already closed the file.
    ASSERT_EQ(::chmod(file_.c_str(), 0755), 0);
    // The scratch directory's own parents (the temporary directory) are not ours to judge.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  }
  Status check(const std::string& path) { return protectedFile(path, {root_}); }

  ScratchDir scratch_;
  std::string root_, dir_, file_;
};

TEST_F(ProtectedFileTest, EachWrongEntryOnTheWayRefuses) {
  if (!setAcl(file_, "u::rwx,g::r-x,o::r-x")) GTEST_SKIP() << "no POSIX ACLs on this file system";
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& file)> change;
    bool passes;
  };
  // Ownership by another user refuses, while a foreign group without write passes. For ACLs the
  // mask counts: u:1000:rwx under m::r-x leaves r-x, so no write and a pass, but u:1000:rw- under
  // m::rwx keeps its write and refuses. User and group 1000 need not exist, since the calls take
  // numbers.
  const Case kCases[] = {
      {"as made", [](auto&, auto&) {}, true},
      {"file owned by a user", [](auto&, auto& f) { ASSERT_EQ(::chown(f.c_str(), 1000, 0), 0); }, false},
      {"parent owned by a user", [](auto& d, auto&) { ASSERT_EQ(::chown(d.c_str(), 1000, 0), 0); }, false},
      {"file group-writable", [](auto&, auto& f) { ASSERT_EQ(::chmod(f.c_str(), 0775), 0); }, false},
      {"parent other-writable", [](auto& d, auto&) { ASSERT_EQ(::chmod(d.c_str(), 0757), 0); }, false},
      {"file of group 1000, read only", [](auto&, auto& f) { ASSERT_EQ(::chown(f.c_str(), 0, 1000), 0); }, true},
      {"ACL gives a user write on the file",
       [](auto&, auto& f) { ASSERT_TRUE(setAcl(f, "u::rwx,u:1000:rw-,g::r-x,m::rwx,o::r-x")); }, false},
      {"ACL gives a group write on the parent",
       [](auto& d, auto&) { ASSERT_TRUE(setAcl(d, "u::rwx,g::r-x,g:1000:rwx,m::rwx,o::r-x")); }, false},
      {"ACL gives root write", [](auto&, auto& f) { ASSERT_TRUE(setAcl(f, "u::rwx,u:0:rwx,g::r-x,m::rwx,o::r-x")); }, true},
      {"ACL gives a user read only", [](auto&, auto& f) { ASSERT_TRUE(setAcl(f, "u::rwx,u:1000:r-x,g::r-x,m::r-x,o::r-x")); }, true},
      {"ACL write masked away", [](auto&, auto& f) { ASSERT_TRUE(setAcl(f, "u::rwx,u:1000:rwx,g::r-x,m::r-x,o::r-x")); }, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh tree per case.
    ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(file_.c_str(), 0, 0), 0);
    // Setting a minimal ACL drops named entries left by the previous case and rewrites the mode
    // bits as well, so a 0775 becomes 0755 again.
    ASSERT_TRUE(setAcl(dir_, "u::rwx,g::r-x,o::r-x"));
    ASSERT_TRUE(setAcl(file_, "u::rwx,g::r-x,o::r-x"));
    c.change(dir_, file_);
    // The exact code is compared, so an error while reading an ACL would not count as a refusal.
    EXPECT_EQ(failureCode(check(file_)),
              c.passes ? std::nullopt : std::optional(ErrorCode::PERMISSION_REQUIRED));
  }
}

TEST_F(ProtectedFileTest, SymbolicLinksAndMissingFilesRefuse) {
  // The file at the end is a good one; only the directory on the way is a link. The second link
  // tests the last component instead.
  const std::string linkDir = root_ + "/via";
  ASSERT_EQ(::symlink(dir_.c_str(), linkDir.c_str()), 0);
  EXPECT_EQ(failureCode(check(linkDir + "/xray")), ErrorCode::PERMISSION_REQUIRED);
  const std::string linkFile = dir_ + "/alias";
  ASSERT_EQ(::symlink(file_.c_str(), linkFile.c_str()), 0);
  EXPECT_EQ(failureCode(check(linkFile)), ErrorCode::PERMISSION_REQUIRED);
  EXPECT_EQ(failureCode(check(dir_ + "/missing")), ErrorCode::PERMISSION_REQUIRED);
  // The check stops at the stop directory: what lies above it (the temporary directory, writable
  // by everyone) is not looked at; without the stop it is.
  EXPECT_EQ(failureCode(check(file_)), std::nullopt);
  EXPECT_EQ(failureCode(protectedFile(file_, {})), ErrorCode::PERMISSION_REQUIRED);
}

TEST_F(ProtectedFileTest, ProtectDirectorySetsOwnerModeAndDropsTheACL) {
  // Foreign owner and group, mode 0777 and a named ACL entry give each step of the repair
  // something to undo.
  ASSERT_EQ(::chown(dir_.c_str(), 1000, 1000), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  if (!setAcl(dir_, "u::rwx,u:1000:rwx,g::rwx,m::rwx,o::rwx")) GTEST_SKIP() << "no POSIX ACLs";
  ASSERT_TRUE(protectDirectory(dir_, kStateDirectoryMode).ok());
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, which must be clear
  // too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // 0 means no extended ACL; an error would be -1 and fail as well.
  EXPECT_EQ(acl_extended_file(dir_.c_str()), 0);
  ASSERT_TRUE(protectDirectory(dir_, kHelperDirectoryMode).ok());
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The repaired directory must satisfy the check that `protectedFile` makes.
  EXPECT_EQ(failureCode(check(file_)), std::nullopt);
  // A symbolic link is not followed.
  const std::string link = root_ + "/link";
  ASSERT_EQ(::symlink(dir_.c_str(), link.c_str()), 0);
  EXPECT_FALSE(protectDirectory(link, kHelperDirectoryMode).ok());
}

}  // namespace
}  // namespace kestrove::helper
