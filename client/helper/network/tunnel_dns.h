// Pointing the machine's DNS at the tunnel's resolver, and putting it back.
//
// Two forms; a session takes the one the machine uses when the tunnel comes up, and its journal
// records which, so that the undo undoes that form whatever the machine runs by then:
// - systemd-resolved, over its D-Bus interface (org.freedesktop.resolve1.Manager): the tunnel
//   device gets the tunnel resolver, the "~." routing domain and the default route
//   (SetLinkDNS, SetLinkDomains, SetLinkDefaultRoute), undone with RevertLink; the other devices'
//   settings are never touched, and the settings go with the device when it goes.
// - otherwise /etc/resolv.conf: the file (or symbolic link) is first copied to a backup in the
//   state directory, then replaced atomically by one naming only the tunnel resolver; the restore
//   moves the backup's copy back atomically and removes the backup. A backup that exists already
//   belongs to a session that was not undone, so it is kept: it holds the machine's own file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/context.h"
#include "client/base/json_value.h"
#include "client/base/result.h"

namespace kestrove::helper {

// The resolver inside the tunnel (the core answers there).
inline constexpr std::string_view kTunnelDNSAddress = "172.19.0.2";
inline constexpr std::string_view kResolvConfPath = "/etc/resolv.conf";
inline constexpr std::string_view kResolvConfBackup = "resolv.conf.backup";
inline constexpr std::string_view kSystemBus = "unix:path=/run/dbus/system_bus_socket";
inline constexpr std::string_view kResolvedSocket = "/run/systemd/resolve/io.systemd.Resolve";

// The journal's names of the two forms.
inline constexpr std::string_view kDNSFormResolved = "resolved";
inline constexpr std::string_view kDNSFormResolvConf = "resolv.conf";

// The tunnel device as the DNS forms see it.
struct TunnelLink {
  std::string name;
  std::uint32_t index = 0;
};

class TunnelDNS {
 public:
  virtual ~TunnelDNS() = default;
  // Sends the machine's DNS to the tunnel resolver on the tunnel device.
  virtual Status point(const Context& ctx, const TunnelLink& tun) = 0;
  // Undoes `point`. `ours`: the tunnel device, when one of its name exists and carries our tag.
  // Nothing to undo is success.
  virtual Status restore(const Context& ctx, const std::optional<TunnelLink>& ours) = 0;
  // The resolver settings of the machine outside the tunnel, for the network fingerprint.
  virtual Result<JSONValue> physicalSettings(const Context& ctx) = 0;
  // Removes the temporary files that a helper which died in the middle of `point` or `restore`
  // left beside the files this form writes (and nothing else). Called at start-up, before any
  // session runs. A form that writes no files has nothing to remove.
  virtual Status removeLeftovers() { return okStatus(); }
};

// /etc/resolv.conf and its backup. The paths are parameters so that tests use a file of their
// own; the helper passes kResolvConfPath and the state directory's kResolvConfBackup.
class ResolvConfDNS final : public TunnelDNS {
 public:
  ResolvConfDNS(std::string path, std::string backupPath)
      : path_(std::move(path)), backup_(std::move(backupPath)) {}

  Status point(const Context& ctx, const TunnelLink& tun) override;
  Status restore(const Context& ctx, const std::optional<TunnelLink>& ours) override;
  Result<JSONValue> physicalSettings(const Context& ctx) override;
  // The temporaries of resolv.conf, of its backup and of the backup's "absent" marker.
  Status removeLeftovers() override;

 private:
  std::string path_;
  std::string backup_;
};

// systemd-resolved over sd-bus. Each call has the runner contract's 3 s, the connection to the
// bus included, and ends when the caller's context does ("CANCELLED"); a call the service
// refuses, one without an answer in time, or a bus that cannot be reached, is
// "NETWORK_RECOVERY_REQUIRED". The service learns a new device a moment after the kernel made
// it, so `point` asks again within its 3 s while the service does not know the link yet.
// `busAddress` is the system bus; tests give a private bus with a stand-in service.
class ResolvedDNS final : public TunnelDNS {
 public:
  explicit ResolvedDNS(std::string busAddress = std::string(kSystemBus),
                       std::string uplinkFile = "/run/systemd/resolve/resolv.conf")
      : busAddress_(std::move(busAddress)), uplinkFile_(std::move(uplinkFile)) {}

  Status point(const Context& ctx, const TunnelLink& tun) override;
  Status restore(const Context& ctx, const std::optional<TunnelLink>& ours) override;
  Result<JSONValue> physicalSettings(const Context& ctx) override;

 private:
  std::string busAddress_;
  std::string uplinkFile_;
};

// Whether systemd-resolved runs here (its varlink socket exists).
bool resolvedRunning(const std::string& socketPath = std::string(kResolvedSocket));

// The "nameserver" addresses of a resolv.conf text, in order, without the tunnel resolver.
std::vector<std::string> nameservers(std::string_view text);

}  // namespace kestrove::helper
