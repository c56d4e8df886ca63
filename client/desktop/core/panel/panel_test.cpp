// The panel adapter against a fake transport: the requests it sends, how it judges statuses and
// answers by request kind, and the URLs it accepts from the panel.
#include "client/desktop/core/panel/panel.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/encoding.h"
#include "client/base/json_codec.h"
#include "client/base/testing/fake_random.h"
#include "client/desktop/assets/embedded_assets.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/http/testing/fake_transport.h"

namespace kestrove::desktop {
namespace {

using testing::FakeTransport;

// Exercises V2BoardAdapter without a network: a fake transport hands out prepared answers and
// records the requests the adapter makes. The fixture holds the configuration, contract, clock,
// random source and transport, and a test adjusts these before it calls adapter(). Table-driven
// tests start each case with a fresh transport, register the answer under test and mostly let
// servePanel() fill in the rest. They then compare the result or error code, and often the
// recorded requests, because many rules are about what must not be sent.
constexpr std::string_view kLoginPath = "/api/v1/passport/auth/login";
constexpr std::string_view kInfoPath = "/api/v1/user/info";
constexpr std::string_view kSubscribePath = "/api/v1/user/getSubscribe";
constexpr std::string_view kLogoutPath = "/api/v1/user/removeActiveSession";
constexpr std::string_view kNodesPath = "/api/v1/client/subscribe";

// A three-part token whose payload names the server session "abc-123".
const std::string kToken = "eyJhbGciOiJIUzI1NiJ9.eyJzZXNzaW9uIjoiYWJjLTEyMyJ9.c2ln";

// The token is pasted into the JSON text as it stands, so a caller passes JSON string content: the
// C++ literal "a\\nb" puts the escape \n into the answer, and the reader turns it into a real line
// feed.
std::string loginAnswer(std::string_view authData = kToken) {
  return R"({"data":{"token":"0f3a","auth_data":")" + std::string(authData) + R"(","is_admin":0}})";
}

// Agrees with kSubscribe on e-mail, plan, expiry and quota, which FetchAccount compares, but not
// on "banned" (0 here, 1 there), so a test can tell which answer won. Both texts must end in "}}"
// right after the last member of "data", because the large merge test cuts those two characters
// off to append members.
constexpr std::string_view kInfo =
    R"({"data":{"email":"user@example.com","transfer_enable":107374182400,"banned":0,)"
    R"("plan_id":3,"expired_at":1767225600,"uuid":"u-1","balance":0}})";
constexpr std::string_view kSubscribe =
    R"({"data":{"plan_id":3,"token":"abc","expired_at":1767225600,"u":1024,"d":2048,)"
    R"("transfer_enable":107374182400,"email":"user@example.com","banned":1,)"
    R"("subscribe_url":"https://sub.test/api/v1/client/subscribe?token=abc",)"
    R"("plan":{"id":3,"name":"Pro"}}})";

std::string str(std::string_view v) {
  return std::string(v);
}

// `answer` with the members of `edits` set inside its "data" object.
std::string withData(std::string_view answer, std::string_view edits) {
  // Each text's own length is passed as the limit, so size cannot be the reason a parse fails
  // here.
  Result<JSONValue> top = StrictJSON(answer, answer.size());
  Result<JSONValue> changes = StrictJSON(edits, edits.size());
  EXPECT_TRUE(top.ok() && changes.ok()) << edits;
  JSONValue data = *top->find("data");
  // An existing member is replaced and a new one added, but none can be removed: an edit to null
  // leaves the member present with the value null. Tests that need a member to be absent rebuild
  // the object instead.
  for (const auto& [name, value] : changes->members()) data.set(name, value);
  return EncodeJSON(JSONValue::object({{"data", data}})).value();
}

// Reads the contract embedded in the client, so the paths and field names in these tests are
// checked against the real asset. Tests then change the fixture's contract_, not the asset.
PanelContract embeddedContract() {
  PanelContract contract;
  Status decoded =
      DecodeStrict(assets::embeddedAsset("adapter-contract.json").value_or(""), contract, 10485760);
  EXPECT_TRUE(decoded.ok());
  return contract;
}

// The members are the adapter's inputs. Tests that edit contract_ or replace transport_ do so
// before the adapter() call that is meant to use them.
class PanelAdapterTest : public ::testing::Test {
 protected:
  PanelAdapterTest() : random_(std::string(1, '\x01')), contract_(embeddedContract()) {
    // "mirror" and "nested" differ in the slash at the end of the base path, and both have to lead
    // to /base/api/... with a single slash.
    config_.apiEndpoints = {{"primary", "https://panel.test/", 10},
                            {"mirror", "https://panel2.test/base", 5},
                            {"nested", "https://panel3.test/base/", 1}};
    config_.trustedSubscriptionOrigins = {"https://sub.test/"};
  }

  // Builds a new adapter on each call, so tests that need several calls on one instance keep the
  // result in a local.
  V2BoardAdapter adapter() {
    return V2BoardAdapter(config_, contract_, transport_, clock_, random_);
  }

  // A panel that accepts the login and answers both account requests.
  void servePanel() {
    // Answers for one path are handed out in the order they were registered. A test with its own
    // answer therefore registers it before calling this, and the standard answer queues up behind
    // it.
    transport_->on(str(kLoginPath), 200, loginAnswer());
    transport_->on(str(kInfoPath), 200, str(kInfo));
    transport_->on(str(kSubscribePath), 200, str(kSubscribe));
    transport_->on(str(kLogoutPath), 200, R"({"status":"success","data":true})");
    transport_->on(str(kNodesPath), 200, "dm1lc3M6Ly8=");
  }

  // Account id and e-mail match the address in kInfo and kSubscribe, so the identity checks pass
  // unless a test changes an answer. Logout cases pass a token of their own.
  Session session(std::string token = kToken) const {
    return Session{"user@example.com", "user@example.com", std::move(token), "g-1"};
  }

  Context ctx() const { return Context::background(); }

  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  // Milliseconds since the epoch: 1738310400000 is 2025-01-31T08:00:00Z, which comes back as
  // observedAt. The expiry in the sample answers, 1767225600 seconds, is 2026-01-01 and so still
  // lies ahead.
  FakeClock clock_{1738310400000};
  FixedRandom random_;
  BuildConfig config_;
  PanelContract contract_;
};

// A login is two requests: the credentials go out first, then the account is read with the token
// just received. The typed address differs from the panel's only in letter case, and that is
// accepted as the same account.
TEST_F(PanelAdapterTest, LoginSendsTheGoldenRequests) {
  servePanel();
  Result<Session> session = adapter().Login(ctx(), "primary", "User@Example.com", "p\"w\\\u00e9");
  ASSERT_TRUE(session.ok()) << session.error().describe();

  const auto requests = transport_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].URL, "https://panel.test/api/v1/passport/auth/login");
  EXPECT_EQ(requests[0].Method, "POST");
  EXPECT_EQ(requests[0].Headers,
            (std::map<std::string, std::string>{{"content-type", "application/json"}}));
  EXPECT_EQ(requests[0].Body, "{\"email\":\"User@Example.com\",\"password\":\"p\\\"w\\\\\u00e9\"}");
  EXPECT_EQ(requests[0].MaxBytes, 0);

  EXPECT_EQ(requests[1].URL, "https://panel.test/api/v1/user/info");
  // Reads leave the method empty; the HTTPS transport sends such a request as GET.
  EXPECT_EQ(requests[1].Method, "");
  EXPECT_EQ(requests[1].Headers, (std::map<std::string, std::string>{{"authorization", kToken}}));
  EXPECT_EQ(requests[1].Body, "");
  EXPECT_EQ(requests[1].MaxBytes, 0);

  // The id is the panel's e-mail, the session's e-mail the one typed; a fresh version-4 id.
  EXPECT_EQ(session->accountId, "user@example.com");
  EXPECT_EQ(session->email, "User@Example.com");
  EXPECT_EQ(session->token, kToken);
  // The fixture's random source yields 0x01 bytes. Version 4 sets the high half of the seventh
  // byte to 4, giving 41, and the variant sets the top bits of the ninth to 10, giving 81; the
  // other bytes stay 01.
  EXPECT_EQ(session->generation, "01010101-0101-4101-8101-010101010101");
}

TEST_F(PanelAdapterTest, LogoutSendsTheGoldenRequest) {
  servePanel();
  Status status = adapter().Logout(ctx(), "primary", session());
  ASSERT_TRUE(status.ok()) << status.error().describe();
  const auto requests = transport_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].URL, "https://panel.test/api/v1/user/removeActiveSession");
  EXPECT_EQ(requests[0].Method, "POST");
  EXPECT_EQ(requests[0].Headers,
            (std::map<std::string, std::string>{{"authorization", kToken},
                                                {"content-type", "application/json"}}));
  // The session id is read out of the token's middle part on the client, so the logout needs no
  // request to look it up.
  EXPECT_EQ(requests[0].Body, R"({"session_id":"abc-123"})");
  EXPECT_EQ(requests[0].MaxBytes, 0);
}

// The prefix is joined to the token as it is, so the space after "Bearer" has to be part of it.
// FetchAccount sends two requests, and the loop checks the header on both.
TEST_F(PanelAdapterTest, BearerPrefixGoesBeforeTheToken) {
  contract_.authPrefix = "Bearer ";
  servePanel();
  ASSERT_TRUE(adapter().FetchAccount(ctx(), "primary", session()).ok());
  for (const HTTPRequest& r : transport_->requests()) {
    EXPECT_EQ(r.Headers.at("authorization"), "Bearer " + kToken);
  }
}

// LoginAccountRead is the account request made inside Login. It shares its path with Account but
// needs a login that has already succeeded, and its refusals are not reported as LOGIN_FAILED.
enum class Step { Login, LoginAccountRead, Account, Descriptor, Nodes, Logout };

// The same status means different things by request. A 500 to the credentials is a failed login,
// while a 500 to an account read means the panel is unavailable. A 403 blames the session on an
// account request but the subscription's own credential on a node download.
TEST_F(PanelAdapterTest, StatusesAreJudgedByRequestKind) {
  struct Case {
    Step step;
    std::int64_t status;
    std::string_view retryAfter;  // empty: no header
    ErrorCode code;
    // Expected wait in milliseconds, 0 unless the code is RATE_LIMITED. The header is in seconds
    // and may have a fraction, so "2.5" gives 2500; a 429 without the header gives 30000.
    std::int64_t retryMs;
  };
  constexpr Case kCases[] = {
      {Step::Login, 500, "", ErrorCode::LOGIN_FAILED, 0},
      {Step::Login, 401, "", ErrorCode::LOGIN_FAILED, 0},
      {Step::Login, 403, "", ErrorCode::LOGIN_FAILED, 0},
      {Step::Login, 404, "", ErrorCode::LOGIN_FAILED, 0},
      {Step::Login, 422, "", ErrorCode::LOGIN_FAILED, 0},
      {Step::Login, 429, "7", ErrorCode::RATE_LIMITED, 7000},
      {Step::Login, 502, "", ErrorCode::CONTROL_UNAVAILABLE, 0},
      {Step::Login, 503, "", ErrorCode::CONTROL_UNAVAILABLE, 0},
      {Step::Login, 100, "", ErrorCode::LOGIN_FAILED, 0},
      {Step::LoginAccountRead, 401, "", ErrorCode::AUTH_INVALID, 0},
      {Step::LoginAccountRead, 500, "", ErrorCode::CONTROL_UNAVAILABLE, 0},
      {Step::Account, 401, "", ErrorCode::AUTH_INVALID, 0},
      {Step::Account, 403, "", ErrorCode::AUTH_INVALID, 0},
      {Step::Account, 404, "", ErrorCode::CONTROL_UNAVAILABLE, 0},
      {Step::Account, 500, "", ErrorCode::CONTROL_UNAVAILABLE, 0},
      {Step::Account, 429, "", ErrorCode::RATE_LIMITED, 30000},
      {Step::Descriptor, 403, "", ErrorCode::AUTH_INVALID, 0},
      {Step::Descriptor, 429, "2.5", ErrorCode::RATE_LIMITED, 2500},
      {Step::Descriptor, 500, "", ErrorCode::CONTROL_UNAVAILABLE, 0},
      {Step::Nodes, 401, "", ErrorCode::SUBSCRIPTION_CREDENTIAL_INVALID, 0},
      {Step::Nodes, 403, "", ErrorCode::SUBSCRIPTION_CREDENTIAL_INVALID, 0},
      {Step::Nodes, 404, "", ErrorCode::CONTROL_UNAVAILABLE, 0},
      {Step::Nodes, 429, "", ErrorCode::RATE_LIMITED, 30000},
      {Step::Logout, 401, "", ErrorCode::AUTH_INVALID, 0},
      {Step::Logout, 500, "", ErrorCode::CONTROL_UNAVAILABLE, 0},
      {Step::Logout, 429, "1", ErrorCode::RATE_LIMITED, 1000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.step) << " answered " << c.status);
    // A fresh transport per case, so that answers left over from the last case cannot be served in
    // this one.
    transport_ = std::make_shared<FakeTransport>();
    std::map<std::string, std::string> headers;
    if (!c.retryAfter.empty()) headers.emplace("retry-after", str(c.retryAfter));
    const HTTPResponse refused = FakeTransport::response(c.status, "{}", headers);
    const std::map<Step, std::string_view> paths = {
        {Step::Login, kLoginPath},  {Step::LoginAccountRead, kInfoPath},
        {Step::Account, kInfoPath}, {Step::Descriptor, kSubscribePath},
        {Step::Nodes, kNodesPath},  {Step::Logout, kLogoutPath}};
    // Registered ahead of servePanel(), so the refusal is the first answer on its path. For
    // LoginAccountRead the credentials still get the normal answer, which carries the login as far
    // as the account read.
    transport_->on(str(paths.at(c.step)), refused);
    servePanel();
    V2BoardAdapter panel = adapter();
    // The calls return different Result types, so the lambda reduces each to a Status. A call that
    // unexpectedly succeeds becomes okStatus() and fails the assertion below.
    Status status = [&]() -> Status {
      switch (c.step) {
        case Step::Login:
        case Step::LoginAccountRead: {
          Result<Session> r = panel.Login(ctx(), "primary", "user@example.com", "pw");
          if (r.ok()) return okStatus();
          return std::move(r).error();
        }
        case Step::Account: {
          Result<Account> r = panel.FetchAccount(ctx(), "primary", session());
          if (r.ok()) return okStatus();
          return std::move(r).error();
        }
        case Step::Descriptor: {
          Result<SubscriptionDescriptor> r =
              panel.FetchSubscriptionDescriptor(ctx(), "primary", session());
          if (r.ok()) return okStatus();
          return std::move(r).error();
        }
        case Step::Nodes: {
          Result<std::string> r = panel.FetchNodes(
              ctx(),
              {"https://sub.test/api/v1/client/subscribe?token=abc", "v2ray-uri-base64-v1", false});
          if (r.ok()) return okStatus();
          return std::move(r).error();
        }
        case Step::Logout:
          return panel.Logout(ctx(), "primary", session());
      }
      // The switch returns for each Step; this line gives the lambda a value on the path after it.
      return okStatus();
    }();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(CodeOf(status.error()), c.code);
    EXPECT_EQ(AsAppError(status.error())->RetryAfterMs, c.retryMs);
  }
}

TEST_F(PanelAdapterTest, MalformedLoginAnswers) {
  // Blanks after the closing brace keep the JSON valid, so size is the sole reason for refusal.
  // The two lengths are 256 * 1024 + 1 and 512 * 1024 + 1 bytes.
  const std::string padded = loginAnswer() + std::string(262145 - loginAnswer().size(), ' ');
  const std::string oversize = loginAnswer() + std::string(524289 - loginAnswer().size(), ' ');
  const std::string longToken(8193, 'a');
  // The limit counts UTF-16 units, not bytes. The appended character takes four bytes but two
  // units, so 8190 + 2 = 8192 units pass although the text is 8194 bytes long, and 8191 + 2 = 8193
  // units do not.
  const std::string longestToken = std::string(8190, 'a') + "\xF0\x9F\x98\x80";  // 8192 units
  const std::string longToken4 = std::string(8191, 'a') + "\xF0\x9F\x98\x80";    // 8193 units
  struct Case {
    std::string_view name;
    std::string body;
    std::optional<ErrorCode> code;  // nothing: the login passes
  };
  // Two kinds of failure are kept apart: an answer that is unreadable or has no "data" object is
  // CONTROL_UNAVAILABLE, while a proper "data" object whose token is absent, not text, too long or
  // broken by a line ending is LOGIN_FAILED.
  const Case kCases[] = {
      // A successful status over something that is no panel answer is the panel failing.
      {"maintenance page", "<!DOCTYPE html><html><body>维护中</body></html>",
       ErrorCode::CONTROL_UNAVAILABLE},
      {"empty body", "", ErrorCode::CONTROL_UNAVAILABLE},
      {"repeated member", R"({"data":{"auth_data":"a"},"data":{}})",
       ErrorCode::CONTROL_UNAVAILABLE},
      {"beyond the reader's limit", padded, ErrorCode::CONTROL_UNAVAILABLE},
      {"beyond the transport's limit", oversize, ErrorCode::CONTROL_UNAVAILABLE},
      {"top level array", "[]", ErrorCode::CONTROL_UNAVAILABLE},
      {"no data", R"({"message":"ok"})", ErrorCode::CONTROL_UNAVAILABLE},
      {"data null", R"({"data":null})", ErrorCode::CONTROL_UNAVAILABLE},
      {"data a list", R"({"data":[]})", ErrorCode::CONTROL_UNAVAILABLE},
      {"data a text", R"({"data":"x"})", ErrorCode::CONTROL_UNAVAILABLE},
      {"no token", R"({"data":{}})", ErrorCode::LOGIN_FAILED},
      {"token null", R"({"data":{"auth_data":null}})", ErrorCode::LOGIN_FAILED},
      {"token a number", R"({"data":{"auth_data":5}})", ErrorCode::LOGIN_FAILED},
      {"token with a line feed", loginAnswer("a\\nb"), ErrorCode::LOGIN_FAILED},
      {"token with a carriage return", loginAnswer("a\\rb"), ErrorCode::LOGIN_FAILED},
      {"token of 8193 units", loginAnswer(longToken), ErrorCode::LOGIN_FAILED},
      {"token of 8193 units with a pair", loginAnswer(longToken4), ErrorCode::LOGIN_FAILED},
      {"token of 8192 units", loginAnswer(longestToken), std::nullopt},
      {"empty token", loginAnswer(""), std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    transport_ = std::make_shared<FakeTransport>();
    transport_->on(str(kLoginPath), 200, c.body);
    servePanel();
    Result<Session> session = adapter().Login(ctx(), "primary", "user@example.com", "pw");
    if (!c.code) {
      EXPECT_TRUE(session.ok()) << session.error().describe();
      continue;
    }
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(CodeOf(session.error()), *c.code);
    // Without a usable token the account is never asked for.
    EXPECT_EQ(transport_->requestCount(), 1u);
  }
}

TEST_F(PanelAdapterTest, LoginAccountIds) {
  // With this field set to "id" the account id comes from its own member and no longer from the
  // e-mail.
  contract_.fields.accountId = "id";
  struct Case {
    std::string_view edits;
    std::optional<std::string_view> accountId;  // nothing: "CONTROL_UNAVAILABLE"
  };
  // A whole number becomes its plain decimal text however it was written, so 42.0 gives "42" and
  // 1e2 gives "100". The largest number tried is 2^53 - 1, the end of the range in which a double
  // holds each integer exactly. A fraction, an empty text or another JSON type is refused, and so
  // is the last case, where kInfo has no "id" at all.
  constexpr Case kCases[] = {
      {R"({"id":42})", "42"},
      {R"({"id":42.0})", "42"},
      {R"({"id":1e2})", "100"},
      {R"({"id":-7})", "-7"},
      {R"({"id":9007199254740991})", "9007199254740991"},
      {R"({"id":"a-1"})", "a-1"},
      {R"({"id":""})", std::nullopt},
      {R"({"id":1.5})", std::nullopt},
      {R"({"id":null})", std::nullopt},
      {R"({"id":true})", std::nullopt},
      {R"({"id":[1]})", std::nullopt},
      {R"({"id":{}})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.edits);
    transport_ = std::make_shared<FakeTransport>();
    transport_->on(str(kInfoPath), 200, withData(kInfo, c.edits));
    servePanel();
    Result<Session> session = adapter().Login(ctx(), "primary", "user@example.com", "pw");
    if (c.accountId) {
      ASSERT_TRUE(session.ok()) << session.error().describe();
      EXPECT_EQ(session->accountId, *c.accountId);
    } else {
      ASSERT_FALSE(session.ok());
      EXPECT_EQ(CodeOf(session.error()), ErrorCode::CONTROL_UNAVAILABLE);
    }
  }
}

// The account read has to name the account that was logged in to. A different or non-text e-mail
// is the panel's failure; "User@Example" matches "user@example" when case is ignored, gets past
// that check and is then refused by the record's own rules, hence the different code.
TEST_F(PanelAdapterTest, LoginChecksTheAccountItGets) {
  struct Case {
    std::string_view name;
    std::string_view typed;
    std::string body;
    ErrorCode code;
  };
  const Case kCases[] = {
      {"another account", "user@example.com", withData(kInfo, R"({"email":"other@example.com"})"),
       ErrorCode::CONTROL_UNAVAILABLE},
      {"e-mail not text", "user@example.com", withData(kInfo, R"({"email":["user@example.com"]})"),
       ErrorCode::CONTROL_UNAVAILABLE},
      {"e-mail the record refuses", "User@Example", withData(kInfo, R"({"email":"user@example"})"),
       ErrorCode::INVALID_INPUT},
      {"no data object", "user@example.com", R"({"data":[]})", ErrorCode::CONTROL_UNAVAILABLE},
      {"not JSON", "user@example.com", "nope", ErrorCode::CONTROL_UNAVAILABLE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    transport_ = std::make_shared<FakeTransport>();
    // Replaces the second answer of the login; the credentials are accepted through servePanel().
    transport_->on(str(kInfoPath), 200, c.body);
    servePanel();
    Result<Session> session = adapter().Login(ctx(), "primary", c.typed, "pw");
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(CodeOf(session.error()), c.code);
  }
}

TEST_F(PanelAdapterTest, UnverifiedContractSendsNothingToTheApi) {
  // Until the contract is marked verified, the API operations stop before the transport, which the
  // count of 0 below confirms.
  contract_.verified = false;
  servePanel();
  V2BoardAdapter panel = adapter();
  EXPECT_EQ(CodeOf(panel.Login(ctx(), "primary", "user@example.com", "pw")),
            ErrorCode::CONFIGURATION_REQUIRED);
  EXPECT_EQ(CodeOf(panel.FetchAccount(ctx(), "primary", session())),
            ErrorCode::CONFIGURATION_REQUIRED);
  EXPECT_EQ(CodeOf(panel.FetchSubscriptionDescriptor(ctx(), "primary", session())),
            ErrorCode::CONFIGURATION_REQUIRED);
  EXPECT_EQ(CodeOf(panel.Logout(ctx(), "primary", session())), ErrorCode::CONFIGURATION_REQUIRED);
  // The token is looked at first.
  EXPECT_EQ(CodeOf(panel.Logout(ctx(), "primary", session("opaque"))),
            ErrorCode::CONTROL_UNAVAILABLE);
  EXPECT_EQ(transport_->requestCount(), 0u);
  // The subscription host is not an API path.
  EXPECT_TRUE(panel
                  .FetchNodes(ctx(), {"https://sub.test/api/v1/client/subscribe?token=abc",
                                      "v2ray-uri-base64-v1", false})
                  .ok());
  // Still the same transport, so this counts the node download on top of the earlier 0.
  EXPECT_EQ(transport_->requestCount(), 1u);
}

TEST_F(PanelAdapterTest, EndpointsAndTheirBaseURLs) {
  servePanel();
  V2BoardAdapter panel = adapter();
  // An unknown or empty endpoint id is an error; the adapter does not fall back to another
  // configured endpoint.
  EXPECT_EQ(CodeOf(panel.FetchAccount(ctx(), "elsewhere", session())),
            ErrorCode::CONFIGURATION_REQUIRED);
  EXPECT_EQ(CodeOf(panel.Login(ctx(), "", "user@example.com", "pw")),
            ErrorCode::CONFIGURATION_REQUIRED);
  EXPECT_EQ(transport_->requestCount(), 0u);

  // basePath is what the fake has to be asked for, and url the full address the adapter should
  // build from it.
  struct Case {
    std::string_view endpoint;
    std::string_view basePath;
    std::string_view url;
  };
  constexpr Case kCases[] = {
      {"primary", "", "https://panel.test/api/v1/user/info"},
      {"mirror", "/base", "https://panel2.test/base/api/v1/user/info"},
      {"nested", "/base", "https://panel3.test/base/api/v1/user/info"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.endpoint);
    transport_ = std::make_shared<FakeTransport>();
    // The base path is part of the registered path, so servePanel(), which registers the paths
    // without it, would not serve the "/base" endpoints.
    transport_->on(str(c.basePath) + str(kInfoPath), 200, str(kInfo));
    transport_->on(str(c.basePath) + str(kSubscribePath), 200, str(kSubscribe));
    Result<Account> account = adapter().FetchAccount(ctx(), c.endpoint, session());
    ASSERT_TRUE(account.ok()) << account.error().describe();
    EXPECT_EQ(account->sourceEndpointId, c.endpoint);
    // The account information is requested first, so index 0 is that request for each endpoint.
    EXPECT_EQ(transport_->requests().at(0).URL, c.url);
  }
}

TEST_F(PanelAdapterTest, FetchAccountMergesBothAnswers) {
  servePanel();
  Result<Account> account = adapter().FetchAccount(ctx(), "primary", session());
  ASSERT_TRUE(account.ok()) << account.error().describe();
  // The order counts: the account information is read first because it decides whether the second
  // request is made at all.
  EXPECT_EQ(transport_->paths(), (std::vector<std::string>{str(kInfoPath), str(kSubscribePath)}));
  // "banned" comes from the account information (the subscription answer's 1 loses); traffic
  // used and the plan name exist only in the subscription answer.
  EXPECT_EQ(account->banned, "no");
  // u + d = 1024 + 2048 = 3072, carried as decimal text.
  EXPECT_EQ(account->usedBytes, std::optional<std::string>("3072"));
  EXPECT_EQ(account->planName, "Pro");
  EXPECT_EQ(account->serviceAllowed, "yes");
  EXPECT_EQ(account->expiresAt, std::optional<std::string>("2026-01-01T00:00:00.000Z"));
  EXPECT_EQ(account->observedAt, "2025-01-31T08:00:00.000Z");
}

TEST_F(PanelAdapterTest, FetchAccountMergesTwoLargeInterleavedAnswers) {
  // Each answer carries 32,000 members of its own, close to the reader's limit, whose names
  // alternate with the other answer's in sorted order: the merge must not cost a sorted insert
  // per member (that held a sync for seconds past its budget).
  constexpr int kExtra = 32000;
  constexpr std::string_view kDigits =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // Writes i as three base-62 digits. kDigits is in ASCII order, so the names sort as their
  // numbers do: 0 is "000", 62 is "010" and the highest index, 63999, is "GeF".
  auto name = [&](int i) {
    std::string n;
    n += kDigits[static_cast<std::size_t>(i / (62 * 62))];
    n += kDigits[static_cast<std::size_t>(i / 62 % 62)];
    n += kDigits[static_cast<std::size_t>(i % 62)];
    return n;
  };
  // Parity 0 takes the even numbers and parity 1 the odd ones, so no name occurs in both answers
  // and the names alternate when sorted. Each added member, such as ,"000":0, is 8 bytes, so
  // 32,000 of them add 256,000 bytes.
  auto padded = [&](std::string_view answer, int parity) {
    std::string out(answer.substr(0, answer.size() - 2));  // without the closing "}}"
    out.reserve(kPanelAnswerMaxBytes);
    for (int i = parity; i < 2 * kExtra; i += 2) out += ",\"" + name(i) + "\":" + (parity ? "1" : "0");
    out += "}}";
    return out;
  };
  const std::string info = padded(kInfo, 0);
  const std::string subscribe = padded(kSubscribe, 1);
  // Stops here if the samples outgrow the limit, since the fetch would otherwise fail over size
  // and say nothing about the merge.
  ASSERT_LE(info.size(), static_cast<std::size_t>(kPanelAnswerMaxBytes));
  ASSERT_LE(subscribe.size(), static_cast<std::size_t>(kPanelAnswerMaxBytes));
  transport_->on(str(kInfoPath), 200, info);
  transport_->on(str(kSubscribePath), 200, subscribe);

  Result<Account> account = adapter().FetchAccount(ctx(), "primary", session());
  ASSERT_TRUE(account.ok()) << account.error().describe();
  EXPECT_EQ(account->banned, "no");  // the account information still wins
  EXPECT_EQ(account->usedBytes, std::optional<std::string>("3072"));
  EXPECT_EQ(account->planName, "Pro");
}

// A ban is read from the account information, and a banned account is returned after that one
// request. The number 1, also written 1.0, and true count as banned; the text "1" is neither yes
// nor no, so the state is "unknown" and the second request goes ahead.
TEST_F(PanelAdapterTest, BannedAccountSkipsTheDescriptor) {
  struct Case {
    std::string_view banned;
    std::size_t requests;
    std::string_view state;
  };
  constexpr Case kCases[] = {
      {"1", 1, "yes"},          {"true", 1, "yes"}, {"1.0", 1, "yes"},
      {R"("1")", 2, "unknown"}, {"0", 2, "no"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.banned);
    transport_ = std::make_shared<FakeTransport>();
    transport_->on(str(kInfoPath), 200, withData(kInfo, R"({"banned":)" + str(c.banned) + "}"));
    // The subscription answer agrees, so only the ban decides.
    transport_->on(str(kSubscribePath), 200,
                   withData(kSubscribe, R"({"banned":)" + str(c.banned) + "}"));
    servePanel();
    Result<Account> account = adapter().FetchAccount(ctx(), "primary", session());
    ASSERT_TRUE(account.ok()) << account.error().describe();
    EXPECT_EQ(transport_->requestCount(), c.requests);
    EXPECT_EQ(account->banned, c.state);
  }
}

TEST_F(PanelAdapterTest, BothAnswersMustDescribeTheSameAccount) {
  struct Case {
    std::string_view name;
    std::string_view subscribeEdits;
    bool agrees;
  };
  // E-mail, plan and expiry must match in type as well as value, and the e-mail in letter case
  // too, unlike at login. Numbers are compared by value, so 1767225600.0 equals 1767225600. The
  // quota is looser: the same amount as text or as a one-item list still agrees.
  constexpr Case kCases[] = {
      {"same", "{}", true},
      {"e-mail in another case", R"({"email":"User@example.com"})", false},
      {"e-mail missing", R"({"email":null})", false},
      {"expiry written otherwise", R"({"expired_at":1767225600.0})", true},
      {"expiry differs", R"({"expired_at":1767225601})", false},
      {"expiry as text", R"({"expired_at":"1767225600"})", false},
      {"plan as text", R"({"plan_id":"3"})", false},
      {"plan differs", R"({"plan_id":4})", false},
      {"quota as text", R"({"transfer_enable":"107374182400"})", true},
      {"quota as list", R"({"transfer_enable":[107374182400]})", true},
      {"quota differs", R"({"transfer_enable":1})", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    transport_ = std::make_shared<FakeTransport>();
    transport_->on(str(kSubscribePath), 200, withData(kSubscribe, c.subscribeEdits));
    servePanel();
    Result<Account> account = adapter().FetchAccount(ctx(), "primary", session());
    if (c.agrees) {
      EXPECT_TRUE(account.ok()) << account.error().describe();
    } else {
      ASSERT_FALSE(account.ok());
      EXPECT_EQ(CodeOf(account.error()), ErrorCode::CONTROL_UNAVAILABLE);
    }
  }
}

TEST_F(PanelAdapterTest, BothAnswersMissingAMemberStillAgree) {
  // Absent on both sides is the same value (undefined === undefined).
  Result<JSONValue> info = StrictJSON(kInfo, kInfo.size());
  Result<JSONValue> sub = StrictJSON(kSubscribe, kSubscribe.size());
  // Rebuilds "data" without one member, because setting it to null would leave it present. Only
  // "data" is carried over into the new top-level object.
  auto drop = [](const JSONValue& top, std::string_view name) {
    JSONValue::Object kept;
    for (const auto& m : top.find("data")->members()) {
      if (m.first != name) kept.push_back(m);
    }
    return EncodeJSON(JSONValue::object({{"data", JSONValue::object(std::move(kept))}})).value();
  };
  transport_->on(str(kInfoPath), 200, drop(*info, "plan_id"));
  transport_->on(str(kSubscribePath), 200, drop(*sub, "plan_id"));
  servePanel();
  Result<Account> account = adapter().FetchAccount(ctx(), "primary", session());
  ASSERT_TRUE(account.ok()) << account.error().describe();
  // With no plan in either answer the account still comes out, with the plan state left open
  // instead of reported as "no".
  EXPECT_EQ(account->hasPlan, "unknown");
}

TEST_F(PanelAdapterTest, SubscriptionDescriptors) {
  const std::string longURL = "https://sub.test/s?t=" + std::string(8192 - 21 + 1, 'a');
  const std::string longestURL = "https://sub.test/s?t=" + std::string(8192 - 21, 'a');
  struct Case {
    std::string_view name;
    std::string url;  // the member's JSON text; "undefined" leaves it out
    // Holds the expected URL on success, or the expected code on failure.
    std::variant<std::string, ErrorCode> result;
  };
  // The query is written back as a browser would: a%20b becomes a+b and a bare x becomes x=. The
  // first flag keeps its place with an empty value, later ones are dropped, and a missing one is
  // added at the end. A value that is no text or is too long is SUBSCRIPTION_INVALID; a URL that
  // fails the origin rules is INVALID_INPUT.
  const Case kCases[] = {
      {"browser rewrite",
       R"("https://sub.test/api/v1/client/subscribe?token=a%20b&flag=clash&x&flag=2")",
       "https://sub.test/api/v1/client/subscribe?token=a+b&flag=&x="},
      {"no query", R"("https://sub.test/api/v1/client/subscribe")",
       "https://sub.test/api/v1/client/subscribe?flag="},
      {"empty query", R"("https://sub.test/s?")", "https://sub.test/s?flag="},
      {"normalised first", R"("HTTPS://SUB.test:443/a/../s?token=1")",
       "https://sub.test/s?token=1&flag="},
      {"longest", "\"" + longestURL + "\"", longestURL + "&flag="},
      {"untrusted host", R"("https://evil.test/s?token=1")", ErrorCode::INVALID_INPUT},
      {"trusted host, other port", R"("https://sub.test:8443/s")", ErrorCode::INVALID_INPUT},
      {"plain http", R"("http://sub.test/s")", ErrorCode::INVALID_INPUT},
      {"user information", R"("https://u:p@sub.test/s")", ErrorCode::INVALID_INPUT},
      {"fragment", R"("https://sub.test/s#x")", ErrorCode::INVALID_INPUT},
      {"relative", R"("/api/v1/client/subscribe")", ErrorCode::INVALID_INPUT},
      {"too long", "\"" + longURL + "\"", ErrorCode::SUBSCRIPTION_INVALID},
      {"missing", "undefined", ErrorCode::SUBSCRIPTION_INVALID},
      {"null", "null", ErrorCode::SUBSCRIPTION_INVALID},
      {"a number", "5", ErrorCode::SUBSCRIPTION_INVALID},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    transport_ = std::make_shared<FakeTransport>();
    std::string answer;
    // Marker used by the table, not JSON: the member is left out altogether, which withData()
    // cannot do.
    if (c.url == "undefined") {
      Result<JSONValue> sub = StrictJSON(kSubscribe, kSubscribe.size());
      JSONValue::Object kept;
      for (const auto& m : sub->find("data")->members()) {
        if (m.first != "subscribe_url") kept.push_back(m);
      }
      answer =
          EncodeJSON(JSONValue::object({{"data", JSONValue::object(std::move(kept))}})).value();
    } else {
      answer = withData(kSubscribe, R"({"subscribe_url":)" + c.url + "}");
    }
    transport_->on(str(kSubscribePath), 200, answer);
    Result<SubscriptionDescriptor> descriptor =
        adapter().FetchSubscriptionDescriptor(ctx(), "primary", session());
    if (const std::string* url = std::get_if<std::string>(&c.result)) {
      ASSERT_TRUE(descriptor.ok()) << descriptor.error().describe();
      EXPECT_EQ(descriptor->url, *url);
      EXPECT_EQ(descriptor->format, "v2ray-uri-base64-v1");
      EXPECT_FALSE(descriptor->authoritativeEmpty);
    } else {
      ASSERT_FALSE(descriptor.ok());
      EXPECT_EQ(CodeOf(descriptor.error()), std::get<ErrorCode>(c.result));
    }
    // Checked for refused URLs too: the descriptor costs one panel request, and the URL it names
    // is not contacted here.
    ASSERT_EQ(transport_->requestCount(), 1u);
    const HTTPRequest request = transport_->requests()[0];
    EXPECT_EQ(request.URL, "https://panel.test/api/v1/user/getSubscribe");
    EXPECT_EQ(request.Method, "");
    EXPECT_EQ(request.Headers, (std::map<std::string, std::string>{{"authorization", kToken}}));
  }
}

TEST_F(PanelAdapterTest, FetchNodesDownloadsUpToItsOwnLimit) {
  // Exactly at the limit. The second answer on the same path is one byte longer, so the first call
  // passes and the next one fails.
  const std::string body(kSubscriptionMaxBytes, 'A');
  transport_->on(str(kNodesPath), FakeTransport::response(200, body));
  transport_->on(str(kNodesPath), FakeTransport::response(200, body + "A"));
  V2BoardAdapter panel = adapter();
  // The host is in capitals on purpose: the request below goes to the normalised URL, not to the
  // text in the descriptor.
  const SubscriptionDescriptor descriptor{
      "https://SUB.test/api/v1/client/subscribe?token=abc&flag=", "v2ray-uri-base64-v1", false};
  Result<std::string> nodes = panel.FetchNodes(ctx(), descriptor);
  ASSERT_TRUE(nodes.ok()) << nodes.error().describe();
  EXPECT_EQ(nodes->size(), body.size());
  EXPECT_EQ(CodeOf(panel.FetchNodes(ctx(), descriptor)), ErrorCode::CONTROL_UNAVAILABLE);

  const HTTPRequest request = transport_->requests().at(0);
  EXPECT_EQ(request.URL, "https://sub.test/api/v1/client/subscribe?token=abc&flag=");
  EXPECT_EQ(request.Method, "");
  // The URL carries its own credential: no session token goes with it.
  EXPECT_TRUE(request.Headers.empty());
  EXPECT_EQ(request.Body, "");
  // 14 * 1024 * 1024 bytes. The node download sets a limit of its own, where the login, account
  // and logout requests leave this at 0.
  EXPECT_EQ(request.MaxBytes, 14680064);
}

// The origin is checked again at download time, so a descriptor that did not come from
// FetchSubscriptionDescriptor gets no further. Another host, plain http and text that is no URL
// are refused before any request.
TEST_F(PanelAdapterTest, FetchNodesOnlyFromTrustedOrigins) {
  servePanel();
  for (std::string_view url : {"https://evil.test/api/v1/client/subscribe?token=abc",
                               "http://sub.test/api/v1/client/subscribe", "not a url", ""}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(CodeOf(adapter().FetchNodes(ctx(), {str(url), "v2ray-uri-base64-v1", false})),
              ErrorCode::INVALID_INPUT);
  }
  EXPECT_EQ(transport_->requestCount(), 0u);
}

// Wraps a payload in a fixed first and last part. The payload is base64 in the URL alphabet
// without padding, as in a JSON Web Token.
std::string tokenWithPayload(std::string_view payload) {
  return "eyJhbGciOiJIUzI1NiJ9." + base64Encode(payload, Base64Form::UrlUnpadded) + ".c2ln";
}

TEST_F(PanelAdapterTest, LogoutNeedsASessionIdInTheToken) {
  // The longest id accepted. The "session too long" case puts one more character in front of it,
  // making 129.
  const std::string id128(128, 'a');
  struct Case {
    std::string_view name;
    std::string token;
    std::optional<ErrorCode> code;  // nothing: sent
  };
  // Only the middle part is read, so the outer two may be empty, but there must be exactly three.
  // Padding is tolerated, while a + from the standard alphabet is not, nor is a length of 5, since
  // a base64 text cannot have one character left over. The id is 1 to 128 letters, digits or
  // hyphens. A payload that is not JSON gives INVALID_INPUT, the other refusals
  // CONTROL_UNAVAILABLE.
  const Case kCases[] = {
      {"three parts", kToken, std::nullopt},
      {"padded payload", "eyJhbGciOiJIUzI1NiJ9.eyJzZXNzaW9uIjoiYWJjLTEyMyJ9==.c2ln", std::nullopt},
      {"empty outer parts", ".eyJzZXNzaW9uIjoiYWJjLTEyMyJ9.", std::nullopt},
      {"longest id", tokenWithPayload(R"({"session":")" + id128 + R"("})"), std::nullopt},
      {"other members", tokenWithPayload(R"({"id":1,"session":"A-z-9"})"), std::nullopt},
      {"two parts", "eyJhbGciOiJIUzI1NiJ9.eyJzZXNzaW9uIjoiYWJjLTEyMyJ9",
       ErrorCode::CONTROL_UNAVAILABLE},
      {"four parts", kToken + ".x", ErrorCode::CONTROL_UNAVAILABLE},
      {"opaque", "0123456789abcdef", ErrorCode::CONTROL_UNAVAILABLE},
      {"empty", "", ErrorCode::CONTROL_UNAVAILABLE},
      {"standard alphabet", "a.eyJzZXNzaW9u+joiYWJjLTEyMyJ9.c", ErrorCode::CONTROL_UNAVAILABLE},
      {"impossible length", "a.eyJzZ.c", ErrorCode::CONTROL_UNAVAILABLE},
      {"not JSON", tokenWithPayload("session=abc"), ErrorCode::INVALID_INPUT},
      {"a list", tokenWithPayload(R"(["abc"])"), ErrorCode::CONTROL_UNAVAILABLE},
      {"no session", tokenWithPayload(R"({"sid":"abc"})"), ErrorCode::CONTROL_UNAVAILABLE},
      {"session a number", tokenWithPayload(R"({"session":5})"), ErrorCode::CONTROL_UNAVAILABLE},
      {"session empty", tokenWithPayload(R"({"session":""})"), ErrorCode::CONTROL_UNAVAILABLE},
      {"session too long", tokenWithPayload(R"({"session":"a)" + id128 + R"("})"),
       ErrorCode::CONTROL_UNAVAILABLE},
      {"session with other characters", tokenWithPayload(R"({"session":"a_b"})"),
       ErrorCode::CONTROL_UNAVAILABLE},
      {"session with a line feed", tokenWithPayload(R"({"session":"ab\n"})"),
       ErrorCode::CONTROL_UNAVAILABLE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    transport_ = std::make_shared<FakeTransport>();
    servePanel();
    Status status = adapter().Logout(ctx(), "primary", session(c.token));
    if (!c.code) {
      EXPECT_TRUE(status.ok()) << status.error().describe();
      EXPECT_EQ(transport_->requestCount(), 1u);
      continue;
    }
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(CodeOf(status.error()), *c.code);
    // The token is judged before the request is built, so a refused one costs no traffic.
    EXPECT_EQ(transport_->requestCount(), 0u);
  }
}

TEST_F(PanelAdapterTest, LogoutMustBeConfirmed) {
  struct Case {
    std::string_view body;
    std::optional<ErrorCode> code;
  };
  // Only the JSON value true under "data" confirms a logout; 1 and "true" do not count. A repeated
  // member is refused even when both copies say true.
  constexpr Case kCases[] = {
      {R"({"data":true})", std::nullopt},
      {R"({"status":"success","data":true})", std::nullopt},
      {R"({"data":false})", ErrorCode::CONTROL_UNAVAILABLE},
      {R"({"data":1})", ErrorCode::CONTROL_UNAVAILABLE},
      {R"({"data":"true"})", ErrorCode::CONTROL_UNAVAILABLE},
      {R"({})", ErrorCode::CONTROL_UNAVAILABLE},
      {R"([true])", ErrorCode::CONTROL_UNAVAILABLE},
      {"true", ErrorCode::CONTROL_UNAVAILABLE},
      {"", ErrorCode::CONTROL_UNAVAILABLE},
      {R"({"data":true,"data":true})", ErrorCode::CONTROL_UNAVAILABLE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    transport_ = std::make_shared<FakeTransport>();
    transport_->on(str(kLogoutPath), 200, str(c.body));
    Status status = adapter().Logout(ctx(), "primary", session());
    if (!c.code) {
      EXPECT_TRUE(status.ok()) << status.error().describe();
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(CodeOf(status.error()), *c.code);
    }
  }
}

TEST_F(PanelAdapterTest, LogoutWithoutAServerPathSendsNothing) {
  // Without a path there is no server session to end, and the logout succeeds at once. That is
  // settled before the contract and the token are looked at, so the unverified contract and the
  // opaque token set up here do no harm.
  contract_.logoutPath.reset();
  contract_.verified = false;
  EXPECT_TRUE(adapter().Logout(ctx(), "primary", session("opaque")).ok());
  EXPECT_EQ(transport_->requestCount(), 0u);
}

TEST_F(PanelAdapterTest, TransportFailuresPassUnchanged) {
  CancelSource cancelled;
  // Cancelled before the first call, so both operations end with CANCELLED and the transport
  // records no request.
  cancelled.cancel();
  servePanel();
  V2BoardAdapter panel = adapter();
  EXPECT_EQ(CodeOf(panel.Login(cancelled.context(), "primary", "user@example.com", "pw")),
            ErrorCode::CANCELLED);
  EXPECT_EQ(CodeOf(panel.FetchAccount(cancelled.context(), "primary", session())),
            ErrorCode::CANCELLED);
  EXPECT_EQ(transport_->requestCount(), 0u);

  transport_ = std::make_shared<FakeTransport>();
  // Here the transport itself fails instead of returning a status. Its error must come through
  // with the wait it carries: 4242 would be lost if the adapter put its own 30000 in place of it.
  transport_->on(str(kInfoPath), FakeTransport::Answer(Error(ErrorCode::RATE_LIMITED, 4242)));
  Result<Account> account = adapter().FetchAccount(ctx(), "primary", session());
  ASSERT_FALSE(account.ok());
  EXPECT_EQ(CodeOf(account.error()), ErrorCode::RATE_LIMITED);
  EXPECT_EQ(AsAppError(account.error())->RetryAfterMs, 4242);
}

}  // namespace
}  // namespace kestrove::desktop
