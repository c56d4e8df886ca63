// The desktop client's driver against the real helper program: the helper installed below a
// scratch root (KN_HELPER_TEST_ROOT) and serving in a network namespace of its own, the stand-in
// client (e2e_client_main.cpp, running the real `NativeDriver`) installed as the client
// executable the helper verifies. Needs root and `unshare`; skips without them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/base/clock.h"
#include "client/base/ed25519.h"
#include "client/base/pem.h"
#include "client/base/testing/scratch_dir.h"
#include "client/helper/os/files.h"
#include "client/helper/os/process.h"
#include "client/helper/records/json.h"
#include "client/helper/records/types.h"
#include "client/helper/service/layout.h"
#include "client/protocol/core_launcher.h"

namespace kestrove::helper {
namespace {

namespace fs = std::filesystem;

constexpr char kClient[] = KN_E2E_CLIENT;
constexpr char kHelperProgram[] = KN_HELPER_PROGRAM;
constexpr char kStandinCore[] = KN_STANDIN_XRAY;
constexpr char kStandinSystemctl[] = KN_STANDIN_UPDATE;
constexpr char kUnshare[] = "/usr/bin/unshare";

class HelperLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
    if (::access(kUnshare, X_OK) != 0) GTEST_SKIP() << "no " << kUnshare;
    root_ = dir_.path();
    build_ = startBuild();
    build_.coreHashes[std::string(kTargetKey)] = digestFile(kStandinCore).valueOr("");
    ASSERT_TRUE(writeFileAtomic(root_ + "/build.json", jsonBytes(build_).valueOr(""), 0644).ok());
    layout_.root = root_;
    layout_.productId = build_.productId;
    ASSERT_TRUE(makeDirectories(root_ + "/run", 0755).ok());
    ASSERT_TRUE(makeDirectories(root_ + "/usr/bin", 0755).ok());
    fs::copy_file(kStandinSystemctl, layout_.systemctl());

    const std::string appDir = layout_.optDir() + "/" + build_.productId;
    const std::string native = layout_.applicationResources(appDir);
    ASSERT_TRUE(makeDirectories(native, 0755).ok());
    for (std::string d = native; d.size() > root_.size(); d = fs::path(d).parent_path().string()) {
      ::chmod(d.c_str(), 0755);
    }
    client_ = layout_.expectedAppExecutable(appDir, build_);
    ASSERT_TRUE(copyFile(kClient, client_, 0755).ok());
    ASSERT_TRUE(copyFile(kStandinCore, native + "/xray", 0755).ok());
    ASSERT_TRUE(copyFile(kHelperProgram, native + "/helper", 0755).ok());
    ASSERT_EQ(runProgram(native + "/helper", {"install", "--app", appDir}), 0);
  }

  void TearDown() override { stopService(); }

  std::vector<std::string> environment() const {
    return {std::string(kTestRootVariable) + "=" + root_, "PATH=/usr/sbin:/usr/bin"};
  }

  int runProgram(const std::string& program, const std::vector<std::string>& arguments) {
    Result<std::string> out =
        run(Context::background(), program, "", arguments, environment(), clock_, seconds(60));
    return out.ok() ? 0 : 1;
  }

  // `helper serve` in a network namespace of its own, so nothing it undoes is this machine's.
  void startService() {
    protocol::LaunchSpec spec{kUnshare, {"--net", "--", layout_.helperExecutable(), "serve"},
                              environment(), "/", ""};
    Result<std::unique_ptr<protocol::ChildProcess>> child = protocol::ChildProcess::start(spec);
    ASSERT_TRUE(child.ok()) << child.error().describe();
    service_ = std::move(*child);
    for (int i = 0; i < 600 && !fileExists(layout_.socketPath()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fileExists(layout_.socketPath())) << "the helper never listened";
  }
  void stopService() {
    if (!service_) return;
    service_->kill();
    CancelSource limit(Context::background(), clock_, seconds(10));
    (void)service_->wait(limit.context());
    service_.reset();
  }

  // Runs the installed client with `steps`; its output lines.
  std::vector<std::string> client(const std::string& steps) {
    const std::vector<std::string> env = {"KN_E2E_ROOT=" + root_,
                                          "KN_E2E_PRODUCT=" + build_.productId,
                                          "KN_E2E_BUILD=" + build_.buildId,
                                          "KN_E2E_STEPS=" + steps};
    Result<std::string> out = run(Context::background(), client_, "", {}, env, clock_, seconds(60));
    EXPECT_TRUE(out.ok()) << "the client did not finish";
    std::vector<std::string> lines;
    std::istringstream in(out.valueOr(""));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  ScratchDir dir_;
  SystemClock clock_;
  std::string root_;
  Build build_;
  HelperLayout layout_;
  std::string client_;
  std::unique_ptr<protocol::ChildProcess> service_;
};

TEST_F(HelperLinkTest, TheInstalledClientIsVerifiedAndItsSessionRefusedWithoutAPath) {
  startService();
  const std::vector<std::string> lines = client("initialize,status,connect,status,cleanup");
  const std::vector<std::string> expected = {
      "initialize ok verified=true",
      "status ok state=Disconnected",
      // The helper's namespace has no physical interface (and the helper program no physical
      // transport yet), so it refuses to prepare; the helper's code comes through unchanged and
      // nothing of the session is left.
      "prepare NETWORK_RECOVERY_REQUIRED",
      "status ok state=Disconnected",
      "cleanup ok",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(HelperLinkTest, FailureTable) {
  {
    SCOPED_TRACE("the helper is not running");
    EXPECT_EQ(client("initialize,connect"),
              (std::vector<std::string>{"initialize ok verified=false",
                                        "prepare COMPONENTS_UNAVAILABLE"}));
  }
  startService();
  {
    SCOPED_TRACE("the key file holds another key");
    const std::string keyPath = layout_.helperDir() + "/server-public.pem";
    std::ifstream in(keyPath);
    const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Ed25519PrivateKey other = Ed25519PrivateKey::generate().value();
    ASSERT_TRUE(writeFileAtomic(keyPath, encodePEM("PUBLIC KEY", other.publicKey().toSPKI()), 0644).ok());
    EXPECT_EQ(client("initialize,status"),
              (std::vector<std::string>{"initialize ok verified=false",
                                        "status COMPONENTS_UNAVAILABLE state="}));
    ASSERT_TRUE(writeFileAtomic(keyPath, original, 0644).ok());
  }
  {
    SCOPED_TRACE("a key file others may change");
    const std::string helperDir = layout_.helperDir();
    ASSERT_EQ(::chmod(helperDir.c_str(), 0777), 0);
    EXPECT_EQ(client("initialize"), std::vector<std::string>{"initialize ok verified=false"});
    ASSERT_EQ(::chmod(helperDir.c_str(), 0755), 0);
  }
  {
    SCOPED_TRACE("the helper is killed");
    EXPECT_EQ(client("initialize"), std::vector<std::string>{"initialize ok verified=true"});
    stopService();
    EXPECT_EQ(client("status"), std::vector<std::string>{"status COMPONENTS_UNAVAILABLE state="});
  }
}

// Not an assertion: the median of hello and status round trips against the real helper, for the
// log (the goal is under 2 ms).
TEST_F(HelperLinkTest, HelloAndStatusRoundTrips) {
  startService();
  const std::vector<std::string> lines = client("bench:200");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("bench ok", 0), 0u) << lines[0];
  std::printf("hello and status through the real helper: %s\n", lines[0].c_str());
}

}  // namespace
}  // namespace kestrove::helper
