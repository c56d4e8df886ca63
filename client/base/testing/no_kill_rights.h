// A caller that cannot kill its own children, as the desktop client cannot kill pkexec once
// pkexec has become root: `CallerWithoutKillRights` runs a function on a thread whose real and
// effective user is "nobody", so kill(2) of a root process from that thread fails with EPERM.
// The children it starts are still root's: every child is forked by the launcher's own thread,
// which keeps the credentials of the process. Needs root; the thread's credentials end with it.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "client/base/child_process.h"

namespace kestrove::testing {

inline constexpr uid_t kNobody = 65534;

class CallerWithoutKillRights {
 public:
  explicit CallerWithoutKillRights(std::function<void()> body) {
    // The launcher's forking thread must exist before the first child is started from a thread
    // without rights, or it would be made with that thread's credentials.
    LaunchSpec warmUp;
    warmUp.executable = "/bin/true";
    if (!runChild(Context::background(), std::move(warmUp)).ok()) return;
    done_ = finished_.get_future();
    thread_ = std::thread([this, body = std::move(body)] {
      // The raw system call changes this thread alone (the C library's setresuid would change
      // every thread of the process). The saved user stays root, so nothing else is given up.
      // The construction holds only if a root process then refuses this thread's signals.
      ran_ = ::syscall(SYS_setresuid, kNobody, kNobody, 0) == 0 && ::kill(1, 0) != 0 &&
             errno == EPERM;
      if (ran_) body();
      finished_.set_value();
    });
  }
  ~CallerWithoutKillRights() {
    if (thread_.joinable()) thread_.join();
  }
  CallerWithoutKillRights(const CallerWithoutKillRights&) = delete;
  CallerWithoutKillRights& operator=(const CallerWithoutKillRights&) = delete;

  // Whether the body has returned within `bound` of real time: a bound on a failure (a caller
  // stuck for good), not a measure of speed.
  bool returnedWithin(std::chrono::seconds bound) {
    return done_.valid() && done_.wait_for(bound) == std::future_status::ready;
  }
  // Whether the body ran without kill rights; read after it returned.
  bool ran() const { return ran_; }

 private:
  std::promise<void> finished_;
  std::future<void> done_;
  bool ran_ = false;
  std::thread thread_;
};

}  // namespace kestrove::testing
