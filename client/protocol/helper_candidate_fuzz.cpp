// The helper's check of a connection candidate. The first byte chooses the input's reading: a
// candidate document as the helper reads it from a request line, or edits to the members of a
// valid sample node (so the checks beyond the document's shape are reached at once). Properties:
// - the check answers only "INVALID_INPUT" or "NO_COMPATIBLE_NODES", never crashes;
// - a candidate that passes holds only what the session document relies on: a mode of the two,
//   an authorisation inside the window, at most 63 pool nodes, every node with a host, a port in
//   range, a credential, a known fingerprint in place, and a server name whenever it uses TLS;
// - the check is stable: running it again on its own output passes and changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/protocol/helper_wire.h"
#include "client/protocol/hosts.h"
#include "client/protocol/testing/sample_candidate.h"

namespace {

constexpr std::int64_t kNow = 1'800'000'000'000;

void require(bool condition) {
  if (!condition) std::abort();
}

// Texts the node checks look for, so the edits meet them often.
constexpr std::string_view kWords[] = {
    "",        "tcp",         "ws",          "tls",           "reality",
    "none",    "vless",       "vmess",       "trojan",        "shadowsocks",
    "chrome",  "hellochrome_120", "xtls-rprx-vision", "/path", "a.example",
    "203.0.113.1", "::1",     "auto",        "aes-128-gcm",   "chacha20-ietf-poly1305",
    "3f1c2a9e-7b4d-4e8a-9c21-5d6e7f8a9b0c", "Zm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0Z2FycGx",
    "0a1b",    "-bad.example", "/p\n",
};

// Applies (member, value) edits from `input` to a sample node: a member byte, then a length byte
// whose top bit picks a word of the list above instead of that many raw bytes.
kestrove::protocol::Node editedNode(std::string_view input) {
  using namespace kestrove::protocol;
  const Node samples[] = {testing::vlessRealityNode(), testing::vlessTLSNode(),
                          testing::vmessNode(), testing::trojanNode(),
                          testing::shadowsocksNode()};
  Node node = input.empty() ? samples[0] : samples[static_cast<unsigned char>(input[0]) % 5];
  std::size_t i = 1;
  while (i + 1 < input.size()) {
    const unsigned field = static_cast<unsigned char>(input[i]) % 16;
    const unsigned length = static_cast<unsigned char>(input[i + 1]);
    i += 2;
    std::string value;
    if (length & 0x80) {
      value = kWords[(length & 0x7f) % std::size(kWords)];
    } else {
      value = std::string(input.substr(i, length));
      i += value.size();
    }
    const std::optional<std::string> optional = value;
    switch (field) {
      case 0: node.protocol = value; break;
      case 1: node.host = value; break;
      case 2: node.port = static_cast<std::int64_t>(length) * 300 - 200; break;
      case 3: node.credential = value; break;
      case 4: node.method = optional; break;
      case 5: node.transport = value; break;
      case 6: node.security = value; break;
      case 7: node.sni = optional; break;
      case 8: node.flow = optional; break;
      case 9: node.publicKey = optional; break;
      case 10: node.shortId = optional; break;
      case 11: node.fingerprint = optional; break;
      case 12: node.wsPath = optional; break;
      case 13: node.wsHost = optional; break;
      case 14: node.ai = !node.ai; break;
      default: node.fingerprint.reset(); break;
    }
  }
  return node;
}

void requireUsable(const kestrove::protocol::Node& node) {
  using namespace kestrove::protocol;
  require(host(node.host));
  require(node.port >= 1 && node.port <= 65535);
  require(!node.credential.empty() && node.credential.size() <= kMaxCredentialBytes);
  require(node.fingerprint.has_value() && !node.fingerprint->empty());
  if (node.security != "none") require(node.sni.has_value() && host(*node.sni));
  if (node.transport == "ws") require(node.wsPath.has_value() && node.wsPath->front() == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrove;
  using namespace kestrove::protocol;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (input.empty()) return 0;
  std::optional<Candidate> candidate;
  if (input[0] & 1) {
    candidate = testing::sampleCandidate(kNow);
    candidate->node = editedNode(input.substr(1));
  } else {
    candidate.emplace();
    if (!DecodeStrict(input.substr(1), *candidate, kHelperJSONLimit, kHelperJSON).ok()) return 0;
  }

  const Status valid = validateCandidate(candidate, kNow);
  if (!valid.ok()) {
    const auto code = valid.error().firstCode();
    require(code == ErrorCode::INVALID_INPUT || code == ErrorCode::NO_COMPATIBLE_NODES);
    return 0;
  }
  require(candidate->mode == "rule" || candidate->mode == "global");
  require(candidate->authorizedUntil > kNow &&
          candidate->authorizedUntil - kNow <= kMaxAuthorizedAheadMs);
  require(candidate->pool.size() <= kMaxPoolNodes);
  requireUsable(candidate->node);
  for (const Node& node : candidate->pool) requireUsable(node);

  const Result<std::string> before = EncodeJSON(*candidate);
  require(before.ok());
  require(validateCandidate(candidate, kNow).ok());
  const Result<std::string> after = EncodeJSON(*candidate);
  require(after.ok() && *after == *before);
  return 0;
}
