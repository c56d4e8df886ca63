// Signed policy documents for tests: a build whose policy keys the test holds, a policy that this
// build accepts at a given time, and its envelope.
#pragma once

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "client/base/ed25519.h"
#include "client/base/json_codec.h"
#include "client/desktop/core/model/build_config.h"
#include "client/desktop/core/model/policy.h"
#include "client/desktop/core/model/testing/test_deployment.h"
#include "client/protocol/envelope.h"
#include "client/protocol/testing/envelope_signer.h"

namespace kestrove::desktop::testing {

// The embedded test build with two API endpoints ("primary", "backup"), web links on
// "https://kestrove.net/", rule resources on "https://rules.kestrove.net/" and the public halves of
// the given keys as "key-1" and "key-2".
inline BuildConfig policyTestBuild(const Ed25519PrivateKey& key1, const Ed25519PrivateKey& key2) {
  BuildConfig build = embeddedBuildConfig().value_or(BuildConfig{});
  build.apiEndpoints = {{"primary", "https://127.0.0.1:47443/", 10},
                        {"backup", "https://127.0.0.2:47443/", 20}};
  build.trustedWebOrigins = {"https://127.0.0.1:47443/", "https://kestrove.net/"};
  build.trustedResourceOrigins = {"https://rules.kestrove.net/"};
  build.policyKeys = {{"key-1", protocol::testing::publicKeyPEM(key1)},
                      {"key-2", protocol::testing::publicKeyPEM(key2)}};
  return build;
}

// A policy of `version` for `build` that is valid from an hour before `nowMs` for a week, with a
// rule resource valid for a day and no maintenance window.
inline Policy testPolicy(const BuildConfig& build, std::int64_t version, std::int64_t nowMs) {
  Policy p;
  p.schemaVersion = 2;
  p.policyVersion = version;
  p.productId = build.productId;
  p.environment = build.environment;
  p.channel = build.channel;
  p.issuedAt = rfc3339(nowMs - kHourMs);
  p.notBefore = rfc3339(nowMs - kHourMs);
  p.expiresAt = rfc3339(nowMs + 7 * kDayMs);
  p.requiredCapabilities = {"tun"};
  for (const auto& e : build.apiEndpoints) p.endpoints.orderedIds.push_back(e.id);
  p.refresh = {1800, 300, 900, 86400};
  p.ui.expiryReminderDays = {7, 3};
  p.ui.showTrafficSummary = true;
  p.links = {"https://kestrove.net/", "https://kestrove.net/renew", "https://kestrove.net/help"};
  p.nodeOperations = {{"node-a", false, true, false, 1, "hk"},
                      {"node-b", true, false, true, {}, {}}};
  p.routing.templateId = "cn-direct-default-proxy-v1";
  p.routing.dnsTemplateId = "real-dns-split-v1";
  p.routing.resource = Resource{"rules",
                                3,
                                "https://rules.kestrove.net/rules.json",
                                std::string(64, 'a'),
                                4096,
                                rfc3339(nowMs + kDayMs)};
  p.update.checkIntervalSec = 21600;
  return p;
}

// The payload bytes of a policy as the operator's tooling writes them.
inline std::string policyPayload(const Policy& policy) {
  return EncodeJSON(policy).value();
}

inline std::string signPolicy(const Ed25519PrivateKey& key, const Policy& policy,
                              std::string keyId = "key-1") {
  return protocol::testing::signEnvelope(key, std::move(keyId), protocol::kPolicyLabel,
                                         policyPayload(policy));
}

}  // namespace kestrove::desktop::testing
