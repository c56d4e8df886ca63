#include "client/desktop/autostart.h"

#include "client/desktop/core/storage/storage.h"

namespace kestrove::desktop {
namespace {

// One Exec argument, quoted by the desktop-entry rules and then escaped as the entry's string
// value (which doubles every backslash once more); "%" is written "%%" so that it is no field
// code.
std::string execArgument(const std::string& argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::string value;
  for (char c : quoted) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '%') {
      value += "%%";
    } else {
      value.push_back(c);
    }
  }
  return value;
}

bool singleLine(const std::string& text) {
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\0') return false;
  }
  return true;
}

}  // namespace

std::string autostartPath(const AutostartEntry& entry) {
  return entry.configDir + "/autostart/" + entry.appId + ".desktop";
}

std::string autostartText(const AutostartEntry& entry) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + entry.name + "\n"
         "Exec=" + execArgument(entry.executable) + " --hidden --autostart\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Status setLaunchAtLogin(const AutostartEntry& entry, bool enabled) {
  if (entry.configDir.empty() || entry.appId.empty() || entry.appId.find('/') != std::string::npos ||
      !singleLine(entry.name) || !singleLine(entry.executable) || entry.executable.empty() ||
      entry.executable.front() != '/') {
    return ErrorCode::INVALID_INPUT;
  }
  if (!enabled) return RemoveFile(autostartPath(entry));
  return AtomicWrite(autostartPath(entry), autostartText(entry), nullptr);
}

}  // namespace kestrove::desktop
