// The helper's service as the service manager sees it: stopping it and registering and starting
// it from an installation record. On Linux the manager is systemd, driven through `systemctl`
// with fixed arguments; no input is ever spliced into a command text.
#pragma once

#include <string>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/result.h"
#include "client/helper/records/types.h"

namespace kestrove::helper {

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Asks the service to stop and waits until it has; no installed service is success. A stop
  // still under way when `ctx` ends is "CANCELLED".
  virtual Status Stop(const Context& ctx) = 0;
  // Registers the service for `installation` when it is not registered, then starts it. A
  // registered service is started as it is registered.
  virtual Status Start(const Context& ctx, const Installation& installation) = 0;
  // Stops the service (its failure is ignored) and removes its registration; no registered
  // service is success.
  virtual Status Uninstall(const Context& ctx) = 0;
};

inline constexpr char kSystemctl[] = "/usr/bin/systemctl";
inline constexpr char kSystemdRun[] = "/usr/bin/systemd-run";
inline constexpr char kSystemdUnitDirectory[] = "/etc/systemd/system";
// The service's count of its restarts after failures: "/run/<productId>" followed by this.
inline constexpr char kRestartRecordSuffix[] = ".restarts";

class SystemdService final : public ServiceControl {
 public:
  // `description` is what the service manager shows for the unit (serviceDescription).
  // `systemctl`, `systemdRun` and `unitDirectory` are fixed in the service's composition root
  // (kSystemctl, kSystemdRun, kSystemdUnitDirectory); tests hand in stand-ins and a scratch
  // directory.
  SystemdService(std::string productId, std::string description, Clock& clock,
                 std::string systemctl = kSystemctl,
                 std::string unitDirectory = kSystemdUnitDirectory,
                 std::string systemdRun = kSystemdRun);

  Status Stop(const Context& ctx) override;
  Status Start(const Context& ctx, const Installation& installation) override;
  Status Uninstall(const Context& ctx) override;

  // Starts a worker `program` (an absolute path the caller verified) with `arguments` as a
  // transient service unit of its own, "<productId>-<arguments[0]>.service", and returns once it
  // runs. Outside the service's control group, stopping the service does not stop it, and a
  // worker that stops the service does not wait on its own end. The unit is collected when it
  // ends, whatever its exit status; one of the same name still running refuses the start (an
  // operating-system failure). Its environment is `environment` alone ("NAME=value" entries).
  // "INVALID_INPUT" for a program, verb or variable a command line could not hold as it is.
  Status StartWorker(const Context& ctx, const std::string& program,
                     const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment);

  std::string unitName() const { return productId_ + ".service"; }
  std::string unitPath() const { return unitDirectory_ + "/" + unitName(); }

 private:
  Result<std::string> systemctl(const Context& ctx, const std::vector<std::string>& args) const;

  const std::string productId_;
  const std::string description_;
  Clock& clock_;
  const std::string systemctl_;
  const std::string unitDirectory_;
  const std::string systemdRun_;
};

// The service's name as the service manager shows it: the display name followed by " Service".
inline std::string serviceDescription(const Build& build) { return build.displayName + " Service"; }

// The unit file of the helper's service for `helperPath`; "INVALID_INPUT" for a path that a
// unit file could not hold unquoted (it must be absolute and of plain path characters).
Result<std::string> serviceUnit(const std::string& helperPath, std::string_view description);

}  // namespace kestrove::helper
