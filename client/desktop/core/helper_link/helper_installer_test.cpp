/*
 * Exercises the digest check on real files and the elevated installation with a shell script in
 * the launcher's place. The first test runs a table of files and digests through
 * openVerifiedExecutable. The others go through the fixture's install, which writes the script,
 * verifies the helper, runs the optional beforeInstall hook and only then installs, so a test can
 * alter the helper between the check and the launch. What the script wrote to the args file shows
 * whether it ran and with which arguments.
 */
#include "client/desktop/core/helper_link/helper_installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/base/sha256.h"
#include "client/base/testing/error_codes.h"
#include "client/base/testing/scratch_dir.h"

namespace kestrove::desktop {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a launcher that never ran shows up as
// a failed comparison.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(OpenVerifiedExecutable, SizeDigestAndKind) {
  ScratchDir dir;
  constexpr std::size_t kLimit = 4096;
  const std::string below(kLimit - 1, 'x');
  const std::string at(kLimit, 'x');
  const std::string belowDigest = sha256Hex(below).value();
  struct Case {
    const char* name;
    // Runs inside the loop, not when the table is built, so each file is created just before its
    // own check.
    std::function<std::string()> arrange;  // the path to check
    std::string expected;
    bool passes;
  };
  // The comparison with the computed lower-case digest is exact, so the same digest in upper case
  // has to fail.
  std::string upper = belowDigest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Case cases[] = {
      {"one byte short of the limit", [&] { std::ofstream(dir.file("a")) << below; return dir.file("a"); },
       belowDigest, true},
      {"exactly the limit", [&] { std::ofstream(dir.file("b")) << at; return dir.file("b"); },
       sha256Hex(at).value(), false},
      {"another digest", [&] { std::ofstream(dir.file("c")) << below; return dir.file("c"); },
       sha256Hex("other").value(), false},
      {"upper-case digest", [&] { std::ofstream(dir.file("d")) << below; return dir.file("d"); }, upper,
       false},
      {"digest too short", [&] { std::ofstream(dir.file("e")) << below; return dir.file("e"); },
       belowDigest.substr(1), false},
      {"no digest", [&] { std::ofstream(dir.file("f")) << below; return dir.file("f"); }, "", false},
      {"missing", [&] { return dir.file("absent"); }, belowDigest, false},
      {"a directory", [&] { fs::create_directory(dir.file("g")); return dir.file("g"); }, belowDigest,
       false},
      {"a link to a good file",
       [&] {
         // The link's target has the right size and digest, which leaves the link itself as the
         // reason for the refusal.
         std::ofstream(dir.file("h")) << below;
         fs::create_symlink(dir.file("h"), dir.file("link"));
         return dir.file("link");
       },
       belowDigest, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.arrange();
    Result<VerifiedExecutable> verified = openVerifiedExecutable(path, c.expected, kLimit);
    if (c.passes) {
      // ASSERT ends the test here on failure, because the lines below dereference the result.
      ASSERT_TRUE(verified.ok()) << verified.error().describe();
      EXPECT_EQ(verified->path, path);
      EXPECT_GE(verified->fd.get(), 0);
    } else {
      EXPECT_EQ(failureCode(verified), ErrorCode::COMPONENTS_UNAVAILABLE);
    }
  }
}

// The elevation through a stand-in launcher that records its arguments and exits as told.
class PkexecInstallerTest : public ::testing::Test {
 protected:
  PkexecInstallerTest() {
    fs::create_directories(dir_.file("app/resources/native/linux-x64"));
    helperPath_ = dir_.file("app/resources/native/linux-x64/helper");
    std::ofstream(helperPath_) << "helper";
  }

  // A launcher script whose body runs after it wrote its arguments.
  std::string launcher(const std::string& body) {
    const std::string path = dir_.file("launcher");
    // The stream is a temporary that closes at the end of the statement; Linux refuses to execute
    // a file that is still open for writing. The script prints each argument on a line of its own,
    // so an argument split at a space would show as two lines.
    std::ofstream(path, std::ios::trunc)
        << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << dir_.file("args")
        << "\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  Status install(const std::string& body, Duration limit = seconds(10)) {
    PkexecInstaller::Options o;
    o.launcher = launcher(body);
    o.trustedRoot = dir_.path();
    o.limit = limit;
    // A non-empty list keeps the installer from copying the test process's own environment.
    o.environment = {"LANG=C"};
    PkexecInstaller installer(o, clock_);
    Result<VerifiedExecutable> helper =
        openVerifiedExecutable(helperPath_, sha256Hex("helper").value(), kHelperSizeLimit);
    // EXPECT rather than ASSERT, since ASSERT returns no value and this function must return a
    // Status; the next line does the early return.
    EXPECT_TRUE(helper.ok());
    if (!helper.ok()) return std::move(helper).error();
    if (beforeInstall) beforeInstall();
    // The background context does not end, so only the limit can cut the wait short.
    return installer.install(Context::background(), *helper, dir_.file("app"));
  }

  ScratchDir dir_;
  SystemClock clock_;
  std::string helperPath_;
  std::function<void()> beforeInstall;
};

TEST_F(PkexecInstallerTest, RunsTheHelpersInstallVerbWithAnArgumentVector) {
  EXPECT_TRUE(install("exit 0").ok());
  EXPECT_EQ(slurp(dir_.file("args")), helperPath_ + "\ninstall\n--app\n" + dir_.file("app") + "\n");
}

TEST_F(PkexecInstallerTest, DeclinedFailedOrTimedOutNeedsPermission) {
  EXPECT_EQ(failureCode(install("exit 126")), ErrorCode::PERMISSION_REQUIRED);  // declined
  EXPECT_EQ(failureCode(install("exit 1")), ErrorCode::PERMISSION_REQUIRED);
  EXPECT_EQ(failureCode(install("kill -9 $$")), ErrorCode::PERMISSION_REQUIRED);
  // exec replaces the shell with sleep, so the kill after 200 ms reaches the sleeping process
  // itself and leaves no child behind for 30 seconds.
  EXPECT_EQ(failureCode(install("exec sleep 30", milliseconds(200))), ErrorCode::PERMISSION_REQUIRED);
}

TEST_F(PkexecInstallerTest, TheHelperMustStayTheVerifiedFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "the ownership checks need root";
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"replaced after the check",
       [&] {
         // The new file has the same bytes and so the same digest; only its inode differs, which
         // is what the installer has to notice.
         std::ofstream(dir_.file("swap")) << "helper";
         fs::rename(dir_.file("swap"), helperPath_);
       }},
      {"in a directory others may write",
       [&] { ::chmod(dir_.file("app/resources/native").c_str(), 0777); }},
      {"someone else's file", [&] { (void)::chown(helperPath_.c_str(), 65534, 65534); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that does not exist is no error, so this also works in the first round;
    // without it, an args file from an earlier run would fail the check below.
    fs::remove(dir_.file("args"));
    beforeInstall = c.change;
    EXPECT_EQ(failureCode(install("exit 0")), ErrorCode::COMPONENTS_UNAVAILABLE);
    EXPECT_FALSE(fs::exists(dir_.file("args")));  // no prompt was raised
    ::chmod(dir_.file("app/resources/native").c_str(), 0755);
    (void)::chown(helperPath_.c_str(), 0, 0);
  }
}

}  // namespace
}  // namespace kestrove::desktop
