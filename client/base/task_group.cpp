#include "client/base/task_group.h"

#include <system_error>

namespace kestrove {

TaskGroup::TaskGroup(const Context& parent) : source_(parent) {}

TaskGroup::~TaskGroup() { stop(); }

bool TaskGroup::spawn(std::function<void(const Context&)> task) {
  MutexLock lock(mu_);
  if (stopping_) return false;
  joinFinishedLocked();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  Context ctx = source_.context();
  std::thread thread;
  try {
    thread = std::thread([task = std::move(task), ctx, finished] {
      // The last guard of a thread of the program's own: an exception that left the task would
      // end the whole program. Tasks turn their own failures into results; what still escapes
      // ends only the task.
      try {
        task(ctx);
      } catch (...) {
      }
      finished->store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    // The system gave no thread (a process limit, no memory): the task is refused like one
    // after stopping, and the caller answers for it.
    return false;
  }
  workers_.push_back(Worker{std::move(thread), finished});
  return true;
}

void TaskGroup::joinFinishedLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished->load(std::memory_order_acquire)) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::joinAll() {
  for (;;) {
    std::list<Worker> batch;
    {
      MutexLock lock(mu_);
      if (workers_.empty()) return;
      batch.swap(workers_);
    }
    for (auto& worker : batch) worker.thread.join();
  }
}

void TaskGroup::stop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  source_.cancel();
  joinAll();
}

void TaskGroup::wait() { joinAll(); }

}  // namespace kestrove
