#include "client/protocol/envelope.h"

#include <array>

#include "client/base/ascii.h"
#include "client/base/ed25519.h"
#include "client/base/encoding.h"
#include "client/base/sha256.h"
#include "client/base/text.h"

namespace kestrove::protocol {
namespace {

Error refused() {
  return Error(ErrorCode::POLICY_INVALID);
}

// The URL-safe base64 alphabet, nothing else (no "=", "+" or "/").
bool urlSafeText(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!asciiAlnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// The decimal number of `count` digits at `pos`, or -1 when one of them is not a digit.
int number(std::string_view text, std::size_t pos, std::size_t count) {
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!asciiDigit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool leapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && leapYear(year)) return 29;
  return kDays[static_cast<std::size_t>(month - 1)];
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

}  // namespace

Status Envelope::Validate() const {
  const std::size_t idLength = codePointCount(keyId);
  if (idLength < 1 || idLength > kKeyIdMaxLength) return refused();
  if (!urlSafeText(payload) || !urlSafeText(signature)) return refused();
  auto sig = base64Decode(signature, Base64Form::UrlUnpadded);
  if (!sig.ok() || sig->size() != Ed25519PublicKey::kSignatureSize) return refused();
  return okStatus();
}

Result<VerifiedEnvelope> VerifyEnvelope(std::string_view text, const KeyMap& keys,
                                        std::string_view label, const JSONReadMode& mode) {
  Envelope envelope;
  if (!DecodeStrict(text, envelope, kEnvelopeMaxBytes, mode).ok()) return refused();

  // An unknown key id finds no key text, which no PEM check passes.
  static const std::string kNoKey;
  auto entry = keys.find(envelope.keyId);
  const std::string& keyText = entry == keys.end() ? kNoKey : entry->second;
  auto key = Ed25519PublicKey::fromPEM(keyText, /*nothingAfter=*/true);
  if (!key.ok()) return refused();

  auto payload = base64Decode(envelope.payload, Base64Form::UrlUnpadded);
  if (!payload.ok() || !validUTF8(*payload)) return refused();
  auto signature = base64Decode(envelope.signature, Base64Form::UrlUnpadded);
  if (!signature.ok() || signature->size() != Ed25519PublicKey::kSignatureSize) return refused();

  std::string message;
  message.reserve(label.size() + 1 + payload->size());
  message.append(label).push_back('\n');
  message.append(*payload);
  if (!key->verify(message, *signature)) return refused();

  if (!StrictJSON(*payload, kSignedPayloadMaxBytes, mode).ok()) return refused();
  auto hash = sha256Hex(*payload);
  if (!hash.ok()) return refused();
  return VerifiedEnvelope{std::move(payload).value(), std::move(hash).value()};
}

Result<std::int64_t> signedTime(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS is 19 characters; the shortest zone is "Z".
  if (text.size() < 20) return ErrorCode::INVALID_INPUT;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return ErrorCode::INVALID_INPUT;
  }
  const int year = number(text, 0, 4);
  const int month = number(text, 5, 2);
  const int day = number(text, 8, 2);
  const int hour = number(text, 11, 2);
  const int minute = number(text, 14, 2);
  const int second = number(text, 17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59) {
    return ErrorCode::INVALID_INPUT;
  }
  if (day > daysInMonth(year, month)) return ErrorCode::INVALID_INPUT;

  std::size_t pos = 19;
  std::int64_t millis = 0;
  if (text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && asciiDigit(text[pos])) {
      // Only the first three digits count; the rest lie below the millisecond.
      if (pos - start < 3) millis = millis * 10 + (text[pos] - '0');
      ++pos;
    }
    const std::size_t count = pos - start;
    if (count < 1 || count > 9) return ErrorCode::INVALID_INPUT;
    for (std::size_t i = count; i < 3; ++i) millis *= 10;
  }

  std::int64_t offsetSeconds = 0;
  const std::string_view zone = text.substr(pos);
  if (zone == "Z") {
    offsetSeconds = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const int offsetHour = number(zone, 1, 2);
    const int offsetMinute = number(zone, 4, 2);
    if (offsetHour < 0 || offsetHour > 23 || offsetMinute < 0 || offsetMinute > 59) {
      return ErrorCode::INVALID_INPUT;
    }
    offsetSeconds = (offsetHour * 60 + offsetMinute) * 60;
    if (zone[0] == '-') offsetSeconds = -offsetSeconds;
  } else {
    return ErrorCode::INVALID_INPUT;
  }

  const std::int64_t days = daysFromCivil(year, month, day);
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
  return seconds * 1000 + millis;
}

Result<bool> checkWatermark(std::int64_t version, std::string_view hash,
                            const std::optional<Watermark>& previous) {
  if (!previous || version > previous->version) return false;
  if (version < previous->version) return refused();
  if (!constantTimeEqual(hash, previous->hash)) return refused();
  return true;
}

bool sameWatermark(const Watermark& a, const Watermark& b) {
  // Both sides are evaluated, so the time does not depend on which one differs.
  const bool sameVersion = a.version == b.version;
  const bool sameHash = constantTimeEqual(a.hash, b.hash);
  return sameVersion && sameHash;
}

}  // namespace kestrove::protocol
