// Gives the heap's free pages back to the system now and then. The client's work comes in bursts
// (a login, a sync, a connection attempt) that allocate and free megabytes, and glibc keeps the
// freed pages mapped wherever a block still in use sits above them: about 2 MB after a login,
// which the idle client never uses again.
#pragma once

#include <functional>
#include <memory>

#include "client/base/clock.h"

namespace kestrove::desktop::gtk {

// How often the program gives its free heap pages back.
inline constexpr Duration kHeapTrimInterval = std::chrono::seconds(30);

class HeapTrimmer {
 public:
  // Calls `trim` (by default glibc's malloc_trim(0)) every `interval` on `clock`'s timers, from
  // `interval` after construction until destruction. `clock` must outlive its timers.
  explicit HeapTrimmer(Clock& clock, Duration interval = kHeapTrimInterval,
                       std::function<void()> trim = nullptr);
  ~HeapTrimmer();
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

 private:
  struct State;
  static void arm(Clock& clock, const std::shared_ptr<State>& state);

  Clock& clock_;
  std::shared_ptr<State> state_;
};

}  // namespace kestrove::desktop::gtk
