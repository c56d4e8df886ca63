// The "probe-core" worker: the desktop client starts the helper executable from its own native
// directory, without privileges, to run the proxy core on a probe configuration (a local SOCKS
// listener with a password and one proxy outbound) while it measures a node. The worker admits
// only a configuration of exactly that shape, only the core shipped beside it with the build's
// digest, only for the installed client as its parent, and for at most 15 s; the core ends when
// the client goes away.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/result.h"
#include "client/helper/records/types.h"

namespace kestrove::helper {

inline constexpr std::size_t kProbeConfigurationLimit = 2'097'152;
inline constexpr Duration kProbeLifetime = seconds(15);
inline constexpr Duration kParentWatchInterval = milliseconds(200);

// Whether a probe configuration has the admitted shape: only "log", "inbounds", "outbounds" and
// "routing" at the top ("log" and "routing" anything); one "socks" inbound on 127.0.0.1, port
// 1024 to 65535, with password authentication, exactly one account whose password has at least
// 16 bytes, and no UDP; one outbound of a proxy protocol. Otherwise "INVALID_INPUT".
Status admitProbeConfiguration(std::string_view document);

// Whether a client's command line is one the installed client runs with (the pipe server's
// check of its callers).
using AppArgumentCheck =
    std::function<bool(const std::vector<std::string>& arguments, const std::string& client)>;

struct ProbeWorkerOptions {
  Build build;
  // The worker's own executable; the application lies three directories above its directory
  // ("<app>/resources/native/linux-x64/helper").
  std::string selfPath;
  // The worker's parent, as the system reports it.
  pid_t parent = 0;
  // Standard input, read to its end.
  int input = 0;
  AppArgumentCheck validArguments;
};

// The options of this process: its executable (/proc/self/exe; a failure to read it is returned
// as it comes), its parent, standard input.
Result<ProbeWorkerOptions> probeWorkerOptions(Build build, AppArgumentCheck validArguments);

// The worker: `parentArgument` must name the worker's own parent, which must be the client of
// this application; the configuration on `input` (at most 2,097,152 bytes) must be admitted;
// the core beside the worker must carry the build's digest. Then the core runs on the
// configuration ("-test" added with `check`) until it exits, `ctx` ends (the process's
// interrupt or terminate signal), 15 s pass or the parent goes. Success only when the core
// exits cleanly of its own accord. Failures: "PERMISSION_REQUIRED" for the parent,
// "INVALID_INPUT" for the input, "COMPONENTS_UNAVAILABLE" for the core, "NO_COMPATIBLE_NODES"
// when the core exits with a failure, "CANCELLED" when the probe was ended; any other failure
// as it comes.
Status probeWorker(const Context& ctx, std::string_view parentArgument, bool check,
                   const ProbeWorkerOptions& options, Clock& clock);

}  // namespace kestrove::helper
