// Background threads owned by one object and joined on stop. Each task gets the group's context,
// which `stop` cancels before joining, so a task that waits on its context ends promptly.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "client/base/context.h"
#include "client/base/mutex.h"
#include "client/base/result.h"

namespace kestrove {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context::background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on a thread of its own. Refused (false, nothing started) once stopping has
  // begun, or when the system gives no thread. Threads of tasks that have finished are joined
  // here, so a long-lived group does not accumulate them. An exception that leaves `task` ends
  // the task alone, never the program.
  bool spawn(std::function<void(const Context&)> task);

  // Cancels the group's context and joins every task. Idempotent. Must not be called from one of
  // the group's own tasks.
  void stop();
  // Joins every task without cancelling (no new task may be spawned meanwhile by the caller).
  void wait();

  const Context& context() const { return source_.context(); }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void joinFinishedLocked() KN_REQUIRES(mu_);
  void joinAll();

  CancelSource source_;
  Mutex mu_;
  bool stopping_ KN_GUARDED_BY(mu_) = false;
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
