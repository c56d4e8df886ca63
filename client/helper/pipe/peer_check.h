// The test that a caller is the installed desktop client: the file it runs is the installed
// client executable (the same file, not merely the same name), it was started with no flag but
// the client's own, nothing traces it or runs in it from an unprotected file or from pages of a
// file that it changed, the connection is its own, and that executable is still protected and
// still has the recorded digest.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "client/base/mutex.h"
#include "client/base/result.h"
#include "client/helper/os/identity.h"
#include "client/helper/records/types.h"

namespace kestrove::helper {

// The caller of a connection, from the socket's credentials and /proc, held by a pidfd.
Result<HeldPeer> peerForConnection(int socketFd);

// The command line as /proc gives it (already split): at least one element, the first naming
// `clientExecutable` (`samePath`), every further one exactly "--hidden", "--autostart" or
// "--updated" (any number, any order, repeats allowed).
bool validAppArguments(const std::vector<std::string>& arguments,
                       const std::string& clientExecutable);

// Whether the command line, joined and lowered, names a flag that would run something other
// than the client itself (a debugger port, an injected script, a sub-process type).
bool hasForeignFlag(const std::vector<std::string>& arguments);

class PeerVerifier {
 public:
  PeerVerifier(Installation installation, ProtectedFileTest isProtected)
      : installation_(std::move(installation)), isProtected_(std::move(isProtected)) {}

  // Success, or "PERMISSION_REQUIRED" (a failing protected-file test is passed on as it comes).
  // The file the process runs (its descriptor, opened through /proc/PID/exe) must be the
  // installed executable itself: a program bind-mounted over the client's path in the caller's
  // own mount namespace has the same name but is another file. Every other file mapped for
  // execution (its libraries, a preloaded one) must be, in this namespace, the file its name says
  // and pass the protected-file test, with none of its pages changed in the process. The image
  // is hashed, through its descriptor, only when its status differs from the status at its last
  // good digest, so a client beating every 750 ms
  // costs no hashing; the client's own protected-file test runs on every call, as a change of a
  // directory's owner, mode or access list leaves the file's own status as it was. The mapped
  // files are judged again only when the process or what it maps for execution changed. The
  // process must still run when the check ends, so that everything read of it was its own.
  //
  // Callers are checked side by side: only the digest and its cache take the shared lock.
  Status verifyPeer(const HeldPeer& held) KN_EXCLUDES(mu_, codeMu_);

 private:
  // What identifies the file's content as last digested.
  struct FileStatus {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const FileStatus& other) const;
  };
  static FileStatus statusOf(const struct stat& st);

  // The mapped files of the caller, each the file its name says and protected, and no page of
  // them changed in the process.
  Status verifyCode(const HeldPeer& held) KN_EXCLUDES(codeMu_);

  // A process whose mapped code was judged good: its id, creation time and the key of its
  // executable mappings (`HeldPeer::codeKey`).
  struct JudgedCode {
    std::int64_t pid = 0;
    std::string birth;
    std::string codeKey;
    bool operator==(const JudgedCode& other) const = default;
  };
  // Clients whose code was judged last; a few, as each user runs one client.
  static constexpr std::size_t kJudgedCodeLimit = 16;

  const Installation installation_;
  const ProtectedFileTest isProtected_;
  Mutex mu_;
  std::optional<FileStatus> verified_ KN_GUARDED_BY(mu_);
  Mutex codeMu_;
  std::deque<JudgedCode> judged_ KN_GUARDED_BY(codeMu_);
};

}  // namespace kestrove::helper
