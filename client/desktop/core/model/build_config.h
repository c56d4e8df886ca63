// The build configuration embedded in the desktop client: the product's identity, the operator's
// endpoints and trusted origins, feed URLs and keys, protocol capabilities, health targets and
// fixed limits. It is read strictly and checked by `ValidateBuild` once at start-up, then copied
// into every component and never changed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <string_view>
#include <vector>

#include "client/base/json_codec.h"
#include "client/base/result.h"

namespace kestrove::desktop {

// The largest embedded asset read, in bytes.
inline constexpr std::int64_t kBuildConfigMaxBytes = 10485760;

struct APIEndpoint {
  std::string id;
  std::string baseUrl;
  std::int64_t priority = 0;
  Status Validate() const;
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("id", &APIEndpoint::id),
        jsonField("baseUrl", &APIEndpoint::baseUrl),
        jsonField("priority", &APIEndpoint::priority),
    };
  }
};

struct BuildLinks {
  std::optional<std::string> website;  // nullable
  std::optional<std::string> renew;    // nullable
  std::optional<std::string> help;     // nullable
  Status Validate() const;
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("website", &BuildLinks::website, kNullable),
        jsonField("renew", &BuildLinks::renew, kNullable),
        jsonField("help", &BuildLinks::help, kNullable),
    };
  }
};

struct HealthTarget {
  std::string url;
  std::int64_t status = 0;
  std::string bodySha256;
  std::string failureDomain;
  Status Validate() const;
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("url", &HealthTarget::url),
        jsonField("status", &HealthTarget::status),
        jsonField("bodySha256", &HealthTarget::bodySha256),
        jsonField("failureDomain", &HealthTarget::failureDomain),
    };
  }
};

struct HardLimits {
  std::int64_t startupNetworkBudgetSec = 0;
  std::int64_t networkTransactionSec = 0;
  std::int64_t maxSnapshotAgeSec = 0;
  std::int64_t subscriptionDecodedMaxBytes = 0;
  std::int64_t subscriptionMaxNodes = 0;
  Status Validate() const;
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("startupNetworkBudgetSec", &HardLimits::startupNetworkBudgetSec),
        jsonField("networkTransactionSec", &HardLimits::networkTransactionSec),
        jsonField("maxSnapshotAgeSec", &HardLimits::maxSnapshotAgeSec),
        jsonField("subscriptionDecodedMaxBytes", &HardLimits::subscriptionDecodedMaxBytes),
        jsonField("subscriptionMaxNodes", &HardLimits::subscriptionMaxNodes),
    };
  }
};

struct BuildConfig {
  std::int64_t schemaVersion = 0;
  std::string productId;
  std::string appId;
  std::string name;
  std::string environment;
  std::string channel;
  std::string tenantId;
  std::string adapterId;
  bool deploymentVerified = false;
  std::string subscriptionFormatId;
  std::vector<APIEndpoint> apiEndpoints;
  std::vector<std::string> trustedSubscriptionOrigins;
  std::vector<std::string> trustedWebOrigins;
  std::vector<std::string> trustedResourceOrigins;
  std::vector<std::string> policyUrls;
  std::vector<std::string> updateFeedUrls;
  std::vector<std::string> trustedUpdateOrigins;
  BuildLinks links;
  std::map<std::string, std::string> policyKeys;  // key id -> PEM text
  std::map<std::string, std::string> updateKeys;  // key id -> PEM text
  std::vector<std::string> protocolCapabilities;
  bool nodeCapabilitiesConfirmed = false;
  bool allowUnverifiedNodeTrials = false;                 // default false
  std::optional<std::vector<HealthTarget>> healthTargets;  // default []
  HardLimits hardLimits;
  Status Validate() const;
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("schemaVersion", &BuildConfig::schemaVersion),
        jsonField("productId", &BuildConfig::productId),
        jsonField("appId", &BuildConfig::appId),
        jsonField("name", &BuildConfig::name),
        jsonField("environment", &BuildConfig::environment),
        jsonField("channel", &BuildConfig::channel),
        jsonField("tenantId", &BuildConfig::tenantId),
        jsonField("adapterId", &BuildConfig::adapterId),
        jsonField("deploymentVerified", &BuildConfig::deploymentVerified),
        jsonField("subscriptionFormatId", &BuildConfig::subscriptionFormatId),
        jsonField("apiEndpoints", &BuildConfig::apiEndpoints),
        jsonField("trustedSubscriptionOrigins", &BuildConfig::trustedSubscriptionOrigins),
        jsonField("trustedWebOrigins", &BuildConfig::trustedWebOrigins),
        jsonField("trustedResourceOrigins", &BuildConfig::trustedResourceOrigins),
        jsonField("policyUrls", &BuildConfig::policyUrls),
        jsonField("updateFeedUrls", &BuildConfig::updateFeedUrls),
        jsonField("trustedUpdateOrigins", &BuildConfig::trustedUpdateOrigins),
        jsonField("links", &BuildConfig::links),
        jsonField("policyKeys", &BuildConfig::policyKeys),
        jsonField("updateKeys", &BuildConfig::updateKeys),
        jsonField("protocolCapabilities", &BuildConfig::protocolCapabilities),
        jsonField("nodeCapabilitiesConfirmed", &BuildConfig::nodeCapabilitiesConfirmed),
        jsonField("allowUnverifiedNodeTrials", &BuildConfig::allowUnverifiedNodeTrials).withDefault("false"),
        jsonField("healthTargets", &BuildConfig::healthTargets).withDefault("[]"),
        jsonField("hardLimits", &BuildConfig::hardLimits),
    };
  }
};

// The start-up check and normalisation; the caller keeps the returned value. "INVALID_INPUT" for
// a malformed build, "CONFIGURATION_REQUIRED" for one that is well-formed but not fit for use.
Result<BuildConfig> ValidateBuild(const BuildConfig& config);

// Lower-case dotted labels, at least two, under 121 bytes.
bool ValidAppID(std::string_view text);
// 1 to 64 UTF-16 units and none of the control characters or "'`$\<>&/:*?|.
bool ValidDisplayName(std::string_view text);

// Whether `pem` is PEM text whose first block (text before it is ignored) is a "PUBLIC KEY"
// followed by nothing but white space, holding an Ed25519 SubjectPublicKeyInfo.
bool validEd25519PublicKeyPEM(std::string_view pem);

}  // namespace kestrove::desktop
