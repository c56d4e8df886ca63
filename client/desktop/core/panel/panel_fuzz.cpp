// The panel adapter on arbitrary answers: every operation is fed the input as the panel's answer
// (and as a session token), and nothing crashes; an account that comes out passes the record
// rules, a descriptor lies on the trusted origin with exactly one empty "flag", and the query
// rewrite is stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/testing/fake_random.h"
#include "client/desktop/core/panel/panel.h"
#include "client/desktop/core/http/testing/fake_transport.h"
#include "client/desktop/core/common/url.h"

namespace {

using namespace kestrove;
using namespace kestrove::desktop;

void check(bool condition) {
  if (!condition) std::abort();
}

PanelContract contract() {
  PanelContract c;
  c.verified = true;
  c.branchCommit = "0123456789abcdef0123456789abcdef01234567";
  c.loginPath = "/api/v1/passport/auth/login";
  c.accountPath = "/api/v1/user/info";
  c.descriptorPath = "/api/v1/user/getSubscribe";
  c.expiryUnit = "seconds";
  c.logoutPath = "/api/v1/user/removeActiveSession";
  c.activePlanAuthorizesService = true;
  c.nullExpiryIsUnlimited = true;
  c.fields = {"email",           "email", "banned", "plan_id",      "expired_at",
              "transfer_enable", "u",     "d",      "subscribe_url"};
  return c;
}

BuildConfig config() {
  BuildConfig b;
  b.apiEndpoints = {{"primary", "https://panel.test/", 1}};
  b.trustedSubscriptionOrigins = {"https://sub.test/"};
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::string query = queryWithEmptyFlag(text);
  check(queryWithEmptyFlag(query) == query);

  static FakeClock clock;
  FixedRandom random;
  // Every URL is answered with the input, so the descriptor's own path (whatever the panel named)
  // is served as well.
  auto transport = std::make_shared<testing::FakeTransport>(
      testing::FakeTransport::response(200, text));
  V2BoardAdapter panel(config(), contract(), transport, clock, random);
  const Context ctx = Context::background();

  if (Result<Session> session = panel.Login(ctx, "primary", "user@example.com", "pw");
      session.ok()) {
    check(session->email == "user@example.com");
  }

  // The answer's own e-mail as the session's, so the identity check can pass.
  Session session{"user@example.com", "user@example.com", text, "g"};
  if (Result<JSONValue> answer = panelData(text); answer.ok()) {
    const JSONValue* email = answer->find("email");
    if (email != nullptr && email->isString()) {
      session.accountId = email->stringValue();
      session.email = email->stringValue();
    }
    if (Result<Account> account = NormalizeAccount(*answer, session, contract(), "primary", 0);
        account.ok()) {
      check(account->Validate().ok());
    }
  }
  if (Result<Account> account = panel.FetchAccount(ctx, "primary", session); account.ok()) {
    check(account->Validate().ok());
  }
  if (Result<SubscriptionDescriptor> d = panel.FetchSubscriptionDescriptor(ctx, "primary", session);
      d.ok()) {
    check(TrustedURL(d->url, {"https://sub.test/"}).ok());
    const std::size_t q = d->url.find('?');
    check(q != std::string::npos);
    check(queryWithEmptyFlag(d->url.substr(q + 1)) == d->url.substr(q + 1));
    // A trusted descriptor is always fetched, and the body comes back as served.
    Result<std::string> nodes = panel.FetchNodes(ctx, *d);
    check(nodes.ok() && *nodes == text);
  }
  (void)panel.Logout(ctx, "primary", session);
  return 0;
}
