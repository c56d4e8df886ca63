/*
 * Writes and reads the JSON lines exchanged by client and helper, and checks the records they
 * carry. Decoding settles only the form of a line; the envelope, the candidate and the signature
 * are judged by separate calls, which the caller makes afterwards. A candidate passes through
 * validateCandidate, validateNode and compatibleNode, and the last of these may fill in a node's
 * fingerprint, so the checked record is the one to use. Signing and verifying both build their
 * bytes with helloMessage. The functions keep no state between calls.
 */
#include "client/protocol/helper_wire.h"

#include <algorithm>

#include "client/base/encoding.h"
#include "client/protocol/hosts.h"
#include "client/protocol/outbound.h"

namespace kestrove::protocol {
namespace {

// Indexed by the numeric value of Action, so the order must follow the enum; a name out of place
// would change both writing and parsing.
constexpr std::array<std::string_view, kActionCount> kActionNames = {
    "status",  "control", "stop",  "recover", "heartbeat", "stage-update",
    "prepare", "protect", "start", "probe",   "commit",
};

// In the order of SessionState, whose value is the index.
constexpr std::array<std::string_view, 6> kStateNames = {
    "Disconnected", "Preparing", "Connecting", "Connected", "Disconnecting", "RecoveryRequired",
};

// Part of the signed bytes: if one side changes it, signatures no longer verify on the other.
constexpr std::string_view kHelloLabel = "kestrove-helper-v1";

// The fingerprints the session's TLS and REALITY settings may name.
constexpr std::string_view kFingerprints[] = {
    kDefaultFingerprint, "chrome", "firefox", "safari", "edge", "ios", "android", "randomized",
};

// Accepts both letter cases, as UUIDs and short ids may use either; validToken has its own,
// lower-case test.
bool hexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool base64URLCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool oneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// Treats an absent text as an empty one. The view points into the caller's string, so it must not
// outlive that string or a change to it.
std::string_view textOf(const std::optional<std::string>& value) {
  return value ? std::string_view(*value) : std::string_view();
}

// The REALITY short id: an even number (0 to 16) of hexadecimal digits.
bool validShortId(std::string_view text) {
  // An empty id passes: its length 0 is even and there is no digit to refuse. "a1" passes, "a1b"
  // does not.
  return text.size() <= 16 && text.size() % 2 == 0 && std::all_of(text.begin(), text.end(), hexDigit);
}

bool validWSPath(std::string_view path) {
  // The explicit length 3 keeps the NUL in the search set; without it the view would end before
  // the NUL.
  return !path.empty() && path.size() <= kMaxWSPathBytes && path.front() == '/' &&
         path.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Steps 2 to 5 of the node check: what the session cannot carry. The caller turns `false` into
// "NO_COMPATIBLE_NODES".
bool compatibleNode(Node& node) {
  // Must come before the search below, which dereferences the optional: after this line it holds a
  // value.
  if (textOf(node.fingerprint).empty()) node.fingerprint = std::string(kDefaultFingerprint);
  if (std::find(std::begin(kFingerprints), std::end(kFingerprints), *node.fingerprint) ==
      std::end(kFingerprints)) {
    return false;
  }
  // Only "none" goes without a server name. Unknown security values are refused further down, in
  // the branch of each protocol.
  if (node.security != "none" && !host(textOf(node.sni))) return false;

  if (node.protocol == "vless") {
    if (!validUUID(node.credential)) return false;
    if (node.security == "reality") {
      // The key is judged by length and alphabet alone and is not decoded here.
      const std::string_view key = textOf(node.publicKey);
      if (node.transport != "tcp" || key.size() != 43 ||
          !std::all_of(key.begin(), key.end(), base64URLCharacter) ||
          !validShortId(textOf(node.shortId)) ||
          !oneOf(textOf(node.flow), {"", "xtls-rprx-vision"})) {
        return false;
      }
    } else if (node.security == "tls") {
      // The vision flow is carried only over REALITY.
      if (!textOf(node.flow).empty()) return false;
    } else {
      // Reached by "none" and by any unknown security, so vless is never accepted without TLS or
      // REALITY.
      return false;
    }
  } else if (node.protocol == "vmess") {
    if (!validUUID(node.credential) || node.transport != "ws" || node.security != "tls" ||
        !oneOf(textOf(node.method), {"", "auto", "aes-128-gcm", "chacha20-poly1305"})) {
      return false;
    }
  } else if (node.protocol == "trojan") {
    if (node.security != "tls" || node.transport != "tcp") return false;
  } else if (node.protocol == "shadowsocks") {
    // Unlike vmess, the list has no empty entry, so a node without a method is refused.
    if (node.transport != "tcp" || node.security != "none" ||
        !oneOf(textOf(node.method), {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"})) {
      return false;
    }
  } else {
    return false;
  }

  // Of the combinations accepted above, only vless over TLS and vmess can arrive here with "ws".
  if (node.transport == "ws" && (!validWSPath(textOf(node.wsPath)) || !host(textOf(node.wsHost)))) {
    return false;
  }
  return true;
}

}  // namespace

std::string helperSocketPath(std::string_view productId) {
  std::string path = "/run/";
  path += productId;
  path += ".helper.v1";
  return path;
}

std::string_view actionName(Action action) {
  // Precondition: the value is a declared enumerator, since it is used as an index without a range
  // check.
  return kActionNames[static_cast<std::size_t>(action)];
}

std::optional<Action> parseAction(std::string_view text) {
  for (std::size_t i = 0; i < kActionNames.size(); ++i) {
    // The position found is the enum value: "stop" is at index 2, which is Action::Stop. "hello"
    // is not in the table and yields nothing.
    if (kActionNames[i] == text) return static_cast<Action>(i);
  }
  return std::nullopt;
}

std::string_view sessionStateName(SessionState state) {
  return kStateNames[static_cast<std::size_t>(state)];
}

std::optional<SessionState> parseSessionState(std::string_view text) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == text) return static_cast<SessionState>(i);
  }
  return std::nullopt;
}

bool validUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // Hyphens belong at 8, 13, 18 and 23, which leaves groups of 8, 4, 4, 4 and 12 digits. The
    // version and variant digits are not examined.
    if (hyphen ? text[i] != '-' : !hexDigit(text[i])) return false;
  }
  return true;
}

Status validateNode(Node& node) {
  // Shape comes first, so a node with both a bad port and an unknown protocol answers
  // "INVALID_INPUT".
  if (!host(node.host) || node.port < 1 || node.port > 65535 || node.credential.empty() ||
      node.credential.size() > kMaxCredentialBytes ||
      (node.transport != "tcp" && node.transport != "ws")) {
    return ErrorCode::INVALID_INPUT;
  }
  if (!compatibleNode(node)) return ErrorCode::NO_COMPATIBLE_NODES;
  return okStatus();
}

Status validateCandidate(std::optional<Candidate>& candidate, std::int64_t nowUnixMs) {
  if (!candidate) return ErrorCode::INVALID_INPUT;
  Candidate& c = *candidate;
  if (c.mode != "rule" && c.mode != "global") return ErrorCode::INVALID_INPUT;
  // Unsigned difference: once the end lies after now it cannot overflow.
  if (c.authorizedUntil <= nowUnixMs ||
      static_cast<std::uint64_t>(c.authorizedUntil) - static_cast<std::uint64_t>(nowUnixMs) >
          static_cast<std::uint64_t>(kMaxAuthorizedAheadMs)) {
    // With now at 1'800'000'000'000, the accepted ends run from 1'800'000'000'001 to
    // 1'800'604'802'000 inclusive.
    return ErrorCode::INVALID_INPUT;
  }
  // Decoding keeps one node past the limit, so an overlong list still arrives with 64 entries and
  // is refused here.
  if (c.pool.size() > kMaxPoolNodes) return ErrorCode::INVALID_INPUT;
  KN_TRY(validateNode(c.node));
  // One unusable pool node refuses the whole candidate. Nodes checked before it may already have
  // had their fingerprint filled in.
  for (Node& node : c.pool) KN_TRY(validateNode(node));
  return c.rules.check();
}

Request newRequest(std::string_view action, std::string_view id, std::string_view productId) {
  Request r;
  r.action = std::string(action);
  r.id = std::string(id);
  r.productId = std::string(productId);
  r.protocol = kHelperProtocol;
  return r;
}

Status decodeRequest(std::string_view line, Request& out, const Context& within) {
  JSONReadMode mode = kHelperJSON;
  // The mode is a local copy, so the shared constant stays unchanged and the pointer to the
  // context is not kept there after the call.
  mode.within = &within;
  return DecodeStrict(line, out, kHelperJSONLimit, mode);
}

Status decodeResponse(std::string_view line, Response& out) {
  // The limit counts the line feed but this line comes without it, hence one byte less.
  return DecodeStrict(line, out, kReplyLineLimit - 1, kDesktopJSON);
}

Result<std::string> encodeRequestLine(const Request& request) {
  KN_ASSIGN_OR_RETURN(std::string line, EncodeJSON(request));
  line.push_back('\n');
  // Compared after the line feed is added, so a hello may hold at most 2047 bytes of JSON.
  const std::size_t limit = request.action == kHelloAction ? kHelloLineLimit : kRequestLineLimit;
  if (line.size() > limit) return ErrorCode::INVALID_INPUT;
  return line;
}

Result<std::string> encodeResponseLine(const Response& response) {
  KN_ASSIGN_OR_RETURN(std::string line, EncodeJSON(response, JSONWriteOptions{.escapeHTML = true}));
  line.push_back('\n');
  return line;
}

Status checkHello(const Request& hello, std::string_view productId) {
  // An absent challenge reads as empty and fails the token test, so after success the caller may
  // dereference the challenge.
  if (hello.action != kHelloAction || hello.protocol != kHelperProtocol ||
      hello.productId != productId || !validToken(textOf(hello.challenge))) {
    return ErrorCode::INVALID_INPUT;
  }
  return okStatus();
}

Status checkEnvelope(const Request& request, std::string_view productId) {
  // Only the length of the id is limited; an empty one passes.
  if (request.protocol != kHelperProtocol || request.productId != productId ||
      request.id.size() > kMaxRequestIdBytes) {
    return ErrorCode::COMPONENTS_UNAVAILABLE;
  }
  return okStatus();
}

Status checkResponse(const Response& response, std::string_view id, std::string_view productId,
                     std::string_view buildId) {
  // Does not look at `ok` or `error`: a refusal with a matching envelope passes, and the caller
  // must still read those members.
  if (response.protocol != kHelperProtocol || response.id != id ||
      response.productId != productId || response.buildId != buildId) {
    return ErrorCode::COMPONENTS_UNAVAILABLE;
  }
  return okStatus();
}

Result<std::string> newToken(RandomSource& source) {
  KN_ASSIGN_OR_RETURN(const std::string bytes, randomBytes(source, kTokenBytes));
  return hexEncode(bytes);
}

bool validToken(std::string_view text) {
  // Upper-case digits are refused, so a token has a single spelling and can be compared as text.
  return text.size() == kTokenLength && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string helloMessage(std::string_view challenge, std::string_view productId,
                         std::string_view buildId) {
  std::string message;
  // The 3 is for the line feeds between the four parts.
  message.reserve(kHelloLabel.size() + challenge.size() + productId.size() + buildId.size() + 3);
  message += kHelloLabel;
  message += '\n';
  message += challenge;
  message += '\n';
  message += productId;
  message += '\n';
  message += buildId;
  return message;
}

Result<std::string> signHelloMessage(const Ed25519PrivateKey& key, std::string_view challenge,
                                     std::string_view productId, std::string_view buildId) {
  // Checked before signing, so the challenge cannot contain a line feed that would blur where the
  // next part begins.
  if (!validToken(challenge)) return ErrorCode::INVALID_INPUT;
  KN_ASSIGN_OR_RETURN(const std::string signature,
                      key.sign(helloMessage(challenge, productId, buildId)));
  return base64Encode(signature, Base64Form::UrlUnpadded);
}

bool verifyHelloSignature(const Ed25519Verifier& key, std::string_view signature,
                          std::string_view challenge, std::string_view productId,
                          std::string_view buildId) {
  const Result<std::string> raw = base64Decode(signature, Base64Form::UrlUnpadded);
  // Undecodable text or a wrong length, an empty signature included, answers false before the key
  // is used.
  if (!raw.ok() || raw->size() != Ed25519PublicKey::kSignatureSize) return false;
  return key.verify(helloMessage(challenge, productId, buildId), *raw);
}

bool verifyHelloSignature(const Ed25519PublicKey& key, std::string_view signature,
                          std::string_view challenge, std::string_view productId,
                          std::string_view buildId) {
  // Builds a verifier for this one call, so both overloads follow the same path.
  return verifyHelloSignature(Ed25519Verifier(key), signature, challenge, productId, buildId);
}

}  // namespace kestrove::protocol
