/*
 * Cleans paths before the shared protocol check judges them, and resets a directory to root
 * ownership with a fixed mode. `protectDirectory` opens the directory once and changes it through
 * that descriptor, so swapping the path meanwhile cannot redirect a step.
 */
#include "client/helper/network/protected_file.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "client/base/unique_fd.h"
#include "client/helper/os/common.h"
#include "client/helper/os/paths.h"
#include "client/protocol/protected_file.h"

namespace kestrove::helper {
namespace {

// Frees the ACL on the early error returns too.
struct AclHolder {
  acl_t acl = nullptr;
  ~AclHolder() {
    if (acl != nullptr) acl_free(acl);
  }
};

}  // namespace

Status protectedFile(const std::string& path, const std::vector<std::string>& stops) {
  std::vector<std::string> cleanStops;
  cleanStops.reserve(stops.size());
  for (const std::string& stop : stops) cleanStops.push_back(cleanPath(stop));
  // A relative path is refused: nothing says what it is relative to when it is used.
  return protocol::protectedFile(cleanPath(path), cleanStops);
}

Status protectDirectory(const std::string& path, mode_t mode) {
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return osFailure("open " + path, errno);
  if (::fchown(dir.get(), 0, 0) != 0) return osFailure("fchown " + path, errno);
  AclHolder plain;
  plain.acl = acl_from_mode(mode);
  if (plain.acl == nullptr) return osFailure("acl_from_mode", errno);
  // ENOTSUP means the file system keeps no ACLs; the final `fchmod` then sets the mode alone.
  if (acl_set_fd(dir.get(), plain.acl) != 0 && errno != ENOTSUP) {
    return osFailure("acl_set_fd " + path, errno);
  }
  // The default ACL is removed by path, so this name leads back to the directory already open.
  const std::string self = "/proc/self/fd/" + std::to_string(dir.get());
  if (acl_delete_def_file(self.c_str()) != 0 && errno != ENOTSUP) {
    return osFailure("acl_delete_def_file " + path, errno);
  }
  if (::fchmod(dir.get(), mode) != 0) return osFailure("fchmod " + path, errno);
  return okStatus();
}

}  // namespace kestrove::helper
