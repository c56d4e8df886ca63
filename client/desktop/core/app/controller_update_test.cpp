// Updates from the offer to the helper's hand-over: the real download manager on a fake download
// transport, the release feed signed by the test's key, and the real installer through the native
// driver to a fake helper that accepts the staging (see testing/controller_fixture.h).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/base/sha256.h"
#include "client/base/task_group.h"
#include "client/base/testing/error_codes.h"
#include "client/base/testing/scratch_dir.h"
#include "client/desktop/core/app/testing/controller_fixture.h"
#include "client/desktop/core/app/update_installer.h"
#include "client/desktop/core/helper_link/native_driver.h"
#include "client/desktop/core/helper_link/testing/fake_helper.h"
#include "client/desktop/core/update/artifact_download.h"
#include "client/desktop/core/update/testing/fake_download_transport.h"
#include "client/desktop/core/update/testing/signed_release.h"
#include "client/protocol/testing/envelope_signer.h"

namespace kestrove::desktop {
namespace {

using testing::ControllerFixture;
using testing::FakeAnswer;
using testing::FakeDownloadTransport;
using testing::FakeHelper;
using testing::OpenCall;
using testing::PublishedViews;

constexpr char kFeedURL[] = "https://updates.kestrove.net/release.json";
constexpr char kCheck[] = R"({"type":"check-update"})";
constexpr char kDownload[] = R"({"type":"download-update"})";
constexpr char kPause[] = R"({"type":"pause-update"})";
constexpr char kCancel[] = R"({"type":"cancel-update"})";
constexpr char kInstall[] = R"({"type":"install-update"})";
constexpr char kConnect[] = R"({"type":"connect"})";
constexpr char kOffer[] = "发现新版本 1.3.0，下载由你决定";

// The package: 200000 bytes, so a transfer takes several reads.
std::string packageBytes() {
  std::string body(200000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 13 + 5) & 0xFF);
  return body;
}

FakeAnswer whole(const std::string& body) {
  FakeAnswer a;
  a.body = body;
  a.headers["Content-Length"] = std::to_string(body.size());
  a.headers["Etag"] = "\"v1\"";
  return a;
}

FakeAnswer rangeFrom(const std::string& body, std::int64_t offset) {
  FakeAnswer a;
  a.status = 206;
  a.body = body.substr(static_cast<std::size_t>(offset));
  a.headers["Content-Range"] = "bytes " + std::to_string(offset) + "-" +
                               std::to_string(body.size() - 1) + "/" + std::to_string(body.size());
  a.headers["Etag"] = "\"v1\"";
  return a;
}

class UpdateTest : public ControllerFixture {
 protected:
  UpdateTest() : helper(helperDir.path()) {
    build.updateKeys = {{"key-1", protocol::testing::publicKeyPEM(key1())}};
    build.updateFeedUrls = {kFeedURL};
    build.trustedUpdateOrigins = {testing::kUpdateOrigin};
    artifact = testing::testArtifact("kn-1.3.0", "1.3.0");
    artifact.bytes = static_cast<std::int64_t>(package.size());
    artifact.sha256 = sha256Hex(package).value();
    // A server that answers the whole file, or the range asked for.
    downloads = std::make_shared<FakeDownloadTransport>([this](const OpenCall& call) {
      return serve(call);
    });
    helper.setHandler([this](const protocol::Request& r) {
      if (r.action == "stage-update" && stageRefusal) return helper.refusal(r, *stageRefusal);
      return helper.reply(r);
    });
    shell.confirmAnswer = true;
  }

  Result<FakeAnswer> serve(const OpenCall& call) {
    if (call.offset > 0) return rangeFrom(package, call.offset);
    return whole(package);
  }

  // The server changes its first answer as `change` says (a break, a stall until the reader
  // stops); later answers run through, from the offset asked for.
  void firstTransfer(std::function<void(FakeAnswer&)> change) {
    downloads->setHandler([this, change](const OpenCall& call) -> Result<FakeAnswer> {
      Result<FakeAnswer> answer = serve(call);
      if (answer.ok() && downloads->calls().size() == 1) change(*answer);
      return answer;
    });
  }

  // The feed's envelope: an index of `sequence` offering `offered`.
  std::string release(std::int64_t sequence, const protocol::Artifact& offered) {
    protocol::ReleaseIndex index = testing::testIndex(build, sequence, clock.wallMs());
    index.artifacts = {offered};
    return testing::signRelease(key1(), index);
  }

  // The controller with the download manager in the data directory and the helper's installer;
  // the helper answers its status check first unless `helperReady` is false.
  // The offered update checked and its download started, the first transfer held after `bytes`.
  void downloadHeldAt(std::size_t bytes) {
    firstTransfer([bytes](FakeAnswer& a) { a.holdAfter = bytes; });
    feeds->on(kFeedURL, 200, release(5, artifact));
    makeWithUpdates();
    ASSERT_TRUE(command(kCheck).ok);
    ASSERT_TRUE(command(kDownload).ok);
    downloads->waitForHolds(1);
  }

  void makeWithUpdates(bool helperReady = true) {
    download = std::make_shared<ArtifactDownload>(
        dir.file(kDownloadDirectoryName), build, downloads, clock,
        [](const std::string&) -> Result<std::uint64_t> { return std::uint64_t{1} << 40; });
    NativeDriver::Options o;
    o.endpoint = helper.endpoint();
    o.manifest.buildId = std::string(testing::kFakeBuildId);
    o.appRoot = helperDir.file("app");
    o.resources = o.appRoot + "/resources";
    native = std::make_shared<NativeDriver>(o, clock, random);
    if (helperReady) {
      ASSERT_TRUE(native->Initialize(Context::background()).ok());
    }
    make([this](ControllerDeps& d) {
      d.Download = download;
      d.Installer = std::make_shared<HelperUpdateInstaller>(native, quitTasks,
                                                            [this] { ++quits; });
    });
    views.emplace(*controller);
  }

  // Checks for the update and downloads it to the end.
  void downloadOffer() {
    ASSERT_TRUE(command(kCheck).ok);
    ASSERT_TRUE(command(kDownload).ok);
    ASSERT_EQ(views->waitFor([](const AppView& w) { return w.download.status == "ready"; })
                  .download.status,
              "ready");
  }

  std::optional<protocol::Request> staged() const {
    for (const protocol::Request& r : helper.requests()) {
      if (r.action == "stage-update") return r;
    }
    return std::nullopt;
  }

  const std::string package = packageBytes();
  protocol::Artifact artifact;
  ScratchDir helperDir;
  FakeHelper helper;
  std::optional<std::string> stageRefusal;
  std::shared_ptr<FakeDownloadTransport> downloads;
  std::shared_ptr<ArtifactDownload> download;
  std::shared_ptr<NativeDriver> native;
  std::optional<PublishedViews> views;
  // The program's quit after a package was handed over, and the tasks it runs on.
  std::atomic<int> quits{0};
  TaskGroup quitTasks;
};

TEST_F(UpdateTest, TheUserDownloadsPausesResumesAndInstallsTheOffer) {
  // The first transfer stalls half way until it is paused.
  firstTransfer([](FakeAnswer& a) { a.holdAfter = 100000; });
  const std::string feed = release(5, artifact);
  feeds->on(kFeedURL, 200, feed);
  makeWithUpdates();
  loginAndSync();
  ASSERT_TRUE(command(kConnect).ok);

  CommandResult r = command(kCheck);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.state.update, kOffer);
  EXPECT_EQ(r.state.download, (DownloadView{"available", "1.3.0", 0, 200000, std::nullopt}));

  // The download runs in the background; the answer comes at once.
  r = command(kDownload);
  ASSERT_TRUE(r.ok);
  downloads->waitForHolds(1);
  AppView v = views->waitFor([](const AppView& w) { return w.download.received == 100000; });
  EXPECT_EQ(v.download, (DownloadView{"downloading", "1.3.0", 100000, 200000, std::nullopt}));

  r = command(kPause);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.state.download, (DownloadView{"paused", "1.3.0", 100000, 200000, std::nullopt}));

  // Resumed where it stopped, for the same entity only.
  ASSERT_TRUE(command(kDownload).ok);
  v = views->waitFor([](const AppView& w) { return w.download.status == "ready"; });
  EXPECT_EQ(v.download, (DownloadView{"ready", "1.3.0", 200000, 200000, std::nullopt}));
  EXPECT_FALSE(v.error.has_value());
  const std::vector<OpenCall> calls = downloads->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].url, artifact.url);
  EXPECT_EQ(calls[1].offset, 100000);
  EXPECT_EQ(calls[1].etag, "\"v1\"");

  // Installing asks the user, checks the feed afresh, takes the connection down and hands the
  // verified file with the feed's envelope to the helper.
  r = command(kInstall);
  ASSERT_TRUE(r.ok) << codeName(r.error.value_or(ErrorCode::CANCELLED));
  EXPECT_EQ(shell.confirmed, (std::vector<std::string>{"1.3.0"}));
  EXPECT_EQ(feeds->requestCount(), 2u);
  EXPECT_EQ(r.state.connection, "Disconnected");
  EXPECT_EQ(r.state.download.status, "ready");
  const std::optional<protocol::Request> stage = staged();
  ASSERT_TRUE(stage.has_value());
  EXPECT_EQ(stage->artifactId, "kn-1.3.0");
  EXPECT_EQ(stage->artifactPath,
            dir.file(kDownloadDirectoryName) + "/" + std::string(kPendingBinName));
  EXPECT_EQ(stage->releaseEnvelope, feed);
  // Then the program quits, so the package can replace it.
  quitTasks.wait();
  EXPECT_EQ(quits.load(), 1);
}

TEST_F(UpdateTest, ATransferThatBreaksIsShownAndTheNextTryResumesIt) {
  firstTransfer([](FakeAnswer& a) { a.breakAfter = 120000; });
  feeds->on(kFeedURL, 200, release(5, artifact));
  makeWithUpdates();
  ASSERT_TRUE(command(kCheck).ok);
  ASSERT_TRUE(command(kDownload).ok);
  AppView v = views->waitFor(
      [](const AppView& w) { return w.download.status == "failed" && w.error.has_value(); });
  EXPECT_EQ(v.download,
            (DownloadView{"failed", "1.3.0", 120000, 200000, std::string(kDownloadFailedText)}));
  EXPECT_EQ(v.error, "UPDATE_DOWNLOAD_FAILED");

  // Nothing unfinished reaches the helper.
  CommandResult r = command(kInstall);
  EXPECT_EQ(r.error, ErrorCode::UPDATE_VERIFY_FAILED);
  EXPECT_FALSE(staged().has_value());

  ASSERT_TRUE(command(kDownload).ok);
  v = views->waitFor([](const AppView& w) { return w.download.status == "ready"; });
  EXPECT_EQ(v.download, (DownloadView{"ready", "1.3.0", 200000, 200000, std::nullopt}));
  ASSERT_EQ(downloads->calls().size(), 2u);
  EXPECT_EQ(downloads->calls()[1].offset, 120000);
  r = command(kInstall);
  ASSERT_TRUE(r.ok);
  ASSERT_TRUE(staged().has_value());
}

TEST_F(UpdateTest, ACancelledDownloadStartsOverFromTheFirstByte) {
  ASSERT_NO_FATAL_FAILURE(downloadHeldAt(50000));
  const CommandResult r = command(kCancel);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.state.download, (DownloadView{"available", "1.3.0", 0, 200000, std::nullopt}));
  EXPECT_FALSE(std::filesystem::exists(dir.file(kDownloadDirectoryName) + "/" + kPendingPartName));
  ASSERT_TRUE(command(kDownload).ok);
  EXPECT_EQ(views->waitFor([](const AppView& w) { return w.download.status == "ready"; })
                .download.status,
            "ready");
  ASSERT_EQ(downloads->calls().size(), 2u);
  EXPECT_EQ(downloads->calls()[1].offset, 0);
}

// Every way an installation stops short: what the user was asked, what reached the helper, and
// whether the connection was taken down for nothing.
TEST_F(UpdateTest, AnInstallationThatCannotGoAheadLeavesTheMachineAsItWas) {
  struct Case {
    const char* name;
    bool helperReady;
    bool userAgrees;
    bool feedChanges;  // the fresh check finds another package under the same version
    std::optional<std::string> helperRefuses;
    std::optional<ErrorCode> expected;
    bool asked;
    bool handedOver;
    const char* connection;
  };
  const Case cases[] = {
      {"the helper is not ready", false, true, false, {}, ErrorCode::COMPONENTS_UNAVAILABLE, false,
       false, "Connected"},
      {"the user declines", true, false, false, {}, std::nullopt, true, false, "Connected"},
      {"the feed now offers another package", true, true, true, {},
       ErrorCode::UPDATE_VERIFY_FAILED, true, false, "Connected"},
      {"the helper refuses the package", true, true, false, "UPDATE_VERIFY_FAILED",
       ErrorCode::UPDATE_VERIFY_FAILED, true, true, "Disconnected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    views.reset();
    if (controller) (void)controller->Stop(Context::background());
    controller.reset();
    std::filesystem::remove_all(dir.file(kDownloadDirectoryName));
    std::filesystem::remove(dir.file("release-index.json"));
    shell.confirmed.clear();
    shell.confirmAnswer = c.userAgrees;
    stageRefusal = c.helperRefuses;
    const std::size_t stagesBefore = helper.actions().size();

    protocol::Artifact rebuilt = artifact;
    rebuilt.id = "kn-1.3.0-rebuilt";
    rebuilt.sha256 = std::string(64, 'c');
    feeds = std::make_shared<testing::FakeTransport>();
    feeds->on(kFeedURL, 200, release(5, artifact));
    if (c.feedChanges) feeds->on(kFeedURL, 200, release(6, rebuilt));
    makeWithUpdates(c.helperReady);
    loginAndSync();
    ASSERT_TRUE(command(kConnect).ok);
    downloadOffer();

    const CommandResult r = command(kInstall);
    EXPECT_EQ(r.error, c.expected);
    EXPECT_EQ(shell.confirmed.empty(), !c.asked);
    bool handed = false;
    const std::vector<protocol::Request> seen = helper.requests();
    for (std::size_t i = stagesBefore; i < seen.size(); ++i) {
      handed = handed || seen[i].action == "stage-update";
    }
    EXPECT_EQ(handed, c.handedOver);
    // The program keeps running whatever the helper was handed.
    quitTasks.wait();
    EXPECT_EQ(quits.load(), 0);
    EXPECT_EQ(r.state.connection, c.connection);
    if (c.expected) {
      EXPECT_EQ(r.state.error, codeName(*c.expected));
    }
  }
}

// Quitting ends a running download and keeps what arrived for the next start.
TEST_F(UpdateTest, StopEndsARunningDownloadAndKeepsItsPart) {
  ASSERT_NO_FATAL_FAILURE(downloadHeldAt(100000));
  views.reset();
  ASSERT_TRUE(controller->Stop(Context::background()).ok());
  EXPECT_NE(download->View().status, "downloading");
  EXPECT_EQ(std::filesystem::file_size(dir.file(kDownloadDirectoryName) + "/" + kPendingPartName),
            100000u);
  // The next start offers to go on from there.
  ArtifactDownload next(dir.file(kDownloadDirectoryName), build, downloads, clock,
                        [](const std::string&) -> Result<std::uint64_t> {
                          return std::uint64_t{1} << 40;
                        });
  ASSERT_TRUE(next.Select(artifact).ok());
  EXPECT_EQ(next.View(), (DownloadView{"paused", "1.3.0", 100000, 200000, std::nullopt}));
}

}  // namespace
}  // namespace kestrove::desktop
