// Files only root may change. The helper trusts a file (the proxy core, its own records) only
// when no one but root could have written it or anything on the way to it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "client/base/result.h"

namespace kestrove::helper {

// The path (cleaned; a relative one is refused) and every parent up to the first of `stops` (cleaned, or "/") must pass
// `protocol::protectedFile`: each exists, is no symbolic link, is owned by root and gives no one
// else write, by its mode or its ACL. Otherwise "PERMISSION_REQUIRED"; a failure to read an
// entry's ACL is returned. The caller's paths are absolute.
Status protectedFile(const std::string& path, const std::vector<std::string>& stops);

// Makes `path` (a directory, not a symbolic link) owned by root with exactly `mode` and no ACL
// beyond it, default ACL included: 0755 for the helper directory, 0700 for the state directory.
Status protectDirectory(const std::string& path, mode_t mode);

inline constexpr mode_t kHelperDirectoryMode = 0755;
inline constexpr mode_t kStateDirectoryMode = 0700;

}  // namespace kestrove::helper
