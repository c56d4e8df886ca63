/*
 * Runs the proxy core on a probe configuration for a client that must first prove itself.
 * probeWorker passes four gates in order: checkParent ties the caller to the installed
 * application, readInput takes the bytes, admitProbeConfiguration judges their shape, and
 * shippedCore compares the core's digest. No core is started until all four have passed, and the
 * first gate to fail decides the error. After that two threads share one cancel source: the
 * calling thread waits for the core, while a watch thread cancels the run once the parent is gone.
 */
#include "client/helper/session/probe_worker.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <thread>
#include <tuple>

#include "client/base/json_codec.h"
#include "client/base/json_value.h"
#include "client/helper/network/physical.h"
#include "client/helper/os/common.h"
#include "client/helper/os/files.h"
#include "client/helper/os/identity.h"
#include "client/helper/os/paths.h"
#include "client/helper/os/process.h"
#include "client/helper/records/json.h"
#include "client/protocol/core_launcher.h"

namespace kestrove::helper {

namespace {

constexpr std::size_t kMinimumPasswordBytes = 16;
constexpr std::int64_t kLowestPort = 1024;
constexpr std::int64_t kHighestPort = 65535;
constexpr std::array<std::string_view, 4> kProxyProtocols = {"vless", "vmess", "trojan",
                                                             "shadowsocks"};

// The admitted shape, member by member: anything not declared here is refused by the reader,
// and every member may be absent (the checks below then refuse what must be there).
struct ProbeAccount {
  // Declared so that the reader takes it. No check asks for a user, while admittedInbound requires
  // the password.
  std::optional<std::string> user;
  std::optional<std::string> pass;
  static constexpr auto jsonFields() {
    return std::tuple{jsonField("user", &ProbeAccount::user, kOmitEmpty),
                      jsonField("pass", &ProbeAccount::pass, kOmitEmpty)};
  }
};

struct ProbeInboundSettings {
  std::optional<std::string> auth;
  std::optional<std::vector<ProbeAccount>> accounts;
  std::optional<bool> udp;
  static constexpr auto jsonFields() {
    return std::tuple{jsonField("auth", &ProbeInboundSettings::auth, kOmitEmpty),
                      jsonField("accounts", &ProbeInboundSettings::accounts, kOmitEmpty),
                      jsonField("udp", &ProbeInboundSettings::udp, kOmitEmpty)};
  }
};

struct ProbeInbound {
  std::optional<std::string> tag;
  std::optional<std::string> listen;
  // Wide enough to hold 65536 or -1 as written, so the range check sees the real number and not a
  // wrapped one.
  std::optional<std::int64_t> port;
  std::optional<std::string> protocol;
  std::optional<ProbeInboundSettings> settings;
  static constexpr auto jsonFields() {
    return std::tuple{jsonField("tag", &ProbeInbound::tag, kOmitEmpty),
                      jsonField("listen", &ProbeInbound::listen, kOmitEmpty),
                      jsonField("port", &ProbeInbound::port, kOmitEmpty),
                      jsonField("protocol", &ProbeInbound::protocol, kOmitEmpty),
                      jsonField("settings", &ProbeInbound::settings, kOmitEmpty)};
  }
};

struct ProbeOutbound {
  std::optional<std::string> protocol;
  std::optional<std::string> tag;
  // Kept as a plain JSON value, like streamSettings, and not looked into here; a bad server entry
  // is left for the core to refuse.
  std::optional<JSONValue> settings;
  std::optional<JSONValue> streamSettings;
  static constexpr auto jsonFields() {
    return std::tuple{jsonField("protocol", &ProbeOutbound::protocol, kOmitEmpty),
                      jsonField("tag", &ProbeOutbound::tag, kOmitEmpty),
                      jsonField("settings", &ProbeOutbound::settings, kOmitEmpty),
                      jsonField("streamSettings", &ProbeOutbound::streamSettings, kOmitEmpty)};
  }
};

struct ProbeDocument {
  std::optional<JSONValue> log;
  std::optional<std::vector<ProbeInbound>> inbounds;
  std::optional<std::vector<ProbeOutbound>> outbounds;
  std::optional<JSONValue> routing;
  static constexpr auto jsonFields() {
    return std::tuple{jsonField("log", &ProbeDocument::log, kOmitEmpty),
                      jsonField("inbounds", &ProbeDocument::inbounds, kOmitEmpty),
                      jsonField("outbounds", &ProbeDocument::outbounds, kOmitEmpty),
                      jsonField("routing", &ProbeDocument::routing, kOmitEmpty)};
  }
};

bool admittedInbound(const ProbeInbound& in) {
  // An empty optional compares unequal to a literal, so a missing protocol or listen address is
  // refused without a test of its own. The port and the settings are dereferenced, so their
  // presence has to be tested first.
  if (in.protocol != "socks" || in.listen != "127.0.0.1" || !in.port ||
      *in.port < kLowestPort || *in.port > kHighestPort || !in.settings) {
    return false;
  }
  const ProbeInboundSettings& s = *in.settings;
  if (s.auth != "password" || !s.accounts || s.accounts->size() != 1) return false;
  if (s.udp.value_or(false)) return false;
  const std::optional<std::string>& pass = s.accounts->front().pass;
  // The size counts bytes, not characters: 15 bytes are refused, 16 are admitted.
  return pass && pass->size() >= kMinimumPasswordBytes;
}

bool admittedOutbound(const ProbeOutbound& out) {
  if (!out.protocol) return false;
  for (std::string_view p : kProxyProtocols) {
    if (*out.protocol == p) return true;
  }
  return false;
}

Error refused() { return failure(ErrorCode::PERMISSION_REQUIRED); }

// The parent named on the command line is the worker's own, and it is this application's client.
Result<std::string> checkParent(std::string_view argument, const ProbeWorkerOptions& options) {
  pid_t named = 0;
  const auto [end, error] =
      std::from_chars(argument.data(), argument.data() + argument.size(), named);
  // The whole argument has to be the number. "12x" parses as 12 but stops before the "x", "+12" is
  // not accepted by from_chars, and a value too large for pid_t sets the error; all of them are
  // refused.
  if (argument.empty() || error != std::errc() || end != argument.data() + argument.size() ||
      named <= 0 || named != options.parent) {
    return refused();
  }
  KN_ASSIGN_OR_RETURN(Peer parent, identifyProcess(named));
  // "<app>/resources/native/linux-x64/<worker>": the application three directories above.
  std::string appRoot = cleanPath(options.selfPath);
  // Four cuts, because the first one drops the file name:
  // "/opt/app/resources/native/linux-x64/helper" ends as "/opt/app". A path with too few levels
  // runs out of slashes, or reaches the one at the root, and is refused.
  for (int i = 0; i < 4; ++i) {
    const std::size_t slash = appRoot.rfind('/');
    if (slash == std::string::npos || slash == 0) return refused();
    appRoot.resize(slash);
  }
  const std::string client = appRoot + "/" + options.build.appExecutableName;
  // A missing name or a missing argument check refuses the caller instead of skipping the test;
  // calling an empty std::function would throw.
  if (options.build.appExecutableName.empty() || !samePath(parent.Executable, client) ||
      !options.validArguments || !options.validArguments(parent.Arguments, client)) {
    return refused();
  }
  // The birth goes back to probeWorker because a process id can be reused; the id together with
  // the birth tells this parent from a later process.
  return parent.Birth;
}

// Reads until end of file, so the writer has to close its end before the worker goes on. The limit
// is checked after each block, so the string outgrows it by at most one buffer before the input is
// refused. Exactly 2,097,152 bytes still pass.
Result<std::string> readInput(int fd) {
  std::string bytes;
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(ErrorCode::INVALID_INPUT);
    if (n == 0) return bytes;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
    if (bytes.size() > kProbeConfigurationLimit) return failure(ErrorCode::INVALID_INPUT);
  }
}

// The core shipped beside the worker, when it is the build's.
Result<std::string> shippedCore(const ProbeWorkerOptions& options) {
  const std::string self = cleanPath(options.selfPath);
  const std::string core = self.substr(0, self.rfind('/') + 1) + std::string(kCoreExecutable);
  const auto expected = options.build.coreHashes.find(std::string(kTargetKey));
  const Result<std::string> digest = digestFile(core);
  // A target without an entry, a core that cannot be read and a digest that differs all give the
  // same failure. The search result is compared with end() before it is dereferenced.
  if (expected == options.build.coreHashes.end() || !digest.ok() ||
      *digest != expected->second) {
    return failure(ErrorCode::COMPONENTS_UNAVAILABLE);
  }
  return core;
}

}  // namespace

Status admitProbeConfiguration(std::string_view document) {
  ProbeDocument probe;
  KN_TRY(strictJSON(document, probe));
  if (!probe.inbounds || probe.inbounds->size() != 1 || !admittedInbound(probe.inbounds->front()) ||
      !probe.outbounds || probe.outbounds->size() != 1 ||
      !admittedOutbound(probe.outbounds->front())) {
    return failure(ErrorCode::INVALID_INPUT);
  }
  return okStatus();
}

Result<ProbeWorkerOptions> probeWorkerOptions(Build build, AppArgumentCheck validArguments) {
  std::string self(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  if (n < 0) return osFailure("readlink /proc/self/exe", errno);
  // readlink cuts a long path without an error and adds no terminator. A result that fills all
  // 4096 bytes may therefore be incomplete and is refused; 4095 is the longest path accepted.
  if (static_cast<std::size_t>(n) >= self.size()) return failure(ErrorCode::INVALID_INPUT);
  self.resize(static_cast<std::size_t>(n));
  return ProbeWorkerOptions{.build = std::move(build),
                            .selfPath = std::move(self),
                            .parent = ::getppid(),
                            .input = 0,
                            .validArguments = std::move(validArguments)};
}

Status probeWorker(const Context& ctx, std::string_view parentArgument, bool check,
                   const ProbeWorkerOptions& options, Clock& clock) {
  // Comes before the input is read, so nothing is taken from a caller that is not the client.
  KN_ASSIGN_OR_RETURN(const std::string parentBirth, checkParent(parentArgument, options));
  KN_ASSIGN_OR_RETURN(std::string configuration, readInput(options.input));
  KN_TRY(admitProbeConfiguration(configuration));
  KN_ASSIGN_OR_RETURN(const std::string core, shippedCore(options));

  // The 15 s start here, after the input has been read and the core's digest computed.
  CancelSource lifetime(ctx, clock, kProbeLifetime);
  const Context& run = lifetime.context();
  // The parent watch: the core must not outlive the client that asked for it.
  std::thread watch([&] {
    // The sleep fails as soon as the run is over, which is also how stopWatch gets this thread to
    // leave its loop.
    while (sleepFor(run, clock, kParentWatchInterval).ok()) {
      const Result<std::string> birth = processBirth(options.parent);
      // A birth that cannot be read counts as a parent that has gone, and so does a different
      // birth under the same id.
      if (!birth.ok() || !sameBirth(parentBirth, *birth)) {
        lifetime.cancel();
        return;
      }
    }
  });
  // Has to run before each return from here on, since destroying a thread that is still joinable
  // terminates the process. The cancel comes first: without it the join would wait until the run
  // ended for another reason.
  const auto stopWatch = [&] {
    lifetime.cancel();
    watch.join();
  };

  // The worker runs without privileges: the system's temporary directory, not the state directory.
  const std::string stateDir = "/tmp";
  auto started = ChildProcess::start(protocol::CoreLaunch(
      core, check ? protocol::CoreMode::Test : protocol::CoreMode::Run,
      safeEnvironment(childDirectories(stateDir, core)), std::move(configuration)));
  if (!started.ok()) {
    stopWatch();
    return std::move(started).error();
  }
  std::unique_ptr<ChildProcess> child = std::move(started).value();
  if (Status attached = attachCore(child->pid()); !attached.ok()) {
    child.reset();  // killed with its group
    stopWatch();
    return attached;
  }
  Result<ExitStatus> ended = child->wait(run);
  // The time, the client or a signal ended the probe: the core goes with it.
  child.reset();
  // The outcome is already held in `ended`, so this cancel cannot turn a clean exit into a
  // cancelled one.
  stopWatch();
  // An error here means that the wait itself did not yield an exit status, as when the run was
  // cancelled. An exit status that reports failure is the core's own verdict and is handled next.
  if (!ended.ok()) return std::move(ended).error();
  // The core refused the configuration or could not serve it.
  if (!ended->success()) return failure(ErrorCode::NO_COMPATIBLE_NODES);
  return okStatus();
}

}  // namespace kestrove::helper
