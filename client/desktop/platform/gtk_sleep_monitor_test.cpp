// Sleep and wake signals as logind sends them, on a private message bus of the test's own.
#include "client/desktop/platform/gtk_sleep_monitor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/base/testing/scratch_dir.h"
#include "client/desktop/platform/testing/private_bus.h"

extern char** environ;

namespace kestrove::desktop::gtk {
namespace {

using namespace std::chrono_literals;

// The monitor's events are dispatched by the default main context, so this thread iterates it
// without blocking, pausing 2 ms between rounds. False once 20 s have passed with `done` still
// unmet.
bool spinUntil(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(LogindSleepMonitor, PrepareForSleepBecomesSleepAndWake) {
  ScratchDir dir;
  testing::PrivateBus bus(dir.path());
  if (!bus.running()) GTEST_SKIP() << "dbus-daemon is not installed (scripts/setup installs it)";
  std::vector<std::string> events;
  LogindSleepMonitor monitor([&] { events.push_back("sleep"); }, [&] { events.push_back("wake"); },
                             bus.address());
  ASSERT_TRUE(monitor.watching());

  GError* error = nullptr;
  // Plays logind from a second connection. It owns no well-known name; the monitor still hears it
  // because a given address leaves the sender unfiltered.
  GDBusConnection* logind = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE(logind, nullptr) << (error ? error->message : "");
  auto emit = [&](const char* interface, const char* name, GVariant* parameters) {
    ASSERT_TRUE(g_dbus_connection_emit_signal(logind, nullptr, "/org/freedesktop/login1",
                                              interface, name, parameters, nullptr));
    // Emitting only queues the message; the flush waits until it is written out.
    g_dbus_connection_flush_sync(logind, nullptr, nullptr);
  };
  // Signals of other shapes and names are ignored.
  emit("org.freedesktop.login1.Manager", "PrepareForSleep", g_variant_new("(s)", "x"));
  // Here the shape fits but the member does not, so the subscription does not match it; the string
  // above does match and fails the handler's type check.
  emit("org.freedesktop.login1.Manager", "PrepareForShutdown", g_variant_new("(b)", TRUE));
  emit("org.freedesktop.login1.Manager", "PrepareForSleep", g_variant_new("(b)", TRUE));
  emit("org.freedesktop.login1.Manager", "PrepareForSleep", g_variant_new("(b)", FALSE));
  // The ignored signals go first, so one let through would show: were the shutdown signal
  // accepted, the list would begin with sleep, sleep.
  EXPECT_TRUE(spinUntil([&] { return events.size() >= 2; }));
  EXPECT_EQ(events, (std::vector<std::string>{"sleep", "wake"}));
  g_object_unref(logind);
}

}  // namespace
}  // namespace kestrove::desktop::gtk
