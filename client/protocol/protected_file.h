// Files only root may change. Both programs trust a file (the helper its core and records, the
// desktop client the helper's public key) only when no one but root could have written it or
// anything on the way to it.
#pragma once

#include <string>
#include <vector>

#include "client/base/result.h"

namespace kestrove::protocol {

// `path` must be absolute and already clean (no empty, "." or ".." element, no trailing slash).
// It and every parent up to the first of `stops` (or "/") must each exist, not be a symbolic
// link, be owned by root, carry no group or other write bit and have no POSIX ACL entry that gives
// write to anyone but root (the ACL mask applies as the kernel applies it; the group write bit is
// that of the owning group, or the mask when named entries exist). Otherwise
// "PERMISSION_REQUIRED". A failure to read an entry's ACL is returned (a file system without ACLs
// has only the mode bits).
[[nodiscard]] Status protectedFile(const std::string& path, const std::vector<std::string>& stops);

// Whether `path` is absolute and clean in the sense above.
bool cleanAbsolutePath(const std::string& path);

}  // namespace kestrove::protocol
