// Bringing one update file onto the disk: the HTTPS download that can start at an offset and
// hands its body out as a stream, and the checks that keep the download files from being
// redirected elsewhere (links) or read from a volume without room for the update.
//
//   HTTPSDownloadTransport transport(clock);
//   KN_ASSIGN_OR_RETURN(DownloadResponse r, transport.Open(ctx, url, offset, etag));
//   while ((n = r.Body->Read(ctx, buffer)) > 0) ...
//
// Every blocking step of an open download (connect, handshake, response header, each read)
// ends within 15 s of a stall, and at once when the caller's context ends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/result.h"
#include "client/base/unique_fd.h"

namespace kestrove::desktop {

// The body of a download answer. Read and closed by one thread.
class DownloadBody {
 public:
  virtual ~DownloadBody() = default;
  // Up to `buffer.size()` bytes of the body, 0 at its end. "CANCELLED" when `ctx` ended;
  // "UPDATE_DOWNLOAD_FAILED" for a broken or stalled connection.
  virtual Result<std::size_t> Read(const Context& ctx, std::span<char> buffer) = 0;
  // Ends the transfer and releases its connection; reading afterwards gives the end.
  virtual void Close() = 0;
};

struct DownloadResponse {
  std::int64_t Status = 0;
  // One entry per response header under its canonical name ("Content-Range"), first value.
  std::map<std::string, std::string> Headers;
  std::unique_ptr<DownloadBody> Body;
};

class DownloadTransport {
 public:
  virtual ~DownloadTransport() = default;
  // GETs `url`, from byte `offset` on when it is above 0 ("Range", and "If-Range" with `etag`
  // when one is given). Errors: "INVALID_INPUT" (not a valid https URL), "CANCELLED" (`ctx`
  // ended), "UPDATE_DOWNLOAD_FAILED" (no answer). Every answer, redirects included, is returned.
  virtual Result<DownloadResponse> Open(const Context& ctx, const std::string& url,
                                        std::int64_t offset,
                                        const std::optional<std::string>& etag) = 0;
};

struct DownloadLimits {
  Duration connect = seconds(15);
  Duration handshake = seconds(15);
  Duration responseHeader = seconds(15);
  // Longest time without progress while reading or sending.
  Duration idle = seconds(15);
};

inline constexpr std::size_t kDownloadChunkBytes = 65536;
inline constexpr std::string_view kDownloadUserAgent = "quillmere-updater/0.1";

// The HTTPS download: TLS 1.2 or later, the system trust store, HTTP/1.1 on a fresh connection
// per download that is closed with the body, no proxy, no redirects followed, no compression.
class HTTPSDownloadTransport final : public DownloadTransport {
 public:
  // `clock` measures every limit and must outlive the transport and its open bodies.
  // `testTrustedCAPEM` (tests only): certificates trusted instead of the system store.
  explicit HTTPSDownloadTransport(Clock& clock, DownloadLimits limits = {},
                                  std::string testTrustedCAPEM = {});

  Result<DownloadResponse> Open(const Context& ctx, const std::string& url, std::int64_t offset,
                                const std::optional<std::string>& etag) override;

 private:
  Clock& clock_;
  const DownloadLimits limits_;
  const std::string trustedCAPEM_;
};

// The canonical form of a header name: each word capitalised, the rest lower case.
std::string canonicalHeaderName(std::string_view name);

// A strong entity tag: a double quote, 1 to 500 characters other than double quote, CR and LF,
// and a double quote.
bool strongEntityTag(std::string_view tag);

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
};
// "bytes " first "-" last "/" total, each a run of decimal digits, nothing else.
std::optional<ContentRange> parseContentRange(std::string_view value);

// The download file: "pending.part", opened for reading and writing (created owner-only when
// missing) without following a symbolic link, held under an exclusive lock. The open file must be
// a regular file with exactly one link ("UPDATE_VERIFY_FAILED": a proven unsafe slot); other
// failures of the open (a busy or briefly unreadable file) are returned as plain errors.
Result<UniqueFd> openDownloadFile(const std::string& path);

// Whether the existing file at `path` is a regular file, no symbolic link, with exactly one
// link. Every failure is false.
bool safeDownloadSlot(const std::string& path);

// The bytes available to this user on the volume of `path`.
Result<std::uint64_t> diskFreeBytes(const std::string& path);

}  // namespace kestrove::desktop
