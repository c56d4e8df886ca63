// The operator's account panel, a V2Board HTTP API: login, the account record, the subscription
// descriptor, the subscription body and logout. `V2BoardAdapter` is the client's only speaker of
// it and is driven by the embedded, declarative `PanelContract` (API paths, authorization prefix,
// expiry unit, member names of the answers and three interpretation switches).
//
// Panel answers are read strictly and interpreted exactly as a browser script reads them: numbers
// stay decimal text until a rule reads them, an absent member is distinct from a null one, and
// text conversion, number reading and strict equality follow the functions at the end of this
// header.
//
// A session token is a credential: it travels only in the "authorization" header (and the
// subscription URL carries its own); it never appears in an error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/json_codec.h"
#include "client/base/json_value.h"
#include "client/base/random.h"
#include "client/base/result.h"
#include "client/desktop/core/model/build_config.h"
#include "client/desktop/core/model/records.h"
#include "client/desktop/core/http/transport.h"

namespace kestrove::desktop {

// Every panel answer, and the decoded middle part of a session token, is read within this limit.
inline constexpr std::size_t kPanelAnswerMaxBytes = 262144;
// The largest subscription body fetched.
inline constexpr std::int64_t kSubscriptionMaxBytes = 14680064;
inline constexpr std::string_view kSubscriptionFormat = "v2ray-uri-base64-v1";
// The longest token and subscription URL accepted, in UTF-16 units.
inline constexpr std::size_t kPanelTextMaxUnits = 8192;
// The plan name shown when the panel names none.
inline constexpr std::string_view kDefaultPlanName = "当前套餐";

// Member names inside the panel's `data` object.
struct PanelFields {
  std::string accountId;
  std::string email;
  std::string banned;
  std::string planId;
  std::string expires;
  std::string quota;
  std::string upload;
  std::string download;
  std::string subscriptionUrl;

  friend bool operator==(const PanelFields&, const PanelFields&) = default;

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("accountId", &PanelFields::accountId),
        jsonField("email", &PanelFields::email),
        jsonField("banned", &PanelFields::banned),
        jsonField("planId", &PanelFields::planId),
        jsonField("expires", &PanelFields::expires),
        jsonField("quota", &PanelFields::quota),
        jsonField("upload", &PanelFields::upload),
        jsonField("download", &PanelFields::download),
        jsonField("subscriptionUrl", &PanelFields::subscriptionUrl),
    };
  }
};

// The embedded "adapter-contract.json".
struct PanelContract {
  // Confirmed against the deployment; when false every request to an API path fails with
  // "CONFIGURATION_REQUIRED".
  bool verified = false;
  std::string deployment;    // free description; nothing reads it
  std::string branchCommit;  // the panel revision the contract was confirmed against
  std::string loginPath;
  std::string accountPath;
  std::string descriptorPath;
  std::string authPrefix;                 // "" or "Bearer "
  std::string expiryUnit;                 // "seconds"
  std::optional<std::string> logoutPath;  // null: no server logout
  bool activePlanAuthorizesService = false;
  bool nullExpiryIsUnlimited = false;
  bool zeroQuotaIsUnlimited = false;
  PanelFields fields;

  // "INVALID_INPUT" unless every path matches ^/api/[a-zA-Z0-9/_-]+$, the prefix is "" or
  // "Bearer " and the unit is "seconds". Field names and switches are not examined.
  Status Validate() const;

  friend bool operator==(const PanelContract&, const PanelContract&) = default;

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("verified", &PanelContract::verified),
        jsonField("deployment", &PanelContract::deployment),
        jsonField("branchCommit", &PanelContract::branchCommit),
        jsonField("loginPath", &PanelContract::loginPath),
        jsonField("accountPath", &PanelContract::accountPath),
        jsonField("descriptorPath", &PanelContract::descriptorPath),
        jsonField("authPrefix", &PanelContract::authPrefix),
        jsonField("expiryUnit", &PanelContract::expiryUnit),
        jsonField("logoutPath", &PanelContract::logoutPath, kNullable).withDefault("null"),
        jsonField("activePlanAuthorizesService", &PanelContract::activePlanAuthorizesService),
        jsonField("nullExpiryIsUnlimited", &PanelContract::nullExpiryIsUnlimited),
        jsonField("zeroQuotaIsUnlimited", &PanelContract::zeroQuotaIsUnlimited),
        jsonField("fields", &PanelContract::fields),
    };
  }
};

// Where the node list is fetched.
struct SubscriptionDescriptor {
  std::string url;  // https, on a trusted subscription origin
  std::string format;
  // When true an empty subscription body is a valid empty node list.
  bool authoritativeEmpty = false;

  friend bool operator==(const SubscriptionDescriptor&, const SubscriptionDescriptor&) = default;
};

// The panel as the sync coordinator and the login and logout commands use it. The endpoint id is
// the `id` of one of the build's API endpoints, chosen by the caller.
class Panel {
 public:
  virtual ~Panel() = default;
  virtual Result<Account> FetchAccount(const Context& ctx, std::string_view endpointId,
                                       const Session& session) = 0;
  // The subscription body as received.
  virtual Result<std::string> FetchNodes(const Context& ctx,
                                         const SubscriptionDescriptor& descriptor) = 0;
  virtual Result<SubscriptionDescriptor> FetchSubscriptionDescriptor(const Context& ctx,
                                                                     std::string_view endpointId,
                                                                     const Session& session) = 0;
  // A session with a fresh generation; its e-mail is the one typed.
  virtual Result<Session> Login(const Context& ctx, std::string_view endpointId,
                                std::string_view email, std::string_view password) = 0;
  // Best effort: ends the session on the server.
  virtual Status Logout(const Context& ctx, std::string_view endpointId,
                        const Session& session) = 0;
};

// The `Panel` over a V2Board API. Immutable after construction, so any number of tasks may call
// it at once; every call works on its own request and answer, and nothing is retried.
//
// Errors: "CONFIGURATION_REQUIRED" (contract not verified, unknown endpoint id); the transport's
// own ("CANCELLED", "INVALID_INPUT", "CONTROL_UNAVAILABLE") unchanged; statuses by request kind
// (`RequireSuccess`, a login answered 500 is "LOGIN_FAILED"); "CONTROL_UNAVAILABLE" for an
// answer that is not strict JSON within `kPanelAnswerMaxBytes` (a maintenance page served with
// a success status) or of the wrong shape; "LOGIN_FAILED" for an unusable token; "SUBSCRIPTION_INVALID" for a missing or
// overlong subscription URL and "INVALID_INPUT" for one off the trusted origins; "INVALID_INPUT"
// for an account that breaks the `Account` rules.
class V2BoardAdapter final : public Panel {
 public:
  // `clock` (the wall clock of account observations and retry delays) and `random` (session
  // generations) must outlive the adapter.
  V2BoardAdapter(BuildConfig config, PanelContract contract, std::shared_ptr<Transport> transport,
                 Clock& clock, RandomSource& random = osRandom());

  Result<Account> FetchAccount(const Context& ctx, std::string_view endpointId,
                               const Session& session) override;
  Result<std::string> FetchNodes(const Context& ctx,
                                 const SubscriptionDescriptor& descriptor) override;
  Result<SubscriptionDescriptor> FetchSubscriptionDescriptor(const Context& ctx,
                                                             std::string_view endpointId,
                                                             const Session& session) override;
  Result<Session> Login(const Context& ctx, std::string_view endpointId, std::string_view email,
                        std::string_view password) override;
  Status Logout(const Context& ctx, std::string_view endpointId, const Session& session) override;

 private:
  Result<std::string> endpointURL(std::string_view endpointId, std::string_view path) const;
  // GET of an API path with the token, judged as an account request; the answer's `data`.
  Result<JSONValue> authorizedData(const Context& ctx, std::string_view endpointId,
                                   std::string_view path, std::string_view token) const;
  Result<JSONValue> readAccount(const Context& ctx, std::string_view endpointId,
                                std::string_view token) const;
  Status judge(const HTTPResponse& response, std::string_view kind) const;
  std::string authorization(std::string_view token) const;

  const BuildConfig config_;
  const PanelContract contract_;
  const std::shared_ptr<Transport> transport_;
  Clock& clock_;
  RandomSource& random_;
};

// The system's `Account` from a panel `data` object: identity checked against the session
// ("CONTROL_UNAVAILABLE"), tri-states, kinds, byte counts and times derived by the contract, and
// the result held to the `Account` rules ("INVALID_INPUT"). `nowMs` is the observation time.
Result<Account> NormalizeAccount(const JSONValue& data, const Session& session,
                                 const PanelContract& contract, std::string_view endpointId,
                                 std::int64_t nowMs);

// ---- Value rules of panel answers ---------------------------------------------------------
// A member looked up in an object is a value or absent (nullptr), the script value undefined;
// null is a present value.

// The `data` object of an answer body; "CONTROL_UNAVAILABLE" when the body is not strict JSON
// within `kPanelAnswerMaxBytes` or not an object whose "data" is one. A successful status with a
// body that is no panel answer (a maintenance or firewall page) means the panel cannot serve now,
// not that the user's input was wrong, so the sync moves on to the next endpoint.
Result<JSONValue> panelData(std::string_view body);

// String(value): "null", "undefined", "true"/"false", a text itself, a number in ECMAScript's
// Number-to-String form, an array as its elements converted and joined with "," (null elements
// empty), an object "[object Object]".
std::string jsValueString(const JSONValue* value);

// The double of a JSON number; nothing for every other kind (numeric texts included) and for a
// number text that is not a finite double.
std::optional<double> jsNumeric(const JSONValue* value);

// The === of two values: absent and null each equal only themselves, bools and texts by value,
// numbers by their doubles ("1" and "1.0" are equal), objects and arrays never.
bool jsStrictEqual(const JSONValue* a, const JSONValue* b);

// A byte amount of any size: a text of the form ^(0|[1-9][0-9]{0,29})$ as it is, or a number
// whose value is an integer from 0 to 2^53 - 1 as its decimal text; nothing otherwise.
std::optional<std::string> byteCount(const JSONValue* value);

// Date.prototype.toISOString of `ms` since 1970 ("2025-01-31T08:00:00.000Z"; years outside 0 to
// 9999 as a sign and six digits); nothing beyond the script's time range of 8.64e15 ms.
std::optional<std::string> isoTime(std::int64_t ms);

// Whether two texts are equal under Unicode simple case folding (lone-surrogate forms compare as
// their units, invalid bytes by their values).
bool equalSimpleFold(std::string_view a, std::string_view b);

// A raw URL query rewritten with the parameter "flag" set to the empty value, by the
// form-encoding rules of a browser's URL search parameters: empty pieces dropped, each name and
// value form-decoded ("+" a space, %XX a byte; a malformed escape empties the part), the first
// "flag" kept in its place and later ones dropped ("flag=" appended when there is none), and every
// part form-encoded again (letters, digits, "-", "_" and "." raw, a space "+", every other byte
// %XX in upper case).
std::string queryWithEmptyFlag(std::string_view rawQuery);

}  // namespace kestrove::desktop
