/*
 * Exercises the helper's signing key in a scratch directory: ensure() writes the key pair,
 * signHello() signs a challenge together with a product and a build, and the signature is verified
 * with the public key read from disk. Verifying that way proves that the private and the public
 * file belong together after each repair. The tests damage one thing at a time (a missing file, a
 * loose mode, a short key) and then look at what the next call restores or refuses. A separate
 * table checks which command lines count as the client's own.
 */
#include "client/helper/pipe/server_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "client/base/testing/error_codes.h"
#include "client/base/testing/scratch_dir.h"
#include "client/helper/network/protected_file.h"
#include "client/helper/os/files.h"
#include "client/helper/pipe/peer_check.h"
#include "client/protocol/helper_wire.h"

namespace kestrove::helper {
namespace {

using kestrove::ScratchDir;

class ServerIdentityTest : public ::testing::Test {
 protected:
  // Reads the file anew on each call, so a test that replaced the key verifies against the new
  // one. EXPECT is used because ASSERT cannot return from a function that has a result.
  Ed25519PublicKey publicKey() const {
    Result<Ed25519PublicKey> key =
        Ed25519PublicKey::fromPEM(kestrove::readFile(identity_.publicPath()), true);
    EXPECT_TRUE(key.ok());
    return key.ok() ? *key : Ed25519PublicKey::fromRaw({});
  }

  ScratchDir dir_;
  // Must stay declared after dir_, since members are initialized in that order and this one takes
  // its paths from it.
  ServerIdentity identity_{dir_.file("state"), dir_.file("service"),
                           [root = dir_.path()](const std::string& path) {
                             return protectedFile(path, {root});
                           }};
  const std::string challenge_ = std::string(48, '7');
};

TEST_F(ServerIdentityTest, InstallingAgainKeepsTheKeyAndRewritesThePublicFile) {
  ASSERT_TRUE(identity_.ensure().ok());
  EXPECT_EQ(kestrove::modeOf(identity_.keyPath()), 0600u);
  EXPECT_EQ(kestrove::modeOf(identity_.publicPath()), 0644u);
  const std::string key = kestrove::readFile(identity_.keyPath());
  // With only the public file gone, the second ensure() has to restore it from the kept key, or
  // publicKey() below fails.
  ASSERT_EQ(::unlink(identity_.publicPath().c_str()), 0);

  ASSERT_TRUE(identity_.ensure().ok());
  EXPECT_EQ(kestrove::readFile(identity_.keyPath()), key);
  Result<std::string> signature = identity_.signHello(challenge_, "kestrove-network", "b");
  ASSERT_TRUE(signature.ok());
  EXPECT_TRUE(
      protocol::verifyHelloSignature(publicKey(), *signature, challenge_, "kestrove-network", "b"));
  // No temporary file is left beside the key.
  EXPECT_EQ(kestrove::listDir(dir_.file("state")), std::set<std::string>{"server-key.pk8"});
}

TEST_F(ServerIdentityTest, AKeyOthersCouldWriteIsNotUsedAndTheInstallerReplacesIt) {
  ASSERT_TRUE(identity_.ensure().ok());
  const std::string key = kestrove::readFile(identity_.keyPath());
  // The bytes stay the same, so the refusal below comes from the mode alone.
  ASSERT_EQ(::chmod(identity_.keyPath().c_str(), 0666), 0);
  EXPECT_EQ(failureCode(identity_.signHello(challenge_, "p", "b")),
            ErrorCode::PERMISSION_REQUIRED);
  ASSERT_TRUE(identity_.ensure().ok());
  EXPECT_NE(kestrove::readFile(identity_.keyPath()), key);
  EXPECT_EQ(kestrove::modeOf(identity_.keyPath()), 0600u);
  Result<std::string> signature = identity_.signHello(challenge_, "p", "b");
  ASSERT_TRUE(signature.ok());
  EXPECT_TRUE(protocol::verifyHelloSignature(publicKey(), *signature, challenge_, "p", "b"));
}

TEST_F(ServerIdentityTest, ATruncatedKeyIsRecreatedAtTheNextHello) {
  ASSERT_TRUE(identity_.ensure().ok());
  const std::string key = kestrove::readFile(identity_.keyPath());
  // Mode 0600 is kept so that only the content is bad. No ensure() follows: signHello() itself has
  // to make a new key and a matching public file.
  ASSERT_TRUE(writeFileAtomic(identity_.keyPath(), key.substr(0, 20), 0600).ok());
  Result<std::string> signature = identity_.signHello(challenge_, "p", "b");
  ASSERT_TRUE(signature.ok());
  EXPECT_TRUE(protocol::verifyHelloSignature(publicKey(), *signature, challenge_, "p", "b"));
}

TEST_F(ServerIdentityTest, OnlyAChallengeOfTheAgreedFormIsSigned) {
  ASSERT_TRUE(identity_.ensure().ok());
  // One fault each: upper case, one character short, one too many, empty.
  for (const std::string& challenge :
       {std::string(48, 'A'), std::string(47, 'a'), std::string(49, 'a'), std::string()}) {
    SCOPED_TRACE(challenge);
    EXPECT_EQ(failureCode(identity_.signHello(challenge, "p", "b")), ErrorCode::INVALID_INPUT);
  }
}

TEST(ValidAppArgumentsTest, OnlyTheClientsOwnFlags) {
  const std::string client = "/opt/kestrove-network/kestrove-network";
  struct Case {
    std::vector<std::string> arguments;
    bool valid;
    bool foreign;
  };
  // The two verdicts are separate: "--verbose" and "--hidden=" are not valid, yet not foreign
  // either. "x --INSPECT-brk=0" shows that a foreign flag is found inside an argument and in any
  // letter case.
  const std::vector<Case> cases = {
      {{client}, true, false},
      {{client, "--hidden", "--autostart"}, true, false},
      {{client, "--updated", "--hidden", "--updated"}, true, false},
      {{"/OPT/kestrove-network/./kestrove-network"}, true, false},
      {{}, false, false},
      {{"/opt/other/kestrove-network", "--hidden"}, false, false},
      {{client, "--hidden", "--verbose"}, false, false},
      {{client, "--hidden="}, false, false},
      {{client, "--inspect"}, false, true},
      {{client, "x --INSPECT-brk=0"}, false, true},
      {{client, "--remote-debugging-port=9222"}, false, true},
      {{client, "--js-flags=--expose-gc"}, false, true},
      {{client, "--type=renderer"}, false, true},
      {{"ELECTRON_RUN_AS_NODE=1", client}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    EXPECT_EQ(validAppArguments(c.arguments, client), c.valid);
    EXPECT_EQ(hasForeignFlag(c.arguments), c.foreign);
  }
}

}  // namespace
}  // namespace kestrove::helper
