// Every command with its guards and its answer, over the real components (see
// testing/controller_fixture.h).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "client/base/testing/error_codes.h"
#include "client/desktop/core/app/testing/controller_fixture.h"

namespace kestrove::desktop {
namespace {

using testing::ControllerFixture;
using ::kestrove::desktop::DriverStep;
using testing::FakeTransport;
using testing::kLoginPath;
using testing::kLogoutPath;

// Sends JSON commands to a controller built over fakes and checks both halves of the answer: the
// error code and the view state that comes back with it. The fixture's build, transport, driver,
// prober, shell and preferences are plain members, so a test arranges them, calls make() to build
// the controller, and logs in through loginAndSync() where the command needs a session. Time
// limits are crossed by moving the fixture's clock by hand. Races are made repeatable by holding
// one command on a second thread inside a fake, issuing the competing command from the test
// thread, and then letting the first one go.
constexpr char kConnect[] = R"({"type":"connect"})";
constexpr char kDisconnect[] = R"({"type":"disconnect"})";
constexpr char kSync[] = R"({"type":"sync"})";
constexpr char kLogin[] = R"({"type":"login","email":"user@example.com","password":"secret"})";

// Sends a whole preferences object, so the members a test does not care about are stated too. The
// default autoConnect of false matters after a connect, which turns it on: a test that wants to
// leave it alone then has to pass true. Mode and theme are pasted between quotes without escaping,
// so they must hold nothing JSON would need escaped.
std::string preferencesCommand(std::string_view mode, std::string_view theme,
                               bool launchAtLogin = false, bool autoConnect = false) {
  return std::string(R"({"type":"preferences","preferences":{"mode":")") + std::string(mode) +
         R"(","nodeId":null,"autoConnect":)" + (autoConnect ? "true" : "false") +
         R"(,"launchAtLogin":)" + (launchAtLogin ? "true" : "false") +
         R"(,"closeBehavior":"tray","theme":")" + std::string(theme) + R"("}})";
}

class CommandsTest : public ControllerFixture {
 protected:
  // The next save of the preferences fires `saving` and then waits for `release`.
  void holdNextPreferencesSave(Signal& saving, Signal& release) {
    // Both signals are captured by reference, so they have to outlive the held save; the callers
    // join the saving thread before their signals go out of scope.
    preferences->duringSave = [this, &saving, &release] {
      {
        // The hook removes itself before it blocks, which makes it a single shot: a save by a
        // second command passes through while the first is still held. The lock ends with this
        // block, so mu is not kept during the wait below.
        MutexLock lock(preferences->mu);
        preferences->duringSave = {};
      }
      saving.fire();
      release.wait(Context::background());
    };
  }

  // Counts syncs by their request for the node list. The login in loginAndSync() already causes
  // one, so tests compare against a count taken beforehand instead of an absolute number.
  std::size_t syncs() const {
    std::size_t n = 0;
    for (const std::string& p : transport->paths()) n += p == testing::kNodesPath ? 1 : 0;
    return n;
  }
};

TEST_F(CommandsTest, WhileStoppingOnlyStateDisconnectAndRepairRun) {
  make();
  ASSERT_TRUE(controller->Stop(Context::background()).ok());
  // Nobody is logged in here, and a connect would otherwise answer AUTH_INVALID. CANCELLED
  // therefore shows that the stop is checked before the command's own guards.
  for (const char* refused : {kConnect, kSync, kLogin, R"({"type":"check-update"})"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(command(refused).error, ErrorCode::CANCELLED);
  }
  EXPECT_TRUE(command(R"({"type":"state"})").ok);
  EXPECT_TRUE(command(kDisconnect).ok);
  EXPECT_TRUE(command(R"({"type":"repair"})").ok);
}

TEST_F(CommandsTest, SyncIsAcceptedAtMostOncePerTenSeconds) {
  make();
  // Logged out nothing happens, not even the rate's clock starts.
  EXPECT_TRUE(command(kSync).ok);
  loginAndSync();
  const std::size_t afterLogin = syncs();
  // The login has just fetched the nodes at this same clock time, yet the command is accepted: a
  // login's own sync does not count against the rate.
  ASSERT_TRUE(command(kSync).ok);
  EXPECT_EQ(syncs(), afterLogin + 1);
  clock.advance(std::chrono::seconds(9));
  const CommandResult limited = command(kSync);
  EXPECT_EQ(limited.error, ErrorCode::RATE_LIMITED);
  EXPECT_EQ(limited.state.error, "RATE_LIMITED");
  EXPECT_EQ(syncs(), afterLogin + 1);
  // The limit runs from the last accepted sync, not from the last attempt. Accepted at 0 s,
  // refused at 9 s, accepted again at 10 s; had the refusal restarted the interval, this one would
  // come just 1 s into it.
  clock.advance(std::chrono::seconds(1));
  const CommandResult again = command(kSync);
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(syncs(), afterLogin + 2);
  // The successful sync cleared the visible failure.
  EXPECT_EQ(again.state.error, std::nullopt);
  EXPECT_EQ(again.state.sync, "Fresh");
}

TEST_F(CommandsTest, LoginGuards) {
  // A session file that cannot be opened locks the store: no login may replace it.
  {
    std::ofstream junk(dir.file(kSessionFileName), std::ios::binary);
    junk << "not a sealed record";
  }
  make();
  // Makes sure the junk file really locked the store, so that the login's answer below has this
  // cause and no other.
  ASSERT_EQ(failureCode(secure->Load()), ErrorCode::STORAGE_LOCKED);
  EXPECT_EQ(command(kLogin).error, ErrorCode::STORAGE_LOCKED);
  // The guard comes before any traffic: the password is not sent to the panel when the resulting
  // session could not be stored.
  EXPECT_EQ(transport->requestCount(), 0u);
  // The second half needs a store that opens again, so the first controller is dropped, the junk
  // is cleared, and make() builds a new one.
  controller.reset();
  ASSERT_TRUE(secure->Clear().ok());

  // Has to precede make(), which builds the controller from these settings. With the store usable
  // again, the missing endpoint is the one thing left to refuse the login.
  build.apiEndpoints.clear();
  make();
  EXPECT_EQ(command(kLogin).error, ErrorCode::CONFIGURATION_REQUIRED);
}

TEST_F(CommandsTest, ALoginThePanelRefusesLeavesTheUserLoggedOut) {
  // Returning nullopt hands a request back to the fake's usual answers, so just the login path is
  // made to fail and the rest of the panel keeps working.
  transport->onRequest = [](const Context&,
                            const HTTPRequest& request) -> std::optional<FakeTransport::Answer> {
    if (request.URL.find(kLoginPath) == std::string::npos) return std::nullopt;
    return FakeTransport::response(500, "{}");
  };
  make();
  const CommandResult refused = command(kLogin);
  EXPECT_EQ(refused.error, ErrorCode::LOGIN_FAILED);
  EXPECT_FALSE(refused.state.loggedIn);
  EXPECT_EQ(refused.state.error, "LOGIN_FAILED");
}

TEST_F(CommandsTest, ASecondLoginCancelsTheFirst) {
  make();
  // Atomic because the two logins reach the handler on different threads.
  std::atomic<int> logins{0};
  Signal firstInPanel;
  transport->onRequest = [&](const Context& ctx,
                             const HTTPRequest& request) -> std::optional<FakeTransport::Answer> {
    if (request.URL.find(kLoginPath) == std::string::npos) return std::nullopt;
    // fetch_add returns the count before the increment: 0 for the first login, which is held, and
    // 1 for the second, which falls through to the usual answer.
    if (logins.fetch_add(1) == 0) {
      // The first login waits in the panel until the second one has cancelled it.
      firstInPanel.fire();
      // Returns when the context of the first login's request is cancelled. If the second login
      // did not cancel it, this wait would not end and the join below would hang.
      ctx.wait();
      return NewAppError(ErrorCode::CANCELLED);
    }
    return std::nullopt;
  };
  CommandResult first;
  std::thread waiting([&] { first = command(kLogin); });
  // The second login may start once the first is known to be in the panel; otherwise either of
  // them could arrive first and be the one that is held.
  ASSERT_TRUE(firstInPanel.wait(Context::background()));
  const CommandResult second = command(kLogin);
  waiting.join();
  // The handler refers to locals of this test, so it is removed before they go out of scope. The
  // join above has already ended the thread that used it.
  transport->onRequest = {};
  EXPECT_EQ(first.error, ErrorCode::CANCELLED);
  EXPECT_TRUE(second.ok);
  EXPECT_TRUE(second.state.loggedIn);
}

TEST_F(CommandsTest, LogoutWithThePanelUnreachableStillLogsOutLocally) {
  make();
  loginAndSync();
  // Connecting first gives the logout a live connection to take down, which the Disconnected state
  // and the absent node below then prove.
  ASSERT_TRUE(command(kConnect).ok);
  transport->onRequest = [](const Context&,
                            const HTTPRequest& request) -> std::optional<FakeTransport::Answer> {
    if (request.URL.find(kLogoutPath) != std::string::npos) {
      return FakeTransport::Answer(NewAppError(ErrorCode::CONTROL_UNAVAILABLE));
    }
    return std::nullopt;
  };
  const CommandResult r = command(R"({"type":"logout"})");
  ASSERT_TRUE(r.ok);
  EXPECT_FALSE(r.state.loggedIn);
  EXPECT_EQ(r.state.sync, "NeedsLogin");
  EXPECT_TRUE(r.state.nodes.empty());
  EXPECT_EQ(r.state.connection, "Disconnected");
  EXPECT_EQ(r.state.actualNode, std::nullopt);
  // The unreachable panel is not shown to the user as a failure, since the local logout succeeded;
  // it is recorded as a diagnostic event instead, which the loop below looks for.
  EXPECT_EQ(r.state.error, std::nullopt);
  EXPECT_FALSE(fileExists(dir.file(kSessionFileName)));
  bool remote = false;
  for (const DiagnosticEvent& e : controller->diagnosticsForTest()) {
    remote |= e.code == "REMOTE_LOGOUT_UNAVAILABLE" && e.stage == "lifecycle";
  }
  EXPECT_TRUE(remote);
}

TEST_F(CommandsTest, ConnectAndDisconnectFollowTheUsersChoice) {
  make();
  // Logged out the gate is closed.
  EXPECT_EQ(command(kConnect).error, ErrorCode::AUTH_INVALID);
  loginAndSync();
  const CommandResult connected = command(kConnect);
  ASSERT_TRUE(connected.ok) << codeName(connected.error.value_or(ErrorCode::CANCELLED));
  EXPECT_EQ(connected.state.connection, "Connected");
  ASSERT_TRUE(connected.state.actualNode.has_value());
  EXPECT_TRUE(connected.state.preferences.autoConnect);
  EXPECT_TRUE(driver->committed());
  // Reads the store as well as the view: the choice to connect has to be on disk for a later start
  // to find it, not just in memory.
  Result<std::optional<Preferences>> stored = preferences->Load();
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_TRUE((*stored)->autoConnect);

  const CommandResult down = command(kDisconnect);
  ASSERT_TRUE(down.ok);
  EXPECT_EQ(down.state.connection, "Disconnected");
  EXPECT_EQ(down.state.actualNode, std::nullopt);
  // A disconnect by the user is a choice too and turns autoConnect off again, mirroring the
  // connect above.
  EXPECT_FALSE(down.state.preferences.autoConnect);
  EXPECT_FALSE(driver->networkChanged());
}

TEST_F(CommandsTest, ADisconnectDuringNodeSelectionCancelsTheConnect) {
  make();
  loginAndSync();
  // Both nodes are probed at once, and the probes take their time.
  for (const NodeView& node : controller->View().nodes) {
    // The delay keeps the connect inside node selection long enough for a disconnect to arrive
    // there.
    prober->set(node.id, {.delay = std::chrono::seconds(1)});
  }
  CommandResult connecting;
  std::thread attempt([&] { connecting = command(kConnect); });
  // Waits until both probes are asleep, so the connect has certainly entered node selection when
  // the disconnect is issued.
  ASSERT_TRUE(prober->waitSleeping(2));
  ASSERT_TRUE(command(kDisconnect).ok);
  // Moving the clock before the disconnect would let the probes finish and the connect go on to
  // the driver. In this order the results arrive for a connect that is already cancelled, and
  // prepares() stays at 0.
  clock.advance(std::chrono::seconds(1));
  attempt.join();
  EXPECT_EQ(connecting.error, ErrorCode::CANCELLED);
  EXPECT_EQ(prepares(), 0u);
  EXPECT_EQ(connecting.state.connection, "Disconnected");
}

TEST_F(CommandsTest, RepairNeedsADriverThatOffersIt) {
  // The callback edits the dependencies before the controller is built from them, which is how a
  // test takes a component away or puts one in.
  make([](ControllerDeps& d) { d.NetworkDriver = nullptr; });
  EXPECT_EQ(command(R"({"type":"repair"})").error, ErrorCode::COMPONENTS_UNAVAILABLE);
  controller.reset();
  make();
  // An unknown command leaves INVALID_INPUT as the visible failure, so the empty error after the
  // repair shows it was cleared and not merely absent from the start.
  ASSERT_EQ(command(R"({"type":"nope"})").state.error, "INVALID_INPUT");
  const CommandResult repaired = command(R"({"type":"repair"})");
  EXPECT_TRUE(repaired.ok);
  EXPECT_EQ(repaired.state.error, std::nullopt);
}

TEST_F(CommandsTest, OpenLinkAndTheRenewalWindow) {
  make();
  // The fixture's build has no help link, and a link that is not configured is told apart from one
  // that is refused; the next test sets one and gets INVALID_INPUT.
  EXPECT_EQ(command(R"({"type":"open-link","link":"help"})").error,
            ErrorCode::CONFIGURATION_REQUIRED);
  ASSERT_TRUE(command(R"({"type":"open-link","link":"website"})").ok);
  {
    // The lock lives in its own block because the next command reaches the shell again and must
    // not find mu still held by this thread.
    MutexLock lock(shell.mu);
    ASSERT_EQ(shell.opened.size(), 1u);
    EXPECT_EQ(shell.opened[0].first, "https://www.kestrove.test/");
    EXPECT_EQ(shell.opened[0].second, "");
    shell.openAnswer = false;
  }
  // Declined in the shell: no renewal window.
  const CommandResult declined = command(R"({"type":"open-link","link":"renew"})");
  EXPECT_TRUE(declined.ok);
  EXPECT_FALSE(declined.state.pendingRenewal);

  loginAndSync();
  {
    MutexLock lock(shell.mu);
    shell.openAnswer = true;
  }
  const CommandResult opened = command(R"({"type":"open-link","link":"renew"})");
  EXPECT_TRUE(opened.state.pendingRenewal);
  {
    MutexLock lock(shell.mu);
    EXPECT_EQ(shell.opened.back().second, "us***@example.com");
  }
  // Inside the window the first return refreshes, the next within 30 s does not.
  const std::size_t before = syncs();
  ASSERT_TRUE(command(R"({"type":"renewal-return"})").ok);
  EXPECT_EQ(syncs(), before + 1);
  // Counted from the return that refreshed: at 29 s another return is accepted but fetches
  // nothing, at 30 s it fetches again. The return at 29 s does not restart the interval.
  clock.advance(std::chrono::seconds(29));
  ASSERT_TRUE(command(R"({"type":"renewal-return"})").ok);
  EXPECT_EQ(syncs(), before + 1);
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(command(R"({"type":"renewal-return"})").ok);
  EXPECT_EQ(syncs(), before + 2);
  // The window closes by itself.
  clock.advance(std::chrono::milliseconds(600000 - 30000));
  // The clock now stands 29 + 1 + 570 = 600 s after the link was opened, and the window is already
  // closed at exactly that moment. The last refresh was 570 s ago, well beyond the 30 s spacing,
  // so an unchanged sync count can come just from the closed window.
  const CommandResult closed = command(R"({"type":"renewal-return"})");
  EXPECT_FALSE(closed.state.pendingRenewal);
  EXPECT_EQ(syncs(), before + 2);
}

TEST_F(CommandsTest, OpenLinkRefusesAnUntrustedLink) {
  // Set before make(), which accepts the build as it is; the link is judged when the command asks
  // for it, and the shell is not called at all.
  build.links.help = "https://elsewhere.test/help";
  make();
  EXPECT_EQ(command(R"({"type":"open-link","link":"help"})").error, ErrorCode::INVALID_INPUT);
  MutexLock lock(shell.mu);
  EXPECT_TRUE(shell.opened.empty());
}

TEST_F(CommandsTest, DiagnosticsExportsTheRing) {
  make();
  ASSERT_TRUE(command(R"({"type":"diagnostics"})").ok);
  (void)command(R"({"type":"bogus"})");
  ASSERT_TRUE(command(R"({"type":"diagnostics"})").ok);
  MutexLock lock(shell.mu);
  ASSERT_EQ(shell.exported.size(), 2u);
  // Compared as text, so the order of the keys counts as well as their values. The ring is still
  // empty at this point.
  EXPECT_EQ(EncodeJSON(shell.exported[0]).value(),
            R"({"arch":"x64","events":[],"platform":"linux","schemaVersion":1,"version":"1.0.0"})");
  const JSONValue* events = shell.exported[1].find("events");
  ASSERT_TRUE(events != nullptr && events->isArray());
  // Exactly one event, from the unknown command: neither the first export nor the second adds an
  // entry of its own.
  ASSERT_EQ(events->items().size(), 1u);
  EXPECT_EQ(events->items()[0].find("code")->stringValue(), "INVALID_INPUT");
  // The fixture's start time, because this test does not move the clock.
  EXPECT_EQ(events->items()[0].find("at")->stringValue(), "2025-01-31T08:00:00Z");
}

TEST_F(CommandsTest, APreferenceOfTheThemeAloneNeverDisconnects) {
  make();
  loginAndSync();
  ASSERT_TRUE(command(kConnect).ok);
  // The last argument repeats the autoConnect that the connect has just turned on. With the
  // helper's default of false the command would change two members, and the test would no longer
  // be about the theme alone.
  const CommandResult r = command(preferencesCommand("rule", "dark", false, true));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.state.preferences.theme, "dark");
  EXPECT_EQ(r.state.connection, "Connected");
  // The one prepare belongs to the connect; a second would mean the tunnel was rebuilt for a
  // change of colours.
  EXPECT_EQ(prepares(), 1u);
}

TEST_F(CommandsTest, AChangedModeWhileConnectedReconnects) {
  make();
  loginAndSync();
  ASSERT_TRUE(command(kConnect).ok);
  const CommandResult r = command(preferencesCommand("global", "system", false, true));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.state.preferences.mode, "global");
  EXPECT_EQ(r.state.connection, "Connected");
  // One prepare for the connect and one for the reconnect, so the new mode really reached the
  // driver although the state reads Connected before and after.
  EXPECT_EQ(prepares(), 2u);
}

TEST_F(CommandsTest, AFailedLoginEntryChangesNothing) {
  make();
  {
    MutexLock lock(shell.mu);
    shell.launchError = NewAppError(ErrorCode::PERMISSION_REQUIRED);
  }
  // Asks for a new theme and the login entry in one command. The refused entry has to take the
  // theme down with it, so both members are checked for their old values.
  const CommandResult r = command(preferencesCommand("rule", "dark", true));
  EXPECT_EQ(r.error, ErrorCode::PERMISSION_REQUIRED);
  EXPECT_EQ(r.state.preferences.theme, "system");
  EXPECT_FALSE(r.state.preferences.launchAtLogin);
  // No save was even tried, because the entry is changed first and its failure ends the command.
  EXPECT_EQ(preferences->saves, 0);
}

// The login entry is changed before the preference is saved; when the save fails the entry is
// put back, so the entry and the stored preference never disagree.
TEST_F(CommandsTest, AFailedSaveUndoesTheLoginEntry) {
  make();
  preferences->failSaves = true;
  const CommandResult r = command(preferencesCommand("rule", "system", true));
  EXPECT_EQ(r.error, ErrorCode::STORAGE_FAILED);
  EXPECT_FALSE(r.state.preferences.launchAtLogin);
  MutexLock lock(shell.mu);
  // The shell records the calls in order: true when the entry was set, then false when the failed
  // save put it back.
  EXPECT_EQ(shell.launchAtLogin, (std::vector<bool>{true, false}));
}

// A connect that finishes while a "preferences" command is saving answers without waiting for
// that save, and neither change overwrites the other: both survive, in memory and on disk.
TEST_F(CommandsTest, AConnectDuringAPreferencesSaveAnswersAndBothChangesSurvive) {
  make();
  loginAndSync();
  Signal saving, release;
  holdNextPreferencesSave(saving, release);
  std::thread changing([&] { EXPECT_TRUE(command(preferencesCommand("rule", "dark")).ok); });
  SystemClock real;
  // Uses real time, since the fixture's clock stands still unless a test moves it and a bound on
  // it would not expire. The 20 s cover both waits together and turn a deadlock into a failure.
  CancelSource bound(Context::background(), real, std::chrono::seconds(20));
  ASSERT_TRUE(saving.wait(bound.context()));
  Signal connected;
  std::thread connecting([&] {
    EXPECT_TRUE(command(kConnect).ok);
    connected.fire();
  });
  // An expectation and not an assertion, so that a failure still reaches release.fire() and the
  // joins; leaving here would destroy running threads, which ends the process.
  EXPECT_TRUE(connected.wait(bound.context())) << "the connect waited for the preferences save";
  release.fire();
  changing.join();
  connecting.join();
  const AppView v = controller->View();
  EXPECT_EQ(v.preferences.theme, "dark");
  // The preferences command carried autoConnect false, the value from before the connect. Not
  // being a change, it must not undo the true that the connect set while the save was held.
  EXPECT_TRUE(v.preferences.autoConnect);
  EXPECT_EQ(v.connection, "Connected");
  Result<std::optional<Preferences>> stored = preferences->Load();
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->theme, "dark");
  EXPECT_TRUE((*stored)->autoConnect);
}

// Two members changed by two commands at once, each read before the other saved: the later save
// is applied on top of the earlier one instead of writing back the copy it read.
TEST_F(CommandsTest, TwoPreferenceChangesAtOnceKeepEachOthersMember) {
  make();
  Signal saving, release;
  holdNextPreferencesSave(saving, release);
  std::thread theme([&] { EXPECT_TRUE(command(preferencesCommand("rule", "dark")).ok); });
  SystemClock real;
  CancelSource bound(Context::background(), real, std::chrono::seconds(20));
  ASSERT_TRUE(saving.wait(bound.context()));
  Signal changed;
  std::thread mode([&] {
    // Passes the hook, which removed itself for the first save, and so finishes while that one is
    // still held. It also carries the old theme, "system", which must not win over the other
    // command's "dark".
    EXPECT_TRUE(command(preferencesCommand("global", "system")).ok);
    changed.fire();
  });
  EXPECT_TRUE(changed.wait(bound.context())) << "the second change waited for the first's save";
  release.fire();
  theme.join();
  mode.join();
  const AppView v = controller->View();
  EXPECT_EQ(v.preferences.theme, "dark");
  EXPECT_EQ(v.preferences.mode, "global");
  Result<std::optional<Preferences>> stored = preferences->Load();
  ASSERT_TRUE(stored.ok() && stored->has_value());
  // Compares the whole record, so a member that differed between memory and disk would show even
  // if it is not one of the two changed here.
  EXPECT_EQ(**stored, v.preferences);
}

TEST_F(CommandsTest, ProbeNodesGuardsAndResults) {
  make();
  EXPECT_EQ(command(R"({"type":"probe-nodes","nodeIds":["x"]})").error, ErrorCode::AUTH_INVALID);
  loginAndSync();
  const std::vector<NodeView> nodes = controller->View().nodes;
  const std::string a = nodes[0].id;
  const std::string b = nodes[1].id;
  prober->set(a, {.latencyMs = 37});
  prober->set(b, {.healthy = false});
  // An unknown id is refused without using up the batch interval: the clock does not move before
  // the next batch, and that one is accepted.
  EXPECT_EQ(command(R"({"type":"probe-nodes","nodeIds":["unknown"]})").error,
            ErrorCode::NO_COMPATIBLE_NODES);
  // Asks for a, b and a again to check that the repeated id is dropped before probing.
  const CommandResult r =
      command(R"({"type":"probe-nodes","nodeIds":[")" + a + R"(",")" + b + R"(",")" + a + "\"]}");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.state.nodes[0].probe, "healthy");
  EXPECT_EQ(r.state.nodes[0].latency, 37.0);
  EXPECT_EQ(r.state.nodes[1].probe, "timeout");
  EXPECT_EQ(r.state.nodes[1].latency, std::nullopt);
  // The repeated id was probed once.
  EXPECT_EQ(prober->calls().size(), 2u);
  // Batches start at least 15 s apart.
  clock.advance(std::chrono::seconds(14));
  EXPECT_EQ(command(R"({"type":"probe-nodes","nodeIds":[")" + a + "\"]}").error,
            ErrorCode::RATE_LIMITED);
  // Refused at 14 s and accepted at 15 s after the accepted batch, so the refusal in between does
  // not push the next start back.
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(command(R"({"type":"probe-nodes","nodeIds":[")" + a + "\"]}").ok);
}

TEST_F(CommandsTest, ProbeNodesNeedsTwoHealthTargets) {
  build.healthTargets->pop_back();
  make();
  loginAndSync();
  // The id "x" is unknown, which alone would give NO_COMPATIBLE_NODES. The missing target is
  // therefore checked before the ids are looked at.
  EXPECT_EQ(command(R"({"type":"probe-nodes","nodeIds":["x"]})").error,
            ErrorCode::COMPONENTS_UNAVAILABLE);
}

TEST_F(CommandsTest, ALoginCancelsAProbeBatchAndLeavesNoNodeTesting) {
  make();
  loginAndSync();
  const std::string a = controller->View().nodes[0].id;
  // The clock is not moved in this test, so the batch cannot finish by itself and has to be ended
  // by the login.
  prober->set(a, {.delay = std::chrono::seconds(5)});
  CommandResult probing;
  std::thread batch([&] { probing = command(R"({"type":"probe-nodes","nodeIds":[")" + a + "\"]}"); });
  // Once the probe is asleep the node is marked as testing, so the view read next does not depend
  // on how fast the thread started.
  ASSERT_TRUE(prober->waitSleeping(1));
  EXPECT_EQ(controller->View().nodes[0].probe, "testing");
  ASSERT_TRUE(command(kLogin).ok);
  batch.join();
  EXPECT_EQ(probing.error, ErrorCode::CANCELLED);
  for (const NodeView& n : controller->View().nodes) EXPECT_EQ(n.probe, "untested");
}

TEST_F(CommandsTest, UpdateCommandsWithoutAnUpdate) {
  make();
  const CommandResult checked = command(R"({"type":"check-update"})");
  EXPECT_TRUE(checked.ok);
  // A build without a feed is no failure of the check: it answers ok and explains itself in the
  // update text. Pausing and cancelling with nothing running succeed as well, whereas a download
  // or an install is refused.
  EXPECT_EQ(checked.state.update, "更新发布源尚未配置");
  EXPECT_TRUE(command(R"({"type":"pause-update"})").ok);
  EXPECT_TRUE(command(R"({"type":"cancel-update"})").ok);
  EXPECT_EQ(command(R"({"type":"download-update"})").error, ErrorCode::CONFIGURATION_REQUIRED);
  EXPECT_EQ(command(R"({"type":"install-update"})").error, ErrorCode::COMPONENTS_UNAVAILABLE);
}

TEST_F(CommandsTest, ReportWithoutTelemetryNeedsConfiguration) {
  make();
  EXPECT_EQ(command(R"({"type":"report","note":""})").error, ErrorCode::CONFIGURATION_REQUIRED);
}

// A repair runs whatever the visible failure was; its own failure, or that of taking the network
// down after it, becomes the new one.
TEST_F(CommandsTest, RepairAnswersWithTheRepairOrTheDisconnectAfterIt) {
  // An empty repairFails or cleanupFails lets that step succeed, and an empty expected stands for
  // a command that succeeds.
  struct Case {
    const char* name;
    std::optional<ErrorCode> repairFails;
    std::optional<ErrorCode> cleanupFails;
    std::optional<ErrorCode> expected;
  };
  const Case cases[] = {
      {"repaired", std::nullopt, std::nullopt, std::nullopt},
      {"the prompt was declined", ErrorCode::PERMISSION_REQUIRED, std::nullopt,
       ErrorCode::PERMISSION_REQUIRED},
      {"the network cannot be restored after it", std::nullopt,
       ErrorCode::NETWORK_RECOVERY_REQUIRED, ErrorCode::NETWORK_RECOVERY_REQUIRED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round's controller goes before the driver, which is shared by the rounds, is
    // given new failures.
    controller.reset();
    driver->failOptional(FakeNetworkDriver::Optional::Repair,
                         c.repairFails ? std::optional<Error>(NewAppError(*c.repairFails))
                                       : std::nullopt);
    driver->clear(DriverStep::Cleanup);
    if (c.cleanupFails) driver->fail(DriverStep::Cleanup, NewAppError(*c.cleanupFails));
    make();
    ASSERT_EQ(command(R"({"type":"nope"})").state.error, "INVALID_INPUT");
    // The driver keeps counting across the rounds, so the check below is for one more than this
    // and not for a fixed number.
    const int repairs = driver->optionalCount(FakeNetworkDriver::Optional::Repair);
    const CommandResult r = command(R"({"type":"repair"})");
    EXPECT_EQ(r.error, c.expected);
    EXPECT_EQ(r.state.error,
              c.expected ? std::optional<std::string>(codeName(*c.expected)) : std::nullopt);
    EXPECT_EQ(driver->optionalCount(FakeNetworkDriver::Optional::Repair), repairs + 1);
    // The next round resets the controller before it reaches the clear above, so the failure is
    // removed here while it still belongs to its own case.
    driver->clear(DriverStep::Cleanup);
  }
}

}  // namespace
}  // namespace kestrove::desktop
