// Cancellation. A `Context` is a cheap, copyable handle to a node of a cancellation tree: it ends
// when it is cancelled, when its deadline passes, or when its parent ends, and it says which.
// Blocking calls take a `Context`; background work that must outlive its caller (heartbeats,
// cleanups) takes a `detached()` one.
//
// A context is ended through the `CancelSource` that created it, never through the handle, so a
// callee cannot cancel its caller's work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "client/base/clock.h"
#include "client/base/result.h"

namespace kestrove {

enum class EndReason : std::uint8_t { Cancelled, DeadlineExceeded };

namespace detail {
struct ContextState;
}

// Removes a done-callback when destroyed (or on `reset`), unless it already ran.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(std::weak_ptr<detail::ContextState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  DoneRegistration(DoneRegistration&& other) noexcept;
  DoneRegistration& operator=(DoneRegistration&& other) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration() { reset(); }
  void reset();

 private:
  std::weak_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // The root that never ends.
  static Context background();
  Context();  // same as background()

  bool done() const;
  // Why it ended; nothing while it runs.
  std::optional<EndReason> reason() const;
  // "CANCELLED" once the context has ended (for either reason), success while it runs.
  Status check() const;
  // The deadline in force (its own or an ancestor's on the same clock), on the clock that set it.
  // A context given a deadline on another clock than its parent's reports its own.
  std::optional<MonoTime> deadline() const;

  // Blocks until the context ends. On `background()` that is forever.
  void wait() const;
  // Blocks until the context ends or `timeout` of real time passes; true when it ended. Meant for
  // waiting on other threads in tests; product code waits on contexts and clocks instead.
  bool waitForReal(std::chrono::milliseconds timeout) const;
  // Blocks until the context ends or the steady clock reaches `until`; true when it ended. The
  // system clock's sleeps wait here; anything else waits through a `Clock`.
  bool waitUntilSteady(MonoTime until) const;

  // A descriptor that becomes readable once the context has ended, for poll(). It belongs to the
  // context: keep a handle alive while polling and never close it. -1 if none could be made.
  int fd() const;

  // Runs `callback` once when the context ends, on the thread that ends it (at once, on this
  // thread, if it has already ended). Callbacks must be short and must not block.
  [[nodiscard]] DoneRegistration onDone(std::function<void()> callback) const;

  // A new root that this context's cancellation and deadline do not reach.
  Context detached() const;

 private:
  friend class CancelSource;
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Creates a child context and ends it. Destroying the source cancels its context, so a child
// never outlives the scope that made it unless the source is moved along with the work.
class CancelSource {
 public:
  explicit CancelSource(const Context& parent = Context::background());
  // With a deadline `timeout` from now on `clock`; the earlier of it and the parent's applies.
  CancelSource(const Context& parent, Clock& clock, Duration timeout);
  static CancelSource withDeadline(const Context& parent, Clock& clock, MonoTime deadline);

  CancelSource(CancelSource&&) noexcept = default;
  CancelSource& operator=(CancelSource&& other) noexcept;
  CancelSource(const CancelSource&) = delete;
  CancelSource& operator=(const CancelSource&) = delete;
  ~CancelSource();

  const Context& context() const { return context_; }
  void cancel();

 private:
  CancelSource(const Context& parent, Clock* clock, std::optional<MonoTime> deadline);
  Context context_;
};

// Waits `d` on `clock`. Success when the time passed, "CANCELLED" when `ctx` ended first.
Status sleepFor(const Context& ctx, Clock& clock, Duration d);

}  // namespace kestrove
