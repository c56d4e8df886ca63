// Files only root may change. The helper trusts a file (the proxy core, its own records) only
// when no one but root could have written it or anything on the way to it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "client/base/result.h"

namespace kestrove::helper {

// The path (cleaned) and every parent up to the first of `stops` (or "/") must each exist, not be
// a symbolic link, be owned by root, carry no group or other write bit and have no POSIX ACL
// entry that gives write to anyone but root (the ACL mask applies as the kernel applies it; the
// group write bit is that of the owning group, or the mask when named entries exist).
// Otherwise "PERMISSION_REQUIRED". A failure to read an entry's ACL is returned (a file system
// without ACLs has only the mode bits).
Status protectedFile(const std::string& path, const std::vector<std::string>& stops);

// Makes `path` (a directory, not a symbolic link) owned by root with exactly `mode` and no ACL
// beyond it, default ACL included: 0755 for the helper directory, 0700 for the state directory.
Status protectDirectory(const std::string& path, mode_t mode);

inline constexpr mode_t kHelperDirectoryMode = 0755;
inline constexpr mode_t kStateDirectoryMode = 0700;

}  // namespace kestrove::helper
