/*
 * Turns raw text into a Command in stages: a strict read into a JSON tree, a look at "type", then
 * one branch per type. A branch that expects members decodes the whole tree into a small record
 * whose field list states what is allowed, checks the values and moves them into the Command.
 * Fields that belong to other types stay empty.
 */
#include "client/desktop/core/app/command.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

#include "client/base/json_codec.h"
#include "client/base/strict_json.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/common/validation.h"

namespace kestrove::desktop {
namespace {

Error invalid() { return NewAppError(ErrorCode::INVALID_INPUT); }

// The types that carry nothing but "type".
constexpr std::array<std::string_view, 13> kBareTypes = {
    "sync",       "logout",       "repair",         "state",          "connect",
    "disconnect", "diagnostics",  "check-update",   "pause-update",   "cancel-update",
    "install-update", "renewal-return", "download-update"};

// "type" is listed although it is already known, because the whole tree is decoded and a member
// outside the list is refused. The other member records follow the same rule.
struct LoginMembers {
  std::string type;
  std::string email;
  std::string password;
  static constexpr auto jsonFields() {
    return std::tuple{jsonField("type", &LoginMembers::type),
                      jsonField("email", &LoginMembers::email),
                      jsonField("password", &LoginMembers::password)};
  }
};

struct ReportMembers {
  std::string type;
  std::string note;
  static constexpr auto jsonFields() {
    return std::tuple{jsonField("type", &ReportMembers::type),
                      jsonField("note", &ReportMembers::note)};
  }
};

struct LinkMembers {
  std::string type;
  std::string link;
  static constexpr auto jsonFields() {
    return std::tuple{jsonField("type", &LinkMembers::type),
                      jsonField("link", &LinkMembers::link)};
  }
};

struct PreferencesMembers {
  std::string type;
  Preferences preferences;
  static constexpr auto jsonFields() {
    return std::tuple{jsonField("type", &PreferencesMembers::type),
                      jsonField("preferences", &PreferencesMembers::preferences)};
  }
};

struct ProbeMembers {
  std::string type;
  std::vector<std::string> nodeIds;
  static constexpr auto jsonFields() {
    return std::tuple{jsonField("type", &ProbeMembers::type),
                      jsonField("nodeIds", &ProbeMembers::nodeIds)};
  }
};

// Record decoding failures other than a record's own validation are "INVALID_INPUT".
template <typename T>
Result<T> decodeMembers(const JSONValue& tree) {
  T members{};
  Status decoded = DecodeStrictValue(tree, members, kDesktopJSON);
  if (!decoded.ok()) {
    if (decoded.error().firstCode().has_value()) return std::move(decoded).error();
    return invalid();
  }
  return members;
}

}  // namespace

Result<Command> ParseCommand(std::string_view raw) {
  Result<JSONValue> read = StrictJSON(raw, kCommandMaxBytes, kDesktopJSON);
  // The reader's own error is dropped, so a caller cannot tell oversized text from malformed text.
  if (!read.ok()) return invalid();
  const JSONValue& tree = *read;
  if (!tree.isObject()) return invalid();
  const JSONValue* type = tree.find("type");
  if (type == nullptr || !type->isString()) return invalid();

  Command command;
  command.Type = type->stringValue();
  // This refers to the string inside command, so command.Type must stay unchanged until the last
  // comparison below.
  const std::string& name = command.Type;

  if (std::find(kBareTypes.begin(), kBareTypes.end(), name) != kBareTypes.end()) {
    // These types skip record decoding, so the count does its work: "type" was found above, and
    // one member in total means nothing else is there.
    if (tree.members().size() != 1) return invalid();
    return command;
  }
  if (name == "login") {
    KN_ASSIGN_OR_RETURN(LoginMembers m, decodeMembers<LoginMembers>(tree));
    // Lengths count code points, so 1024 characters of three bytes each pass although they take
    // 3072 bytes.
    const std::size_t length = stringLength(m.password);
    if (!validEmail(m.email) || length < 1 || length > kPasswordMaxLength) return invalid();
    command.Email = std::move(m.email);
    command.Password = std::move(m.password);
    return command;
  }
  if (name == "report") {
    KN_ASSIGN_OR_RETURN(ReportMembers m, decodeMembers<ReportMembers>(tree));
    // There is no lower bound: an empty note is accepted.
    if (stringLength(m.note) > kReportNoteMaxLength) return invalid();
    command.Note = std::move(m.note);
    return command;
  }
  if (name == "open-link") {
    KN_ASSIGN_OR_RETURN(LinkMembers m, decodeMembers<LinkMembers>(tree));
    if (m.link != "website" && m.link != "renew" && m.link != "help") return invalid();
    command.Link = std::move(m.link);
    return command;
  }
  if (name == "preferences") {
    // Nothing is checked here, since the record's own validation runs while it is decoded and its
    // code passes through decodeMembers.
    KN_ASSIGN_OR_RETURN(PreferencesMembers m, decodeMembers<PreferencesMembers>(tree));
    command.Preferences = std::move(m.preferences);
    return command;
  }
  if (name == "probe-nodes") {
    KN_ASSIGN_OR_RETURN(ProbeMembers m, decodeMembers<ProbeMembers>(tree));
    // Between 1 and 64 ids are accepted. Repeated ids are not merged and the order is kept.
    if (m.nodeIds.empty() || m.nodeIds.size() > kProbeMaxNodes) return invalid();
    for (const std::string& id : m.nodeIds) {
      const std::size_t length = stringLength(id);
      if (length < 1 || length > kProbeNodeIdMaxLength) return invalid();
    }
    command.NodeIDs = std::move(m.nodeIds);
    return command;
  }
  // Names are compared exactly, so "State" ends here just as "reboot" does.
  return invalid();
}

}  // namespace kestrove::desktop
