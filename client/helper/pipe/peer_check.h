// The test that a caller is the installed desktop client: the file it runs is the installed
// client executable (the same file, not merely the same name), it was started with no flag but
// the client's own, nothing traces it or runs in it from an unprotected file, the connection is
// its own, and that executable is still protected and still has the recorded digest.
#pragma once

#include <sys/stat.h>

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
  // execution (its libraries, a preloaded one) must be, in this namespace, the file its name
  // says and pass the protected-file test. The image is hashed, through its descriptor, only
  // when its status differs from the status at its last good digest, so a client beating every
  // 750 ms costs no hashing; the protected-file tests run on every call, as a change of a
  // directory's owner, mode or access list leaves the file's own status as it was. The process
  // must still run when the check ends, so that everything read of it was its own.
  Status verifyPeer(const HeldPeer& held) KN_EXCLUDES(mu_);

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

  const Installation installation_;
  const ProtectedFileTest isProtected_;
  Mutex mu_;
  std::optional<FileStatus> verified_ KN_GUARDED_BY(mu_);
};

}  // namespace kestrove::helper
