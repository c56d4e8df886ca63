// Local latency probes. Each probe starts a throw-away proxy core configured with one node behind
// a password-protected SOCKS5 listener on 127.0.0.1, fetches the build's health targets through it
// over TLS, and reports whether one answered as expected and how long that took. The core runs
// under the helper's unprivileged "probe-core" verb when the build ships a helper, else directly;
// either executable is verified against the native manifest before every probe and the child runs
// from the very descriptor that was hashed.
//
// Threads: probes are independent and may run in parallel; each owns its child, port, credentials
// and budget. The runner itself never changes after it is loaded.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/random.h"
#include "client/base/result.h"
#include "client/desktop/core/connection/probe.h"
#include "client/desktop/core/helper_link/native_manifest.h"
#include "client/desktop/core/model/build_config.h"
#include "client/desktop/core/model/records.h"

namespace kestrove::desktop {

// Limits of one probe.
inline constexpr Duration kProbeBudget = milliseconds(5500);
inline constexpr Duration kTargetLimit = seconds(2);
inline constexpr Duration kListenerAttempt = milliseconds(100);
inline constexpr Duration kListenerPause = milliseconds(25);
inline constexpr std::size_t kProbeConfigLimit = 2'097'152;
inline constexpr std::size_t kProbeResponseLimit = 131'072;  // status line, headers and body
inline constexpr std::size_t kProbeBodyLimit = 65'536;
inline constexpr char kProbeUserAgent[] = "quillmere-health/0.1";

// The executables a probe runs, found and verified once at start-up.
struct CoreRuntime {
  std::string executable;  // "<native>/xray"
  std::string digest;
  std::string helperPath;  // "<native>/helper", empty when the manifest lists no helper
  std::string helperDigest;
};

// The runtime from the "native/<target>" directory and the manifest; "COMPONENTS_UNAVAILABLE"
// when a path cannot be made absolute or an executable does not verify.
[[nodiscard]] Result<CoreRuntime> LoadCoreRuntime(const std::string& nativeDirectory,
                                                  const NativeManifest& manifest);

// Checks of the health targets: 2 or 3, each an "https" URL with a host and no user information,
// query or fragment, a 64-digit lower-case body digest, a 2xx status and a failure domain of its
// own. "CONFIGURATION_REQUIRED" otherwise.
[[nodiscard]] Status checkHealthTargets(const std::vector<HealthTarget>& targets);

// One target fetched through the SOCKS5 listener at 127.0.0.1:`socksPort` (username and password
// authentication, CONNECT by name), TLS to the target's host and one GET; success only for the
// target's status and a body of at most 65,536 bytes with its digest. "CANCELLED" when `ctx` ended,
// "CONNECT_TIMEOUT" for any other failure, "CONFIGURATION_REQUIRED" for a URL a probe may not
// fetch, "INVALID_INPUT" for credentials or a host SOCKS5 cannot carry.
[[nodiscard]] Status fetchHealthTarget(const Context& ctx, std::uint16_t socksPort,
                                       const std::string& user, const std::string& password,
                                       const HealthTarget& target, const std::string& trustedCAPEM);

// The judgement of a target's whole response (status line, headers and body, as read to the end
// of the connection): success only for at most 131,072 bytes, the target's status and a body
// (by its length, its chunks or to the end) of at most 65,536 bytes with the target's digest.
// "CONNECT_TIMEOUT" otherwise.
[[nodiscard]] Status judgeProbeResponse(std::string_view response, const HealthTarget& target);

class ProbeRunner {
 public:
  struct Options {
    // PEM certificates trusted instead of the system store (tests only).
    std::string trustedCAPEM;
    // The process id handed to "probe-core"; 0: this process's.
    int clientPid = 0;
    // "NAME=value" entries the child gets besides "LANG=C" (test builds hand the helper's test
    // root on to its "probe-core", which reads its build record there); empty in the program.
    std::vector<std::string> childEnvironment;
  };

  // `clock` and `random` must outlive the runner.
  ProbeRunner(CoreRuntime runtime, Clock& clock, RandomSource& random, Options options);

  // One probe of `node` within 5.5 s (less when `ctx` ends first). An unhealthy result without an
  // error: no target answered. Errors: "CONFIGURATION_REQUIRED" (targets), "COMPONENTS_UNAVAILABLE"
  // (executables changed, no port, the child failed to start, exited before listening or could not
  // be stopped), "NO_COMPATIBLE_NODES", "INVALID_INPUT" (configuration too large), "CANCELLED".
  [[nodiscard]] Result<ProbeResult> Probe(const Context& ctx,
                                          const std::vector<HealthTarget>& targets,
                                          const ProxyNode& node);

 private:
  const CoreRuntime runtime_;
  Clock& clock_;
  RandomSource& random_;
  const Options options_;
};

// The controller's probe function over `runner` with the build's targets; without a runner every
// probe fails with "COMPONENTS_UNAVAILABLE".
ProbeFunc probeFunction(std::shared_ptr<ProbeRunner> runner, std::vector<HealthTarget> targets);

}  // namespace kestrove::desktop
