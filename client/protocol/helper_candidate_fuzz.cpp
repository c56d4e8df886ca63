// The helper's check of a connection candidate, on arbitrary candidate documents. Properties:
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

namespace {

constexpr std::int64_t kNow = 1'800'000'000'000;

void require(bool condition) {
  if (!condition) std::abort();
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

  std::optional<Candidate> candidate;
  candidate.emplace();
  if (!DecodeStrict(input, *candidate, kHelperJSONLimit, kHelperJSON).ok()) return 0;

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
