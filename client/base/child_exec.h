// What every launcher of a child program needs between fork and exec, shared by the core
// launcher and the helper's runs: the vectors execve takes, prepared before fork (nothing may be
// allocated in the child), and the signal state a program expects to start with.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kestrove {

// The null-terminated vector execve takes: `first` (when given), then `items`. The pointers stay
// valid while the strings do.
std::vector<char*> execVector(const std::string* first, const std::vector<std::string>& items);

// In the child, right before execve: every signal back to its default action (an ignored signal
// would otherwise stay ignored across exec; SIGPIPE, for one, is ignored by both programs), then
// nothing blocked. Only async-signal-safe calls.
void resetSignalsForExec();

// pidfd_open(2) and pidfd_send_signal(2), through syscall(): this C library's header declares
// them without C linkage. Both return -1 with errno set on failure.
int pidfdOpen(pid_t pid);
int pidfdSendSignal(int pidFd, int sig);

}  // namespace kestrove
