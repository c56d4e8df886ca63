// The small text checks that several record validations share: lengths in code points, e-mail
// addresses, RFC 3339 times, URLs of any scheme, digests and byte counts, fingerprint names.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace kestrove::desktop {

// The text's length in code points, the unit of every text limit in the client's validations.
std::size_t stringLength(std::string_view text);

bool validEmail(std::string_view text);
// An RFC 3339 date-time with a "Z" or a numeric offset.
bool validUTC(std::string_view text);
// A URL reference with a scheme (any scheme) and a host name, or an opaque one such as
// "mailto:a@b.c". The https-only rules are `HTTPSURL`'s (url.h).
bool validURL(std::string_view text);

// "^[a-f0-9]{64}$": a lower-case hexadecimal SHA-256 digest.
bool matchesDigest(std::string_view text);
// "^(0|[1-9][0-9]{0,29})$": a decimal byte count.
bool matchesByteCount(std::string_view text);
// One or more names joined by dots, each non-empty, starting with a character `first` accepts
// and made of characters `rest` accepts (domain labels, application ids).
bool dotSeparatedNames(std::string_view text, bool (*first)(char), bool (*rest)(char));

// The TLS client fingerprint names a share link may give, compared exactly.
inline constexpr std::array<std::string_view, 8> kFingerprints = {
    "chrome", "firefox", "safari", "edge", "ios", "android", "randomized", "hellochrome_120"};
bool validFingerprint(std::string_view name);

}  // namespace kestrove::desktop
