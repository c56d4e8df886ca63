#include "client/base/task_group.h"

#include <chrono>
#include <system_error>

namespace kestrove {

TaskGroup::TaskGroup(const Context& parent, Duration keepIdle)
    : source_(parent), keepIdle_(keepIdle) {}

TaskGroup::~TaskGroup() { stop(); }

bool TaskGroup::spawn(std::function<void(const Context&)> task) {
  MutexLock lock(mu_);
  if (stopping_) return false;
  joinEndedLocked();
  if (idle_ > 0) {
    for (Worker& worker : workers_) {
      if (!worker.idle) continue;
      worker.idle = false;
      --idle_;
      worker.next = std::move(task);
      ++running_;
      const std::shared_ptr<CondVar> handed = worker.handed;
      lock.unlock();
      handed->notifyAll();
      return true;
    }
  }
  Worker& worker = workers_.emplace_back();
  try {
    worker.thread = std::thread([this, self = &worker, task = std::move(task)]() mutable {
      work(self, std::move(task));
    });
  } catch (const std::system_error&) {
    // The system gave no thread (a process limit, no memory): the task is refused like one
    // after stopping, and the caller answers for it.
    workers_.pop_back();
    return false;
  }
  ++running_;
  return true;
}

void TaskGroup::work(Worker* self, std::function<void(const Context&)> task) {
  const Context ctx = source_.context();
  for (;;) {
    // The last guard of a thread of the program's own: an exception that left the task would
    // end the whole program. Tasks turn their own failures into results; what still escapes
    // ends only the task.
    try {
      task(ctx);
    } catch (...) {
    }
    // What the task held goes with the task, not with the thread that waits for the next one.
    task = nullptr;
    MutexLock lock(mu_);
    --running_;
    quiet_.notifyAll();
    if (stopping_ || keepIdle_ <= Duration::zero() || idle_ >= kMaxIdleThreads) {
      self->ended = true;
      return;
    }
    self->idle = true;
    ++idle_;
    const auto until = std::chrono::steady_clock::now() + keepIdle_;
    while (!self->next && !stopping_) {
      if (!self->handed->waitUntil(lock, until)) break;
    }
    if (!self->next) {
      // Nothing came in time, or the group stops: this thread ends. (A spawn that takes an idle
      // thread always hands it a task, so this one is still counted idle.)
      self->idle = false;
      --idle_;
      self->ended = true;
      quiet_.notifyAll();
      return;
    }
    task = std::move(self->next);
    self->next = nullptr;
  }
}

void TaskGroup::joinEndedLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->ended) {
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
      // Every thread ends now; only those that have are moved out, as the others still use
      // their entry.
      for (Worker& worker : workers_) worker.handed->notifyAll();
      for (auto it = workers_.begin(); it != workers_.end();) {
        auto next = std::next(it);
        if (it->ended) batch.splice(batch.end(), workers_, it);
        it = next;
      }
      if (batch.empty()) {
        quiet_.wait(lock);
        continue;
      }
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

void TaskGroup::wait() {
  MutexLock lock(mu_);
  while (running_ > 0) quiet_.wait(lock);
  joinEndedLocked();
}

}  // namespace kestrove
