/*
 * Drives a real `NativeDriver` against a scripted helper on a local socket, with a fake installer
 * in place of the elevated one. A test sets the helper's handler first, calls the driver, then
 * reads back the requests the helper recorded, the codes given to `failed` and the installer's
 * calls. Time stands still unless a test advances the fake clock, so a heartbeat appears among the
 * requests only where a test asks for it, and exact request counts hold. The driver copies its
 * options when it is built, so a test that edits them must build a new driver. The test with a
 * launcher that cannot be killed runs a real process on the system clock instead.
 */
#include "client/desktop/core/helper_link/native_driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "client/base/random.h"
#include "client/base/sha256.h"
#include "client/base/signal.h"
#include "client/base/child_process.h"
#include "client/base/testing/error_codes.h"
#include "client/base/testing/no_kill_rights.h"
#include "client/base/testing/scratch_dir.h"
#include "client/desktop/core/helper_link/helper_transport.h"
#include "client/desktop/core/helper_link/testing/fake_helper.h"
#include "client/desktop/core/http/testing/fake_transport.h"
#include "client/desktop/core/model/testing/sample_records.h"

namespace kestrove::desktop {
namespace {

using testing::FakeHelper;

// An installer that records its calls and answers as told, optionally holding until released.
class FakeInstaller final : public HelperInstaller {
 public:
  // Stores the call's data before `entered` fires, so a test that waited for the signal finds the
  // count and the path already in place.
  Status install(const Context& ctx, const VerifiedExecutable& helper,
                 const std::string& appRoot) override {
    calls.fetch_add(1);
    {
      // The lock covers only the two strings. Held any longer, it would block `path()` for as long
      // as `hold` keeps the installation waiting.
      MutexLock lock(mu_);
      path_ = helper.path;
      appRoot_ = appRoot;
    }
    entered.fire();
    // Runs on the installing thread before the answer is returned, so a test can change the
    // helper's behaviour in time for the driver's status check after the installation.
    if (onInstall) onInstall();
    // The wait ends in one of two ways: `release` fires and the prepared answer is returned, or
    // the caller's context ends first and the installation counts as cancelled.
    if (hold && !release.wait(ctx)) return ErrorCode::CANCELLED;
    return answer;
  }
  std::string path() const {
    MutexLock lock(mu_);
    return path_;
  }

  std::atomic<int> calls{0};
  // Unlike `calls`, this field, `hold` and `onInstall` have no lock: set them before the repair
  // that reads them starts. Left at its default, the answer is a success.
  Status answer;
  bool hold = false;
  Signal release;
  Signal entered;  // fired by the first installation
  std::function<void()> onInstall;

 private:
  mutable Mutex mu_;
  std::string path_ KN_GUARDED_BY(mu_);
  std::string appRoot_ KN_GUARDED_BY(mu_);
};

// A candidate the driver accepts, with the edge cases of the wire format built in: one text that
// is set but empty, one that is absent, and one node on each side of the "ai" rule. Tests of
// refusals change one field of it.
Candidate sampleCandidate() {
  Candidate c;
  c.Node = testing::sampleNode();
  c.Node.region = "JP";
  // Set, though empty, so the helper must receive an empty text and not a missing one. The pool
  // node's `sni` below is the opposite case.
  c.Node.flow = "";
  ProxyNode home = testing::sampleNode();
  home.region = "HK";
  home.sni.reset();
  c.Pool = {home};
  c.Automatic = true;
  c.Mode = "rule";
  c.Rules.sections = {protocol::RuleSection{"direct", {"domain:example.cn"}, {}}};
  // Unix time in milliseconds. The heartbeat test later sets a value 300,000 ms higher, which
  // tells the updated deadline from this one.
  c.AuthorizedUntil = 1'700'000'600'000;
  return c;
}

// Holds one driver with its helper, clock and installer. The driver starts unverified and without
// a ticket; a test that needs a verified helper calls `answerAll` and then `Initialize`.
class NativeDriverTest : public ::testing::Test {
 protected:
  NativeDriverTest() : helper_(dir_.path()) {
    installer_ = std::make_shared<FakeInstaller>();
    NativeDriver::Options o;
    o.endpoint = helper_.endpoint();
    // No components are listed yet, so a repair would be refused with "COMPONENTS_UNAVAILABLE"
    // until `shipHelper` or the test itself adds the helper's entry.
    o.manifest.buildId = std::string(testing::kFakeBuildId);
    o.appRoot = dir_.path() + "/app";
    o.resources = o.appRoot + "/resources";
    // May run on the heartbeat's thread, hence the lock, and the notification for a test blocked
    // in `waitForFailures`.
    o.failed = [this](ErrorCode code) {
      MutexLock lock(mu_);
      failures_.push_back(code);
      failed_.notifyAll();
    };
    o.installer = installer_;
    // Kept so that a test can edit the options and build another driver from them; the driver made
    // on the next line has its own copy and does not see later edits.
    options_ = o;
    driver_ = std::make_shared<NativeDriver>(o, clock_, osRandom());
  }

  // Ships a helper executable with its digest in the manifest; returns its path.
  std::string shipHelper(const std::string& content, bool listed = true) {
    const std::string native = options_.resources + "/native/linux-x64";
    std::filesystem::create_directories(native);
    const std::string path = native + "/helper";
    std::ofstream(path, std::ios::trunc) << content;
    // With `listed` false the manifest stays as the test left it. The new driver below still takes
    // it over, so entries set before the call count and entries set after it need another driver.
    if (listed) {
      // An entry for another target comes first, with a digest that does not belong to this
      // content. A driver that took the first "helper" entry without comparing targets would
      // refuse the file.
      options_.manifest.components = {
          NativeComponent{"win32-x64", "helper", "native/win32-x64/helper.exe", std::string(64, '0')},
          NativeComponent{"linux-x64", "helper", "native/linux-x64/helper", sha256Hex(content).value()}};
    }
    // The replacement starts unverified and without a ticket. Dropping the old driver stops its
    // heartbeat.
    driver_ = std::make_shared<NativeDriver>(options_, clock_, osRandom());
    return path;
  }

  std::vector<ErrorCode> failures() const {
    MutexLock lock(mu_);
    return failures_;
  }
  // Blocks until `n` failures have been reported in all (at most 20 s of real time).
  bool waitForFailures(std::size_t n) {
    // Real time, not the fake clock: the report comes from another thread after the clock has
    // already been advanced.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    MutexLock lock(mu_);
    while (failures_.size() < n) {
      // On a timeout the count is read once more, because the last failure may have arrived just
      // as the limit ran out.
      if (!failed_.waitUntil(lock, until)) return failures_.size() >= n;
    }
    return true;
  }

  // Answers every action with the state given, ready, owned as given.
  void answerAll(std::string state, bool ready = true, bool owned = true) {
    // The arguments are captured by value because the handler goes on answering long after this
    // call has returned.
    helper_.setHandler([this, state, ready, owned](const protocol::Request& r) {
      protocol::Response reply = helper_.reply(r, state, ready, owned);
      if (r.action == "prepare") reply.ticket = std::string(48, 't');
      // The values alternate, so a mix-up of two neighbouring fields on the way to `NetworkProof`
      // would fail the comparison.
      if (r.action == "probe") reply.proof = protocol::Proof{true, false, true, false};
      return reply;
    });
  }

  ScratchDir dir_;
  FakeClock clock_;
  FakeHelper helper_;
  std::shared_ptr<FakeInstaller> installer_;
  NativeDriver::Options options_;
  std::shared_ptr<NativeDriver> driver_;
  mutable Mutex mu_;
  std::vector<ErrorCode> failures_ KN_GUARDED_BY(mu_);
  CondVar failed_;
};

// `Initialize` succeeds in every case; the outcome shows only in `Verified()` and in the reports.
// A helper that needs recovery but says "ready" is both verified and reported.
TEST_F(NativeDriverTest, InitializeSetsVerifiedOnlyForAReadyHelper) {
  struct Case {
    const char* name;
    std::string state;
    bool ready;
    bool verified;
    bool reportsRecovery;
  };
  const Case cases[] = {
      {"ready", "Disconnected", true, true, false},
      {"not ready", "Disconnected", false, false, false},
      {"needs recovery", "RecoveryRequired", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answerAll(c.state, c.ready, false);
    // Reports add up over the cases, so each case compares with the count from before its own
    // call.
    const std::size_t before = failures().size();
    EXPECT_TRUE(driver_->Initialize(Context::background()).ok());
    EXPECT_EQ(driver_->Verified(), c.verified);
    EXPECT_EQ(failures().size() - before, c.reportsRecovery ? 1u : 0u);
  }
  // The last case left the driver verified. With the socket gone the status check cannot be
  // answered, and the false below shows that this clears the flag while the call itself still
  // succeeds.
  helper_.stop();
  ::unlink(helper_.socketPath().c_str());
  EXPECT_TRUE(driver_->Initialize(Context::background()).ok());
  EXPECT_FALSE(driver_->Verified());
}

// Reads the candidate back as the helper received it over the socket, so the conversion and the
// encoding are checked together.
TEST_F(NativeDriverTest, PrepareSendsTheCandidateAsTheHelperReadsIt) {
  answerAll("Preparing");
  Result<std::string> ticket = driver_->Prepare(Context::background(), sampleCandidate());
  ASSERT_TRUE(ticket.ok()) << ticket.error().describe();
  EXPECT_EQ(*ticket, std::string(48, 't'));
  EXPECT_EQ(driver_->ticket(), *ticket);
  ASSERT_EQ(helper_.requests().size(), 1u);
  const protocol::Request sent = helper_.requests()[0];
  ASSERT_TRUE(sent.candidate.has_value());
  const protocol::Candidate& c = *sent.candidate;
  EXPECT_EQ(c.mode, "rule");
  EXPECT_TRUE(c.automatic);
  EXPECT_EQ(c.authorizedUntil, 1'700'000'600'000);
  EXPECT_TRUE(c.node.ai);                   // Japan
  EXPECT_EQ(c.node.flow, std::string());    // set, though empty
  EXPECT_FALSE(c.node.wsPath.has_value());  // not set: not written
  ASSERT_EQ(c.pool.size(), 1u);
  EXPECT_FALSE(c.pool[0].ai);  // Hong Kong
  EXPECT_FALSE(c.pool[0].sni.has_value());
  ASSERT_TRUE(c.rules.sections.has_value());
  EXPECT_EQ(c.rules.sections->size(), 1u);
}

// The checks run before a connection is opened, which the count of 0 at the end proves for all
// four cases. "direct" is a valid rule target, as the sample shows, but not a valid mode.
TEST_F(NativeDriverTest, PrepareRefusesBadCandidatesBeforeSending) {
  struct Case {
    const char* name;
    std::function<void(Candidate&)> edit;
  };
  const Case cases[] = {
      {"mode with a capital", [](Candidate& c) { c.Mode = "Rule"; }},
      {"unknown mode", [](Candidate& c) { c.Mode = "direct"; }},
      {"bad rules", [](Candidate& c) { c.Rules.sections[0].target = "elsewhere"; }},
      {"rules of another schema", [](Candidate& c) { c.Rules.schemaVersion += 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so one edit cannot cause the refusal expected of the next.
    Candidate candidate = sampleCandidate();
    c.edit(candidate);
    EXPECT_EQ(failureCode(driver_->Prepare(Context::background(), candidate)),
              ErrorCode::INVALID_INPUT);
  }
  EXPECT_EQ(helper_.connections(), 0u);
}

TEST_F(NativeDriverTest, PrepareWithoutTicketIsUnavailable) {
  answerAll("Preparing");
  helper_.setHandler([this](const protocol::Request& r) { return helper_.reply(r, "Preparing"); });
  EXPECT_EQ(failureCode(driver_->Prepare(Context::background(), sampleCandidate())),
            ErrorCode::COMPONENTS_UNAVAILABLE);
  // No ticket is stored after the failure, so a `Cleanup` on this unverified driver would find
  // nothing to stop.
  EXPECT_EQ(driver_->ticket(), "");
}

// Takes one session through its steps in order. `Prepare` also starts the heartbeat, but the clock
// is never advanced, so exactly the five steps reach the helper.
TEST_F(NativeDriverTest, StepsCarryTheTicket) {
  answerAll("Connecting");
  const std::string ticket = driver_->Prepare(Context::background(), sampleCandidate()).value();
  EXPECT_TRUE(driver_->Protect(Context::background(), ticket, clock_.monotonicNow()).ok());
  EXPECT_TRUE(driver_->Start(Context::background(), ticket).ok());
  Result<NetworkProof> proof = driver_->Probe(Context::background(), ticket);
  ASSERT_TRUE(proof.ok());
  EXPECT_EQ(*proof, (NetworkProof{true, false, true, false}));
  EXPECT_TRUE(driver_->Commit(Context::background(), ticket).ok());
  const std::vector<protocol::Request> sent = helper_.requests();
  ASSERT_EQ(sent.size(), 5u);
  const char* actions[] = {"prepare", "protect", "start", "probe", "commit"};
  // Starts at 1 because "prepare" is the request that obtains the ticket and carries the
  // candidate; the later steps send the ticket alone.
  for (std::size_t i = 1; i < sent.size(); ++i) {
    SCOPED_TRACE(actions[i]);
    EXPECT_EQ(sent[i].action, actions[i]);
    EXPECT_EQ(sent[i].ticket, ticket);
    EXPECT_FALSE(sent[i].candidate.has_value());
  }

  // A probe answered without a proof did not prove anything.
  helper_.setHandler([this](const protocol::Request& r) { return helper_.reply(r, "Connecting"); });
  EXPECT_EQ(failureCode(driver_->Probe(Context::background(), ticket)), ErrorCode::CONNECT_TIMEOUT);
  // The helper's own refusal comes back as its code.
  helper_.setHandler([this](const protocol::Request& r) { return helper_.refusal(r, "NETWORK_CONFLICT"); });
  EXPECT_EQ(failureCode(driver_->Start(Context::background(), ticket)), ErrorCode::NETWORK_CONFLICT);
}

TEST_F(NativeDriverTest, CleanupSendsStopOnlyWhenThereIsSomethingToStop) {
  // Neither a ticket nor a verified helper: nothing is sent.
  EXPECT_TRUE(driver_->Cleanup(Context::background()).ok());
  EXPECT_EQ(helper_.connections(), 0u);

  // A verified helper without a ticket of ours: "stop" with an empty ticket.
  answerAll("Disconnected", true, false);
  ASSERT_TRUE(driver_->Initialize(Context::background()).ok());
  EXPECT_TRUE(driver_->Cleanup(Context::background()).ok());
  ASSERT_EQ(helper_.actions().back(), "stop");
  // An absent ticket and an empty one both pass here.
  EXPECT_EQ(helper_.requests().back().ticket.value_or(""), "");

  // With a ticket: it is sent, and cleared by the successful stop.
  const std::string ticket = driver_->Prepare(Context::background(), sampleCandidate()).value();
  EXPECT_TRUE(driver_->Cleanup(Context::background()).ok());
  EXPECT_EQ(helper_.requests().back().ticket, ticket);
  EXPECT_EQ(driver_->ticket(), "");

  // A failed stop leaves the ticket and the helper unverified.
  const std::string again = driver_->Prepare(Context::background(), sampleCandidate()).value();
  // The driver is still verified from the `Initialize` above, so the false below comes from the
  // failed stop. The ticket stays, which lets a later `Cleanup` name the same session again.
  helper_.setHandler([this](const protocol::Request& r) { return helper_.refusal(r, "NETWORK_RECOVERY_REQUIRED"); });
  EXPECT_EQ(failureCode(driver_->Cleanup(Context::background())),
            ErrorCode::NETWORK_RECOVERY_REQUIRED);
  EXPECT_FALSE(driver_->Verified());
  EXPECT_EQ(driver_->ticket(), again);
}

TEST_F(NativeDriverTest, HeartbeatCarriesTheDeadlineEvery750ms) {
  answerAll("Connected");
  const std::string ticket = driver_->Prepare(Context::background(), sampleCandidate()).value();
  // Set after `Prepare` and different from the candidate's own deadline, so the beats must carry
  // the newest value and not the one sent with the candidate.
  driver_->SetAuthorizedUntil(1'700'000'900'000);
  for (int beat = 1; beat <= 2; ++beat) {
    SCOPED_TRACE(beat);
    // The beat's wait is armed; only the clock can end it, and 749 ms do not.
    ASSERT_TRUE(clock_.waitForTimers(1));
    clock_.advance(milliseconds(749));
    // Requests so far are "prepare" plus the earlier beats. In the first round that is 1 at 749 ms
    // and 2 at 750 ms; in the second round 2, then 3.
    EXPECT_EQ(helper_.requests().size(), static_cast<std::size_t>(beat));  // not yet
    clock_.advance(milliseconds(1));
    // The beat is sent by the driver's own task, so the test waits for it to arrive before reading
    // the last request.
    ASSERT_TRUE(helper_.waitForRequests(static_cast<std::size_t>(beat + 1)));
    const protocol::Request sent = helper_.requests().back();
    EXPECT_EQ(sent.action, "heartbeat");
    EXPECT_EQ(sent.ticket, ticket);
    EXPECT_EQ(sent.authorizedUntil, 1'700'000'900'000);
  }
  EXPECT_TRUE(failures().empty());
}

// A beat's answer means a lost session when the helper says it is not ours, is disconnected or
// needs recovery. All three are reported with the same code, once, and the heartbeat then stops.
TEST_F(NativeDriverTest, LostSessionIsReportedOnceUnlessClosing) {
  struct Case {
    const char* name;
    std::string state;
    bool owned;
  };
  const Case cases[] = {
      {"not owned", "Connected", false},
      {"disconnected", "Disconnected", true},
      {"needs recovery", "RecoveryRequired", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answerAll("Disconnected");
    // The case before left the driver unverified. Verifying it again gives the later check of
    // `Verified()` something to detect.
    ASSERT_TRUE(driver_->Initialize(Context::background()).ok());
    const std::size_t before = failures().size();
    // Taken after the "status" and before "prepare", so the final count of `sent + 2` stands for
    // "prepare" and the one failed beat.
    const std::size_t sent = helper_.requests().size();
    ASSERT_TRUE(driver_->Prepare(Context::background(), sampleCandidate()).ok());
    // Installed only after `Prepare` succeeded, so that the heartbeat is the first to see the
    // changed state. `c` is copied because the handler outlasts this pass of the loop.
    helper_.setHandler([this, c](const protocol::Request& r) { return helper_.reply(r, c.state, true, c.owned); });
    ASSERT_TRUE(clock_.waitForTimers(1));
    clock_.advance(milliseconds(750));
    ASSERT_TRUE(waitForFailures(before + 1));
    EXPECT_EQ(failures().back(), ErrorCode::NETWORK_RECOVERY_REQUIRED);
    EXPECT_FALSE(driver_->Verified());
    // The failed beat ended the task: it waits for no further beat.
    EXPECT_EQ(clock_.pendingTimers(), 0u);
    // Four further intervals of 750 ms: a heartbeat still running would send more requests and
    // report again.
    clock_.advance(seconds(3));
    EXPECT_EQ(helper_.requests().size(), sent + 2);
    EXPECT_EQ(failures().size(), before + 1);
  }

  // A beat in flight when the cleanup starts: its failure is ignored.
  answerAll("Connected");
  ASSERT_TRUE(driver_->Initialize(Context::background()).ok());
  ASSERT_TRUE(driver_->Prepare(Context::background(), sampleCandidate()).ok());
  Signal beating;
  Signal answer;
  // Holds the beat's answer back while other requests are answered at once, so the "stop" can
  // finish during the beat. The held answer says "not owned", which outside a cleanup would be
  // reported as a lost session.
  helper_.setHandler([&](const protocol::Request& r) {
    if (r.action != "heartbeat") return helper_.reply(r, "Disconnected", true, true);
    beating.fire();
    answer.wait(Context::background());
    return helper_.reply(r, "Connected", true, false);
  });
  const std::size_t before = failures().size();
  ASSERT_TRUE(clock_.waitForTimers(1));
  const std::size_t sent = helper_.requests().size();
  clock_.advance(milliseconds(750));
  ASSERT_TRUE(beating.wait(Context::background()));
  // On its own thread, so that this one can see the "stop" arrive before it lets the beat answer.
  // Released earlier, the beat could be handled before the cleanup had begun.
  std::thread cleanup([&] { EXPECT_TRUE(driver_->Cleanup(Context::background()).ok()); });
  ASSERT_TRUE(helper_.waitForRequests(sent + 2));  // the beat, then the cleanup's "stop"
  EXPECT_EQ(helper_.actions().back(), "stop");
  answer.fire();
  cleanup.join();
  // The stop succeeded and the late beat was ignored, so neither took the verified state away.
  EXPECT_TRUE(driver_->Verified());
  // Ending the driver waits for its beat task, so the late answer has been handled.
  driver_.reset();
  EXPECT_EQ(failures().size(), before);
  helper_.stop();  // its connections' threads use the signals above
}

// The driver is never initialized here, yet the relay works: `Control` does not itself ask for a
// verified helper. That choice is made by `HelperTransport`.
TEST_F(NativeDriverTest, ControlRelaysTheRequestRecord) {
  helper_.setHandler([this](const protocol::Request& r) {
    protocol::Response reply = helper_.reply(r, "Connected");
    reply.http = protocol::ControlResponse{201, {{"content-type", "application/json"}}, "{}"};
    return reply;
  });
  HTTPRequest request;
  request.URL = "https://panel.test/api/v1/user/info";
  request.Method = "POST";
  request.Body = "a=1";
  request.MaxBytes = 4096;
  Result<HTTPResponse> response = driver_->Control(Context::background(), request);
  ASSERT_TRUE(response.ok()) << response.error().describe();
  EXPECT_EQ(response->Status, 201);
  EXPECT_EQ(response->Headers.at("content-type"), "application/json");
  EXPECT_EQ(response->Body, "{}");
  const protocol::ControlRequest sent = *helper_.requests().back().http;
  EXPECT_EQ(sent.url, request.URL);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, "a=1");
  EXPECT_EQ(sent.maxBytes, 4096);
  EXPECT_FALSE(sent.headers.has_value());  // null: the request has none

  request.Headers = {{"Authorization", "Bearer x"}};
  ASSERT_TRUE(driver_->Control(Context::background(), request).ok());
  EXPECT_EQ(helper_.requests().back().http->headers, request.Headers);

  // A reply that is valid but has no HTTP part must become an error, or the caller would take an
  // empty response for the server's answer.
  helper_.setHandler([this](const protocol::Request& r) { return helper_.reply(r, "Connected"); });
  EXPECT_EQ(failureCode(driver_->Control(Context::background(), request)),
            ErrorCode::CONTROL_UNAVAILABLE);
}

TEST_F(NativeDriverTest, HelperTransportRelaysOnlyWhileVerified) {
  auto direct = std::make_shared<testing::FakeTransport>(testing::FakeTransport::response(200, "direct"));
  HelperTransport transport(driver_, direct);
  HTTPRequest request;
  request.URL = "https://panel.test/x";

  // Not verified: direct.
  Result<HTTPResponse> answered = transport.Request(Context::background(), request);
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ(answered->Body, "direct");
  EXPECT_EQ(helper_.connections(), 0u);

  // Verified and the relay fails: the failure, never a direct retry.
  answerAll("Connected");
  ASSERT_TRUE(driver_->Initialize(Context::background()).ok());
  // Changed only after `Initialize`, so the driver counts as verified while the relay is refused.
  helper_.setHandler([this](const protocol::Request& r) { return helper_.refusal(r, "CONTROL_UNAVAILABLE"); });
  EXPECT_EQ(failureCode(transport.Request(Context::background(), request)),
            ErrorCode::CONTROL_UNAVAILABLE);
  // The one request is that of the unverified call above; the refused relay added none.
  EXPECT_EQ(direct->requests().size(), 1u);

  // No driver at all: direct.
  HelperTransport directOnly(nullptr, direct);
  EXPECT_TRUE(directOnly.Request(Context::background(), request).ok());
}

// Unlike `Control`, `Install` checks for a verified helper itself and opens no connection without
// one. The test creates no package: it checks that the id, the path and the envelope reach the
// helper unchanged.
TEST_F(NativeDriverTest, InstallNeedsAVerifiedHelper) {
  EXPECT_EQ(failureCode(driver_->Install(Context::background(), "a1", "/tmp/p.deb", "{}")),
            ErrorCode::COMPONENTS_UNAVAILABLE);
  EXPECT_EQ(helper_.connections(), 0u);
  answerAll("Disconnected");
  ASSERT_TRUE(driver_->Initialize(Context::background()).ok());
  EXPECT_TRUE(driver_->Install(Context::background(), "a1", "/tmp/p.deb", "{}").ok());
  const protocol::Request sent = helper_.requests().back();
  EXPECT_EQ(sent.action, "stage-update");
  EXPECT_EQ(sent.artifactId, "a1");
  EXPECT_EQ(sent.artifactPath, "/tmp/p.deb");
  EXPECT_EQ(sent.releaseEnvelope, "{}");
}

// Covers the repair from start to end: a session that is not ours stops it before the installer
// runs, a refusal by the installer is passed on, and an installation counts only when the helper
// then says "ready".
TEST_F(NativeDriverTest, RepairChecksConflictVerifiesAndInstalls) {
  const std::string shipped = shipHelper("#!helper build 1\n");
  struct Case {
    const char* name;
    bool verifiedBefore;
    // Used, like `owned`, only when `verifiedBefore` is set; the other cases have a helper whose
    // answers cannot be read.
    std::string state;
    bool owned;
    Status installAnswer;
    bool readyAfter;
    // Empty means the repair succeeds.
    std::optional<ErrorCode> expected;
    int installs;
  };
  const Case cases[] = {
      {"another client's session", true, "Connected", false, okStatus(), true,
       ErrorCode::NETWORK_CONFLICT, 0},
      {"a state this client does not know", true, "Migrating", false, okStatus(), true,
       ErrorCode::NETWORK_CONFLICT, 0},
      {"our own session", true, "Connected", true, okStatus(), true, std::nullopt, 1},
      {"not installed", false, "", false, okStatus(), true, std::nullopt, 1},
      {"prompt declined", false, "", false, ErrorCode::PERMISSION_REQUIRED, true,
       ErrorCode::PERMISSION_REQUIRED, 1},
      {"installed but not ready", false, "", false, okStatus(), false,
       ErrorCode::COMPONENTS_UNAVAILABLE, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called for its new driver: each case starts unverified and without a session left from the
    // case before.
    shipHelper("#!helper build 1\n");
    installer_->calls = 0;
    installer_->answer = c.installAnswer;
    if (c.verifiedBefore) {
      answerAll(c.state, true, c.owned);
      ASSERT_TRUE(driver_->Initialize(Context::background()).ok());
      ASSERT_TRUE(driver_->Verified());
    } else {
      // Until the installation runs, the helper answers as another build would.
      helper_.setLineHook([](const protocol::Request&, std::string) { return std::string("{}\n"); });
    }
    // Stands for the new helper taking over: from here on the replies are readable again, and
    // `readyAfter` decides what the check after the installation sees.
    installer_->onInstall = [&] {
      helper_.setLineHook({});
      answerAll("Disconnected", c.readyAfter, false);
    };
    EXPECT_EQ(failureCode(driver_->Repair(Context::background())), c.expected);
    EXPECT_EQ(installer_->calls.load(), c.installs);
    if (c.installs > 0) {
      EXPECT_EQ(installer_->path(), shipped);
    }
    helper_.setLineHook({});
  }
}

// The shipped file must exist and match the digest listed for this target before anything runs
// with elevation. The installer's count of 0 at the end covers all the cases.
TEST_F(NativeDriverTest, RepairRefusesAShippedHelperThatIsNotTheBuilds) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // In "other content" the manifest holds the digest of "x" while the file holds "y". "not in the
  // manifest" clears the list before `shipHelper`, because that call builds the driver from the
  // options as they are then.
  const Case cases[] = {
      {"missing", [&] { shipHelper("x"); std::filesystem::remove(options_.resources + "/native/linux-x64/helper"); }},
      {"other content", [&] { const std::string p = shipHelper("x"); std::ofstream(p) << "y"; }},
      {"not in the manifest", [&] { options_.manifest.components.clear(); shipHelper("x", false); }},
      {"only another target's entry",
       [&] {
         shipHelper("x", false);
         // The digest is right for the shipped content, so only the target can be the reason for
         // the refusal.
         options_.manifest.components = {NativeComponent{"win32-x64", "helper", "h", sha256Hex("x").value()}};
         driver_ = std::make_shared<NativeDriver>(options_, clock_, osRandom());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(failureCode(driver_->Repair(Context::background())), ErrorCode::COMPONENTS_UNAVAILABLE);
  }
  EXPECT_EQ(installer_->calls.load(), 0);
}

// The expected digest is the first "helper" entry of this build's target, whatever follows it.
TEST_F(NativeDriverTest, RepairTakesTheFirstHelperEntryOfTheManifest) {
  const std::string content = "#!helper build 2\n";
  const std::string shipped = shipHelper(content, false);
  // The right entry sits in the middle. Taking the first entry of the target whatever its
  // component, or letting the last "helper" entry win, would give a digest that does not match.
  options_.manifest.components = {
      NativeComponent{"linux-x64", "core", "native/linux-x64/xray", std::string(64, '1')},
      NativeComponent{"linux-x64", "helper", "native/linux-x64/helper", sha256Hex(content).value()},
      NativeComponent{"linux-x64", "helper", "native/linux-x64/helper", std::string(64, '2')}};
  driver_ = std::make_shared<NativeDriver>(options_, clock_, osRandom());
  installer_->onInstall = [&] { answerAll("Disconnected", true, false); };
  EXPECT_TRUE(driver_->Repair(Context::background()).ok());
  EXPECT_EQ(installer_->calls.load(), 1);
  EXPECT_EQ(installer_->path(), shipped);
}

TEST_F(NativeDriverTest, ConcurrentRepairsShareOneInstallation) {
  shipHelper("#!helper\n");
  installer_->hold = true;
  installer_->answer = ErrorCode::PERMISSION_REQUIRED;
  // Sized before the threads start: each writes only its own element, and the vector never moves
  // while they run.
  std::vector<Status> results(3);
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] { results[i] = driver_->Repair(Context::background()); });
    if (i == 0) {
      // Makes the first caller the one that installs. Only then do the others start, so they find
      // an installation in progress to join.
      ASSERT_TRUE(installer_->entered.wait(Context::background()));
    }
  }
  // The joiners give up only when their own context ends.
  CancelSource gaveUp;
  gaveUp.cancel();
  // Its context has already ended, so it returns at once. The shared installation goes on, and the
  // other callers still get its real answer.
  EXPECT_EQ(failureCode(driver_->Repair(gaveUp.context())), ErrorCode::CANCELLED);
  // Both other callers have joined (the one that gave up counts too) before the installation ends.
  EXPECT_TRUE(driver_->WaitForRepairJoiners(3, std::chrono::seconds(20)));
  // Released only after everyone has joined: a caller arriving after the end would start a second
  // installation and break the count of 1.
  installer_->release.fire();
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(installer_->calls.load(), 1);
  for (const Status& r : results) EXPECT_EQ(failureCode(r), ErrorCode::PERMISSION_REQUIRED);
}

// A ready helper costs one "status" and no prompt. One that answers without being ready leads to
// the repair, whose result becomes the result of `EnsureReady`.
TEST_F(NativeDriverTest, EnsureReadyRepairsOnlyAnUnverifiedHelper) {
  answerAll("Disconnected");
  EXPECT_TRUE(driver_->EnsureReady(Context::background()).ok());
  EXPECT_EQ(helper_.actions(), std::vector<std::string>{"status"});
  EXPECT_EQ(installer_->calls.load(), 0);

  // Brings a new driver as well as the file, so the verified state of the first half is gone.
  shipHelper("#!helper\n");
  answerAll("Disconnected", false);
  installer_->answer = ErrorCode::PERMISSION_REQUIRED;
  EXPECT_EQ(failureCode(driver_->EnsureReady(Context::background())), ErrorCode::PERMISSION_REQUIRED);
  EXPECT_EQ(installer_->calls.load(), 1);
}

// Once pkexec has become root the client can no longer kill it: the repair still answers when
// the installer's limit has passed, with "PERMISSION_REQUIRED", and leaves the launcher to the
// background reaper instead of waiting for it.
TEST_F(NativeDriverTest, RepairAnswersWithinItsLimitWhenTheLauncherCannotBeKilled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a launcher its caller cannot signal";
  // The client is an ordinary user: it must reach the application's files.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  const std::string fifo = dir_.file("launcher-pid");
  // The shell writes its process id here and then becomes `sleep` through `exec`, which keeps the
  // id. The id read below therefore names the process that outlasts the installer's limit of 300
  // ms.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string launcher = dir_.file("pkexec");
  std::ofstream(launcher) << "#!/bin/sh\necho $$ > " << fifo << "\nexec sleep 1000\n";
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
  // The installer's limit has to run out by itself while a real process runs, which the fake clock
  // would not let happen.
  SystemClock realTime;
  PkexecInstaller::Options io;
  io.launcher = launcher;
  io.trustedRoot = dir_.path();
  io.limit = milliseconds(300);
  io.environment = {"LANG=C", "PATH=/usr/bin:/bin"};
  options_.installer = std::make_shared<PkexecInstaller>(io, realTime);
  shipHelper("#!helper build 1\n");
  // Unreadable replies keep the helper unverified, so the repair goes on to start the launcher.
  helper_.setLineHook([](const protocol::Request&, std::string) { return std::string("{}\n"); });

  Status repaired;
  kestrove::testing::CallerWithoutKillRights client([&] { repaired = driver_->Repair(Context::background()); });
  // The launcher's process id, once it runs (bounded: a repair that never starts it fails here).
  pid_t launched = 0;
  {
    // Without `O_NONBLOCK` the open would block until a writer appears, for ever if the launcher
    // never starts. The wait is left to `poll`, which has a limit.
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    pollfd ready{fd, POLLIN, 0};
    char line[32] = {};
    // Reads at most 31 bytes, so the zeroed buffer keeps its terminator for `atol`.
    if (::poll(&ready, 1, 60'000) == 1 && ::read(fd, line, sizeof line - 1) > 0) {
      launched = static_cast<pid_t>(std::atol(line));
    }
    ::close(fd);
  }
  // Stored before the kill below, which could itself let a stuck repair return and so hide the
  // failure this test looks for.
  const bool answered = client.returnedWithin(std::chrono::seconds(60));
  if (launched > 0) ::kill(launched, SIGKILL);  // root can; frees a repair stuck waiting for it
  // `repaired` is written by the other thread, so it may be read only after that thread's call has
  // returned.
  ASSERT_TRUE(client.returnedWithin(std::chrono::seconds(60)));
  ASSERT_TRUE(client.ran()) << "no thread without kill rights could be made";
  ASSERT_GT(launched, 0) << "the launcher never ran: "
                         << (repaired.ok() ? "" : repaired.error().describe());
  EXPECT_TRUE(answered) << "the repair waited for a launcher it could not kill";
  EXPECT_EQ(failureCode(repaired), ErrorCode::PERMISSION_REQUIRED)
      << (repaired.ok() ? "" : repaired.error().describe());
  CancelSource bound(Context::background(), realTime, seconds(60));
  // The launcher was left to the background reaper; waiting here confirms that it is collected,
  // with 60 s of real time as the limit.
  EXPECT_TRUE(WaitForReaper(bound.context()).ok());
}

// The controller's whole road over the real driver and a helper that agrees to everything.
TEST_F(NativeDriverTest, ControllerConnectsAndDisconnectsThroughTheDriver) {
  answerAll("Connected");
  ASSERT_TRUE(driver_->Initialize(Context::background()).ok());
  NetworkController net(driver_, {}, clock_);
  Status connected = net.Connect(Context::background(), sampleCandidate());
  ASSERT_TRUE(connected.ok()) << connected.error().describe();
  EXPECT_EQ(net.View().State, ConnectionState::Connected);
  // The same values that `answerAll` puts into the "probe" reply, carried through the driver into
  // the controller's view.
  EXPECT_EQ(net.View().Proof, (NetworkProof{true, false, true, false}));
  EXPECT_TRUE(net.Disconnect().ok());
  EXPECT_EQ(net.View().State, ConnectionState::Disconnected);
  const std::vector<std::string> expected = {"status", "prepare", "protect", "start",
                                             "probe",  "commit",  "stop"};
  EXPECT_EQ(helper_.actions(), expected);
}

}  // namespace
}  // namespace kestrove::desktop
