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

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "client/base/encoding.h"
#include "client/base/sha256.h"
#include "client/base/unique_fd.h"
#include "client/helper/os/common.h"

namespace kestrove::helper {

Result<std::string> Peer::key() const {
  KN_ASSIGN_OR_RETURN(const std::string executableHash, stringHash(Executable));
  return User + ":" + Birth + ":" + executableHash + ":" + std::to_string(PID);
}

bool sameOwner(const Peer& a, const Peer& b) {
  // Equal keys, compared by what they are made of, without hashing the image path twice.
  return sameBirth(a.Birth, b.Birth) && a.User == b.User && a.PID == b.PID &&
         a.Executable == b.Executable;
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

// Older C library headers lack the option; the kernel has had it since 6.5.
#ifndef SO_PEERPIDFD
constexpr int SO_PEERPIDFD = 77;
#endif

Result<std::string> readProcFile(const std::string& path, std::size_t limit = kProcFileLimit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return osFailure("open " + path, errno);
  std::string out;
  // A long map list (the client's has well over a thousand lines) in few reads.
  std::array<char, 16384> chunk;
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

// What process `pid`, started at `birth`, is. Only one process's while the caller finds the same
// start time after reading it.
Result<Peer> describe(pid_t pid, std::optional<uid_t> uid, std::uint64_t birth) {
  Peer peer;
  peer.PID = pid;
  if (uid) {
    peer.User = std::to_string(*uid);
  } else {
    KN_ASSIGN_OR_RETURN(peer.User, effectiveUser(pid));
  }
  KN_ASSIGN_OR_RETURN(peer.Executable, imagePath(pid));
  KN_ASSIGN_OR_RETURN(peer.Arguments, commandLine(pid));
  peer.Birth = formatBirth(birth);
  return peer;
}

Result<Peer> identify(pid_t pid, std::optional<uid_t> uid) {
  if (pid <= 0) return osFailure("identify process", ESRCH);
  KN_ASSIGN_OR_RETURN(const std::uint64_t before, startTime(pid));
  KN_ASSIGN_OR_RETURN(Peer peer, describe(pid, uid, before));
  KN_ASSIGN_OR_RETURN(const std::uint64_t after, startTime(pid));
  // Another process took the id while it was being read: what was read is not one process's.
  if (after != before) return osFailure("identify process " + std::to_string(pid), ESRCH);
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
// connected; where the kernel lacks it, one opened for the recorded id, whose process must then
// show that it holds the connection. Either stays that process's for as long as it runs.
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

// The address of a map list's "start-end" field, in hexadecimal.
bool parseRange(std::string_view text, CodeRange& range) {
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return false;
  const auto hex = [](std::string_view digits, std::uintptr_t& value) {
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    return ec == std::errc() && ptr == digits.data() + digits.size() && !digits.empty();
  };
  return hex(text.substr(0, dash), range.start) && hex(text.substr(dash + 1), range.end) &&
         range.start < range.end;
}

// The files the process has mapped for execution, from /proc/PID/maps within the bounds above:
// each file once (by the device and inode its map list gives, and its name), every such
// mapping's addresses, and the key of their lines. A map list beyond a bound is refused before
// anything else of it is looked at.
Status readCode(pid_t pid, HeldPeer& held) {
  KN_ASSIGN_OR_RETURN(const std::string maps,
                      readProcFile(procPath(pid, "maps"), kMapListLimit));
  Sha256 key;
  std::set<std::pair<std::string_view, std::string_view>> files;
  std::string_view rest = maps;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view whole = rest.substr(0, end);
    std::string_view line = whole;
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
    // Executable memory that is no file's (inode 0) is not judged.
    if (fields[1].size() < 3 || fields[1][2] != 'x' || fields[4] == "0") continue;
    if (held.fileCode.size() >= kCodeMappingLimit) return osFailure("maps", E2BIG);
    KN_TRY(key.update(whole));
    KN_TRY(key.update("\n"));
    CodeRange range;
    if (!parseRange(fields[0], range)) return osFailure("parse " + procPath(pid, "maps"), EINVAL);
    held.fileCode.push_back(range);
    // The device and inode fields side by side in the line: "dev inode".
    const std::string_view file(fields[3].data(),
                                static_cast<std::size_t>(fields[4].data() + fields[4].size() -
                                                         fields[3].data()));
    if (!files.emplace(file, line).second) continue;
    if (files.size() > kMappedFileLimit) return osFailure("maps", E2BIG);
    held.mappings.push_back(
        MappedImage{std::string(line), std::string(fields[0]), std::string(file)});
  }
  KN_ASSIGN_OR_RETURN(const Sha256Digest digest, key.finish());
  held.codeKey = hexEncode(digest);
  return okStatus();
}

// The inode of the socket at the other end of `socketFd`, from the kernel's socket diagnostics.
// A socket diagnostics socket of the network namespace that the process behind `pidFd` runs in.
// The server's end of an accepted Unix connection belongs to the namespace of the process that
// connected, which need not be ours (a caller in a namespace of its own that reaches the socket
// through the file system), and the kernel looks sockets up only in the asking socket's own
// namespace. A thread of its own enters that namespace, makes the socket and ends; the socket
// stays in the namespace it was made in.
Result<UniqueFd> diagnosticsSocketOf(pid_t pid, int pidFd) {
  UniqueFd diag;
  // Where the caller runs in the helper's own namespace (as the client does), no thread is needed.
  struct stat own {};
  struct stat theirs {};
  if (::stat("/proc/self/ns/net", &own) == 0 &&
      ::stat(procPath(pid, "ns/net").c_str(), &theirs) == 0 && own.st_dev == theirs.st_dev &&
      own.st_ino == theirs.st_ino) {
    diag.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag) return osFailure("sock_diag", errno);
    return diag;
  }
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

Result<ino_t> peerSocketInode(int socketFd, pid_t peer, int peerPidFd) {
  struct stat own {};
  if (::fstat(socketFd, &own) != 0) return osFailure("stat socket", errno);
  KN_ASSIGN_OR_RETURN(const UniqueFd diag, diagnosticsSocketOf(peer, peerPidFd));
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
  std::size_t seen = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (++seen > kDescriptorLimit) break;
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
  KN_ASSIGN_OR_RETURN(held.peer, describe(cred.pid, cred.uid, before));
  KN_ASSIGN_OR_RETURN(held.traced, isTraced(cred.pid));
  KN_TRY(readCode(cred.pid, held));
  KN_ASSIGN_OR_RETURN(const ino_t peerSocket,
                      peerSocketInode(socketFd, cred.pid, held.process.get()));
  KN_ASSIGN_OR_RETURN(held.holdsConnection, holdsSocket(cred.pid, peerSocket));
  // Everything above is one process's only while that process still runs under that id: the
  // process descriptor, opened before anything was read, says it never ended, so no other
  // process can have taken the id meanwhile.
  if (!stillRunning(held)) return osFailure("identify process " + std::to_string(cred.pid), ESRCH);
  return held;
}

std::string mappedFilePath(const HeldPeer& held, const MappedImage& image) {
  return procPath(static_cast<pid_t>(held.peer.PID), "map_files/" + image.range);
}

Result<bool> modifiedCode(const HeldPeer& held) {
  const std::string path = procPath(static_cast<pid_t>(held.peer.PID), "pagemap");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return osFailure("open " + path, errno);
  // One 64-bit entry per page: bit 63 present, bit 62 swapped, bit 61 a file's page (or shared
  // anonymous memory).
  constexpr std::uint64_t kPresent = std::uint64_t{1} << 63;
  constexpr std::uint64_t kSwapped = std::uint64_t{1} << 62;
  constexpr std::uint64_t kFilePage = std::uint64_t{1} << 61;
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::array<std::uint64_t, 512> entries;
  for (const CodeRange& range : held.fileCode) {
    for (std::uintptr_t at = range.start / page; at < range.end / page;) {
      const std::size_t want =
          std::min<std::uintptr_t>(entries.size(), range.end / page - at);
      const ssize_t n = ::pread(fd.get(), entries.data(), want * sizeof entries[0],
                                static_cast<off_t>(at * sizeof entries[0]));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || n % static_cast<ssize_t>(sizeof entries[0]) != 0) {
        return osFailure("read " + path, n < 0 ? errno : EIO);
      }
      const std::size_t got = static_cast<std::size_t>(n) / sizeof entries[0];
      for (std::size_t i = 0; i < got; ++i) {
        const std::uint64_t entry = entries[i];
        if ((entry & kSwapped) != 0 || ((entry & kPresent) != 0 && (entry & kFilePage) == 0)) {
          return true;
        }
      }
      at += got;
    }
  }
  return false;
}

bool stillRunning(const HeldPeer& held) {
  // A pidfd becomes readable when its process ends.
  pollfd fd{held.process.get(), POLLIN, 0};
  return held.process && ::poll(&fd, 1, 0) == 0;
}

}  // namespace kestrove::helper
