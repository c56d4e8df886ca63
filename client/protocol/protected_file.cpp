#include "client/protocol/protected_file.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

namespace kestrove::protocol {
namespace {

struct AclHolder {
  acl_t acl = nullptr;
  ~AclHolder() {
    if (acl != nullptr) acl_free(acl);
  }
};

Error refused() {
  return ErrorCode::PERMISSION_REQUIRED;
}

Error systemFailure(const std::string& what, int err) {
  char buffer[256];
  return Error::plain(what + ": " + ::strerror_r(err, buffer, sizeof buffer));
}

// Whether the access ACL of `path` lets anyone but root write. Named users and groups and the
// owning group are limited by the mask; the owner (root, checked before) and others are not. An
// ACL without named entries is the mode bits themselves; with named entries the mode's group
// bits show the mask, and the entries say who really may write. Nothing: the file has no ACL of
// its own or its file system has none, and the mode bits alone decide.
Result<std::optional<bool>> aclGrantsOthersWrite(const std::string& path) {
  // Most files have no access ACL of their own: their mode bits are the whole answer, known
  // without the library's own look at the file.
  if (::lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) < 0 &&
      (errno == ENODATA || errno == ENOTSUP)) {
    return std::optional<bool>();
  }
  AclHolder holder;
  holder.acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (holder.acl == nullptr) {
    if (errno == ENOTSUP) return std::optional<bool>();
    return systemFailure("acl_get_file " + path, errno);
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

bool cleanAbsolutePath(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view element(path.data() + start, end - start);
    if (element.empty() || element == "." || element == "..") return false;
    start = end + 1;
  }
  return true;
}

Status protectedFile(const std::string& path, const std::vector<std::string>& stops) {
  if (!cleanAbsolutePath(path)) return refused();
  std::string current = path;
  for (;;) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return refused();
    if (st.st_uid != 0 || (st.st_mode & S_IWOTH) != 0) return refused();
    // The group bits are the ACL's mask where it has one: without their write bit no entry of it
    // can write, and only a group class that may write needs the ACL to say who that is.
    if ((st.st_mode & S_IWGRP) != 0) {
      KN_ASSIGN_OR_RETURN(const std::optional<bool> aclWrite, aclGrantsOthersWrite(current));
      if (aclWrite.value_or(true)) return refused();
    }
    if (current == "/") return okStatus();
    for (const std::string& stop : stops) {
      if (current == stop) return okStatus();
    }
    const std::size_t slash = current.rfind('/');
    current = slash == 0 ? std::string("/") : current.substr(0, slash);
  }
}

}  // namespace kestrove::protocol
