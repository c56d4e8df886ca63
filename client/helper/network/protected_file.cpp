#include "client/helper/network/protected_file.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "client/base/unique_fd.h"
#include "client/helper/os/common.h"
#include "client/helper/os/files.h"
#include "client/helper/os/paths.h"

namespace kestrove::helper {
namespace {

struct AclHolder {
  acl_t acl = nullptr;
  ~AclHolder() {
    if (acl != nullptr) acl_free(acl);
  }
};

Error refused() {
  return failure(ErrorCode::PERMISSION_REQUIRED);
}

// Whether the access ACL of `path` lets anyone but root write. Named users and groups and the
// owning group are limited by the mask; the owner (root, checked before) and others are not. An
// ACL without named entries is the mode bits themselves; with named entries the mode's group
// bits show the mask, and the entries say who really may write. Nothing: the file system has no
// ACLs, and the mode bits alone decide.
Result<std::optional<bool>> aclGrantsOthersWrite(const std::string& path) {
  AclHolder holder;
  holder.acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (holder.acl == nullptr) {
    if (errno == ENOTSUP) return std::optional<bool>();
    return osFailure("acl_get_file " + path, errno);
  }
  bool maskWrite = true;
  bool grants = false;
  struct Candidate {
    acl_tag_t tag;
    bool write;
    id_t id;
  };
  std::vector<Candidate> masked;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(holder.acl, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t perms;
    if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &perms) != 0) {
      return std::optional(true);
    }
    const int write = acl_get_perm(perms, ACL_WRITE);
    if (write < 0) return std::optional(true);
    id_t id = 0;
    if (tag == ACL_USER || tag == ACL_GROUP) {
      void* qualifier = acl_get_qualifier(entry);
      if (qualifier == nullptr) return std::optional(true);
      id = tag == ACL_USER ? *static_cast<uid_t*>(qualifier) : *static_cast<gid_t*>(qualifier);
      acl_free(qualifier);
    }
    switch (tag) {
      case ACL_MASK: maskWrite = write == 1; break;
      case ACL_OTHER: grants = grants || write == 1; break;
      case ACL_USER:
      case ACL_GROUP:
      case ACL_GROUP_OBJ: masked.push_back({tag, write == 1, id}); break;
      default: break;
    }
  }
  for (const Candidate& c : masked) {
    if (!c.write || !maskWrite) continue;
    // A named entry for root itself gives nothing root does not have.
    if ((c.tag == ACL_USER || c.tag == ACL_GROUP) && c.id == 0) continue;
    grants = true;
  }
  return std::optional(grants);
}

}  // namespace

Status protectedFile(const std::string& path, const std::vector<std::string>& stops) {
  std::string current = cleanPath(path);
  for (;;) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return refused();
    if (st.st_uid != 0 || (st.st_mode & S_IWOTH) != 0) return refused();
    KN_ASSIGN_OR_RETURN(const std::optional<bool> aclWrite, aclGrantsOthersWrite(current));
    if (aclWrite.value_or((st.st_mode & S_IWGRP) != 0)) return refused();
    if (current == "/") return okStatus();
    for (const std::string& stop : stops) {
      if (current == cleanPath(stop)) return okStatus();
    }
    const std::string parent = parentDirectory(current);
    // A relative path ends at its last element; the caller's paths are absolute.
    if (parent == current || parent == "." || parent.empty()) return okStatus();
    current = parent;
  }
}

Status protectDirectory(const std::string& path, mode_t mode) {
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return osFailure("open " + path, errno);
  if (::fchown(dir.get(), 0, 0) != 0) return osFailure("fchown " + path, errno);
  AclHolder plain;
  plain.acl = acl_from_mode(mode);
  if (plain.acl == nullptr) return osFailure("acl_from_mode", errno);
  if (acl_set_fd(dir.get(), plain.acl) != 0 && errno != ENOTSUP) {
    return osFailure("acl_set_fd " + path, errno);
  }
  const std::string self = "/proc/self/fd/" + std::to_string(dir.get());
  if (acl_delete_def_file(self.c_str()) != 0 && errno != ENOTSUP) {
    return osFailure("acl_delete_def_file " + path, errno);
  }
  if (::fchmod(dir.get(), mode) != 0) return osFailure("fchmod " + path, errno);
  return okStatus();
}

}  // namespace kestrove::helper
