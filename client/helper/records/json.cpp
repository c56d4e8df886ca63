/*
 * Loads a file from its start, stopping one byte past the given limit, so that the strict decoder
 * can refuse an oversized document without the rest being read.
 */
#include "client/helper/records/json.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "client/helper/os/common.h"
#include "client/base/unique_fd.h"

namespace kestrove::helper {

Result<std::string> readFilePrefix(const std::string& path, std::size_t limit, int* openErrno) {
  if (openErrno != nullptr) *openErrno = 0;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    // Saved at once, because building the message text below may change errno.
    const int err = errno;
    if (openErrno != nullptr) *openErrno = err;
    return osFailure("open " + path, err);
  }
  std::string out;
  const std::size_t want = limit + 1;
  std::size_t chunk = 65536;
  while (out.size() < want) {
    const std::size_t offset = out.size();
    const std::size_t n = std::min(chunk, want - offset);
    out.resize(offset + n);
    const ssize_t got = ::read(fd.get(), out.data() + offset, n);
    if (got < 0 && errno == EINTR) {
      out.resize(offset);
      continue;
    }
    if (got < 0) return osFailure("read " + path, errno);
    // Drops the unfilled tail after a short read; at end of file this leaves exactly the bytes
    // received.
    out.resize(offset + static_cast<std::size_t>(got));
    if (got == 0) break;
    if (chunk < (1u << 22)) chunk *= 2;
  }
  return out;
}

}  // namespace kestrove::helper
