// The update check, its joiners and the release mark on disk; diagnostics reports over the real
// telemetry (see testing/controller_fixture.h).
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "client/base/signal.h"
#include "client/base/testing/error_codes.h"
#include "client/desktop/core/app/forward_only_store.h"
#include "client/desktop/core/app/testing/controller_fixture.h"
#include "client/desktop/core/policy/testing/signed_policy.h"
#include "client/desktop/core/telemetry/telemetry.h"
#include "client/desktop/core/update/release.h"
#include "client/desktop/core/update/testing/signed_release.h"
#include "client/protocol/testing/envelope_signer.h"

namespace kestrove::desktop {
namespace {

using testing::ControllerFixture;
using testing::FakeTransport;

// Checks signed release indexes on their way from the feed through verification to the store, and
// diagnostics reports on their way through the real telemetry to an upload. The release tests sign
// an index with a test key whose public half is in the build, serve it from a fake feed and send
// the check command; the accepted envelope is then stored with its watermark. A separate test
// drives the forward-only policy store without a controller. The report tests hand the controller
// a telemetry with a transport of its own, so uploads can be counted apart from the panel's
// requests.
constexpr char kFeedURL[] = "https://updates.kestrove.net/release.json";
constexpr char kCheck[] = R"({"type":"check-update"})";

class FeedsTest : public ControllerFixture {
 protected:
  // Runs before a test calls make(), so the controller is built with the public half of key1(),
  // the feed address and the trusted origin. Indexes signed by release() verify against this same
  // build.
  FeedsTest() {
    build.updateKeys = {{"key-1", protocol::testing::publicKeyPEM(key1())}};
    build.updateFeedUrls = {kFeedURL};
    build.trustedUpdateOrigins = {testing::kUpdateOrigin};
  }

  // The sequence becomes the version of the watermark and is separate from the version offered to
  // the user: release(5) offers 1.3.0 and is stored with mark 5. The identity is replaced before
  // signing, because the signature has to cover it.
  std::string release(std::int64_t sequence, std::string signatureIdentity = "Kestrove Network") {
    protocol::ReleaseIndex index = testing::testIndex(build, sequence, clock.wallMs());
    index.artifacts[0].signatureIdentity = std::move(signatureIdentity);
    return testing::signRelease(key1(), index);
  }
  // Takes the watermark from a real verification, so it matches the envelope. No earlier mark is
  // passed, which lets any sequence through. A failed verification is reported and an empty mark
  // returned, since an ASSERT cannot be used in a function that returns a value.
  PolicyRecord record(const std::string& envelope) {
    Result<VerifiedRelease> verified = VerifyRelease(envelope, std::nullopt, clock.wallMs(), build);
    EXPECT_TRUE(verified.ok());
    return PolicyRecord{envelope, verified.ok() ? verified->watermark : protocol::Watermark{}};
  }
};

TEST_F(FeedsTest, ACheckOffersTheNewerVersion) {
  feeds->on(kFeedURL, 200, release(5));
  make();
  const CommandResult r = command(kCheck);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.state.update, "发现新版本 1.3.0，下载由你决定");
  EXPECT_FALSE(r.state.manualUpdate);
  // The index is kept as the next start's anti-rollback mark.
  Result<std::optional<PolicyRecord>> stored = releaseStore->Load();
  ASSERT_TRUE(stored.ok() && stored->has_value());
  // Compares the index's sequence and not the offered version, because the order of indexes is
  // what guards against going back.
  EXPECT_EQ((*stored)->watermark.version, 5);
  // Without a download manager and an installer there is nothing to fetch or install with.
  EXPECT_EQ(command(R"({"type":"download-update"})").error, ErrorCode::CONFIGURATION_REQUIRED);
  EXPECT_EQ(command(R"({"type":"install-update"})").error, ErrorCode::COMPONENTS_UNAVAILABLE);
}

TEST_F(FeedsTest, AnUnsignedPackageOnLinuxIsStillOfferedForDownload) {
  // The index itself is still signed by key1() and verifies; it is the package it describes that
  // is marked unsigned. The answer is the same as for a signed package, with no turn to a manual
  // update.
  feeds->on(kFeedURL, 200, release(5, "unsigned"));
  make();
  const CommandResult r = command(kCheck);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.state.update, "发现新版本 1.3.0，下载由你决定");
  EXPECT_FALSE(r.state.manualUpdate);
}

TEST_F(FeedsTest, AFeedThatDoesNotVerifyFailsTheCheck) {
  // Served with status 200, so the fetch succeeds and the failure has to come from verifying the
  // body.
  feeds->on(kFeedURL, 200, "not an envelope");
  make();
  const CommandResult r = command(kCheck);
  EXPECT_EQ(r.error, ErrorCode::UPDATE_VERIFY_FAILED);
  EXPECT_EQ(r.state.update, "无法验证更新，请稍后重试");
}

// A caller that joins a running check gets that check's outcome, not success.
TEST_F(FeedsTest, AJoinedCheckAnswersWithTheRunningChecksResult) {
  Signal inFeed;
  Signal release;
  feeds->onRequest = [&](const Context&, const HTTPRequest&) -> std::optional<FakeTransport::Answer> {
    inFeed.fire();
    release.wait(Context::background());
    return FakeTransport::response(500, "");
  };
  make();
  CommandResult first;
  std::thread running([&] { first = command(kCheck); });
  ASSERT_TRUE(inFeed.wait(Context::background()));
  CommandResult joined;
  std::thread joining([&] { joined = command(kCheck); });
  // The second caller has joined the running check before it ends.
  EXPECT_TRUE(controller->joinedForTest(1, std::chrono::seconds(20)));
  release.fire();
  running.join();
  joining.join();
  feeds->onRequest = {};
  EXPECT_EQ(first.error, ErrorCode::UPDATE_VERIFY_FAILED);
  EXPECT_EQ(joined.error, ErrorCode::UPDATE_VERIFY_FAILED);
  // A single request shows that the second caller shared the running check; the same error from a
  // second fetch would look alike in the answers.
  EXPECT_EQ(feeds->requestCount(), 1u);
}

// The file holds a newer index than memory knows of (its save reached the disk, but the check
// never took it): an index between the two must not be written over it.
TEST_F(FeedsTest, AStoredReleaseMarkAheadOfMemoryIsNeverMovedBack) {
  const std::string newer = release(6);
  // Writes the mark to the store directly and not through a check, which leaves disk at 6 and
  // memory with nothing.
  ASSERT_TRUE(releaseStore->Save(record(newer), {}).ok());
  feeds->on(kFeedURL, 200, release(5));
  make();  // not started: memory holds no mark
  // Index 5 is valid in itself and memory has no mark to hold against it, so the refusal comes
  // from the 6 on disk.
  EXPECT_EQ(command(kCheck).error, ErrorCode::UPDATE_VERIFY_FAILED);
  Result<std::optional<PolicyRecord>> stored = releaseStore->Load();
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->watermark.version, 6);
  // The envelope is compared too: a kept mark beside a replaced envelope would leave a record that
  // contradicts itself.
  EXPECT_EQ((*stored)->envelope, newer);
}

TEST(ForwardOnlyStoreTest, APolicyMarkOnDiskOnlyMovesForward) {
  ScratchDir dir;
  const Ed25519PrivateKey key = Ed25519PrivateKey::generate().value();
  BuildConfig build = testing::controllerTestBuild();
  build.policyKeys = {{"key-1", protocol::testing::publicKeyPEM(key)}};
  build.trustedWebOrigins.push_back("https://kestrove.net/");
  const std::int64_t now = testing::kFixtureStart;
  auto signedRecord = [&](std::int64_t version) {
    Policy p = testing::testPolicy(build, version, now);
    p.routing.resource.reset();
    const std::string envelope = testing::signPolicy(key, p);
    Result<VerifiedPolicy> verified = VerifyPolicy(envelope, std::nullopt, now, build);
    EXPECT_TRUE(verified.ok());
    return PolicyRecord{envelope, verified.ok() ? verified->watermark : protocol::Watermark{}};
  };
  // Kept as a second way to the same file: through it the test reads what is really stored and
  // plants a record without passing the forward-only check.
  auto inner = std::make_shared<JSONStore<PolicyRecord>>(dir.file("policy.json"), 1048576);
  auto store = forwardOnlyPolicyStore(inner, build);
  ASSERT_TRUE(store->Save(signedRecord(5), {}).ok());
  EXPECT_EQ(failureCode(store->Save(signedRecord(4), {})), ErrorCode::POLICY_INVALID);
  EXPECT_EQ(inner->Load().value()->watermark.version, 5);
  ASSERT_TRUE(store->Save(signedRecord(6), {}).ok());
  EXPECT_EQ(inner->Load().value()->watermark.version, 6);
  // A stored record that does not verify is no baseline and may be replaced.
  PolicyRecord forged = signedRecord(9);
  // Changing the hash breaks the match between the mark and its envelope, so version 9 no longer
  // verifies.
  forged.watermark.hash = std::string(64, '0');
  ASSERT_TRUE(inner->Save(forged, {}).ok());
  // Version 7 is below the stored 9 and would be refused if that record counted. Accepting it
  // keeps a damaged file from blocking later policies for good.
  EXPECT_TRUE(store->Save(signedRecord(7), {}).ok());
}

class ReportTest : public ControllerFixture {
 protected:
  ReportTest() { build.updateFeedUrls = {kFeedURL}; }

  // Called from the callback of make(), so it sees the build as the test left it. Its file lies in
  // the test's scratch directory.
  std::shared_ptr<Telemetry> telemetry() {
    return NewTelemetry(dir.file("telemetry.json"), reports, [] { return TelemetryInfo{}; },
                        build, clock);
  }

  std::shared_ptr<FakeTransport> reports = std::make_shared<FakeTransport>();
};

TEST_F(ReportTest, AReportCarriesTheStateRowTheSelfCheckAndTheLocalEvents) {
  reports->on("/v1/report", 200, R"({"code":"AB12CD"})");
  make([this](ControllerDeps& d) {
    d.Telemetry = telemetry();
    // Receives the nodes the controller holds when the report is made. Two nodes after the sync
    // give a count of 2, which is looked for in the uploaded body.
    d.SelfCheck = [](const Context&, const std::vector<ProxyNode>& nodes) {
      return std::vector<JSONValue>{JSONValue::object(
          {{"name", JSONValue::string("nodes")},
           {"count", JSONValue::number(std::to_string(nodes.size()))}})};
    };
  });
  // Comes before the report so that there are a plan status and nodes to put in it.
  loginAndSync();
  (void)command(R"({"type":"nope"})");
  const CommandResult r = command(R"({"type":"report","note":"慢"})");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.state.report, (ReportView{"sent", "AB12CD"}));
  EXPECT_TRUE(r.state.reportAvailable);
  std::vector<HTTPRequest> sent;
  // Telemetry may use its transport for other requests as well, so the uploads are picked out by
  // their path.
  for (const HTTPRequest& request : reports->requests()) {
    if (request.URL.find("/v1/report") != std::string::npos) sent.push_back(request);
  }
  ASSERT_EQ(sent.size(), 1u);
  const std::string& body = sent[0].Body;
  EXPECT_NE(body.find(R"("kind":"state")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("planStatus":"套餐可用")"), std::string::npos) << body;
  // The body is searched as text, so key order matters: the self check names its members name and
  // count, while the encoded form has count first.
  EXPECT_NE(body.find(R"({"count":2,"name":"nodes"})"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("code":"INVALID_INPUT","stage":"lifecycle")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("note":"慢")"), std::string::npos) << body;
}

TEST_F(ReportTest, AFailedUploadShowsFailedWithoutACode) {
  reports->setFallback(FakeTransport::response(503, ""));
  make([this](ControllerDeps& d) { d.Telemetry = telemetry(); });
  const CommandResult r = command(R"({"type":"report","note":""})");
  EXPECT_FALSE(r.ok);
  // A failed upload is told by its status alone; no code is shown, since there is no stored report
  // it could refer to.
  EXPECT_EQ(r.state.report, (ReportView{"failed", std::nullopt}));
}

TEST_F(ReportTest, ASecondReportWhileOneIsBeingSentDoesNothing) {
  Signal uploading;
  Signal release;
  reports->onRequest = [&](const Context&,
                           const HTTPRequest& request) -> std::optional<FakeTransport::Answer> {
    if (request.URL.find("/v1/report") == std::string::npos) return std::nullopt;
    uploading.fire();
    release.wait(Context::background());
    return FakeTransport::response(200, R"({"code":"AB12CD"})");
  };
  make([this](ControllerDeps& d) { d.Telemetry = telemetry(); });
  CommandResult first;
  std::thread sending([&] { first = command(R"({"type":"report","note":"一"})"); });
  // The first report is now held inside its upload, so the second command surely arrives while one
  // is being sent.
  ASSERT_TRUE(uploading.wait(Context::background()));
  const CommandResult second = command(R"({"type":"report","note":"二"})");
  // The second command succeeds without queuing anything: it shows the first report's progress,
  // its own note is dropped, and the count at the end stays at one upload.
  EXPECT_TRUE(second.ok);
  EXPECT_EQ(second.state.report, (ReportView{"sending", std::nullopt}));
  release.fire();
  sending.join();
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.state.report, (ReportView{"sent", "AB12CD"}));
  std::size_t uploads = 0;
  for (const HTTPRequest& request : reports->requests()) {
    uploads += request.URL.find("/v1/report") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(uploads, 1u);
}

}  // namespace
}  // namespace kestrove::desktop
