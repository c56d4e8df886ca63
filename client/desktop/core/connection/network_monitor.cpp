#include "client/desktop/core/connection/network_monitor.h"

#include <errno.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "client/base/sha256.h"
#include "client/base/signal.h"

namespace kestrove::desktop {
namespace {

// The helper's tunnel and other tunnel adapters: their addresses come and go with our own
// connection.
constexpr std::array<std::string_view, 3> kTunnelInterfaces = {"utun50", "ProxyTun", "vbtun0"};

bool tunnelInterface(std::string_view name) {
  return std::find(kTunnelInterfaces.begin(), kTunnelInterfaces.end(), name) !=
         kTunnelInterfaces.end();
}

}  // namespace

std::string networkFingerprint(std::span<const NetworkAddress> addresses) {
  std::vector<std::string> lines;
  lines.reserve(addresses.size());
  for (const NetworkAddress& a : addresses) {
    if (a.Internal || tunnelInterface(a.Name)) continue;
    lines.push_back(a.Name + "|" + a.Family + "|" + a.Address + "|" + a.Netmask + "|" +
                    std::to_string(a.ScopeID));
  }
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  // Hashing a few hundred bytes cannot fail short of a broken crypto library; an empty text then
  // stands for "no fingerprint", which the next sample replaces.
  Result<std::string> digest = sha256Hex(joined);
  return digest.ok() ? std::move(digest).value() : std::string();
}

NetworkEvents::NetworkEvents(Reader read, Clock& clock, ChangedFunc changed,
                             std::shared_ptr<NetlinkRoute> notifications)
    : read_(std::move(read)),
      clock_(clock),
      changed_(std::move(changed)),
      notifications_(std::move(notifications)) {}

NetworkEvents::~NetworkEvents() { Stop(); }

bool NetworkEvents::Sample() {
  Result<std::vector<NetworkAddress>> addresses = read_();
  const std::string fingerprint = addresses.ok() ? networkFingerprint(*addresses) : "";
  if (fingerprint.empty()) {
    // Nothing known changes; the next tick samples again whatever was notified.
    MutexLock lock(mu_);
    lastFailed_ = true;
    return false;
  }
  // The settle time runs on the monotonic clock: a wall clock set back would otherwise hold a
  // change back for as long as the step.
  const MonoTime now = clock_.monotonicNow();
  MutexLock lock(mu_);
  lastFailed_ = false;
  if (previous_.empty()) {
    previous_ = fingerprint;
    return false;
  }
  if (fingerprint == previous_) {
    pending_.clear();
    return false;
  }
  if (fingerprint == pending_) {
    if (now - pendingSince_ < kNetworkSettleTime) return false;
    previous_ = fingerprint;
    pending_.clear();
    return true;
  }
  pending_ = fingerprint;
  pendingSince_ = now;
  return false;
}

bool NetworkEvents::mustSample() {
  MutexLock lock(mu_);
  return lastFailed_ || previous_.empty() || !pending_.empty();
}

void NetworkEvents::Start() {
  MutexLock life(lifeMu_);
  if (task_.joinable()) return;
  cancel_.emplace();
  if (notifications_) notifications_->drainNotifications();
  (void)Sample();  // the baseline on the first start
  task_ = std::thread([this, ctx = cancel_->context()] { run(ctx); });
}

void NetworkEvents::Stop() {
  MutexLock life(lifeMu_);
  if (!task_.joinable()) return;
  cancel_->cancel();
  task_.join();
  cancel_.reset();
}

bool NetworkEvents::awaitNotification(const Context& ctx, int notifyFd) {
  {
    MutexLock lock(mu_);
    ++quietWaits_;
  }
  quiet_.notifyAll();
  for (;;) {
    std::array<pollfd, 2> fds = {pollfd{ctx.fd(), POLLIN, 0}, pollfd{notifyFd, POLLIN, 0}};
    // Without a descriptor for the context, look at it again every 20 ms.
    const int timeout = fds[0].fd < 0 ? 20 : -1;
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      (void)::poll(nullptr, 0, 20);
    }
    if (ctx.done()) return false;
    // Notifications of nothing that counts (a neighbour entry, say) leave the task waiting.
    if (fds[1].revents != 0 && notifications_->drainNotifications()) return true;
  }
}

void NetworkEvents::run(const Context& ctx) {
  const int notifyFd = notifications_ ? notifications_->notificationFd() : -1;
  bool notified = false;
  MonoTime next = clock_.monotonicNow() + kNetworkSampleInterval;
  while (!ctx.done()) {
    // Nothing notified since a sample that read the addresses, and nothing settling: no tick can
    // change anything before the kernel notifies a change, so the task waits for that alone
    // rather than waking every second to skip the sample. The tick after the notification then
    // comes when the ticker's would have.
    if (notifyFd >= 0 && !notified && !mustSample()) {
      if (!awaitNotification(ctx, notifyFd)) return;
      notified = true;
      const MonoTime now = clock_.monotonicNow();
      if (next <= now) next += (now - next) / kNetworkSampleInterval * kNetworkSampleInterval +
                               kNetworkSampleInterval;
    }
    auto tick = std::make_shared<Signal>();
    TimerHandle timer = clock_.schedule(next, [tick] { tick->fire(); });
    for (;;) {
      std::array<pollfd, 3> fds = {pollfd{ctx.fd(), POLLIN, 0},
                                   pollfd{tick->asContext().fd(), POLLIN, 0},
                                   pollfd{notifyFd, POLLIN, 0}};
      const nfds_t count = notifyFd >= 0 ? 3 : 2;
      // Without event descriptors (none could be made) the wait falls back to short polls.
      const int timeout = fds[0].fd < 0 || fds[1].fd < 0 ? 20 : -1;
      if (::poll(fds.data(), count, timeout) < 0 && errno != EINTR) {
        (void)::poll(nullptr, 0, 20);
      }
      if (ctx.done()) {
        timer.cancel();
        return;
      }
      if (count == 3 && fds[2].revents != 0) notified |= notifications_->drainNotifications();
      if (tick->fired()) break;
    }
    const MonoTime now = clock_.monotonicNow();
    next += kNetworkSampleInterval;
    if (next <= now) next = now + kNetworkSampleInterval;
    // Nothing notified since a sample that read the addresses, and nothing settling: a sample
    // could not change anything. After a failed read (the baseline's too) every tick samples,
    // so a change notified before it is still seen.
    if (notifications_ && !notified && !mustSample()) continue;
    notified = false;
    if (Sample() && changed_) changed_(ctx);
  }
}

bool NetworkEvents::WaitQuietForTest(int n, Duration realLimit) {
  const auto until = std::chrono::steady_clock::now() + realLimit;
  MutexLock lock(mu_);
  while (quietWaits_ < n) {
    if (!quiet_.waitUntil(lock, until)) return quietWaits_ >= n;
  }
  return true;
}

Result<std::unique_ptr<NetworkEvents>> NewNetworkEvents(Clock& clock,
                                                        NetworkEvents::ChangedFunc changed) {
  KN_ASSIGN_OR_RETURN(std::unique_ptr<NetlinkRoute> opened, NetlinkRoute::Open(true));
  std::shared_ptr<NetlinkRoute> route = std::move(opened);
  return std::make_unique<NetworkEvents>([route] { return route->Addresses(); }, clock,
                                         std::move(changed), route);
}

}  // namespace kestrove::desktop
