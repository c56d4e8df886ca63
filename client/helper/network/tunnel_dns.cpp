#include "client/helper/network/tunnel_dns.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "client/helper/os/common.h"
#include "client/helper/os/files.h"
#include "client/helper/os/process.h"
#include "client/helper/records/json.h"

namespace kestrove::helper {
namespace {

constexpr std::size_t kResolvConfLimit = 65536;

std::string tunnelResolvConf() {
  return "# Written by the connection helper while a connection is up; the machine's own file\n"
         "# is put back when it ends.\n"
         "nameserver " +
         std::string(kTunnelDNSAddress) + "\n";
}

// The marker kept instead of a backup when the machine had no resolv.conf at all.
std::string absentMarker(const std::string& backup) {
  return backup + ".absent";
}

Result<bool> exists(const std::string& path, struct stat* st) {
  if (::lstat(path.c_str(), st) == 0) return true;
  if (errno == ENOENT) return false;
  return osFailure("lstat " + path, errno);
}

Result<std::string> readLink(const std::string& path) {
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n < 0) return osFailure("readlink " + path, errno);
  if (static_cast<std::size_t>(n) >= target.size()) return failure(ErrorCode::INVALID_INPUT);
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// Puts a symbolic link to `target` at `path` atomically (a new link beside it, moved over it).
Status placeLink(const std::string& target, const std::string& path) {
  const std::string temp = path + "." + nonce() + ".tmp";
  if (::symlink(target.c_str(), temp.c_str()) != 0) return osFailure("symlink " + temp, errno);
  Status moved = replaceFile(temp, path);
  if (!moved.ok()) ::unlink(temp.c_str());
  return moved;
}

Status removeIfThere(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return osFailure("unlink " + path, errno);
  return okStatus();
}

}  // namespace

std::vector<std::string> nameservers(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    constexpr std::string_view kKey = "nameserver";
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    if (line.empty() || (line[0] != ' ' && line[0] != '\t')) continue;
    while (!line.empty() && (line[0] == ' ' || line[0] == '\t')) line.remove_prefix(1);
    std::size_t stop = 0;
    while (stop < line.size() && line[stop] != ' ' && line[stop] != '\t' && line[stop] != '\r' &&
           line[stop] != '#' && line[stop] != ';') {
      ++stop;
    }
    const std::string_view address = line.substr(0, stop);
    if (!address.empty() && address != kTunnelDNSAddress) out.emplace_back(address);
  }
  return out;
}

Status ResolvConfDNS::point(const Context& ctx, std::string_view) {
  if (ctx.done()) return failure(ErrorCode::CANCELLED);
  struct stat st {};
  KN_ASSIGN_OR_RETURN(const bool backedUp, exists(backup_, &st));
  KN_ASSIGN_OR_RETURN(const bool markedAbsent, exists(absentMarker(backup_), &st));
  if (!backedUp && !markedAbsent) {
    KN_ASSIGN_OR_RETURN(const bool present, exists(path_, &st));
    if (!present) {
      KN_TRY(writeFileAtomic(absentMarker(backup_), "", 0600));
    } else if (S_ISLNK(st.st_mode)) {
      KN_ASSIGN_OR_RETURN(const std::string target, readLink(path_));
      KN_TRY(placeLink(target, backup_));
    } else if (S_ISREG(st.st_mode)) {
      KN_TRY(copyFile(path_, backup_, st.st_mode & 07777));
    } else {
      return failure(ErrorCode::NETWORK_RECOVERY_REQUIRED);
    }
  }
  return writeFileAtomic(path_, tunnelResolvConf(), 0644);
}

Status ResolvConfDNS::restore(const Context&, std::string_view, bool) {
  struct stat st {};
  KN_ASSIGN_OR_RETURN(const bool backedUp, exists(backup_, &st));
  if (backedUp) {
    if (S_ISLNK(st.st_mode)) {
      KN_ASSIGN_OR_RETURN(const std::string target, readLink(backup_));
      KN_TRY(placeLink(target, path_));
    } else {
      KN_TRY(copyFile(backup_, path_, st.st_mode & 07777));
    }
    return removeIfThere(backup_);
  }
  KN_ASSIGN_OR_RETURN(const bool markedAbsent, exists(absentMarker(backup_), &st));
  if (markedAbsent) {
    KN_TRY(removeIfThere(path_));
    return removeIfThere(absentMarker(backup_));
  }
  return okStatus();
}

Result<JSONValue> ResolvConfDNS::physicalSettings(const Context&) {
  // While a session holds the file, the machine's own settings are in the backup.
  struct stat st {};
  std::string source = path_;
  KN_ASSIGN_OR_RETURN(const bool backedUp, exists(backup_, &st));
  if (backedUp && S_ISLNK(st.st_mode)) {
    Result<std::string> target = readLink(backup_);
    if (!target.ok()) return std::move(target).error();
    source = std::move(*target);
    if (source.empty() || source[0] != '/') source = parentDirectory(path_) + "/" + source;
  } else if (backedUp) {
    source = backup_;
  }
  JSONValue::Array servers;
  int openErrno = 0;
  Result<std::string> text = readFilePrefix(source, kResolvConfLimit, &openErrno);
  if (text.ok()) {
    for (std::string& s : nameservers(*text)) servers.push_back(JSONValue::string(std::move(s)));
  } else if (openErrno != ENOENT) {
    return std::move(text).error();
  }
  return JSONValue::object({{"nameservers", JSONValue::array(std::move(servers))}});
}

Status ResolvedDNS::point(const Context& ctx, std::string_view tun) {
  const std::string device(tun);
  KN_TRY(run(ctx, program_, "", {"dns", device, std::string(kTunnelDNSAddress)}, environment_,
             clock_));
  KN_TRY(run(ctx, program_, "", {"domain", device, "~."}, environment_, clock_));
  KN_TRY(run(ctx, program_, "", {"default-route", device, "yes"}, environment_, clock_));
  return okStatus();
}

Status ResolvedDNS::restore(const Context& ctx, std::string_view tun, bool tunTagged) {
  // The settings of a device go with the device; a device that is not ours is left alone.
  if (!tunTagged) return okStatus();
  KN_TRY(run(ctx, program_, "", {"revert", std::string(tun)}, environment_, clock_));
  return okStatus();
}

Result<JSONValue> ResolvedDNS::physicalSettings(const Context&) {
  JSONValue::Array servers;
  int openErrno = 0;
  Result<std::string> text = readFilePrefix(uplinkFile_, kResolvConfLimit, &openErrno);
  if (text.ok()) {
    for (std::string& s : nameservers(*text)) servers.push_back(JSONValue::string(std::move(s)));
  } else if (openErrno != ENOENT) {
    return std::move(text).error();
  }
  return JSONValue::object({{"nameservers", JSONValue::array(std::move(servers))}});
}

bool resolvedRunning(const std::string& socketPath) {
  struct stat st {};
  return ::stat(socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace kestrove::helper
