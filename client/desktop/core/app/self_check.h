// The network self-check carried by a diagnostics report: can this machine resolve, reach and talk
// TLS to a public baseline site, to each of the operator's API endpoints and update feeds, and
// reach the servers of the subscription's nodes? The checks use the machine's own network stack
// and resolver (whether the tunnel is up or not); nothing goes through the helper.
//
// Threads: one task per check, at most 8 at a time; each writes only its own row, and `SelfCheck`
// returns once every task has ended. Nothing is shared with the rest of the client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/json_codec.h"
#include "client/base/result.h"
#include "client/desktop/core/http/transport.h"
#include "client/desktop/core/model/build_config.h"
#include "client/desktop/core/model/records.h"

namespace kestrove::desktop {

// One row of the report: what was checked and how each step went. Timings are whole
// milliseconds; a text step member is "ok" or the failure class ("nxdomain", "dns-timeout",
// "dns-error", "timeout", "reset", "refused", "unreachable", "certificate", "eof", "error").
struct SelfCheckRow {
  std::string name;
  std::string kind;  // "baseline", "api", "endpoint" or "node"
  std::string host;
  std::string port;
  bool ok = false;
  std::optional<std::int64_t> dnsMs;  // host names only
  std::optional<std::string> dns;     // the failure class, or up to four addresses
  std::optional<std::string> doh;     // up to four IPv4 addresses, or "error: " and the class
  std::optional<std::int64_t> tcpMs;
  std::optional<std::string> tcp;
  std::optional<std::int64_t> tlsMs;
  std::optional<std::string> tls;
  std::optional<std::int64_t> status;  // the HTTP answer's status
  std::optional<std::int64_t> httpMs;
  std::optional<std::string> http;  // only when HTTP failed
  std::optional<std::int64_t> ms;   // the whole row, for a successful HTTPS check

  friend bool operator==(const SelfCheckRow&, const SelfCheckRow&) = default;
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("name", &SelfCheckRow::name),
        jsonField("kind", &SelfCheckRow::kind),
        jsonField("host", &SelfCheckRow::host),
        jsonField("port", &SelfCheckRow::port),
        jsonField("ok", &SelfCheckRow::ok),
        jsonField("dnsMs", &SelfCheckRow::dnsMs, kOmitEmpty),
        jsonField("dns", &SelfCheckRow::dns, kOmitEmpty),
        jsonField("doh", &SelfCheckRow::doh, kOmitEmpty),
        jsonField("tcpMs", &SelfCheckRow::tcpMs, kOmitEmpty),
        jsonField("tcp", &SelfCheckRow::tcp, kOmitEmpty),
        jsonField("tlsMs", &SelfCheckRow::tlsMs, kOmitEmpty),
        jsonField("tls", &SelfCheckRow::tls, kOmitEmpty),
        jsonField("status", &SelfCheckRow::status, kOmitEmpty),
        jsonField("httpMs", &SelfCheckRow::httpMs, kOmitEmpty),
        jsonField("http", &SelfCheckRow::http, kOmitEmpty),
        jsonField("ms", &SelfCheckRow::ms, kOmitEmpty),
    };
  }
};

struct CheckJob {
  std::string name;
  std::string kind;
  std::string host;  // a DNS name or an IP literal (without brackets)
  std::string port;  // decimal
  bool https = false;
};

// What the system resolver answered: the addresses in its order, or a failure class.
struct HostLookup {
  std::vector<std::string> addresses;
  std::string failure;  // empty on success
};
using LookupFunc = std::function<HostLookup(const Context&, const std::string& host)>;

struct SelfCheckLimits {
  Duration total = std::chrono::seconds(15);
  Duration lookup = std::chrono::seconds(3);
  Duration doh = std::chrono::seconds(3);
  Duration connect = std::chrono::seconds(4);
  Duration tls = std::chrono::seconds(4);  // the handshake and the HTTP exchange together
};

struct SelfCheckOptions {
  // The reachability baseline, a widely reachable public HTTPS site, and the public
  // DNS-over-HTTPS resolver (IPv4 literal) whose JSON interface is asked at "/resolve".
  std::string baselineHost = "www.baidu.com";
  std::string baselinePort = "443";
  std::string resolverAddress = "223.5.5.5";
  // The resolver's transport (a fresh connection per request); without one no "doh" is asked.
  std::shared_ptr<Transport> dohTransport;
  // The system resolver; empty: getaddrinfo.
  LookupFunc lookup;
  // PEM certificates trusted instead of the system store (tests only).
  std::string trustedCAPEM;
  SelfCheckLimits limits;
};

inline constexpr std::size_t kSelfCheckParallel = 8;
inline constexpr std::size_t kSelfCheckMaxNodes = 20;
inline constexpr char kSelfCheckUserAgent[] = "Quillmere-selfcheck";

// The jobs in report order: the baseline, the API endpoints, the update feeds, then at most 20
// compatible nodes; a repeated host (and port, as written) is checked once.
std::vector<CheckJob> selfCheckJobs(std::span<const ProxyNode> nodes, const BuildConfig& build,
                                    const SelfCheckOptions& options);

// Runs every job within 15 s (and `ctx`); one row per job, in job order. Never fails.
std::vector<SelfCheckRow> SelfCheck(const Context& ctx, std::span<const ProxyNode> nodes,
                                    const BuildConfig& build, const SelfCheckOptions& options,
                                    Clock& clock);

// One job's row.
SelfCheckRow checkHost(const Context& ctx, const CheckJob& job, const SelfCheckOptions& options,
                       Clock& clock);

// Up to four IPv4 addresses the resolver's JSON answer gives for `host` (type A), joined by a
// space; "error: " and the class when the request failed; empty when the answer does not decode
// or holds no address.
std::string dohLookup(const Context& ctx, const std::string& host, const SelfCheckOptions& options,
                      Clock& clock);

// The failure class of a transport error; `deadlinePassed` when the step's own limit ran out.
std::string classifyNetError(const Error& err, bool deadlinePassed);

// The system resolver (getaddrinfo) within the context.
HostLookup systemLookup(const Context& ctx, const std::string& host);

}  // namespace kestrove::desktop
