#include "client/desktop/core/http/ca_bundle.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "client/base/unique_fd.h"
#include "client/desktop/core/http/curl_options.h"

namespace kestrove::desktop {
namespace {

// A bundle larger than this is not read (the system's is a few hundred kilobytes).
constexpr std::size_t kMaxBundleBytes = 16 << 20;
// At most this many of the bundle's certificates are added for one handshake: the issuers of
// the peer's chain and the issuers of those that are not self-issued, by name.
constexpr std::size_t kMaxAddedPerHandshake = 32;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// The first certificate in `bytes` (PEM, with or without trust settings); null when there is
// none. `taken` is how many bytes the read went through.
X509Ptr readCertificate(std::string_view bytes, std::size_t* taken, bool* clean) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  *clean = false;
  if (!bio) return nullptr;
  X509Ptr x(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
  *taken = bytes.size() - static_cast<std::size_t>(BIO_pending(bio.get()));
  if (x) {
    *clean = true;
  } else {
    // The end of the file, with nothing but text after the last certificate, is no fault.
    const unsigned long error = ERR_peek_last_error();
    *clean = ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
  }
  return x;
}

// One DER element at `*p` (before `end`) with tag `tag`: its contents' bounds, and `*p` moved
// past it. False when the bytes are not such an element.
bool element(const unsigned char** p, const unsigned char* end, unsigned char tag,
             const unsigned char** contents, std::size_t* length) {
  const unsigned char* at = *p;
  if (end - at < 2 || at[0] != tag) return false;
  std::size_t n = at[1];
  at += 2;
  if (n >= 0x80) {
    const std::size_t bytes = n & 0x7f;
    if (bytes == 0 || bytes > 4 || static_cast<std::size_t>(end - at) < bytes) return false;
    n = 0;
    for (std::size_t i = 0; i < bytes; ++i) n = (n << 8) | *at++;
  }
  if (static_cast<std::size_t>(end - at) < n) return false;
  *contents = at;
  *length = n;
  *p = at + n;
  return true;
}

// The hash of the subject of the DER certificate `der`, read from the certificate's encoding
// alone: OpenSSL's parse of a whole certificate decodes its public key too, which is most of the
// cost of reading a bundle.
bool subjectHash(const unsigned char* der, std::size_t size, unsigned long* hash) {
  const unsigned char* p = der;
  const unsigned char* contents = nullptr;
  std::size_t length = 0;
  if (!element(&p, der + size, 0x30, &contents, &length)) return false;  // Certificate
  p = contents;
  const unsigned char* end = contents + length;
  if (!element(&p, end, 0x30, &contents, &length)) return false;  // TBSCertificate
  p = contents;
  end = contents + length;
  if (p < end && *p == 0xa0 && !element(&p, end, 0xa0, &contents, &length)) return false;
  for (const unsigned char tag : {0x02, 0x30, 0x30, 0x30}) {  // serial, algorithm, issuer, validity
    if (!element(&p, end, tag, &contents, &length)) return false;
  }
  const unsigned char* subject = p;
  if (!element(&p, end, 0x30, &contents, &length)) return false;
  const unsigned char* read = subject;
  X509_NAME* name = d2i_X509_NAME(nullptr, &read, static_cast<long>(p - subject));
  if (name == nullptr) return false;
  int ok = 0;
  *hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  X509_NAME_free(name);
  return ok == 1 && read == p;
}

bool certificateBlock(const char* name) {
  const std::string_view n(name);
  return n == PEM_STRING_X509 || n == PEM_STRING_X509_OLD || n == PEM_STRING_X509_TRUSTED;
}

unsigned long nameHash(const X509_NAME* name, bool* ok) {
  int hashed = 0;
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &hashed);
  *ok = hashed == 1;
  return hash;
}

}  // namespace

CABundle::CABundle(std::string path) : path_(std::move(path)) {}

bool CABundle::current(std::string* bytes) {
  UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::size_t>(st.st_size) > kMaxBundleBytes) {
    indexed_ = false;
    return false;
  }
  bytes->assign(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t have = 0;
  while (have < bytes->size()) {
    const ssize_t n = ::read(fd.get(), bytes->data() + have, bytes->size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes->resize(have);
  const Identity now{bytes->size(), std::hash<std::string_view>()(*bytes)};
  if (indexed_ && now == identity_) return usable_;

  // A new file, or the first handshake: every certificate's subject is read once.
  entries_.clear();
  usable_ = true;
  std::size_t offset = 0;
  while (offset < bytes->size()) {
    const std::string_view rest = std::string_view(*bytes).substr(offset);
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(rest.data(), static_cast<int>(rest.size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      // The end of the file, with nothing but text after the last block, is no fault.
      const unsigned long error = ERR_peek_last_error();
      usable_ = bio && ERR_GET_LIB(error) == ERR_LIB_PEM &&
                ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
      break;
    }
    const std::size_t taken = rest.size() - static_cast<std::size_t>(BIO_pending(bio.get()));
    unsigned long hash = 0;
    // Blocks of other kinds are passed over, as OpenSSL's reading of a bundle does.
    const bool certificate = certificateBlock(name);
    const bool read =
        !certificate || subjectHash(data, static_cast<std::size_t>(length), &hash);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!read || taken == 0) {
      usable_ = false;
      break;
    }
    if (certificate) entries_.push_back(Entry{hash, offset, taken});
    offset += taken;
  }
  if (!usable_) entries_.clear();
  identity_ = now;
  indexed_ = true;
  return usable_;
}

std::size_t CABundle::indexedForTest() {
  MutexLock lock(mu_);
  std::string bytes;
  (void)current(&bytes);
  return entries_.size();
}

int CABundle::verify(X509_STORE_CTX* ctx) {
  X509_STORE* store = X509_STORE_CTX_get0_store(ctx);
  std::vector<X509Ptr> added;
  ERR_set_mark();
  {
    MutexLock lock(mu_);
    std::string bytes;
    if (store != nullptr && current(&bytes)) {
      // The names to look for: the issuers of the peer's certificates, then those of what was
      // found; and their own subjects, as a certificate of the peer's that the bundle holds
      // itself ends a partial chain.
      std::vector<const X509_NAME*> wanted;
      std::vector<const X509_NAME*> looked;
      const auto peer = [&wanted](const X509* x) {
        wanted.push_back(X509_get_subject_name(x));
        wanted.push_back(X509_get_issuer_name(x));
      };
      if (X509* leaf = X509_STORE_CTX_get0_cert(ctx)) peer(leaf);
      if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(ctx)) {
        for (int i = 0; i < sk_X509_num(chain); ++i) peer(sk_X509_value(chain, i));
      }
      while (!wanted.empty() && added.size() < kMaxAddedPerHandshake) {
        const X509_NAME* name = wanted.back();
        wanted.pop_back();
        bool seen = false;
        for (const X509_NAME* done : looked) seen = seen || X509_NAME_cmp(done, name) == 0;
        if (seen) continue;
        looked.push_back(name);
        bool ok = false;
        const unsigned long hash = nameHash(name, &ok);
        if (!ok) continue;
        for (const Entry& entry : entries_) {
          if (entry.subjectHash != hash || added.size() >= kMaxAddedPerHandshake ||
              entry.offset > bytes.size() || entry.length > bytes.size() - entry.offset) {
            continue;
          }
          std::size_t taken = 0;
          bool clean = false;
          X509Ptr x = readCertificate(std::string_view(bytes).substr(entry.offset, entry.length),
                                      &taken, &clean);
          if (!x || X509_NAME_cmp(X509_get_subject_name(x.get()), name) != 0) continue;
          // The store holds its own reference from here on; one already there is no fault.
          (void)X509_STORE_add_cert(store, x.get());
          if (X509_check_issued(x.get(), x.get()) != X509_V_OK) {
            wanted.push_back(X509_get_issuer_name(x.get()));
          }
          added.push_back(std::move(x));
        }
      }
    }
  }
  // What reading and adding left in OpenSSL's error queue is not the handshake's business.
  ERR_pop_to_mark();
  return X509_verify_cert(ctx);
}

CABundle* systemCABundle() {
  static CABundle* const bundle = []() -> CABundle* {
    if (!curlReady()) return nullptr;
    CURL* h = curl_easy_init();
    if (h == nullptr) return nullptr;
    char* path = nullptr;
    std::string found;
    if (curl_easy_getinfo(h, CURLINFO_CAINFO, &path) == CURLE_OK && path != nullptr) found = path;
    curl_easy_cleanup(h);
    // Lives as long as the program: handshakes may run on any thread until its very end.
    return found.empty() ? nullptr : new CABundle(std::move(found));
  }();
  return bundle;
}

}  // namespace kestrove::desktop
