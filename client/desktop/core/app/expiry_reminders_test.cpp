/*
 * Pins down which reminder level is chosen for the time left before an account expires, and that a
 * level is recorded and shown once for the same expiry. `Check` takes the current time as an
 * argument, so the tests place it relative to the expiry instead of waiting. It calls the save
 * callback before the notify callback, and the tests compare `saved` with `notified` to see how
 * far a call got. Earlier records come back through `Restore`, built in memory or, in the last
 * test, loaded from a file.
 */
#include "client/desktop/core/app/expiry_reminders.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/base/sha256.h"
#include "client/base/testing/error_codes.h"
#include "client/base/testing/scratch_dir.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/common/validation.h"
#include "client/desktop/core/model/testing/sample_records.h"
#include "client/desktop/core/panel/snapshot.h"

namespace kestrove::desktop {
namespace {

// Times here are in milliseconds: 24 * 60 * 60 * 1000.
constexpr std::int64_t kDay = 86400000;
const std::vector<std::int64_t> kDefaultDays = {7, 3};

// Records every save and notification; either can be made to fail.
class RemindersTest : public ::testing::Test {
 protected:
  RemindersTest()
      : reminders("tenant-1",
                  [this](const ReminderState& state) -> Status {
                    // A failed save leaves no entry, so `saved` counts successful writes, while
                    // `notified` below also counts attempts that fail.
                    if (saveFails) return NewAppError(ErrorCode::STORAGE_FAILED);
                    saved.push_back(state);
                    return okStatus();
                  },
                  [this](std::int64_t left) -> Status {
                    notified.push_back(left);
                    if (notifyFails) return NewAppError(ErrorCode::CONTROL_UNAVAILABLE);
                    return okStatus();
                  }) {}

  // Turns time left into the `now` that `Check` expects: `check(kDay)` asks one day before the
  // expiry, `check(-kDay)` one day after it.
  Status check(std::int64_t leftMs, const std::vector<std::int64_t>& days = kDefaultDays) {
    return reminders.Check(account, days, expiry - leftMs);
  }

  Account account = testing::sampleAccount();
  // Initialised from `account`, so it must stay declared after it. Tests that change a copy of the
  // account can still use this value.
  const std::int64_t expiry = expiryMillis(*account.expiresAt);
  bool saveFails = false;
  bool notifyFails = false;
  std::vector<ReminderState> saved;
  std::vector<std::int64_t> notified;
  // Declared last because its callbacks use the members above through `this`; they are built
  // before it and destroyed after it.
  ExpiryReminders reminders;
};

// Walks one account through six checks with falling time left. Three of them reach a new level, so
// three saves and three notifications are expected.
TEST_F(RemindersTest, EachLevelOncePerExpiry) {
  ASSERT_TRUE(check(6 * kDay + kDay / 2).ok());  // 6.5 days: level 7
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved.back().events,
            (std::vector<ReminderEvent>{
                {reminderKey("tenant-1", account.accountId, expiry), 7, expiry}}));
  EXPECT_EQ(notified, (std::vector<std::int64_t>{6 * kDay + kDay / 2}));

  ASSERT_TRUE(check(4 * kDay).ok());  // still level 7: nothing
  ASSERT_TRUE(check(2 * kDay + kDay / 2).ok());  // level 3 replaces level 7
  ASSERT_EQ(saved.size(), 2u);
  // The record for this key is replaced, not added to: both levels share one key because the
  // expiry is the same.
  ASSERT_EQ(saved.back().events.size(), 1u);
  EXPECT_EQ(saved.back().events[0].thresholdDays, 3);
  ASSERT_TRUE(check(kDay).ok());  // still level 3

  ASSERT_TRUE(check(0).ok());  // expired: level 0, once
  ASSERT_TRUE(check(-kDay).ok());
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved.back().events[0].thresholdDays, 0);
  EXPECT_EQ(notified, (std::vector<std::int64_t>{6 * kDay + kDay / 2, 2 * kDay + kDay / 2, 0}));
  EXPECT_EQ(reminders.State(), saved.back());
}

// The level is the smallest valid day count that still covers the time left. With {7, 3}, exactly
// 3 days gives 3, and one millisecond more gives 7. Level 0 at expiry does not depend on the
// configured days.
TEST_F(RemindersTest, LevelBoundaries) {
  struct Case {
    const char* name;
    std::int64_t left;
    std::vector<std::int64_t> days;
    // Empty when no reminder is due and so nothing may be saved.
    std::optional<std::int64_t> level;
  };
  const Case cases[] = {
      {"exactly three days", 3 * kDay, {7, 3}, 3},
      {"a millisecond more than three days", 3 * kDay + 1, {7, 3}, 7},
      {"more than seven days", 7 * kDay + 1, {7, 3}, std::nullopt},
      {"days out of range never remind early", kDay / 2, {0, 31, -1}, std::nullopt},
      {"days out of range still remind at expiry", 0, {0, 31, -1}, 0},
      {"no days still remind at expiry", -1, {}, 0},
      {"unsorted days", 2 * kDay, {30, 2, 5}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new instance per case, since a level recorded by one case would silence the next. The null
    // notifier also shows that `Check` succeeds with nobody to show the reminder.
    ExpiryReminders fresh("tenant-1",
                          [&](const ReminderState& s) {
                            saved.push_back(s);
                            return okStatus();
                          },
                          nullptr);
    saved.clear();
    ASSERT_TRUE(fresh.Check(account, c.days, expiry - c.left).ok());
    if (!c.level) {
      EXPECT_TRUE(saved.empty());
      continue;
    }
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].events.back().thresholdDays, *c.level);
  }
}

// Each case changes one field of an account that would otherwise get level 0, as `now` is the
// expiry itself. Skipping such an account is a success, not an error.
TEST_F(RemindersTest, AccountsThatAreNeverReminded) {
  struct Case {
    const char* name;
    void (*change)(Account&);
  };
  const Case cases[] = {
      {"no expiry", [](Account& a) { a.expiresAt.reset(); }},
      {"unknown expiry", [](Account& a) { a.expiryKind = "unknown"; }},
      {"unlimited", [](Account& a) { a.expiryKind = "unlimited"; }},
      {"no plan", [](Account& a) { a.hasPlan = "no"; }},
      {"plan unknown", [](Account& a) { a.hasPlan = "unknown"; }},
      {"banned", [](Account& a) { a.banned = "yes"; }},
      {"session not valid", [](Account& a) { a.sessionStatus = "unknown"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Account changed = account;
    c.change(changed);
    EXPECT_TRUE(reminders.Check(changed, kDefaultDays, expiry).ok());
  }
  EXPECT_TRUE(saved.empty());
  EXPECT_TRUE(notified.empty());
}

TEST_F(RemindersTest, CurrentIsAskedBeforeDecidingAndBeforeNotifying) {
  int calls = 0;
  // The first call makes `calls` 1, and 1 > 1 is false, so the check stops before it records
  // anything. That leaves the level open for the second half of the test.
  EXPECT_TRUE(reminders.Check(account, kDefaultDays, expiry, [&] { return ++calls > 1; }).ok());
  EXPECT_TRUE(saved.empty());  // not current at the start: nothing at all

  calls = 0;
  // Now the first answer is true and the second false, which puts the change of session between
  // the save and the notification.
  EXPECT_TRUE(reminders.Check(account, kDefaultDays, expiry, [&] { return ++calls == 1; }).ok());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(saved.size(), 1u);  // recorded, but the session changed before it could be shown
  EXPECT_TRUE(notified.empty());
}

// The key is a SHA-256 digest in 64 hex digits. Changing the tenant, the account or the expiry by
// a single millisecond must give another key, or one reminder would suppress another.
TEST_F(RemindersTest, KeysSeparateTenantsAccountsAndExpiries) {
  const std::string key = reminderKey("tenant-1", "42", expiry);
  EXPECT_EQ(key.size(), 64u);
  EXPECT_TRUE(matchesDigest(key));
  EXPECT_NE(key, reminderKey("tenant-2", "42", expiry));
  EXPECT_NE(key, reminderKey("tenant-1", "43", expiry));
  EXPECT_NE(key, reminderKey("tenant-1", "42", expiry + 1));
  // The text hashed is the script's JSON.stringify of [tenant, accountId, expiry].
  EXPECT_EQ(reminderKey("t\"\n", "\xe4\xb8\xad", 5),
            sha256Hex("[\"t\\\"\\n\",\"\xe4\xb8\xad\",5]").value());
}

TEST_F(RemindersTest, FailuresAndRetries) {
  saveFails = true;
  EXPECT_EQ(failureCode(check(kDay)), ErrorCode::STORAGE_FAILED);
  EXPECT_TRUE(notified.empty());
  // The state must not advance on a failed save, otherwise the retry below would find the level
  // already taken.
  EXPECT_TRUE(reminders.State().events.empty());

  saveFails = false;  // the next tick tries again
  notifyFails = true;
  EXPECT_EQ(failureCode(check(kDay)), ErrorCode::CONTROL_UNAVAILABLE);
  EXPECT_EQ(notified.size(), 1u);
  EXPECT_TRUE(check(kDay).ok());  // recorded before it was shown: counts as delivered
  EXPECT_EQ(notified.size(), 1u);

  // Without a save callback the reminder cannot be recorded, so `Check` must fail before it
  // reaches the notifier.
  ExpiryReminders unsaved("tenant-1", nullptr, [&](std::int64_t) {
    ADD_FAILURE() << "shown without being recorded";
    return okStatus();
  });
  EXPECT_EQ(failureCode(unsaved.Check(account, kDefaultDays, expiry)), ErrorCode::STORAGE_FAILED);
}

// Covers both limits on the stored list: age, counted from the event's expiry to `now`, and
// number.
TEST_F(RemindersTest, PrunesOldExpiriesAndKeepsTheNewest256) {
  ReminderState stored;
  const std::int64_t now = expiry - kDay;
  stored.events.push_back({std::string(64, 'a'), 0, now - 30 * kDay - 1});  // older than 30 days
  stored.events.push_back({std::string(64, 'b'), 0, now - 30 * kDay + 1});  // kept
  ASSERT_TRUE(reminders.Restore(stored).ok());
  ASSERT_TRUE(reminders.Check(account, kDefaultDays, now).ok());
  ASSERT_EQ(saved.size(), 1u);
  // The kept record plus the new one for the account; the record one millisecond past 30 days is
  // gone.
  ASSERT_EQ(saved[0].events.size(), 2u);
  EXPECT_EQ(saved[0].events[0].key, std::string(64, 'b'));

  stored.events.clear();
  for (int i = 0; i < 256; ++i) {
    char hex[65];
    // Pads the number to 64 lower-case hex digits, giving 256 distinct keys of valid form; the
    // 65th byte holds the terminator.
    std::snprintf(hex, sizeof hex, "%064x", i);
    stored.events.push_back({hex, 7, now});
  }
  // Replaces the state rather than merging into it. The level recorded above is forgotten, so the
  // next check saves again.
  ASSERT_TRUE(reminders.Restore(stored).ok());
  ASSERT_TRUE(reminders.Check(account, kDefaultDays, now).ok());
  const std::vector<ReminderEvent>& events = saved.back().events;
  // 256 restored events and one new one make 257, so one has to go, and it is taken from the
  // front.
  ASSERT_EQ(events.size(), 256u);
  EXPECT_EQ(events.front().key, stored.events[1].key);  // the oldest went
  EXPECT_EQ(events.back().thresholdDays, 3);
}

TEST_F(RemindersTest, RestoreRefusesBrokenStates) {
  ReminderState good;
  good.events.push_back({std::string(64, 'c'), 3, 1});
  ASSERT_TRUE(reminders.Restore(good).ok());
  struct Case {
    const char* name;
    void (*change)(ReminderState&);
  };
  // Each change breaks one rule of a valid state: 257 is one over the limit of 256 events, 31 and
  // -1 lie just outside thresholds 0 to 30, and 9007199254740992 is 2^53 itself.
  const Case cases[] = {
      {"schema 2", [](ReminderState& s) { s.schemaVersion = 2; }},
      {"257 events",
       [](ReminderState& s) { s.events.assign(257, {std::string(64, 'd'), 1, 1}); }},
      {"upper-case key", [](ReminderState& s) { s.events[0].key = std::string(64, 'C'); }},
      {"short key", [](ReminderState& s) { s.events[0].key = std::string(63, 'c'); }},
      {"threshold 31", [](ReminderState& s) { s.events[0].thresholdDays = 31; }},
      {"threshold -1", [](ReminderState& s) { s.events[0].thresholdDays = -1; }},
      {"expiry beyond 2^53", [](ReminderState& s) { s.events[0].expiresAt = 9007199254740992; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReminderState broken = good;
    c.change(broken);
    EXPECT_EQ(failureCode(reminders.Restore(broken)), ErrorCode::INVALID_INPUT);
    // A refused state must leave the one restored before it untouched, not half replaced.
    EXPECT_EQ(reminders.State(), good);
  }
}

TEST(RemindersFileTest, KeptAcrossRestarts) {
  ScratchDir dir;
  const std::string path = dir.path() + "/" + kRemindersFileName;
  const Account account = testing::sampleAccount();
  const std::int64_t now = expiryMillis(*account.expiresAt) - kDay;
  int shown = 0;
  {
    // This store and reminder object end with the block, so the second pair can only know what
    // reached the file.
    auto store = std::make_shared<JSONStore<ReminderState>>(path, kRemindersMaxBytes);
    ExpiryReminders first("tenant-1", saveInto(store), [&](std::int64_t) {
      ++shown;
      return okStatus();
    });
    ASSERT_TRUE(first.Check(account, kDefaultDays, now).ok());
  }
  auto bytes = readBounded(path, kRemindersMaxBytes);
  ASSERT_TRUE(bytes.ok());
  // `rfind` with position 0 tests for a prefix. It fixes the field order and the schema version at
  // the head of the file.
  EXPECT_EQ(bytes->rfind("{\"schemaVersion\":1,\"events\":[{\"key\":\"", 0), 0u) << *bytes;

  // A restarted client restores the file and does not remind again.
  auto store = std::make_shared<JSONStore<ReminderState>>(path, kRemindersMaxBytes);
  auto loaded = store->Load();
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  ExpiryReminders second("tenant-1", saveInto(store), [&](std::int64_t) {
    ++shown;
    return okStatus();
  });
  ASSERT_TRUE(second.Restore(**loaded).ok());
  // One second later the level is still 3, so only the restored record can keep `shown` at 1.
  ASSERT_TRUE(second.Check(account, kDefaultDays, now + 1000).ok());
  EXPECT_EQ(shown, 1);
}

}  // namespace
}  // namespace kestrove::desktop
