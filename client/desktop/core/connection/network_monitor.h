// Watches the machine's interface addresses so the controller can react when the user's network
// changes (a new Wi-Fi, a cable plugged in, an address renewed). The addresses are reduced to a
// fingerprint once a second; a change counts only after the new fingerprint has held for 2 s, so
// a short flap is never reported, and it is reported once. Loopback addresses and the tunnel
// adapters' addresses are left out, so the client's own connection does not count as a change.
//
// With a routing-socket subscription (Linux), the kernel's address and route notifications tell
// the monitor when a sample can change anything: a tick with nothing notified since a successful
// read and nothing settling skips the address dump, with the same outcome as sampling, and while
// that holds the sampling task does not wake for ticks at all but waits for a notification.
//
// Threads: one sampling task while running; `Start` takes its first sample on the caller's task.
// The fingerprints are touched only under the lock; the reader, the hashing and the callback run
// without it. The callback runs on the sampling task, so it never overlaps itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/mutex.h"
#include "client/base/result.h"
#include "client/base/netlink.h"

namespace kestrove::desktop {

inline constexpr Duration kNetworkSampleInterval = std::chrono::seconds(1);
inline constexpr Duration kNetworkSettleTime = std::chrono::seconds(2);

// The lines "name|family|address|netmask|scope" of every address that is not internal and not on
// "utun50", "ProxyTun" or "vbtun0", sorted bytewise, joined by line feeds, as lower-case hex
// SHA-256.
std::string networkFingerprint(std::span<const NetworkAddress> addresses);

class NetworkEvents {
 public:
  using Reader = std::function<Result<std::vector<NetworkAddress>>()>;
  using ChangedFunc = std::function<void(const Context&)>;

  // `changed` may be empty (changes are then only tracked). `notifications`, when given, is a
  // subscribed routing socket whose notifications let idle ticks skip the read.
  NetworkEvents(Reader read, Clock& clock, ChangedFunc changed,
                std::shared_ptr<NetlinkRoute> notifications = nullptr);
  ~NetworkEvents();
  NetworkEvents(const NetworkEvents&) = delete;
  NetworkEvents& operator=(const NetworkEvents&) = delete;

  // Takes one sample: true exactly when a change has just been accepted. A failed read changes
  // nothing.
  bool Sample() KN_EXCLUDES(mu_);
  // Starts the sampling task; does nothing when it runs already.
  void Start() KN_EXCLUDES(mu_, lifeMu_);
  // Stops it and waits until it has ended; does nothing when it is not running. Not from the
  // callback.
  void Stop() KN_EXCLUDES(mu_, lifeMu_);

  // Blocks until the sampling task has begun its `n`th wait for a notification without a tick;
  // false when `realLimit` of real time ran out first.
  bool WaitQuietForTest(int n, Duration realLimit = std::chrono::seconds(20)) KN_EXCLUDES(mu_);

 private:
  void run(const Context& ctx);
  // Whether a tick with nothing notified must still sample: the last read failed, no baseline
  // exists yet, or a change is settling.
  bool mustSample() KN_EXCLUDES(mu_);
  // Waits until a notification of a change arrives (true) or `ctx` ends (false).
  bool awaitNotification(const Context& ctx, int notifyFd) KN_EXCLUDES(mu_);

  const Reader read_;
  Clock& clock_;
  const ChangedFunc changed_;
  const std::shared_ptr<NetlinkRoute> notifications_;

  // Serialises `Start` and `Stop`; never taken by the sampling task.
  Mutex lifeMu_;
  std::optional<CancelSource> cancel_ KN_GUARDED_BY(lifeMu_);
  std::thread task_ KN_GUARDED_BY(lifeMu_);

  Mutex mu_;
  std::string previous_ KN_GUARDED_BY(mu_);
  std::string pending_ KN_GUARDED_BY(mu_);
  MonoTime pendingSince_ KN_GUARDED_BY(mu_){};
  bool lastFailed_ KN_GUARDED_BY(mu_) = false;
  int quietWaits_ KN_GUARDED_BY(mu_) = 0;
  CondVar quiet_;
};

// The monitor of this machine, as start-up builds it: the addresses and notifications of a
// routing socket opened in the calling thread's network namespace.
Result<std::unique_ptr<NetworkEvents>> NewNetworkEvents(Clock& clock,
                                                        NetworkEvents::ChangedFunc changed);

}  // namespace kestrove::desktop
