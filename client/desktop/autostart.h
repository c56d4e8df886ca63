// Starting at login: an XDG autostart entry "<config>/autostart/<appId>.desktop" that runs the
// program with "--hidden --autostart".
#pragma once

#include <string>

#include "client/base/result.h"

namespace kestrove::desktop {

struct AutostartEntry {
  std::string configDir;   // $XDG_CONFIG_HOME, else ~/.config
  std::string appId;       // the entry's file name
  std::string name;        // the display name
  std::string executable;  // the program's absolute path
};

// The entry's text. The executable is quoted by the desktop-entry rules, so a path with spaces
// or quotes stays one argument.
std::string autostartText(const AutostartEntry& entry);
// Writes (enabled) or removes (disabled) the entry; removing a missing entry succeeds.
Status setLaunchAtLogin(const AutostartEntry& entry, bool enabled);
std::string autostartPath(const AutostartEntry& entry);

}  // namespace kestrove::desktop
