#include "client/base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "client/base/mutex.h"

namespace kestrove {
namespace detail {

struct ContextState {
  explicit ContextState(bool isRoot) : neverEnds(isRoot) {}
  ~ContextState() {
    timer.cancel();
    if (eventFd >= 0) close(eventFd);
  }

  // End this context and, through the children, its whole subtree. Callbacks run with
  // `callbackMu` held from before they are taken until they have all returned, so a
  // DoneRegistration that finds its callback gone can wait for it to finish.
  void end(EndReason why) {
    std::lock_guard running(callbackMu);
    std::vector<std::weak_ptr<ContextState>> endedChildren;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> endedCallbacks;
    TimerHandle endedTimer;
    {
      MutexLock lock(mu);
      if (ended) return;
      endedTimer = timer;
      ended = true;
      reason = why;
      endedChildren.swap(children);
      endedCallbacks.swap(callbacks);
      if (eventFd >= 0) signalFd();
    }
    cv.notifyAll();
    endedTimer.cancel();
    for (auto& weak : endedChildren) {
      if (auto child = weak.lock()) child->end(why);
    }
    for (auto& [id, callback] : endedCallbacks) callback();
  }

  void signalFd() const KN_REQUIRES(mu) {
    std::uint64_t one = 1;
    // A full counter or a closed descriptor cannot happen here; the write is best effort.
    [[maybe_unused]] auto n = write(eventFd, &one, sizeof one);
  }

  const bool neverEnds;
  std::recursive_mutex callbackMu;  // taken before mu, never the other way round
  Mutex mu;
  CondVar cv;
  bool ended KN_GUARDED_BY(mu) = false;
  EndReason reason KN_GUARDED_BY(mu) = EndReason::Cancelled;
  std::optional<MonoTime> deadline KN_GUARDED_BY(mu);
  const Clock* deadlineClock KN_GUARDED_BY(mu) = nullptr;  // the clock `deadline` is measured on
  std::vector<std::weak_ptr<ContextState>> children KN_GUARDED_BY(mu);
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks KN_GUARDED_BY(mu);
  std::uint64_t nextCallbackId KN_GUARDED_BY(mu) = 1;
  int eventFd KN_GUARDED_BY(mu) = -1;
  TimerHandle timer KN_GUARDED_BY(mu);
};

}  // namespace detail

using detail::ContextState;

DoneRegistration::DoneRegistration(DoneRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void DoneRegistration::reset() {
  if (id_ == 0) return;
  if (auto state = state_.lock()) {
    bool removed = false;
    {
      MutexLock lock(state->mu);
      auto& list = state->callbacks;
      auto it = std::find_if(list.begin(), list.end(),
                             [this](const auto& entry) { return entry.first == id_; });
      if (it != list.end()) {
        list.erase(it);
        removed = true;
      }
    }
    // Already taken by end(): wait until it has run, so nothing it touches is freed under it.
    if (!removed) std::lock_guard running(state->callbackMu);
  }
  state_.reset();
  id_ = 0;
}

Context Context::background() {
  static const std::shared_ptr<ContextState> root = std::make_shared<ContextState>(true);
  return Context(root);
}

Context::Context() : Context(background()) {}

bool Context::done() const {
  MutexLock lock(state_->mu);
  return state_->ended;
}

std::optional<EndReason> Context::reason() const {
  MutexLock lock(state_->mu);
  if (!state_->ended) return std::nullopt;
  return state_->reason;
}

Status Context::check() const {
  if (done()) return ErrorCode::CANCELLED;
  return okStatus();
}

std::optional<MonoTime> Context::deadline() const {
  MutexLock lock(state_->mu);
  return state_->deadline;
}

void Context::wait() const {
  MutexLock lock(state_->mu);
  while (!state_->ended) state_->cv.wait(lock);
}

bool Context::waitForReal(std::chrono::milliseconds timeout) const {
  return waitUntilSteady(std::chrono::steady_clock::now() + timeout);
}

bool Context::waitUntilSteady(MonoTime until) const {
  MutexLock lock(state_->mu);
  while (!state_->ended) {
    if (!state_->cv.waitUntil(lock, until)) return state_->ended;
  }
  return true;
}

int Context::fd() const {
  MutexLock lock(state_->mu);
  if (state_->eventFd < 0) {
    state_->eventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->eventFd >= 0 && state_->ended) state_->signalFd();
  }
  return state_->eventFd;
}

DoneRegistration Context::onDone(std::function<void()> callback) const {
  {
    MutexLock lock(state_->mu);
    if (!state_->ended) {
      if (state_->neverEnds) return {};
      std::uint64_t id = state_->nextCallbackId++;
      state_->callbacks.emplace_back(id, std::move(callback));
      return DoneRegistration(state_, id);
    }
  }
  callback();
  return {};
}

Context Context::detached() const { return background(); }

CancelSource::CancelSource(const Context& parent) : CancelSource(parent, nullptr, std::nullopt) {}

CancelSource::CancelSource(const Context& parent, Clock& clock, Duration timeout)
    : CancelSource(parent, &clock, clock.monotonicNow() + timeout) {}

CancelSource CancelSource::withDeadline(const Context& parent, Clock& clock, MonoTime deadline) {
  return CancelSource(parent, &clock, deadline);
}

CancelSource::CancelSource(const Context& parent, Clock* clock, std::optional<MonoTime> deadline)
    : context_(std::make_shared<ContextState>(false)) {
  auto& child = context_.state_;
  auto& up = parent.state_;
  std::optional<EndReason> inherited;
  std::optional<MonoTime> upDeadline;
  const Clock* upClock = nullptr;
  {
    MutexLock lock(up->mu);
    upDeadline = up->deadline;
    upClock = up->deadlineClock;
    if (up->ended) {
      inherited = up->reason;
    } else if (!up->neverEnds) {
      // Drop entries of children that are gone, so long-lived parents do not grow without bound.
      auto& list = up->children;
      list.erase(std::remove_if(list.begin(), list.end(),
                                [](const auto& weak) { return weak.expired(); }),
                 list.end());
      list.push_back(child);
    }
  }
  // Deadlines on different clocks cannot be compared: the child then keeps a timer of its own,
  // and the parent's deadline still reaches it when the parent ends.
  const bool ownDeadline =
      !inherited && deadline && (!upDeadline || upClock != clock || *deadline < *upDeadline);
  {
    // The child is already listed with its parent, so an ending parent may reach it meanwhile.
    MutexLock lock(child->mu);
    child->deadline = ownDeadline ? deadline : upDeadline;
    child->deadlineClock = ownDeadline ? clock : upClock;
  }
  if (inherited) {
    child->end(*inherited);
    return;
  }
  if (ownDeadline) {
    std::weak_ptr<ContextState> weak = child;
    // The timer may fire at once (a deadline already past); end() takes the lock itself.
    TimerHandle handle = clock->schedule(*deadline, [weak] {
      if (auto state = weak.lock()) state->end(EndReason::DeadlineExceeded);
    });
    MutexLock lock(child->mu);
    child->timer = handle;
  }
}

CancelSource& CancelSource::operator=(CancelSource&& other) noexcept {
  if (this != &other) {
    cancel();
    context_ = std::move(other.context_);
  }
  return *this;
}

CancelSource::~CancelSource() { cancel(); }

void CancelSource::cancel() {
  // A moved-from source holds no state.
  if (context_.state_) context_.state_->end(EndReason::Cancelled);
}

bool Clock::sleepUntil(const Context& ctx, MonoTime when) {
  CancelSource timer = CancelSource::withDeadline(ctx, *this, when);
  timer.context().wait();
  return ctx.done();
}

bool SystemClock::sleepUntil(const Context& ctx, MonoTime when) {
  return ctx.waitUntilSteady(when);
}

Status sleepFor(const Context& ctx, Clock& clock, Duration d) {
  if (clock.sleepUntil(ctx, clock.monotonicNow() + d)) return ErrorCode::CANCELLED;
  return okStatus();
}

}  // namespace kestrove
