/*
 * Judges a build configuration in two passes. The `Validate` methods check each struct by itself
 * for lengths, counts, fixed values and URL shape, and `BuildConfig::Validate` runs those of its
 * parts. `ValidateBuild` calls that first, then applies the rules that need parsed URLs, parsed
 * keys or several fields together, and fills in absent health targets in the copy it returns.
 * Production builds must pass further rules, such as having no reserved host names. The first
 * failed check ends the work with its error.
 */
#include "client/desktop/core/model/build_config.h"

#include <set>

#include "client/base/ascii.h"
#include "client/base/ed25519.h"
#include "client/base/text.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/common/validation.h"
#include "client/desktop/core/common/url.h"

namespace kestrove::desktop {
namespace {

// 2^53 - 1, the end of the range in which a double holds each integer exactly.
constexpr std::int64_t kMaxSafeInteger = 9007199254740991;

// Turns a condition into a `Status` for KN_TRY. The default code means a malformed build; fitness
// rules pass their own.
Status require(bool ok, ErrorCode code = ErrorCode::INVALID_INPUT) {
  return ok ? okStatus() : Status(code);
}

bool lengthIn(std::string_view text, std::size_t lo, std::size_t hi) {
  std::size_t n = stringLength(text);
  return n >= lo && n <= hi;
}

constexpr bool lowerLetter(char c) {
  return c >= 'a' && c <= 'z';
}
constexpr bool lowerAlnumOrHyphen(char c) {
  return lowerLetter(c) || asciiDigit(c) || c == '-';
}

Status urlList(const std::vector<std::string>& urls, std::size_t max) {
  KN_TRY(require(urls.size() <= max));
  for (const auto& u : urls) KN_TRY(require(validURL(u)));
  return okStatus();
}

// Bounds the size only; the PEM text itself is parsed later, in `ValidateBuild`.
Status pemLengths(const std::map<std::string, std::string>& keys) {
  for (const auto& [id, pem] : keys) KN_TRY(require(stringLength(pem) <= 2048));
  return okStatus();
}

bool knownCapability(std::string_view c) {
  for (std::string_view known :
       {"vless-tls", "vless-reality", "vmess-ws-tls", "trojan-tls", "shadowsocks-aead"}) {
    if (c == known) return true;
  }
  return false;
}

// An origin: https, normalised path exactly "/" and no query.
Status origin(const std::string& text) {
  KN_ASSIGN_OR_RETURN(auto url, HTTPSURL(text));
  return require(url.path == "/" && !url.hasQuery());
}

// The host is one of the names set aside for examples and tests, or a name below one.
bool reservedHost(std::string_view host) {
  const auto isOrIsBelow = [host](std::string_view name) {
    // Equality is tried first, so past it a host ending in `name` is longer and the index cannot
    // wrap. The dot keeps whole labels: "api.example.com" matches, "notexample.com" does not.
    return host == name ||
           (host.ends_with(name) && host[host.size() - name.size() - 1] == '.');
  };
  for (std::string_view name :
       {"example.com", "example.org", "example.net", "localhost", "invalid", "test"}) {
    if (isOrIsBelow(name)) return true;
  }
  return host.ends_with(".example");
}

// "test", "example" or "unconfigured" anywhere in the text, in any case (a long s counting as an
// s, as Unicode's case folding has it).
bool holdsReservedWord(std::string_view text) {
  std::string folded;
  folded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // At the last byte `substr` yields one byte, which cannot match. On a match the extra `++i`
    // steps over the second byte of the pair.
    if (text.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      folded += 's';
      ++i;
    } else {
      folded += asciiLower(text[i]);
    }
  }
  for (std::string_view word : {"test", "example", "unconfigured"}) {
    if (folded.find(word) != std::string::npos) return true;
  }
  return false;
}

// Three to forty lower-case letters, digits and hyphens, starting with a letter and not ending
// in a hyphen.
bool validProductID(std::string_view text) {
  // The length check comes first so that `front` and `back` are not called on empty text.
  if (text.size() < 3 || text.size() > 40) return false;
  if (!lowerLetter(text.front()) || text.back() == '-') return false;
  for (char c : text) {
    if (!lowerAlnumOrHyphen(c)) return false;
  }
  return true;
}

}  // namespace

Status APIEndpoint::Validate() const {
  KN_TRY(require(lengthIn(id, 1, 256)));
  KN_TRY(require(validURL(baseUrl)));
  // Negative priorities are allowed; the bounds are symmetric.
  return require(priority >= -kMaxSafeInteger && priority <= kMaxSafeInteger);
}

Status BuildLinks::Validate() const {
  for (const auto* link : {&website, &renew, &help}) {
    // `*link` is the optional and `**link` its text, so an absent link passes here.
    if (*link) KN_TRY(require(validURL(**link)));
  }
  return okStatus();
}

Status HealthTarget::Validate() const {
  KN_TRY(require(validURL(url)));
  KN_TRY(require(status >= 200 && status <= 299));
  KN_TRY(require(matchesDigest(bodySha256)));
  return require(lengthIn(failureDomain, 1, 256));
}

// These are exact values, not upper bounds: a smaller number is refused as well, and so is a
// default-constructed struct with its zeros. A build must therefore carry the same numbers as this
// check, and changing one means changing both.
Status HardLimits::Validate() const {
  return require(startupNetworkBudgetSec == 20 && networkTransactionSec == 15 &&
                 maxSnapshotAgeSec == 604800 && subscriptionDecodedMaxBytes == 10485760 &&
                 subscriptionMaxNodes == 5000);
}

Status BuildConfig::Validate() const {
  KN_TRY(require(schemaVersion == 2));
  KN_TRY(require(lengthIn(productId, 1, 256)));
  KN_TRY(require(lengthIn(appId, 1, 256)));
  KN_TRY(require(lengthIn(name, 1, 256)));
  KN_TRY(require(environment == "test" || environment == "production"));
  KN_TRY(require(channel == "test" || channel == "stable"));
  KN_TRY(require(lengthIn(tenantId, 1, 256)));
  KN_TRY(require(adapterId == "v2board-explicit-v1"));
  KN_TRY(require(subscriptionFormatId == "v2ray-uri-base64-v1"));
  // The counts are only capped here, so empty lists pass; production builds are held to minimums
  // in `ValidateBuild`.
  KN_TRY(require(apiEndpoints.size() <= 8));
  const std::size_t targets = healthTargets ? healthTargets->size() : 0;
  KN_TRY(require(targets <= 3));
  KN_TRY(urlList(trustedSubscriptionOrigins, 16));
  KN_TRY(urlList(trustedWebOrigins, 16));
  KN_TRY(urlList(trustedResourceOrigins, 16));
  KN_TRY(urlList(trustedUpdateOrigins, 16));
  KN_TRY(urlList(policyUrls, 8));
  KN_TRY(urlList(updateFeedUrls, 8));
  KN_TRY(pemLengths(policyKeys));
  KN_TRY(pemLengths(updateKeys));
  for (const auto& c : protocolCapabilities) KN_TRY(require(knownCapability(c)));
  for (const auto& e : apiEndpoints) KN_TRY(e.Validate());
  if (healthTargets) {
    for (const auto& t : *healthTargets) KN_TRY(t.Validate());
  }
  KN_TRY(links.Validate());
  return hardLimits.Validate();
}

// The longest accepted text is 120 bytes. The search for a dot also turns away empty text before
// `front` is read.
bool ValidAppID(std::string_view text) {
  // Two or more names joined by dots, of lower-case letters, digits and hyphens, the first
  // starting with a letter.
  if (text.size() >= 121 || text.find('.') == std::string_view::npos ||
      !lowerLetter(text.front())) {
    return false;
  }
  return dotSeparatedNames(text, lowerAlnumOrHyphen, lowerAlnumOrHyphen);
}

bool ValidDisplayName(std::string_view text) {
  // A character outside the Basic Multilingual Plane takes two units, so 32 of them fill the
  // limit.
  const std::size_t units = utf16Length(text);
  if (units < 1 || units > 64) return false;
  for (char c : text) {
    // Without the cast, bytes of multi-byte UTF-8 characters would be negative where `char` is
    // signed and would pass for control characters.
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (std::string_view(R"("'`$\<>&/:*?|)").find(c) != std::string_view::npos) return false;
  }
  return true;
}

bool validEd25519PublicKeyPEM(std::string_view pem) {
  return Ed25519PublicKey::fromPEM(pem, /*nothingAfter=*/true).ok();
}

Result<BuildConfig> ValidateBuild(const BuildConfig& input) {
  KN_TRY(input.Validate());
  // Work goes on in a copy because `healthTargets` may be filled in; the pointers in `originLists`
  // refer to this copy.
  BuildConfig config = input;

  // These rules are narrower than the 1 to 256 of `Validate`: a product id "ab" passes there but
  // fails here with CONFIGURATION_REQUIRED, being under three characters.
  KN_TRY(require(validProductID(config.productId) && ValidAppID(config.appId) &&
                     ValidDisplayName(config.name),
                 ErrorCode::CONFIGURATION_REQUIRED));
  // `Validate` left two values for each field, so this equality admits just production with stable
  // and test with test.
  KN_TRY(require((config.environment == "production") == (config.channel == "stable")));

  std::set<std::string> ids;
  // `insert` reports false in `second` for an id already seen, so duplicate endpoint ids are
  // refused.
  for (const auto& e : config.apiEndpoints) KN_TRY(require(ids.insert(e.id).second));

  const std::vector<const std::vector<std::string>*> originLists = {
      &config.trustedSubscriptionOrigins, &config.trustedWebOrigins,
      &config.trustedResourceOrigins, &config.trustedUpdateOrigins};
  for (const auto* list : originLists) {
    // Only success is taken from `origin`, so a URL parsing error is reported as INVALID_INPUT.
    for (const auto& o : *list) KN_TRY(require(origin(o).ok()));
  }
  for (const auto& e : config.apiEndpoints) {
    auto url = HTTPSURL(e.baseUrl);
    KN_TRY(require(url.ok() && !url->hasQuery()));
  }
  for (const auto* list : {&config.policyUrls, &config.updateFeedUrls}) {
    // Unlike endpoint and health target URLs, these may carry a query.
    for (const auto& u : *list) KN_TRY(HTTPSURL(u));
  }
  if (config.healthTargets) {
    for (const auto& t : *config.healthTargets) {
      auto url = HTTPSURL(t.url);
      KN_TRY(require(url.ok() && !url->hasQuery()));
    }
  }
  for (const auto* link : {&config.links.website, &config.links.renew, &config.links.help}) {
    if (*link) KN_TRY(TrustedURL(**link, config.trustedWebOrigins));
  }
  for (const auto* keys : {&config.policyKeys, &config.updateKeys}) {
    for (const auto& [id, pem] : *keys) KN_TRY(require(validEd25519PublicKeyPEM(pem)));
  }

  // The production checks below dereference `healthTargets`, so it must hold a list, even an empty
  // one, from here on.
  if (!config.healthTargets) config.healthTargets.emplace();
  // Test builds are done here; the rules below bind production alone.
  if (config.environment != "production") return config;

  const auto notFit = [](bool ok) { return require(ok, ErrorCode::CONFIGURATION_REQUIRED); };
  KN_TRY(notFit(!config.allowUnverifiedNodeTrials));
  std::set<std::string> domains;
  for (const auto& t : *config.healthTargets) domains.insert(t.failureDomain);
  // Three targets sharing one failure domain fail; two targets in two domains pass.
  KN_TRY(notFit(config.healthTargets->size() >= 2 && domains.size() >= 2));
  KN_TRY(notFit(config.deploymentVerified && config.nodeCapabilitiesConfirmed));
  KN_TRY(notFit(config.protocolCapabilities.size() == 5));
  KN_TRY(notFit(!config.apiEndpoints.empty() && !config.policyUrls.empty() &&
                !config.updateFeedUrls.empty()));
  bool anyOrigin = false;
  // One non-empty list among the four is enough.
  for (const auto* list : originLists) anyOrigin = anyOrigin || !list->empty();
  KN_TRY(notFit(anyOrigin));
  KN_TRY(notFit(!config.policyKeys.empty() && !config.updateKeys.empty()));
  KN_TRY(notFit(!holdsReservedWord(config.appId + config.productId + config.tenantId)));
  for (const auto* link : {&config.links.website, &config.links.renew, &config.links.help}) {
    // Presence is required here, which lets the loop below read `**link` without a check.
    KN_TRY(notFit(link->has_value() && !(*link)->empty()));
  }

  std::vector<std::string> urls;
  for (const auto* list : originLists) urls.insert(urls.end(), list->begin(), list->end());
  urls.insert(urls.end(), config.policyUrls.begin(), config.policyUrls.end());
  urls.insert(urls.end(), config.updateFeedUrls.begin(), config.updateFeedUrls.end());
  for (const auto& e : config.apiEndpoints) urls.push_back(e.baseUrl);
  for (const auto* link : {&config.links.website, &config.links.renew, &config.links.help}) {
    urls.push_back(**link);
  }
  for (const auto& u : urls) {
    auto url = HTTPSURL(u);
    // `url.ok()` must come first, as the host name can be read only from a parsed URL.
    KN_TRY(notFit(url.ok() && !reservedHost(url->hostname())));
  }
  return config;
}

}  // namespace kestrove::desktop
