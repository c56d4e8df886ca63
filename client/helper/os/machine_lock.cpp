#include "client/helper/os/machine_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "client/helper/os/common.h"

namespace kestrove::helper {

std::string machineLockPath(std::string_view runDir, std::string_view productId) {
  std::string path(runDir);
  path += '/';
  path += productId;
  path += ".network-owner";
  return path;
}

Result<MachineLock> machineLock(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return failure(ErrorCode::NETWORK_CONFLICT);
  struct stat st {};
  // Only a regular file of ours may be the lock: anything else could be held by anyone.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return failure(ErrorCode::NETWORK_CONFLICT);
  }
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return failure(ErrorCode::NETWORK_CONFLICT);
  return MachineLock(std::move(fd));
}

}  // namespace kestrove::helper
