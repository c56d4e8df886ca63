#include "client/helper/update/service_control.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "client/helper/os/common.h"
#include "client/helper/os/files.h"
#include "client/helper/os/process.h"

namespace kestrove::helper {
namespace {

constexpr Duration kSystemctlLimit = std::chrono::seconds(8);
constexpr Duration kStopPollInterval = std::chrono::milliseconds(100);

// The environment of systemctl and of the workers (systemd-run hands the unit nothing of its
// own environment but these).
std::vector<std::string> systemctlEnvironment() {
  return {"PATH=/usr/sbin:/usr/bin", "LANG=C"};
}

bool plainPathCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '/' || c == '.' || c == '_' || c == '-';
}

}  // namespace

Result<std::string> serviceUnit(const std::string& helperPath, std::string_view description) {
  if (helperPath.empty() || helperPath.front() != '/' ||
      !std::all_of(helperPath.begin(), helperPath.end(), plainPathCharacter) ||
      std::any_of(description.begin(), description.end(),
                  [](char c) { return c == '\n' || c == '\r' || c == '\0'; })) {
    return failure(ErrorCode::INVALID_INPUT);
  }
  // Started after systemd-resolved, so that the start-up recovery finds the tunnel's DNS settings
  // where the session made them. Type=notify: the service is running once "serve" reports that
  // its socket listens.
  //
  // Restarted 1 s after its first and second failure within a day, whoever had started it. The
  // manager's start limit counts every start, an administrator's too, so it is switched off and
  // the count is the unit's own: before each start the condition asks the manager whether this
  // start is its restart after a failure (a start by anyone else begins with a restart count of
  // 0; an answer it cannot read counts as a restart, so the count never lets a loop through) and
  // counts those in the record in /run (a boot begins a new count), which begins again once
  // 86400 s have passed since the failure it counted last. The third within that time is
  // refused: the condition fails, the manager skips the start and leaves the service stopped.
  //
  // The sandbox keeps what the service and the proxy core it runs use: the tunnel device, the
  // state directory, /run (socket, lock, this record) and /etc (resolv.conf is replaced by a
  // rename in its directory where systemd-resolved does not run); the home directories stay
  // readable for the staged download; the caller's network namespace may be entered to identify
  // it. The update workers run in transient units of their own, outside this sandbox, as dpkg
  // needs them to.
  return "[Unit]\nDescription=" + std::string(description) +
         "\nAfter=systemd-resolved.service\nStartLimitIntervalSec=0\n\n"
         "[Service]\nType=notify\n"
         "ExecCondition=/bin/sh -c '"
         "restarts=$$(/usr/bin/systemctl show --property=NRestarts --value %n) || restarts=; "
         "[ \"$$restarts\" = 0 ] && exit 0; \\\n"
         "  record=/run/%N" + std::string(kRestartRecordSuffix) +
         "; now=$$(/usr/bin/date +%%s); count=0; last=0; \\\n"
         "  [ -f \"$$record\" ] && read -r count last < \"$$record\"; \\\n"
         "  case \"$$count:$$last\" in *[!0-9:]*|:*|*:) count=0; last=0;; esac; \\\n"
         "  [ $$((now - last)) -lt 86400 ] || count=0; count=$$((count + 1)); \\\n"
         "  echo \"$$count $$now\" > \"$$record.new\" && /usr/bin/mv -f \"$$record.new\" "
         "\"$$record\"; \\\n"
         "  [ \"$$count\" -le 2 ] && exit 0; \\\n"
         "  echo \"%N: failed a third time within 86400 s: not restarted\"; exit 1'\n"
         "ExecStart=" + helperPath + " serve\nRestart=on-failure\nRestartSec=1\n"
         "NoNewPrivileges=yes\n"
         "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_SYS_ADMIN CAP_SYS_PTRACE "
         "CAP_DAC_READ_SEARCH\n"
         "PrivateTmp=yes\n"
         "PrivateDevices=yes\nBindPaths=/dev/net/tun\nDeviceAllow=/dev/net/tun rw\n"
         "ProtectSystem=strict\nReadWritePaths=/var/lib/%N /run /etc\n"
         "ProtectHome=read-only\n"
         "ProtectKernelModules=yes\nProtectKernelLogs=yes\nProtectKernelTunables=yes\n"
         "ProtectControlGroups=yes\nProtectClock=yes\nProtectHostname=yes\n"
         "ProtectProc=invisible\nProcSubset=pid\nPrivateMounts=yes\n"
         "LockPersonality=yes\nMemoryDenyWriteExecute=yes\nRestrictRealtime=yes\n"
         "RestrictSUIDSGID=yes\nRestrictNamespaces=net\n"
         "RestrictAddressFamilies=AF_UNIX AF_NETLINK AF_INET AF_INET6\n"
         "SystemCallArchitectures=native\n"
         "SystemCallFilter=~@clock @cpu-emulation @module @mount @obsolete @privileged "
         "@raw-io @reboot @resources @swap\nSystemCallErrorNumber=EPERM\n"
         "UMask=0077\n\n"
         "[Install]\nWantedBy=multi-user.target\n";
}

SystemdService::SystemdService(std::string productId, std::string description, Clock& clock,
                               std::string systemctl, std::string unitDirectory,
                               std::string systemdRun)
    : productId_(std::move(productId)),
      description_(std::move(description)),
      clock_(clock),
      systemctl_(std::move(systemctl)),
      unitDirectory_(std::move(unitDirectory)),
      systemdRun_(std::move(systemdRun)) {}

Result<std::string> SystemdService::systemctl(const Context& ctx,
                                              const std::vector<std::string>& args) const {
  return run(ctx, systemctl_, "", args, systemctlEnvironment(), clock_, kSystemctlLimit);
}

Status SystemdService::Stop(const Context& ctx) {
  // The answer is not needed: the state below says whether it stopped.
  (void)systemctl(ctx, {"stop", unitName()});
  for (;;) {
    Result<std::string> shown =
        systemctl(ctx, {"show", "--property=ActiveState", "--value", unitName()});
    // A stop that outlasts the context ends with the context's failure, whichever wait it cut.
    if (!shown.ok()) {
      KN_TRY(ctx.check());
      return std::move(shown).error();
    }
    std::string state = std::move(shown).value();
    while (!state.empty() && (state.back() == '\n' || state.back() == ' ')) state.pop_back();
    // A unit that is not installed shows as inactive too.
    if (state == "inactive" || state == "failed") return okStatus();
    KN_TRY(sleepFor(ctx, clock_, kStopPollInterval));
  }
}

Status SystemdService::Start(const Context& ctx, const Installation& installation) {
  struct stat info {};
  if (::lstat(unitPath().c_str(), &info) != 0) {
    KN_ASSIGN_OR_RETURN(const std::string unit, serviceUnit(installation.helperPath, description_));
    KN_TRY(makeDirectories(unitDirectory_, 0755));
    KN_TRY(writeFileAtomic(unitPath(), unit, 0644));
    KN_TRY(systemctl(ctx, {"daemon-reload"}));
    KN_TRY(systemctl(ctx, {"enable", unitName()}));
  }
  // systemd counts every start against the unit's start limit, this product's own starts
  // (installation, repair, an update's restart) too, so that a day with two of them left no
  // restart for a crash. Each of them begins a new count: the limit then bounds the restarts
  // after failures, as the recovery actions do. Its failure is the start's to report.
  (void)systemctl(ctx, {"reset-failed", unitName()});
  KN_TRY(systemctl(ctx, {"start", unitName()}));
  return okStatus();
}

Status SystemdService::StartWorker(const Context& ctx, const std::string& program,
                                   const std::vector<std::string>& arguments,
                                   const std::vector<std::string>& environment) {
  const auto plain = [](const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), plainPathCharacter);
  };
  // NAME=value, a value of path characters and ":" (search paths): nothing the manager would
  // read as a specifier, a quote or a second assignment.
  const auto variable = [](const std::string& entry) {
    const std::size_t equals = entry.find('=');
    if (equals == 0 || equals == std::string::npos) return false;
    const auto name = [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; };
    const auto value = [](char c) { return plainPathCharacter(c) || c == ':'; };
    return std::all_of(entry.begin(), entry.begin() + static_cast<std::ptrdiff_t>(equals), name) &&
           std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(equals) + 1, entry.end(), value);
  };
  if (!plain(program) || program.front() != '/' || arguments.empty() || !plain(arguments[0]) ||
      arguments[0].find('/') != std::string::npos ||
      !std::all_of(environment.begin(), environment.end(), variable)) {
    return failure(ErrorCode::INVALID_INPUT);
  }
  // Type=exec: the start is reported only once the program runs, so a program that cannot be
  // executed fails here rather than in the journal. The unit is the manager's child, in a
  // control group of its own; "--" ends systemd-run's options before the program's arguments.
  std::vector<std::string> args = {"--unit=" + productId_ + "-" + arguments[0] + ".service",
                                   "--collect", "--quiet", "--property=Type=exec"};
  for (const std::string& entry : environment) args.push_back("--setenv=" + entry);
  args.push_back("--");
  args.push_back(program);
  args.insert(args.end(), arguments.begin(), arguments.end());
  KN_TRY(run(ctx, systemdRun_, "", args, systemctlEnvironment(), clock_, kSystemctlLimit));
  return okStatus();
}

Status SystemdService::Uninstall(const Context& ctx) {
  (void)Stop(ctx);
  struct stat info {};
  if (::lstat(unitPath().c_str(), &info) != 0) {
    if (errno == ENOENT) return okStatus();
    return osFailure("lstat " + unitPath(), errno);
  }
  KN_TRY(systemctl(ctx, {"disable", unitName()}));
  if (::unlink(unitPath().c_str()) != 0 && errno != ENOENT) {
    return osFailure("unlink " + unitPath(), errno);
  }
  KN_TRY(systemctl(ctx, {"daemon-reload"}));
  return okStatus();
}

}  // namespace kestrove::helper
