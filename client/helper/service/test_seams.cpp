#include "client/helper/service/test_seams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrove::helper {

std::function<void()> undoSeam(const std::string& root) {
#ifdef KN_HELPER_TEST_HOOKS
  if (root.empty()) return nullptr;
  return [held = root + "/seams/undo-held", release = root + "/seams/undo-release"] {
    // Open only while the test's reader waits (otherwise ENXIO), and only a named pipe.
    const int out = ::open(held.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (out < 0) return;
    struct stat st {};
    // Whoever removes it is the one undo held; any other passes.
    if (::fstat(out, &st) != 0 || !S_ISFIFO(st.st_mode) || ::unlink(held.c_str()) != 0) {
      ::close(out);
      return;
    }
    (void)!::write(out, "held\n", 5);
    ::close(out);
    const int in = ::open(release.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    char byte = 0;
    while (::read(in, &byte, 1) > 0) {
    }
    ::close(in);
  };
#else
  (void)root;
  return nullptr;
#endif
}

}  // namespace kestrove::helper
