/*
 * Decides whether a plan's expiry has reached a reminder level not yet given. Check turns the time
 * left into a level, looks for the expiry's key among the events held under the lock, and builds a
 * new event list on the side. That list goes to the save callback, then replaces the state in
 * memory, and the notification comes last. Restore has to run before the first Check, or levels
 * given in an earlier run count as new.
 */
#include "client/desktop/core/app/expiry_reminders.h"

#include <optional>
#include <utility>

#include "client/base/js_text.h"
#include "client/base/sha256.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/common/validation.h"
#include "client/desktop/core/panel/snapshot.h"

namespace kestrove::desktop {
namespace {

constexpr std::int64_t kDayMs = 86400000;

// The level reached with `leftMs` to go: 0 once expired, else the smallest reminder day that
// covers what is left; nothing when no day does.
std::optional<std::int64_t> reminderLevel(std::span<const std::int64_t> days, std::int64_t leftMs) {
  // Expiry at this very millisecond counts as expired, whatever days are configured, even none.
  if (leftMs <= 0) return 0;
  std::optional<std::int64_t> level;
  for (std::int64_t day : days) {
    // With days 7, 3 and 1 and 2.5 days left (216000000 ms), 1 covers only 86400000 ms and is
    // skipped, so 3 wins. The range test comes first, which keeps the multiplication from
    // overflowing.
    if (day < 1 || day > kMaxReminderDays || day * kDayMs < leftMs) continue;
    if (!level || day < *level) level = day;
  }
  return level;
}

}  // namespace

Status ReminderEvent::Validate() const {
  if (!matchesDigest(key) || thresholdDays < 0 || thresholdDays > kMaxReminderDays ||
      expiresAt < -kMaxSafeInteger || expiresAt > kMaxSafeInteger) {
    return NewAppError(ErrorCode::INVALID_INPUT);
  }
  return okStatus();
}

Status ReminderState::Validate() const {
  if (schemaVersion != kReminderSchemaVersion || events.size() > kMaxReminderEvents) {
    return NewAppError(ErrorCode::INVALID_INPUT);
  }
  for (const ReminderEvent& event : events) KN_TRY(event.Validate());
  return okStatus();
}

// Quoting both names as JSON strings keeps them apart even when they contain commas. A change to
// this text changes the keys, and reminders already recorded would be given again. The result is
// empty when hashing fails.
std::string reminderKey(std::string_view tenant, std::string_view accountId, std::int64_t expiry) {
  std::string text = "[";
  appendJSString(text, tenant);
  text += ',';
  appendJSString(text, accountId);
  text += ',';
  text += std::to_string(expiry);
  text += ']';
  Result<std::string> digest = sha256Hex(text);
  return digest.ok() ? std::move(digest).value() : std::string();
}

ExpiryReminders::ExpiryReminders(std::string tenant, SaveFunc save, NotifyFunc notify)
    : tenant_(std::move(tenant)), save_(std::move(save)), notify_(std::move(notify)) {}

Status ExpiryReminders::Restore(const ReminderState& state) {
  KN_TRY(state.Validate());
  MutexLock lock(mu_);
  state_ = state;
  return okStatus();
}

ReminderState ExpiryReminders::State() const {
  MutexLock lock(mu_);
  return state_;
}

Status ExpiryReminders::Check(const Account& account, std::span<const std::int64_t> days,
                              std::int64_t nowMs, const CurrentFunc& current) {
  // Held across save and notification so that two checks at once cannot both find the same level
  // new.
  MutexLock lock(mu_);
  const auto isCurrent = [&] { return !current || current(); };
  if (!isCurrent() || account.sessionStatus != "valid" || account.hasPlan != "yes" ||
      account.expiryKind != "finite" || !account.expiresAt || account.banned == "yes") {
    return okStatus();
  }
  const std::int64_t expiry = expiryMillis(*account.expiresAt);
  // An expiry the record could not hold (an unreadable date) is never recorded: its event would
  // be refused by every save and the reminder retried forever.
  if (expiry < -kMaxSafeInteger || expiry > kMaxSafeInteger) return okStatus();
  const std::int64_t left = expiry - nowMs;
  const std::optional<std::int64_t> level = reminderLevel(days, left);
  if (!level) return okStatus();

  const std::string key = reminderKey(tenant_, account.accountId, expiry);
  ReminderState next;
  next.events.reserve(state_.events.size() + 1);
  for (const ReminderEvent& event : state_.events) {
    if (event.key == key) {
      // Lower is more urgent: after level 3, a due 7 or 3 ends here, while 1 replaces the event.
      if (*level >= event.thresholdDays) return okStatus();  // this level or a more urgent one
      continue;                                               // replaced below
    }
    if (event.expiresAt > nowMs - kReminderRetentionMs) next.events.push_back(event);
  }
  next.events.push_back({key, *level, expiry});
  if (next.events.size() > kMaxReminderEvents) {
    // The new event is at the back and so survives; with 257 events the first is erased.
    next.events.erase(next.events.begin(),
                      next.events.end() - static_cast<std::ptrdiff_t>(kMaxReminderEvents));
  }

  if (!save_) return NewAppError(ErrorCode::STORAGE_FAILED);
  KN_TRY(save_(next));
  state_ = std::move(next);

  // The session may have changed during the save. The reminder then stays recorded but unshown,
  // and the call still succeeds.
  if (isCurrent() && notify_) return notify_(left);
  return okStatus();
}

ExpiryReminders::SaveFunc saveInto(std::shared_ptr<ValueStore<ReminderState>> store) {
  // The callback shares ownership of the store, which therefore lives at least as long as the
  // callback.
  return [store = std::move(store)](const ReminderState& state) {
    return store->Save(state, Guard());
  };
}

}  // namespace kestrove::desktop
