/*
 * Judges decoded release records for the client, and parses and orders release versions. The two
 * record checks fold whichever rule was broken into one error code, so a caller learns that a
 * record was refused but not which member did it. An artifact's version has to get through the
 * same parser that feeds the comparison, so a version that passed here can be parsed again and
 * ranked. Platform, architecture and format are checked one by one in the record and as a
 * combination only by a separate function. Nothing is kept between calls.
 */
#include "client/protocol/release.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <limits>
#include <system_error>

#include "client/base/js_text.h"
#include "client/base/text.h"
#include "client/base/url.h"
#include "client/protocol/envelope.h"

namespace kestrove::protocol {
namespace {

Error refused() {
  return Error(ErrorCode::UPDATE_VERIFY_FAILED);
}

bool asciiDigit(char c) {
  return c >= '0' && c <= '9';
}

bool asciiAlnum(char c) {
  return asciiDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Upper-case digits are refused, so a digest has one spelling and can be compared as text.
bool lowerHexDigest(std::string_view text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return asciiDigit(c) || (c >= 'a' && c <= 'f'); });
}

// The limit counts bytes, which equals characters here because only ASCII gets through.
bool validArtifactId(std::string_view id) {
  if (id.empty() || id.size() > kMaxArtifactIdLength) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return asciiAlnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool lengthWithin(std::string_view text, std::size_t least, std::size_t most) {
  const std::size_t length = codePointCount(text);
  return length >= least && length <= most;
}

// A URL reference with a scheme and a host, or an opaque one ("mailto:a@b.c"): the well-formed
// URL rule of the client's records. Whether the address may be used is the verifier's check.
bool wellFormedURL(std::string_view text) {
  auto url = parseURL(text);
  if (!url.ok() || url->scheme.empty()) return false;
  return !url->hostname().empty() || !url->opaque.empty();
}

bool oneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

bool inRange(std::int64_t value, std::int64_t least, std::int64_t most) {
  return value >= least && value <= most;
}

// A dot-separated list of identifiers of A-Z, a-z, 0-9 and "-", at least one, none empty.
bool identifierList(std::string_view text) {
  if (text.empty()) return false;
  // True at the start and after each dot, so another dot or the end of the text there means an
  // empty identifier: "a..b" fails at its second dot, "a." at the return.
  bool atStart = true;
  for (char c : text) {
    if (c == '.') {
      if (atStart) return false;
      atStart = true;
    } else if (asciiAlnum(c) || c == '-') {
      atStart = false;
    } else {
      return false;
    }
  }
  return !atStart;
}

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), asciiDigit);
}

// "0" or a digit 1-9 followed by digits, at most 2^53 - 1; the number is stored in `out`.
bool versionNumber(std::string_view text, std::int64_t& out) {
  // from_chars would take a leading minus sign, so the digits are checked first and the result
  // cannot be negative.
  if (!allDigits(text)) return false;
  if (text.size() > 1 && text.front() == '0') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // 9007199254740992 fits 64 bits and is stopped by the last test; a longer run that overflows is
  // stopped by the error code.
  return ec == std::errc() && end == text.data() + text.size() && out <= kMaxSafeInteger;
}

double numericValue(std::string_view digits) {
  double value = 0;
  // Digits only: from_chars reads them without the process locale; a text beyond the range of a
  // double reads as infinity.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars leaves the value untouched in this case, so without this line an enormous number
  // would rank as 0.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<double>::infinity();
  static_cast<void>(end);
  return value;
}

int sign(bool less, bool greater) {
  return less ? -1 : (greater ? 1 : 0);
}

}  // namespace

// Each member is judged alone: "linux" with "arm64" and "zip" passes here, and
// allowedReleaseTarget is what rejects the combination.
Status validateArtifact(const Artifact& a) {
  const bool ok =
      validArtifactId(a.id) && parseReleaseVersion(a.version).has_value() &&
      oneOf(a.platform, {"win32", "darwin", "linux"}) && oneOf(a.arch, {"x64", "arm64"}) &&
      oneOf(a.format, {"nsis", "dmg", "zip", "deb"}) && lengthWithin(a.minimumOS, 1, 100) &&
      wellFormedURL(a.url) && inRange(a.bytes, 1, kMaxArtifactBytes) && lowerHexDigest(a.sha256) &&
      inRange(a.unpackedBytes, 1, kMaxSafeInteger) && inRange(a.backupBytes, 0, kMaxSafeInteger) &&
      lengthWithin(a.coreVersion, 1, 64) && lowerHexDigest(a.coreSha256) &&
      a.helperProtocol == kHelperProtocolVersion && lengthWithin(a.signatureIdentity, 1, 256);
  return ok ? okStatus() : refused();
}

Status validateReleaseIndex(const ReleaseIndex& index) {
  if (index.schemaVersion != kReleaseSchemaVersion) return refused();
  if (!oneOf(index.environment, {"test", "production"})) return refused();
  if (!oneOf(index.channel, {"test", "stable"})) return refused();
  // The times must be RFC 3339 texts the verifier can read.
  if (!signedTime(index.issuedAt).ok() || !signedTime(index.expiresAt).ok()) return refused();
  if (!inRange(index.releaseSequence, 1, kMaxSafeInteger)) return refused();
  if (index.artifacts.size() > kMaxReleaseArtifacts) return refused();
  if (index.withdrawnIds.size() > kMaxWithdrawnIds) return refused();
  // Only the length is limited, so an empty entry or one with characters no artifact id may hold
  // is accepted; it can equal no validated id.
  for (const auto& id : index.withdrawnIds) {
    if (!lengthWithin(id, 0, kMaxArtifactIdLength)) return refused();
  }
  return okStatus();
}

bool allowedReleaseTarget(std::string_view platform, std::string_view arch,
                          std::string_view format) {
  if (platform == "win32") return arch == "x64" && format == "nsis";
  if (platform == "linux") return arch == "x64" && format == "deb";
  if (platform == "darwin") {
    return (arch == "x64" || arch == "arm64") && (format == "dmg" || format == "zip");
  }
  return false;
}

std::optional<ReleaseVersion> parseReleaseVersion(std::string_view text) {
  if (!lengthWithin(text, 1, kMaxReleaseVersionLength)) return std::nullopt;
  std::string_view rest = jsTrim(text);
  // One "v" goes, and only after trimming: "v 1.2.3" keeps its inner space and fails as a number.
  if (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);

  // Build metadata starts at the first "+", the pre-release at the first "-" before it; neither
  // character may appear in the three numbers.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    if (!identifierList(rest.substr(plus + 1))) return std::nullopt;
    // Cutting the metadata off first keeps its dashes from being read as a pre-release:
    // "1.2.3+build-7" leaves "1.2.3".
    rest = rest.substr(0, plus);
  }
  std::string_view pre;
  bool hasPre = false;
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    hasPre = true;
    if (!identifierList(pre)) return std::nullopt;
    rest = rest.substr(0, dash);
  }

  ReleaseVersion version;
  std::int64_t* const parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    std::string_view field = rest;
    if (i < 2) {
      const std::size_t dot = rest.find('.');
      if (dot == std::string_view::npos) return std::nullopt;
      field = rest.substr(0, dot);
      rest.remove_prefix(dot + 1);
    }
    if (!versionNumber(field, *parts[i])) return std::nullopt;
  }

  if (hasPre) {
    std::size_t start = 0;
    while (start <= pre.size()) {
      std::size_t dot = pre.find('.', start);
      if (dot == std::string_view::npos) dot = pre.size();
      const std::string_view id = pre.substr(start, dot - start);
      // Leading zeros are refused only where the identifier is all digits: "01" fails, "01b"
      // stays.
      if (allDigits(id) && id.size() > 1 && id.front() == '0') return std::nullopt;
      version.pre.emplace_back(id);
      start = dot + 1;
    }
  }
  return version;
}

int compareReleaseVersion(const ReleaseVersion& a, const ReleaseVersion& b) {
  if (a.major != b.major) return sign(a.major<b.major, a.major> b.major);
  if (a.minor != b.minor) return sign(a.minor<b.minor, a.minor> b.minor);
  if (a.patch != b.patch) return sign(a.patch<b.patch, a.patch> b.patch);
  // A release ranks above its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return sign(!a.pre.empty(), !b.pre.empty());

  const std::size_t common = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < common; ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    if (x == y) continue;
    const bool xNumeric = allDigits(x);
    const bool yNumeric = allDigits(y);
    if (xNumeric && yNumeric) {
      const double xv = numericValue(x);
      const double yv = numericValue(y);
      // Different digits can be the same double; the next identifiers then decide.
      if (xv == yv) continue;
      return sign(xv<yv, xv> yv);
    }
    // A numeric identifier ranks below one that is not, whatever its size.
    if (xNumeric != yNumeric) return xNumeric ? -1 : 1;
    // std::string compares as unsigned bytes.
    return x < y ? -1 : 1;
  }
  // With equal leading identifiers the shorter list ranks lower: "alpha" is below "alpha.1".
  return sign(a.pre.size() < b.pre.size(), a.pre.size() > b.pre.size());
}

}  // namespace kestrove::protocol
