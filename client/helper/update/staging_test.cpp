/*
 * Runs stageUpdate against a scratch state directory and checks what it leaves on disk, then tests
 * the package check and its time limit directly. The fixture holds the update key, so it can sign
 * a release for its own package and write that package as the caller's download. Time, random
 * bytes, free space and the start of the worker are faked, so no worker process runs. A test
 * spoils one part of this setup, calls stage(), and reads the result from the error code, the
 * files under the state directory and the recorded starts.
 */
#include "client/helper/update/staging.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/base/random.h"
#include "client/base/testing/error_codes.h"
#include "client/base/unique_fd.h"
#include "client/base/testing/fake_random.h"
#include "client/base/testing/scratch_dir.h"
#include "client/helper/os/process.h"
#include "client/helper/records/json.h"
#include "client/helper/update/testing/signed_update.h"

namespace kestrove::helper {
namespace {

using desktop::ScratchDir;
namespace fs = std::filesystem;

// Unix milliseconds, shared by the fake clock and the signed index. updateIndex issues the release
// one hour before this time and lets it expire 24 hours after, so it is valid when staged.
constexpr std::int64_t kNow = 1'800'000'000'000;

// A file that cannot be opened reads as an empty string, so a missing file fails the comparison
// with the expected bytes.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is closed at the end of the statement, so the bytes can be read back as
// soon as this returns.
void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A directory that does not exist gives an empty list, because the error code overload does not
// throw. A staging refused before `updates` is created therefore counts as leaving nothing.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

struct DetachedCall {
  std::string program;
  std::vector<std::string> arguments;
};

// The members are public because the spoiling lambdas reach them through a StagingTest reference,
// which protected access would not allow from a derived test.
class StagingTest : public ::testing::Test {
 public:
  void SetUp() override {
    key_ = Ed25519PrivateKey::generate().value();
    env_.build = testing::updateTestBuild(*key_);
    env_.stateDir = scratch_.file("state");
    fs::create_directories(env_.stateDir);
    env_.helperExecutable = scratch_.file("helper");
    writeFile(env_.helperExecutable, "helper image");
    env_.clock = &clock_;
    env_.random = &random_;
    // Reads free_ at the time of the call, so a test can change the room after SetUp.
    env_.freeSpace = [this](const std::string&) -> Result<std::uint64_t> { return free_; };
    env_.startDetached = [this](const std::string& program, const std::vector<std::string>& args) {
      started_.push_back({program, args});
      return okStatus();
    };
    download_ = scratch_.file("download.deb");
    writeFile(download_, package_);
    caller_.PID = 4242;
    // The download is written by this process, so the caller must be its effective user for the
    // owner check to pass.
    caller_.User = std::to_string(::geteuid());
    caller_.Birth = "0:123";
    caller_.Executable = "/opt/kestrove-network/kestrove-network";
  }

  StageRequest request(std::int64_t sequence = 5) const {
    // The artifact is computed from package_, not from the file on disk, so a spoiled download
    // still meets the digest and size of the good package.
    auto index = testing::updateIndex(env_.build, sequence, kNow, testing::updateArtifact(package_));
    return StageRequest{testing::signUpdate(*key_, index), "kn-0.3.0", download_};
  }
  Status stage(const StageRequest& r) { return stageUpdate(Context::background(), env_, caller_, r); }
  // Nothing of a failed staging is left: at most the worker copy of an earlier one and the
  // update lock.
  void expectNothingStaged() {
    for (const std::string& name : entries(env_.updatesDir())) {
      EXPECT_TRUE(name == "update-worker" || name == "update.lock") << name;
    }
  }

  ScratchDir scratch_;
  FakeClock clock_{kNow};
  // The one byte is repeated for as long as bytes are asked for, which makes the job id
  // predictable: 24 bytes of 0xab give 48 hex digits.
  FixedRandom random_{std::string(1, '\xab')};
  std::optional<Ed25519PrivateKey> key_;
  UpdateEnvironment env_;
  std::uint64_t free_ = std::uint64_t{1} << 40;
  std::vector<DetachedCall> started_;
  const std::string package_ = "Package: kestrove-network\nVersion: 0.3.0\n";
  std::string download_;
  Peer caller_;
};

TEST_F(StagingTest, StagesTheJobAndStartsTheWorker) {
  const StageRequest r = request();
  ASSERT_TRUE(stage(r).ok());
  std::string idHex;
  for (int i = 0; i < 24; ++i) idHex += "ab";
  const std::string staged = env_.updatesDir() + "/" + idHex + ".deb";
  EXPECT_EQ(readFile(staged), package_);
  struct stat info {};
  ASSERT_EQ(::stat(staged.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  UpdateJob job;
  ASSERT_TRUE(readJSON(env_.updatesDir() + "/" + idHex + ".json", job).ok());
  EXPECT_EQ(job.id, idHex);
  EXPECT_EQ(job.path, staged);
  EXPECT_EQ(job.envelope, r.releaseEnvelope);
  EXPECT_EQ(job.owner.PID, 4242);
  EXPECT_EQ(job.owner.Birth, "0:123");
  EXPECT_EQ(job.created, kNow);
  EXPECT_EQ(job.artifact.id, "kn-0.3.0");
  ReleaseWatermark mark;
  ASSERT_TRUE(readJSON(env_.stateDir + "/release-watermark.json", mark).ok());
  // The watermark holds the release sequence, 5 by default in request(), not the package version.
  EXPECT_EQ(mark.version, 5);
  EXPECT_EQ(readFile(env_.updatesDir() + "/update-worker"), "helper image");
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].program, env_.updatesDir() + "/update-worker");
  EXPECT_EQ(started_[0].arguments, (std::vector<std::string>{"update-worker", idHex}));
}

TEST_F(StagingTest, RefusesReleasesNotForThisHelper) {
  const auto stranger = Ed25519PrivateKey::generate().value();
  auto index = testing::updateIndex(env_.build, 5, kNow, testing::updateArtifact(package_));
  // signUpdate still names the key "key-1", so the envelope looks right and only the signature
  // fails to match.
  EXPECT_EQ(failureCode(stage({testing::signUpdate(stranger, index), "kn-0.3.0", download_})),
            ErrorCode::UPDATE_VERIFY_FAILED);
  index.artifacts[0].platform = "win32";
  index.artifacts[0].format = "nsis";
  EXPECT_EQ(failureCode(stage({testing::signUpdate(*key_, index), "kn-0.3.0", download_})),
            ErrorCode::UPDATE_VERIFY_FAILED);
  expectNothingStaged();
  EXPECT_TRUE(started_.empty());
  // A refused release must not raise the watermark, or it could block good releases with a lower
  // sequence.
  EXPECT_FALSE(fs::exists(env_.stateDir + "/release-watermark.json"));
}

TEST_F(StagingTest, RefusesDownloadsThatAreNotTheCallersOwnFile) {
  struct Case {
    const char* name;
    std::function<void(StagingTest&)> spoil;
  };
  // Each case starts from a good download and breaks one property. The case with another owner
  // needs the right to chown, so it has to run as root.
  const Case cases[] = {
      {"symbolic link",
       [](StagingTest& t) {
         // The target keeps the right bytes, so the link itself is the reason for the refusal.
         fs::rename(t.download_, t.scratch_.file("real.deb"));
         fs::create_symlink(t.scratch_.file("real.deb"), t.download_);
       }},
      {"hard-linked file",
       [](StagingTest& t) { fs::create_hard_link(t.download_, t.scratch_.file("real.deb")); }},
      {"another user's file", [](StagingTest& t) { ASSERT_EQ(::chown(t.download_.c_str(), 12345, 0), 0); }},
      {"one byte short",
       [](StagingTest& t) { writeFile(t.download_, t.package_.substr(1)); }},
      {"other bytes",
       [](StagingTest& t) {
         std::string changed = t.package_;
         // Flips one bit ('k' becomes 'j') and keeps the length, so only the digest can tell.
         changed[3] ^= 1;
         writeFile(t.download_, changed);
       }},
      {"a directory", [](StagingTest& t) {
         fs::remove(t.download_);
         fs::create_directory(t.download_);
       }},
      {"missing", [](StagingTest& t) { fs::remove(t.download_); }},
  };
  // An earlier staging left its worker copy.
  fs::create_directories(env_.updatesDir());
  writeFile(env_.updatesDir() + "/update-worker", "old worker");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed rather than overwritten: writing in place would follow the symbolic link, fail on
    // the directory, or keep the foreign owner.
    fs::remove_all(download_);
    fs::remove(scratch_.file("real.deb"));
    writeFile(download_, package_);
    c.spoil(*this);
    EXPECT_EQ(failureCode(stage(request())), ErrorCode::UPDATE_VERIFY_FAILED);
    expectNothingStaged();
  }
  EXPECT_TRUE(started_.empty());
}

TEST_F(StagingTest, NeedsRoomForPackageUnpackedBackupAndMargin) {
  const auto a = testing::updateArtifact(package_);
  // With the 41-byte package this is 41 + 8192 + 4096 + 314572800 = 314585129 bytes. One byte less
  // is refused and exactly this much is enough.
  const std::uint64_t needed = static_cast<std::uint64_t>(a.bytes + a.unpackedBytes + a.backupBytes) +
                               kStagingSpaceMargin;
  free_ = needed - 1;
  EXPECT_EQ(failureCode(stage(request())), ErrorCode::STORAGE_FAILED);
  expectNothingStaged();
  free_ = needed;
  EXPECT_TRUE(stage(request()).ok());
  env_.freeSpace = [](const std::string&) -> Result<std::uint64_t> {
    return Error::plain("statvfs failed");
  };
  // What is left in `updates` is not checked here, since the successful staging above has its job
  // there.
  EXPECT_EQ(failureCode(stage(request())), ErrorCode::STORAGE_FAILED);
}

TEST_F(StagingTest, TheWatermarkOnlyMovesForward) {
  env_.random = &osRandom();  // a new job id for every staging
  ASSERT_TRUE(stage(request(5)).ok());
  ASSERT_TRUE(stage(request(5)).ok());  // the same release again
  ASSERT_TRUE(stage(request(7)).ok());
  EXPECT_EQ(failureCode(stage(request(6))), ErrorCode::UPDATE_VERIFY_FAILED);
  ReleaseWatermark mark;
  ASSERT_TRUE(readJSON(env_.stateDir + "/release-watermark.json", mark).ok());
  EXPECT_EQ(mark.version, 7);
}

TEST(PackageCheckTest, TheLimitIsNeverShorterThanReadingThePackage) {
  EXPECT_EQ(packageCheckLimit(1), kPackageCheckMinimum);
  // 100 MiB at 32 MiB/s takes about 3 s, so the 30 s minimum holds; reading time exceeds it only
  // above 960 MiB.
  EXPECT_EQ(packageCheckLimit(100 << 20), kPackageCheckMinimum);
  // 2 GiB at 32 MiB/s: 64 s.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(packageCheckLimit(2'147'483'648)),
            std::chrono::seconds(64));
}

TEST(PackageCheckTest, ChecksTheDigestOfTheOpenFile) {
  ScratchDir scratch;
  const std::string path = scratch.file("pkg.deb");
  writeFile(path, "package bytes");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  FakeClock clock;
  auto artifact = testing::updateArtifact("package bytes");
  EXPECT_TRUE(validatePlatformUpdate(Context::background(), clock, fd.get(), artifact).ok());
  // The path now names other bytes; the open file is what is checked.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The unlink makes this a new file instead of truncating the open one. Both texts are 13 bytes
  // long, so the size could not reveal a check that reopened the path.
  writeFile(path, "other bytes!!");
  EXPECT_TRUE(validatePlatformUpdate(Context::background(), clock, fd.get(), artifact).ok());
  // The digest still matches; the size alone, 14 pinned against 13 read, must cause the refusal.
  artifact.bytes += 1;
  EXPECT_EQ(failureCode(validatePlatformUpdate(Context::background(), clock, fd.get(), artifact)),
            ErrorCode::UPDATE_VERIFY_FAILED);
}

}  // namespace
}  // namespace kestrove::helper
