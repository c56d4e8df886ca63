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

#include "client/base/ed25519.h"
#include "client/base/pem.h"
#include "client/base/testing/scratch_dir.h"
#include "client/helper/os/files.h"
#include "tests/helper_link/testing/helper_deployment.h"

namespace kestrove::helper {
namespace {

using testing::HelperDeployment;

class HelperLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
    if (::access(testing::kUnshare, X_OK) != 0) GTEST_SKIP() << "no " << testing::kUnshare;
    ASSERT_NO_FATAL_FAILURE(deployment_.install(startBuild()));
  }

  void startService() { ASSERT_NO_FATAL_FAILURE(deployment_.startService(true)); }
  void stopService() { deployment_.killService(); }
  std::vector<std::string> client(const std::string& steps) { return deployment_.client(steps); }

  ScratchDir dir_;
  HelperDeployment deployment_{dir_.path()};
  const HelperLayout& layout_ = deployment_.layout();
};

TEST_F(HelperLinkTest, TheInstalledClientIsVerifiedAndItsSessionRefusedWithoutAPath) {
  startService();
  const std::vector<std::string> lines = client("initialize,status,prepare,status,cleanup");
  const std::vector<std::string> expected = {
      "initialize ok verified=true",
      "status ok state=Disconnected",
      // The helper's namespace has no physical interface, so it refuses to prepare; the
      // helper's code comes through unchanged and nothing of the session is left.
      "prepare NETWORK_RECOVERY_REQUIRED",
      "status ok state=Disconnected",
      "cleanup ok",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(HelperLinkTest, FailureTable) {
  {
    SCOPED_TRACE("the helper is not running");
    EXPECT_EQ(client("initialize,prepare"),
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
