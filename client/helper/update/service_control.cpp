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
  // where the session made them. Restarted after a failure twice a day: systemd counts every
  // start against the limit, the first one too, so three starts fit and a fourth within the
  // interval is refused (Start begins a new count at each of this product's own starts).
  return "[Unit]\nDescription=" + std::string(description) +
         "\nAfter=systemd-resolved.service\nStartLimitIntervalSec=86400\nStartLimitBurst=3\n\n"
         "[Service]\nType=simple\nExecStart=" +
         helperPath + " serve\nRestart=on-failure\nRestartSec=1\n\n[Install]\n"
         "WantedBy=multi-user.target\n";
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
