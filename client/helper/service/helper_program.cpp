#include "client/helper/service/helper_program.h"

#include <sys/statvfs.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

#include "client/base/clock.h"
#include "client/base/random.h"
#include "client/helper/network/network.h"
#include "client/helper/network/physical_http.h"
#include "client/helper/network/tunnel_dns.h"
#include "client/helper/os/common.h"
#include "client/helper/os/identity.h"
#include "client/helper/os/process.h"
#include "client/helper/pipe/peer_check.h"
#include "client/helper/pipe/serve.h"
#include "client/helper/service/command_line.h"
#include "client/helper/service/install.h"
#include "client/helper/service/layout.h"
#include "client/helper/service/test_seams.h"
#include "client/helper/session/probe_worker.h"
#include "client/helper/session/session.h"
#include "client/helper/session/session_paths.h"
#include "client/helper/update/service_control.h"
#include "client/helper/update/staging.h"
#include "client/helper/update/worker.h"

namespace kestrove::helper {
namespace {

Result<std::string> ownExecutable() {
  std::string target(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", target.data(), target.size());
  if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
    return osFailure("own executable", n < 0 ? errno : ENAMETOOLONG);
  }
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// The service manager starts "serve" with the unit's invocation id and the socket its readiness
// is reported on (the unit is of the type that waits for that report). One started by hand has
// neither and ends before it looks at anything of the machine.
Status requireServiceManager() {
  const auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  if (!set("NOTIFY_SOCKET") || !set("INVOCATION_ID")) return osFailure("service manager", ENOTCONN);
  return okStatus();
}

// Tells the service manager that the service runs: its socket listens.
Status reportRunning() {
  const int sent = ::sd_notify(0, "READY=1");
  if (sent <= 0) return osFailure("readiness notification", sent < 0 ? -sent : ENOTCONN);
  return okStatus();
}

Result<std::uint64_t> freeSpace(const std::string& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return osFailure("statvfs " + path, errno);
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

// Everything a verb may need, made once per process in dependency order.
class HelperProcess {
 public:
  HelperProcess(Build build, HelperLayout layout)
      : build_(std::move(build)),
        layout_(std::move(layout)),
        isProtected_(layout_.protectedFileTest()),
        service_(build_.productId, serviceDescription(build_), clock_, layout_.systemctl(),
                 layout_.unitDirectory(), layout_.systemdRun()),
        resolvConf_(layout_.resolvConf(), layout_.stateDir() + "/" + std::string(kResolvConfBackup)),
        http_(layout_.testTrustAnchors()) {}

  const Build& build() const { return build_; }
  const HelperLayout& layout() const { return layout_; }

  // The real session parts: the network layer, the host, the paths.
  void compose() {
    // Which DNS form a session takes is asked when its tunnel comes up (systemd-resolved may
    // start after the helper); the journal records it. A test installation under a scratch root
    // never reaches the machine's resolver.
    const bool machineResolver = layout_.root.empty();
    network_ = std::make_unique<LinuxNetwork>(
        LinuxNetworkOptions{.productId = build_.productId}, routes_, firewall_,
        DNSForms{.resolved = resolved_,
                 .resolvConf = resolvConf_,
                 .resolvedRuns = [machineResolver] { return machineResolver && resolvedRunning(); }});
    host_ = std::make_unique<SystemSessionHost>(
        SystemSessionHost::Options{layout_.stateDir(), layout_.helperDir(), build_, isProtected_},
        clock_);
    paths_ = std::make_unique<NetworkSessionPaths>(NetworkSessionPaths::forBuild(build_), http_,
                                                   clock_);
  }

  RecoveryParts recoveryParts() {
    return RecoveryParts{network_.get(), host_.get(), paths_.get(), &clock_, &osRandom()};
  }

  ServiceEnvironment serviceEnvironment(std::string self) {
    ServiceEnvironment env;
    env.build = build_;
    env.layout = layout_;
    env.isProtected = isProtected_;
    env.service = &service_;
    env.clock = &clock_;
    env.selfExecutable = std::move(self);
    env.recoverAlone = [this](const Installation& installation) {
      compose();
      return recoverAlone(build_, layout_, installation, recoveryParts());
    };
    return env;
  }

  UpdateEnvironment updateEnvironment(const std::string& self) {
    UpdateEnvironment env;
    env.build = build_;
    env.stateDir = layout_.stateDir();
    env.helperExecutable = self;
    env.clock = &clock_;
    env.random = &osRandom();
    env.freeSpace = freeSpace;
    // The workers stop the service: they run as units of their own, never in its control group.
    // The manager runs the copy by path, so the path must be one only root can change.
    env.startDetached = [this](const std::string& program,
                               const std::vector<std::string>& arguments) -> Status {
      KN_TRY(isProtected_(program));
      CancelSource limit(Context::background(), clock_, kServiceStopLimit);
      return service_.StartWorker(limit.context(), program, arguments,
                                  layout_.workerEnvironment());
    };
    return env;
  }

  WorkerEnvironment workerEnvironment(const std::string& self) {
    WorkerEnvironment env;
    env.update = updateEnvironment(self);
    env.service = &service_;
    env.installer = layout_.packageInstaller();
    env.packageQuery = layout_.root + std::string(kPackageQuery);
    env.packageBuilder = layout_.root + std::string(kPackageBuilder);
    env.packageAdminDir = layout_.root + std::string(kPackageAdminDir);
    env.birth = [](pid_t pid) { return processBirth(pid); };
    env.recoverAlone = [this](const Installation& installation) {
      compose();
      return recoverAlone(build_, layout_, installation, recoveryParts());
    };
    return env;
  }

  Status serveService(const Context& ctx, const Installation& installation,
                      const std::string& self, std::function<void()> onListening) {
    compose();
    ServeEnvironment env;
    env.build = build_;
    env.installation = installation;
    env.stateDir = layout_.stateDir();
    env.helperDir = layout_.helperDir();
    env.socketPath = layout_.socketPath();
    env.lockPath = layout_.lockPath();
    env.isProtected = isProtected_;
    env.network = network_.get();
    env.host = host_.get();
    env.paths = paths_.get();
    env.clock = &clock_;
    env.random = &osRandom();
    env.stageUpdate = [update = updateEnvironment(self)](const Context& c, const Peer& caller,
                                                         const protocol::Request& request) {
      return stageUpdate(c, update, caller,
                         StageRequest{.releaseEnvelope = request.releaseEnvelope.value_or(""),
                                      .artifactId = request.artifactId.value_or(""),
                                      .artifactPath = request.artifactPath.value_or("")});
    };
    env.networkWatchdog = [](const Context& c, SessionService& session) {
      session.monitorNetwork(c);
    };
    env.onListening = std::move(onListening);
    env.undoDecided = undoSeam(layout_.root);
    return serve(ctx, env);
  }

  Result<Installation> installation() {
    return loadInstallation(layout_.stateDir(), layout_.helperDir(), build_, isProtected_);
  }
  const ProtectedFileTest& isProtected() const { return isProtected_; }

 private:
  Build build_;
  HelperLayout layout_;
  ProtectedFileTest isProtected_;
  SystemClock clock_;
  SystemdService service_;
  ResolvConfDNS resolvConf_;
  ResolvedDNS resolved_;
  KernelRouteChannel routes_;
  NftablesFirewall firewall_;
  CurlHTTPClient http_;
  std::unique_ptr<NetworkPlatform> network_;
  std::unique_ptr<SessionHost> host_;
  std::unique_ptr<SessionPaths> paths_;
};

Status runVerb(HelperProcess& process, const Verb& verb) {
  KN_ASSIGN_OR_RETURN(const std::string self, ownExecutable());
  switch (verb.kind) {
    case VerbKind::Install: {
      const ServiceEnvironment env = process.serviceEnvironment(self);
      return installApplication(Context::background(), env, verb.arguments[0]);
    }
    case VerbKind::Serve: {
      KN_TRY(requireServiceManager());
      WorkerEnvironment worker = process.workerEnvironment(self);
      KN_ASSIGN_OR_RETURN(const bool interrupted, interruptedUpdate(worker));
      // The recovery worker now owns the machine; systemd starts the service again later.
      if (interrupted) return failure(ErrorCode::NETWORK_RECOVERY_REQUIRED);
      KN_ASSIGN_OR_RETURN(const Installation installation, process.installation());
      KN_TRY(ensureSameInstallation(installation, process.build(), process.isProtected()));
      return runUntilSignalled([&](const Context& ctx) -> Status {
        // A manager that cannot be told the service runs would end it when its start times out:
        // the service ends itself at once instead, undoing what it did.
        CancelSource serving(ctx);
        Status reported = okStatus();
        const Status served =
            process.serveService(serving.context(), installation, self, [&] {
              reported = reportRunning();
              if (!reported.ok()) serving.cancel();
            });
        KN_TRY(reported);
        return served;
      });
    }
    case VerbKind::Recover: {
      KN_ASSIGN_OR_RETURN(const Installation installation, process.installation());
      process.compose();
      return recoverAlone(process.build(), process.layout(), installation,
                          process.recoveryParts());
    }
    case VerbKind::Repair:
      return repairInstallation(Context::background(), process.serviceEnvironment(self));
    case VerbKind::Uninstall:
      return uninstallHelper(Context::background(), process.serviceEnvironment(self));
    case VerbKind::UpdateWorker: {
      WorkerEnvironment worker = process.workerEnvironment(self);
      KN_ASSIGN_OR_RETURN(worker.installation, process.installation());
      return applyUpdate(Context::background(), worker, verb.arguments[0]);
    }
    case VerbKind::UpdateRecover: {
      WorkerEnvironment worker = process.workerEnvironment(self);
      return recoverInterruptedUpdate(Context::background(), worker, verb.arguments[0]);
    }
    case VerbKind::ProbeCore:
    case VerbKind::Version:
      break;
  }
  return failure(ErrorCode::INVALID_INPUT);
}

// The unprivileged probe worker for the client that started it: a terminating signal ends the
// probe (and its core) like the client's going away does.
Status probeCore(const Build& build, const Verb& verb) {
  KN_ASSIGN_OR_RETURN(const ProbeWorkerOptions options,
                      probeWorkerOptions(build, validAppArguments));
  SystemClock clock;
  const bool check = verb.arguments.size() == 2;
  return runUntilSignalled([&](const Context& ctx) {
    return probeWorker(ctx, verb.arguments[0], check, options, clock);
  });
}

}  // namespace

int helperMain(const std::vector<std::string>& arguments) {
  // Before any thread exists, so that no thread ever takes a stop signal itself.
  blockStopSignals();
  const Build build = runningBuild();
  const std::optional<Verb> verb = parseVerb(arguments);
  if (verb && verb->kind == VerbKind::Version) {
    const std::string line = versionLine(build);
    return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
                   std::fflush(stdout) == 0
               ? 0
               : 1;
  }
  if (!arguments.empty() && arguments[0] == "probe-core" &&
      (arguments.size() == 2 || arguments.size() == 3)) {
    // Any failure of the worker (a third argument other than "--check" included) ends with
    // status 1 and no output.
    return verb && probeCore(build, *verb).ok() ? 0 : 1;
  }
  if (::geteuid() != 0) {
    logCode(build.productId, codeName(ErrorCode::PERMISSION_REQUIRED));
    return 1;
  }
  if (!verb) {
    logCode(build.productId, codeName(ErrorCode::INVALID_INPUT));
    return 1;
  }
  Result<HelperLayout> layout = machineLayout(build.productId);
  if (!layout.ok()) {
    logCode(build.productId, cleanError(layout.error()));
    return 1;
  }
  HelperProcess process(build, std::move(layout).value());
  const Status result = runVerb(process, *verb);
  if (!result.ok()) {
    logCode(build.productId, cleanError(result));
    return 1;
  }
  return 0;
}

}  // namespace kestrove::helper
