// The wire between the desktop client and the helper: one local stream socket, one operation per
// connection, newline-terminated JSON.
//
// On one connection, in this order: the client's hello line, the helper's hello reply (signed),
// the client's request line, the helper's reply line; then the helper closes. Both lines the
// client sends are `Request` records; both the helper sends are `Response` records. The helper
// reads requests in its own JSON mode (helper_json.h: letter case of names ignored, nothing
// undeclared) and writes replies compactly with "<", ">" and "&" escaped; the client writes
// requests with the canonical writer and reads replies with its strict reader. The records below
// are declared in the order each side writes them, so one declaration serves both.
//
// Limits are part of the protocol and count bytes of the encoded line, its line feed included.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/ed25519.h"
#include "client/base/error_code.h"
#include "client/base/json_codec.h"
#include "client/base/random.h"
#include "client/base/result.h"
#include "client/protocol/helper_json.h"
#include "client/protocol/rules.h"

namespace kestrove::protocol {

// ---- Endpoint, limits and timing ---------------------------------------------------------------

inline constexpr std::int64_t kHelperProtocol = 1;

// The helper's socket: "/run/" + product id + ".helper.v1".
std::string helperSocketPath(std::string_view productId);

inline constexpr std::size_t kHelloLineLimit = 2048;           // the client's hello line
inline constexpr std::size_t kRequestLineLimit = 35'651'584;   // the client's request line
inline constexpr std::size_t kServerReadBuffer = 4096;         // the helper reads through this
// Everything the helper reads from one connection, in all.
inline constexpr std::size_t kServerReadLimit = kRequestLineLimit + kServerReadBuffer;
inline constexpr std::size_t kReplyLineLimit = 75'497'472;     // a reply line the client reads
inline constexpr std::size_t kClientReadBuffer = 65'536;       // the client reads through this
inline constexpr std::size_t kMaxConnections = 12;             // served at once by the helper
inline constexpr std::size_t kMaxRequestIdBytes = 128;         // on the request line

// The helper's deadline for all reading and writing of a connection, from its acceptance; for a
// "stage-update" it becomes 120 s from reading the request line.
inline constexpr Duration kConnectionDeadline = seconds(12);
inline constexpr Duration kStageUpdateDeadline = seconds(120);
// Timing both programs rely on: the client beats every 750 ms; the helper ends a session after
// more than 3 s without a beat.
inline constexpr Duration kHeartbeatInterval = milliseconds(750);
inline constexpr Duration kHeartbeatSilence = seconds(3);

// ---- Codes, actions, states --------------------------------------------------------------------

// The codes that may cross the socket, in the order in which the helper matches a failure's text
// against them. Anything else is sent as "COMPONENTS_UNAVAILABLE".
inline constexpr std::array<ErrorCode, 12> kWireCodes = {
    ErrorCode::CANCELLED,
    ErrorCode::INVALID_INPUT,
    ErrorCode::NO_COMPATIBLE_NODES,
    ErrorCode::PERMISSION_REQUIRED,
    ErrorCode::NETWORK_CONFLICT,
    ErrorCode::COMPONENTS_UNAVAILABLE,
    ErrorCode::CONNECT_TIMEOUT,
    ErrorCode::NETWORK_RECOVERY_REQUIRED,
    ErrorCode::UPDATE_VERIFY_FAILED,
    ErrorCode::UPDATE_DOWNLOAD_FAILED,
    ErrorCode::STORAGE_FAILED,
    ErrorCode::CONTROL_UNAVAILABLE,
};

// The action of every hello line.
inline constexpr std::string_view kHelloAction = "hello";

// The eleven actions of a request line.
enum class Action : std::uint8_t {
  Status,
  Control,
  Stop,
  Recover,
  Heartbeat,
  StageUpdate,
  Prepare,
  Protect,
  Start,
  Probe,
  Commit,
};
inline constexpr std::size_t kActionCount = 11;

// "status", "control", "stop", "recover", "heartbeat", "stage-update", "prepare", "protect",
// "start", "probe", "commit".
std::string_view actionName(Action action);
// The action an exact text names; nothing for any other text (letter case counts).
std::optional<Action> parseAction(std::string_view text);

// The helper's session state, as the `state` member of every reply carries it.
enum class SessionState : std::uint8_t {
  Disconnected,
  Preparing,
  Connecting,
  Connected,
  Disconnecting,
  RecoveryRequired,
};
std::string_view sessionStateName(SessionState state);
std::optional<SessionState> parseSessionState(std::string_view text);

// ---- Records of the relayed HTTPS request ------------------------------------------------------

// The most caller headers a relayed request may carry.
inline constexpr std::size_t kMaxControlHeaders = 12;

// The `http` member of a "control" request. The client writes all five members (`headers` null
// when there are none); the helper takes any of them as absent. Of a longer header list only
// one more than the relay takes is built, so the relay still refuses it.
struct ControlRequest {
  std::string body;
  std::optional<std::map<std::string, std::string>> headers;
  std::int64_t maxBytes = 0;  // below 1: the relay's default
  std::string method;         // empty: "GET"
  std::string url;

  friend bool operator==(const ControlRequest&, const ControlRequest&) = default;

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("body", &ControlRequest::body),
        jsonField("headers", &ControlRequest::headers, kNullable).atMost(kMaxControlHeaders),
        jsonField("maxBytes", &ControlRequest::maxBytes),
        jsonField("method", &ControlRequest::method),
        jsonField("url", &ControlRequest::url),
    };
  }
};

// The `http` member of a "control" reply.
struct ControlResponse {
  std::int64_t status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  friend bool operator==(const ControlResponse&, const ControlResponse&) = default;

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("status", &ControlResponse::status),
        jsonField("headers", &ControlResponse::headers),
        jsonField("body", &ControlResponse::body),
    };
  }
};

// Which data-path probes succeeded. A connection counts as proven only with `tcp` and `dns`.
struct Proof {
  bool tcp = false;
  bool udp = false;
  bool dns = false;
  bool ipv6 = false;

  bool proven() const { return tcp && dns; }
  friend bool operator==(const Proof&, const Proof&) = default;

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("tcp", &Proof::tcp),
        jsonField("udp", &Proof::udp),
        jsonField("dns", &Proof::dns),
        jsonField("ipv6", &Proof::ipv6),
    };
  }
};

// ---- The connection candidate ------------------------------------------------------------------

inline constexpr std::size_t kMaxPoolNodes = 63;
inline constexpr std::size_t kMaxCredentialBytes = 2048;
inline constexpr std::size_t kMaxWSPathBytes = 2048;
// How far ahead of the helper's clock a candidate's authorisation may end: 7 days and 2 s.
inline constexpr std::int64_t kMaxAuthorizedAheadMs = 7LL * 24 * 3600 * 1000 + 2000;

// One node of a candidate. Members in sorted key order, as the client writes them; an optional
// text is written only when the client's node has it (then even when it is empty). The helper
// reads an absent text as empty.
struct Node {
  bool ai = false;  // the node serves the "ai" rule sections
  std::string credential;
  std::optional<std::string> fingerprint;
  std::optional<std::string> flow;
  std::string host;
  std::optional<std::string> method;
  std::int64_t port = 0;
  std::string protocol;
  std::optional<std::string> publicKey;
  std::string security;
  std::optional<std::string> shortId;
  std::optional<std::string> sni;
  std::string transport;
  std::optional<std::string> wsHost;
  std::optional<std::string> wsPath;

  friend bool operator==(const Node&, const Node&) = default;

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("ai", &Node::ai),
        jsonField("credential", &Node::credential),
        jsonField("fingerprint", &Node::fingerprint, kOmitEmpty),
        jsonField("flow", &Node::flow, kOmitEmpty),
        jsonField("host", &Node::host),
        jsonField("method", &Node::method, kOmitEmpty),
        jsonField("port", &Node::port),
        jsonField("protocol", &Node::protocol),
        jsonField("publicKey", &Node::publicKey, kOmitEmpty),
        jsonField("security", &Node::security),
        jsonField("shortId", &Node::shortId, kOmitEmpty),
        jsonField("sni", &Node::sni, kOmitEmpty),
        jsonField("transport", &Node::transport),
        jsonField("wsHost", &Node::wsHost, kOmitEmpty),
        jsonField("wsPath", &Node::wsPath, kOmitEmpty),
    };
  }
};

// What a "prepare" asks the helper to connect to. The rule set is `HelperRules`, which decoding
// never judges: the helper checks it last, after the nodes, and answers "INVALID_INPUT" rather
// than dropping the connection.
struct Candidate {
  std::int64_t authorizedUntil = 0;  // Unix milliseconds
  bool automatic = false;            // automatic choice between the nodes
  std::string mode;                  // "rule" or "global"
  Node node;                         // the chosen node
  std::vector<Node> pool;            // fallback nodes, at most 63
  HelperRules rules;

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("authorizedUntil", &Candidate::authorizedUntil),
        jsonField("automatic", &Candidate::automatic),
        jsonField("mode", &Candidate::mode),
        jsonField("node", &Candidate::node),
        jsonField("pool", &Candidate::pool).atMost(kMaxPoolNodes),
        jsonField("rules", &Candidate::rules),
    };
  }
};

// The helper's check of one node. "INVALID_INPUT" for a host, port, credential or transport out
// of shape; "NO_COMPATIBLE_NODES" for anything the session cannot carry (fingerprint, server name,
// the protocol's own rules, WebSocket settings). An empty or absent fingerprint becomes
// "hellochrome_120" in the record itself, so the session document sees the replacement.
[[nodiscard]] Status validateNode(Node& node);

// The helper's check of a candidate, the first failure being the answer: absent, a mode other
// than "rule" or "global", or an authorisation that does not end after `nowUnixMs` and within
// 7 days and 2 s of it: "INVALID_INPUT"; more than 63 pool nodes: "INVALID_INPUT"; then the chosen
// node and the pool nodes in order (`validateNode`); then the rule set in the helper's mode.
[[nodiscard]] Status validateCandidate(std::optional<Candidate>& candidate,
                                       std::int64_t nowUnixMs);

// 8, 4, 4, 4 and 12 hexadecimal digits of either case, separated by hyphens.
bool validUUID(std::string_view text);

// ---- Request and reply -------------------------------------------------------------------------

// Both lines of the client. Members in sorted key order, as the client writes them; the
// action's own members are written only when set.
struct Request {
  std::string action;  // "hello" on the first line, an action on the second
  std::optional<std::string> artifactId;       // "stage-update"
  std::optional<std::string> artifactPath;     // "stage-update"
  std::optional<std::int64_t> authorizedUntil; // "heartbeat"; absent reads as 0
  std::optional<Candidate> candidate;          // "prepare"
  std::optional<std::string> challenge;        // hello only
  std::optional<ControlRequest> http;          // "control"
  std::string id;                              // echoed in the reply
  std::string productId;
  std::int64_t protocol = 0;                   // must be 1
  std::optional<std::string> releaseEnvelope;  // "stage-update"
  std::optional<std::string> ticket;           // the session ticket of "prepare"

  // Only "prepare" reads a candidate: for any other action it is read but not built.
  static bool carriesCandidate(const Request& r) { return r.action == "prepare"; }

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("action", &Request::action),
        jsonField("artifactId", &Request::artifactId, kOmitEmpty),
        jsonField("artifactPath", &Request::artifactPath, kOmitEmpty),
        jsonField("authorizedUntil", &Request::authorizedUntil, kOmitEmpty),
        jsonField("candidate", &Request::candidate, kOmitEmpty).onlyWhen(&carriesCandidate),
        jsonField("challenge", &Request::challenge, kOmitEmpty),
        jsonField("http", &Request::http, kOmitEmpty),
        jsonField("id", &Request::id),
        jsonField("productId", &Request::productId),
        jsonField("protocol", &Request::protocol),
        jsonField("releaseEnvelope", &Request::releaseEnvelope, kOmitEmpty),
        jsonField("ticket", &Request::ticket, kOmitEmpty),
    };
  }
};

// A request with the envelope filled in (protocol 1, the product id, the id) for `action`.
Request newRequest(std::string_view action, std::string_view id, std::string_view productId);

// Both lines of the helper, members in the order the helper writes them. The client requires
// every member not marked as left out when empty.
struct Response {
  std::string signature;  // hello reply only
  std::string id;         // the `id` of the line answered
  bool ok = true;
  std::string error;  // a wire code when `ok` is false
  std::int64_t protocol = kHelperProtocol;
  std::string productId;
  std::string buildId;
  std::string version;
  std::string state;  // a `SessionState` name
  bool ready = false;
  bool owned = false;
  std::string ticket;  // "prepare" only
  std::optional<Proof> proof;
  std::optional<ControlResponse> http;

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("signature", &Response::signature, kOmitEmpty),
        jsonField("id", &Response::id),
        jsonField("ok", &Response::ok),
        jsonField("error", &Response::error, kOmitEmpty),
        jsonField("protocol", &Response::protocol),
        jsonField("productId", &Response::productId),
        jsonField("buildId", &Response::buildId),
        jsonField("version", &Response::version),
        jsonField("state", &Response::state),
        jsonField("ready", &Response::ready),
        jsonField("owned", &Response::owned),
        jsonField("ticket", &Response::ticket, kOmitEmpty),
        jsonField("proof", &Response::proof, kOmitEmpty),
        jsonField("http", &Response::http, kOmitEmpty),
    };
  }
};

// The helper's reading of either line (given without its line feed): strict, in the helper's
// mode, and given up when `within` ends. "INVALID_INPUT" for anything else; the helper then
// closes without a reply. Lists are built only to one element past their limits and a candidate
// only for "prepare", so the memory a line takes stays near its own size.
[[nodiscard]] Status decodeRequest(std::string_view line, Request& out,
                                   const Context& within = Context::background());

// The client's reading of a reply line (without its line feed): strict, every required member
// present, at most the reply limit. "INVALID_INPUT" for anything else.
[[nodiscard]] Status decodeResponse(std::string_view line, Response& out);

// The client's request line: canonical JSON and a line feed. "INVALID_INPUT" when the line would
// exceed the request limit (or the hello limit for a hello).
[[nodiscard]] Result<std::string> encodeRequestLine(const Request& request);

// The helper's reply line: compact JSON with "<", ">" and "&" escaped, and a line feed.
[[nodiscard]] Result<std::string> encodeResponseLine(const Response& response);

// The helper's test of a hello line: action "hello", protocol 1, its own product id and a
// challenge of the agreed form. "INVALID_INPUT" otherwise (the connection is then closed).
[[nodiscard]] Status checkHello(const Request& hello, std::string_view productId);

// The helper's test of a request line's envelope: protocol 1, its own product id, an id of at
// most 128 bytes. "COMPONENTS_UNAVAILABLE" otherwise, answered with the state members.
[[nodiscard]] Status checkEnvelope(const Request& request, std::string_view productId);

// The client's test of a reply, in this order: protocol 1, the id of its request, its own product
// id, its manifest's build id. "COMPONENTS_UNAVAILABLE" otherwise.
[[nodiscard]] Status checkResponse(const Response& response, std::string_view id,
                                   std::string_view productId, std::string_view buildId);

// ---- Tokens and the signed hello ---------------------------------------------------------------

// Request ids, hello challenges and session tickets share one form: 24 random bytes as 48
// lower-case hexadecimal digits, fresh for every use.
inline constexpr std::size_t kTokenBytes = 24;
inline constexpr std::size_t kTokenLength = 2 * kTokenBytes;

// A fresh token from `source`; the source's failure is passed on.
[[nodiscard]] Result<std::string> newToken(RandomSource& source);
// Exactly 48 lower-case hexadecimal digits. The helper refuses any other challenge.
bool validToken(std::string_view text);

// The signed message: "kestrove-helper-v1", the challenge as received, the product id and the
// build id, joined by line feeds, with no line feed at the end.
std::string helloMessage(std::string_view challenge, std::string_view productId,
                         std::string_view buildId);

// The hello signature by the helper's key: 64 bytes as unpadded URL-safe base64 (86 characters).
// "INVALID_INPUT" for a challenge that is not a token; a signing failure is passed on.
[[nodiscard]] Result<std::string> signHelloMessage(const Ed25519PrivateKey& key,
                                                   std::string_view challenge,
                                                   std::string_view productId,
                                                   std::string_view buildId);

// Whether `signature` (as the hello reply carries it) is the key's signature of the hello message
// built from the client's own challenge, product id and build id.
bool verifyHelloSignature(const Ed25519PublicKey& key, std::string_view signature,
                          std::string_view challenge, std::string_view productId,
                          std::string_view buildId);
bool verifyHelloSignature(const Ed25519Verifier& key, std::string_view signature,
                          std::string_view challenge, std::string_view productId,
                          std::string_view buildId);

}  // namespace kestrove::protocol
