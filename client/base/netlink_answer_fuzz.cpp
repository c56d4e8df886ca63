// The exchange's reading of the kernel's answer on arbitrary datagrams. The input: one byte of
// sequence number, one byte choosing the answer limit (0: the exchange's own, else that many
// times 64 bytes), then datagrams, each a 16-bit little-endian length and that many bytes (fewer
// at the end of the input). Nothing crashes or reads out of bounds; a complete answer carries an
// errno the kernel can send and no messages with it, and its messages are this request's only,
// whole, and within the limit; an incomplete one has no errno.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>

#include "client/base/netlink.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "netlink_answer_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrove;
  if (size < 2) return 0;
  const std::uint32_t sequence = data[0];
  const std::size_t limit = data[1] == 0 ? netlink::kAnswerLimit : std::size_t{data[1]} * 64;
  netlink::AnswerReader reader(sequence, limit);
  std::span<const std::uint8_t> rest(data + 2, size - 2);
  bool failed = false;
  while (!rest.empty() && !failed) {
    std::size_t length = rest[0];
    if (rest.size() >= 2) length |= std::size_t{rest[1]} << 8;
    rest = rest.subspan(std::min<std::size_t>(2, rest.size()));
    const std::span<const std::uint8_t> datagram = rest.first(std::min(length, rest.size()));
    rest = rest.subspan(datagram.size());
    const bool wasComplete = reader.complete();
    Result<bool> taken = reader.take(datagram);
    if (!taken.ok()) {
      if (wasComplete) fail("a complete answer failed on a later datagram");
      failed = true;
      break;
    }
    if (*taken != reader.complete()) fail("completion reported and kept differ");
  }
  if (failed) return 0;
  const netlink::Answer& answer = reader.answer();
  if (answer.error < 0 || answer.error > 4095) fail("an errno the kernel never sends");
  if (!reader.complete() && answer.error != 0) fail("an errno before the answer ended");
  if (answer.error != 0 && !answer.messages.empty()) fail("messages kept with a refusal");
  if (answer.messages.size() > limit) fail("an answer over its limit");
  netlink::MessageWalker walker(answer.messages);
  for (;;) {
    Result<std::optional<netlink::Message>> m = walker.next();
    if (!m.ok()) fail("the kept messages do not walk");
    if (!*m) break;
    if ((*m)->sequence != sequence) fail("another request's message kept");
    if ((*m)->type == NLMSG_ERROR || (*m)->type == NLMSG_DONE) fail("an end marker kept");
  }
  return 0;
}
