// The operator's signed policy payload: what it holds and the rules every decoded or built policy
// must pass. Its envelope, signature and anti-rollback checks live with the policy service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/base/result.h"

namespace kestrove::desktop {

// The largest policy payload read, in bytes.
inline constexpr std::int64_t kPolicyMaxBytes = 262144;

struct PolicyEndpoints {
  std::vector<std::string> orderedIds;
  std::vector<std::string> temporarilyDisabledIds;
  Status Validate() const;
};

struct Refresh {
  std::int64_t subscriptionIntervalSec = 0;
  std::int64_t accountIntervalSec = 0;
  std::int64_t policyIntervalSec = 0;
  std::int64_t maxSnapshotAgeSec = 0;
  Status Validate() const;
};

struct Announcement {
  std::string id;
  std::string text;
  Status Validate() const;
};

struct PolicyUI {
  std::vector<std::int64_t> expiryReminderDays;
  bool showTrafficSummary = false;
  std::optional<Announcement> announcement;  // nullable
  Status Validate() const;
};

struct Links {
  std::string website;
  std::string renew;
  std::string help;
  Status Validate() const;
};

struct NodeOperation {
  std::string nodeId;
  bool hiddenFromList = false;
  bool eligibleForAuto = false;
  bool disabledForConnection = false;
  std::optional<std::int64_t> order;  // omitempty: may be missing, never null
  std::optional<std::string> group;   // omitempty: may be missing, never null
  Status Validate() const;
};

struct Resource {
  std::string id;
  std::int64_t version = 0;
  std::string url;
  std::string sha256;
  std::int64_t bytes = 0;
  std::string expiresAt;
  Status Validate() const;
};

struct PolicyRouting {
  std::string templateId;
  std::string dnsTemplateId;
  std::optional<Resource> resource;  // nullable
  Status Validate() const;
};

struct Maintenance {
  std::string reason;
  std::string startsAt;
  std::string endsAt;
  std::vector<std::string> platforms;
  Status Validate() const;
};

struct PolicyUpdate {
  std::int64_t checkIntervalSec = 0;
  std::optional<std::string> noticeText;  // nullable
  Status Validate() const;
};

struct Policy {
  std::int64_t schemaVersion = 0;
  std::int64_t policyVersion = 0;
  std::string productId;
  std::string environment;
  std::string channel;
  std::string issuedAt;
  std::string notBefore;
  std::string expiresAt;
  std::vector<std::string> requiredCapabilities;
  PolicyEndpoints endpoints;
  Refresh refresh;
  PolicyUI ui;
  Links links;
  std::vector<NodeOperation> nodeOperations;
  PolicyRouting routing;
  std::optional<Maintenance> maintenance;  // nullable
  PolicyUpdate update;
  Status Validate() const;
};

}  // namespace kestrove::desktop
