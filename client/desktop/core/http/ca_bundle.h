// The system's CA bundle, read for each handshake without parsing all of it.
//
// Told the bundle's path, libcurl loads it whole for every connection: OpenSSL 3 parses each of
// its 140-odd certificates, public keys included, which takes tens of milliseconds of processor
// time, all to find the one or two roots that a handshake needs. `CABundle` parses the file once
// per version of it and keeps nothing parsed: only, for each certificate, where its PEM block
// lies and the hash of its subject. A handshake's verification then reads from the file the
// certificates whose subject is the subject or the issuer of one of the peer's certificates (and,
// for one that is not self-issued, its issuer in turn) into that connection's own store, and
// verifies as before: OpenSSL looks in the store only by those names.
// The index is made anew whenever the file's bytes differ from those it was made from.
// The trusted set is the bundle's, as it is on disk at each handshake.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "client/base/mutex.h"

struct x509_store_ctx_st;

namespace kestrove::desktop {

class CABundle {
 public:
  explicit CABundle(std::string path);
  CABundle(const CABundle&) = delete;
  CABundle& operator=(const CABundle&) = delete;

  const std::string& path() const { return path_; }

  // Verifies the chain of `ctx` (a handshake's, as OpenSSL's certificate verification callback
  // gets it) after adding the bundle's certificates that it may need to the context's store.
  // 1 when verified; 0 otherwise, with OpenSSL's reason in `ctx`.
  int verify(x509_store_ctx_st* ctx) KN_EXCLUDES(mu_);

  // Certificates indexed (for tests); reading the index anew when the file changed.
  std::size_t indexedForTest() KN_EXCLUDES(mu_);

 private:
  struct Entry {
    unsigned long subjectHash = 0;
    std::size_t offset = 0;  // of its PEM block in the file
    std::size_t length = 0;
  };
  // What the index was made from: the file's length and a hash of its bytes. The file is read
  // at every handshake anyway, and a file rewritten in place within one tick of the file
  // system's clock keeps its inode, length and times.
  struct Identity {
    std::size_t size = 0;
    std::size_t hash = 0;
    bool operator==(const Identity&) const = default;
  };
  // The bundle's bytes as they are now, with the index made current for them; false when the
  // file cannot be read or holds something that is not a certificate's PEM block.
  bool current(std::string* bytes) KN_REQUIRES(mu_);

  const std::string path_;
  Mutex mu_;
  bool indexed_ KN_GUARDED_BY(mu_) = false;
  bool usable_ KN_GUARDED_BY(mu_) = false;
  Identity identity_ KN_GUARDED_BY(mu_);
  std::vector<Entry> entries_ KN_GUARDED_BY(mu_);
};

// The bundle libcurl would load by default, or null when it names none.
CABundle* systemCABundle();

}  // namespace kestrove::desktop
