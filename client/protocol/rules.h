// The routing rule set: which destinations go direct, through the chosen node, through the nodes
// marked "ai", or nowhere. The desktop client holds it and sends it inside every connection
// candidate; the helper turns it into the proxy core's routing. Both programs validate it with
// the one validator below; the helper's mode is more lenient in two points (an absent sections
// list, and bare addresses with a zone or beyond 64 bytes), nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "client/base/json_codec.h"
#include "client/base/result.h"

namespace kestrove::protocol {

inline constexpr std::int64_t kRulesSchemaVersion = 2;
inline constexpr std::size_t kMaxRuleSections = 64;
inline constexpr std::size_t kMaxDomainRules = 200'000;   // over the whole document
inline constexpr std::size_t kMaxAddressRules = 100'000;  // over the whole document
inline constexpr std::size_t kMaxRegexpBytes = 512;
inline constexpr std::size_t kMaxClientAddressBytes = 64;
// The document-wide counters (json_codec.h `countedIn`) of domain and address rules: a document
// with more has one more of each built than the check allows, and the rest only read.
inline constexpr int kDomainRuleCounter = 0;
inline constexpr int kAddressRuleCounter = 1;

// The four targets, as the document spells them.
inline constexpr std::string_view kTargetDirect = "direct";
inline constexpr std::string_view kTargetProxy = "proxy";
inline constexpr std::string_view kTargetAI = "ai";
inline constexpr std::string_view kTargetBlock = "block";

// Members appear in their JSON order with their JSON keys as names.
struct RuleSection {
  std::string target;                // "direct", "proxy", "ai" or "block"
  std::vector<std::string> domains;  // "kind:value" entries; left out when written empty
  std::vector<std::string> ips;      // addresses or prefixes; left out when written empty

  friend bool operator==(const RuleSection&, const RuleSection&) = default;

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("target", &RuleSection::target),
        jsonField("domains", &RuleSection::domains, kOmitEmpty)
            .countedIn(kDomainRuleCounter, kMaxDomainRules),
        jsonField("ips", &RuleSection::ips, kOmitEmpty)
            .countedIn(kAddressRuleCounter, kMaxAddressRules),
    };
  }
};

enum class RulesMode : std::uint8_t {
  Client,  // the desktop client's check
  Helper,  // the helper's, on every candidate it receives
};

// The one validator of both programs: nothing, or "INVALID_INPUT" with no position or reason.
// `sections` is null when the document had no sections list (or null in its place): the client
// refuses that, the helper reads it as empty.
[[nodiscard]] Status ValidateRules(std::int64_t schemaVersion,
                                   const std::vector<RuleSection>* sections, RulesMode mode);

// The rule set as the desktop client reads, holds and writes it. The strict reader runs
// `Validate` on every decoded one.
struct Rules {
  std::int64_t schemaVersion = kRulesSchemaVersion;
  std::vector<RuleSection> sections;  // order is significant

  [[nodiscard]] Status Validate() const {
    return ValidateRules(schemaVersion, &sections, RulesMode::Client);
  }

  friend bool operator==(const Rules&, const Rules&) = default;

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("schemaVersion", &Rules::schemaVersion),
        jsonField("sections", &Rules::sections).atMost(kMaxRuleSections),
    };
  }
};

// The rule set as the helper reads it from a candidate: the same document, its lenient check.
// The check is `check`, not `Validate`, so that decoding never runs it: the helper judges the
// rules after the candidate's nodes and answers a bad rule set with "INVALID_INPUT" instead of
// refusing the whole request line.
struct HelperRules {
  std::int64_t schemaVersion = 0;
  std::optional<std::vector<RuleSection>> sections;  // absent or null: no sections

  [[nodiscard]] Status check() const {
    return ValidateRules(schemaVersion, sections ? &*sections : nullptr, RulesMode::Helper);
  }

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("schemaVersion", &HelperRules::schemaVersion),
        jsonField("sections", &HelperRules::sections, kOmitEmpty | kNullable)
            .atMost(kMaxRuleSections),
    };
  }
};

// One domain rule: "full:", "domain:", "keyword:" or "regexp:" and its value.
bool ValidDomainRule(std::string_view rule);
// One address rule: an IP address, optionally with "/" and a prefix length.
bool ValidAddressRule(std::string_view rule, RulesMode mode);
// Whether `pattern` compiles in the regular-expression dialect the proxy core uses. That
// dialect refuses some syntax the library here would take (the any-byte escape, Unicode
// classes it does not know), and such a rule would fail the core's own test later.
bool ValidCoreRegexp(std::string_view pattern);

}  // namespace kestrove::protocol
