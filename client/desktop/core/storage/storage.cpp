#include "client/desktop/core/storage/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "client/base/atomic_file.h"
#include "client/base/unique_fd.h"
#include "client/desktop/core/common/errors.h"

namespace kestrove::desktop {
namespace {

// The innermost message of every "does not exist" error, so callers can tell a missing file from
// other failures without parsing the system's text.
constexpr std::string_view kNotExist = "file does not exist";

Error osError(std::string_view step, const std::string& path, int err) {
  std::string context = std::string(step) + " " + path;
  if (err == ENOENT) return Error::wrap(std::move(context), Error::plain(std::string(kNotExist)));
  return Error::plain(context + ": " + std::strerror(err));
}

}  // namespace

Status AtomicWrite(const std::string& path, std::string_view bytes, const Guard& guard) {
  AtomicWriteOptions options;
  options.guard = guard;
  return writeFileAtomic(path, bytes, options);
}

Result<std::string> readBounded(const std::string& path, std::int64_t limit) {
  // Non-blocking, so that a FIFO put in place of the file cannot stall the reader in open().
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return osError("open", path, errno);

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return NewAppError(ErrorCode::STORAGE_FAILED);
  }
  if (limit < 0) limit = -1;
  // Read at most limit + 1 bytes: one byte past the limit is enough to refuse the file.
  const std::uint64_t cap = static_cast<std::uint64_t>(limit) + 1;
  std::uint64_t expected = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (expected > cap) expected = cap;

  std::string out;
  out.resize(static_cast<std::size_t>(expected == cap ? cap : expected + 1));
  std::uint64_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (used >= cap) break;
      // The file grew while being read.
      const std::uint64_t grown = std::min<std::uint64_t>(cap, used * 2 + 4096);
      out.resize(static_cast<std::size_t>(grown));
    }
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - used, cap - used));
    const ssize_t n = ::read(fd.get(), out.data() + used, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewAppError(ErrorCode::STORAGE_FAILED);
    }
    if (n == 0) break;
    used += static_cast<std::uint64_t>(n);
    if (used >= cap) break;
  }
  if (limit < 0 || used > static_cast<std::uint64_t>(limit)) {
    return NewAppError(ErrorCode::STORAGE_FAILED);
  }
  out.resize(static_cast<std::size_t>(used));
  return out;
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return okStatus();
    return osError("remove", path, errno);
  }
  // The file is gone either way; a directory that cannot be flushed must not turn a done
  // removal into a reported failure.
  (void)syncDirectory(parentDirectory(path));
  return okStatus();
}

bool isNotExist(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (!e->ownCode() && e->message() == kNotExist) return true;
  }
  return false;
}

}  // namespace kestrove::desktop
