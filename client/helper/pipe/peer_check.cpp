/*
 * Decides whether the process at the other end of a socket may be treated as the installed client.
 * A peer is first captured as a HeldPeer, then verifyPeer runs cheap tests on its identity and
 * command line, compares its image with the installed file, and judges its mapped code and digest
 * last. Two caches spare repeated work, one for the executable's file status and one for processes
 * already judged, each under its own mutex. Any doubt or failed system call ends in an error.
 */
#include "client/helper/pipe/peer_check.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "client/base/sha256.h"
#include "client/helper/os/common.h"
#include "client/helper/os/files.h"
#include "client/helper/os/paths.h"

namespace kestrove::helper {
namespace {

// A new client flag must be added here or the client is refused when started with it. It must also
// contain no entry of kForeignFlags, which is tested first.
constexpr std::array<std::string_view, 3> kClientFlags = {"--hidden", "--autostart",
                                                          "--updated"};

// Matched as substrings of a lowered line, so entries must be lower case, and "--inspect" also
// catches "--inspect-brk".
constexpr std::array<std::string_view, 8> kForeignFlags = {
    "--type=",   "--inspect",   "--remote-debugging", "--require",
    "--eval",    "--js-flags",  "--app=",             "electron_run_as_node",
};

Error refused() {
  return failure(ErrorCode::PERMISSION_REQUIRED);
}

}  // namespace

Result<HeldPeer> peerForConnection(int socketFd) {
  return holdPeer(socketFd);
}

bool validAppArguments(const std::vector<std::string>& arguments,
                       const std::string& clientExecutable) {
  // The empty test comes first because front() and begin() + 1 need at least one element.
  if (arguments.empty() || !samePath(arguments.front(), clientExecutable)) return false;
  return std::all_of(arguments.begin() + 1, arguments.end(), [](const std::string& argument) {
    return std::find(kClientFlags.begin(), kClientFlags.end(), argument) != kClientFlags.end();
  });
}

bool hasForeignFlag(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) {
    // No listed flag contains a space, so the separator keeps two neighbouring arguments, such as
    // "--ty" and "pe=", from forming a match together.
    if (!line.empty()) line += ' ';
    line += argument;
  }
  std::transform(line.begin(), line.end(), line.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return std::any_of(kForeignFlags.begin(), kForeignFlags.end(), [&](std::string_view flag) {
    return line.find(flag) != std::string::npos;
  });
}

// The change time matters most: a write or chmod moves it, while a modification time can be set
// back by its owner.
bool PeerVerifier::FileStatus::operator==(const FileStatus& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         mode == other.mode && owner == other.owner && group == other.group &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

PeerVerifier::FileStatus PeerVerifier::statusOf(const struct stat& st) {
  FileStatus status;
  status.device = st.st_dev;
  status.inode = st.st_ino;
  status.size = st.st_size;
  status.mode = st.st_mode;
  status.owner = st.st_uid;
  status.group = st.st_gid;
  status.modified = st.st_mtim;
  status.changed = st.st_ctim;
  return status;
}

Status PeerVerifier::verifyCode(const HeldPeer& held) {
  // A reused process id comes with another birth, and a newly mapped library with another codeKey,
  // so neither finds the old entry.
  const JudgedCode current{held.peer.PID, held.peer.Birth, held.codeKey};
  {
    MutexLock lock(codeMu_);
    if (std::find(judged_.begin(), judged_.end(), current) != judged_.end()) return okStatus();
  }
  struct stat image {};
  if (::fstat(held.image.get(), &image) != 0) return refused();
  for (const MappedImage& mapped : held.mappings) {
    struct stat file {};
    if (::stat(mappedFilePath(held, mapped).c_str(), &file) != 0) return refused();
    // The executable's own mapping needs no test here, as verifyPeer has already matched and
    // tested that file.
    if (file.st_dev == image.st_dev && file.st_ino == image.st_ino) continue;
    struct stat named {};
    if (::stat(mapped.path.c_str(), &named) != 0 || named.st_dev != file.st_dev ||
        named.st_ino != file.st_ino) {
      return refused();
    }
    if (!isProtected_(mapped.path).ok()) return refused();
  }
  // Pages of the mapped files are changed only through a write into the process (its memory
  // file or a tracer, which the client closes to its user's other processes from its first
  // instruction) or by code running in it: both leave them changed whenever they are looked at.
  Result<bool> modified = modifiedCode(held);
  // Failing to compare the pages counts as finding them changed.
  if (!modified.ok() || *modified) return refused();
  MutexLock lock(codeMu_);
  // Entries leave in order of insertion, and a hit does not renew one: the 17th pushes out the
  // first, whose process is then judged afresh.
  if (judged_.size() >= kJudgedCodeLimit) judged_.pop_front();
  judged_.push_back(current);
  return okStatus();
}

Status PeerVerifier::verifyPeer(const HeldPeer& held) {
  const Peer& peer = held.peer;
  const std::string& client = installation_.appExecutable;
  if (peer.PID <= 0 || peer.User.empty() || client.empty()) return refused();
  if (!samePath(peer.Executable, client)) return refused();
  if (hasForeignFlag(peer.Arguments)) return refused();
  if (!validAppArguments(peer.Arguments, client)) return refused();
  // A debugger, or any tracer, can make the process say anything.
  if (held.traced) return refused();
  if (!held.holdsConnection) return refused();
  struct stat image {};
  if (!held.image || ::fstat(held.image.get(), &image) != 0 || !S_ISREG(image.st_mode)) {
    return refused();
  }
  KN_TRY(isProtected_(client));
  struct stat st {};
  if (::stat(client.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refused();
  if (st.st_dev != image.st_dev || st.st_ino != image.st_ino) return refused();
  KN_TRY(verifyCode(held));

  {
    MutexLock lock(mu_);
    const FileStatus current = statusOf(image);
    if (!verified_ || !(*verified_ == current)) {
      // Cleared before hashing, so a failed digest leaves nothing cached and the next call hashes
      // again. The status was read before the hash, so a write during hashing shows up as a
      // difference on the next call.
      verified_.reset();
      Result<std::string> digest = digestDescriptor(held.image.get(), client);
      if (!digest.ok() || !constantTimeEqual(*digest, installation_.appSha256)) return refused();
      verified_ = current;
    }
  }
  if (!stillRunning(held)) return refused();
  return okStatus();
}

}  // namespace kestrove::helper
