// Sockets pinned to the physical interface, and the proxy core's process and device.
#pragma once

#include <sys/types.h>

#include <string>

#include "client/base/result.h"
#include "client/helper/records/journal.h"

namespace kestrove::helper {

// Pins socket `fd` to the physical interface before it connects, so its traffic leaves by that
// device whatever the routing rules say (the tunnel's rules let such sockets fall through to the
// main table). By interface index (SO_BINDTOIFINDEX); by name (SO_BINDTODEVICE) on kernels
// without it. A failure of the option is returned.
Status bindPhysical(int fd, const Interface& physical);

// The core was started in a process group of its own with the parent-death signal, so it ends
// with the helper; this checks that the child really leads its own group (so that ending the
// group ends everything the core started).
Status attachCore(pid_t child);

// Ends the journal's proxy core when it still runs. A process with another start time is not the
// core: success. A process with the core's id and start time but another image is never killed:
// "NETWORK_RECOVERY_REQUIRED". The process is held through a pidfd across the checks, so its id
// cannot be reused in between.
Status terminateOrphan(const Journal& journal);

// Whether the device of that name exists and is up. A core's tunnel device appears the moment it
// is made, before the core has brought it up, and no route can lead through a device that is
// down: the device counts as there once it is up.
bool deviceUp(const std::string& name);

}  // namespace kestrove::helper
