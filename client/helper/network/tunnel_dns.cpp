#include "client/helper/network/tunnel_dns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <systemd/sd-bus.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "client/helper/os/common.h"
#include "client/helper/os/files.h"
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

Status ResolvConfDNS::point(const Context& ctx, const TunnelLink&) {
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

Status ResolvConfDNS::restore(const Context&, const std::optional<TunnelLink>&) {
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

namespace {

constexpr const char* kResolvedName = "org.freedesktop.resolve1";
constexpr const char* kResolvedPath = "/org/freedesktop/resolve1";
constexpr const char* kResolvedManager = "org.freedesktop.resolve1.Manager";
constexpr const char* kNoSuchLink = "org.freedesktop.resolve1.NoSuchLink";
constexpr std::uint64_t kCallLimitUsec = 3'000'000;

struct BusFree {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusFree>;

Error busFailure(std::string_view what, int err) {
  return Error::wrap(ErrorCode::NETWORK_RECOVERY_REQUIRED, osFailure(what, -err));
}

Result<Bus> connectBus(const std::string& address) {
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  if (r < 0) return busFailure("sd_bus_new", r);
  Bus bus(raw);
  if ((r = sd_bus_set_address(bus.get(), address.c_str())) < 0 ||
      (r = sd_bus_set_bus_client(bus.get(), 1)) < 0 ||
      (r = sd_bus_set_method_call_timeout(bus.get(), kCallLimitUsec)) < 0 ||
      (r = sd_bus_start(bus.get())) < 0) {
    return busFailure("system bus", r);
  }
  return bus;
}

// One call of the resolver's manager; `nameOnError` receives the D-Bus error name of a refusal.
template <typename Build>
Status callManager(sd_bus* bus, const char* method, Build&& build,
                   std::string* nameOnError = nullptr) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, kResolvedName, kResolvedPath,
                                         kResolvedManager, method);
  if (r < 0) return busFailure(method, r);
  std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> call(raw,
                                                                          sd_bus_message_unref);
  if ((r = build(call.get())) < 0) return busFailure(method, r);
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, which is a C compound literal
  sd_bus_message* reply = nullptr;
  r = sd_bus_call(bus, call.get(), kCallLimitUsec, &error, &reply);
  sd_bus_message_unref(reply);
  if (r < 0) {
    if (nameOnError != nullptr && error.name != nullptr) *nameOnError = error.name;
    Error e = Error::wrap(ErrorCode::NETWORK_RECOVERY_REQUIRED,
                          Error::plain(std::string(method) + ": " +
                                       (error.message != nullptr ? error.message : "refused")));
    sd_bus_error_free(&error);
    return e;
  }
  sd_bus_error_free(&error);
  return okStatus();
}

Result<std::int32_t> linkIndex(const TunnelLink& tun) {
  if (tun.index == 0 || tun.index > INT32_MAX) return failure(ErrorCode::NETWORK_RECOVERY_REQUIRED);
  return static_cast<std::int32_t>(tun.index);
}

}  // namespace

Status ResolvedDNS::point(const Context& ctx, const TunnelLink& tun) {
  KN_TRY(ctx.check());
  KN_ASSIGN_OR_RETURN(const std::int32_t index, linkIndex(tun));
  KN_ASSIGN_OR_RETURN(Bus bus, connectBus(busAddress_));
  in_addr resolver{};
  if (::inet_pton(AF_INET, std::string(kTunnelDNSAddress).c_str(), &resolver) != 1) {
    return failure(ErrorCode::NETWORK_RECOVERY_REQUIRED);
  }
  KN_TRY(callManager(bus.get(), "SetLinkDNS", [&](sd_bus_message* m) {
    int r;
    if ((r = sd_bus_message_append(m, "i", index)) < 0) return r;
    if ((r = sd_bus_message_open_container(m, 'a', "(iay)")) < 0) return r;
    if ((r = sd_bus_message_open_container(m, 'r', "iay")) < 0) return r;
    if ((r = sd_bus_message_append(m, "i", static_cast<std::int32_t>(AF_INET))) < 0) return r;
    if ((r = sd_bus_message_append_array(m, 'y', &resolver, sizeof resolver)) < 0) return r;
    if ((r = sd_bus_message_close_container(m)) < 0) return r;
    return sd_bus_message_close_container(m);
  }));
  // "~.": every name goes to this link's resolver (a routing-only domain of the root).
  KN_TRY(callManager(bus.get(), "SetLinkDomains", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "ia(sb)", index, 1, ".", 1);
  }));
  return callManager(bus.get(), "SetLinkDefaultRoute", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "ib", index, 1);
  });
}

Status ResolvedDNS::restore(const Context& ctx, const std::optional<TunnelLink>& ours) {
  // The settings of a device go with the device; a device that is not ours is left alone.
  if (!ours) return okStatus();
  KN_TRY(ctx.check());
  KN_ASSIGN_OR_RETURN(const std::int32_t index, linkIndex(*ours));
  KN_ASSIGN_OR_RETURN(Bus bus, connectBus(busAddress_));
  std::string refusal;
  Status reverted = callManager(
      bus.get(), "RevertLink", [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", index); },
      &refusal);
  // A device that went in the meantime took its settings with it.
  if (!reverted.ok() && refusal == kNoSuchLink) return okStatus();
  return reverted;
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
