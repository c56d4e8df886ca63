/*
 * Turns a push-style libcurl transfer into a body that the caller pulls, and checks the headers
 * and files that go with it. Open validates its arguments, starts a Session and drives it until
 * the response header is complete; the Session then moves into the body, whose reads drive the
 * same transfer further. Nothing advances between calls: the callbacks fill the Session's buffer
 * and flags on the thread that drives it, so that state has no lock and belongs to one thread at a
 * time. The file helpers at the end are independent of the transfer and hold no shared state.
 */
#include "client/desktop/core/update/download_transport.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/common/url.h"
#include "client/desktop/core/http/curl_options.h"
#include "client/desktop/core/http/header_block.h"

namespace kestrove::desktop {
namespace {

// A hostile server could otherwise grow the header map without end.
constexpr std::size_t kMaxResponseHeaderBytes = 1 << 20;
// How long one wait may last when a context cannot give a descriptor to wait on.
constexpr int kFallbackPollMs = 20;
// Counts the characters between the quotes, so a whole tag may have 502.
constexpr std::size_t kMaxEntityTagLength = 500;

kestrove::Error downloadFailed(std::string why) {
  return kestrove::Error::wrap(ErrorCode::UPDATE_DOWNLOAD_FAILED,
                               kestrove::Error::plain(std::move(why)));
}

long milliseconds(Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The explicit test for empty text is needed because all_of is true for an empty range. Signs and
// blanks are refused too.
bool digitsOnly(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A run of decimal digits as an unsigned number; nothing on overflow.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (!digitsOnly(text)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 read so far, a
    // next digit 5 gives exactly UINT64_MAX and passes, while 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* h) const { curl_slist_free_all(h); }
};

// One download: its handles, what the callbacks delivered and how the transfer ended. Owned by
// the body once the answer's header is in.
class Session {
 public:
  Session(Clock& clock, const DownloadLimits& limits) : clock_(clock), limits_(limits) {}
  // libcurl holds this object's address as callback data, so a Session must stay where it was
  // created; it is handed on by unique_ptr instead.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // The easy handle has to leave the multi handle before either is cleaned up, and the destructor
  // body runs before the members are destroyed.
  ~Session() { detach(); }

  Status start(const std::string& url, std::int64_t offset, const std::optional<std::string>& etag,
               const std::string& trustedCAPEM);

  // Runs the transfer until the answer's header is complete (or the transfer ended).
  Status awaitHeader(const Context& ctx);

  Result<std::size_t> read(const Context& ctx, std::span<char> buffer);

  void close() {
    detach();
    finished_ = true;
    data_.clear();
    readPos_ = 0;
  }

  std::int64_t status() const { return header_.status(); }
  // The names in their canonical form ("Content-Range"), as the download reads them.
  std::map<std::string, std::string> takeHeaders() {
    std::map<std::string, std::string> out;
    for (auto& [name, value] : header_.takeHeaders()) {
      // emplace keeps the entry already there, so when two names fold into one canonical form, the
      // first one met wins.
      out.emplace(canonicalHeaderName(name), std::move(value));
    }
    return out;
  }

 private:
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user);
  // Leaves the TLS context untouched. The call itself is the signal: libcurl is setting up TLS,
  // which awaitHeader takes as the end of the connect phase.
  static CURLcode onTLSContext(CURL*, void*, void* user) {
    static_cast<Session*>(user)->handshakeStarted_ = true;
    return CURLE_OK;
  }

  // One round of the transfer: lets the HTTP client work, then waits for the connection, its
  // timers or `watched` ending. Returns the transfer's end as an error or success.
  Status pump(const Context& watched);
  Status finalStatus(const Context& ctx) const;

  void detach() {
    if (attached_) curl_multi_remove_handle(multi_.get(), easy_.get());
    attached_ = false;
  }

  Clock& clock_;
  const DownloadLimits limits_;
  // The list outlives the handle that points at it.
  std::unique_ptr<curl_slist, ListDeleter> headerList_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::string url_;
  std::string trustedCAPEM_;
  // Filled by libcurl with details of a failure. While it is empty, finalStatus falls back to the
  // general text for the result code.
  char errorText_[CURL_ERROR_SIZE] = {};
  bool attached_ = false;

  ResponseHeaderBlock header_{kMaxResponseHeaderBytes};
  bool handshakeStarted_ = false;

  // Body state: what the write callback delivered and the reader has not taken yet. The callback
  // pauses the transfer once a chunk is waiting, so at most about two chunks are ever held.
  std::string data_;
  // The unread bytes are those of data_ from this index to its end.
  std::size_t readPos_ = 0;
  bool paused_ = false;
  // No more bytes will arrive, but data_ may still hold unread ones, which read hands out before
  // it looks at this flag.
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  bool failedToPump_ = false;
};

// Returning a count other than the one delivered makes libcurl abort the transfer, which is how a
// malformed header stops it.
std::size_t Session::onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<Session*>(user);
  const std::size_t total = size * count;
  if (s.header_.take(std::string_view(data, total)) == ResponseHeaderBlock::Line::kMalformed) {
    return 0;
  }
  return total;
}

std::size_t Session::onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<Session*>(user);
  const std::size_t total = size * count;
  // The test looks at what is already waiting, not at the new block: 65535 unread bytes still
  // admit one more delivery, 65536 pause the transfer.
  if (s.data_.size() - s.readPos_ >= kDownloadChunkBytes) {
    s.paused_ = true;
    return CURL_WRITEFUNC_PAUSE;  // delivered again once the reader has taken what waits
  }
  // Dropping the part already read before appending keeps the buffer from growing with the length
  // of the download.
  if (s.readPos_ > 0) {
    s.data_.erase(0, s.readPos_);
    s.readPos_ = 0;
  }
  s.data_.append(data, total);
  return total;
}

Status Session::start(const std::string& url, std::int64_t offset,
                      const std::optional<std::string>& etag, const std::string& trustedCAPEM) {
  url_ = url;
  trustedCAPEM_ = trustedCAPEM;
  easy_.reset(curl_easy_init());
  multi_.reset(curl_multi_init());
  if (!easy_ || !multi_) return downloadFailed("HTTP client could not be initialised");

  auto addHeader = [&](const std::string& line) {
    // Appending to a non-empty list returns the same head. Ownership is therefore released before
    // the reset, which would otherwise free the list it has just taken over. On failure the old
    // list is still intact and owned.
    curl_slist* next = curl_slist_append(headerList_.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headerList_.release();
    headerList_.reset(next);
    return true;
  };
  // "identity" keeps the body uncompressed, so offsets count bytes of the file itself. A name with
  // nothing after the colon tells libcurl to leave out the header it would add on its own.
  bool headersOK = addHeader("User-Agent: " + std::string(kDownloadUserAgent)) &&
                   addHeader("Accept-Encoding: identity") && addHeader("Accept:") &&
                   addHeader("Expect:");
  // Offset 1000 sends "Range: bytes=1000-". If-Range asks the server for the whole file instead of
  // the rest when the tag no longer matches, so that parts of two versions are not joined. At
  // offset 0 the tag is not sent.
  if (offset > 0) {
    headersOK = headersOK && addHeader("Range: bytes=" + std::to_string(offset) + "-");
    if (etag) headersOK = headersOK && addHeader("If-Range: " + *etag);
  }
  if (!headersOK) return downloadFailed("out of memory");

  CURL* h = easy_.get();
  bool setOK = true;
  // One refused option keeps setOK false for good, so a single check after the last call is
  // enough.
  auto set = [&](CURLcode code) { setOK = setOK && code == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_URL, url_.c_str()));
  set(setStrictHTTPSOptions(h) ? CURLE_OK : CURLE_FAILED_INIT);
  set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  set(curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kDownloadChunkBytes)));
  // The limits below are the real ones; this only backs them up.
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       milliseconds(limits_.connect + limits_.handshake) + 1000L));
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList_.get()));
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Session::onHeader));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, this));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Session::onBody));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, this));
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText_));
  // The blob is a local, hence the copy flag. Clearing CAPATH keeps a default certificate
  // directory from being trusted next to the given certificates.
  if (!trustedCAPEM_.empty()) {
    curl_blob blob{trustedCAPEM_.data(), trustedCAPEM_.size(), CURL_BLOB_COPY};
    set(curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob));
    set(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr));
  }
  if (!setOK) return downloadFailed("HTTP client refused an option");
  // Not every TLS backend of libcurl supports this hook, so a refusal is no error; awaitHeader can
  // also tell the end of the connect phase from the connect time.
  if (curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Session::onTLSContext) == CURLE_OK) {
    (void)curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, this);
  }
  if (curl_multi_add_handle(multi_.get(), h) != CURLM_OK) {
    return downloadFailed("HTTP client could not start the request");
  }
  // Set only once the handle has been added, so that detach never removes one that was not.
  attached_ = true;
  return okStatus();
}

Status Session::pump(const Context& watched) {
  // Remembered so that the round in which the header becomes complete returns at once instead of
  // waiting for body data.
  const bool headerBefore = header_.done();
  int running = 0;
  if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) {
    failedToPump_ = true;
    finished_ = true;
    return downloadFailed("HTTP client failure");
  }
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy_.get()) {
      // The result is copied out here because the message belongs to libcurl and does not outlive
      // later calls on the handles.
      result_ = message->data.result;
      finished_ = true;
    }
  }
  if (running == 0) finished_ = true;
  // Something for the caller to look at: no wait.
  if (finished_ || readPos_ < data_.size() || header_.done() != headerBefore || watched.done()) {
    return okStatus();
  }
  // Wakes for the connection's socket, the HTTP client's own timers, or the context ending.
  curl_waitfd extra{watched.fd(), CURL_WAIT_POLLIN, 0};
  // Without a descriptor the end of the context cannot wake the poll, so the wait is cut to 20 ms
  // and the caller's loop checks the context again. With one, 1000 ms is merely an upper bound.
  const unsigned extraCount = extra.fd >= 0 ? 1 : 0;
  if (curl_multi_poll(multi_.get(), &extra, extraCount, extraCount ? 1000 : kFallbackPollMs,
                      nullptr) != CURLM_OK) {
    failedToPump_ = true;
    finished_ = true;
    return downloadFailed("HTTP client failure");
  }
  return okStatus();
}

Status Session::finalStatus(const Context& ctx) const {
  // The order decides which cause is reported. An ended context wins even over a completed
  // transfer, and a malformed header comes before result_, which would only show the write error
  // that onHeader provoked.
  if (ctx.done()) return ErrorCode::CANCELLED;
  if (failedToPump_) return downloadFailed("HTTP client failure");
  if (header_.malformed()) return downloadFailed("malformed response header");
  if (result_ != CURLE_OK) {
    return downloadFailed(errorText_[0] != '\0' ? std::string(errorText_)
                                                : std::string(curl_easy_strerror(result_)));
  }
  return okStatus();
}

Status Session::awaitHeader(const Context& ctx) {
  // Each phase gets a child of the caller's context that also ends at the phase's limit.
  enum class Phase { Connect, Handshake, Header };
  Phase phase = Phase::Connect;
  // Held in an optional so that emplace can replace it at each phase change, which gives the new
  // phase its full limit however long the previous one took.
  std::optional<CancelSource> limit(std::in_place, ctx, clock_, limits_.connect);
  while (!header_.done()) {
    KN_TRY(pump(limit->context()));
    // A short answer can end in the same round that completes its header. That counts as success,
    // with the body left in the buffer for read; a transfer that failed in that round fails the
    // open, even with a complete header.
    if (finished_) {
      KN_TRY(finalStatus(ctx));
      if (!header_.done()) return downloadFailed("no response");
      break;
    }
    // Must come before the limit check below: the phase's context ends together with the caller's,
    // and a cancellation would otherwise be reported as a time-out.
    if (ctx.done()) return ErrorCode::CANCELLED;
    if (phase == Phase::Connect) {
      curl_off_t connected = 0;
      if (handshakeStarted_ ||
          (curl_easy_getinfo(easy_.get(), CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK &&
           connected > 0)) {
        phase = Phase::Handshake;
        limit.emplace(ctx, clock_, limits_.handshake);
      }
    }
    // A separate test rather than an else, since a single round may finish both the connect and
    // the handshake. libcurl reports 0 for the time until the handshake is done.
    if (phase == Phase::Handshake) {
      curl_off_t secured = 0;
      if (curl_easy_getinfo(easy_.get(), CURLINFO_APPCONNECT_TIME_T, &secured) == CURLE_OK &&
          secured > 0) {
        phase = Phase::Header;
        limit.emplace(ctx, clock_, limits_.responseHeader);
      }
    }
    // A header that completes in the round in which the limit runs out is still accepted.
    if (limit->context().done() && !header_.done()) {
      return downloadFailed(phase == Phase::Connect     ? "connect time-out"
                            : phase == Phase::Handshake ? "TLS handshake time-out"
                                                        : "response header time-out");
    }
  }
  return okStatus();
}

// Waiting bytes go out first, even after the transfer has failed or the context has ended; the
// error follows once the buffer is empty. The caller's buffer must have room for at least one
// byte, because 0 stands for the end of the body.
Result<std::size_t> Session::read(const Context& ctx, std::span<char> buffer) {
  std::optional<CancelSource> idle;
  for (;;) {
    if (readPos_ < data_.size()) {
      const std::size_t n = std::min(buffer.size(), data_.size() - readPos_);
      std::memcpy(buffer.data(), data_.data() + readPos_, n);
      readPos_ += n;
      if (readPos_ == data_.size()) {
        data_.clear();
        readPos_ = 0;
      }
      if (paused_ && !finished_) {
        // Cleared before the call below because onBody can run inside it and pause again, if 65536
        // bytes or more are still unread. Clearing it afterwards would lose that pause, and the
        // transfer would never be resumed.
        paused_ = false;
        // May hand the held bytes to the write callback at once.
        if (curl_easy_pause(easy_.get(), CURLPAUSE_CONT) != CURLE_OK) {
          // The bytes already copied are still returned; the next read that finds the buffer empty
          // reports the failure.
          finished_ = true;
          failedToPump_ = true;
        }
      }
      return n;
    }
    if (finished_) {
      KN_TRY(finalStatus(ctx));
      return std::size_t{0};
    }
    if (ctx.done()) return ErrorCode::CANCELLED;
    // Created only when this call has to wait, and once per call, so the time the caller spends
    // between reads does not count, while all waits of one read share the limit.
    if (!idle) idle.emplace(ctx, clock_, limits_.idle);
    if (idle->context().done()) return downloadFailed("download stalled");
    KN_TRY(pump(idle->context()));
  }
}

class HTTPSDownloadBody final : public DownloadBody {
 public:
  explicit HTTPSDownloadBody(std::unique_ptr<Session> session) : session_(std::move(session)) {}
  Result<std::size_t> Read(const Context& ctx, std::span<char> buffer) override {
    // After Close the Session is gone, and reading gives the end of the body rather than an error.
    if (!session_) return std::size_t{0};
    return session_->read(ctx, buffer);
  }
  void Close() override { session_.reset(); }

 private:
  std::unique_ptr<Session> session_;
};

}  // namespace

// Only a hyphen starts a new word, and only ASCII letters change, whatever the locale:
// "content-RANGE" becomes "Content-Range".
std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool wordStart = true;
  for (char& c : out) {
    if (wordStart && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!wordStart && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    wordStart = c == '-';
  }
  return out;
}

bool strongEntityTag(std::string_view tag) {
  // The lower bound refuses the empty tag of two quotes and makes front and back valid to call. A
  // weak tag such as W/"abc" fails the next test, as it starts with W.
  if (tag.size() < 3 || tag.size() > kMaxEntityTagLength + 2) return false;
  if (tag.front() != '"' || tag.back() != '"') return false;
  const std::string_view inner = tag.substr(1, tag.size() - 2);
  return std::none_of(inner.begin(), inner.end(),
                      [](char c) { return c == '"' || c == '\r' || c == '\n'; });
}

std::optional<ContentRange> parseContentRange(std::string_view value) {
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  const std::size_t dash = value.find('-');
  const std::size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  const auto first = decimal(value.substr(0, dash));
  const auto last = decimal(value.substr(dash + 1, slash - dash - 1));
  const auto total = decimal(value.substr(slash + 1));
  if (!first || !last || !total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

HTTPSDownloadTransport::HTTPSDownloadTransport(Clock& clock, DownloadLimits limits,
                                               std::string testTrustedCAPEM)
    : clock_(clock), limits_(limits), trustedCAPEM_(std::move(testTrustedCAPEM)) {}

Result<DownloadResponse> HTTPSDownloadTransport::Open(const Context& ctx, const std::string& url,
                                                      std::int64_t offset,
                                                      const std::optional<std::string>& etag) {
  KN_ASSIGN_OR_RETURN(const ParsedURL parsed, HTTPSURL(url));
  if (offset < 0) return ErrorCode::INVALID_INPUT;
  // The tag goes into the If-Range line as it is, where a line break would begin another header.
  if (etag && etag->find_first_of("\r\n") != std::string::npos) return ErrorCode::INVALID_INPUT;
  if (ctx.done()) return ErrorCode::CANCELLED;
  if (!curlReady()) return downloadFailed("HTTP client could not be initialised");
  auto session = std::make_unique<Session>(clock_, limits_);
  // An early return here or from awaitHeader destroys the Session, and the connection with it.
  KN_TRY(session->start(parsed.toString(), offset, etag, trustedCAPEM_));
  KN_TRY(session->awaitHeader(ctx));
  DownloadResponse response;
  response.Status = session->status();
  response.Headers = session->takeHeaders();
  // Comes last because the move leaves session empty, and the status and headers are read from it.
  response.Body = std::make_unique<HTTPSDownloadBody>(std::move(session));
  return response;
}

Result<UniqueFd> openDownloadFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a special file in this place. The mode 0600 applies
  // only when the file is created.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                     0600));
  if (!fd) {
    // A symbolic link in the file's place: refused without following it.
    if (errno == ELOOP) return ErrorCode::UPDATE_VERIFY_FAILED;
    // Something that is not a file at all in its place.
    if (errno == EISDIR || errno == ENXIO) return ErrorCode::UPDATE_VERIFY_FAILED;
    return kestrove::Error::plain("open " + path + ": " + std::strerror(errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return kestrove::Error::plain("stat " + path + ": " + std::strerror(errno));
  }
  // Looks at the open descriptor, not the path, so the verdict holds for the very file that will
  // be written. With a second link, the writes would also show up under another name.
  if (!S_ISREG(info.st_mode) || info.st_nlink != 1) return ErrorCode::UPDATE_VERIFY_FAILED;
  // Nobody else of this user writes the file while the transfer owns it.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // The lock attempt does not wait: a file locked elsewhere ends here as a plain error. A lock
    // that was obtained lasts as long as the returned descriptor stays open.
    return kestrove::Error::plain("lock " + path + ": " + std::strerror(errno));
  }
  // The file is known to be regular by now, so the flag that guarded the open is taken off again.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return kestrove::Error::plain("fcntl " + path + ": " + std::strerror(errno));
  }
  return fd;
}

bool safeDownloadSlot(const std::string& path) {
  // O_PATH opens the entry without access to its content, so no read permission on the file is
  // needed. Together with O_NOFOLLOW it yields a symbolic link itself, which then fails the
  // regular-file test.
  UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && info.st_nlink == 1;
}

Result<std::uint64_t> diskFreeBytes(const std::string& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) {
    return kestrove::Error::plain("statvfs " + path + ": " + std::strerror(errno));
  }
  // f_bavail leaves out blocks reserved for privileged users and counts in units of f_frsize: 1000
  // blocks of 4096 give 4096000 bytes. Widening both factors first keeps the product from
  // overflowing a narrower type.
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

}  // namespace kestrove::desktop
