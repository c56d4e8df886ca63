/*
 * Turns the argument list into one verb and carries SIGTERM and SIGINT into a running verb as
 * cancellation. The signals must be blocked first, because the descriptor that runUntilSignalled
 * reads delivers only what the normal route no longer takes. While the body runs on the calling
 * thread, a second thread waits for a signal or for the body's end.
 */
#include "client/helper/service/command_line.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "client/base/unique_fd.h"
#include "client/helper/os/common.h"
#include "client/protocol/helper_wire.h"

namespace kestrove::helper {
namespace {

// Shared by the mask and the descriptor: a signal in only one of the two would either kill the
// process or never be read.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

std::optional<Verb> parseVerb(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return std::nullopt;
  const std::string& name = arguments.front();
  const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
  const auto exactly = [&](VerbKind kind, std::size_t count) -> std::optional<Verb> {
    if (rest.size() != count) return std::nullopt;
    return Verb{kind, rest};
  };
  if (name == "probe-core") {
    // "--check" stays in the list, since probeCore recognises a check by there being two
    // arguments.
    if (rest.size() == 1 || (rest.size() == 2 && rest[1] == "--check")) {
      return Verb{VerbKind::ProbeCore, rest};
    }
    return std::nullopt;
  }
  if (name == "version") return exactly(VerbKind::Version, 0);
  if (name == "install") {
    if (rest.size() != 2 || rest[0] != "--app") return std::nullopt;
    // With "--app" dropped, "install --app /opt/x" yields {"/opt/x"}, so the directory is at index
    // 0, where runVerb reads it.
    return Verb{VerbKind::Install, {rest[1]}};
  }
  if (name == "serve") return exactly(VerbKind::Serve, 0);
  if (name == "recover") return exactly(VerbKind::Recover, 0);
  if (name == "repair") return exactly(VerbKind::Repair, 0);
  if (name == "uninstall") return exactly(VerbKind::Uninstall, 0);
  if (name == "update-worker") return exactly(VerbKind::UpdateWorker, 1);
  if (name == "update-recover") return exactly(VerbKind::UpdateRecover, 1);
  return std::nullopt;
}

bool needsElevation(VerbKind kind) {
  return kind != VerbKind::ProbeCore && kind != VerbKind::Version;
}

std::string versionLine(const Build& build) {
  return build.displayName + " helper " + build.version + " protocol " +
         std::to_string(protocol::kHelperProtocol) + " build " + build.buildId + "\n";
}

void blockStopSignals() {
  const sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Status runUntilSignalled(const std::function<Status(const Context&)>& body) {
  const sigset_t set = stopSignals();
  UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals) return osFailure("signalfd", errno);
  CancelSource service;
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  std::thread watcher([&] {
    pollfd fds[2] = {{signals.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // Wake is tested before the signal: once the body has returned there is nothing left to
      // cancel.
      if (n < 0 || fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        signalfd_siginfo info{};
        // Which signal it was does not matter; a release build checks that the result is taken.
        [[maybe_unused]] const ssize_t taken = ::read(signals.get(), &info, sizeof info);
        // This only asks the body to end; its own return value remains the result. Later stop
        // signals stay blocked and pending.
        service.cancel();
        return;
      }
    }
  });
  const Status result = body(service.context());
  const std::uint64_t one = 1;
  // The poll has no timeout, so without this write the join would wait for a signal that may never
  // come. The join must precede the return because the watcher uses this function's locals.
  [[maybe_unused]] const ssize_t woken = ::write(wake.get(), &one, sizeof one);
  watcher.join();
  return result;
}

}  // namespace kestrove::helper
