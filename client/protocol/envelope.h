// Signed documents of the operator: the envelope that carries the policy feed and the release feed,
// its verification, the anti-rollback mark of an accepted document and the stored form of one.
// The desktop client and the helper both verify envelopes with `VerifyEnvelope`; what a payload
// must hold, and which watermark it is held against, is each program's own business.
//
// Every refusal of a signed document is one code, "POLICY_INVALID", whatever the cause: a
// verifier never tells a sender which check it failed. Callers on the release path report
// "UPDATE_VERIFY_FAILED" in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "client/base/json_codec.h"
#include "client/base/result.h"
#include "client/base/strict_json.h"

namespace kestrove::protocol {

// The largest envelope text and the largest payload read, in bytes.
inline constexpr std::size_t kEnvelopeMaxBytes = 262144;
inline constexpr std::size_t kSignedPayloadMaxBytes = 262144;

// What a signature covers: the feed's label, a line feed, then the payload bytes. A signature made
// for one feed can therefore never pass as one of the other.
inline constexpr std::string_view kPolicyLabel = "quillmere-policy-v1";
inline constexpr std::string_view kReleaseLabel = "quillmere-release-v1";

// How far a signed document's `issuedAt` may lie ahead of the clock that judges it.
inline constexpr std::int64_t kIssuedAheadToleranceMs = 120000;

// The longest key id, in code points.
inline constexpr std::size_t kKeyIdMaxLength = 128;

struct Envelope {
  std::string keyId;      // selects the verification key
  std::string payload;    // base64url without padding of the signed bytes
  std::string signature;  // base64url without padding of a 64-byte Ed25519 signature
  // "POLICY_INVALID" unless the key id has 1 to 128 code points, both other texts are non-empty
  // and use only the URL-safe alphabet, and the signature decodes to exactly 64 bytes.
  Status Validate() const;
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("keyId", &Envelope::keyId),
        jsonField("payload", &Envelope::payload),
        jsonField("signature", &Envelope::signature),
    };
  }
};

// The anti-rollback mark of an accepted signed document: its version (the policy's
// `policyVersion`, the release index's `releaseSequence`) and the lower-case hex SHA-256 of the
// payload bytes exactly as signed.
struct Watermark {
  std::int64_t version = 0;
  std::string hash;
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("version", &Watermark::version),
        jsonField("hash", &Watermark::hash),
    };
  }
};

// An accepted signed document as stored: the envelope text exactly as received (never
// re-encoded) and its watermark. It has no checks of its own; it is verified again when loaded.
struct PolicyRecord {
  std::string envelope;
  Watermark watermark;
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("envelope", &PolicyRecord::envelope),
        jsonField("watermark", &PolicyRecord::watermark),
    };
  }
};

// Key id -> PEM text of one Ed25519 public key ("PUBLIC KEY", a SubjectPublicKeyInfo).
using KeyMap = std::map<std::string, std::string>;

struct VerifiedEnvelope {
  std::string payload;  // the signed bytes
  std::string hash;     // their lower-case hex SHA-256
};

// Reads `text` strictly as an `Envelope` (under `mode`, at most 262144 bytes), takes the key that
// `keys` holds for its key id, and checks the plain Ed25519 signature over `label`, a line feed
// and the payload; the payload must be valid UTF-8 and one strict JSON text under `mode`. The only
// error is "POLICY_INVALID".
Result<VerifiedEnvelope> VerifyEnvelope(std::string_view text, const KeyMap& keys,
                                        std::string_view label,
                                        const JSONReadMode& mode = kDesktopJSON);

// An RFC 3339 time ("YYYY-MM-DDTHH:MM:SS", an optional fraction of one to nine digits, then "Z"
// or a numeric offset) in whole Unix milliseconds, digits below the millisecond dropped.
// "INVALID_INPUT" for anything else, impossible dates and leap seconds included.
Result<std::int64_t> signedTime(std::string_view text);

// The anti-rollback rule for a verified document of `version` whose payload hashes to `hash`:
// with no previous mark, or a higher version, it is new; at the same version it is the very
// document already held when the hashes match (the result is true: unchanged) and refused
// otherwise; a lower version is refused. Refusals are "POLICY_INVALID".
Result<bool> checkWatermark(std::int64_t version, std::string_view hash,
                            const std::optional<Watermark>& previous);

// Whether the two marks are equal; the hashes are compared in constant time.
bool sameWatermark(const Watermark& a, const Watermark& b);

}  // namespace kestrove::protocol
