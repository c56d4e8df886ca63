// The controller over the real native driver and pipe client, against a helper on a socket of the
// test's own (testing/fake_helper.h) that can die and come back as the service does: its process
// ends and leaves its socket behind, so every call is refused until a new one takes the socket.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "client/base/random.h"
#include "client/base/task_group.h"
#include "client/base/testing/scratch_dir.h"
#include "client/desktop/core/app/testing/controller_fixture.h"
#include "client/desktop/core/helper_link/native_driver.h"
#include "client/desktop/core/helper_link/testing/fake_helper.h"

namespace kestrove::desktop {
namespace {

using std::chrono::milliseconds;
using testing::ControllerFixture;
using testing::FakeHelper;

constexpr char kConnect[] = R"({"type":"connect"})";

// An elevated installation is never what these tests want; it is refused as a user would.
class RefusingInstaller final : public HelperInstaller {
 public:
  Status install(const Context&, const VerifiedExecutable&, const std::string&) override {
    return ErrorCode::PERMISSION_REQUIRED;
  }
};

class HelperFailureTest : public ControllerFixture {
 protected:
  HelperFailureTest() {
    serve();
    NativeDriver::Options o;
    o.endpoint = helper->endpoint();
    o.manifest.buildId = std::string(testing::kFakeBuildId);
    o.appRoot = helperDir.path() + "/app";
    o.resources = o.appRoot + "/resources";
    // As the shell does: the controller hears of it on a task of its own.
    o.failed = [this](ErrorCode code) {
      shellTasks.spawn([this, code](const Context&) {
        (void)controller->NativeFailure(Context::background(), code);
      });
    };
    o.installer = std::make_shared<RefusingInstaller>();
    native = std::make_shared<NativeDriver>(o, clock, osRandom());
    make([this](ControllerDeps& d) { d.NetworkDriver = native; });
  }
  ~HelperFailureTest() override {
    if (controller) (void)controller->Stop(Context::background());
    shellTasks.stop();
    controller.reset();
  }

  // A helper that agrees to everything: sessions connect, beats hold them.
  void serve() {
    helper = std::make_unique<FakeHelper>(helperDir.path());
    helper->setHandler([h = helper.get()](const protocol::Request& r) {
      const bool session = r.action != "status" && r.action != "stop";
      protocol::Response reply = h->reply(r, session ? "Connected" : "Disconnected", true, true);
      if (r.action == "prepare") reply.ticket = std::string(48, 't');
      if (r.action == "probe") reply.proof = protocol::Proof{true, true, true, false};
      return reply;
    });
  }
  // The helper's process ends; its socket stays where it was, with nobody listening on it.
  void killHelper() { helper.reset(); }
  // The service starts it again: the new process replaces the socket it finds.
  void restartHelper() {
    ::unlink((helperDir.path() + "/helper.sock").c_str());
    serve();
  }

  // Connected through the helper; then the helper dies, the next beat finds it gone and the
  // recovery's undo cannot reach it: the network is left to be restored.
  void connectAndLoseTheHelper() {
    ASSERT_TRUE(native->Initialize(Context::background()).ok());
    loginAndSync();
    ASSERT_TRUE(command(kConnect).ok);
    killHelper();
    ASSERT_TRUE(clock.waitForTimers(1));  // the beat's wait
    clock.advance(milliseconds(750));
    // The beat reported it and the recovery it started has ended.
    ASSERT_TRUE(testing::PublishedViews(*controller).waitFor([](const AppView& v) {
      return v.connection == "RecoveryRequired";
    }).connection == "RecoveryRequired");
    shellTasks.wait();
    ASSERT_EQ(controller->View().connection, "RecoveryRequired");
  }

  ScratchDir helperDir;
  std::unique_ptr<FakeHelper> helper;
  std::shared_ptr<NativeDriver> native;
  TaskGroup shellTasks;
};

// While the helper is down nothing can be undone, and the ticks only ask whether it answers; once
// it does, the next tick ends the recovery by itself: the user touches nothing.
TEST_F(HelperFailureTest, TheNextTickAfterTheHelperIsBackRestoresTheNetwork) {
  connectAndLoseTheHelper();
  EXPECT_EQ(controller->View().error, "NETWORK_RECOVERY_REQUIRED");

  controller->tickForTest();
  settle();
  EXPECT_EQ(controller->View().connection, "RecoveryRequired");

  restartHelper();
  controller->tickForTest();
  settle();
  const AppView v = controller->View();
  EXPECT_EQ(v.connection, "Disconnected");
  EXPECT_EQ(v.error, std::nullopt);
  EXPECT_EQ(helper->actions(), (std::vector<std::string>{"status", "stop"}));

  // Nothing is tried again once the network is restored.
  controller->tickForTest();
  settle();
  EXPECT_EQ(helper->actions().size(), 2u);
}

TEST_F(HelperFailureTest, TheUsersNextConnectAfterTheHelperIsBackEndsTheRecovery) {
  connectAndLoseTheHelper();
  restartHelper();
  const CommandResult r = command(kConnect);
  EXPECT_TRUE(r.ok) << (r.error ? codeName(*r.error) : "");
  EXPECT_EQ(r.state.connection, "Connected");
}

}  // namespace
}  // namespace kestrove::desktop
