// The operator's signed policy payload: what it holds and the rules every decoded or built policy
// must pass. Its envelope, signature and anti-rollback checks live with the policy service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "client/base/json_codec.h"
#include "client/base/result.h"

namespace kestrove::desktop {

// The largest policy payload read, in bytes.
inline constexpr std::int64_t kPolicyMaxBytes = 262144;

// Two independent lists of endpoint ids. Validate checks each by itself and doesn't look up
// whether an id names a known endpoint.
struct PolicyEndpoints {
  // Needs one to eight ids, so a policy can't leave the order empty.
  std::vector<std::string> orderedIds;
  std::vector<std::string> temporarilyDisabledIds;
  Status Validate() const;
  // Pairs JSON names with the members they belong to. A member added to the struct also needs an
  // entry here, or the codec isn't told of it, and a rule in Validate if its values are limited.
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("orderedIds", &PolicyEndpoints::orderedIds),
        jsonField("temporarilyDisabledIds", &PolicyEndpoints::temporarilyDisabledIds),
    };
  }
};

// The zero defaults lie outside all four ranges, so a record that was never filled in fails
// Validate and can't pass for a policy with no waiting time.
struct Refresh {
  std::int64_t subscriptionIntervalSec = 0;
  std::int64_t accountIntervalSec = 0;
  std::int64_t policyIntervalSec = 0;
  // Must exceed the subscription interval by a tenth plus 80 seconds: with an interval of 3600 the
  // limit is 4040, so 4041 is the smallest age accepted.
  std::int64_t maxSnapshotAgeSec = 0;
  Status Validate() const;
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("subscriptionIntervalSec", &Refresh::subscriptionIntervalSec),
        jsonField("accountIntervalSec", &Refresh::accountIntervalSec),
        jsonField("policyIntervalSec", &Refresh::policyIntervalSec),
        jsonField("maxSnapshotAgeSec", &Refresh::maxSnapshotAgeSec),
    };
  }
};

// Stands before PolicyUI because std::optional there needs the complete type. The same holds for
// Resource and PolicyRouting below.
struct Announcement {
  std::string id;
  std::string text;
  Status Validate() const;
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("id", &Announcement::id),
        jsonField("text", &Announcement::text),
    };
  }
};

struct PolicyUI {
  // At most five entries, each from 1 to 30. An empty list is valid.
  std::vector<std::int64_t> expiryReminderDays;
  bool showTrafficSummary = false;
  std::optional<Announcement> announcement;  // nullable
  Status Validate() const;
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("expiryReminderDays", &PolicyUI::expiryReminderDays),
        jsonField("showTrafficSummary", &PolicyUI::showTrafficSummary),
        jsonField("announcement", &PolicyUI::announcement, kNullable),
    };
  }
};

// All three are plain strings and not optionals, so Validate puts each through validURL, and none
// can be marked as absent.
struct Links {
  std::string website;
  std::string renew;
  std::string help;
  Status Validate() const;
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("website", &Links::website),
        jsonField("renew", &Links::renew),
        jsonField("help", &Links::help),
    };
  }
};

// Settings for one node, found by its id. Validate doesn't relate the three flags to each other,
// so any combination of them passes.
struct NodeOperation {
  std::string nodeId;
  bool hiddenFromList = false;
  bool eligibleForAuto = false;
  bool disabledForConnection = false;
  std::optional<std::int64_t> order;  // omitempty: may be missing, never null
  std::optional<std::string> group;   // omitempty: may be missing, never null
  Status Validate() const;
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("nodeId", &NodeOperation::nodeId),
        jsonField("hiddenFromList", &NodeOperation::hiddenFromList),
        jsonField("eligibleForAuto", &NodeOperation::eligibleForAuto),
        jsonField("disabledForConnection", &NodeOperation::disabledForConnection),
        jsonField("order", &NodeOperation::order, kOmitEmpty),
        jsonField("group", &NodeOperation::group, kOmitEmpty),
    };
  }
};

// Describes a resource by its address, digest and size. Validate looks at the form of these values
// only; it has no content to compare them with.
struct Resource {
  std::string id;
  // Starts at 1, so the default of 0 marks a record that was not filled in. The same goes for
  // bytes.
  std::int64_t version = 0;
  std::string url;
  std::string sha256;
  std::int64_t bytes = 0;
  // Kept as text and checked for its form. Validate is given no current time, so a caller must
  // compare the expiry with the clock itself.
  std::string expiresAt;
  Status Validate() const;
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("id", &Resource::id),
        jsonField("version", &Resource::version),
        jsonField("url", &Resource::url),
        jsonField("sha256", &Resource::sha256),
        jsonField("bytes", &Resource::bytes),
        jsonField("expiresAt", &Resource::expiresAt),
    };
  }
};

struct PolicyRouting {
  // Both template ids must equal the fixed texts in Validate; the empty defaults are refused.
  std::string templateId;
  std::string dnsTemplateId;
  std::optional<Resource> resource;  // nullable
  Status Validate() const;
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("templateId", &PolicyRouting::templateId),
        jsonField("dnsTemplateId", &PolicyRouting::dnsTemplateId),
        jsonField("resource", &PolicyRouting::resource, kNullable),
    };
  }
};

// When a policy carries this part, all of it must be filled in: a reason of 1 to 500 characters,
// both times and at least one platform.
struct Maintenance {
  std::string reason;
  std::string startsAt;
  std::string endsAt;
  // Holds only "win32", "darwin" or "linux", compared exactly, so "Linux" is refused.
  std::vector<std::string> platforms;
  Status Validate() const;
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("reason", &Maintenance::reason),
        jsonField("startsAt", &Maintenance::startsAt),
        jsonField("endsAt", &Maintenance::endsAt),
        jsonField("platforms", &Maintenance::platforms),
    };
  }
};

struct PolicyUpdate {
  // Between one hour and one day, in seconds: 3600 and 86400 both pass, the default 0 doesn't.
  std::int64_t checkIntervalSec = 0;
  std::optional<std::string> noticeText;  // nullable
  Status Validate() const;
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("checkIntervalSec", &PolicyUpdate::checkIntervalSec),
        jsonField("noticeText", &PolicyUpdate::noticeText, kNullable),
    };
  }
};

// The root record, placed last because it holds the other parts by value. A default one is invalid
// from its first field on, so code that builds a policy must fill it in before calling Validate.
struct Policy {
  // Only version 2 is accepted, which also refuses newer payloads instead of reading them in part.
  std::int64_t schemaVersion = 0;
  std::int64_t policyVersion = 0;
  std::string productId;
  std::string environment;
  // Takes "test" or "stable", while environment takes "test" or "production"; the two sets of
  // words are not interchangeable.
  std::string channel;
  std::string issuedAt;
  std::string notBefore;
  std::string expiresAt;
  // Up to ten entries, each "tun" or "policy-schema-2". A capability this code doesn't know makes
  // the whole policy invalid instead of being skipped.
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
  // Of these members only maintenance carries kNullable, matching its optional type; the flag and
  // the type have to be changed together.
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("schemaVersion", &Policy::schemaVersion),
        jsonField("policyVersion", &Policy::policyVersion),
        jsonField("productId", &Policy::productId),
        jsonField("environment", &Policy::environment),
        jsonField("channel", &Policy::channel),
        jsonField("issuedAt", &Policy::issuedAt),
        jsonField("notBefore", &Policy::notBefore),
        jsonField("expiresAt", &Policy::expiresAt),
        jsonField("requiredCapabilities", &Policy::requiredCapabilities),
        jsonField("endpoints", &Policy::endpoints),
        jsonField("refresh", &Policy::refresh),
        jsonField("ui", &Policy::ui),
        jsonField("links", &Policy::links),
        jsonField("nodeOperations", &Policy::nodeOperations),
        jsonField("routing", &Policy::routing),
        jsonField("maintenance", &Policy::maintenance, kNullable),
        jsonField("update", &Policy::update),
    };
  }
};

}  // namespace kestrove::desktop
