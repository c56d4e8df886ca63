#include "client/helper/network/tunnel_dns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <systemd/sd-bus.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

// Puts a symbolic link to `target` at `path` atomically (a new link beside it, named as the
// atomic writes name their temporary files, moved over it).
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

Status ResolvConfDNS::removeLeftovers() {
  for (const std::string& target : {path_, backup_, absentMarker(backup_)}) {
    KN_TRY(removeNonceTemporaries(target));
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
// Each call of the service, the connection to the bus included, has the runner contract's 3 s.
constexpr std::chrono::milliseconds kCallLimit{3000};
// How long a call that met a link the service has not learned yet waits before it asks again.
constexpr std::chrono::milliseconds kLearnRetryPause{50};

struct BusFree {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusFree>;
using Clock = std::chrono::steady_clock;

Error busFailure(std::string_view what, int err) {
  return Error::wrap(ErrorCode::NETWORK_RECOVERY_REQUIRED, osFailure(what, -err));
}

// Starts the connection without waiting for it: the socket's connection, the authentication and
// the bus's greeting all go on while the first call waits for its reply, under that call's limit.
Result<Bus> openBus(const std::string& address) {
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  if (r < 0) return busFailure("sd_bus_new", r);
  Bus bus(raw);
  if ((r = sd_bus_set_address(bus.get(), address.c_str())) < 0 ||
      (r = sd_bus_set_bus_client(bus.get(), 1)) < 0 || (r = sd_bus_start(bus.get())) < 0) {
    return busFailure("system bus", r);
  }
  return bus;
}

// What came back for one asynchronous call.
struct Reply {
  bool done = false;
  std::string errorName;     // the D-Bus error name of a refusal, empty for a return
  std::string errorMessage;
};

int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* reply = static_cast<Reply*>(userdata);
  reply->done = true;
  if (const sd_bus_error* e = sd_bus_message_get_error(m); e != nullptr) {
    reply->errorName = e->name != nullptr ? e->name : "refused";
    reply->errorMessage = e->message != nullptr ? e->message : "refused";
  }
  return 0;
}

// Drives the bus until `reply` is done, `deadline` passes or `ctx` ends; never blocks beyond
// either. The caller's end is "CANCELLED", the call's own limit "NETWORK_RECOVERY_REQUIRED".
Status awaitReply(sd_bus* bus, const Reply& reply, const Context& ctx, Clock::time_point deadline,
                  const char* method) {
  for (;;) {
    if (ctx.done()) return failure(ErrorCode::CANCELLED);
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return busFailure(method, r);
    if (reply.done) return okStatus();
    if (r > 0) continue;  // more may be ready at once
    const auto now = Clock::now();
    if (now >= deadline) {
      return Error::wrap(ErrorCode::NETWORK_RECOVERY_REQUIRED,
                         Error::plain(std::string(method) + ": no answer in time"));
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                std::chrono::milliseconds(1);
    // The bus's own timers (its call time-outs) are absolute on the monotonic clock.
    std::uint64_t busTimeout = 0;
    if (sd_bus_get_timeout(bus, &busTimeout) >= 0 && busTimeout != UINT64_MAX) {
      timespec ts{};
      ::clock_gettime(CLOCK_MONOTONIC, &ts);
      const std::uint64_t nowUsec = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u +
                                    static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
      const std::uint64_t untilUsec = busTimeout > nowUsec ? busTimeout - nowUsec : 0;
      wait = std::min(wait, std::chrono::milliseconds(untilUsec / 1000 + 1));
    }
    const int fd = sd_bus_get_fd(bus);
    if (fd < 0) return busFailure(method, fd);
    r = sd_bus_get_events(bus);
    if (r < 0) return busFailure(method, r);
    pollfd fds[2] = {{fd, static_cast<short>(r), 0}, {ctx.fd(), POLLIN, 0}};
    if (::poll(fds, ctx.fd() >= 0 ? 2 : 1, static_cast<int>(wait.count())) < 0 && errno != EINTR) {
      return osFailure("poll", errno);
    }
  }
}

// One call of the resolver's manager within `deadline`. A refusal is "NETWORK_RECOVERY_REQUIRED";
// `nameOnError` receives its D-Bus error name.
template <typename Build>
Status callOnce(sd_bus* bus, const char* method, Build& build, const Context& ctx,
                Clock::time_point deadline, std::string* nameOnError) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, kResolvedName, kResolvedPath,
                                         kResolvedManager, method);
  if (r < 0) return busFailure(method, r);
  std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> call(raw,
                                                                          sd_bus_message_unref);
  if ((r = build(call.get())) < 0) return busFailure(method, r);
  Reply reply;
  sd_bus_slot* rawSlot = nullptr;
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  const std::uint64_t usec = left.count() > 0 ? static_cast<std::uint64_t>(left.count()) : 1;
  r = sd_bus_call_async(bus, &rawSlot, call.get(), onReply, &reply, usec);
  if (r < 0) return busFailure(method, r);
  // Unreferencing the slot before it fired cancels the call, so `reply` is never reached later.
  std::unique_ptr<sd_bus_slot, decltype(&sd_bus_slot_unref)> slot(rawSlot, sd_bus_slot_unref);
  KN_TRY(awaitReply(bus, reply, ctx, deadline, method));
  if (reply.errorName.empty()) return okStatus();
  if (nameOnError != nullptr) *nameOnError = reply.errorName;
  return Error::wrap(ErrorCode::NETWORK_RECOVERY_REQUIRED,
                     Error::plain(std::string(method) + ": " + reply.errorMessage));
}

// One call with its own limit of kCallLimit (and the caller's context). With `whileUnlearned`, a
// refusal because the service has not learned the link yet (it learns new devices a moment after
// the kernel made them) is asked again within the same limit.
template <typename Build>
Status callManager(sd_bus* bus, const char* method, const Context& ctx, Build&& build,
                   std::string* nameOnError = nullptr, bool whileUnlearned = false) {
  const auto deadline = Clock::now() + kCallLimit;
  for (;;) {
    std::string name;
    Status called = callOnce(bus, method, build, ctx, deadline, &name);
    if (called.ok() || !whileUnlearned || name != kNoSuchLink ||
        Clock::now() + kLearnRetryPause >= deadline) {
      if (!called.ok() && nameOnError != nullptr) *nameOnError = name;
      return called;
    }
    pollfd pause{ctx.fd(), POLLIN, 0};
    (void)::poll(&pause, ctx.fd() >= 0 ? 1 : 0, static_cast<int>(kLearnRetryPause.count()));
    if (ctx.done()) return failure(ErrorCode::CANCELLED);
  }
}

Result<std::int32_t> linkIndex(const TunnelLink& tun) {
  if (tun.index == 0 || tun.index > INT32_MAX) return failure(ErrorCode::NETWORK_RECOVERY_REQUIRED);
  return static_cast<std::int32_t>(tun.index);
}

}  // namespace

Status ResolvedDNS::point(const Context& ctx, const TunnelLink& tun) {
  KN_TRY(ctx.check());
  KN_ASSIGN_OR_RETURN(const std::int32_t index, linkIndex(tun));
  in_addr resolver{};
  if (::inet_pton(AF_INET, std::string(kTunnelDNSAddress).c_str(), &resolver) != 1) {
    return failure(ErrorCode::NETWORK_RECOVERY_REQUIRED);
  }
  KN_ASSIGN_OR_RETURN(Bus bus, openBus(busAddress_));
  // The device has only just appeared: the service may not know it yet.
  KN_TRY(callManager(
      bus.get(), "SetLinkDNS", ctx,
      [&](sd_bus_message* m) {
        int r;
        if ((r = sd_bus_message_append(m, "i", index)) < 0) return r;
        if ((r = sd_bus_message_open_container(m, 'a', "(iay)")) < 0) return r;
        if ((r = sd_bus_message_open_container(m, 'r', "iay")) < 0) return r;
        if ((r = sd_bus_message_append(m, "i", static_cast<std::int32_t>(AF_INET))) < 0) return r;
        if ((r = sd_bus_message_append_array(m, 'y', &resolver, sizeof resolver)) < 0) return r;
        if ((r = sd_bus_message_close_container(m)) < 0) return r;
        return sd_bus_message_close_container(m);
      },
      nullptr, /*whileUnlearned=*/true));
  // "~.": every name goes to this link's resolver (a routing-only domain of the root).
  KN_TRY(callManager(bus.get(), "SetLinkDomains", ctx, [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "ia(sb)", index, 1, ".", 1);
  }));
  return callManager(bus.get(), "SetLinkDefaultRoute", ctx, [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "ib", index, 1);
  });
}

Status ResolvedDNS::restore(const Context& ctx, const std::optional<TunnelLink>& ours) {
  // The settings of a device go with the device; a device that is not ours is left alone.
  if (!ours) return okStatus();
  KN_TRY(ctx.check());
  KN_ASSIGN_OR_RETURN(const std::int32_t index, linkIndex(*ours));
  KN_ASSIGN_OR_RETURN(Bus bus, openBus(busAddress_));
  std::string refusal;
  Status reverted = callManager(
      bus.get(), "RevertLink", ctx,
      [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", index); }, &refusal);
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
