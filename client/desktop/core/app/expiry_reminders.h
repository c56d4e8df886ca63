// When the user is reminded that the plan is about to expire or has expired. Each reminder level
// is given once per expiry date, across restarts: a newly reached level is recorded in
// "reminders.json" first and only then shown, so a failed save shows nothing and is retried on
// the next check, and a crash after the save never shows the same reminder twice.
//
//   ExpiryReminders reminders(build.tenantId, saveInto(store), showNotification);
//   reminders.Restore(stored);                           // once, at start-up
//   reminders.Check(account, days, nowMs, isCurrent);    // every tick
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "client/base/json_codec.h"
#include "client/base/mutex.h"
#include "client/base/result.h"
#include "client/desktop/core/model/records.h"
#include "client/desktop/core/storage/storage.h"

namespace kestrove::desktop {

inline constexpr char kRemindersFileName[] = "reminders.json";
inline constexpr std::int64_t kRemindersMaxBytes = 65536;
inline constexpr std::int64_t kReminderSchemaVersion = 1;
inline constexpr std::size_t kMaxReminderEvents = 256;
inline constexpr std::int64_t kMaxReminderDays = 30;
// Events of an expiry further back than this are dropped at the next recorded reminder.
inline constexpr std::int64_t kReminderRetentionMs = 30LL * 86400000;

// One reminder already given.
struct ReminderEvent {
  std::string key;                 // lower-case hex SHA-256 naming tenant, account and expiry
  std::int64_t thresholdDays = 0;  // 0 to 30; 0: the plan has expired
  std::int64_t expiresAt = 0;      // Unix ms, within plus or minus 2^53 - 1

  Status Validate() const;
  friend bool operator==(const ReminderEvent&, const ReminderEvent&) = default;
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("key", &ReminderEvent::key),
        jsonField("thresholdDays", &ReminderEvent::thresholdDays),
        jsonField("expiresAt", &ReminderEvent::expiresAt),
    };
  }
};

// The content of "reminders.json".
struct ReminderState {
  std::int64_t schemaVersion = kReminderSchemaVersion;
  std::vector<ReminderEvent> events;  // oldest first, at most 256

  Status Validate() const;
  friend bool operator==(const ReminderState&, const ReminderState&) = default;
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("schemaVersion", &ReminderState::schemaVersion),
        jsonField("events", &ReminderState::events),
    };
  }
};

// The key of one account's expiry: the lower-case hex SHA-256 of the JSON array
// [tenant, accountId, expiry] as a browser script's JSON.stringify writes it.
std::string reminderKey(std::string_view tenant, std::string_view accountId, std::int64_t expiry);

class ExpiryReminders {
 public:
  using SaveFunc = std::function<Status(const ReminderState&)>;
  // Shows the reminder; `leftMs` is zero or negative once the plan has expired.
  using NotifyFunc = std::function<Status(std::int64_t leftMs)>;
  // Whether the call still belongs to the current session; empty means always.
  using CurrentFunc = std::function<bool()>;

  // Without `save` no reminder is ever recorded or shown ("STORAGE_FAILED").
  ExpiryReminders(std::string tenant, SaveFunc save, NotifyFunc notify);
  ExpiryReminders(const ExpiryReminders&) = delete;
  ExpiryReminders& operator=(const ExpiryReminders&) = delete;

  // Installs a copy of a stored state; "INVALID_INPUT" (and the state in force kept) when it
  // breaks a rule of the record.
  Status Restore(const ReminderState& state);

  // Records and shows the reminder that `account` is due at `nowMs` for the reminder `days`
  // (entries outside 1..30 are ignored; level 0 follows the expiry itself), unless that level or
  // a more urgent one was given already for this expiry. The save's error, or the notification's
  // once recorded. The lock is held throughout, callbacks included, so the callbacks must not call
  // back into this object.
  Status Check(const Account& account, std::span<const std::int64_t> days, std::int64_t nowMs,
               const CurrentFunc& current = {}) KN_EXCLUDES(mu_);

  ReminderState State() const KN_EXCLUDES(mu_);

 private:
  const std::string tenant_;
  const SaveFunc save_;
  const NotifyFunc notify_;
  mutable Mutex mu_;
  ReminderState state_ KN_GUARDED_BY(mu_);
};

// The save callback of start-up: `store` ("reminders.json") with no guard.
ExpiryReminders::SaveFunc saveInto(std::shared_ptr<ValueStore<ReminderState>> store);

}  // namespace kestrove::desktop
