#include "client/desktop/core/connection/network_monitor.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "client/base/mutex.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/common/validation.h"

namespace kestrove::desktop {
namespace {

using std::chrono::milliseconds;

NetworkAddress v4(std::string name, std::string address) {
  return {std::move(name), "IPv4", std::move(address), "255.255.255.0", 0, false};
}

// A reader whose answer the test sets (or that reads `source`, when given); counts its calls.
class ScriptedAddresses {
 public:
  using Source = std::function<Result<std::vector<NetworkAddress>>()>;
  ScriptedAddresses() = default;
  explicit ScriptedAddresses(Source source) : source_(std::move(source)) {}

  void set(std::vector<NetworkAddress> addresses) {
    MutexLock lock(mu_);
    addresses_ = std::move(addresses);
    failing_ = false;
  }
  void fail(bool failing = true) {
    MutexLock lock(mu_);
    failing_ = failing;
  }
  int reads() {
    MutexLock lock(mu_);
    return reads_;
  }
  bool waitReads(int n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    MutexLock lock(mu_);
    while (reads_ < n) {
      if (!changed_.waitUntil(lock, until)) return reads_ >= n;
    }
    return true;
  }
  NetworkEvents::Reader reader() {
    return [this]() -> Result<std::vector<NetworkAddress>> {
      bool failing = false;
      std::vector<NetworkAddress> addresses;
      {
        MutexLock lock(mu_);
        failing = failing_;
        addresses = addresses_;
      }
      Result<std::vector<NetworkAddress>> answer =
          failing   ? Result<std::vector<NetworkAddress>>(Error::plain("listing failed"))
          : source_ ? source_()
                    : Result<std::vector<NetworkAddress>>(std::move(addresses));
      MutexLock lock(mu_);
      ++reads_;
      changed_.notifyAll();
      return answer;
    };
  }

 private:
  const Source source_;
  Mutex mu_;
  CondVar changed_;
  std::vector<NetworkAddress> addresses_ KN_GUARDED_BY(mu_) = {v4("eth0", "192.168.1.2")};
  bool failing_ KN_GUARDED_BY(mu_) = false;
  int reads_ KN_GUARDED_BY(mu_) = 0;
};

TEST(NetworkFingerprintTest, LeavesOutInternalAndTunnelAddresses) {
  const std::vector<NetworkAddress> base = {v4("eth0", "192.168.1.2"),
                                            {"eth0", "IPv6", "fe80::1", "ffff:ffff:ffff:ffff::", 2,
                                             false}};
  const std::string fingerprint = networkFingerprint(base);
  EXPECT_EQ(fingerprint.size(), 64u);
  EXPECT_TRUE(matchesDigest(fingerprint));

  struct Case {
    const char* name;
    NetworkAddress extra;
  };
  const Case ignored[] = {
      {"ProxyTun", v4("ProxyTun", "10.0.0.2")},
      {"utun50", v4("utun50", "10.0.0.3")},
      {"vbtun0", v4("vbtun0", "10.0.0.4")},
      {"loopback", {"lo", "IPv4", "127.0.0.1", "255.0.0.0", 0, true}},
      {"loopback address elsewhere", {"eth0", "IPv6", "::1", "ffff::", 0, true}},
  };
  for (const Case& c : ignored) {
    SCOPED_TRACE(c.name);
    std::vector<NetworkAddress> more = base;
    more.insert(more.begin(), c.extra);
    EXPECT_EQ(networkFingerprint(more), fingerprint);
  }
  // Order does not matter; every member does.
  EXPECT_EQ(networkFingerprint(std::vector<NetworkAddress>{base[1], base[0]}), fingerprint);
  std::vector<NetworkAddress> scope = base;
  scope[1].ScopeID = 3;
  EXPECT_NE(networkFingerprint(scope), fingerprint);
  std::vector<NetworkAddress> mask = base;
  mask[0].Netmask = "255.255.0.0";
  EXPECT_NE(networkFingerprint(mask), fingerprint);
}

class SampleTest : public ::testing::Test {
 protected:
  FakeClock clock;
  ScriptedAddresses addresses;
  NetworkEvents events{addresses.reader(), clock, nullptr};
};

TEST_F(SampleTest, ReportsAChangeOnceAfterItSettles) {
  const std::vector<NetworkAddress> home = {v4("eth0", "192.168.1.2")};
  const std::vector<NetworkAddress> a = {v4("wlan0", "10.1.0.2")};
  const std::vector<NetworkAddress> b = {v4("wlan0", "10.2.0.2")};
  using Ticks = std::vector<int>;
  using Plan = std::vector<std::vector<NetworkAddress>>;
  struct Case {
    const char* name;
    Plan plan;
    Ticks accepted;
  };
  const Case cases[] = {
      {"a new address that stays: the third sample", {home, a, a, a, a, a}, {3}},
      {"a one-second flap", {home, a, home, home, home}, {}},
      {"A, then B before it settled, then B stable", {home, a, b, b, b, b}, {4}},
      {"back to the baseline while settling", {home, a, a, home, a, a, a}, {6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock caseClock;
    ScriptedAddresses caseAddresses;
    NetworkEvents caseEvents(caseAddresses.reader(), caseClock, nullptr);
    std::vector<int> accepted;
    for (std::size_t tick = 0; tick < c.plan.size(); ++tick) {
      caseAddresses.set(c.plan[tick]);
      if (caseEvents.Sample()) accepted.push_back(static_cast<int>(tick));
      caseClock.advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(accepted, c.accepted);
  }
}

TEST_F(SampleTest, FailedListingChangesNothing) {
  EXPECT_FALSE(events.Sample());  // baseline
  addresses.set({v4("wlan0", "10.1.0.2")});
  EXPECT_FALSE(events.Sample());  // pending since 0
  clock.advance(std::chrono::seconds(1));
  addresses.fail();
  EXPECT_FALSE(events.Sample());
  clock.advance(std::chrono::seconds(1));
  addresses.set({v4("wlan0", "10.1.0.2")});
  EXPECT_TRUE(events.Sample());  // still pending since 0: two seconds now

  // A failing first sample sets no baseline either.
  FakeClock otherClock;
  ScriptedAddresses other;
  other.fail();
  NetworkEvents fresh(other.reader(), otherClock, nullptr);
  EXPECT_FALSE(fresh.Sample());
  other.set({v4("eth0", "192.168.1.9")});
  EXPECT_FALSE(fresh.Sample());  // this is the baseline, not a change
  otherClock.advance(std::chrono::seconds(5));
  EXPECT_FALSE(fresh.Sample());
}

TEST(NetworkEventsTest, StartSamplesEverySecondAndReportsOnItsTask) {
  FakeClock clock;
  ScriptedAddresses addresses;
  std::atomic<int> reported{0};
  std::thread::id callbackThread;
  Mutex mu;
  CondVar cv;
  NetworkEvents events(addresses.reader(), clock, [&](const Context&) {
    MutexLock lock(mu);
    callbackThread = std::this_thread::get_id();
    ++reported;
    cv.notifyAll();
  });
  // The callback runs after the sample that accepted the change.
  const auto waitReported = [&](int n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    MutexLock lock(mu);
    while (reported.load() < n) {
      if (!cv.waitUntil(lock, until)) return;
    }
  };
  events.Start();
  events.Start();  // one task only
  EXPECT_EQ(addresses.reads(), 1);  // the baseline, on this thread

  addresses.set({v4("wlan0", "10.1.0.2")});
  for (int tick = 1; tick <= 4; ++tick) {
    ASSERT_TRUE(clock.waitForTimers(1));  // the sampling task waits for its next tick
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(addresses.waitReads(1 + tick));
  }
  waitReported(1);
  events.Stop();
  EXPECT_EQ(addresses.reads(), 5);  // one read per tick: a second Start made no second task
  EXPECT_EQ(reported.load(), 1);
  {
    MutexLock lock(mu);
    EXPECT_NE(callbackThread, std::this_thread::get_id());
  }
  events.Stop();  // stopped already: returns at once

  // A restarted monitor compares with what it knew.
  addresses.set({v4("wlan0", "10.9.0.2")});
  events.Start();
  for (int tick = 1; tick <= 2; ++tick) {
    ASSERT_TRUE(clock.waitForTimers(1));  // the sampling task waits for its next tick
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(addresses.waitReads(6 + tick));
  }
  waitReported(2);
  events.Stop();
  EXPECT_EQ(reported.load(), 2);
}

// --- The real routing socket, in a network namespace of the test's own ---

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

const NetworkAddress* find(const std::vector<NetworkAddress>& all, const std::string& name,
                           const std::string& address) {
  for (const auto& a : all) {
    if (a.Name == name && a.Address == address) return &a;
  }
  return nullptr;
}

bool waitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
    if (!run("command -v ip")) GTEST_SKIP() << "needs the ip tool (iproute2)";
  }

  // Runs `body` on a thread that has moved into a fresh network namespace; the commands it runs
  // are forked from that thread and so act inside the namespace too.
  void inNamespace(const std::function<void()>& body) {
    std::string skip;
    std::thread worker([&] {
      if (::unshare(CLONE_NEWNET) != 0) {
        skip = "no network namespace: " + std::string(std::strerror(errno));
        return;
      }
      if (!run("ip link set lo up") || !run("ip link add kn0 type veth peer name kn1")) {
        skip = "no veth devices in this kernel";
        return;
      }
      body();
    });
    worker.join();
    if (!skip.empty()) GTEST_SKIP() << skip;
  }
};

// The changes a monitor reports, counted; tests wait for a count on it.
class Reports {
 public:
  NetworkEvents::ChangedFunc callback() {
    return [this](const Context&) {
      MutexLock lock(mu_);
      ++count_;
      cv_.notifyAll();
    };
  }
  // The count once it has reached `n`, or as it is when `limit` has passed.
  int waitFor(int n, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    MutexLock lock(mu_);
    while (count_ < n) {
      if (!cv_.waitUntil(lock, until)) break;
    }
    return count_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int count_ KN_GUARDED_BY(mu_) = 0;
};

TEST_F(NamespaceTest, ReadsAddressesAndNotifiesChanges) {
  inNamespace([] {
    auto opened = NetlinkRoute::Open(true);
    ASSERT_TRUE(opened.ok()) << opened.error().describe();
    NetlinkRoute& route = **opened;
    route.drainNotifications();

    ASSERT_TRUE(run("ip addr add 10.77.0.1/24 dev kn0"));
    ASSERT_TRUE(run("ip -6 addr add fe80::7/64 dev kn0 nodad"));
    ASSERT_TRUE(run("ip -6 addr add fd00:77::1/48 dev kn0 nodad"));
    ASSERT_TRUE(waitReadable(route.notificationFd(), 2000));
    EXPECT_TRUE(route.drainNotifications());
    EXPECT_FALSE(route.drainNotifications());

    auto addresses = route.Addresses();
    ASSERT_TRUE(addresses.ok()) << addresses.error().describe();
    const unsigned index = if_nametoindex("kn0");  // this thread is in the namespace
    ASSERT_NE(index, 0u);
    const NetworkAddress* a4 = find(*addresses, "kn0", "10.77.0.1");
    ASSERT_NE(a4, nullptr);
    EXPECT_EQ(*a4, (NetworkAddress{"kn0", "IPv4", "10.77.0.1", "255.255.255.0", 0, false}));
    const NetworkAddress* linkLocal = find(*addresses, "kn0", "fe80::7");
    ASSERT_NE(linkLocal, nullptr);
    EXPECT_EQ(*linkLocal,
              (NetworkAddress{"kn0", "IPv6", "fe80::7", "ffff:ffff:ffff:ffff::", index, false}));
    const NetworkAddress* global = find(*addresses, "kn0", "fd00:77::1");
    ASSERT_NE(global, nullptr);
    EXPECT_EQ(global->Netmask, "ffff:ffff:ffff::");
    EXPECT_EQ(global->ScopeID, 0u);
    const NetworkAddress* loopback = find(*addresses, "lo", "127.0.0.1");
    ASSERT_NE(loopback, nullptr);
    EXPECT_TRUE(loopback->Internal);

    // The tunnel adapter's address does not move the fingerprint; a route change notifies.
    const std::string before = networkFingerprint(*addresses);
    ASSERT_TRUE(run("ip link add ProxyTun type veth peer name kn2"));
    ASSERT_TRUE(run("ip addr add 10.66.0.1/24 dev ProxyTun"));
    auto withTunnel = route.Addresses();
    ASSERT_TRUE(withTunnel.ok());
    EXPECT_NE(find(*withTunnel, "ProxyTun", "10.66.0.1"), nullptr);
    EXPECT_EQ(networkFingerprint(*withTunnel), before);
    route.drainNotifications();
    ASSERT_TRUE(run("ip link set kn0 up"));
    ASSERT_TRUE(run("ip route add 10.88.0.0/16 dev kn0"));
    ASSERT_TRUE(waitReadable(route.notificationFd(), 2000));
    EXPECT_TRUE(route.drainNotifications());
  });
}

// A failed read never costs a change: not the read right after the change's notification, and
// not the baseline read at start. With nothing notified afterwards, the next ticks still sample.
TEST_F(NamespaceTest, AChangeIsReportedAlthoughTheReadAfterItsNotificationFailed) {
  inNamespace([] {
    struct Case {
      const char* name;
      bool baselineFails;  // else the first read after the change fails
      const char* address;
    };
    static constexpr Case kCases[] = {
        {"the read after the notification fails", false, "10.77.5.1/24"},
        {"the baseline read fails", true, "10.77.6.1/24"},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      auto opened = NetlinkRoute::Open(true);
      ASSERT_TRUE(opened.ok()) << opened.error().describe();
      std::shared_ptr<NetlinkRoute> route = std::move(opened).value();
      ScriptedAddresses addresses([route] { return route->Addresses(); });
      FakeClock clock;
      Reports reports;
      NetworkEvents events(addresses.reader(), clock, reports.callback(), route);
      int reads = 0;
      // One tick of the sampling task, and the read it makes.
      const auto tick = [&] {
        ASSERT_TRUE(clock.waitForTimers(1));
        clock.advance(std::chrono::seconds(1));
        ASSERT_TRUE(addresses.waitReads(++reads)) << "tick " << reads << " took no sample";
      };
      addresses.fail(c.baselineFails);
      events.Start();
      ASSERT_TRUE(addresses.waitReads(++reads));
      if (c.baselineFails) {
        addresses.fail(false);
        tick();  // the baseline
        ASSERT_TRUE(run(std::string("ip addr add ") + c.address + " dev kn0"));
      } else {
        ASSERT_TRUE(run(std::string("ip addr add ") + c.address + " dev kn0"));
        addresses.fail();
        tick();  // notified, but the read fails
        addresses.fail(false);
      }
      for (int i = 0; i < 3; ++i) tick();  // seen, then settled for 2 s
      EXPECT_EQ(reports.waitFor(1, std::chrono::seconds(10)), 1);
      events.Stop();
    }
  });
}

// While nothing is notified and nothing settles, the sampling task waits for the kernel without
// a tick; a notification brings back the ticks, on the ticker's own times, until the change has
// settled.
TEST_F(NamespaceTest, QuietNetworkWaitsForNotificationsWithoutTicks) {
  inNamespace([] {
    auto opened = NetlinkRoute::Open(true);
    ASSERT_TRUE(opened.ok()) << opened.error().describe();
    std::shared_ptr<NetlinkRoute> route = std::move(opened).value();
    ScriptedAddresses addresses([route] { return route->Addresses(); });
    FakeClock clock;
    Reports reports;
    NetworkEvents events(addresses.reader(), clock, reports.callback(), route);
    events.Start();
    ASSERT_TRUE(addresses.waitReads(1));  // the baseline
    ASSERT_TRUE(events.WaitQuietForTest(1));
    EXPECT_EQ(clock.pendingTimers(), 0u);
    // Ticks that would have passed meanwhile change nothing: none is waited for.
    clock.advance(milliseconds(10400));
    EXPECT_EQ(addresses.reads(), 1);

    ASSERT_TRUE(run("ip addr add 10.77.9.1/24 dev kn0"));
    ASSERT_TRUE(clock.waitForTimers(1));
    // The ticker started with the task ticks on whole seconds from then: the next is at 11 s.
    clock.advance(milliseconds(500));
    EXPECT_EQ(clock.pendingTimers(), 1u);
    EXPECT_EQ(addresses.reads(), 1);
    clock.advance(milliseconds(100));
    ASSERT_TRUE(addresses.waitReads(2));  // the change is seen
    for (int read = 3; read <= 4; ++read) {  // and settles for 2 s
      ASSERT_TRUE(clock.waitForTimers(1));
      clock.advance(std::chrono::seconds(1));
      ASSERT_TRUE(addresses.waitReads(read));
    }
    EXPECT_EQ(reports.waitFor(1, std::chrono::seconds(10)), 1);
    // Accepted: quiet again.
    ASSERT_TRUE(events.WaitQuietForTest(2));
    EXPECT_EQ(clock.pendingTimers(), 0u);
    events.Stop();
    EXPECT_EQ(addresses.reads(), 4);
  });
}

TEST_F(NamespaceTest, MonitorReportsSettledChanges) {
  inNamespace([] {
    ASSERT_TRUE(run("ip addr add 10.77.0.1/24 dev kn0"));
    SystemClock clock;
    Reports reports;
    auto monitor = NewNetworkEvents(clock, reports.callback());
    ASSERT_TRUE(monitor.ok()) << monitor.error().describe();
    const auto waitReported = [&](int n) { return reports.waitFor(n, std::chrono::seconds(8)); };
    (*monitor)->Start();

    const auto added = std::chrono::steady_clock::now();
    ASSERT_TRUE(run("ip addr add 10.77.1.1/24 dev kn0"));
    EXPECT_EQ(waitReported(1), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - added, kNetworkSettleTime);

    ASSERT_TRUE(run("ip addr del 10.77.1.1/24 dev kn0"));
    EXPECT_EQ(waitReported(2), 2);
    (*monitor)->Stop();
    EXPECT_EQ(reports.waitFor(2, std::chrono::seconds(0)), 2);
  });
}

}  // namespace
}  // namespace kestrove::desktop
