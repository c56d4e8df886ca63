/*
 * Holds the rules that a policy's values must meet once they are in the records. Policy::Validate
 * checks its own fields and then calls Validate on each nested part, and the first broken rule
 * ends the walk with INVALID_INPUT. Optional parts are checked only when present. The methods are
 * const and change nothing, so they can be run again on a policy built in code.
 */
#include "client/desktop/core/model/policy.h"

#include <string_view>

#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/common/validation.h"

namespace kestrove::desktop {
namespace {

// 2^53 - 1, the top of the range in which a double holds each integer exactly, so versions and
// orders stay distinct in tools that keep JSON numbers as doubles.
constexpr std::int64_t kMaxSafeInteger = 9007199254740991;

// Turns a condition into a Status for KN_TRY. The error is the same for each rule and doesn't say
// which field failed.
Status require(bool ok) { return ok ? okStatus() : Status(ErrorCode::INVALID_INPUT); }

bool inRange(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; }

// Both bounds are inclusive, and the length is what stringLength counts, not the size in bytes.
bool lengthIn(std::string_view text, std::size_t lo, std::size_t hi) {
  std::size_t n = stringLength(text);
  return n >= lo && n <= hi;
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (v == a) return true;
  }
  return false;
}

// The upper limit of eight is shared, while the caller sets the lower one: 1 for the ordered ids,
// 0 for the disabled ids, which may be empty.
Status idList(const std::vector<std::string>& ids, std::size_t minCount) {
  KN_TRY(require(ids.size() >= minCount && ids.size() <= 8));
  for (const auto& id : ids) KN_TRY(require(lengthIn(id, 1, 256)));
  return okStatus();
}

}  // namespace

Status PolicyEndpoints::Validate() const {
  KN_TRY(idList(orderedIds, 1));
  return idList(temporarilyDisabledIds, 0);
}

// The fixed ranges come first, then the relations between fields. The last relation tightens the
// 600 second minimum once the subscription interval reaches 473: 473 * 1.1 + 80 = 600.3, so an age
// of 600 is refused and 601 passes.
Status Refresh::Validate() const {
  KN_TRY(require(inRange(subscriptionIntervalSec, 300, 21600)));
  KN_TRY(require(inRange(accountIntervalSec, 60, 3600)));
  KN_TRY(require(inRange(policyIntervalSec, 300, 3600)));
  KN_TRY(require(inRange(maxSnapshotAgeSec, 600, 604800)));
  // Equal intervals pass. An account interval of 3600 rules out any shorter subscription interval,
  // though 300 is within its own range.
  KN_TRY(require(subscriptionIntervalSec >= accountIntervalSec));
  // In double precision, as the operator's tooling computes it: 21600 needs more than 23840.
  const double floor = static_cast<double>(subscriptionIntervalSec) * 1.1 + 80;
  return require(static_cast<double>(maxSnapshotAgeSec) > floor);
}

Status Announcement::Validate() const {
  KN_TRY(require(lengthIn(id, 1, 256)));
  // Unlike the id, the text has no lower limit and may be empty.
  return require(stringLength(text) <= 2000);
}

Status PolicyUI::Validate() const {
  KN_TRY(require(expiryReminderDays.size() <= 5));
  for (auto day : expiryReminderDays) KN_TRY(require(inRange(day, 1, 30)));
  if (announcement) KN_TRY(announcement->Validate());
  return okStatus();
}

Status Links::Validate() const {
  KN_TRY(require(validURL(website)));
  KN_TRY(require(validURL(renew)));
  return require(validURL(help));
}

Status NodeOperation::Validate() const {
  KN_TRY(require(lengthIn(nodeId, 1, 256)));
  // The range is symmetric, so a negative order is valid.
  if (order) KN_TRY(require(inRange(*order, -kMaxSafeInteger, kMaxSafeInteger)));
  if (group) KN_TRY(require(lengthIn(*group, 1, 256)));
  return okStatus();
}

Status Resource::Validate() const {
  KN_TRY(require(lengthIn(id, 1, 256)));
  KN_TRY(require(inRange(version, 1, kMaxSafeInteger)));
  KN_TRY(require(validURL(url)));
  KN_TRY(require(matchesDigest(sha256)));
  // The upper limit is 32 MiB, and a size of zero is refused.
  KN_TRY(require(inRange(bytes, 1, 33554432)));
  return require(validUTC(expiresAt));
}

Status PolicyRouting::Validate() const {
  // Each template id has a single accepted value, so a policy that names another template is
  // refused until this code knows it.
  KN_TRY(require(templateId == "cn-direct-default-proxy-v1"));
  KN_TRY(require(dnsTemplateId == "real-dns-split-v1"));
  if (resource) KN_TRY(resource->Validate());
  return okStatus();
}

Status Maintenance::Validate() const {
  KN_TRY(require(lengthIn(reason, 1, 500)));
  KN_TRY(require(validUTC(startsAt)));
  KN_TRY(require(validUTC(endsAt)));
  KN_TRY(require(!platforms.empty()));
  for (const auto& p : platforms) KN_TRY(require(oneOf(p, {"win32", "darwin", "linux"})));
  return okStatus();
}

Status PolicyUpdate::Validate() const {
  KN_TRY(require(inRange(checkIntervalSec, 3600, 86400)));
  if (noticeText) KN_TRY(require(stringLength(*noticeText) <= 1000));
  return okStatus();
}

Status Policy::Validate() const {
  KN_TRY(require(schemaVersion == 2));
  KN_TRY(require(inRange(policyVersion, 1, kMaxSafeInteger)));
  KN_TRY(require(lengthIn(productId, 1, 256)));
  KN_TRY(require(oneOf(environment, {"test", "production"})));
  KN_TRY(require(oneOf(channel, {"test", "stable"})));
  KN_TRY(require(validUTC(issuedAt)));
  KN_TRY(require(validUTC(notBefore)));
  KN_TRY(require(validUTC(expiresAt)));
  KN_TRY(require(requiredCapabilities.size() <= 10));
  // The list sizes are checked before the loops, so an oversized list is refused without visiting
  // its entries.
  KN_TRY(require(nodeOperations.size() <= 5000));
  for (const auto& c : requiredCapabilities) KN_TRY(require(oneOf(c, {"tun", "policy-schema-2"})));
  for (const auto& op : nodeOperations) KN_TRY(op.Validate());
  KN_TRY(endpoints.Validate());
  KN_TRY(refresh.Validate());
  KN_TRY(ui.Validate());
  KN_TRY(links.Validate());
  KN_TRY(routing.Validate());
  KN_TRY(update.Validate());
  // A null maintenance is valid and skips the window's rules.
  if (maintenance) KN_TRY(maintenance->Validate());
  return okStatus();
}

}  // namespace kestrove::desktop
