// Background threads owned by one object and joined on stop. Each task gets the group's context,
// which `stop` cancels before joining, so a task that waits on its context ends promptly.
//
// A group that runs short tasks often (the controller's, one every tick) may keep the thread of a
// finished task for a while and give it the next task, rather than creating and ending a thread
// for each: a thread's start and end cost more than such a task's own work.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/mutex.h"
#include "client/base/result.h"

namespace kestrove {

class TaskGroup {
 public:
  // How long a finished task's thread waits for another task before it ends; zero: it ends at once.
  // At most `kMaxIdleThreads` threads wait at a time.
  explicit TaskGroup(const Context& parent = Context::background(),
                     Duration keepIdle = Duration::zero());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  static constexpr int kMaxIdleThreads = 2;

  // Starts `task` on a thread of its own: a waiting idle thread of the group's, or a new one.
  // Refused (false, nothing started) once stopping has begun, or when the system gives no
  // thread. Threads that have ended are joined here, so a long-lived group does not accumulate
  // them. An exception that leaves `task` ends the task alone, never the program.
  bool spawn(std::function<void(const Context&)> task);

  // Cancels the group's context, ends the idle threads and joins every thread. Idempotent. Must
  // not be called from one of the group's own tasks.
  void stop();
  // Waits until every task has ended, without cancelling (no new task may be spawned meanwhile
  // by the caller), and joins the threads that have ended.
  void wait();

  const Context& context() const { return source_.context(); }

 private:
  struct Worker {
    std::thread thread;
    std::function<void(const Context&)> next;  // a task handed to this idle thread
    bool idle = false;
    bool ended = false;  // its thread returns without touching the group again
    // Shared, so that a task is handed over with the lock already released: the woken thread
    // then need not wait for it, and the entry may be gone by the time the notification is made.
    std::shared_ptr<CondVar> handed = std::make_shared<CondVar>();
  };
  void work(Worker* self, std::function<void(const Context&)> task);
  void joinEndedLocked() KN_REQUIRES(mu_);
  void joinAll();

  CancelSource source_;
  const Duration keepIdle_;
  Mutex mu_;
  CondVar quiet_;  // a task ended
  bool stopping_ KN_GUARDED_BY(mu_) = false;
  int running_ KN_GUARDED_BY(mu_) = 0;  // tasks started and not ended
  int idle_ KN_GUARDED_BY(mu_) = 0;
  std::list<Worker> workers_ KN_GUARDED_BY(mu_);
};

// Runs `call` for its result; anything it throws (a library's exception, memory running out)
// becomes `failure` instead, so that no exception leaves a component on a thread of its own and
// ends the program. `call` returns a `Result` or a `Status`.
template <typename Call>
auto withoutExceptions(ErrorCode failure, Call&& call) -> decltype(call()) {
  try {
    return call();
  } catch (...) {
    return Error(failure);
  }
}

}  // namespace kestrove
