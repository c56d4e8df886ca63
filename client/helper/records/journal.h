// The session journal "network.json": the one network session the helper may hold, written
// before every change of the network and deleted only after a successful undo, so that a helper
// that restarts knows what to undo.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "client/base/json_codec.h"
#include "client/base/result.h"
#include "client/helper/os/identity.h"

namespace kestrove::helper {

inline constexpr std::string_view kJournalFile = "network.json";
inline constexpr std::string_view kTunName = "ProxyTun";

struct DNSBackup {
  std::string service;
  std::vector<std::string> addresses;
  bool applied = false;

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("service", &DNSBackup::service),
        jsonField("addresses", &DNSBackup::addresses),
        jsonField("applied", &DNSBackup::applied),
    };
  }
};

// The physical interface found at "prepare".
struct Interface {
  std::string name;
  std::int64_t index = 0;
  std::string gateway;
  std::vector<std::string> addresses;
  // Not filled by this version, so it is absent and written as null.
  std::optional<std::vector<DNSBackup>> dns;

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("name", &Interface::name),          jsonField("index", &Interface::index),
        jsonField("gateway", &Interface::gateway),    jsonField("addresses", &Interface::addresses),
        jsonField("dns", &Interface::dns, kNullable),
    };
  }
};

struct Journal {
  std::int64_t schemaVersion = 1;
  std::string id;  // 48 hexadecimal digits; names the firewall guard
  std::string productId;
  Peer owner;         // the client process that prepared the session
  std::string phase;  // "Preparing", "Connecting", "Connected" or "RecoveryRequired"
  Interface interface;
  std::string tun{kTunName};
  std::string nodeAddress;
  std::vector<std::string> poolAddresses;  // one per pool node; "" where resolution failed
  std::vector<std::string> bypass;
  std::int64_t corePid = 0;  // 0 before "start"
  std::string coreBirth;     // "high:low"; "" when it could not be read
  std::string corePath;
  bool protection = false;
  bool routes = false;
  bool dns = false;
  // The DNS form the session moved (kDNSFormResolved or kDNSFormResolvConf); empty in journals
  // of helpers that did not record it, whose undo undoes both.
  std::string dnsForm;
  std::string filterToken;
  std::int64_t deadline = 0;         // Unix milliseconds; 0 once connected
  std::int64_t authorizedUntil = 0;  // Unix milliseconds

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("schemaVersion", &Journal::schemaVersion),
        jsonField("id", &Journal::id),
        jsonField("productId", &Journal::productId),
        jsonField("owner", &Journal::owner),
        jsonField("phase", &Journal::phase),
        jsonField("interface", &Journal::interface),
        jsonField("tun", &Journal::tun),
        jsonField("nodeAddress", &Journal::nodeAddress),
        jsonField("poolAddresses", &Journal::poolAddresses, kOmitEmpty),
        jsonField("bypass", &Journal::bypass),
        jsonField("corePid", &Journal::corePid),
        jsonField("coreBirth", &Journal::coreBirth),
        jsonField("corePath", &Journal::corePath),
        jsonField("protection", &Journal::protection),
        jsonField("routes", &Journal::routes),
        jsonField("dns", &Journal::dns),
        jsonField("dnsForm", &Journal::dnsForm, kOmitEmpty),
        jsonField("filterToken", &Journal::filterToken, kOmitEmpty),
        jsonField("deadline", &Journal::deadline),
        jsonField("authorizedUntil", &Journal::authorizedUntil),
    };
  }
};

// Path of the journal in a state directory.
std::string journalPath(const std::string& stateDir);

// Nothing writes nothing and succeeds; a journal is written atomically (compact, owner-only,
// flushed, moved over the old file).
Status writeJournal(const std::string& stateDir, const std::optional<Journal>& journal);

// Reads a journal file. No file: no journal and no error. A file that is not strictly valid JSON
// of the journal's shape: "INVALID_INPUT"; an unreadable file: the reading failure. A journal
// whose schema version is not 1, whose id is not 48 hexadecimal digits, whose tunnel is not
// "ProxyTun" or whose core path does not name `installedCorePath`: "NETWORK_RECOVERY_REQUIRED".
// The file is never changed here.
Result<std::optional<Journal>> readJournal(const std::string& path,
                                           std::string_view installedCorePath);

// `readJournal` of the state directory's journal.
Result<std::optional<Journal>> loadJournal(const std::string& stateDir,
                                           std::string_view installedCorePath);

// Removes the journal (after a successful undo only). A journal that is already gone is fine.
Status deleteJournal(const std::string& stateDir);

}  // namespace kestrove::helper
