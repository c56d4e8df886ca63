// A private X display for tests that show real windows: an Xvfb server of the test's own, on a
// display number the server picks, stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <string>

namespace kestrove::desktop::gtk::testing {

class PrivateDisplay {
 public:
  PrivateDisplay();
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // Empty when the display runs; otherwise why it could not be started (for GTEST_SKIP).
  const std::string& unavailable() const { return unavailable_; }
  // ":N"
  const std::string& name() const { return name_; }
  // The server's process (not part of the client's memory); -1 when it does not run.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
  std::string unavailable_;
};

// The one display of the test program's own GTK: GTK connects to a display once per process,
// so every suite that shows windows in the test process itself shares this one, started on
// first use and stopped when the program ends.
PrivateDisplay& processDisplay();

}  // namespace kestrove::desktop::gtk::testing
