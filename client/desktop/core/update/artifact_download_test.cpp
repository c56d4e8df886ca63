/*
 * Exercises the life of an update download, from selection to a verified path, against a scripted
 * transport, a real scratch directory, a fake clock and an adjustable amount of free space. A test
 * usually installs a handler, calls Select and then Start, and compares the view, the files on
 * disk and the requests the transport logged. The state on disk is a partial file, a finished file
 * and a JSON record, and several tests plant these before Select to imitate an earlier run. Table
 * tests wipe the directory and build a new download for each row, but the transport stays, so its
 * call log grows through the whole test.
 */
#include "client/desktop/core/update/artifact_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "client/base/json_codec.h"
#include "client/base/sha256.h"
#include "client/base/testing/error_codes.h"
#include "client/base/testing/scratch_dir.h"
#include "client/desktop/core/storage/storage.h"
#include "client/desktop/core/update/testing/fake_download_transport.h"
#include "client/desktop/core/update/testing/signed_release.h"

namespace kestrove::desktop {
namespace {

using testing::FakeAnswer;
using testing::FakeDownloadTransport;
using testing::OpenCall;

// Fake clock time in milliseconds; record ages in the tests are offsets from it.
constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::uint64_t kPlentyOfSpace = std::uint64_t{1} << 40;

// A missing file reads as an empty string, so absence has to be checked with exists().
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the content of an existing file in place, keeping its inode and hard links. The
// directory must already exist, and a failed write is not reported here.
void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// lstat looks at the name itself, so a symbolic link counts as present even when its target is
// gone.
bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The package: 200000 bytes, so a transfer takes several chunks.
std::string packageBytes() {
  std::string body(200000, '\0');
  // Byte i is (7i + 3) mod 256, giving 3, 10, 17 and so on. As 7 is odd, all 256 values occur
  // before the pattern repeats, so neighbouring bytes differ and a piece that is off by one shows
  // up in a comparison.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return body;
}

// Size and digest are taken from the body, so a faithful transfer of it verifies. The version
// stays "1.3.0" whatever the id, which is why views of a replacement artifact show that version
// too.
protocol::Artifact artifactOf(const std::string& body, std::string id = "kn-1.3.0") {
  protocol::Artifact a = testing::testArtifact(std::move(id), "1.3.0");
  a.bytes = static_cast<std::int64_t>(body.size());
  a.sha256 = sha256Hex(body).value();
  return a;
}

// An empty etag leaves the header out. Content-Length states the full size, also when a test later
// makes the answer break off or hold.
FakeAnswer whole(const std::string& body, std::string etag = "\"v1\"") {
  FakeAnswer a;
  a.status = 200;
  a.body = body;
  a.headers["Content-Length"] = std::to_string(body.size());
  if (!etag.empty()) a.headers["Etag"] = etag;
  return a;
}

// The end of a Content-Range is inclusive, hence size - 1: offset 70000 of 200000 gives "bytes
// 70000-199999/200000". An offset beyond the body would make substr throw.
FakeAnswer rangeFrom(const std::string& body, std::int64_t offset, std::string etag = "\"v1\"") {
  FakeAnswer a;
  a.status = 206;
  a.body = body.substr(static_cast<std::size_t>(offset));
  a.headers["Content-Range"] = "bytes " + std::to_string(offset) + "-" +
                               std::to_string(body.size() - 1) + "/" +
                               std::to_string(body.size());
  if (!etag.empty()) a.headers["Etag"] = etag;
  return a;
}

// A server that answers like a well-behaved one: the whole file, or the range asked for.
FakeDownloadTransport::Handler wellBehaved(const std::string& body) {
  // The body is captured by value, so the handler stays valid after the caller's string is gone.
  return [body](const OpenCall& call) -> Result<FakeAnswer> {
    if (call.offset > 0) return rangeFrom(body, call.offset);
    return whole(body);
  };
}

// Shared setup for the tests below. Members are public because the table of spoiled files reaches
// them through a reference to this base class, which protected access would not allow from a test
// body.
class ArtifactDownloadTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The build and the transport must exist before make(), which passes both on.
    build_ = testing::releaseTestBuild(Ed25519PrivateKey::generate().value(),
                                       Ed25519PrivateKey::generate().value());
    transport_ = std::make_shared<FakeDownloadTransport>(wellBehaved(body_));
    download_ = make();
  }

  // Calling this again stands for a restart of the program: a new object with empty memory over
  // the same directory, transport and clock. The space callback reads free_ at the time of the
  // call, so a test can change the free space after construction.
  std::unique_ptr<ArtifactDownload> make() {
    return std::make_unique<ArtifactDownload>(
        dir(), build_, transport_, clock_,
        [this](const std::string&) -> Result<std::uint64_t> { return free_.load(); });
  }

  std::string dir() const { return scratch_.file("updates"); }
  std::string part() const { return dir() + "/pending.part"; }
  std::string bin() const { return dir() + "/pending.bin"; }
  std::string record() const { return dir() + "/pending.json"; }

  // A partial download on disk as a previous run left it.
  void leavePartial(std::size_t bytes, std::int64_t createdAt, std::optional<std::string> etag) {
    // Has to run before Select or Prune, which are what look at the files. The directory is
    // created here because no download has run yet to make it.
    std::filesystem::create_directories(dir());
    writeFile(part(), std::string_view(body_).substr(0, bytes));
    DownloadRecord r{.schemaVersion = 1,
                     .artifact = artifact_,
                     .createdAt = createdAt,
                     .etag = std::move(etag),
                     .complete = false};
    // A failed ASSERT leaves only this helper, not the test that called it; the test is still
    // marked as failed.
    ASSERT_TRUE(JSONStore<DownloadRecord>(record(), kDownloadRecordMaxBytes).Save(r, {}).ok());
  }

  ScratchDir scratch_;
  FakeClock clock_{kNow};
  BuildConfig build_;
  const std::string body_ = packageBytes();
  // Must stay below body_: members are initialised in order of declaration, and the digest is
  // computed from the body.
  const protocol::Artifact artifact_ = artifactOf(body_);
  // Atomic because Start, and with it the space callback, can run on another thread than the test.
  std::atomic<std::uint64_t> free_{kPlentyOfSpace};
  std::shared_ptr<FakeDownloadTransport> transport_;
  std::unique_ptr<ArtifactDownload> download_;
};

TEST_F(ArtifactDownloadTest, DownloadsVerifiesAndHandsOutThePath) {
  int changes = 0;
  download_->OnChange([&] { ++changes; });
  ASSERT_TRUE(download_->Select(artifact_).ok());
  // The values are status, version, bytes received, total bytes and error text.
  EXPECT_EQ(download_->View(), (DownloadView{"available", "1.3.0", 0, 200000, std::nullopt}));
  ASSERT_TRUE(download_->Start(Context::background()).ok());
  EXPECT_EQ(download_->View(), (DownloadView{"ready", "1.3.0", 200000, 200000, std::nullopt}));
  EXPECT_GT(changes, 4);  // every chunk is shown
  EXPECT_EQ(readFile(bin()), body_);
  EXPECT_FALSE(exists(part()));
  auto path = download_->VerifiedPath(artifact_);
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, bin());
  // The request was a plain one: no offset, no tag.
  ASSERT_EQ(transport_->calls().size(), 1u);
  EXPECT_EQ(transport_->calls()[0].offset, 0);
  EXPECT_EQ(transport_->calls()[0].etag, std::nullopt);
  // The record is complete and carries the strong tag.
  auto stored = JSONStore<DownloadRecord>(record(), kDownloadRecordMaxBytes).Load();
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_TRUE((*stored)->complete);
  EXPECT_EQ((*stored)->etag, "\"v1\"");
  // Ready means nothing more to do.
  ASSERT_TRUE(download_->Start(Context::background()).ok());
  // Still one request: a second Start on a ready download succeeds without asking the transport.
  EXPECT_EQ(transport_->calls().size(), 1u);
}

TEST_F(ArtifactDownloadTest, ABrokenTransferIsReportedAndResumedWithItsTag) {
  transport_->setHandler([&](const OpenCall&) -> Result<FakeAnswer> {
    FakeAnswer a = whole(body_);
    // The transport delivers 70000 bytes and then fails, which is a lost connection rather than
    // bad data, so the bytes are worth keeping.
    a.breakAfter = 70000;
    return a;
  });
  ASSERT_TRUE(download_->Select(artifact_).ok());
  // The transfer failed: the caller hears it, not only the view.
  EXPECT_EQ(failureCode(download_->Start(Context::background())),
            ErrorCode::UPDATE_DOWNLOAD_FAILED);
  // The received count stays at 70000 next to the error text, matching the partial file that the
  // next Start continues.
  EXPECT_EQ(download_->View(),
            (DownloadView{"failed", "1.3.0", 70000, 200000, std::string(kDownloadFailedText)}));
  EXPECT_EQ(readFile(part()), body_.substr(0, 70000));

  transport_->setHandler(wellBehaved(body_));
  ASSERT_TRUE(download_->Start(Context::background()).ok());
  EXPECT_EQ(download_->View().status, "ready");
  EXPECT_EQ(readFile(bin()), body_);
  ASSERT_EQ(transport_->calls().size(), 2u);
  EXPECT_EQ(transport_->calls()[1].offset, 70000);
  // The tag came with the first answer and goes back with the resume, so that the server can tell
  // whether its file is still the same one.
  EXPECT_EQ(transport_->calls()[1].etag, "\"v1\"");
}

// A 206 answer is accepted only if its range names exactly the missing bytes. With 1000 of 5000 on
// disk that is "bytes 1000-4999/5000"; a bound off by one, an unknown total or even a trailing
// space is refused, since appending such a body could misplace bytes.
TEST_F(ArtifactDownloadTest, AResumeChecksTheRangeOfTheAnswer) {
  struct Case {
    const char* name;
    std::int64_t status;
    const char* range;
    bool accepted;
  };
  // The file is 5000 bytes, 1000 of them on disk.
  constexpr Case kCases[] = {
      {"exact range", 206, "bytes 1000-4999/5000", true},
      {"ends one early", 206, "bytes 1000-4998/5000", false},
      {"starts one early", 206, "bytes 999-4999/5000", false},
      {"unknown total", 206, "bytes 1000-4999/*", false},
      {"extra text", 206, "bytes 1000-4999/5000 ", false},
      {"no range at all", 206, nullptr, false},
      {"redirect", 302, nullptr, false},
      {"not found", 404, nullptr, false},
  };
  const std::string small = body_.substr(0, 5000);
  const protocol::Artifact artifact = artifactOf(small);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir());
    // Memory from the previous row must go as well as the files, or Select would see an artifact
    // it already holds and have no reason to read the planted ones.
    download_ = make();
    std::filesystem::create_directories(dir());
    writeFile(part(), small.substr(0, 1000));
    DownloadRecord r{1, artifact, kNow, std::nullopt, false};
    ASSERT_TRUE(JSONStore<DownloadRecord>(record(), kDownloadRecordMaxBytes).Save(r, {}).ok());
    transport_->setHandler([&](const OpenCall& call) -> Result<FakeAnswer> {
      EXPECT_EQ(call.offset, 1000);
      FakeAnswer a;
      a.status = c.status;
      a.body = small.substr(1000);
      // A null range leaves the header out, which differs from sending an empty one.
      if (c.range != nullptr) a.headers["Content-Range"] = c.range;
      return a;
    });
    ASSERT_TRUE(download_->Select(artifact).ok());
    EXPECT_EQ(download_->View().status, "paused");
    const Status started = download_->Start(Context::background());
    if (c.accepted) {
      EXPECT_TRUE(started.ok());
      EXPECT_EQ(readFile(bin()), small);
    } else {
      // The handler offered all 4000 remaining bytes, so an unchanged partial file shows that the
      // answer was judged before its body was written.
      EXPECT_EQ(failureCode(started), ErrorCode::UPDATE_DOWNLOAD_FAILED);
      // The partial file stays for the next try.
      EXPECT_EQ(readFile(part()), small.substr(0, 1000));
      EXPECT_EQ(download_->View().received, 1000);
    }
  }
}

TEST_F(ArtifactDownloadTest, AnswerChecks) {
  struct Case {
    const char* name;
    std::int64_t status;
    const char* header;
    const char* value;
    // No value means that Start must succeed.
    std::optional<ErrorCode> code;
  };
  // The first row also shows that a 200 without Content-Length is fine. The wrong length is one
  // byte short of 200000. The last row is refused although its range covers the whole file,
  // because a request from offset 0 expects a 200.
  constexpr Case kCases[] = {
      {"identity encoding", 200, "Content-Encoding", "identity", std::nullopt},
      {"gzip encoding", 200, "Content-Encoding", "gzip", ErrorCode::UPDATE_DOWNLOAD_FAILED},
      {"lower-case gzip header", 200, "content-encoding", "gzip",
       ErrorCode::UPDATE_DOWNLOAD_FAILED},
      {"wrong length", 200, "Content-Length", "199999", ErrorCode::UPDATE_DOWNLOAD_FAILED},
      {"partial answer to a whole request", 206, "Content-Range", "bytes 0-199999/200000",
       ErrorCode::UPDATE_DOWNLOAD_FAILED},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir());
    download_ = make();
    transport_->setHandler([&](const OpenCall&) -> Result<FakeAnswer> {
      FakeAnswer a;
      a.status = c.status;
      a.body = body_;
      a.headers[c.header] = c.value;
      return a;
    });
    ASSERT_TRUE(download_->Select(artifact_).ok());
    EXPECT_EQ(failureCode(download_->Start(Context::background())), c.code);
  }
}

TEST_F(ArtifactDownloadTest, AWholeAnswerToAResumeStartsTheFileAgain) {
  // The 50000 old bytes must be dropped when a 200 arrives. Appending the full body to them would
  // leave 250000 bytes instead of 200000.
  leavePartial(50000, kNow, "\"old\"");
  // The file changed on the server: it ignores the range and sends everything anew.
  transport_->setHandler([&](const OpenCall& call) -> Result<FakeAnswer> {
    EXPECT_EQ(call.offset, 50000);
    EXPECT_EQ(call.etag, "\"old\"");
    // A 200 is a legitimate reply to a range request in HTTP: it carries the whole file from byte
    // 0.
    return whole(body_, "W/\"weak\"");
  });
  ASSERT_TRUE(download_->Select(artifact_).ok());
  EXPECT_EQ(download_->View(), (DownloadView{"paused", "1.3.0", 50000, 200000, std::nullopt}));
  ASSERT_TRUE(download_->Start(Context::background()).ok());
  EXPECT_EQ(readFile(bin()), body_);
  // A weak tag is not kept.
  auto stored = JSONStore<DownloadRecord>(record(), kDownloadRecordMaxBytes).Load();
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->etag, std::nullopt);
}

TEST_F(ArtifactDownloadTest, AWeakTagIsNeverSentBack) {
  transport_->setHandler([&](const OpenCall&) -> Result<FakeAnswer> {
    // The W/ prefix marks a weak tag, which promises only equivalent content and not identical
    // bytes, so it cannot vouch for joining two pieces of a file.
    FakeAnswer a = whole(body_, "W/\"abc\"");
    a.breakAfter = 1000;
    return a;
  });
  ASSERT_TRUE(download_->Select(artifact_).ok());
  (void)download_->Start(Context::background());
  transport_->setHandler(wellBehaved(body_));
  ASSERT_TRUE(download_->Start(Context::background()).ok());
  ASSERT_EQ(transport_->calls().size(), 2u);
  // The resume itself still happens from byte 1000; only the tag is left out, and the digest at
  // the end decides whether the pieces fit.
  EXPECT_EQ(transport_->calls()[1].offset, 1000);
  EXPECT_EQ(transport_->calls()[1].etag, std::nullopt);
}

TEST_F(ArtifactDownloadTest, ProvenBadDownloadsAreDeleted) {
  struct Case {
    const char* name;
    std::string served;
  };
  std::string corrupt = body_;
  // Flipping one bit keeps the length at 200000, so only the digest can reveal the change.
  corrupt[12345] ^= 1;
  const Case cases[] = {
      {"digest mismatch", corrupt},
      {"one byte too many", body_ + "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir());
    download_ = make();
    transport_->setHandler([&](const OpenCall&) -> Result<FakeAnswer> {
      FakeAnswer a;
      // No Content-Length is sent, so the extra byte has to be noticed while the body arrives or
      // afterwards, not from the headers.
      a.body = c.served;
      return a;
    });
    ASSERT_TRUE(download_->Select(artifact_).ok());
    EXPECT_EQ(failureCode(download_->Start(Context::background())),
              ErrorCode::UPDATE_VERIFY_FAILED);
    // Unlike a broken transfer, the count falls back to 0: these bytes are proven wrong, and
    // resuming from them could never verify.
    EXPECT_EQ(download_->View(),
              (DownloadView{"failed", "1.3.0", 0, 200000, std::string(kDownloadFailedText)}));
    EXPECT_FALSE(exists(part()));
    EXPECT_FALSE(exists(bin()));
    EXPECT_FALSE(exists(record()));
    EXPECT_EQ(failureCode(download_->VerifiedPath(artifact_)), ErrorCode::UPDATE_VERIFY_FAILED);
  }
}

TEST_F(ArtifactDownloadTest, FreeSpaceMustHoldPackageUnpackedBackupAndMargin) {
  // The package, its unpacked form, the backup and the margin must all fit at once. The test tries
  // one byte less than the sum and then the exact sum, so the limit itself counts as enough.
  const std::uint64_t needed = static_cast<std::uint64_t>(artifact_.bytes + artifact_.unpackedBytes +
                                                          artifact_.backupBytes) +
                               kFreeSpaceMargin;
  ASSERT_TRUE(download_->Select(artifact_).ok());
  free_ = needed - 1;
  EXPECT_EQ(failureCode(download_->Start(Context::background())),
            ErrorCode::UPDATE_DOWNLOAD_FAILED);
  // Space is checked before the transport is asked, so a refusal costs no request.
  EXPECT_TRUE(transport_->calls().empty());
  free_ = needed;
  // The failed attempt leaves the selection in place, and Start works again without another
  // Select.
  EXPECT_TRUE(download_->Start(Context::background()).ok());
}

TEST_F(ArtifactDownloadTest, AnUnsafePartialFileIsRefusedAndNothingIsWrittenThroughIt) {
  struct Case {
    const char* name;
    // Puts something else at the partial file's name. For both kinds of link, writing to that name
    // would change the victim file.
    std::function<void(const std::string& part, const std::string& elsewhere)> plant;
  };
  const Case cases[] = {
      {"symbolic link",
       [](const std::string& p, const std::string& e) { ASSERT_EQ(::symlink(e.c_str(), p.c_str()), 0); }},
      {"second hard link",
       [](const std::string& p, const std::string& e) { ASSERT_EQ(::link(e.c_str(), p.c_str()), 0); }},
      {"directory", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir());
    std::filesystem::remove(scratch_.file("victim"));
    download_ = make();
    // A first transfer breaks off; then the partial file is replaced before the resume.
    transport_->setHandler([&](const OpenCall&) -> Result<FakeAnswer> {
      FakeAnswer a = whole(body_);
      a.breakAfter = 1000;
      return a;
    });
    ASSERT_TRUE(download_->Select(artifact_).ok());
    ASSERT_EQ(failureCode(download_->Start(Context::background())),
              ErrorCode::UPDATE_DOWNLOAD_FAILED);
    transport_->setHandler(wellBehaved(body_));
    // The log is shared by all rows, so the count is taken here and compared after the refusal.
    const std::size_t calls = transport_->calls().size();
    const std::string elsewhere = scratch_.file("victim");
    writeFile(elsewhere, "precious");
    // The name has to be free first: symlink, link and mkdir all fail on an existing one.
    ASSERT_EQ(::unlink(part().c_str()), 0);
    c.plant(part(), elsewhere);
    // The code is the one for bad data, not for a failed transfer, and the download is discarded
    // instead of being kept for a retry.
    EXPECT_EQ(failureCode(download_->Start(Context::background())),
              ErrorCode::UPDATE_VERIFY_FAILED);
    EXPECT_EQ(readFile(elsewhere), "precious");
    EXPECT_FALSE(exists(part()));
    EXPECT_FALSE(exists(record()));
    // The count is unchanged, so the file was refused before a request went out.
    EXPECT_EQ(transport_->calls().size(), calls);
  }
}

TEST_F(ArtifactDownloadTest, ABusyPartialFileIsKeptForLater) {
  // A program running from the partial file makes opening it for writing fail for a while
  // (ETXTBSY): that proves nothing about the download, so the bytes on disk stay.
  leavePartial(0, kNow, std::nullopt);
  // The partial file becomes a real executable, since the kernel refuses write access only to a
  // file that is being run.
  std::filesystem::copy_file("/bin/sleep", part(),
                             std::filesystem::copy_options::overwrite_existing);
  ::chmod(part().c_str(), 0700);
  const std::string before = readFile(part());
  // Select deletes a partial file larger than the artifact, so the program has to be smaller than
  // 200000 bytes for the test to mean anything.
  ASSERT_LT(before.size(), body_.size());
  const pid_t child = ::fork();
  // exec replaces the child on success. If it fails, _exit ends the child at once, so it does not
  // go on running the tests as a second process.
  if (child == 0) {
    const std::string path = part();
    ::execl(path.c_str(), path.c_str(), "30", nullptr);
    ::_exit(127);
  }
  // Wait until the program runs from the file.
  for (int i = 0; i < 200; ++i) {
    // Until exec has happened, cmdline still shows the test program's own arguments; the "30"
    // appears with the new program. The wait is limited to 200 rounds of 10 ms, about two seconds.
    if (readFile("/proc/" + std::to_string(child) + "/cmdline").find("30") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  DownloadRecord r{1, artifact_, kNow, std::nullopt, false};
  ASSERT_TRUE(JSONStore<DownloadRecord>(record(), kDownloadRecordMaxBytes).Save(r, {}).ok());
  ASSERT_TRUE(download_->Select(artifact_).ok());
  // The result is kept and checked only after the child has been killed and reaped, so the child
  // holds the file busy for the whole call.
  const Status started = download_->Start(Context::background());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(failureCode(started), ErrorCode::UPDATE_DOWNLOAD_FAILED);
  EXPECT_EQ(readFile(part()), before);
  EXPECT_TRUE(exists(record()));
  EXPECT_EQ(download_->View().status, "failed");
}

TEST_F(ArtifactDownloadTest, PauseKeepsTheBytesAndCancelDeletesThem) {
  transport_->setHandler([&](const OpenCall& call) -> Result<FakeAnswer> {
    FakeAnswer a = call.offset > 0 ? rangeFrom(body_, call.offset) : whole(body_);
    // The transport delivers 65536 bytes and then waits, so Pause meets a transfer that is
    // certainly still running.
    if (call.offset == 0) a.holdAfter = 65536;
    return a;
  });
  ASSERT_TRUE(download_->Select(artifact_).ok());
  // Start does not return until the transfer ends, so it needs its own thread while the test looks
  // on and pauses.
  auto first = std::async(std::launch::async, [&] { return download_->Start(Context::background()); });
  transport_->waitForHolds(1);
  EXPECT_EQ(download_->View().status, "downloading");
  // Selecting the same artifact again changes nothing and does not interrupt the transfer.
  ASSERT_TRUE(download_->Select(artifact_).ok());
  EXPECT_EQ(download_->View().status, "downloading");
  ASSERT_TRUE(download_->Pause().ok());
  // A pause is a wanted end: Start returns success, although the file is incomplete.
  EXPECT_TRUE(first.get().ok());
  EXPECT_EQ(download_->View(), (DownloadView{"paused", "1.3.0", 65536, 200000, std::nullopt}));
  EXPECT_EQ(readFile(part()).size(), 65536u);

  // Resumed, then paused again and cancelled.
  transport_->setHandler([&](const OpenCall& call) -> Result<FakeAnswer> {
    FakeAnswer a = rangeFrom(body_, call.offset);
    a.holdAfter = 1000;
    return a;
  });
  auto second = std::async(std::launch::async, [&] { return download_->Start(Context::background()); });
  // Holds are counted over the transport's lifetime, so the second transfer's hold is number two.
  transport_->waitForHolds(2);
  EXPECT_EQ(transport_->calls().back().offset, 65536);
  // Cancel is called directly on the held transfer, with no Pause before it. It ends the transfer,
  // and the running Start returns success here too.
  ASSERT_TRUE(download_->Cancel().ok());
  EXPECT_TRUE(second.get().ok());
  // The artifact stays selected after a cancel, so the view offers it again from 0 bytes.
  EXPECT_EQ(download_->View(), (DownloadView{"available", "1.3.0", 0, 200000, std::nullopt}));
  EXPECT_FALSE(exists(part()));
  EXPECT_FALSE(exists(record()));
}

TEST_F(ArtifactDownloadTest, TheCallersEndCancelsTheTransferAndKeepsTheBytes) {
  transport_->setHandler([&](const OpenCall&) -> Result<FakeAnswer> {
    FakeAnswer a = whole(body_);
    a.holdAfter = 4096;
    return a;
  });
  ASSERT_TRUE(download_->Select(artifact_).ok());
  CancelSource caller;
  auto started = std::async(std::launch::async, [&] { return download_->Start(caller.context()); });
  transport_->waitForHolds(1);
  caller.cancel();
  // Ending the caller's context is reported as CANCELLED and shown as failed, in contrast to
  // Pause, which returns success and shows paused. The 4096 bytes stay on disk in both cases.
  EXPECT_EQ(failureCode(started.get()), ErrorCode::CANCELLED);
  EXPECT_EQ(download_->View().status, "failed");
  EXPECT_EQ(readFile(part()).size(), 4096u);
}

TEST_F(ArtifactDownloadTest, AnotherArtifactReplacesTheDownload) {
  transport_->setHandler([&](const OpenCall&) -> Result<FakeAnswer> {
    FakeAnswer a = whole(body_);
    a.holdAfter = 4096;
    return a;
  });
  ASSERT_TRUE(download_->Select(artifact_).ok());
  auto started = std::async(std::launch::async, [&] { return download_->Start(Context::background()); });
  transport_->waitForHolds(1);
  const protocol::Artifact other = artifactOf(body_.substr(0, 1000), "kn-1.3.1");
  // Selecting a different artifact stops the running transfer and deletes its files. The
  // interrupted Start returns success, as it was replaced and did not fail.
  ASSERT_TRUE(download_->Select(other).ok());
  EXPECT_TRUE(started.get().ok());
  // The total is now 1000, the size of the new artifact.
  EXPECT_EQ(download_->View(), (DownloadView{"available", "1.3.0", 0, 1000, std::nullopt}));
  EXPECT_FALSE(exists(part()));
  EXPECT_FALSE(exists(record()));
  // None: nothing to download, nothing kept.
  ASSERT_TRUE(download_->Select(std::nullopt).ok());
  EXPECT_EQ(download_->View(), DownloadView{});
  // With nothing selected there is nothing to verify against, so Start is an error and not a
  // silent success.
  EXPECT_EQ(failureCode(download_->Start(Context::background())), ErrorCode::UPDATE_VERIFY_FAILED);
}

TEST_F(ArtifactDownloadTest, ARestartAdoptsTheDownloadOnDisk) {
  leavePartial(120000, kNow - 1000, "\"v1\"");
  ASSERT_TRUE(download_->Select(artifact_).ok());
  EXPECT_EQ(download_->View(), (DownloadView{"paused", "1.3.0", 120000, 200000, std::nullopt}));
  ASSERT_TRUE(download_->Start(Context::background()).ok());
  // The first request of the new run already starts at 120000, taken from the file on disk.
  EXPECT_EQ(transport_->calls().at(0).offset, 120000);
  EXPECT_EQ(readFile(bin()), body_);

  // And a finished one comes back ready.
  download_ = make();
  // Select alone brings the finished download back to ready; no Start is needed.
  ASSERT_TRUE(download_->Select(artifact_).ok());
  EXPECT_EQ(download_->View(), (DownloadView{"ready", "1.3.0", 200000, 200000, std::nullopt}));
  EXPECT_TRUE(download_->VerifiedPath(artifact_).ok());
}

// A record may be exactly as old as the lifetime, but not a millisecond older. One dated ahead of
// the clock is tolerated at two minutes and rejected at three, so a clock set back cannot keep a
// download alive for long.
TEST_F(ArtifactDownloadTest, DownloadsOutOfTheirTimeAreDeleted) {
  struct Case {
    const char* name;
    std::int64_t createdAt;
    bool kept;
    // Chooses which call does the clean-up. Prune runs here on a new object without a selection,
    // so it has to judge by the record on disk.
    bool byPrune;
  };
  constexpr Case kCases[] = {
      {"seven days old", kNow - kDownloadLifetimeMs, true, false},
      {"seven days and a millisecond", kNow - kDownloadLifetimeMs - 1, false, false},
      {"two minutes ahead", kNow + 120000, true, false},
      {"three minutes ahead", kNow + 180000, false, false},
      {"seven days and a millisecond, pruned", kNow - kDownloadLifetimeMs - 1, false, true},
      {"three minutes ahead, pruned", kNow + 180000, false, true},
      {"fresh, pruned", kNow, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir());
    download_ = make();
    leavePartial(1000, c.createdAt, std::nullopt);
    const Status done = c.byPrune ? download_->Prune() : download_->Select(artifact_);
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(exists(part()), c.kept);
    EXPECT_EQ(exists(record()), c.kept);
  }
}

TEST_F(ArtifactDownloadTest, UnusableFilesOnDiskAreDeletedAtSelection) {
  struct Case {
    const char* name;
    // Applied on top of a valid partial download of 1000 bytes, so each row has only one thing
    // wrong.
    std::function<void(ArtifactDownloadTest&)> spoil;
  };
  const Case cases[] = {
      {"larger than the artifact",
       [](ArtifactDownloadTest& t) { writeFile(t.part(), t.body_ + "more"); }},
      {"second hard link",
       [](ArtifactDownloadTest& t) {
         // The partial file itself gets a second name, through which its content could change from
         // outside the update directory.
         ASSERT_EQ(::link(t.part().c_str(), t.scratch_.file("other").c_str()), 0);
       }},
      {"record of another artifact",
       [](ArtifactDownloadTest& t) {
         // Body, size and digest are the same and only the id differs, which is already enough to
         // reject the record.
         DownloadRecord r{1, artifactOf(t.body_, "kn-9.9.9"), kNow, std::nullopt, false};
         ASSERT_TRUE(
             JSONStore<DownloadRecord>(t.record(), kDownloadRecordMaxBytes).Save(r, {}).ok());
       }},
      {"unreadable record", [](ArtifactDownloadTest& t) { writeFile(t.record(), "{"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir());
    std::filesystem::remove(scratch_.file("other"));
    download_ = make();
    leavePartial(1000, kNow, std::nullopt);
    c.spoil(*this);
    ASSERT_TRUE(download_->Select(artifact_).ok());
    // Select still succeeds: unusable leftovers are removed, and the artifact is offered as a new
    // download.
    EXPECT_EQ(download_->View().status, "available");
    EXPECT_FALSE(exists(part()));
    EXPECT_FALSE(exists(record()));
  }
}

TEST_F(ArtifactDownloadTest, VerifiedPathIsForExactlyTheSelectedArtifact) {
  ASSERT_TRUE(download_->Select(artifact_).ok());
  // Selected but not yet downloaded, so there is no path to hand out.
  EXPECT_EQ(failureCode(download_->VerifiedPath(artifact_)), ErrorCode::UPDATE_VERIFY_FAILED);
  ASSERT_TRUE(download_->Start(Context::background()).ok());
  protocol::Artifact otherDigest = artifact_;
  // 64 hex digits have the form of a real SHA-256, so the refusal comes from the mismatch and not
  // from a malformed value.
  otherDigest.sha256 = std::string(64, 'c');
  EXPECT_EQ(failureCode(download_->VerifiedPath(otherDigest)), ErrorCode::UPDATE_VERIFY_FAILED);
  // The file is hashed again: a change on disk is seen.
  std::string changed = body_;
  changed[0] ^= 1;
  // Length and name stay the same and the object still remembers a ready download; only reading
  // the file again can reveal the flipped bit.
  writeFile(bin(), changed);
  EXPECT_EQ(failureCode(download_->VerifiedPath(artifact_)), ErrorCode::UPDATE_VERIFY_FAILED);
}

TEST_F(ArtifactDownloadTest, PruneWithoutARecordResetsTheView) {
  ASSERT_TRUE(download_->Select(artifact_).ok());
  transport_->setHandler([&](const OpenCall&) -> Result<FakeAnswer> {
    FakeAnswer a = whole(body_);
    a.breakAfter = 100;
    return a;
  });
  (void)download_->Start(Context::background());
  ASSERT_EQ(download_->View().status, "failed");
  // A partial file without its record cannot be tied to an artifact or an age, so Prune has to
  // delete it.
  ASSERT_TRUE(std::filesystem::remove(record()));
  ASSERT_TRUE(download_->Prune().ok());
  // The error text and the 100 received bytes are cleared too, since the view must not promise a
  // resume from a file that is gone.
  EXPECT_EQ(download_->View(), (DownloadView{"available", "1.3.0", 0, 200000, std::nullopt}));
  EXPECT_FALSE(exists(part()));
}

TEST_F(ArtifactDownloadTest, MirrorsAreAskedOnlyWhenNoAnswerCame) {
  // The origins are changed in build_ first and the download is then rebuilt, so that the new
  // object is constructed with both.
  build_.trustedUpdateOrigins = {testing::kUpdateOrigin, "https://mirror.kestrove.net/"};
  download_ = make();
  transport_->setHandler([&](const OpenCall& call) -> Result<FakeAnswer> {
    // Returning an error code instead of an answer stands for an origin that could not be reached.
    if (call.url.starts_with(testing::kUpdateOrigin)) return ErrorCode::UPDATE_DOWNLOAD_FAILED;
    return whole(body_);
  });
  ASSERT_TRUE(download_->Select(artifact_).ok());
  ASSERT_TRUE(download_->Start(Context::background()).ok());
  ASSERT_EQ(transport_->calls().size(), 2u);
  EXPECT_EQ(transport_->calls()[1].url, "https://mirror.kestrove.net/kn-1.3.0.deb");

  // An answer, even a refusal, ends the search.
  std::filesystem::remove_all(dir());
  download_ = make();
  transport_->setHandler([&](const OpenCall&) -> Result<FakeAnswer> {
    FakeAnswer a;
    a.status = 404;
    return a;
  });
  ASSERT_TRUE(download_->Select(artifact_).ok());
  EXPECT_EQ(failureCode(download_->Start(Context::background())),
            ErrorCode::UPDATE_DOWNLOAD_FAILED);
  // Two requests from the first half plus one now: the 404 came from the first origin, and the
  // mirror was not tried.
  EXPECT_EQ(transport_->calls().size(), 3u);
}

// The two refusals have different codes: a URL outside the accepted origins is invalid input,
// while a digest that is not a proper SHA-256 fails verification. Neither artifact becomes the
// selection, so the view stays empty.
TEST_F(ArtifactDownloadTest, SelectRefusesUntrustedArtifacts) {
  protocol::Artifact elsewhere = artifact_;
  elsewhere.url = "https://evil.example/kn.deb";
  EXPECT_EQ(failureCode(download_->Select(elsewhere)), ErrorCode::INVALID_INPUT);
  protocol::Artifact broken = artifact_;
  broken.sha256 = "ABC";
  EXPECT_EQ(failureCode(download_->Select(broken)), ErrorCode::UPDATE_VERIFY_FAILED);
  EXPECT_EQ(download_->View(), DownloadView{});
}

}  // namespace
}  // namespace kestrove::desktop
