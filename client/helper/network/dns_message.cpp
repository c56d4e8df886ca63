/*
 * Builds the bytes of a DNS query and reads the addresses out of a reply that may be malformed.
 * dnsQuestion writes header, labels, type and class in order; dnsAnswers checks the fixed header
 * against the query, then walks the question and answer sections with a Reader. The Reader keeps
 * one position that only moves forward, so fields must be read in wire order, and the first failed
 * read ends the parse. Every refusal of a reply is the one error made by refused.
 */
#include "client/helper/network/dns_message.h"

#include <array>

#include "client/base/ip_literal.h"
#include "client/helper/os/common.h"

namespace kestrove::helper {
namespace {

Error refused() {
  return failure(ErrorCode::CONNECT_TIMEOUT);
}

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  // The subtraction cannot wrap while pos_ is at most the size, which skip, u8 and u16 preserve.
  bool skip(std::size_t n) {
    if (bytes_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }
  bool u8(std::uint8_t& v) {
    if (pos_ >= bytes_.size()) return false;
    v = static_cast<std::uint8_t>(bytes_[pos_++]);
    return true;
  }
  bool u16(std::uint16_t& v) {
    std::uint8_t hi = 0, lo = 0;
    if (!u8(hi) || !u8(lo)) return false;
    v = static_cast<std::uint16_t>(hi << 8 | lo);
    return true;
  }
  // A name, label by label: a zero byte ends it, a compression pointer (192 or more) ends it
  // after its second byte; lengths 64 to 191 and more than 127 labels are refused.
  bool name() {
    for (int labels = 0;; ++labels) {
      if (labels > 127) return false;
      std::uint8_t length = 0;
      if (!u8(length)) return false;
      if (length == 0) return true;
      // The pointer is stepped over, not followed, so one that points at itself cannot cause a
      // loop.
      if (length >= 192) return skip(1);
      if (length >= 64) return false;
      if (!skip(length)) return false;
    }
  }
  // Near the end this returns fewer than n bytes yet still moves pos_ by n. The caller must
  // compare the size and stop on a short result before reading anything else.
  std::string_view take(std::size_t n) {
    std::string_view out = bytes_.substr(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<std::string> dnsQuestion(std::string_view name, std::uint16_t type, RandomSource& random) {
  if (name.empty() || name.size() > 253) return failure(ErrorCode::INVALID_INPUT);
  std::array<std::uint8_t, 2> id{};
  if (!random.fill(id).ok()) (void)nonce(random);  // ends the process, as every helper nonce
  std::string out;
  out.push_back(static_cast<char>(id[0]));
  out.push_back(static_cast<char>(id[1]));
  put16(out, 0x0100);
  put16(out, 1);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  std::size_t start = 0;
  // The bound includes name.size() to catch a trailing dot: for "a." start becomes 2, the size,
  // and the empty label there is refused.
  while (start <= name.size()) {
    const std::size_t dot = name.find('.', start);
    const std::size_t end = dot == std::string_view::npos ? name.size() : dot;
    const std::size_t length = end - start;
    if (length == 0 || length > 63) return failure(ErrorCode::INVALID_INPUT);
    out.push_back(static_cast<char>(length));
    out.append(name.substr(start, length));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  out.push_back('\0');
  put16(out, type);
  put16(out, 1);
  return out;
}

Result<std::string> dnsQuestion(std::string_view name, std::uint16_t type) {
  return dnsQuestion(name, type, osRandom());
}

Result<std::vector<std::string>> dnsAnswers(std::string_view answer, std::string_view query) {
  if (answer.size() < 12 || query.size() < 12) return refused();
  if (answer[0] != query[0] || answer[1] != query[1]) return refused();
  const auto flags = static_cast<std::uint16_t>(static_cast<std::uint8_t>(answer[2]) << 8 |
                                                static_cast<std::uint8_t>(answer[3]));
  if ((flags & 0x8000) == 0 || (flags & 0x000f) != 0) return refused();
  Reader r(answer);
  std::uint16_t questions = 0, answers = 0;
  // Skips id and flags, reads two counts, then skips the authority and additional counts, whose
  // sections are not read.
  if (!r.skip(4) || !r.u16(questions) || !r.u16(answers) || !r.skip(4)) return refused();
  if (answers > 256) return refused();
  // A huge count cannot run long: each question takes at least 5 bytes, so the input runs out
  // first.
  for (std::uint16_t i = 0; i < questions; ++i) {
    if (!r.name() || !r.skip(4)) return refused();
  }
  std::vector<std::string> addresses;
  for (std::uint16_t i = 0; i < answers; ++i) {
    std::uint16_t type = 0, klass = 0, length = 0;
    if (!r.name() || !r.u16(type) || !r.u16(klass) || !r.skip(4) || !r.u16(length)) {
      return refused();
    }
    std::string_view data = r.take(length);
    if (data.size() != length) return refused();
    // Other types and wrong lengths are passed over, since take has already moved past their data;
    // a CNAME before the A record does no harm.
    if (type == kDNSTypeA && length == 4) {
      std::string text;
      for (std::size_t b = 0; b < 4; ++b) {
        if (b != 0) text.push_back('.');
        text += std::to_string(static_cast<std::uint8_t>(data[b]));
      }
      addresses.push_back(std::move(text));
    } else if (type == kDNSTypeAAAA && length == 16) {
      IPv6Groups groups{};
      for (std::size_t g = 0; g < 8; ++g) {
        groups[g] = static_cast<std::uint16_t>(static_cast<std::uint8_t>(data[2 * g]) << 8 |
                                               static_cast<std::uint8_t>(data[2 * g + 1]));
      }
      addresses.push_back(formatIPv6(groups));
    }
  }
  if (addresses.empty()) return refused();
  return addresses;
}

}  // namespace kestrove::helper
