/*
 * Drives a DesktopShell against in-memory fakes of the controller, the platform and the notifier,
 * then compares what reached them. A test plays the user by calling the window hooks that the fake
 * platform kept, and it queues button answers before the question comes. The fake controller's
 * stop blocks until releaseStop is fired, so the test decides how long a quit stays pending. Shell
 * work may arrive on other threads, so the controller and platform fakes guard their records with
 * a mutex or atomics, and results that come later are polled for.
 */
#include "client/desktop/shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <optional>
#include <thread>

#include "client/base/signal.h"
#include "client/base/testing/error_codes.h"

namespace kestrove::desktop {
namespace {

using namespace std::chrono_literals;

// Waits (in real time, for other threads) until `done`.
template <typename F>
bool eventually(F done) {
  // Up to 1000 polls with 5 ms between them: a condition that never comes true fails after about
  // five seconds of sleeping instead of hanging the test run.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One more look after the last sleep, so a condition that came true during it still counts.
  return done();
}

class FakeController final : public ShellController {
 public:
  void command(const Context&, const std::string& command) override {
    MutexLock lock(mu);
    commands.push_back(command);
  }
  std::string closeBehavior() override {
    MutexLock lock(mu);
    return behavior;
  }
  // The removal keeps an index, which stays right because slots are emptied and never erased.
  // Removing the first of two listeners therefore leaves the second at index 1, and calling a
  // removal twice does no harm. The removal captures this fake, so it must not be called after the
  // fake is gone.
  std::function<void()> subscribe(std::function<void(const std::string&)> listener) override {
    MutexLock lock(mu);
    listeners.push_back(std::move(listener));
    const std::size_t index = listeners.size() - 1;
    return [this, index] {
      MutexLock inner(mu);
      listeners[index] = nullptr;
    };
  }
  // Counts the call before waiting, so a test can see that a stop has begun while it is still
  // held. The mutex is taken only after the wait; holding it earlier would block the other members
  // for as long as the stop is held. stopFails is read last, so it may be set until the signal
  // fires.
  Status stop(const Context&) override {
    stops.fetch_add(1);
    (void)releaseStop.wait(Context::background());
    MutexLock lock(mu);
    return stopFails ? Status(ErrorCode::NETWORK_RECOVERY_REQUIRED) : okStatus();
  }
  void publish(const std::string& view) {
    // Listeners are called on a copy, outside the lock, because a listener may come back into this
    // fake, for instance to unsubscribe, and that needs the same mutex. The price is that a
    // listener removed just after the copy can still receive this view.
    std::vector<std::function<void(const std::string&)>> current;
    {
      MutexLock lock(mu);
      current = listeners;
    }
    for (auto& listener : current) {
      if (listener) listener(view);
    }
  }
  // Counts the slots that still hold a listener; the size of the vector would include the emptied
  // ones.
  int activeListeners() {
    MutexLock lock(mu);
    int n = 0;
    for (auto& listener : listeners) n += listener ? 1 : 0;
    return n;
  }
  std::vector<std::string> seenCommands() {
    MutexLock lock(mu);
    return commands;
  }

  Mutex mu;
  std::string behavior KN_GUARDED_BY(mu) = "tray";
  bool stopFails KN_GUARDED_BY(mu) = false;
  std::vector<std::string> commands KN_GUARDED_BY(mu);
  std::vector<std::function<void(const std::string&)>> listeners KN_GUARDED_BY(mu);
  std::atomic<int> stops{0};
  // May be fired before stop is called, in which case the stop is expected to pass without being
  // held. The fixture's destructor fires it again in every test.
  Signal releaseStop;
};

// Also used for error boxes, which are recorded with no buttons and a cancelIndex of -1.
struct Question {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;
  int cancelIndex = -1;
};

class FakePlatform final : public ShellPlatform {
 public:
  // Keeps the hooks of the latest window only. A test that needs those of an earlier window must
  // copy them before the next one opens.
  void openWindow(WindowHooks h) override {
    MutexLock lock(mu);
    hooks = std::move(h);
    ++windowsOpened;
  }
  void presentWindow() override {
    MutexLock lock(mu);
    ++presented;
  }
  void emitState(const std::string& view) override {
    MutexLock lock(mu);
    emitted.push_back(view);
  }
  void requestQuit() override { quitRequests.fetch_add(1); }
  void showError(const std::string& title, const std::string& message) override {
    MutexLock lock(mu);
    errors.push_back({title, message, {}, -1});
  }
  // Each question takes one answer from the front of the queue. With the queue empty the box
  // counts as dismissed and returns its own cancelIndex, so a test that queues nothing exercises
  // the cancel path.
  int ask(const std::string& title, const std::string& message,
          const std::vector<std::string>& buttons, int cancelIndex) override {
    MutexLock lock(mu);
    questions.push_back({title, message, buttons, cancelIndex});
    if (answers.empty()) return cancelIndex;  // dismissed
    int answer = answers.front();
    answers.pop_front();
    return answer;
  }
  // savePath is empty until a test sets it, which by the interface's rule means a cancelled
  // dialog.
  Result<std::string> chooseSavePath(const std::string& suggestedName, const std::string& filter,
                                     const std::string& pattern) override {
    MutexLock lock(mu);
    suggested = suggestedName + "|" + filter + "|" + pattern;
    return savePath;
  }
  Status openURI(const std::string& url) override {
    MutexLock lock(mu);
    opened.push_back(url);
    return okStatus();
  }
  // Returns a copy so that the test runs a hook without holding mu; a hook that made the shell
  // call the platform would otherwise need the same mutex again.
  WindowHooks currentHooks() {
    MutexLock lock(mu);
    return hooks;
  }
  std::vector<Question> seenQuestions() {
    MutexLock lock(mu);
    return questions;
  }

  Mutex mu;
  WindowHooks hooks KN_GUARDED_BY(mu);
  int windowsOpened KN_GUARDED_BY(mu) = 0;
  int presented KN_GUARDED_BY(mu) = 0;
  std::vector<std::string> emitted KN_GUARDED_BY(mu);
  std::vector<Question> errors KN_GUARDED_BY(mu);
  std::vector<Question> questions KN_GUARDED_BY(mu);
  std::deque<int> answers KN_GUARDED_BY(mu);
  std::string suggested KN_GUARDED_BY(mu);
  std::string savePath KN_GUARDED_BY(mu);
  std::vector<std::string> opened KN_GUARDED_BY(mu);
  std::atomic<int> quitRequests{0};
};

// Unlike the other fakes this one has no lock: the tests read its fields straight after a shell
// call returns, without polling.
class FakeNotifier final : public Notifier {
 public:
  Status start() override { return startFails ? Status(Error::plain("no service")) : okStatus(); }
  Status send(const std::string& id, const std::string& title, const std::string& body) override {
    sent.push_back(id + "|" + title + "|" + body);
    return okStatus();
  }
  void shutdown() override { ++shutdowns; }
  bool startFails = false;
  std::vector<std::string> sent;
  int shutdowns = 0;
};

// Gives each test a fresh shell that already has its controller. The notifier is left out, so a
// test that needs one sets it itself. The option callbacks write into the fixture's own members,
// which the tests then read.
class ShellTest : public ::testing::Test {
 protected:
  ShellTest() {
    ShellOptions options;
    options.name = "Kestrove Network";
    options.productId = "kestrove-network";
    options.cancelApplication = [this] { cancelled.fetch_add(1); };
    options.stopMonitor = [this] { monitorStopped.fetch_add(1); };
    options.writeFile = [this](const std::string& path, const std::string& bytes) {
      written = path + "=" + bytes;
      return okStatus();
    };
    // A fixed date with a one-digit month and day, so that the export's file name is predictable
    // and its zero padding is tested.
    options.today = [](int& y, int& m, int& d) {
      y = 2026;
      m = 3;
      d = 7;
    };
    shell = std::make_unique<DesktopShell>(std::move(options), platform, clock);
    shell->setController(controller);
  }
  ~ShellTest() override {
    // A test may end with a stop still held in the fake. Firing the signal first lets that task
    // finish, so that destroying the shell cannot be held up by it.
    controller->releaseStop.fire();
    // The shell goes while the platform and clock it refers to, and the counters its callbacks
    // write, are still alive.
    shell.reset();
  }

  SystemClock clock;
  FakePlatform platform;
  std::shared_ptr<FakeController> controller = std::make_shared<FakeController>();
  std::atomic<int> cancelled{0};
  std::atomic<int> monitorStopped{0};
  std::string written;
  std::unique_ptr<DesktopShell> shell;
};

// Two quit requests in a row must lead to a single stop, and both are refused. Only after the stop
// succeeds does the shell ask for the quit itself, and the gate then answers true.
TEST_F(ShellTest, QuitGateStopsOnceThenLetsTheQuitPass) {
  EXPECT_FALSE(shell->shouldQuit());
  EXPECT_FALSE(shell->shouldQuit());  // refused while the first stop runs
  ASSERT_TRUE(eventually([&] { return controller->stops.load() == 1; }));
  EXPECT_EQ(cancelled.load(), 0);  // the network is not confirmed restored yet
  controller->releaseStop.fire();
  // The checks below are not polled, so they also require the context to be cancelled and the
  // monitor stopped before the quit is requested.
  ASSERT_TRUE(eventually([&] { return platform.quitRequests.load() == 1; }));
  EXPECT_EQ(controller->stops.load(), 1);
  EXPECT_EQ(cancelled.load(), 1);
  EXPECT_EQ(monitorStopped.load(), 1);
  EXPECT_TRUE(shell->shouldQuit());
  // Nothing opens while quitting.
  shell->show();
  MutexLock lock(platform.mu);
  EXPECT_EQ(platform.windowsOpened, 0);
}

TEST_F(ShellTest, FailedStopKeepsTheProgramAndTheNextQuitStopsAgain) {
  {
    MutexLock lock(controller->mu);
    controller->stopFails = true;
  }
  // Fired ahead of the quit, so the stop is not held and returns its failure straight away.
  controller->releaseStop.fire();
  EXPECT_FALSE(shell->shouldQuit());
  ASSERT_TRUE(eventually([&] {
    MutexLock lock(platform.mu);
    return !platform.errors.empty();
  }));
  {
    MutexLock lock(platform.mu);
    EXPECT_EQ(platform.errors[0].title, "网络恢复未确认");
    EXPECT_EQ(platform.errors[0].message,
              "客户端尚未确认网络已经恢复。请重试退出；如仍失败，请修复网络组件。");
  }
  // Polled separately, because the error box can be recorded before the shell has left its
  // quitting state.
  ASSERT_TRUE(eventually([&] { return !shell->quitting(); }));
  EXPECT_EQ(cancelled.load(), 0);
  EXPECT_EQ(platform.quitRequests.load(), 0);
  // Still fully usable: a window opens, and a later quit stops again.
  shell->show();
  EXPECT_TRUE(shell->hasWindow());
  // The gate must refuse again and start a second stop; a failed stop must neither open the gate
  // nor leave it stuck.
  EXPECT_FALSE(shell->shouldQuit());
  ASSERT_TRUE(eventually([&] { return controller->stops.load() == 2; }));
}

// With "tray", closing answers true and the window and its subscription are already gone when it
// returns, without the destroyed hook being called. Of the three calls to show, the first and
// second open a window and the third finds one, hence two windows opened and one presented. The
// view "v2" falls between the windows and must not turn up in the second.
TEST_F(ShellTest, TrayCloseLeavesNoWindowAndReopeningSubscribesAgain) {
  shell->show();
  ASSERT_TRUE(shell->hasWindow());
  EXPECT_EQ(controller->activeListeners(), 1);
  controller->publish("v1");
  EXPECT_TRUE(platform.currentHooks().closing());
  EXPECT_FALSE(shell->hasWindow());
  EXPECT_EQ(controller->activeListeners(), 0);
  controller->publish("v2");  // nobody to show it
  shell->show();
  EXPECT_TRUE(shell->hasWindow());
  EXPECT_EQ(controller->activeListeners(), 1);
  controller->publish("v3");
  shell->show();  // the window exists: focused, not created again
  MutexLock lock(platform.mu);
  EXPECT_EQ(platform.windowsOpened, 2);
  EXPECT_EQ(platform.presented, 1);
  EXPECT_EQ(platform.emitted, (std::vector<std::string>{"v1", "v3"}));
}

TEST_F(ShellTest, DestroyedWindowDropsEveryReferenceToIt) {
  shell->show();
  // A copy, because the next show replaces the hooks held by the fake platform.
  WindowHooks first = platform.currentHooks();
  first.destroyed();
  EXPECT_FALSE(shell->hasWindow());
  EXPECT_EQ(controller->activeListeners(), 0);
  controller->publish("late");
  shell->show();
  // A hook of the old window that arrives late does not touch the new one.
  first.destroyed();
  EXPECT_TRUE(shell->hasWindow());
  EXPECT_EQ(controller->activeListeners(), 1);
  MutexLock lock(platform.mu);
  EXPECT_EQ(platform.windowsOpened, 2);
  EXPECT_TRUE(platform.emitted.empty());
}

// With "ask", closing answers false whatever the user then picks, since the question blocks and
// may not run on the UI thread. Button 0 keeps the program and is also the cancel answer, so
// dismissing the box never quits; button 1 requests a quit.
TEST_F(ShellTest, AskCloseKeepsTheWindowOrQuits) {
  {
    MutexLock lock(controller->mu);
    controller->behavior = "ask";
  }
  shell->show();
  {
    MutexLock lock(platform.mu);
    // Queued before the close, as the question may be asked on another thread at once.
    platform.answers = {0};
  }
  EXPECT_FALSE(platform.currentHooks().closing());
  ASSERT_TRUE(eventually([&] { return platform.seenQuestions().size() == 1; }));
  Question q = platform.seenQuestions()[0];
  EXPECT_EQ(q.title, "退出客户端");
  EXPECT_EQ(q.message, "退出将断开连接并停止同步。");
  EXPECT_EQ(q.buttons, (std::vector<std::string>{"继续使用", "退出客户端"}));
  EXPECT_EQ(q.cancelIndex, 0);
  EXPECT_TRUE(shell->hasWindow());
  EXPECT_EQ(platform.quitRequests.load(), 0);
  {
    MutexLock lock(platform.mu);
    platform.answers = {1};
  }
  EXPECT_FALSE(platform.currentHooks().closing());
  ASSERT_TRUE(eventually([&] { return platform.quitRequests.load() == 1; }));
  // The fake platform only counts quit requests and closes nothing, so the window is still there.
  EXPECT_TRUE(shell->hasWindow());
}

TEST_F(ShellTest, FocusSendsOneRenewalReturnAndTrayDisconnects) {
  shell->show();
  platform.currentHooks().focused();
  shell->disconnect(Context::background());
  ASSERT_TRUE(eventually([&] { return controller->seenCommands().size() == 2; }));
  auto commands = controller->seenCommands();
  // The two commands may reach the controller in either order, so they are sorted before the
  // comparison.
  std::sort(commands.begin(), commands.end());
  EXPECT_EQ(commands, (std::vector<std::string>{R"({"type":"disconnect"})",
                                                R"({"type":"renewal-return"})"}));
}

struct ExpiryCase {
  std::int64_t ms;
  const char* text;
};

// A day is 86,400,000 ms and a started day counts in full: 1 ms and exactly one day both read as 1
// day, and one millisecond more reads as 2. Zero and negative values take the text for an expired
// plan instead of "0 days".
TEST(ExpiryNotification, DaysRoundUp) {
  constexpr ExpiryCase cases[] = {
      {1, "套餐将在 1 天内到期，请及时续费。"},
      {86'400'000, "套餐将在 1 天内到期，请及时续费。"},
      {86'400'001, "套餐将在 2 天内到期，请及时续费。"},
      {7 * 86'400'000LL, "套餐将在 7 天内到期，请及时续费。"},
      {0, "套餐已到期，请打开客户端续费。"},
      {-5, "套餐已到期，请打开客户端续费。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(expiryNotificationText(c.ms), c.text);
  }
}

// Outside the time between a successful start and the shutdown hook, notifyExpiry still reports
// success but sends nothing, so a reminder that comes too early or too late is no error for its
// caller.
TEST_F(ShellTest, ExpiryNotificationOnlyWhileTheServiceRuns) {
  auto notifier = std::make_shared<FakeNotifier>();
  shell->setNotifier(notifier);
  EXPECT_TRUE(shell->notifyExpiry(1).ok());
  EXPECT_TRUE(notifier->sent.empty());
  ASSERT_TRUE(shell->startNotifications(Context::background()));
  EXPECT_TRUE(shell->notifyExpiry(86'400'001).ok());
  EXPECT_EQ(notifier->sent, (std::vector<std::string>{
                                "subscription-expiry|Kestrove Network|套餐将在 2 天内到期，请及时续费。"}));
  // The hook stops the controller, and the fake's stop would otherwise wait for the signal.
  controller->releaseStop.fire();
  shell->shutdownHook();
  EXPECT_EQ(notifier->shutdowns, 1);
  EXPECT_EQ(cancelled.load(), 1);
  EXPECT_EQ(controller->stops.load(), 1);
  EXPECT_TRUE(shell->notifyExpiry(1).ok());
  EXPECT_EQ(notifier->sent.size(), 1u);
}

// The fake service itself would start without error, so the false result comes from the cancelled
// context. The one shutdown shows that no service is left behind.
TEST_F(ShellTest, NotificationsStartedAfterTheApplicationEndedAreShutDown) {
  auto notifier = std::make_shared<FakeNotifier>();
  shell->setNotifier(notifier);
  CancelSource application;
  application.cancel();
  EXPECT_FALSE(shell->startNotifications(application.context()));
  EXPECT_EQ(notifier->shutdowns, 1);
  EXPECT_TRUE(shell->notifyExpiry(1).ok());
  EXPECT_TRUE(notifier->sent.empty());
}

TEST_F(ShellTest, DismissedQuestionsDoNothing) {
  // No answers queued: every box is dismissed and answers its cancel button.
  auto opened = shell->OpenExternal("https://panel.example/renew", "us***@example.com");
  ASSERT_TRUE(opened.ok());
  // Declining is a successful call with the value false, kept apart from a failure to open the
  // browser.
  EXPECT_FALSE(*opened);
  EXPECT_TRUE(shell->ExportDiagnostics(JSONValue::object({})).ok());
  EXPECT_FALSE(shell->ConfirmInstall("0.3.0"));
  auto questions = platform.seenQuestions();
  ASSERT_EQ(questions.size(), 3u);
  EXPECT_EQ(questions[0].title, "确认续费账号");
  EXPECT_EQ(questions[0].message,
            "请确认网页中登录的是 us***@example.com。系统浏览器可能已登录其他账号。");
  EXPECT_EQ(questions[0].buttons, (std::vector<std::string>{"打开网站", "取消"}));
  EXPECT_EQ(questions[1].title, "导出诊断");
  EXPECT_EQ(questions[1].buttons, (std::vector<std::string>{"选择保存位置", "取消"}));
  EXPECT_EQ(questions[2].title, "安装更新");
  EXPECT_EQ(questions[2].message, "将断开连接并安装版本 0.3.0。");
  EXPECT_EQ(questions[2].buttons, (std::vector<std::string>{"安装", "取消"}));
  // Here the cancel button comes second, so a dismissed box answers 1, unlike the quit question,
  // where it is 0.
  for (const auto& q : questions) EXPECT_EQ(q.cancelIndex, 1);
  MutexLock lock(platform.mu);
  EXPECT_TRUE(platform.opened.empty());
  // Still empty, so the save dialog was never reached once the first question was declined.
  EXPECT_TRUE(platform.suggested.empty());
  EXPECT_TRUE(written.empty());
}

TEST_F(ShellTest, AnsweredQuestionsOpenExportAndInstall) {
  {
    MutexLock lock(platform.mu);
    // Three answers for four calls: the renewal page, the export and the installation each ask
    // once, while the help page has no account address and asks nothing.
    platform.answers = {0, 0, 0};
    platform.savePath = "/tmp/out.json";
  }
  auto opened = shell->OpenExternal("https://panel.example/renew", "us***@example.com");
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(*opened);
  // Without an account address the browser opens without a question.
  auto direct = shell->OpenExternal("https://panel.example/help", "");
  ASSERT_TRUE(direct.ok());
  EXPECT_TRUE(*direct);
  // The members are given as b, a and expected in the file as a, b, so the written text does not
  // depend on the order they were added.
  EXPECT_TRUE(shell->ExportDiagnostics(JSONValue::object({{"b", JSONValue::number("1")},
                                                          {"a", JSONValue::string("x")}}))
                  .ok());
  EXPECT_TRUE(shell->ConfirmInstall("0.3.0"));
  EXPECT_EQ(platform.seenQuestions().size(), 3u);
  MutexLock lock(platform.mu);
  EXPECT_EQ(platform.opened, (std::vector<std::string>{"https://panel.example/renew",
                                                       "https://panel.example/help"}));
  EXPECT_EQ(platform.suggested, "kestrove-network-diagnostics-2026-03-07.json|JSON|*.json");
  EXPECT_EQ(written, R"(/tmp/out.json={"a":"x","b":1})");
}

}  // namespace
}  // namespace kestrove::desktop
