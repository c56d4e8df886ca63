#include "client/base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace kestrove {

Result<std::string> randomBytes(RandomSource& source, std::size_t n) {
  std::string out(n, '\0');
  KN_TRY(source.fill(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size())));
  return out;
}

OsRandom::OsRandom() : getrandom_(::getrandom) {}

OsRandom::OsRandom(GetrandomFn getrandom) : getrandom_(std::move(getrandom)) {}

Status OsRandom::fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // Large requests may come back short, and a wait for the first seeding may be interrupted
    // by a signal; both just continue.
    const ssize_t got = getrandom_(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return Error::plain(std::string("random source unavailable: getrandom: ") +
                          std::strerror(err));
    }
    if (got == 0) {
      // Never expected for a non-empty request; refusing it keeps a broken generator from
      // turning into an endless loop.
      return Error::plain("random source unavailable: getrandom returned no bytes");
    }
    done += static_cast<std::size_t>(got);
  }
  return okStatus();
}

OsRandom& osRandom() {
  static OsRandom source;
  return source;
}

}  // namespace kestrove
