#include "client/helper/os/identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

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
// A client with a web view maps a few thousand regions; its map list stays far below this.
constexpr std::size_t kMapsLimit = 16 << 20;

// Older C library headers lack the option; the kernel has had it since 6.5.
#ifndef SO_PEERPIDFD
constexpr int SO_PEERPIDFD = 77;
#endif

Result<std::string> readProcFile(const std::string& path, std::size_t limit = kProcFileLimit) {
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
    if (out.size() > limit) return osFailure("read " + path, EFBIG);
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
  KN_ASSIGN_OR_RETURN(const std::string raw,
                      readProcFile(procPath(pid, "cmdline"), kCommandLineLimit));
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

Result<PeerCredentials> peerCredentials(int socketFd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
    return osFailure("peer credentials", errno);
  }
  // A peer in another process-id namespace has no id here.
  if (cred.pid <= 0) return osFailure("peer credentials", ESRCH);
  return PeerCredentials{cred.pid, cred.uid};
}

bool mayReachHelper(uid_t uid) {
  if (uid == 0) return true;
  char** sessions = nullptr;
  const int count = ::sd_uid_get_sessions(uid, 0, &sessions);
  bool interactive = false;
  for (int i = 0; i < count; ++i) {
    char* sessionClass = nullptr;
    // A remote session (ssh, a remote desktop) is the counterpart of a network logon; a session
    // whose remoteness cannot be read counts as remote.
    if (!interactive && ::sd_session_get_class(sessions[i], &sessionClass) >= 0 &&
        sessionClass != nullptr && std::strcmp(sessionClass, "user") == 0 &&
        ::sd_session_is_remote(sessions[i]) == 0) {
      interactive = true;
    }
    std::free(sessionClass);
    std::free(sessions[i]);
  }
  std::free(sessions);
  return interactive;
}

namespace {

// The pidfd of the socket's peer: the kernel's own (SO_PEERPIDFD) names the very process that
// connected; where the kernel lacks it, one opened for the recorded id, which the start time read
// before and after the identification then ties to the same process.
Result<UniqueFd> peerProcess(int socketFd, pid_t pid) {
  int fd = -1;
  socklen_t length = sizeof fd;
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &fd, &length) == 0 && fd >= 0) {
    return UniqueFd(fd);
  }
  if (errno != ENOPROTOOPT && errno != EINVAL) return osFailure("peer pidfd", errno);
  const long opened = ::syscall(SYS_pidfd_open, pid, 0);
  if (opened < 0) return osFailure("pidfd_open", errno);
  return UniqueFd(static_cast<int>(opened));
}

// "TracerPid:" of /proc/PID/status: anything but 0 is a debugger (or any tracer) attached.
Result<bool> isTraced(pid_t pid) {
  KN_ASSIGN_OR_RETURN(const std::string status, readProcFile(procPath(pid, "status")));
  const std::size_t at = status.find("\nTracerPid:");
  if (at == std::string::npos) return osFailure("parse " + procPath(pid, "status"), EINVAL);
  std::string_view value = std::string_view(status).substr(at + 11);
  value = value.substr(0, value.find('\n'));
  while (!value.empty() && (value.front() == '\t' || value.front() == ' ')) value.remove_prefix(1);
  return value != "0";
}

// Every file mapping with execute permission in /proc/PID/maps, each opened through
// /proc/PID/map_files so that the file itself is judged, not a name that may mean another file
// in this namespace. Anonymous and special regions ([vdso], a JIT's) name no file.
Result<std::vector<MappedImage>> executableMappings(pid_t pid) {
  KN_ASSIGN_OR_RETURN(const std::string maps, readProcFile(procPath(pid, "maps"), kMapsLimit));
  std::vector<MappedImage> images;
  std::string_view rest = maps;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // "start-end perms offset dev inode   path"
    std::array<std::string_view, 5> fields;
    for (std::string_view& field : fields) {
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      const std::size_t space = line.find(' ');
      field = line.substr(0, space);
      line = space == std::string_view::npos ? std::string_view() : line.substr(space);
    }
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (fields[1].size() < 3 || fields[1][2] != 'x' || fields[4] == "0") continue;
    MappedImage image;
    image.path = std::string(line);
    const std::string mapFile = procPath(pid, "map_files/" + std::string(fields[0]));
    struct stat st {};
    if (::stat(mapFile.c_str(), &st) != 0) return osFailure("stat " + mapFile, errno);
    image.device = st.st_dev;
    image.inode = st.st_ino;
    if (images.empty() || images.back().device != image.device ||
        images.back().inode != image.inode || images.back().path != image.path) {
      images.push_back(std::move(image));
    }
  }
  return images;
}

// The inode of the socket at the other end of `socketFd`, from the kernel's socket diagnostics.
// A socket diagnostics socket of the network namespace that the process behind `pidFd` runs in.
// The server's end of an accepted Unix connection belongs to the namespace of the process that
// connected, which need not be ours (a caller in a namespace of its own that reaches the socket
// through the file system), and the kernel looks sockets up only in the asking socket's own
// namespace. A thread of its own enters that namespace, makes the socket and ends; the socket
// stays in the namespace it was made in.
Result<UniqueFd> diagnosticsSocketOf(int pidFd) {
  UniqueFd diag;
  int error = 0;
  try {
    std::thread([&] {
      if (::setns(pidFd, CLONE_NEWNET) != 0) {
        error = errno;
        return;
      }
      diag.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
      if (!diag) error = errno;
    }).join();
  } catch (const std::system_error& e) {
    error = e.code().value();
  }
  if (!diag) return osFailure("sock_diag", error);
  return diag;
}

Result<ino_t> peerSocketInode(int socketFd, int peerPidFd) {
  struct stat own {};
  if (::fstat(socketFd, &own) != 0) return osFailure("stat socket", errno);
  KN_ASSIGN_OR_RETURN(const UniqueFd diag, diagnosticsSocketOf(peerPidFd));
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_UNIX;
  query.request.udiag_ino = static_cast<__u32>(own.st_ino);
  query.request.udiag_show = UDIAG_SHOW_PEER;
  query.request.udiag_cookie[0] = ~0u;
  query.request.udiag_cookie[1] = ~0u;
  if (::send(diag.get(), &query, sizeof query, 0) < 0) return osFailure("sock_diag", errno);
  alignas(nlmsghdr) std::array<char, 8192> answer;
  const ssize_t n = ::recv(diag.get(), answer.data(), answer.size(), 0);
  if (n < 0) return osFailure("sock_diag", errno);
  // Netlink's own alignment, written out: its header macros cast in the old style.
  const auto align4 = [](std::size_t length) { return (length + 3) & ~std::size_t{3}; };
  const std::size_t got = static_cast<std::size_t>(n);
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer.data());
  const std::size_t headerLength = align4(sizeof(nlmsghdr));
  if (got < sizeof(nlmsghdr) || header->nlmsg_len > got || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < headerLength + sizeof(unix_diag_msg)) {
    return osFailure("sock_diag", EPROTO);
  }
  const char* at = answer.data() + headerLength + align4(sizeof(unix_diag_msg));
  const char* end = answer.data() + header->nlmsg_len;
  const std::size_t attributeHeader = align4(sizeof(nlattr));
  while (at + sizeof(nlattr) <= end) {
    nlattr attribute;
    std::memcpy(&attribute, at, sizeof attribute);
    if (attribute.nla_len < sizeof attribute || at + attribute.nla_len > end) break;
    if ((attribute.nla_type & NLA_TYPE_MASK) == UNIX_DIAG_PEER &&
        attribute.nla_len >= attributeHeader + sizeof(__u32)) {
      __u32 inode = 0;
      std::memcpy(&inode, at + attributeHeader, sizeof inode);
      return static_cast<ino_t>(inode);
    }
    at += align4(attribute.nla_len);
  }
  return osFailure("sock_diag", ENOENT);
}

// Whether process `pid` holds the socket `inode` open with close-on-exec (see `HeldPeer`).
Result<bool> holdsSocket(pid_t pid, ino_t inode) {
  const std::string fdDir = procPath(pid, "fd");
  DIR* dir = ::opendir(fdDir.c_str());
  if (dir == nullptr) return osFailure("opendir " + fdDir, errno);
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::string found;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string link = fdDir + "/" + entry->d_name;
    std::array<char, 64> target;
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n > 0 && std::string_view(target.data(), static_cast<std::size_t>(n)) == wanted) {
      found = entry->d_name;
      break;
    }
  }
  ::closedir(dir);
  if (found.empty()) return false;
  KN_ASSIGN_OR_RETURN(const std::string info, readProcFile(procPath(pid, "fdinfo/" + found)));
  const std::size_t at = info.find("flags:");
  if (at == std::string::npos) return osFailure("parse fdinfo", EINVAL);
  std::string_view value = std::string_view(info).substr(at + 6);
  while (!value.empty() && (value.front() == '\t' || value.front() == ' ')) value.remove_prefix(1);
  unsigned long flags = 0;
  const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), flags, 8);
  if (ec != std::errc()) return osFailure("parse fdinfo", EINVAL);
  return (flags & O_CLOEXEC) != 0;
}

}  // namespace

Result<HeldPeer> holdPeer(int socketFd) {
  KN_ASSIGN_OR_RETURN(const PeerCredentials cred, peerCredentials(socketFd));
  HeldPeer held;
  held.uid = cred.uid;
  KN_ASSIGN_OR_RETURN(held.process, peerProcess(socketFd, cred.pid));
  KN_ASSIGN_OR_RETURN(const std::uint64_t before, startTime(cred.pid));
  const std::string exe = procPath(cred.pid, "exe");
  held.image.reset(::open(exe.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!held.image) return osFailure("open " + exe, errno);
  KN_ASSIGN_OR_RETURN(held.peer, identify(cred.pid, cred.uid));
  KN_ASSIGN_OR_RETURN(held.traced, isTraced(cred.pid));
  KN_ASSIGN_OR_RETURN(held.mappings, executableMappings(cred.pid));
  KN_ASSIGN_OR_RETURN(const ino_t peerSocket, peerSocketInode(socketFd, held.process.get()));
  KN_ASSIGN_OR_RETURN(held.holdsConnection, holdsSocket(cred.pid, peerSocket));
  KN_ASSIGN_OR_RETURN(const std::uint64_t after, startTime(cred.pid));
  // Everything above is one process's only while that process still runs under that id.
  if (before != after || formatBirth(before) != held.peer.Birth || !stillRunning(held)) {
    return osFailure("identify process " + std::to_string(cred.pid), ESRCH);
  }
  return held;
}

bool stillRunning(const HeldPeer& held) {
  // A pidfd becomes readable when its process ends.
  pollfd fd{held.process.get(), POLLIN, 0};
  return held.process && ::poll(&fd, 1, 0) == 0;
}

}  // namespace kestrove::helper
