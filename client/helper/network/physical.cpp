#include "client/helper/network/physical.h"

#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "client/base/child_exec.h"
#include "client/base/unique_fd.h"
#include "client/helper/network/network.h"
#include "client/helper/os/common.h"
#include "client/helper/os/identity.h"
#include "client/helper/os/paths.h"

#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif

namespace kestrove::helper {

Status bindPhysical(int fd, const Interface& physical) {
  if (physical.index > 0 && physical.index <= INT32_MAX) {
    const int index = static_cast<int>(physical.index);
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) == 0) {
      return okStatus();
    }
    if (errno != ENOPROTOOPT) return osFailure("SO_BINDTOIFINDEX", errno);
  }
  if (!validDeviceName(physical.name)) return failure(ErrorCode::INVALID_INPUT);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, physical.name.c_str(),
                   static_cast<socklen_t>(physical.name.size())) != 0) {
    return osFailure("SO_BINDTODEVICE", errno);
  }
  return okStatus();
}

Status attachCore(pid_t child) {
  if (child <= 0) return failure(ErrorCode::INVALID_INPUT);
  const pid_t group = ::getpgid(child);
  if (group < 0) return osFailure("getpgid", errno);
  if (group != child) return failure(ErrorCode::COMPONENTS_UNAVAILABLE);
  return okStatus();
}

Status terminateOrphan(const Journal& journal) {
  if (journal.corePid <= 0 || journal.corePid > INT32_MAX) return okStatus();
  const auto pid = static_cast<pid_t>(journal.corePid);
  UniqueFd handle(pidfdOpen(pid));
  if (!handle) return okStatus();  // no such process: the core is gone
  // A core that has exited but is not reaped yet (its parent, the dead helper, cannot reap it) has
  // no image left to check: it is gone as well.
  pollfd exited{handle.get(), POLLIN, 0};
  if (::poll(&exited, 1, 0) == 1) return okStatus();
  Result<std::string> birth = processBirth(pid);
  if (!birth.ok() || !sameBirth(journal.coreBirth, *birth)) return okStatus();
  char image[4096];
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(exe.c_str(), image, sizeof image);
  if (n < 0 && errno == ENOENT) {
    // Our core (its birth matched) without an image: one in the middle of its exit, which lets go
    // of its image a moment before its end is signalled (as one killed along with the dead helper
    // does), or one whose first thread has ended before the others. It is ended and given the
    // time a kill is given to finish.
    if (pidfdSendSignal(handle.get(), SIGKILL) != 0 && errno != ESRCH) {
      return osFailure("pidfd_send_signal", errno);
    }
    constexpr int kExitingWaitMs = 400;
    int ready;
    do {
      ready = ::poll(&exited, 1, kExitingWaitMs);
    } while (ready < 0 && errno == EINTR);
    if (ready == 1) return okStatus();
    return failure(ErrorCode::NETWORK_RECOVERY_REQUIRED);
  }
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof image ||
      !samePath(std::string_view(image, static_cast<std::size_t>(n)), journal.corePath)) {
    return failure(ErrorCode::NETWORK_RECOVERY_REQUIRED);
  }
  if (pidfdSendSignal(handle.get(), SIGKILL) != 0 && errno != ESRCH) {
    return osFailure("pidfd_send_signal", errno);
  }
  return okStatus();
}

bool deviceUp(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!control) return false;
  ifreq request{};
  name.copy(request.ifr_name, name.size());
  if (::ioctl(control.get(), SIOCGIFFLAGS, &request) != 0) return false;
  return (request.ifr_flags & IFF_UP) != 0;
}

}  // namespace kestrove::helper
