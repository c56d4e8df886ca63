// Sleep and wake from systemd-logind: the signal PrepareForSleep(b) of
// org.freedesktop.login1.Manager on the system bus (true: about to sleep; false: woke).
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

namespace kestrove::desktop::gtk {

class LogindSleepMonitor {
 public:
  // `busAddress` empty: the system bus. Events arrive on the thread running the default main
  // context.
  LogindSleepMonitor(std::function<void()> sleeping, std::function<void()> woke,
                     const std::string& busAddress = "");
  ~LogindSleepMonitor();
  LogindSleepMonitor(const LogindSleepMonitor&) = delete;
  LogindSleepMonitor& operator=(const LogindSleepMonitor&) = delete;

  // Whether the bus could be reached (without one, sleep and wake pass unnoticed).
  bool watching() const { return subscription_ != 0; }

 private:
  std::function<void()> sleeping_;
  std::function<void()> woke_;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
};

}  // namespace kestrove::desktop::gtk
