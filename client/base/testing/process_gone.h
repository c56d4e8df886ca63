// Waiting in a test for a process that is not the test's own child (a grandchild, or a core that
// another program started) to end: through a pidfd, up to a bound that only a failure reaches.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include "client/base/child_exec.h"

namespace kestrove::testing {

// True once `pid` has gone (also when it had gone before the call); false after 10 s.
inline bool waitGone(pid_t pid) {
  const int fd = pidfdOpen(pid);
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const int n = ::poll(&p, 1, 10'000);
  ::close(fd);
  return n == 1;
}

}  // namespace kestrove::testing
