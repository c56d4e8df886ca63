// The helper's command line: one verb, matched exactly with exactly its arguments.
//
//   probe-core <parent pid> [--check]   the probe worker (no elevation)
//   version                             "<displayName> helper <version> protocol 1 build <id>"
//   install --app <dir>                 installs the helper for the client in <dir>
//   serve                               the service body (started by systemd)
//   recover | repair | uninstall        for administrators and installers
//   update-worker <job id> | update-recover <job id>
//
// Exit status 0 on success, 1 on any failure; a failed verb writes only the one diagnostic line
// "<productId>-helper: CODE" to standard error.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/base/context.h"
#include "client/base/result.h"
#include "client/helper/records/types.h"

namespace kestrove::helper {

enum class VerbKind {
  ProbeCore,
  Version,
  Install,
  Serve,
  Recover,
  Repair,
  Uninstall,
  UpdateWorker,
  UpdateRecover,
};

struct Verb {
  VerbKind kind;
  std::vector<std::string> arguments;  // after the verb's name ("--app" dropped)
};

// The verb of `arguments` (argv[1] on); nothing when none matches exactly.
std::optional<Verb> parseVerb(const std::vector<std::string>& arguments);

// Whether a verb runs only for root ("probe-core" and "version" do not).
bool needsElevation(VerbKind kind);

// The "version" line, with its line feed.
std::string versionLine(const Build& build);

// Blocks SIGTERM and SIGINT in the calling thread and every thread it starts later; call before
// any thread exists. They are then received only through runUntilSignalled.
void blockStopSignals();

// Runs `body` with a context that ends at the first SIGTERM or SIGINT (read from a signal
// descriptor, so no handler runs), and returns its result.
Status runUntilSignalled(const std::function<Status(const Context&)>& body);

}  // namespace kestrove::helper
