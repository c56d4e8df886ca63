#include "client/base/child_exec.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrove {

std::vector<char*> execVector(const std::string* first, const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 2);
  if (first != nullptr) out.push_back(const_cast<char*>(first->c_str()));
  for (const std::string& item : items) out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

void resetSignalsForExec() {
  // Dispositions first: once the mask is emptied, a pending signal must find the default action,
  // never a handler of the parent's that the child has no business running.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_DFL) continue;
    struct sigaction fresh {};
    fresh.sa_handler = SIG_DFL;
    ::sigemptyset(&fresh.sa_mask);
    ::sigaction(sig, &fresh, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

int pidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}

int pidfdSendSignal(int pidFd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidFd, sig, nullptr, 0U));
}

}  // namespace kestrove
