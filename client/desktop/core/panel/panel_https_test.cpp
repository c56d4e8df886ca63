// The panel adapter over the real HTTPS transport against a loopback panel: what a login puts on
// the wire, and that a token the panel hands back cannot smuggle anything into a header.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/json_codec.h"
#include "client/base/mutex.h"
#include "client/base/testing/fake_random.h"
#include "client/desktop/assets/embedded_assets.h"
#include "client/desktop/core/http/direct_transport.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/panel/panel.h"
#include "client/desktop/core/http/testing/loopback_tls_server.h"

namespace kestrove::desktop {
namespace {

using testing::LoopbackTLSServer;
using testing::ReceivedRequest;
using testing::TestPKI;
using testing::TLSConnection;

// Runs the adapter's login through the real HTTPS transport against a TLS server on the loopback
// interface and checks the requests as that server received them. The fixture's server answers by
// request target and records what it reads under a mutex, which the test body also takes when it
// copies the record. Each login() builds its own contract, transport and adapter, so a test logs
// in first and inspects the recorded requests afterwards.
std::string answer(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

class PanelOverHTTPSTest : public ::testing::Test {
 protected:
  // GoogleTest calls this pair once per suite. HostileTokenTest inherits both functions and the
  // same static pointer, so each suite builds its own TestPKI and leaves null behind.
  static void SetUpTestSuite() { pki_ = new TestPKI(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // A panel that answers the login with `authData` as the token and the account request with an
  // active account.
  explicit PanelOverHTTPSTest(std::string authData = "tok.en")
      : server_(*pki_, [this, authData](TLSConnection& c) {
          // The handler holds its own copy of authData, because it runs after the constructor's
          // parameter is gone.
          std::optional<ReceivedRequest> request = c.readRequest();
          if (!request) return;
          {
            // The lock covers the record alone and is released before the answer is written, so
            // seen() does not wait for network output.
            MutexLock lock(mu_);
            seen_.push_back(*request);
          }
          if (request->target == "/api/v1/passport/auth/login") {
            JSONValue data = JSONValue::object({{"auth_data", JSONValue::string(authData)}});
            c.write(answer(EncodeJSON(JSONValue::object({{"data", data}})).value()));
          } else {
            c.write(answer(R"({"data":{"email":"user@example.com","banned":0,"plan_id":1,)"
                           R"("expired_at":null,"transfer_enable":1}})"));
          }
        }) {}

  Result<Session> login() {
    BuildConfig config;
    config.apiEndpoints = {{"primary", server_.url("/"), 1}};
    PanelContract contract;
    // EXPECT instead of ASSERT: a failed ASSERT returns without a value, which a function
    // returning a Result cannot do.
    EXPECT_TRUE(DecodeStrict(assets::embeddedAsset("adapter-contract.json").value_or(""), contract,
                             10485760)
                    .ok());
    // The transport is given the test CA, since the loopback server's certificate comes from the
    // same TestPKI.
    DirectHTTPSTestOptions test;
    test.trustedCAPEM = pki_->caPEM();
    auto transport = std::make_shared<DirectHTTPSTransport>(clock_, DirectHTTPSLimits{}, test);
    V2BoardAdapter panel(config, contract, transport, clock_, random_);
    return panel.Login(Context::background(), "primary", "user@example.com", "s3cret \"pw\"");
  }

  std::vector<ReceivedRequest> seen() {
    MutexLock lock(mu_);
    return seen_;
  }

  static TestPKI* pki_;
  FakeClock clock_;
  FixedRandom random_;
  Mutex mu_;
  std::vector<ReceivedRequest> seen_ KN_GUARDED_BY(mu_);
  // Declared last so that it is built last and destroyed first: its handler uses mu_ and seen_,
  // which have to outlive it.
  LoopbackTLSServer server_;
};

TestPKI* PanelOverHTTPSTest::pki_ = nullptr;

TEST_F(PanelOverHTTPSTest, LoginOnTheWire) {
  Result<Session> session = login();
  ASSERT_TRUE(session.ok()) << session.error().describe();
  EXPECT_EQ(session->token, "tok.en");

  const std::vector<ReceivedRequest> requests = seen();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/passport/auth/login");
  EXPECT_EQ(requests[0].values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(requests[0].body, R"({"email":"user@example.com","password":"s3cret \"pw\""})");
  // No token exists before the login is answered, so the first request has no Authorization
  // header.
  EXPECT_TRUE(requests[0].values("Authorization").empty());

  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/api/v1/user/info");
  EXPECT_EQ(requests[1].values("Authorization"), std::vector<std::string>{"tok.en"});
  EXPECT_EQ(requests[1].body, "");
}

class HostileTokenTest : public PanelOverHTTPSTest {
 protected:
  // The escape ends at the X, which is no hexadecimal digit, so the token is a t, the byte 0x01
  // and then text shaped like a header.
  HostileTokenTest() : PanelOverHTTPSTest("t\x01X-Injected: 1") {}
};

TEST_F(HostileTokenTest, ControlCharacterInTheTokenIsNeverSent) {
  Result<Session> session = login();
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(CodeOf(session.error()), ErrorCode::INVALID_INPUT);
  // Only the login reached the panel.
  EXPECT_EQ(seen().size(), 1u);
}

}  // namespace
}  // namespace kestrove::desktop
