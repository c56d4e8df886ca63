// Pointing the machine's DNS at the tunnel's resolver, and putting it back.
//
// Two forms, chosen once at start-up by what the machine runs:
// - systemd-resolved: the tunnel device gets the tunnel resolver and the "~." routing domain
//   (`resolvectl dns`, `resolvectl domain`), undone with `resolvectl revert`; the other devices'
//   settings are never touched, and the settings go with the device when it goes.
// - otherwise /etc/resolv.conf: the file (or symbolic link) is first copied to a backup in the
//   state directory, then replaced atomically by one naming only the tunnel resolver; the restore
//   moves the backup's copy back atomically and removes the backup. A backup that exists already
//   belongs to a session that was not undone, so it is kept: it holds the machine's own file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/json_value.h"
#include "client/base/result.h"

namespace kestrove::helper {

// The resolver inside the tunnel (the core answers there).
inline constexpr std::string_view kTunnelDNSAddress = "172.19.0.2";
inline constexpr std::string_view kResolvConfPath = "/etc/resolv.conf";
inline constexpr std::string_view kResolvConfBackup = "resolv.conf.backup";
inline constexpr std::string_view kResolvectlProgram = "/usr/bin/resolvectl";

class TunnelDNS {
 public:
  virtual ~TunnelDNS() = default;
  // Sends the machine's DNS to the tunnel resolver on device `tun`.
  virtual Status point(const Context& ctx, std::string_view tun) = 0;
  // Undoes `point`. `tunTagged`: a device of that name exists and is ours. Nothing to undo is
  // success.
  virtual Status restore(const Context& ctx, std::string_view tun, bool tunTagged) = 0;
  // The resolver settings of the machine outside the tunnel, for the network fingerprint.
  virtual Result<JSONValue> physicalSettings(const Context& ctx) = 0;
};

// /etc/resolv.conf and its backup. The paths are parameters so that tests use a file of their
// own; the helper passes kResolvConfPath and the state directory's kResolvConfBackup.
class ResolvConfDNS final : public TunnelDNS {
 public:
  ResolvConfDNS(std::string path, std::string backupPath)
      : path_(std::move(path)), backup_(std::move(backupPath)) {}

  Status point(const Context& ctx, std::string_view tun) override;
  Status restore(const Context& ctx, std::string_view tun, bool tunTagged) override;
  Result<JSONValue> physicalSettings(const Context& ctx) override;

 private:
  std::string path_;
  std::string backup_;
};

// systemd-resolved through `resolvectl` (fixed program, an argument vector, `run`'s limits).
class ResolvedDNS final : public TunnelDNS {
 public:
  ResolvedDNS(Clock& clock, std::vector<std::string> environment,
              std::string program = std::string(kResolvectlProgram),
              std::string uplinkFile = "/run/systemd/resolve/resolv.conf")
      : clock_(clock), environment_(std::move(environment)), program_(std::move(program)),
        uplinkFile_(std::move(uplinkFile)) {}

  Status point(const Context& ctx, std::string_view tun) override;
  Status restore(const Context& ctx, std::string_view tun, bool tunTagged) override;
  Result<JSONValue> physicalSettings(const Context& ctx) override;

 private:
  Clock& clock_;
  std::vector<std::string> environment_;
  std::string program_;
  std::string uplinkFile_;
};

// Whether systemd-resolved runs here (its varlink socket exists).
bool resolvedRunning(const std::string& socketPath = "/run/systemd/resolve/io.systemd.Resolve");

// The "nameserver" addresses of a resolv.conf text, in order, without the tunnel resolver.
std::vector<std::string> nameservers(std::string_view text);

}  // namespace kestrove::helper
