// A user command: a small JSON object whose "type" names one of the 18 operations, with only the
// members that type allows. Everything the page, the tray and the window's focus hook ask of the
// core arrives in this form.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/result.h"
#include "client/desktop/core/model/records.h"

namespace kestrove::desktop {

// The largest command text read.
inline constexpr std::size_t kCommandMaxBytes = 16384;
inline constexpr std::size_t kPasswordMaxLength = 1024;  // code points
inline constexpr std::size_t kReportNoteMaxLength = 500;  // code points
inline constexpr std::size_t kProbeMaxNodes = 64;
inline constexpr std::size_t kProbeNodeIdMaxLength = 256;  // code points

struct Command {
  std::string Type;
  std::string Email;     // "login"
  std::string Password;  // "login"
  std::optional<::kestrove::desktop::Preferences> Preferences;  // "preferences"
  std::vector<std::string> NodeIDs;                             // "probe-nodes"
  std::string Link;                                             // "open-link"
  std::string Note;                                             // "report"
};

// Reads a command strictly. "INVALID_INPUT" for anything malformed, oversized, of an unknown
// type, with a member its type does not allow or a value outside its rules; the preferences'
// own validation code for a "preferences" command whose record is refused.
Result<Command> ParseCommand(std::string_view raw);

}  // namespace kestrove::desktop
