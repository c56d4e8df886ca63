// The machine-wide lock: only one process at a time changes the machine's network. The service
// holds it for its whole life; a recovery verb holds it while it undoes a session. The update
// lock, held by one staging or worker at a time, is the same kind of lock on a file of its own.
#pragma once

#include <string>
#include <string_view>

#include "client/base/result.h"
#include "client/base/unique_fd.h"

namespace kestrove::helper {

// "<runDir>/<productId>.network-owner".
std::string machineLockPath(std::string_view runDir, std::string_view productId);

// A held lock; released when destroyed (its descriptor closes).
class MachineLock {
 public:
  MachineLock(MachineLock&&) noexcept = default;
  MachineLock& operator=(MachineLock&&) noexcept = default;

  // Lets go of the lock before the holder goes (its descriptor closes now).
  void unlock() { fd_.reset(); }

 private:
  friend Result<MachineLock> machineLock(const std::string& path);
  explicit MachineLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Takes the lock without waiting: an exclusive flock on `path` (created root-only, 0600, never
// through a symbolic link). "NETWORK_CONFLICT" when another process holds it or the file cannot
// be opened.
Result<MachineLock> machineLock(const std::string& path);

}  // namespace kestrove::helper
