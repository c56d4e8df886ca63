#include "client/helper/os/identity.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <optional>

#include "client/helper/os/common.h"
#include "client/base/unique_fd.h"

namespace kestrove::helper {

Result<std::string> Peer::key() const {
  KN_ASSIGN_OR_RETURN(const std::string executableHash, stringHash(Executable));
  return User + ":" + Birth + ":" + executableHash + ":" + std::to_string(PID);
}

bool sameOwner(const Peer& a, const Peer& b) {
  if (!sameBirth(a.Birth, b.Birth)) return false;
  const Result<std::string> ka = a.key();
  const Result<std::string> kb = b.key();
  return ka.ok() && kb.ok() && *ka == *kb;
}

std::string formatBirth(std::uint64_t startTime) {
  const auto high = static_cast<std::uint32_t>(startTime >> 32);
  const auto low = static_cast<std::uint32_t>(startTime & 0xFFFFFFFFu);
  return std::to_string(high) + ":" + std::to_string(low);
}

bool sameBirth(std::string_view stored, std::string_view current) {
  return !stored.empty() && stored == current;
}

namespace {

constexpr std::size_t kProcFileLimit = 1 << 20;

Result<std::string> readProcFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return osFailure("open " + path, errno);
  std::string out;
  std::array<char, 4096> chunk;
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return osFailure("read " + path, errno);
    if (n == 0) break;
    out.append(chunk.data(), static_cast<std::size_t>(n));
    if (out.size() > kProcFileLimit) return osFailure("read " + path, EFBIG);
  }
  return out;
}

std::string procPath(pid_t pid, std::string_view file) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(file);
}

// Field 22 of /proc/PID/stat. The command name (field 2) is in parentheses and may itself hold
// spaces and parentheses, so fields are counted from the last ')'.
Result<std::uint64_t> startTime(pid_t pid) {
  KN_ASSIGN_OR_RETURN(const std::string stat, readProcFile(procPath(pid, "stat")));
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return osFailure("parse " + procPath(pid, "stat"), EINVAL);
  std::string_view rest = std::string_view(stat).substr(close + 1);
  // rest begins with " state ppid ...": field 3 is the first after ')'.
  int field = 2;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t end = rest.find(' ');
    const std::string_view token = rest.substr(0, end);
    ++field;
    if (field == 22) {
      std::uint64_t value = 0;
      const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
      if (ec != std::errc() || ptr != token.data() + token.size() || token.empty()) break;
      return value;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return osFailure("parse " + procPath(pid, "stat"), EINVAL);
}

// The effective user id from /proc/PID/status ("Uid:\treal\teffective\tsaved\tfs").
Result<std::string> effectiveUser(pid_t pid) {
  KN_ASSIGN_OR_RETURN(const std::string status, readProcFile(procPath(pid, "status")));
  const std::size_t at = status.find("\nUid:");
  if (at != std::string::npos) {
    std::string_view line = std::string_view(status).substr(at + 5);
    line = line.substr(0, line.find('\n'));
    std::array<std::string_view, 2> ids;
    for (std::string_view& id : ids) {
      while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
      const std::size_t end = line.find_first_of("\t ");
      id = line.substr(0, end);
      line = end == std::string_view::npos ? std::string_view() : line.substr(end);
    }
    if (!ids[1].empty()) return std::string(ids[1]);
  }
  return osFailure("parse " + procPath(pid, "status"), EINVAL);
}

Result<std::string> imagePath(pid_t pid) {
  const std::string link = procPath(pid, "exe");
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0) return osFailure("readlink " + link, errno);
  if (static_cast<std::size_t>(n) >= target.size())
    return osFailure("readlink " + link, ENAMETOOLONG);
  target.resize(static_cast<std::size_t>(n));
  return target;
}

Result<std::vector<std::string>> commandLine(pid_t pid) {
  KN_ASSIGN_OR_RETURN(const std::string raw, readProcFile(procPath(pid, "cmdline")));
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  return args;
}

Result<Peer> identify(pid_t pid, std::optional<uid_t> uid) {
  if (pid <= 0) return osFailure("identify process", ESRCH);
  KN_ASSIGN_OR_RETURN(const std::uint64_t before, startTime(pid));
  Peer peer;
  peer.PID = pid;
  if (uid) {
    peer.User = std::to_string(*uid);
  } else {
    KN_ASSIGN_OR_RETURN(peer.User, effectiveUser(pid));
  }
  KN_ASSIGN_OR_RETURN(peer.Executable, imagePath(pid));
  KN_ASSIGN_OR_RETURN(peer.Arguments, commandLine(pid));
  KN_ASSIGN_OR_RETURN(const std::uint64_t after, startTime(pid));
  // Another process took the id while it was being read: what was read is not one process's.
  if (after != before) return osFailure("identify process " + std::to_string(pid), ESRCH);
  peer.Birth = formatBirth(before);
  return peer;
}

}  // namespace

Result<std::string> processBirth(pid_t pid) {
  if (pid <= 0) return osFailure("identify process", ESRCH);
  KN_ASSIGN_OR_RETURN(const std::uint64_t start, startTime(pid));
  return formatBirth(start);
}

std::string birthOrUnknown(pid_t pid) {
  Result<std::string> birth = processBirth(pid);
  return birth.ok() ? std::move(birth).value() : std::string();
}

Result<Peer> identifyProcess(pid_t pid) {
  return identify(pid, std::nullopt);
}

Result<Peer> identifyPeer(int socketFd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
    return osFailure("peer credentials", errno);
  }
  // A peer in another process-id namespace has no id here.
  if (cred.pid <= 0) return osFailure("peer credentials", ESRCH);
  return identify(cred.pid, cred.uid);
}

}  // namespace kestrove::helper
