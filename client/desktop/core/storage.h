// Files of the client's data directory. Every write goes through `AtomicWrite`, so a reader sees
// the old content or the new one, never a mixture, and a completed write survives a power loss;
// every read goes through `readBounded`, so no file can make the client read more than it asked
// for. `JSONStore` keeps one typed record in one file on top of both.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "client/base/random.h"
#include "client/base/result.h"

namespace kestrove::desktop {

// Asked at the last moment, after the new content is safely on disk and before it replaces the
// old file: whether the change is still wanted. An empty guard always answers yes.
using Guard = std::function<bool()>;

// Writes `bytes` to `path` by way of a new owner-only temporary file beside it, flushed to the
// device and then renamed over the target; the directory is flushed too, so the rename itself is
// durable. Missing directories are created with owner-only permissions. A guard that answers no
// gives "CANCELLED" and leaves the target untouched. Platform failures come back as plain errors
// (describing the step, the path and the system's reason); no temporary file is left behind by a
// failed or cancelled write.
Status AtomicWrite(const std::string& path, std::string_view bytes, const Guard& guard);

// The whole file, when it holds at most `limit` bytes. A file that cannot be opened gives the
// plain platform error (test it with `isNotExist`); a read failure, a file longer than `limit`
// and anything that is not a regular file give "STORAGE_FAILED".
Result<std::string> readBounded(const std::string& path, std::int64_t limit);

// Whether `err` (or an error it wraps) says that a file or directory does not exist.
bool isNotExist(const Error& err);

// A random version-4 UUID in its 36-character lower-case text form. A failing random source is
// fatal: no caller could go on without a unique id.
std::string newUUID(RandomSource& source);
std::string newUUID();

}  // namespace kestrove::desktop
